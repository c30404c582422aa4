// Cancel latency: time from velomet_cancel(), called from another thread, to the return of
// velomet_run, with the cancel landing in each phase: the API request and the scrape of the
// landing page during resolution, the latency probe, and the download; slow and stalled
// answers included.
//
//   cancel [--trials 10] [--probe-delay-ms 400] [--max-stall-ms 3000] [--quick]
//
// The fake runs in this process: only wall-clock latency is measured, and the run is blocked on
// the network, not on CPU. A stalled answer ends after --max-stall-ms, which bounds a trial
// where the client would wait for it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

namespace {

constexpr int kTargets = 5;
constexpr int kRunSeconds = 10;  // far beyond every cancel, so the deadline never ends a run

// When the run reached the phase being cancelled; written by the run's thread.
std::atomic<double> g_phase_start{-1};
// 1: first probe request, 2: download, 3: resolution (API request), 4: landing page fetch
std::atomic<int> g_watch{0};

void tick(const char *phase, int percent, double) {
  if (g_phase_start.load() >= 0) return;
  if ((g_watch == 1 && std::strcmp(phase, "ping") == 0 && percent == 20) ||
      (g_watch == 2 && std::strcmp(phase, "download") == 0) ||
      (g_watch == 3 && std::strcmp(phase, "resolving") == 0 && percent == 0) ||
      (g_watch == 4 && std::strcmp(phase, "resolving") == 0 && percent == 8))
    g_phase_start = vbench::now_s();
}

struct Trial {
  double latency_ms = -1;
  std::string status;
};

// One run cancelled `offset_s` after the watched phase began.
Trial trial(int watch, double offset_s) {
  g_phase_start = -1;
  g_watch = watch;
  std::atomic<double> cancelled_at{-1};
  std::thread canceller([&] {
    const double give_up = vbench::now_s() + 20;
    while (g_phase_start.load() < 0 && vbench::now_s() < give_up)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (g_phase_start.load() < 0) return;
    const double at = g_phase_start.load() + offset_s;
    while (vbench::now_s() < at) std::this_thread::sleep_for(std::chrono::microseconds(100));
    cancelled_at = vbench::now_s();
    velomet_cancel();
  });
  velomet_set_tick(&tick);
  velomet_run(kRunSeconds);
  const double returned = vbench::now_s();
  velomet_set_tick(nullptr);
  canceller.join();
  Trial t;
  const char *doc = velomet_result_json();
  t.status = std::strstr(doc, "\"cancelled\"") ? "cancelled" : "not cancelled";
  if (cancelled_at.load() > 0) t.latency_ms = (returned - cancelled_at.load()) * 1000.0;
  return t;
}

void report(const char *name, const std::vector<Trial> &trials) {
  std::vector<double> ms;
  int not_cancelled = 0;
  for (const Trial &t : trials) {
    if (t.latency_ms >= 0) ms.push_back(t.latency_ms);
    if (t.status != "cancelled") not_cancelled++;
  }
  std::printf("%-30s %6zu %9.2f %9.2f %9.2f", name, ms.size(), vbench::min_of(ms),
              vbench::median(ms), vbench::max_of(ms));
  if (not_cancelled) std::printf("  (%d runs did not end as cancelled)", not_cancelled);
  std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
  vbench::Args args(argc, argv);
  const int trials = args.get_int("trials", args.quick ? 1 : 10);
  const int delay_ms = args.get_int("probe-delay-ms", 400);
  const int max_stall_ms = args.get_int("max-stall-ms", 3000);

  std::printf("== cancel: velomet_cancel() from another thread to velomet_run returning\n");
  std::printf("%s\n", vbench::machine_note().c_str());
  fakesvc::TempDir dir("velomet-bench-");
  const fakesvc::Pki pki = fakesvc::make_pki(dir.path());
  // Short stalls: a cut-off stalled request must not hold a server thread for long.
  fakesvc::Options opts;
  opts.max_stall_ms = max_stall_ms;
  fakesvc::FakeService svc(pki, opts);
  vbench::use({svc.host_port(), pki.ca_file});
  svc.set_api_answer(fakesvc::kDefaultToken, svc.accept_answer(kTargets));
  if (velomet_init() != 0) return 1;

  fakesvc::TargetBehaviour paced;
  paced.pace_bytes_per_sec = 20e6 / 8;  // 20 Mbit/s per connection
  fakesvc::TargetBehaviour slow_probe = paced;
  slow_probe.first_byte_delay_ms = delay_ms;

  std::printf("%-30s %6s %9s %9s %9s\n", "cancelled during", "trials", "min_ms", "median_ms",
              "max_ms");
  bool ok = true;
  const auto series = [&](const char *name, int watch, double from_s, double to_s) {
    std::vector<Trial> out;
    for (int i = 0; i < trials; i++) {
      // Offsets spread evenly over the window, so the figures cover the whole request.
      const double offset = from_s + (to_s - from_s) * (i + 0.5) / trials;
      out.push_back(trial(watch, offset));
      if (out.back().latency_ms < 0) ok = false;
    }
    report(name, out);
  };

  const fakesvc::ApiAnswer accept = svc.accept_answer(kTargets);
  fakesvc::TargetBehaviour stalled;
  stalled.stall_after_headers = true;
  const auto all_targets = [&](const fakesvc::TargetBehaviour &b) {
    for (int i = 0; i < kTargets; i++) svc.set_target(i, b);
  };

  // Target 0 answers every probe request after delay_ms; cancels land inside the first one.
  svc.set_target(0, slow_probe);
  for (int i = 1; i < kTargets; i++) svc.set_target(i, paced);
  const std::string probe_name = "probe (" + std::to_string(delay_ms) + " ms first byte)";
  series(probe_name.c_str(), 1, 0.0, delay_ms / 1000.0);
  // A stalled probe: headers, then nothing until the fake gives up.
  svc.set_target(0, stalled);
  series("probe (stalled target)", 1, 0.05, 1.0);

  all_targets(paced);
  series("download (20 Mbit/s/conn)", 2, 0.2, 1.0);
  if (!args.quick) {
    all_targets(fakesvc::TargetBehaviour{});
    series("download (unpaced)", 2, 0.2, 1.0);
    // Target 0 keeps flowing: the probe asks it first and must not stall.
    svc.set_target(0, paced);
    for (int i = 1; i < kTargets; i++) svc.set_target(i, stalled);
    series("download (4 of 5 stalled)", 2, 0.2, 1.0);
  }
  all_targets(paced);
  if (!args.quick) {
    fakesvc::ApiAnswer slow_api = accept;
    slow_api.delay_ms = delay_ms;
    svc.set_api_answer(fakesvc::kDefaultToken, slow_api);
    const std::string name = "resolve (" + std::to_string(delay_ms) + " ms API answer)";
    series(name.c_str(), 3, 0.0, delay_ms / 1000.0);
  }
  fakesvc::ApiAnswer stalled_api = accept;
  stalled_api.stall = true;
  svc.set_api_answer(fakesvc::kDefaultToken, stalled_api);
  series("resolve (stalled API)", 3, 0.05, 1.0);
  if (!args.quick) {
    // The default token is refused, so the run scrapes the landing page, which stalls.
    svc.set_api_answer(fakesvc::kDefaultToken, fakesvc::FakeService::refuse_answer());
    svc.set_api_answer(fakesvc::kScrapedToken, accept);
    fakesvc::PageQuirks stall_page;
    stall_page.stall = true;
    svc.set_landing(200, fakesvc::FakeService::default_landing(), stall_page);
    series("scrape (stalled landing page)", 4, 0.05, 1.0);
    svc.set_landing(200, fakesvc::FakeService::default_landing());
  }
  svc.set_api_answer(fakesvc::kDefaultToken, accept);
  std::printf(
      "# cancels land at offsets spread evenly over a window of the watched request: the whole\n"
      "# delay for the slow answers, 0.05..1.0 s into the stalled ones and 0.2..1.0 s into the\n"
      "# download. A stalled answer ends after %d ms (--max-stall-ms), which caps a client\n"
      "# that waits for it.\n",
      max_stall_ms);
  velomet_cleanup();
  svc.stop();
  return ok ? 0 : 1;
}
