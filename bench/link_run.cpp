// link_run: one velomet_run_ex against a fake service reached at 127.0.0.1:PORT, for
// bench/link.sh, which runs it in a network namespace whose traffic to that address crosses a
// shaped link. Prints the result document on one line; exits 0 when the run completed.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rate.h"
#include "seam.h"
#include "velomet.h"

namespace {

int usage(const char *msg) {
  std::fprintf(stderr,
               "link_run: %s\n"
               "usage: link_run --service 127.0.0.1:PORT --ca FILE [--min N] [--max N]"
               " [--connections N] [--trace FILE]"
               " [--responsiveness 0|1] [--probe-trace FILE]\n",
               msg);
  return 2;
}

bool parse_int(const char *s, int *out) {
  char *end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (end == s || *end != '\0' || v < 0 || v > 1000) return false;
  *out = static_cast<int>(v);
  return true;
}

// "t bytes" per sample of the download phase, for bench/stop_replay.
std::string g_trace_file;
void write_trace(const std::vector<velomet::RateSample> &trace) {
  FILE *f = std::fopen(g_trace_file.c_str(), "w");
  if (!f) return;
  for (const velomet::RateSample &s : trace)
    std::fprintf(f, "%.6f %llu\n", s.t, static_cast<unsigned long long>(s.bytes));
  std::fclose(f);
}

// One line per foreign responsiveness probe: its libcurl timings beside the kernel's account
// of its socket, for bench/responsiveness_beds.sh.
FILE *g_probe_file = nullptr;
void write_probe(const velomet::ProbeTrace &p) {
  std::fprintf(g_probe_file,
               "probe wall=%.6f port=%ld rc=%d status=%ld tls=%x counted=%d connect=%lld"
               " appconnect=%lld pretransfer=%lld starttransfer=%lld total=%lld"
               " total_retrans=%u lost=%u rto=%u rtt=%u rcv_rtt=%u segs_in=%u segs_out=%u\n",
               p.wall_start, p.local_port, p.result, p.status, p.tls_version, p.counted ? 1 : 0,
               static_cast<long long>(p.connect_us), static_cast<long long>(p.appconnect_us),
               static_cast<long long>(p.pretransfer_us), static_cast<long long>(p.starttransfer_us),
               static_cast<long long>(p.total_us), p.total_retrans, p.lost, p.rto_us, p.rtt_us,
               p.rcv_rtt_us, p.segs_in, p.segs_out);
}

double wall_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char **argv) {
  std::string service, ca;
  int min_s = 5, max_s = 15, conns = 5, rpm = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage(("missing value or unknown flag: " + arg).c_str());
    const char *v = argv[++i];
    if (arg == "--service") {
      service = v;
    } else if (arg == "--ca") {
      ca = v;
    } else if (arg == "--min") {
      if (!parse_int(v, &min_s)) return usage("bad --min");
    } else if (arg == "--max") {
      if (!parse_int(v, &max_s)) return usage("bad --max");
    } else if (arg == "--trace") {
      g_trace_file = v;
    } else if (arg == "--probe-trace") {
      g_probe_file = std::fopen(v, "w");
      if (!g_probe_file) return usage("cannot write --probe-trace");
    } else if (arg == "--connections") {
      if (!parse_int(v, &conns)) return usage("bad --connections");
    } else if (arg == "--responsiveness") {
      if (!parse_int(v, &rpm) || rpm > 1) return usage("bad --responsiveness");
    } else {
      return usage(("unknown flag: " + arg).c_str());
    }
  }
  // The certificate and the target URLs of the fake name 127.0.0.1, so the client does too.
  if (service.compare(0, 10, "127.0.0.1:") != 0 || ca.empty()) {
    return usage("--service 127.0.0.1:PORT and --ca are required");
  }
  if (velomet_init() != 0) {
    std::fprintf(stderr, "link_run: init failed: %s\n", velomet_last_error());
    return 1;
  }
  velomet_testing_use_service(service.c_str(), service.c_str(), ca.c_str());
  if (!g_trace_file.empty()) velomet::g_trace_hook = write_trace;
  if (g_probe_file) velomet::g_probe_hook = write_probe;
  velomet_options o;
  velomet_options_init(&o, VELOMET_OPTIONS_VERSION);
  o.min_seconds = min_s;
  o.max_seconds = max_s;
  o.connections = conns;
  o.ca_file = ca.c_str();
  o.responsiveness = rpm;
  const double wall_start = wall_now();
  const int rc = velomet_run_ex(&o);
  const double wall_end = wall_now();
  std::printf("%s\n", velomet_result_json());
  // The script lines the run up with the ICMP ping it ran alongside.
  std::fprintf(stderr, "link_run: wall_start=%.3f wall_end=%.3f\n", wall_start, wall_end);
  if (rc != 0) std::fprintf(stderr, "link_run: run failed: %s\n", velomet_last_error());
  velomet_cleanup();
  if (g_probe_file) std::fclose(g_probe_file);
  return rc == 0 ? 0 : 1;
}
