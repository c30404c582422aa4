// Built into libvelomet_testing.so only, never installed: the library's objects plus this one
// exported call into the internal seam, so that Python tests can point a real shared library
// at the local fake of the service.
#include "endpoints.h"

extern "C" __attribute__((visibility("default"))) void velomet_testing_use_service(
    const char *host_port, const char *ca_file);

extern "C" void velomet_testing_use_service(const char *host_port, const char *ca_file) {
  velomet::vl_set_service_override(host_port, host_port, ca_file);
}
