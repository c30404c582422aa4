/* A minimal host program: install a progress callback, run one measurement, print the result. */
#include <stdio.h>
#include <stdlib.h>

#include "velomet.h"

static void on_tick(const char *phase, int percent, double mbps) {
  fprintf(stderr, "\r%-10s %3d%% %9.2f Mbit/s", phase, percent, mbps);
  if (percent == 100 || percent == 0) fputc('\n', stderr);
}

int main(int argc, char **argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 10;
  if (velomet_init() != 0) {
    fprintf(stderr, "init failed: %s\n", velomet_last_error());
    return 1;
  }
  velomet_set_tick(on_tick);
  int rc = velomet_run(seconds);
  printf("%s\n", velomet_result_json());
  if (rc != 0) fprintf(stderr, "run failed: %s\n", velomet_last_error());
  velomet_cleanup();
  return rc == 0 ? 0 : 1;
}
