/* Compiled as strict C: the public header must not need C++ or extensions. */
#include "velomet.h"

static void tick(const char *phase, int percent, double mbps) {
  (void)phase;
  (void)percent;
  (void)mbps;
}

struct velomet_api_table {
  int (*init)(void);
  void (*cleanup)(void);
  void (*cancel)(void);
  void (*set_tick)(velomet_tick_fn);
  int (*run)(int);
  const char *(*result_json)(void);
  const char *(*last_error)(void);
  const char *(*version)(void);
  velomet_tick_fn cb;
};

const struct velomet_api_table velomet_header_check_c = {
    velomet_init,       velomet_cleanup, velomet_cancel,
    velomet_set_tick,   velomet_run,     velomet_result_json,
    velomet_last_error, velomet_version, tick};
