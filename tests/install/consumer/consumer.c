/* Consumer of an installed velomet: prints the version and the idle result document. */
#include <stdio.h>

#include "velomet.h"

int main(void) {
  printf("%s\n%s\n", velomet_version(), velomet_result_json());
  return 0;
}
