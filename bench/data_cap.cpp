// Data cap overshoot: how far past max_bytes the download phase of velomet_run_ex goes on
// loopback, with unpaced targets served from another process, for 1, 5 and 8 connections.
//
//   data_cap [--cap-mb 50] [--runs 5] [--quick]
//
// The overshoot is "download_bytes" minus the cap; the rate is the phase's own rate, to show
// how fast the bytes came in while the cap was checked.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "yyjson.h"

namespace {

// Equals the largest connection count tried in main.
constexpr int kTargets = 8;

struct Sample {
  bool ok = false;
  std::string stop;
  double bytes = 0, download_ms = 0, phase_mbps = 0;
};

// Reads the result of the latest run, so it must be called before the next one starts. A document
// that does not parse has a null root, which leaves ok false; freeing a null document does
// nothing.
Sample read_document() {
  Sample s;
  yyjson_doc *doc = yyjson_read(velomet_result_json(), strlen(velomet_result_json()), 0);
  yyjson_val *root = yyjson_doc_get_root(doc);
  if (root) {
    const char *stop = yyjson_get_str(yyjson_obj_get(root, "stop"));
    s.stop = stop ? stop : "";
    s.bytes = yyjson_get_num(yyjson_obj_get(root, "download_bytes"));
    s.download_ms = yyjson_get_num(yyjson_obj_get(root, "download_ms"));
    s.phase_mbps = yyjson_get_num(yyjson_obj_get(root, "download_mbps_phase"));
    s.ok = true;
  }
  yyjson_doc_free(doc);
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  vbench::Args args(argc, argv);
  // Megabytes are decimal: 50 becomes 50,000,000. Widening before multiplying matters, as 3000 MB
  // would already overflow a 32-bit int.
  const long long cap =
      static_cast<long long>(args.get_int("cap-mb", args.quick ? 10 : 50)) * 1000 * 1000;
  const int runs = args.get_int("runs", args.quick ? 1 : 5);

  std::printf("== data_cap: bytes past max_bytes when velomet_run_ex stops on its data cap\n");
  std::printf("%s\n", vbench::machine_note().c_str());
  vbench::FakeChild child;
  // The child is forked before velomet_init, while this process is still single-threaded. It ends
  // by itself after 600 s, which has to cover all the runs.
  child.fork_services(
      [](const fakesvc::Pki &pki) {
        vbench::Services svcs;
        auto svc = std::make_unique<fakesvc::FakeService>(pki);
        for (int t = 0; t < kTargets; t++) svc->set_target(t, fakesvc::TargetBehaviour{});
        svc->set_api_answer(fakesvc::kDefaultToken, svc->accept_answer(kTargets));
        svcs.push_back(std::move(svc));
        return svcs;
      },
      600);
  vbench::use(child.endpoint());
  if (velomet_init() != 0) return 1;

  std::printf("%-6s %5s %12s %14s %14s %10s %10s  %s\n", "conns", "runs", "cap_bytes",
              "overshoot_med", "overshoot_max", "dl_ms_med", "gbit/s_med", "stops");
  bool ok = true;
  for (int conns : {1, 5, 8}) {
    std::vector<double> over, ms, gbps;
    std::string stops;
    for (int r = 0; r < runs; r++) {
      // Options are set afresh for each run, so nothing carries over from the previous one.
      velomet_options o;
      velomet_options_init(&o, VELOMET_OPTIONS_VERSION);
      o.connections = conns;
      o.loaded_latency = 0;
      o.max_bytes = cap;
      const int rc = velomet_run_ex(&o);
      const Sample s = read_document();
      // A failed run adds no sample and makes the exit code 1, but the remaining runs still go
      // ahead.
      if (rc != 0 || !s.ok) {
        std::fprintf(stderr, "data_cap: run failed: %s\n", velomet_last_error());
        ok = false;
        continue;
      }
      // With a cap of 50,000,000, a run that took 50,016,384 bytes is 16,384 over. The figure is
      // negative if the run stopped before reaching the cap.
      over.push_back(s.bytes - static_cast<double>(cap));
      ms.push_back(s.download_ms);
      gbps.push_back(s.phase_mbps / 1000.0);
      // Lists each reason once, separated by commas; an empty reason counts as already present and
      // adds nothing.
      if (stops.find(s.stop) == std::string::npos) stops += (stops.empty() ? "" : ",") + s.stop;
    }
    // The runs column counts successful runs only; with none, the statistics print as 0.
    std::printf("%-6d %5zu %12lld %14.0f %14.0f %10.0f %10.2f  %s\n", conns, over.size(), cap,
                vbench::median(over), vbench::max_of(over), vbench::median(ms),
                vbench::median(gbps), stops.c_str());
  }
  std::printf(
      "# overshoot: download_bytes - max_bytes, in bytes; the cap is checked as each write of\n"
      "# payload arrives, and every transfer holds still once it is reached. A stop other than\n"
      "# \"bytes\" means the cap was not reached within max_seconds.\n");
  // The library is shut down while the service is still up, then the child is stopped.
  velomet_cleanup();
  child.stop();
  return ok ? 0 : 1;
}
