// The download engine's two ways past its old limits, side by side on loopback: ranges asked
// ahead (pipelining) or restarted by libcurl, on the calling thread or on worker threads. Each
// round runs velomet_run_ex once per setting against the standalone fake service (unpaced
// targets, its own process, so this process's CPU time is the client's alone) and prints the
// headline, the phase's rate and the client's CPU seconds per GB, and beside them the same
// transfers in plain libcurl multi loops, one per thread (1 and 3 threads), restarted on
// completion and counting bytes, nothing else. With --pin N the client runs on the first N
// CPUs and the fake on the others, as a host that gives the library N cores.
//
//   engine [--rounds 3] [--seconds 5] [--pin 3] [--quick]
#include <curl/curl.h>
#include <sched.h>
#include <yyjson.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "seam.h"

namespace {

constexpr int kTargets = 5;

struct Setting {
  const char *name;
  bool pipelining;
  int threads;
  bool raw = false;  // plain libcurl loops, not the library
};

struct Sample {
  double headline = 0, phase = 0, cpu_per_gb = 0;
  bool limited = false;
  bool ok = false;
};

Sample measure(const Setting &s, int seconds) {
  velomet::g_pipelining = s.pipelining;
  velomet_options o;
  velomet_options_init(&o, VELOMET_OPTIONS_VERSION);
  o.min_seconds = o.max_seconds = seconds;
  o.stable_stop = 0;
  o.loaded_latency = 0;
  o.connections = kTargets;
  o.threads = s.threads;
  const double cpu0 = vbench::process_cpu_s();
  const int rc = velomet_run_ex(&o);
  const double cpu = vbench::process_cpu_s() - cpu0;
  velomet::g_pipelining = true;
  Sample out;
  if (rc != 0) {
    std::printf("%s: run failed: %s\n", s.name, velomet_last_error());
    return out;
  }
  const char *text = velomet_result_json();
  yyjson_doc *doc = yyjson_read(text, std::strlen(text), 0);
  if (!doc) return out;
  yyjson_val *root = yyjson_doc_get_root(doc);
  out.headline = yyjson_get_num(yyjson_obj_get(root, "download_mbps"));
  out.phase = yyjson_get_num(yyjson_obj_get(root, "download_mbps_phase"));
  const double bytes = static_cast<double>(yyjson_get_uint(yyjson_obj_get(root, "download_bytes")));
  out.limited = yyjson_get_bool(yyjson_obj_get(root, "client_limited"));
  yyjson_doc_free(doc);
  // The whole call's CPU over the phase's bytes: set-up is the same for every setting.
  out.cpu_per_gb = bytes > 0 ? cpu / (bytes / 1e9) : 0;
  out.ok = true;
  return out;
}

size_t count_cb(char *, size_t size, size_t nmemb, void *counter) {
  static_cast<std::atomic<uint64_t> *>(counter)->fetch_add(size * nmemb, std::memory_order_relaxed);
  return size * nmemb;
}

// One plain loop: the given targets' 25 MB ranges, restarted on completion, until `deadline`.
void raw_loop(const vbench::Endpoint &ep, const std::vector<int> &targets, double deadline,
              std::atomic<uint64_t> *bytes) {
  CURLM *multi = curl_multi_init();
  std::vector<CURL *> easies;
  for (int t : targets) {
    CURL *h = vbench::raw_range_transfer(ep, t, count_cb, bytes);
    curl_multi_add_handle(multi, h);
    easies.push_back(h);
  }
  while (vbench::now_s() < deadline) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      curl_multi_remove_handle(multi, msg->easy_handle);
      curl_multi_add_handle(multi, msg->easy_handle);
    }
    curl_multi_poll(multi, nullptr, 0, 10, nullptr);
  }
  for (CURL *h : easies) {
    curl_multi_remove_handle(multi, h);
    curl_easy_cleanup(h);
  }
  curl_multi_cleanup(multi);
}

// The five transfers over `threads` plain loops: Mbit/s over the whole span and CPU per GB.
Sample measure_raw(const vbench::Endpoint &ep, int threads, int seconds) {
  std::atomic<uint64_t> bytes{0};
  const double cpu0 = vbench::process_cpu_s(), t0 = vbench::now_s();
  std::vector<std::thread> loops;
  for (int w = 0; w < threads; w++) {
    std::vector<int> targets;
    for (int t = w; t < kTargets; t += threads) targets.push_back(t);
    loops.emplace_back(raw_loop, ep, targets, t0 + seconds, &bytes);
  }
  for (std::thread &l : loops) l.join();
  const double wall = vbench::now_s() - t0, cpu = vbench::process_cpu_s() - cpu0;
  Sample s;
  const double b = static_cast<double>(bytes.load());
  s.headline = s.phase = wall > 0 ? b * 8.0 / (wall * 1e6) : 0;
  s.cpu_per_gb = b > 0 ? cpu / (b / 1e9) : 0;
  s.ok = b > 0;
  return s;
}

