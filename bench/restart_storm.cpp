// Restart storm: what one failing target costs the download phase. Five paced targets, so
// that the client's CPU time is its loop's and not the data rate's; in the other scenarios one
// of them fails every request: refused (closed port) or answering every range with a 404 page,
// or answers every range with a 2xx of almost nothing: 200 with an empty body, or 206 with the
// one byte its object holds.
//
//   restart_storm [--runs 3] [--seconds 4] [--quick]
//
// The fake runs in a child process, so this process's CPU time is the client's alone. Printed
// per scenario: the download phase's CPU time per second of phase (% of one core), and the
// requests the failing target got: from the fake's log for the answering targets, and for the
// refused one the connection attempts to its port, counted by an interposed connect().
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

constexpr int kTargets = 5;
constexpr int kBad = kTargets - 1;  // the probe asks target 0, so the failing one is the last
constexpr double kPace = 20e6 / 8;  // 20 Mbit/s per connection

// Port whose connection attempts are counted; 0 = none.
std::atomic<int> g_counted_port{0};
std::atomic<long> g_connects{0};
// Monotonic times of the counted attempts, for the busiest second.
std::vector<double> g_connect_times;

}  // namespace

// libcurl calls connect() through the PLT, so this definition in the executable sees every
// attempt; it forwards to the C library's.
extern "C" int connect(int fd, const struct sockaddr *addr, socklen_t len) {
  using Fn = int (*)(int, const struct sockaddr *, socklen_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "connect"));
  const int port = g_counted_port.load();
  if (port && addr && addr->sa_family == AF_INET && len >= sizeof(sockaddr_in) &&
      ntohs(reinterpret_cast<const sockaddr_in *>(addr)->sin_port) == port) {
    g_connects++;
    if (g_connect_times.size() < 100000) g_connect_times.push_back(vbench::now_s());
  }
  return real(fd, addr, len);
}

namespace {

// Most entries of sorted `t` within any one-second window.
int busiest_second(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  int best = 0;
  size_t lo = 0;
  for (size_t hi = 0; hi < t.size(); hi++) {
    while (t[hi] - t[lo] >= 1.0) lo++;
    best = std::max(best, static_cast<int>(hi - lo + 1));
  }
  return best;
}

double secs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Child side. "clear": empties every log. "count I": requests of service I to the failing
// target, then the busiest second. "port I": the failing target's port on service I.
std::string answer(vbench::Services &svcs, const std::string &question) {
  std::istringstream in(question);
  std::string word;
  size_t i = 0;
  in >> word >> i;
  if (word == "clear") {
    for (auto &s : svcs) s->clear_log();
    return "ok";
  }
  if (i >= svcs.size()) return "bad";
  const std::string prefix = "/t/" + std::to_string(kBad);
  if (word == "count") {
    std::vector<double> starts;
    for (const fakesvc::LogEntry &e : svcs[i]->log(prefix))
      if (e.path == prefix) starts.push_back(secs(e.start));
    return std::to_string(starts.size()) + " " + std::to_string(busiest_second(starts));
  }
  if (word == "port") {
    const std::string url = svcs[i]->target_url(kBad);  // https://127.0.0.1:PORT/t/N
    const size_t colon = url.rfind(':');
    return colon == std::string::npos ? "0" : std::to_string(std::atoi(url.c_str() + colon + 1));
  }
  return "bad";
}

struct Scenario {
  const char *name;
  fakesvc::TargetBehaviour bad;
};

}  // namespace

int main(int argc, char **argv) {
  vbench::Args args(argc, argv);
  const int runs = args.get_int("runs", args.quick ? 1 : 3);
  const int seconds = args.get_int("seconds", args.quick ? 1 : 4);

  std::printf("== restart_storm: one failing target among paced ones, download phase only\n");
  std::printf("%s\n", vbench::machine_note().c_str());

  fakesvc::TargetBehaviour good;
  good.pace_bytes_per_sec = kPace;
  std::vector<Scenario> scenarios = {{"good only", good},
                                     {"one refused", good},
                                     {"one 404", good},
                                     {"one empty200", {}},
                                     {"one 1-byte", {}}};
  scenarios[1].bad.refuse = true;
  scenarios[2].bad.status = 404;
  scenarios[3].bad.ignore_range = true;
  scenarios[3].bad.size = 0;
  scenarios[4].bad.size = 1;

  vbench::FakeChild child;
  child.fork_services(
      [&](const fakesvc::Pki &pki) {
        vbench::Services svcs;
        for (const Scenario &sc : scenarios) {
          auto svc = std::make_unique<fakesvc::FakeService>(pki);
          for (int t = 0; t < kTargets; t++) svc->set_target(t, t == kBad ? sc.bad : good);
          svc->set_api_answer(fakesvc::kDefaultToken, svc->accept_answer(kTargets));
          svcs.push_back(std::move(svc));
        }
        return svcs;
      },
      900, answer);
  if (velomet_init() != 0) return 1;

  std::printf("%-12s %4s %8s %10s %12s %10s %12s  %s\n", "scenario", "runs", "dl_s", "cpu_%core",
              "cpu_vs_good", "bad_req/s", "bad_max_1s", "status");
  double good_cpu = -1;
  bool ok = true;
  for (size_t s = 0; s < scenarios.size(); s++) {
    vbench::use(child.endpoint(s));
    const int refused_port = s == 1 ? std::atoi(child.ask("port 1").c_str()) : 0;
    std::vector<double> cpu_pct, req_rate, busiest, dl;
    std::string statuses;
    for (int r = 0; r < runs; r++) {
      child.ask("clear");
      g_connects = 0;
      g_connect_times.clear();
      g_counted_port = refused_port;
      const vbench::RunResult res = vbench::run_once(seconds);
      g_counted_port = 0;
      if (res.download_s <= 0) {
        ok = false;
        statuses += res.status + "(" + res.error + ") ";
        continue;
      }
      dl.push_back(res.download_s);
      cpu_pct.push_back(100.0 * res.download_cpu_s / res.download_s);
      if (s == 1) {
        req_rate.push_back(static_cast<double>(g_connects.load()) / res.download_s);
        busiest.push_back(busiest_second(g_connect_times));
      } else if (s >= 2) {
        long n = 0, most = 0;
        std::istringstream(child.ask("count " + std::to_string(s))) >> n >> most;
        req_rate.push_back(static_cast<double>(n) / res.download_s);
        busiest.push_back(static_cast<double>(most));
      }
      if (statuses.find(res.status) == std::string::npos) statuses += res.status + " ";
    }
    const double cpu = vbench::median(cpu_pct);
    if (s == 0) good_cpu = cpu;
    std::printf("%-12s %4d %8.2f %10.2f", scenarios[s].name, runs, vbench::median(dl), cpu);
    if (s == 0)
      std::printf(" %12s", "-");
    else
      std::printf(" %+12.2f", cpu - good_cpu);
    if (s == 0)
      std::printf(" %10s %12s", "-", "-");
    else
      std::printf(" %10.1f %12.0f", vbench::median(req_rate), vbench::max_of(busiest));
    std::printf("  %s\n", statuses.c_str());
  }
  std::printf(
      "# cpu_%%core: client CPU time over the download phase (first \"download\" report to the\n"
      "# final report) per second of phase, median of the runs; cpu_vs_good: minus good only.\n"
      "# bad_req/s: requests (404, empty 200, 1 byte) or connection attempts (refused) the\n"
      "# failing target got per second of phase, median; bad_max_1s: most in any one second,\n"
      "# over all runs.\n");
  velomet_cleanup();
  child.stop();
  return ok ? 0 : 1;
}
