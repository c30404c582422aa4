// Efficiency: the library's download rate and client CPU per GB beside a minimal libcurl multi
// loop doing the same transfers, in alternating rounds against the standalone fake service
// (unpaced targets, its own process, so this process's CPU time is the client's alone).
//
//   efficiency [--rounds 5] [--seconds 5] [--quick]
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "endpoints.h"
#include "state.h"

namespace {

constexpr int kTargets = 5;

struct Sample {
  double mbps = 0;
  double cpu_per_gb = 0;     // client CPU seconds per 1e9 body bytes
  double server_per_gb = 0;  // the fake's CPU seconds per 1e9 body bytes, for context
};

size_t count_cb(char *, size_t size, size_t nmemb, void *counter) {
  *static_cast<uint64_t *>(counter) += size * nmemb;
  return size * nmemb;
}

// The reference: five ranged transfers restarted on completion, counting bytes, nothing else.
uint64_t reference_loop(const vbench::Endpoint &ep, double seconds, double *elapsed) {
  uint64_t bytes = 0;
  CURLM *multi = curl_multi_init();
  std::vector<CURL *> easies;
  for (int i = 0; i < kTargets; i++) {
    CURL *h = vbench::raw_range_transfer(ep, i, count_cb, &bytes);
    curl_multi_add_handle(multi, h);
    easies.push_back(h);
  }
  const double t0 = vbench::now_s();
  const double deadline = t0 + seconds;
  for (;;) {
    const double left = deadline - vbench::now_s();
    if (left <= 0) break;
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL *h = msg->easy_handle;
      curl_multi_remove_handle(multi, h);
      curl_multi_add_handle(multi, h);
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min(left * 1000.0, 100.0)) + 1,
                    nullptr);
  }
  *elapsed = vbench::now_s() - t0;
  for (CURL *h : easies) {
    curl_multi_remove_handle(multi, h);
    curl_easy_cleanup(h);
  }
  curl_multi_cleanup(multi);
  return bytes;
}

// User plus system CPU seconds of another process.
double child_cpu_s(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t pos = paren + 2;
  while (pos < text.size()) {
    const size_t sp = text.find(' ', pos);
    fields.push_back(text.substr(pos, sp - pos));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  // Fields after the name start at "state" (field 3); utime and stime are fields 14 and 15.
  if (fields.size() < 13) return 0;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / tick;
}

Sample measure_library(int seconds, pid_t server, bool *ok) {
  const double cpu0 = vbench::process_cpu_s(), srv0 = child_cpu_s(server);
  const vbench::RunResult r = vbench::run_once(seconds);
  const double cpu = vbench::process_cpu_s() - cpu0, srv = child_cpu_s(server) - srv0;
  Sample s;
  if (r.rc != 0) {
    std::printf("library run failed: %s\n", r.error.c_str());
    *ok = false;
    return s;
  }
  // Body bytes the library credited: its rate over the download phase's duration.
  const double bytes = r.download_mbps * 1e6 / 8.0 * r.download_s;
  s.mbps = r.download_mbps;
  s.cpu_per_gb = bytes > 0 ? cpu / (bytes / 1e9) : 0;
  s.server_per_gb = bytes > 0 ? srv / (bytes / 1e9) : 0;
  return s;
}

Sample measure_reference(const vbench::Endpoint &ep, int seconds, pid_t server) {
  const double cpu0 = vbench::process_cpu_s(), srv0 = child_cpu_s(server);
  double elapsed = 0;
  const double bytes = static_cast<double>(reference_loop(ep, seconds, &elapsed));
  const double cpu = vbench::process_cpu_s() - cpu0, srv = child_cpu_s(server) - srv0;
  Sample s;
  s.mbps = elapsed > 0 ? bytes * 8.0 / (elapsed * 1e6) : 0;
  s.cpu_per_gb = bytes > 0 ? cpu / (bytes / 1e9) : 0;
  s.server_per_gb = bytes > 0 ? srv / (bytes / 1e9) : 0;
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  vbench::Args args(argc, argv);
  const int rounds = args.get_int("rounds", args.quick ? 1 : 5);
  const int seconds = args.get_int("seconds", args.quick ? 1 : 5);

  std::printf("== efficiency: velomet_run(%d) vs a plain libcurl multi loop, %d targets unpaced\n",
              seconds, kTargets);
  std::printf("%s\n", vbench::machine_note().c_str());
  vbench::FakeChild fake;
  fake.spawn_program(VELOMET_FAKE_SERVICE_PROGRAM,
                     {"--scenario", "bench", "--targets", std::to_string(kTargets)},
                     rounds * seconds * 2 + 120);
  vbench::use(fake.endpoint());
  if (velomet_init() != 0) return 1;

  std::printf("%5s %-9s %10s %12s %12s\n", "round", "client", "mbps", "cpu_s/GB", "server_s/GB");
  std::vector<double> lib_rate, ref_rate, lib_cpu, ref_cpu, rate_ratio, cpu_ratio;
  bool ok = true;
  for (int r = 0; r < rounds && ok; r++) {
    Sample lib, ref;
    // Alternate which goes first, so drift over the rounds hits both alike.
    if (r % 2 == 0) {
      lib = measure_library(seconds, fake.pid(), &ok);
      ref = measure_reference(fake.endpoint(), seconds, fake.pid());
    } else {
      ref = measure_reference(fake.endpoint(), seconds, fake.pid());
      lib = measure_library(seconds, fake.pid(), &ok);
    }
    if (!ok) break;
    std::printf("%5d %-9s %10.1f %12.3f %12.3f\n", r + 1, "velomet", lib.mbps, lib.cpu_per_gb,
                lib.server_per_gb);
    std::printf("%5d %-9s %10.1f %12.3f %12.3f\n", r + 1, "reference", ref.mbps, ref.cpu_per_gb,
                ref.server_per_gb);
    lib_rate.push_back(lib.mbps);
    ref_rate.push_back(ref.mbps);
    lib_cpu.push_back(lib.cpu_per_gb);
    ref_cpu.push_back(ref.cpu_per_gb);
    if (ref.mbps > 0) rate_ratio.push_back(lib.mbps / ref.mbps);
    if (ref.cpu_per_gb > 0) cpu_ratio.push_back(lib.cpu_per_gb / ref.cpu_per_gb);
  }
  if (ok) {
    std::printf("median  velomet %.1f Mbit/s %.3f cpu_s/GB; reference %.1f Mbit/s %.3f cpu_s/GB\n",
                vbench::median(lib_rate), vbench::median(lib_cpu), vbench::median(ref_rate),
                vbench::median(ref_cpu));
    std::printf("median per-round ratio  rate %.3f (goal >= 0.95)  cpu/GB %.3f (goal 0.90..1.10)\n",
                vbench::median(rate_ratio), vbench::median(cpu_ratio));
    std::printf(
        "# %d cores; client and fake each want about one core per busy thread. With\n"
        "# fewer cores than 1 + %d the two sides compete and the rate is the machine's.\n",
        vbench::cores(), kTargets);
  }
  velomet_cleanup();
  fake.stop();
  return ok ? 0 : 1;
}
