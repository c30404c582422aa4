// Stop replay: the stable-stop rule applied, tick by tick, to traces of received bytes, as the
// download phase applies it; the headline at the stop against the headline of a fixed run over
// the whole trace, and the data each used. Rules compared: "before" (ramp-up from 1 s, 2 s
// window) and "now" (the library's rule).
//
//   stop_replay [--min 1,2,5] [--fixed 10] [--try RAMP,BAND,WINDOW,RISE,CLIMB] [TRACE...]
//
// A TRACE is a file of "seconds bytes" lines, one per tick, as bench/link_run --trace writes
// them over a shaped link (bench/link.sh --trace). Without files, made-up traces stand in:
// steady, a slow start at a 200 ms round trip, a rate step, a window still opening, a sawtooth.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "rate.h"

using velomet::Estimate;
using velomet::RateSample;

namespace {

struct Rule {
  const char *name;
  double ramp_seconds;
  velomet::StopRule stop;
};
std::vector<Rule> g_rules = {{"before", 1.0, {0.02, 2.0, 0.0, 0.0}},
                             {"now", velomet::kRampSeconds, velomet::kStopRule}};

struct Stop {
  double t = 0, mbps = 0;
  uint64_t bytes = 0;
  bool stable = false;
};

// Replays the phase's tick: the estimate at every sample, a stop once past `min_s` and stable.
Stop replay(const std::vector<RateSample> &trace, const Rule &rule, double min_s, double fixed) {
  std::vector<RateSample> seen;
  std::vector<Estimate> est;
  Stop s;
  for (const RateSample &r : trace) {
    if (r.t > fixed) break;
    seen.push_back(r);
    const velomet::Headline h = velomet::vl_headline(seen, rule.ramp_seconds);
    est.push_back({r.t, h.mbps, h.ramped, h.recent});
    s = {r.t, h.mbps, r.bytes, false};
    if (r.t >= min_s && velomet::vl_is_stable(est, rule.stop)) {
      s.stable = true;
      return s;
    }
  }
  return s;
}

std::vector<RateSample> read_trace(const std::string &path) {
  std::vector<RateSample> out;
  std::ifstream in(path);
  double t = 0;
  unsigned long long b = 0;
  while (in >> t >> b) out.push_back({t, static_cast<uint64_t>(b)});
  return out;
}

// Ticks of 0.1 s with a little jitter in their spacing, as the loop makes them.
std::vector<RateSample> made_up(double end, double (*mbps)(double)) {
  std::vector<RateSample> out = {{0.0, 0}};
  double t = 0, bytes = 0;
  unsigned seed = 1;
  while (t < end) {
    seed = seed * 1103515245u + 12345u;
    const double dt = 0.1 + 0.005 * ((seed >> 16) % 100) / 100.0;
    bytes += mbps(t + dt / 2) * 1e6 / 8 * dt;
    t += dt;
    out.push_back({t, static_cast<uint64_t>(bytes)});
  }
  return out;
}

double steady(double t) { return t < 0.3 ? 0 : 200.0; }
// Handshakes for 0.4 s, then slow start from 10 segments a flow doubling every 200 ms, five
// flows, up to 200 Mbit/s.
double slow_start_200ms(double t) {
  if (t < 0.4) return 0;
  const double r = 5 * 10 * 1448 * 8 / 0.2 / 1e6 * std::pow(2.0, (t - 0.4) / 0.2);
  return r < 200 ? r : 200;
}
// The link's rate doubles halfway to the earliest stop.
double step_early(double t) { return t < 0.3 ? 0 : t < 1.2 ? 100.0 : 200.0; }
// A window opening one segment per round trip after a loss at a long round trip: 1.5% a second.
double window_opening(double t) { return t < 0.3 ? 0 : 110.0 + 3.0 * t; }
// Reno-like: every 1.5 s a loss halves one of five flows, which then climbs back.
double sawtooth(double t) {
  if (t < 0.3) return 0;
  const double phase = std::fmod(t, 1.5) / 1.5;
  return 200.0 * (0.9 + 0.1 * phase);
}

std::vector<double> parse_list(const std::string &s) {
  std::vector<double> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::atof(item.c_str()));
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<double> mins = {1, 2, 5};
  double fixed = 10;
  std::vector<std::pair<std::string, std::vector<RateSample>>> traces;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--min" && i + 1 < argc) {
      mins = parse_list(argv[++i]);
    } else if (a == "--fixed" && i + 1 < argc) {
      fixed = std::atof(argv[++i]);
    } else if (a == "--try" && i + 1 < argc) {
      // ramp,band,window,rise,climb: one more rule to compare
      const std::vector<double> v = parse_list(argv[++i]);
      static const char *const names[] = {"try1", "try2", "try3", "try4", "try5"};
      const size_t k = g_rules.size() - 2;
      if (v.size() == 5 && k < 5) g_rules.push_back({names[k], v[0], {v[1], v[2], v[3], v[4]}});
    } else if (a == "--quick") {
    } else {
      std::string name = a.substr(a.find_last_of('/') + 1);
      traces.emplace_back(name, read_trace(a));
    }
  }
  if (traces.empty()) {
    traces.emplace_back("made-up steady", made_up(fixed, steady));
    traces.emplace_back("made-up slow start 200 ms", made_up(fixed, slow_start_200ms));
    traces.emplace_back("made-up step at 1200 ms", made_up(fixed, step_early));
    traces.emplace_back("made-up window opening", made_up(fixed, window_opening));
    traces.emplace_back("made-up sawtooth", made_up(fixed, sawtooth));
  }
  std::printf("== stop_replay: the stable stop on traces, against a fixed %.0f s run\n", fixed);
  struct Agg {
    std::vector<double> stop, err, data;
    int nostop = 0;
  };
  std::map<std::string, Agg> agg;  // bed (the name up to its first '.'), rule, min
  std::vector<std::string> order;
  std::printf("%-34s %-6s %5s %7s %9s %9s %8s %9s %6s\n", "trace", "rule", "min", "stop_s", "mbps",
              "fixed", "vs_fixed", "data_MB", "data%");
  for (const auto &[name, trace] : traces) {
    if (trace.size() < 2) {
      std::printf("%-34s (no samples)\n", name.c_str());
      continue;
    }
    std::vector<RateSample> upto;
    for (const RateSample &r : trace)
      if (r.t <= fixed) upto.push_back(r);
    const velomet::Headline full = velomet::vl_headline(upto);
    const double full_mb = static_cast<double>(upto.back().bytes) / 1e6;
    for (const Rule &rule : g_rules) {
      for (const double m : mins) {
        const Stop s = replay(trace, rule, m, fixed);
        std::printf("%-34s %-6s %5.0f %7.2f %9.2f %9.2f %+7.2f%% %9.1f %5.0f%%%s\n", name.c_str(),
                    rule.name, m, s.t, s.mbps, full.mbps, (s.mbps / full.mbps - 1) * 100,
                    static_cast<double>(s.bytes) / 1e6,
                    100.0 * static_cast<double>(s.bytes) / 1e6 / full_mb,
                    s.stable ? "" : "  (no stop)");
        char key[160];
        std::snprintf(key, sizeof key, "%-24s %-6s %5.0f", name.substr(0, name.find('.')).c_str(),
                      rule.name, m);
        if (!agg.count(key)) order.push_back(key);
        Agg &g = agg[key];
        g.stop.push_back(s.t);
        g.err.push_back(std::fabs(s.mbps / full.mbps - 1) * 100);
        g.data.push_back(100.0 * static_cast<double>(s.bytes) / 1e6 / full_mb);
        g.nostop += s.stable ? 0 : 1;
      }
    }
  }
  std::printf("\n# per bed: median stop, largest |vs_fixed|, median data%%\n");
  std::printf("%-24s %-6s %5s %4s %7s %8s %6s %7s\n", "bed", "rule", "min", "n", "stop_s",
              "max_err", "data%", "nostop");
  for (const std::string &k : order) {
    Agg &g = agg[k];
    std::sort(g.stop.begin(), g.stop.end());
    std::sort(g.data.begin(), g.data.end());
    const double worst = *std::max_element(g.err.begin(), g.err.end());
    std::printf("%s %4zu %7.2f %7.2f%% %5.0f%% %7d\n", k.c_str(), g.stop.size(),
                g.stop[g.stop.size() / 2], worst, g.data[g.data.size() / 2], g.nostop);
  }
  std::printf(
      "# stop_s: where the rule stops (seconds into the download phase); mbps: the headline\n"
      "# there; fixed: the headline of the whole trace up to the fixed length (the library's\n"
      "# headline rule); vs_fixed: their difference; data_MB: bytes received until the stop;\n"
      "# data%%: of the fixed run's.\n");
  return 0;
}
