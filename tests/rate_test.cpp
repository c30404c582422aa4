// The rate arithmetic of a run on made-up numbers and traces: no network, no library state.
#include "rate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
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

struct HeadlineCase {
  const char *name;
  std::vector<RateSample> trace;
  Headline want;
};

TEST(Headline, RampUpIsLeftOut) {
  // A stall from 0.875 s to 1.125 s on a 100 Mbit/s link, its bytes then released at 200 Mbit/s
  // (a loss recovered late): the counted part starts where the release is over.
  const auto stall_then_release = [](double t) {
    return t >= 0.875 && t < 1.125 ? 0.0 : t >= 1.125 && t < 1.375 ? 200.0 : 100.0;
  };
  const HeadlineCase cases[] = {
      // Every window is at the sustained rate: the count starts where ramp-up may end at the
      // earliest.
      {"steady", trace(5.0, [](double) { return 100.0; }), {100.0, 1.0, true}},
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
       {50.0, 1.0, true}},
      // A burst in the first second is ramp-up too; it sets no reference.
      {"early burst",
       trace(5.0, [](double t) { return t < 0.5 ? 200.0 : 100.0; }),
       {100.0, 1.0, true}},
      {"stall then release", trace(5.0, stall_then_release), {100.0, 1.375, true}},
      // No whole window starts at 1 s or later.
      {"too short to tell", trace(1.375, [](double) { return 100.0; }), {100.0, 0.0, false}},
      {"no bytes", trace(3.0, [](double) { return 0.0; }), {0.0, 0.0, false}},
      {"one sample", {{0.0, 0}}, {0.0, 0.0, false}},
      {"no sample", {}, {0.0, 0.0, false}},
  };
  for (const HeadlineCase &c : cases) {
    SCOPED_TRACE(c.name);
    Headline got = vl_headline(c.trace);
    EXPECT_NEAR(got.mbps, c.want.mbps, 1e-9);
    EXPECT_DOUBLE_EQ(got.from, c.want.from);
    EXPECT_EQ(got.ramped, c.want.ramped);
  }
}

// Estimates every 1/8 s from `from` to 5 s, at `mbps(t)`, ramped unless `unramped(t)`.
std::vector<Estimate> estimates(double from, const std::function<double(double)> &mbps,
                                const std::function<bool(double)> &unramped = {}) {
  std::vector<Estimate> out;
  for (double t = from; t <= 5.0; t += kStep) {
    out.push_back({t, mbps(t), !(unramped && unramped(t))});
  }
  return out;
}

struct StableCase {
  const char *name;
  std::vector<Estimate> estimates;
  bool stable;
};

TEST(StableStop, TwoSecondsWithinTheBand) {
  const auto flat = [](double) { return 100.0; };
  const auto one_at = [](double at, double value, double base = 100.0) {
    return [=](double t) { return t == at ? value : base; };
  };
  const StableCase cases[] = {
      {"flat for exactly 2 s", estimates(3.0, flat), true},
      {"flat for 1.875 s", estimates(3.125, flat), false},
      {"flat for 5 s", estimates(0.0, flat), true},
      {"1.5% above a second ago", estimates(0.0, one_at(4.0, 101.5)), true},
      {"2.5% above a second ago", estimates(0.0, one_at(4.0, 102.5)), false},
      {"2.5% below at the window's start", estimates(0.0, one_at(3.0, 97.5)), false},
      {"far off before the window", estimates(0.0, one_at(2.875, 150.0)), true},
      // The band is relative to the latest value.
      {"1.5% of 1000", estimates(0.0, one_at(4.0, 1015.0, 1000.0)), true},
      {"2.5% of 1000", estimates(0.0, one_at(4.0, 975.0, 1000.0)), false},
      {"ramp-up inside the window", estimates(0.0, flat, [](double t) { return t == 4.5; }), false},
      {"ramp-up before the window", estimates(0.0, flat, [](double t) { return t < 2.5; }), true},
      {"nothing measured", estimates(0.0, [](double) { return 0.0; }), false},
      {"no estimate", {}, false},
  };
  for (const StableCase &c : cases) {
    EXPECT_EQ(vl_is_stable(c.estimates), c.stable) << c.name;
  }
}

}  // namespace
