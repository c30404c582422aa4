// Loaded latency on loopback: velomet_run_ex against the standalone fake with unpaced targets,
// where no queue exists in the network and the client's own loop is the bottleneck. The idle
// ping against the latency under load shows how much of the loop's delay the prober still
// counts; "client_limited" shows whether the document says so.
//
//   loaded_loopback [--runs 5] [--seconds 4] [--connections 5] [--quick]
#include <yyjson.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

struct Sample {
  double mbps = 0, ping = 0, loaded = 0;
  int samples = 0;
  std::string limited = "-";  // absent from documents of engines without the member
};

bool run_ex(int seconds, int connections, Sample *s) {
  velomet_options o;
  velomet_options_init(&o, VELOMET_OPTIONS_VERSION);
  o.min_seconds = seconds;
  o.max_seconds = seconds;
  o.connections = connections;
  if (velomet_run_ex(&o) != 0) {
    std::printf("run failed: %s\n", velomet_last_error());
    return false;
  }
  yyjson_doc *doc =
      yyjson_read(velomet_result_json(), std::string(velomet_result_json()).size(), 0);
  if (!doc) return false;
  yyjson_val *root = yyjson_doc_get_root(doc);
  s->mbps = yyjson_get_num(yyjson_obj_get(root, "download_mbps"));
  s->ping = yyjson_get_num(yyjson_obj_get(root, "ping_ms"));
  s->loaded = yyjson_get_num(yyjson_obj_get(root, "loaded_ping_ms"));
  s->samples = static_cast<int>(yyjson_get_int(yyjson_obj_get(root, "loaded_samples")));
  yyjson_val *limited = yyjson_obj_get(root, "client_limited");
  if (yyjson_is_bool(limited)) s->limited = yyjson_get_bool(limited) ? "true" : "false";
  yyjson_doc_free(doc);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  vbench::Args args(argc, argv);
  const int runs = args.get_int("runs", args.quick ? 1 : 5);
  const int seconds = args.get_int("seconds", args.quick ? 1 : 4);
  const int connections = args.get_int("connections", 5);

  std::printf("== loaded_loopback: latency under load where the client is the bottleneck\n");
  std::printf("%s\n", vbench::machine_note().c_str());
  vbench::FakeChild fake;
  fake.spawn_program(VELOMET_FAKE_SERVICE_PROGRAM,
                     {"--scenario", "bench", "--targets", std::to_string(connections)},
                     runs * (seconds + 5) + 120);
  vbench::use(fake.endpoint());
  if (velomet_init() != 0) return 1;

  std::printf("%4s %10s %9s %10s %8s %8s %15s\n", "run", "mbps", "ping_ms", "loaded_ms", "samples",
              "loaded-ping", "client_limited");
  std::vector<double> mbps, ping, loaded;
  bool ok = true;
  for (int r = 0; r < runs && ok; r++) {
    Sample s;
    ok = run_ex(seconds, connections, &s);
    if (!ok) break;
    std::printf("%4d %10.1f %9.2f %10.2f %8d %+11.2f %15s\n", r + 1, s.mbps, s.ping, s.loaded,
                s.samples, s.loaded - s.ping, s.limited.c_str());
    mbps.push_back(s.mbps);
    ping.push_back(s.ping);
    loaded.push_back(s.loaded);
  }
  if (ok) {
    std::printf("median %.1f Mbit/s, idle ping %.2f ms, loaded %.2f ms\n", vbench::median(mbps),
                vbench::median(ping), vbench::median(loaded));
  }
  std::printf(
      "# ping_ms: the idle probe; loaded_ms: median latency under load; both without connection\n"
      "# set-up. On loopback the network adds nothing under load: loaded-ping is the client's.\n");
  velomet_cleanup();
  fake.stop();
  return ok ? 0 : 1;
}
