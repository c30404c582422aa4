// Linked into velomet_example_local only: points the library at a local fake of the service
// named by VELOMET_LOCAL_SERVICE (127.0.0.1:PORT) and VELOMET_LOCAL_CA before main runs, so the
// example's own source stays exactly what a user would write.
#include <cstdlib>
#include <cstring>

#include "seam.h"

namespace {

__attribute__((constructor)) void use_local_service() {
  const char *service = getenv("VELOMET_LOCAL_SERVICE");
  const char *ca = getenv("VELOMET_LOCAL_CA");
  if (!service || !ca || strncmp(service, "127.", 4) != 0) {
    // Never fall through to the real service from a test program.
    abort();
  }
  velomet_testing_use_service(service, service, ca);
}

}  // namespace
