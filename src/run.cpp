// The run driver: one blocking measurement, ending with exactly one result document and, when
// a callback was installed at its start, exactly one final report.
#include "run.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <new>

#include "download.h"
#include "options.h"
#include "probe.h"
#include "rate.h"
#include "resolve.h"
#include "responsiveness.h"
#include "result.h"
#include "run_state.h"
#include "state.h"
#include "transfer.h"
#include "util.h"

namespace velomet {

namespace {

// Resolution and the idle probe end by these times after the run's start, whatever the network
// does; the download phase then runs as asked, so a run lasts at most its length plus this.
constexpr double kResolveSeconds = 10.0;
constexpr double kProbeSeconds = 8.0;  // of its own, within the whole
constexpr double kSetupSeconds = 13.0;

int64_t elapsed_ms(double since) { return static_cast<int64_t>((vl_now() - since) * 1000.0); }

const char *failure_word() { return vl_cancelled() ? "cancelled" : "error"; }

// The run's outcome became the process's last one with its document (vl_emit_result).
struct RunGuard {
  ~RunGuard() { vl_end_run(); }
};

class Driver {
 public:
  explicit Driver(const RunConfig &cfg) { run_.cfg = cfg; }
  // An allocation that fails anywhere in the run ends it like any failure: one document, one
  // final report. Every report and the document's writing come after the last allocation.
  int measure() {
    try {
      return measure_phases();
    } catch (const std::exception &) {
      set_last_error(VELOMET_ERR_INTERNAL, "Out of memory");
      g_client = run_.found.client;
      return fail(run_.found.count, 0.0, "error");
    }
  }

 private:
  int measure_phases();
  int fail(int target_count, double mbps, const char *status = failure_word()) {
    f_.target_count = target_count;
    f_.status = status;
    f_.download_mbps = mbps;
    ext_.stop = status;
    emit();
    vl_deliver(run_.cfg, final_cb_, status, 0, 0.0);
    return -1;
  }
  void emit() {
    f_.duration_ms = elapsed_ms(run_start_);
    // The run's own outcome, read in its thread.
    ext_.error_code = vl_last_error_code();
    ext_.error_message = vl_last_error_text();
    f_.client = &run_.found.client;
    f_.ext = run_.cfg.extended ? &ext_ : nullptr;
    vl_emit_result(f_);
  }
  DownloadPlan plan() const;
  void record(const DownloadOutcome &out, double dl_base);

