// The exported C functions: thin entries into the library's C++ inside. No exception leaves.
#include "options.h"
#include "run.h"
#include "run_state.h"
#include "state.h"
#include "velomet.h"

using namespace velomet;

extern "C" {

VELOMET_API int velomet_init(void) { return vl_init_call(); }

VELOMET_API void velomet_cleanup(void) { vl_cleanup_call(); }

// Takes no lock, so a progress callback or another thread can call it mid-run without blocking;
// relaxed order is enough for a lone flag that publishes no other data.
VELOMET_API void velomet_cancel(void) { g_cancel_flag.store(1, std::memory_order_relaxed); }

VELOMET_API void velomet_set_tick(velomet_tick_fn cb) {
  // Callbacks run with no library lock held, so one may replace itself here without deadlock.
  std::lock_guard<std::mutex> hold(g_lock);
  g_tick_cb = cb;
}

VELOMET_API int velomet_run(int seconds) {
  RunConfig cfg;
  // Passed on unclamped: 0 or 90 reaches vl_start_run as given.
  cfg.seconds = seconds;
  return vl_start_run(cfg, nullptr);
}

VELOMET_API int velomet_run_ex(const velomet_options *opts) {
  RunConfig cfg;
  // Both run entries can pass null options, so this flag marks the call as velomet_run_ex.
  cfg.extended = true;
  return vl_start_run(cfg, opts);
}

VELOMET_API int velomet_options_init(velomet_options *opts, unsigned int version) {
  return vl_options_init(opts, version);
}

VELOMET_API const char *velomet_result_json(void) { return vl_result_copy(); }

VELOMET_API const char *velomet_last_error(void) { return vl_last_error_text(); }

VELOMET_API int velomet_last_error_code(void) { return vl_last_error_code(); }

VELOMET_API const char *velomet_version(void) { return VELOMET_VERSION_STRING; }

}  // extern "C"
