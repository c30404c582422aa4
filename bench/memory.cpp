// Peak memory: the client's peak resident set during runs whose service sends large bodies,
// beside a normal run. The fake runs in a forked child, so its large pages are not counted here.
// VmHWM is reset between phases through /proc/self/clear_refs.
//
//   memory [--seconds 3] [--big-mb 2048] [--quick]
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "endpoints.h"
#include "proc_self.h"
#include "state.h"

namespace {

using fakesvc::FakeService;

constexpr int kTargets = 5;
constexpr size_t kMiB = 1024 * 1024;

struct Phase {
  const char *name;
  const char *what;
};

// Order matches the services the child builds.
const Phase kPhases[] = {
    {"normal", "5 unpaced targets, default token accepted"},
    {"ignore-range", "every target ignores the range and sends the whole big body"},
    {"landing-40MiB", "default token refused; 40 MiB landing page"},
    {"bundle-40MiB", "default token refused; 40 MiB app bundle"},
    {"api-30MiB", "30 MiB API answer to the default token"},
    {"landing-15MiB", "default token refused; 15 MiB landing page, under the cap"},
};

std::string padded(std::string text, size_t size) {
  // Padding after the real content: the page stays valid, only large.
  if (text.size() < size) text.append(size - text.size(), ' ');
  return text;
}

std::vector<std::unique_ptr<FakeService>> build(const fakesvc::Pki &pki, uint64_t big_bytes) {
  std::vector<std::unique_ptr<FakeService>> out;
  for (size_t i = 0; i < sizeof kPhases / sizeof kPhases[0]; i++)
    out.push_back(std::make_unique<FakeService>(pki));
  out[0]->set_api_answer(fakesvc::kDefaultToken, out[0]->accept_answer(kTargets));

  fakesvc::TargetBehaviour whole;
  whole.ignore_range = true;
  whole.size = big_bytes;
  for (int i = 0; i < kTargets; i++) out[1]->set_target(i, whole);
  out[1]->set_api_answer(fakesvc::kDefaultToken, out[1]->accept_answer(kTargets));

  // Unknown tokens get 403 by default, so the next three scrape the web pages.
  out[2]->set_landing(200, padded(FakeService::default_landing(), 40 * kMiB));
  out[3]->set_bundle(fakesvc::kDefaultBundleName, 200,
                     padded(FakeService::default_bundle(), 40 * kMiB));
  fakesvc::ApiAnswer api = out[4]->accept_answer(kTargets);
  api.body = padded(api.body, 30 * kMiB);
  out[4]->set_api_answer(fakesvc::kDefaultToken, api);

  out[5]->set_landing(200, padded(FakeService::default_landing(), 15 * kMiB));
  out[5]->set_api_answer(fakesvc::kScrapedToken, out[5]->accept_answer(kTargets));
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  vbench::Args args(argc, argv);
  const int seconds = args.get_int("seconds", args.quick ? 1 : 3);
  const uint64_t big_bytes =
      static_cast<uint64_t>(args.get_int("big-mb", args.quick ? 64 : 2048)) * 1000 * 1000;

  // Fork first, while this process has no threads.
  vbench::FakeChild fake;
  fake.fork_services([big_bytes](const fakesvc::Pki &pki) { return build(pki, big_bytes); }, 900);

  std::printf("== memory: peak resident set of the client per run, velomet_run(%d)\n", seconds);
  std::printf("%s\n", vbench::machine_note().c_str());
  if (velomet_init() != 0) return 1;

  // A first run loads what every run needs once (TLS library tables, CA parsing).
  vbench::use(fake.endpoint(0));
  if (!args.quick) vbench::run_once(1);

  const bool can_reset = vltest::reset_peak_rss();
  if (!can_reset) std::printf("# /proc/self/clear_refs refused: peaks are since process start\n");
  std::printf("%-14s %9s %9s %9s %10s %7s  %s\n", "phase", "rss_MiB", "peak_MiB", "+run_MiB",
              "vs_normal", "wall_s", "outcome");
  double normal_peak = -1;
  bool ok = true;
  const size_t n = sizeof kPhases / sizeof kPhases[0];
  // The normal run once more at the end shows nothing accumulated over the fault runs.
  const size_t steps = args.quick ? n : n + 1;
  for (size_t step = 0; step < steps; step++) {
    const size_t i = step < n ? step : 0;
    vbench::use(fake.endpoint(i));
    vltest::reset_peak_rss();
    const double rss = vltest::proc_status_kib("VmRSS") / 1024.0;
    const vbench::RunResult r = vbench::run_once(seconds);
    const double peak = vltest::proc_status_kib("VmHWM") / 1024.0;
    if (i == 0 && normal_peak < 0) normal_peak = peak;
    if (i == 0 && r.rc != 0) ok = false;
    std::string outcome = r.status + (r.error.empty() ? "" : ": " + r.error);
    if (r.rc == 0) {
      char extra[96];
      std::snprintf(extra, sizeof extra, " (%.0f Mbit/s, ping %.1f ms)", r.download_mbps,
                    r.ping_ms);
      outcome += extra;
    }
    std::printf("%-14s %9.1f %9.1f %9.1f %+10.1f %7.2f  %s\n",
                step < n ? kPhases[i].name : "normal-again", rss, peak, peak - rss,
                peak - normal_peak, r.wall_s, outcome.c_str());
  }
  std::printf("# big body: %.0f MB per transfer. Phases:\n", static_cast<double>(big_bytes) / 1e6);
  for (const Phase &p : kPhases) std::printf("#   %-14s %s\n", p.name, p.what);
  std::printf("# goal: fault phases within a few MiB of normal (the 15 MiB page is allowed)\n");
  velomet_cleanup();
  fake.stop();
  return ok ? 0 : 1;
}
