// The run driver: one blocking measurement, ending with exactly one result document and, when
// a callback was installed at its start, exactly one final report.
#include <cstdint>

#include "velomet_internal.h"

namespace velomet {

int vl_run_length(int seconds) {
  if (seconds <= 0) return 5;
  return seconds > 60 ? 60 : seconds;
}

namespace {

int64_t elapsed_ms(double since) { return static_cast<int64_t>((vl_now() - since) * 1000.0); }

const char *failure_word() { return vl_cancelled() ? "cancelled" : "error"; }

int fail(velomet_tick_fn final_cb, int64_t duration_ms, int target_count, double mbps,
         double ping_ms, double jitter_ms) {
  const char *status = failure_word();
  vl_emit_result(duration_ms, target_count, status, mbps, ping_ms, jitter_ms);
  if (final_cb) final_cb(status, 0, 0.0);
  return -1;
}

int run(int seconds) {
  velomet_tick_fn final_cb = nullptr;
  if (!g_initialized && vl_global_init() != 0) {
    // Without libcurl's global state no transfer can be trusted: end here.
    final_cb = vl_current_tick();
    vl_emit_result(0, 0, "error", 0.0, 0.0, 0.0);
    if (final_cb) final_cb("error", 0, 0.0);
    return -1;
  }
  g_cancel_flag.store(0, std::memory_order_relaxed);
  g_last_error[0] = '\0';
  final_cb = vl_current_tick();

  double run_start = vl_now();
  double deadline = run_start + vl_run_length(seconds);

  if (vl_resolve() != 0) return fail(final_cb, elapsed_ms(run_start), 0, 0.0, 0.0, 0.0);

  double ping_ms = 0.0, jitter_ms = 0.0;
  if (vl_probe(&ping_ms, &jitter_ms) != 0) {
    return fail(final_cb, elapsed_ms(run_start), g_target_count, 0.0, 0.0, 0.0);
  }

  double dl_base = vl_now();
  if (dl_base >= deadline - 1.0) deadline = dl_base + 1.0;

  uint64_t total = 0;
  double dl_end = dl_base;
  int rc = vl_download(deadline, dl_base, &total, &dl_end);
  // The rate is over the download phase itself; resolution and probing are not download time.
  double mbps = vl_mbps(total, dl_end - dl_base);
  if (rc != 0) {
    return fail(final_cb, elapsed_ms(run_start), g_target_count, mbps, ping_ms, jitter_ms);
  }
  vl_emit_result(elapsed_ms(run_start), g_target_count, "complete", mbps, ping_ms, jitter_ms);
  if (final_cb) final_cb("complete", 100, mbps);
  return 0;
}

}  // namespace

}  // namespace velomet

extern "C" VELOMET_API int velomet_run(int seconds) { return velomet::run(seconds); }

// Interim: options accepted and checked, the run itself still the fixed-length one.
extern "C" VELOMET_API int velomet_options_init(velomet_options *opts, unsigned int version) {
  if (!opts || version != VELOMET_OPTIONS_VERSION) return -1;
  *opts = velomet_options{VELOMET_OPTIONS_VERSION, 5, 30, 5, 0, nullptr, nullptr, 1, 1};
  return 0;
}

extern "C" VELOMET_API int velomet_run_ex(const velomet_options *opts) {
  velomet_options o;
  velomet_options_init(&o, VELOMET_OPTIONS_VERSION);
  if (opts) o = *opts;
  return velomet::run(o.max_seconds);
}

extern "C" VELOMET_API int velomet_last_error_code(void) {
  return velomet::g_last_error[0] ? VELOMET_ERR_NETWORK : VELOMET_ERR_NONE;
}
