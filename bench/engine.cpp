// The download engine's two ways past its old limits, side by side on loopback: ranges asked
// ahead (pipelining) or restarted by libcurl, on the calling thread or on worker threads. Each
// round runs velomet_run_ex once per setting against the standalone fake service (unpaced
// targets, its own process, so this process's CPU time is the client's alone) and prints the
// headline, the phase's rate and the client's CPU seconds per GB. With --pin N the client runs
// on the first N CPUs and the fake on the others, as a host that gives the library N cores.
//
//   engine [--rounds 3] [--seconds 5] [--pin 3] [--quick]
#include <sched.h>
#include <yyjson.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "seam.h"

namespace {

constexpr int kTargets = 5;

struct Setting {
  const char *name;
  bool pipelining;
  int threads;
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
      {"restarts, 1 thread", false, 1},
      {"pipelined, 1 thread", true, 1},
      {"pipelined, 3 threads", true, 3},
      {"restarts, 3 threads", false, 3},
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
      const Sample s = measure(settings[i], seconds);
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
    }
  }
  velomet_cleanup();
  fake.stop();
  return ok ? 0 : 1;
}