// The first `n` CPUs this process may use, and the rest.
bool split_cpus(int n, cpu_set_t *client, cpu_set_t *rest) {
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) != 0) return false;
  CPU_ZERO(client);
  CPU_ZERO(rest);
  int taken = 0;
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (!CPU_ISSET(c, &all)) continue;
    if (taken++ < n) {
      CPU_SET(c, client);
    } else {
      CPU_SET(c, rest);
    }
  }
  return taken > n;
}

}  // namespace

int main(int argc, char **argv) {
  vbench::Args args(argc, argv);
  const int rounds = args.get_int("rounds", args.quick ? 1 : 3);
  const int seconds = args.get_int("seconds", args.quick ? 1 : 5);
  const int pin = args.get_int("pin", 0);

  std::printf("== engine: velomet_run_ex(%d s fixed), %d connections to %d unpaced targets%s\n",
              seconds, kTargets, kTargets, pin > 0 ? ", client pinned" : "");
  std::printf("%s\n", vbench::machine_note().c_str());
  vbench::FakeChild fake;
  fake.spawn_program(VELOMET_FAKE_SERVICE_PROGRAM,
                     {"--scenario", "bench", "--targets", std::to_string(kTargets)},
                     rounds * seconds * 8 + 120);
  if (pin > 0) {
    cpu_set_t client, rest;
    if (!split_cpus(pin, &client, &rest) || sched_setaffinity(fake.pid(), sizeof rest, &rest) ||
        sched_setaffinity(0, sizeof client, &client)) {
      std::printf("cannot pin the client to %d CPUs and the fake to the others\n", pin);
      return 1;
    }
    std::printf("# client on its first %d CPUs, the fake on the others\n", pin);
  }
  vbench::use(fake.endpoint());
  if (velomet_init() != 0) return 1;

  const Setting settings[] = {
      {"restarts, 1 thread", false, 1},        {"pipelined, 1 thread", true, 1},
      {"pipelined, 3 threads", true, 3},       {"restarts, 3 threads", false, 3},
      {"raw libcurl, 1 loop", false, 1, true}, {"raw libcurl, 3 loops", false, 3, true},
  };
  constexpr int kSettings = sizeof settings / sizeof settings[0];
  std::vector<double> headline[kSettings], cpu[kSettings];
  std::printf("%5s %-22s %10s %10s %10s %8s\n", "round", "setting", "headline", "phase", "cpu_s/GB",
              "limited");
  bool ok = true;
  for (int r = 0; r < rounds && ok; r++) {
    for (int k = 0; k < kSettings && ok; k++) {
      // Alternate the order, so drift over the rounds hits every setting alike.
      const int i = r % 2 == 0 ? k : kSettings - 1 - k;
      const Sample s = settings[i].raw ? measure_raw(fake.endpoint(), settings[i].threads, seconds)
                                       : measure(settings[i], seconds);
      ok = s.ok;
      if (!ok) break;
      std::printf("%5d %-22s %10.1f %10.1f %10.3f %8s\n", r + 1, settings[i].name, s.headline,
                  s.phase, s.cpu_per_gb, s.limited ? "yes" : "no");
      headline[i].push_back(s.headline);
      cpu[i].push_back(s.cpu_per_gb);
    }
  }
  if (ok) {
    std::printf("median over %d rounds:\n", rounds);
    for (int i = 0; i < kSettings; i++) {
      std::printf("  %-22s %10.1f Mbit/s %8.3f cpu_s/GB\n", settings[i].name,
                  vbench::median(headline[i]), vbench::median(cpu[i]));
    }
    const double base = vbench::median(headline[1]);
    if (base > 0) {
      std::printf("pipelined: 3 threads / 1 thread %.3f; 1 thread pipelined / restarts %.3f\n",
                  vbench::median(headline[2]) / base, base / vbench::median(headline[0]));
      std::printf("pipelined 3 threads / 3 raw loops %.3f; 3 threads cpu/GB over 1 thread %.3f\n",
                  vbench::median(headline[2]) / vbench::median(headline[5]),
                  vbench::median(cpu[2]) / vbench::median(cpu[1]));
    }
  }
  velomet_cleanup();
  fake.stop();
  return ok ? 0 : 1;
}
