// The rate arithmetic of a run on made-up numbers and traces: no network, no library state.
#include "rate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "options.h"

using namespace velomet;

namespace {

TEST(RunArithmetic, RunLength) {
  const int cases[][2] = {{0, 5}, {-7, 5}, {1, 1}, {10, 10}, {60, 60}, {61, 60}, {1000, 60}};
  for (const auto &c : cases) EXPECT_EQ(vl_run_length(c[0]), c[1]) << c[0];
}

TEST(RunArithmetic, ProbeStatistics) {
  struct Case {
    std::vector<double> samples;
    double ping, jitter, median;
  } const cases[] = {{{10, 14, 12}, 12, 3, 12},
                     {{7.5}, 7.5, 0, 7.5},
                     {{1, 2, 3, 4, 5}, 3, 1, 3},
                     {{5, 1, 5, 1}, 3, 4, 3},
                     {{8, 2, 6, 4}, 5, 4, 5}};
  for (const Case &c : cases) {
    const int n = static_cast<int>(c.samples.size());
    double ping = -1, jitter = -1;
    vl_probe_stats(c.samples.data(), n, &ping, &jitter);
    EXPECT_DOUBLE_EQ(ping, c.ping);
    EXPECT_DOUBLE_EQ(jitter, c.jitter);
    EXPECT_DOUBLE_EQ(vl_median(c.samples.data(), n), c.median);
  }
}

TEST(RunArithmetic, RatesAndPercent) {
  EXPECT_DOUBLE_EQ(vl_mbps(125000000, 10.0), 100.0);
  EXPECT_EQ(vl_mbps(1000, 0.0), 0.0);
  EXPECT_EQ(vl_mbps(1000, -1.0), 0.0);
  EXPECT_EQ(vl_smooth(0.0, 80.0), 80.0);  // the first rate is taken as it is
  EXPECT_EQ(vl_smooth(80.0, 40.0), 60.0);
  EXPECT_EQ(vl_download_percent(10.0, 10.0, 20.0), 30);
  EXPECT_EQ(vl_download_percent(15.0, 10.0, 20.0), 65);
  EXPECT_EQ(vl_download_percent(19.99, 10.0, 20.0), 99);
  EXPECT_EQ(vl_download_percent(25.0, 10.0, 20.0), 99);
}

TEST(RunArithmetic, BackoffDoublesUpToOneSecond) {
  std::vector<double> pauses;
  double pause = 0.0;
  for (int i = 0; i < 6; i++) pauses.push_back(pause = vl_next_backoff(pause));
  EXPECT_EQ(pauses, (std::vector<double>{0.1, 0.2, 0.4, 0.8, 1.0, 1.0}));
}

TEST(ClientLimited, ReadsSchedstat) {
  struct Case {
    const char *text;
    bool ok;
    double cpu, wait;
  } const cases[] = {
      {"1500000000 250000000 42\n", true, 1.5, 0.25},
      {"0 0 0\n", true, 0.0, 0.0},
      {"18446744073709551615 1 1", true, 18446744073709551615.0 / 1e9, 1e-9},
      {"1500000000 250000000\n", false, -1, -1},  // a kernel that leaves fields out
      {"", false, -1, -1},
      {"se.exec_start : 1\n", false, -1, -1},  // /proc/PID/sched, not schedstat
      {"1 2 3 4\n", false, -1, -1},
      {"-1 2 3\n", false, -1, -1},
  };
  for (const Case &c : cases) {
    ThreadTimes t;
    EXPECT_EQ(vl_parse_schedstat(c.text, &t), c.ok) << c.text;
    EXPECT_DOUBLE_EQ(t.sched_cpu, c.cpu) << c.text;
    EXPECT_DOUBLE_EQ(t.sched_wait, c.wait) << c.text;
    EXPECT_EQ(t.cpu, -1.0);  // getrusage's figure is not schedstat's
  }
  EXPECT_FALSE(vl_parse_schedstat(nullptr, nullptr));
}

TEST(ClientLimited, WaitingForACpuCountsAsBusy) {
  auto times = [](double cpu, double sched_cpu, double sched_wait) {
    ThreadTimes t;
    t.cpu = cpu;
    t.sched_cpu = sched_cpu;
    t.sched_wait = sched_wait;
    return t;
  };
  struct Case {
    const char *name;
    ThreadTimes from, to;
    double wall;
    double busy;
    bool limited;
  } const cases[] = {
      // Alone on its core and computing all the time.
      {"cpu bound", times(1, 1, 0), times(2.95, 2.95, 0.02), 2.0, 1.97, true},
      // Sharing its core with a CPU hog: half the time on it, half waiting for it.
      {"starved", times(1, 1, 0), times(2, 2, 0.95), 2.0, 1.95, true},
      // Waiting for the network: little CPU, little waiting.
      {"network bound", times(1, 1, 0), times(1.2, 1.2, 0.01), 2.0, 0.21, false},
      {"just under", times(0, 0, 0), times(0, 0.9, 0.899), 2.0, 1.799, false},
      {"just over", times(0, 0, 0), times(0, 0.9, 0.901), 2.0, 1.801, true},
      // No schedstat: CPU time alone, as before, so a starved client is not told apart.
      {"no schedstat, starved", times(1, -1, -1), times(2, -1, -1), 2.0, 1.0, false},
      {"no schedstat, cpu bound", times(1, -1, -1), times(2.9, -1, -1), 2.0, 1.9, true},
      // schedstat at one end only: both ends from the same source.
      {"schedstat lost", times(1, 1, 0), times(2.9, -1, -1), 2.0, 1.9, true},
      {"nothing readable", times(-1, -1, -1), times(-1, -1, -1), 2.0, -1.0, false},
      // Too short a phase to tell.
      {"short phase", times(0, 0, 0), times(0.5, 0.5, 0), 0.5, 0.5, false},
  };
  for (const Case &c : cases) {
    const double busy = vl_busy_seconds(c.from, c.to);
    EXPECT_NEAR(busy, c.busy, 1e-9) << c.name;
    EXPECT_EQ(vl_client_limited(busy, c.wall), c.limited) << c.name;
  }
}
// Samples every 1/8 s (exact in binary) from 0 to `end`, at the rate `mbps(t)` over each step.
constexpr double kStep = 0.125;
std::vector<RateSample> trace(double end, const std::function<double(double)> &mbps) {
  std::vector<RateSample> out = {{0.0, 0}};
  uint64_t bytes = 0;
  for (double t = kStep; t <= end; t += kStep) {
    bytes += static_cast<uint64_t>(mbps(t - kStep) * 1e6 / 8 * kStep);
    out.push_back({t, bytes});
  }
  return out;
}

struct HeadlineWant {
  double mbps, from;
  bool ramped;
};
struct HeadlineCase {
  const char *name;
  std::vector<RateSample> trace;
  HeadlineWant want;
};

TEST(Headline, RampUpIsLeftOut) {
  // A stall from 0.375 s to 0.625 s on a 100 Mbit/s link, its bytes then released at 200 Mbit/s
  // (a loss recovered late): the counted part starts where the release is over.
  const auto stall_then_release = [](double t) {
    return t >= 0.375 && t < 0.625 ? 0.0 : t >= 0.625 && t < 0.875 ? 200.0 : 100.0;
  };
  const HeadlineCase cases[] = {
      // Every window is at the sustained rate: the count starts where ramp-up may end at the
      // earliest.
      {"steady", trace(5.0, [](double) { return 100.0; }), {100.0, 0.5, true}},
      // The first window at the rate whose preceding half second was at it too starts at 2.5 s.
      {"slow start",
       trace(5.0, [](double t) { return t < 2.0 ? 10.0 : 100.0; }),
       {100.0, 2.5, true}},
      // At 1.5 s the preceding window has exactly 80% of the sustained rate.
      {"preceding window at the share",
       trace(5.0, [](double t) { return t < 1.0   ? 50.0
                                        : t < 1.5 ? 80.0
                                                  : 100.0; }),
       {100.0, 1.5, true}},
      // The count runs to the last sample, through a stall at the end.
      {"stall at the end",
       trace(5.0, [](double t) { return t < 3.0 ? 100.0 : 0.0; }),
       {100.0 * 2.5 / 4.5, 0.5, true}},
      // A burst in the first second is ramp-up too; it sets no reference.
      {"early burst",
       trace(5.0, [](double t) { return t < 1.0 ? 200.0 : 100.0; }),
       {100.0, 1.0, true}},
      {"stall then release", trace(5.0, stall_then_release), {100.0, 0.875, true}},
      // No whole window starts at 0.5 s or later.
      {"too short to tell", trace(0.875, [](double) { return 100.0; }), {100.0, 0.0, false}},
      {"no bytes", trace(3.0, [](double) { return 0.0; }), {0.0, 0.0, false}},
      {"one sample", {{0.0, 0}}, {0.0, 0.0, false}},
      {"no sample", {}, {0.0, 0.0, false}},
  };
  for (const HeadlineCase &c : cases) {
    SCOPED_TRACE(c.name);
    const Headline got = vl_headline(c.trace);
    EXPECT_NEAR(got.mbps, c.want.mbps, 1e-9);
    EXPECT_DOUBLE_EQ(got.from, c.want.from);
    EXPECT_EQ(got.ramped, c.want.ramped);
  }
}

// Estimates every 1/8 s from `from` to 5 s, at `mbps(t)`, ramped unless `unramped(t)`, with
// the latest window's rate at `recent(t)` (by default the estimate itself).
std::vector<Estimate> estimates(double from, const std::function<double(double)> &mbps,
                                const std::function<bool(double)> &unramped = {},
                                const std::function<double(double)> &recent = {}) {
  std::vector<Estimate> out;
  for (double t = from; t <= 5.0; t += kStep) {
    out.push_back({t, mbps(t), !(unramped && unramped(t)), recent ? recent(t) : mbps(t)});
  }
  return out;
}

struct StableCase {
  const char *name;
  std::vector<Estimate> estimates;
  bool stable;
};

TEST(StableStop, OneSecondWithinTheBandAndNotClimbing) {
  const auto flat = [](double) { return 100.0; };
  const auto one_at = [](double at, double value, double base = 100.0) {
    return [=](double t) { return t == at ? value : base; };
  };
  // Rising by `share` of 100 per second.
  const auto rising = [](double share) {
    return [=](double t) { return 100.0 * (1 + share * t); };
  };
  const StableCase cases[] = {
      {"flat for exactly 1 s", estimates(4.0, flat), true},
      {"flat for 0.875 s", estimates(4.125, flat), false},
      {"flat for 5 s", estimates(0.0, flat), true},
      {"0.5% above half a second ago", estimates(0.0, one_at(4.5, 100.5)), true},
      {"1.5% above half a second ago", estimates(0.0, one_at(4.5, 101.5)), false},
      {"1.5% below at the window's start", estimates(0.0, one_at(4.0, 98.5)), false},
      {"far off before the window", estimates(0.0, one_at(3.875, 150.0)), true},
      // The band is relative to the latest value.
      {"0.5% of 1000", estimates(0.0, one_at(4.5, 1005.0, 1000.0)), true},
      {"1.5% of 1000", estimates(0.0, one_at(4.5, 985.0, 1000.0)), false},
      {"ramp-up inside the window", estimates(0.0, flat, [](double t) { return t == 4.5; }), false},
      {"ramp-up before the window", estimates(0.0, flat, [](double t) { return t < 3.5; }), true},
      // A rise inside the band still climbs; a fall inside it does not.
      {"rising 1% a second", estimates(0.0, rising(0.01)), false},
      {"rising 0.4% a second", estimates(0.0, rising(0.004)), true},
      {"falling 0.8% a second", estimates(0.0, rising(-0.008)), true},
      {"latest window 3% above the estimate", estimates(0.0, flat, {}, one_at(5.0, 103.0)), false},
      {"latest window 1.5% above the estimate", estimates(0.0, flat, {}, one_at(5.0, 101.5)), true},
      {"latest window below the estimate", estimates(0.0, flat, {}, one_at(5.0, 90.0)), true},
      {"nothing measured", estimates(0.0, [](double) { return 0.0; }), false},
      {"no estimate", {}, false},
  };
  for (const StableCase &c : cases) {
    EXPECT_EQ(vl_is_stable(c.estimates), c.stable) << c.name;
  }
}

// The phase's own loop on a trace: the estimate at every 0.1 s tick, a stop at the first stable
// one from `min_s` on. Returns the stop's time and headline, or the trace's end and headline.
struct Replayed {
  double t, mbps;
  bool stopped;
};
Replayed replay(const std::function<double(double)> &mbps, double end, double min_s) {
  std::vector<RateSample> seen = {{0.0, 0}};
  std::vector<Estimate> est;
  double bytes = 0;
  Headline h{};
  for (int i = 1; i * 0.1 <= end + 1e-9; i++) {
    const double t = i * 0.1;
    bytes += mbps(t - 0.05) * 1e6 / 8 * 0.1;
    seen.push_back({t, static_cast<uint64_t>(bytes)});
    h = vl_headline(seen);
    est.push_back({t, h.mbps, h.ramped, h.recent});
    if (t >= min_s && vl_is_stable(est)) return {t, h.mbps, true};
  }
  return {end, h.mbps, false};
}

// Links whose rate still rises: the phase must not stop before it has settled, and where it
// stops the headline is the settled rate.
TEST(StableStop, NeverStopsWhileTheRateClimbs) {
  struct Case {
    const char *name;
    std::function<double(double)> mbps;
    double settled_at;  // where the rate reaches its final value; past the end: never
    double final_mbps;
  } const cases[] = {
      // Five flows of 10 segments doubling every 200 ms after 0.4 s of handshakes, to 200 Mbit/s.
      {"slow start at a 200 ms round trip",
       [](double t) {
         return t < 0.4 ? 0.0 : std::min(200.0, 2.9 * std::pow(2.0, (t - 0.4) / 0.2));
       },
       0.4 + 0.2 * std::log2(200.0 / 2.9), 200.0},
      // After a loss at a long round trip the window opens one segment per round trip: from
      // 110 to 200 Mbit/s over 30 s, 1.5% a second.
      {"window opening after a loss",
       [](double t) { return t < 0.3 ? 0.0 : std::min(200.0, 110.0 + 3.0 * t); }, 30.0, 200.0},
      // The link's rate doubles halfway to the earliest stop, and later.
      {"rate step at 1.2 s", [](double t) { return t < 0.3   ? 0.0
                                                   : t < 1.2 ? 100.0
                                                             : 200.0; }, 1.2,
       200.0},
      {"rate step at 2 s", [](double t) { return t < 0.3   ? 0.0
                                                 : t < 2.0 ? 100.0
                                                           : 200.0; }, 2.0,
       200.0},
  };
  for (const Case &c : cases) {
    for (const double min_s : {1.0, 2.0}) {
      SCOPED_TRACE(std::string(c.name) + ", min " + std::to_string(min_s));
      const Replayed r = replay(c.mbps, 10.0, min_s);
      if (!r.stopped) continue;  // running to the end is always allowed
      EXPECT_GE(r.t, c.settled_at);
      EXPECT_NEAR(r.mbps, c.final_mbps, 0.005 * c.final_mbps);
    }
  }
}

// A steady link stops at 2.5 s at the latest when the minimum allows, at the minimum otherwise.
TEST(StableStop, SteadyLinkStopsEarly) {
  const auto steady = [](double t) { return t < 0.3 ? 0.0 : 200.0; };
  const Replayed early = replay(steady, 10.0, 1.0);
  EXPECT_TRUE(early.stopped);
  EXPECT_LE(early.t, 2.5);
  EXPECT_NEAR(early.mbps, 200.0, 0.5);
  const Replayed at_min = replay(steady, 10.0, 5.0);
  EXPECT_TRUE(at_min.stopped);
  EXPECT_NEAR(at_min.t, 5.0, 1e-9);
}

}  // namespace
