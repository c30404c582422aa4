// Accuracy: the fake paces every target connection, so the true aggregate rate is known; prints
// the library's measured rate against it, with the server's view of where time went.
//
//   accuracy [--rates 100,1000] [--seconds 10] [--runs 3] [--quick]
//
// The fake runs in this process so its request log can explain a gap; the pacing needs far
// less than one core per connection even at 1000 Mbit/s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "endpoints.h"
#include "state.h"

namespace {

constexpr int kTargets = 5;
constexpr const char *kDownloadRange = "bytes=0-24999999";

double secs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The server's side of one download phase, from the fake's request log.
struct ServerView {
  double sent_bytes = 0;  // body bytes written during the phase
  int requests = 0;
  double startup_ms = 0;  // phase start to each connection's first request, mean
  double gap_ms = 0;      // idle time between requests on one connection, mean per connection
};

ServerView server_view(const fakesvc::FakeService &svc, double phase_start) {
  ServerView v;
  std::map<int, std::vector<fakesvc::LogEntry>> by_conn;
  for (const fakesvc::LogEntry &e : svc.log("/t/")) {
    if (e.range != kDownloadRange) continue;
    by_conn[e.remote_port].push_back(e);
    v.sent_bytes += static_cast<double>(e.bytes_sent);
    v.requests++;
  }
  for (auto &c : by_conn) {
    auto &list = c.second;
    std::sort(list.begin(), list.end(), [](const fakesvc::LogEntry &a, const fakesvc::LogEntry &b) {
      return a.start < b.start;
    });
    v.startup_ms += (secs(list.front().start) - phase_start) * 1000.0;
    for (size_t i = 1; i < list.size(); i++)
      v.gap_ms += (secs(list[i].start) - secs(list[i - 1].end)) * 1000.0;
  }
  if (!by_conn.empty()) {
    v.startup_ms /= static_cast<double>(by_conn.size());
    v.gap_ms /= static_cast<double>(by_conn.size());
  }
  return v;
}

std::vector<double> parse_rates(const std::string &s) {
  std::vector<double> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(std::stod(item));
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  vbench::Args args(argc, argv);
  const std::vector<double> rates = parse_rates(args.get("rates", args.quick ? "100" : "100,1000"));
  const int seconds = args.get_int("seconds", args.quick ? 1 : 10);
  const int runs = args.get_int("runs", args.quick ? 1 : 3);

  std::printf("== accuracy: velomet_run(%d) against %d targets paced per connection\n", seconds,
              kTargets);
  std::printf("%s\n", vbench::machine_note().c_str());
  fakesvc::TempDir dir("velomet-bench-");
  const fakesvc::Pki pki = fakesvc::make_pki(dir.path());
  fakesvc::FakeService svc(pki);
  vbench::use({svc.host_port(), pki.ca_file});
  svc.set_api_answer(fakesvc::kDefaultToken, svc.accept_answer(kTargets));
  if (velomet_init() != 0) return 1;

  std::printf("%10s %4s %10s %7s %8s %9s %6s %10s %9s %8s %10s\n", "true_mbps", "run", "measured",
              "ratio", "ping_ms", "jitter_ms", "phase_s", "startup_ms", "gap_ms", "requests",
              "sent/ideal");
  bool all_ok = true;
  for (double rate : rates) {
    fakesvc::TargetBehaviour b;
    b.pace_bytes_per_sec = rate * 1e6 / 8.0 / kTargets;
    for (int i = 0; i < kTargets; i++) svc.set_target(i, b);
    std::vector<double> ratios;
    for (int r = 0; r < runs; r++) {
      svc.clear_log();
      const vbench::RunResult res = vbench::run_once(seconds);
      if (res.rc != 0) {
        std::printf("%10.0f %4d run failed: %s\n", rate, r + 1, res.error.c_str());
        all_ok = false;
        continue;
      }
      svc.wait_until_finished("/t/", std::chrono::seconds(5));
      const double ratio = res.download_mbps / rate;
      ratios.push_back(ratio);
      const ServerView v = server_view(svc, res.download_start);
      const double ideal = rate * 1e6 / 8.0 * res.download_s;
      std::printf("%10.0f %4d %10.2f %7.4f %8.3f %9.3f %6.3f %10.2f %9.2f %8d %10.4f\n", rate,
                  r + 1, res.download_mbps, ratio, res.ping_ms, res.jitter_ms, res.download_s,
                  v.startup_ms, v.gap_ms, v.requests, ideal > 0 ? v.sent_bytes / ideal : 0.0);
    }
    if (!ratios.empty())
      std::printf("%10.0f  median ratio %.4f (goal: within 0.03 of 1)\n", rate,
                  vbench::median(ratios));
  }
  std::printf(
      "# startup_ms: phase start to a connection's first request (TLS set-up), mean of %d;\n"
      "# gap_ms: idle time between a connection's requests (range restarts), mean per "
      "connection;\n"
      "# sent/ideal: body bytes the fake wrote during the phase over true rate x phase time.\n",
      kTargets);
  velomet_cleanup();
  svc.stop();
  return all_ok ? 0 : 1;
}