  Run run_;
  Target used_[kMaxTargets];  // the targets that carried data, for "servers"
  LoadedSample listed_[kListedSamples];
  ResultFields f_;
  ExtendedResult ext_;
  velomet_tick_fn final_cb_ = nullptr;
  double run_start_ = 0.0;
};

DownloadPlan Driver::plan() const {
  const RunConfig &cfg = run_.cfg;
  DownloadPlan p{};
  p.base = vl_now();
  p.threads = cfg.threads;
  if (cfg.extended) {
    p.deadline = p.base + cfg.max_seconds;
    p.min_end = p.base + cfg.min_seconds;
    p.slots = cfg.connections;
    p.loaded_latency = cfg.loaded_latency;
    p.stable_stop = cfg.stable_stop;
    p.max_bytes = cfg.max_bytes;
    p.responsiveness = cfg.responsiveness;
  } else {
    // The run length counts from the run's start, but the download always gets a second.
    p.deadline = std::max(run_start_ + vl_run_length(cfg.seconds), p.base + 1.0);
    p.min_end = p.deadline;
    p.slots = std::min(std::max(run_.found.count, 1), kRunSlots);
  }
  return p;
}

void Driver::record(const DownloadOutcome &out, double dl_base) {
  double phase_mbps = vl_mbps(out.bytes, out.end - dl_base);
  f_.download_mbps = phase_mbps;
  if (!run_.cfg.extended) return;
  f_.download_mbps = out.headline.mbps;
  ext_.phase_mbps = phase_mbps;
  ext_.bytes = out.bytes;
  ext_.download_ms = static_cast<int64_t>((out.end - dl_base) * 1000.0);
  ext_.loaded_samples = static_cast<int>(out.loaded_ms.size());
  if (!out.loaded_ms.empty()) {
    double mean = 0.0;
    ext_.loaded_ping_ms = vl_median(out.loaded_ms.data(), ext_.loaded_samples);
    vl_probe_stats(out.loaded_ms.data(), ext_.loaded_samples, &mean, &ext_.loaded_jitter_ms);
    ext_.bufferbloat_grade = vl_grade_name(vl_bufferbloat_grade(ext_.loaded_ping_ms - f_.ping_ms));
  }
  if (out.rpm.measured) {
    const ResponsivenessFigures &r = out.rpm.figures;
    ext_.responsiveness = true;
    ext_.rpm = r.rpm;
    ext_.foreign_rpm = r.foreign_rpm;
    ext_.loaded_rpm = r.loaded_rpm;
    ext_.rpm_class = vl_rpm_class_name(vl_rpm_class(r.rpm));
    ext_.rpm_confidence = vl_confidence_name(out.rpm.confidence);
    ext_.tcp_ms = r.tcp_ms;
    ext_.tls_ms = r.tls_ms;
    ext_.http_ms = r.http_ms;
    ext_.self_ms = r.self_ms;
    ext_.probes = out.rpm.probes;
  }
  ext_.listed_count = vl_list_samples(out.loaded_at.data(), out.loaded_ms.data(),
                                      ext_.loaded_samples, run_start_, listed_);
  ext_.listed = listed_;
  ext_.stop = out.stop;
  ext_.client_limited = out.client_limited;
  ext_.connections = out.connections;
  ext_.server_count = 0;
  for (int t = 0; t < run_.found.count; t++) {
    if (out.used[t]) used_[ext_.server_count++] = run_.found.targets[t];
  }
  ext_.servers = used_;
}

int Driver::measure_phases() {
  if (!vl_initialized() && vl_global_init() != 0) {
    // Without libcurl's global state no transfer can be trusted: end here.
    final_cb_ = vl_current_tick();
    run_start_ = vl_now();
    ext_.start_unix_ms = vl_unix_ms();
    f_.status = "error";
    ext_.stop = "error";
    emit();
    vl_deliver(run_.cfg, final_cb_, "error", 0, 0.0);
    return -1;
  }
  g_cancel_flag.store(0, std::memory_order_relaxed);
  clear_last_error();
  final_cb_ = vl_current_tick();
  run_start_ = vl_now();
  ext_.start_unix_ms = vl_unix_ms();
  run_.found.client = g_client;
  run_.resolve_deadline = run_start_ + kResolveSeconds;

  if (!vl_open_multi(run_)) {
    set_last_error(VELOMET_ERR_INTERNAL, "curl_multi_init failed");
    return fail(0, 0.0);
  }
  int rc = vl_resolve(run_);
  g_client = run_.found.client;
  if (rc != 0) return fail(0, 0.0);

  double ping_ms = 0.0, jitter_ms = 0.0;
  run_.probe_deadline = std::min(vl_now() + kProbeSeconds, run_start_ + kSetupSeconds);
  if (vl_probe(run_, &ping_ms, &jitter_ms) != 0) return fail(run_.found.count, 0.0);
  f_.ping_ms = ping_ms;
  f_.jitter_ms = jitter_ms;

  DownloadPlan p = plan();
  DownloadOutcome out;
  rc = vl_download(run_, p, &out);
  record(out, p.base);
  if (rc != 0) return fail(run_.found.count, f_.download_mbps);

  // A message of a step the run got past (a default answer that failed to parse before a
  // successful scrape) would read as this run's error.
  clear_last_error();
  f_.target_count = run_.found.count;
  f_.status = "complete";
  emit();
  vl_deliver(run_.cfg, final_cb_, "complete", 100, f_.download_mbps);
  return 0;
}

}  // namespace

// `opts` are checked only for velomet_run_ex (cfg.extended), after the busy check, so that a
// refused call touches nothing of the run in progress.
int vl_start_run(RunConfig cfg, const velomet_options *opts) {
  // Allocations the run could not survive failing later happen here, before anything else.
  const bool ready = vl_prepare_thread();
  if (!vl_begin_run()) {
    // The refused caller's own record only: the run in progress keeps its outcome.
    set_last_error(VELOMET_ERR_BUSY, "A run is already in progress");
    vl_forget_document();
    return -1;
  }
  RunGuard guard;
  // Until this run stores its document, its thread reads the process's last one.
  clear_last_error();
  vl_forget_document();
  try {
    if (!ready) throw std::bad_alloc();
    if (cfg.extended && vl_check_options(opts, &cfg) != 0) return -1;
    Driver driver(cfg);
    return driver.measure();
  } catch (const std::exception &) {
    // Only allocation can throw here, before the run had its driver; nothing may cross the C
    // interface. The run still ends with its document and its final report.
    set_last_error(VELOMET_ERR_INTERNAL, "Out of memory");
    ResultFields f;
    ExtendedResult ext;
    ext.start_unix_ms = vl_unix_ms();
    ext.error_code = VELOMET_ERR_INTERNAL;
    ext.error_message = "Out of memory";
    f.ext = cfg.extended ? &ext : nullptr;
    vl_emit_result(f);
    vl_deliver(cfg, vl_current_tick(), "error", 0, 0.0);
    return -1;
  }
}

}  // namespace velomet
