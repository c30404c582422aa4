// Options of velomet_run_ex.
#include "options.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "state.h"
#include "util.h"

namespace velomet {

// Turns a caller's velomet_options into the settings of a run. vl_check_options lays the caller's
// bytes over a struct of defaults, checks the result and fills cfg only once every check has
// passed, so a refused call leaves cfg as it was. vl_options_init goes the other way and writes
// the defaults into the caller's struct. Both take the number of bytes to copy from
// vl_options_size, which keeps older, shorter structs from being read or written past their end.
static_assert(offsetof(velomet_options, max_bytes) >= kOptionsV1Size &&
                  offsetof(velomet_options, max_bytes) - kOptionsV1Size < alignof(long long),
              "version 2's members begin after version 1's end, past its padding only");

namespace {

// Declared apart from its definition because GCC does not take the format attribute on a
// definition in this place. It returns -1 so that a check can report and leave in one statement.
int invalid(const char *format, ...) __attribute__((format(printf, 1, 2)));
int invalid(const char *format, ...) {
  char what[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(what, sizeof what, format, ap);
  va_end(ap);
  set_last_error(VELOMET_ERR_INVALID_OPTIONS, "Invalid options: %s", what);
  return -1;
}

// A CA file must be a readable regular file now, not only when the first connection needs it.
// Non-blocking, so that a FIFO cannot hang the call.
bool readable_file(const char *path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  char byte;
  // The order matters: only a regular file is read. A directory also opens read-only but fails
  // S_ISREG, and an empty file fails the one-byte read.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read(fd, &byte, 1) == 1;
  close(fd);
  return ok;
}

// A CA directory, or several separated by ':' as OpenSSL reads them, one of them at least in
// the hashed layout: without one it would trust nothing.
bool hashed_dir_list(const char *path) {
  // "/a::/b" gives lengths 2, 0 and 2: the empty part is skipped, not looked up.
  for (const char *p = path; *p;) {
    const size_t len = strcspn(p, ":");
    if (len > 0 && vl_hashed_dir(std::string(p, len).c_str())) return true;
    p += len;
    // The last part ends at the terminator, which p must not step over.
    if (*p == ':') p++;
  }
  return false;
}

}  // namespace

int vl_run_length(int seconds) {
  if (seconds <= 0) return VELOMET_RUN_DEFAULT_SECONDS;
  return seconds > VELOMET_MAX_SECONDS ? VELOMET_MAX_SECONDS : seconds;
}

size_t vl_options_size(unsigned int version) {
  switch (version) {
    case 1:
      return kOptionsV1Size;
    case 2:  // the end of progress_user
      return offsetof(velomet_options, progress_user) + sizeof(velomet_options::progress_user);
    case 3:
      // Holds only while version 3 is the newest layout: once members follow, it needs an end
      // computed as for version 2.
      return sizeof(velomet_options);
    default:
      return 0;
  }
}

void vl_default_options(velomet_options *opts) {
  *opts = velomet_options{};
  opts->version = VELOMET_OPTIONS_VERSION;
  opts->min_seconds = VELOMET_DEFAULT_MIN_SECONDS;
  opts->max_seconds = VELOMET_DEFAULT_MAX_SECONDS;
  opts->connections = VELOMET_DEFAULT_CONNECTIONS;
  opts->loaded_latency = 1;
  opts->stable_stop = 1;
  opts->threads = 1;
}

// A nonzero `threads` is returned unchecked, so its range must be tested before the call.
int vl_threads_for(int threads, int cores) {
  if (threads != 0) return threads;
  return cores < 1 ? 1 : cores > kMaxThreads ? kMaxThreads : cores;
}

int vl_usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n < 1 ? 1 : n;
}

int vl_check_options(const velomet_options *opts, RunConfig *cfg) {
  velomet_options o;
  vl_default_options(&o);
  if (opts) {
    // The version is read first, since it tells how much of the struct may be read.
    size_t size = vl_options_size(opts->version);
    if (size == 0) return invalid("version must be 1 to %d", VELOMET_OPTIONS_VERSION);
    // An older caller's struct ends earlier: read only its own members, the rest keep defaults.
    memcpy(&o, opts, size);
  }
  if (o.min_seconds < VELOMET_MIN_SECONDS || o.min_seconds > VELOMET_MAX_SECONDS) {
    return invalid("min_seconds must be between %d and %d", VELOMET_MIN_SECONDS,
                   VELOMET_MAX_SECONDS);
  }
  // min_seconds has passed its own check, so this also keeps max_seconds above the lower limit.
  // Equal values are accepted.
  if (o.max_seconds < o.min_seconds || o.max_seconds > VELOMET_MAX_SECONDS) {
    return invalid("max_seconds must be between min_seconds and %d", VELOMET_MAX_SECONDS);
  }
  if (o.connections < 1 || o.connections > VELOMET_MAX_CONNECTIONS) {
    return invalid("connections must be between 1 and %d", VELOMET_MAX_CONNECTIONS);
  }
  if (o.ip_family != 0 && o.ip_family != 4 && o.ip_family != 6) {
    return invalid("ip_family must be 0, 4 or 6");
  }
  // libcurl ignores a longer interface name and sends from the default route.
  if (o.interface &&
      (o.interface[0] == '\0' || strlen(o.interface) > VELOMET_MAX_INTERFACE_LENGTH)) {
    return invalid("interface must be a name or address of 1 to %d characters",
                   VELOMET_MAX_INTERFACE_LENGTH);
  }
  // Must precede the cast to uint64_t below, where -1 would become 2^64 - 1.
  if (o.max_bytes < 0) return invalid("max_bytes must be 0 or more");
  if (o.ca_file && (o.ca_file[0] == '\0' || !readable_file(o.ca_file))) {
    return invalid("ca_file cannot be read");
  }
  if (o.ca_path && !hashed_dir_list(o.ca_path)) {
    return invalid("ca_path must be a directory of hashed CA certificates (openssl rehash)");
  }
  if (o.threads < 0 || o.threads > kMaxThreads) {
    return invalid("threads must be between 0 and %d", kMaxThreads);
  }
  cfg->extended = true;
  cfg->min_seconds = o.min_seconds;
  cfg->max_seconds = o.max_seconds;
  cfg->connections = o.connections;
  cfg->ip_resolve = o.ip_family == 4   ? CURL_IPRESOLVE_V4
                    : o.ip_family == 6 ? CURL_IPRESOLVE_V6
                                       : CURL_IPRESOLVE_WHATEVER;
  // Empty strings were refused above, so an empty setting here means the option was null.
  cfg->interface = o.interface ? o.interface : "";
  cfg->ca_file = o.ca_file ? o.ca_file : "";
  cfg->ca_path = o.ca_path ? o.ca_path : "";
  cfg->loaded_latency = o.loaded_latency != 0;
  cfg->stable_stop = o.stable_stop != 0;
  cfg->max_bytes = static_cast<uint64_t>(o.max_bytes);
  cfg->progress = o.progress;
  cfg->progress_user = o.progress_user;
  cfg->responsiveness = o.responsiveness != 0;
  // The cores are counted only for threads 0; otherwise the 1 is ignored.
  cfg->threads = vl_threads_for(o.threads, o.threads == 0 ? vl_usable_cores() : 1);
  return 0;
}

int vl_options_init(velomet_options *opts, unsigned int version) {
  size_t size = vl_options_size(version);
  if (!opts || size == 0) return -1;
  velomet_options defaults;
  vl_default_options(&defaults);
  // The caller's own version, not the newest, so that vl_check_options later reads back the same
  // size.
  defaults.version = version;
  // A version-1 caller's struct is only that long: write no byte past it.
  memcpy(opts, &defaults, size);
  return 0;
}

}  // namespace velomet
