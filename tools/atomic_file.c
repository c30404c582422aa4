#define _POSIX_C_SOURCE 200809L

#include "atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int write_all(int fd, const char *data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    data += n;
    len -= (size_t)n;
  }
  return 0;
}

/* The temporary file is ".NAME" plus this, beside NAME. */
#define TMP_SUFFIX ".tmp.XXXXXX"

int atomic_file_name_fits(const char *path) {
  const char *slash = strrchr(path, '/');
  const size_t dir_len = slash ? (size_t)(slash - path) + 1 : 0;
  const size_t tmp_base = 1 + strlen(path + dir_len) + sizeof TMP_SUFFIX - 1;
  long name_max = NAME_MAX;
  char *dir = strndup(path, dir_len);
  if (dir) {
    long got = pathconf(dir_len ? dir : ".", _PC_NAME_MAX);
    if (got > 0) name_max = got;
    free(dir);
  }
  if (tmp_base > (size_t)name_max || dir_len + tmp_base + 1 > PATH_MAX) return -1;
  return 0;
}

int write_file_atomic(const char *path, const char *data, size_t len) {
  const char *slash = strrchr(path, '/');
  size_t dir_len = slash ? (size_t)(slash - path) + 1 : 0;
  const char *base = path + dir_len;
  if (base[0] == '\0') {
    errno = EISDIR;
    return -1;
  }
  /* Same folder, so rename never crosses a file system. The leading dot and the suffix keep
   * collectors that pick files by name (node exporter reads *.prom) off the temporary file. */
  size_t tmp_size = dir_len + strlen(base) + sizeof TMP_SUFFIX + 1;
  char *tmp = malloc(tmp_size);
  if (!tmp) return -1;
  snprintf(tmp, tmp_size, "%.*s.%s" TMP_SUFFIX, (int)dir_len, path, base);
  int fd = mkstemp(tmp);
  if (fd < 0) {
    free(tmp);
    return -1;
  }
  /* mkstemp makes 0600; collectors usually run as another user. */
  int rc = fchmod(fd, 0644) == 0 && write_all(fd, data, len) == 0 && fsync(fd) == 0 ? 0 : -1;
  int saved = errno;
  if (close(fd) != 0 && rc == 0) {
    rc = -1;
    saved = errno;
  }
  if (rc == 0 && rename(tmp, path) != 0) {
    rc = -1;
    saved = errno;
  }
  if (rc != 0) unlink(tmp);
  free(tmp);
  if (rc != 0) {
    errno = saved;
    return -1;
  }
  /* The rename itself survives a crash once the folder is flushed too; best effort. */
  char *dir = strndup(path, dir_len ? dir_len : 0);
  if (dir) {
    int dfd = open(dir_len ? dir : ".", O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
      fsync(dfd);
      close(dfd);
    }
    free(dir);
  }
  return 0;
}
