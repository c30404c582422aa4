// Options of velomet_run_ex.
#include "options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "download.h"
#include "state.h"

namespace velomet {

namespace {

constexpr int kMaxSeconds = 60;

int invalid(const char *what) {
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
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read(fd, &byte, 1) == 1;
  close(fd);
  return ok;
}

}  // namespace

void vl_default_options(velomet_options *opts) {
  *opts = velomet_options{VELOMET_OPTIONS_VERSION, 5, 30, 5, 0, nullptr, nullptr, 1, 1};
}

int vl_check_options(const velomet_options *opts, RunConfig *cfg) {
  velomet_options o;
  vl_default_options(&o);
  if (opts) {
    if (opts->version != VELOMET_OPTIONS_VERSION) return invalid("version must be 1");
    o = *opts;
  }
  if (o.min_seconds < 1 || o.min_seconds > kMaxSeconds) {
    return invalid("min_seconds must be between 1 and 60");
  }
  if (o.max_seconds < o.min_seconds || o.max_seconds > kMaxSeconds) {
    return invalid("max_seconds must be between min_seconds and 60");
  }
  if (o.connections < 1 || o.connections > kMaxSlots) {
    return invalid("connections must be between 1 and 8");
  }
  if (o.ip_family != 0 && o.ip_family != 4 && o.ip_family != 6) {
    return invalid("ip_family must be 0, 4 or 6");
  }
  if (o.interface && (o.interface[0] == '\0' || strlen(o.interface) > 255)) {
    return invalid("interface must be a name or address of 1 to 255 characters");
  }
  if (o.ca_file && (o.ca_file[0] == '\0' || !readable_file(o.ca_file))) {
    return invalid("ca_file cannot be read");
  }
  cfg->extended = true;
  cfg->min_seconds = o.min_seconds;
  cfg->max_seconds = o.max_seconds;
  cfg->connections = o.connections;
  cfg->ip_resolve = o.ip_family == 4   ? CURL_IPRESOLVE_V4
                    : o.ip_family == 6 ? CURL_IPRESOLVE_V6
                                       : CURL_IPRESOLVE_WHATEVER;
  cfg->interface = o.interface ? o.interface : "";
  cfg->ca_file = o.ca_file ? o.ca_file : "";
  cfg->loaded_latency = o.loaded_latency != 0;
  cfg->stable_stop = o.stable_stop != 0;
  return 0;
}

}  // namespace velomet

using namespace velomet;

extern "C" VELOMET_API int velomet_options_init(velomet_options *opts, unsigned int version) {
  if (!opts || version != VELOMET_OPTIONS_VERSION) return -1;
  vl_default_options(opts);
  return 0;
}
