// The one C entry into the service seam, for programs outside the library that measure a local
// fake of the service: the demo tool, the Python tests' library, the local example and the
// benchmarks. Linked into those only; never part of the shipped library.
#include "seam.h"

extern "C" __attribute__((visibility("default"))) void velomet_testing_use_service(
    const char *web_host, const char *api_host, const char *ca_file) {
  velomet::vl_set_service_override(web_host, api_host, ca_file);
}
