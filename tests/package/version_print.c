/* Prints the library's run-time version and the header's compile-time one, for versions.py. */
#include <stdio.h>

#include "velomet.h"

int main(void) {
  printf("%s\n%s\n%d.%d.%d\n", velomet_version(), VELOMET_VERSION_STRING, VELOMET_VERSION_MAJOR,
         VELOMET_VERSION_MINOR, VELOMET_VERSION_PATCH);
  return 0;
}
