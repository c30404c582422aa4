/* Appends one document as a line to a log shared between processes. The file is opened, locked,
   then measured and written, in that order, because the size read under the lock is where a failed
   append is cut back to. Failing steps leave their reason in errno, from which the caller's
   message is built. */
#define _POSIX_C_SOURCE 200809L
#define _DEFAULT_SOURCE /* flock */

#include "run_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int fail(char *why, size_t size, const char *what, int err) {
  snprintf(why, size, "%s: %s", what, strerror(err));
  errno = err;
  return -1;
}

static int open_log(const char *path) {
  /* O_EXCL first, so a file this call makes gets 0644 whatever the umask. */
  int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (fchmod(fd, 0644) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  if (errno != EEXIST) return -1;
  /* Without O_CREAT, a file removed since the first open fails with ENOENT. An existing file keeps
     its mode. */
  return open(path, O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

static int lock_within(int fd, int wait_ms) {
  const struct timespec pause = {0, 50 * 1000 * 1000};
  for (int waited = 0;; waited += 50) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return -1;
    /* Checked after the try, so a wait of 0 still tries once. With 120, tries come at 0, 50, 100
       and 150, and the fourth failure gives up. */
    if (waited >= wait_ms) {
      errno = EWOULDBLOCK;
      return -1;
    }
    nanosleep(&pause, NULL);
  }
}

static int write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      /* A zero return sets no errno, so one is supplied for the message. */
      if (w == 0) errno = ENOSPC;
      return -1;
    }
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

static int append_locked(int fd, const char *doc, char *why, size_t size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(why, size, "cannot read the file's state", errno);
  if (!S_ISREG(st.st_mode)) return fail(why, size, "not a regular file", EINVAL);
  /* Read and write: the last byte tells whether a line was left unfinished. */
  char last = '\n';
  if (st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
  if ((last != '\n' && write_all(fd, "\n", 1) != 0) || write_all(fd, doc, strlen(doc)) != 0 ||
      write_all(fd, "\n", 1) != 0 || fsync(fd) != 0) {
    /* Kept now, since the truncate and sync below can overwrite errno. */
    int err = errno;
    /* Whatever part of the line went in comes out again: the next reader sees whole lines. */
    if (ftruncate(fd, st.st_size) == 0) (void)fsync(fd);
    return fail(why, size, "cannot append", err);
  }
  return 0;
}

int run_log_append(const char *path, const char *doc, int lock_wait_ms, char *why,
                   size_t why_size) {
  int fd = open_log(path);
  if (fd < 0) return fail(why, why_size, "cannot open", errno);
  int rc;
  if (lock_within(fd, lock_wait_ms) != 0) {
    rc = errno == EWOULDBLOCK ? fail(why, why_size, "locked by another process", EWOULDBLOCK)
                              : fail(why, why_size, "cannot lock", errno);
  } else {
    rc = append_locked(fd, doc, why, why_size);
  }
  /* close may change errno, and the caller should see the append's own. */
  int saved = errno;
  close(fd); /* releases the lock */
  errno = saved;
  return rc;
}
