// Compiled into velomet-demo only: the one call from the tool into the library's internal test
// seam, so that the demo measures a local simulation of the service.
#include "endpoints.h"
#include "state.h"

extern "C" void velomet_demo_use_service(const char *host_port, const char *ca_file);

extern "C" void velomet_demo_use_service(const char *host_port, const char *ca_file) {
  velomet::vl_set_service_override(host_port, host_port, ca_file);
}
