// Responsiveness arithmetic on made-up numbers and recorded sample traces: no network, no clock.
#include "responsiveness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

using namespace velomet;

namespace {

std::vector<double> range(int from, int to) {
  std::vector<double> v;
  for (int i = from; i <= to; i++) v.push_back(i);
  return v;
}

TEST(Responsiveness, TrimmedMeanDropsTheWorstFivePercentRoundedDown) {
  std::vector<double> nineteen(19, 10.0), twenty(20, 10.0), forty(40, 10.0);
  nineteen.back() = 200.0;  // 19 x 0.05 < 1: kept
  twenty.front() = 200.0;   // one dropped, wherever it sits
  forty[7] = forty[30] = 500.0;
  forty[12] = 11.0;  // the third largest stays
  struct Case {
    std::vector<double> samples;
    double mean;
  } const cases[] = {
      {range(1, 100), 48.0},  // the mean of 1..95
      {{}, 0.0},
      {{7.5}, 7.5},
      {nineteen, (18 * 10.0 + 200.0) / 19},
      {twenty, 10.0},
      {forty, (37 * 10.0 + 11.0) / 38},
      {range(1, 39), 19.5},  // 38 kept: 1..38
      {{3, 1, 2}, 2.0},
  };
  for (const Case &c : cases) {
    EXPECT_DOUBLE_EQ(vl_trimmed_mean(c.samples), c.mean) << c.samples.size() << " samples";
  }
}

TEST(Responsiveness, ForeignProbeTimesPerRoundTrip) {
  const int tls13 = 0x0304, tls12 = 0x0303;
  struct Case {
    CurlTimes t;
    int version;
    bool resumed, ok;
    double tcp, tls, http;
  } const cases[] = {
      // The name lookup is not part of the TCP handshake.
      {{2000, 27000, 52000, 82000}, tls13, false, true, 25, 25, 30},
      {{0, 25000, 75000, 105000}, tls12, false, true, 25, 25, 30},  // two round trips
      {{0, 25000, 50000, 80000}, tls12, true, true, 25, 25, 30},    // resumed: one
      {{0, 25000, 50000, 80000}, tls13, true, true, 25, 25, 30},
      {{0, 0, 0, 30000}, tls13, false, false, 0, 0, 0},  // a reused connection
      {{0, 25000, 50000, 80000}, 0, false, false, 0, 0, 0},
      {{0, 25000, 50000, 80000}, 0x0300, false, false, 0, 0, 0},  // SSL 3
      {{0, 25000, 20000, 80000}, tls13, false, false, 0, 0, 0},   // out of order
      {{0, 25000, 50000, 50000}, tls13, false, false, 0, 0, 0},   // no answer time
  };
  for (const Case &c : cases) {
    ForeignSample s{-1, -1, -1};
    ASSERT_EQ(vl_foreign_sample(c.t, c.version, c.resumed, &s), c.ok) << c.t.appconnect_us;
    if (!c.ok) continue;
    EXPECT_DOUBLE_EQ(s.tcp_ms, c.tcp);
    EXPECT_DOUBLE_EQ(s.tls_ms, c.tls);
    EXPECT_DOUBLE_EQ(s.http_ms, c.http);
  }
}

TEST(Responsiveness, AggregationOfTheTrimmedMeans) {
  const ResponsivenessFigures f = vl_rpm_from_means(25, 25, 30, 80);
  EXPECT_DOUBLE_EQ(f.foreign_rpm, 2250);
  EXPECT_DOUBLE_EQ(f.loaded_rpm, 750);
  EXPECT_DOUBLE_EQ(f.rpm, 1500);

  // The same through pooled intervals, each with an outlier that the trim drops once the
  // intervals together hold 20 samples of each.
  std::vector<ResponsivenessInterval> ivs(4);
  for (ResponsivenessInterval &iv : ivs) {
    for (int i = 0; i < 5; i++) {
      iv.tcp_ms.push_back(25);
      iv.tls_ms.push_back(25);
      iv.http_ms.push_back(30);
      iv.self_ms.push_back(80);
    }
  }
  ivs[1].http_ms[2] = 900;
  ivs[3].self_ms[0] = 2000;
  const ResponsivenessFigures pooled = vl_responsiveness_figures(ivs.data(), ivs.size());
  EXPECT_DOUBLE_EQ(pooled.http_ms, 30);
  EXPECT_DOUBLE_EQ(pooled.self_ms, 80);
  EXPECT_DOUBLE_EQ(pooled.rpm, 1500);

  // A missing kind of sample leaves its figure and the RPM at 0.
  const ResponsivenessFigures no_foreign = vl_rpm_from_means(25, 0, 30, 80);
  EXPECT_EQ(no_foreign.foreign_rpm, 0);
  EXPECT_DOUBLE_EQ(no_foreign.loaded_rpm, 750);
  EXPECT_EQ(no_foreign.rpm, 0);
  const ResponsivenessFigures no_self = vl_rpm_from_means(25, 25, 30, 0);
  EXPECT_DOUBLE_EQ(no_self.foreign_rpm, 2250);
  EXPECT_EQ(no_self.rpm, 0);
}

TEST(Responsiveness, SeriesStability) {
  struct Case {
    std::vector<double> values;
    bool stable;
  } const cases[] = {
      {{100, 100, 100}, false},  // fewer than four
      {{100, 100, 100, 100}, true},
      {{10, 500, 100, 100, 100, 100}, true},  // only the last four count
      {{90, 110, 90, 110}, false},            // sd 10 against 110
      {{96, 104, 96, 104}, true},             // sd 4 against 104
      {{0, 0, 0, 0}, false},                  // nothing moved
      // Against the current value: population sd 4.33 of these is under 5.5, 8.66 is not
      // under 6.
      {{100, 100, 100, 110}, true},
      {{100, 100, 100, 120}, false},
      // The population sd, 5.20, is under 5.6; the sample sd (6.0) would not be.
      {{100, 100, 100, 112}, true},
  };
  for (const Case &c : cases) EXPECT_EQ(vl_series_stable(c.values), c.stable) << c.values.back();
}

// A recorded trace, one interval a line: goodput in kB | self RTT samples in ms | foreign
// probes as tcp,tls,http in ms.
std::vector<ResponsivenessInterval> parse_trace(const std::string &text) {
  std::vector<ResponsivenessInterval> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find('|') == std::string::npos) continue;
    std::istringstream fields(line);
    ResponsivenessInterval iv;
    double kb = 0;
    std::string sep;
    fields >> kb >> sep;
    iv.bytes = static_cast<uint64_t>(kb * 1000);
    std::string word;
    while (fields >> word && word != "|") iv.self_ms.push_back(std::stod(word));
    while (fields >> word) {
      double tcp = 0, tls = 0, http = 0;
      char c1 = 0, c2 = 0;
      std::istringstream triple(word);
      triple >> tcp >> c1 >> tls >> c2 >> http;
      iv.tcp_ms.push_back(tcp);
      iv.tls_ms.push_back(tls);
      iv.http_ms.push_back(http);
    }
    out.push_back(iv);
  }
  return out;
}

struct Replay {
  int saturated_at = 0, stable_at = 0;  // 1-based interval; 0: never
  ResponsivenessState last;
};
Replay replay(const std::vector<ResponsivenessInterval> &trace) {
  ResponsivenessMeter meter;
  Replay r;
  for (const ResponsivenessInterval &iv : trace) {
    meter.add_bytes(iv.bytes);
    for (double s : iv.self_ms) meter.add_self(s);
    for (size_t i = 0; i < iv.tcp_ms.size(); i++) {
      meter.add_foreign({iv.tcp_ms[i], iv.tls_ms[i], iv.http_ms[i]});
    }
    r.last = meter.end_interval();
    if (r.last.saturated && !r.saturated_at) r.saturated_at = r.last.intervals;
    if (r.last.stable && !r.stable_at) {
      r.stable_at = r.last.intervals;
      break;  // the stop rule ends the phase here
    }
  }
  return r;
}

// 50 Mbit/s with a 43 ms queue, steady from the start.
const char kSteady[] = R"(
6250 | 43 44 42 43 | 1,42,44 1,43,45
6240 | 44 43 43 42 | 1,43,44 1,42,44
6260 | 43 42 44 43 | 1,44,45 1,43,43
6250 | 42 43 44 44 | 1,43,44 1,42,45
6255 | 43 44 43 42 | 1,42,44 1,44,44
6245 | 44 43 42 43 | 1,43,45 1,43,44
6250 | 43 43 44 43 | 1,44,44 1,42,45
6250 | 42 44 43 43 | 1,43,44 1,43,44
)";
// Slow start into a queue that fills over four intervals.
const char kRamp[] = R"(
500  | 5 6 8    | 1,2,3
1500 | 10 12 15 | 2,8,10
3000 | 20 25 30 | 5,20,25
5000 | 33 36 38 | 1,35,37
6000 | 41 42 42 | 1,41,42
6200 | 43 43 42 | 1,42,44
6200 | 43 44 43 | 1,43,43
6250 | 42 43 44 | 1,44,44
6200 | 43 43 43 | 1,43,44
6250 | 44 42 43 | 1,42,43
6250 | 43 43 44 | 1,43,44
6200 | 43 42 43 | 1,43,43
)";
// A rate that jumps around (competing traffic) for 12 s.
const char kUnsettled[] = R"(
2000 | 40 | 1,40,41
9000 | 40 | 1,40,41
3000 | 40 | 1,40,41
8000 | 40 | 1,40,41
1000 | 40 | 1,40,41
9500 | 40 | 1,40,41
6000 | 40 | 1,40,41
2500 | 40 | 1,40,41
9000 | 40 | 1,40,41
1500 | 40 | 1,40,41
7000 | 40 | 1,40,41
3000 | 40 | 1,40,41
)";
// Bursts that alternate by the interval, and a queue that a sender saws between 20 and 80 ms
// within each one: the four-interval averages see neither.
const char kBursty[] = R"(
10000 | 20 80 20 80 | 1,20,22 1,78,80
2500  | 80 20 80 20 | 1,79,81 1,21,22
10000 | 20 80 20 80 | 1,20,22 1,78,80
2500  | 80 20 80 20 | 1,79,81 1,21,22
10000 | 20 80 20 80 | 1,20,22 1,78,80
2500  | 80 20 80 20 | 1,79,81 1,21,22
10000 | 20 80 20 80 | 1,20,22 1,78,80
2500  | 80 20 80 20 | 1,79,81 1,21,22
)";
// A steady rate into a queue that keeps growing (a deep buffer filling): saturated, but the
// RPM never settles.
const char kGrowingQueue[] = R"(
6250 | 20 | 1,20,21
6250 | 26 | 1,26,27
6250 | 34 | 1,34,35
6250 | 44 | 1,44,45
6250 | 57 | 1,57,58
6250 | 74 | 1,74,75
6250 | 96 | 1,96,97
6250 | 125 | 1,125,126
6250 | 162 | 1,162,163
6250 | 211 | 1,211,212
)";

TEST(Responsiveness, StopRuleOnRecordedTraces) {
  struct Case {
    const char *name, *trace;
    int saturated_at, stable_at, intervals;
    Confidence confidence;
  } const cases[] = {
      // Four moving averages need seven intervals; the RPM of the last four is steady then.
      {"steady", kSteady, 7, 7, 7, Confidence::High},
      {"ramp", kRamp, 10, 10, 10, Confidence::High},
      {"unsettled", kUnsettled, 0, 0, 12, Confidence::Medium},
      {"bursty", kBursty, 7, 7, 7, Confidence::High},
      {"growing queue", kGrowingQueue, 7, 0, 10, Confidence::Medium},
  };
  for (const Case &c : cases) {
    const Replay r = replay(parse_trace(c.trace));
    EXPECT_EQ(r.saturated_at, c.saturated_at) << c.name;
    EXPECT_EQ(r.stable_at, c.stable_at) << c.name;
    EXPECT_EQ(r.last.intervals, c.intervals) << c.name;
    EXPECT_EQ(r.last.confidence, c.confidence) << c.name;
  }
  // The steady bed's figures: 60000 / 43 ms both ways.
  const Replay steady = replay(parse_trace(kSteady));
  EXPECT_NEAR(steady.last.goodput_bps, 50e6, 0.1e6);
  EXPECT_NEAR(steady.last.figures.loaded_rpm, 60000 / 43.0, 15);
  EXPECT_NEAR(steady.last.figures.foreign_rpm, 60000 / ((1 + 43 + 44) / 3.0), 15);
}

TEST(Responsiveness, ConfidenceBeforeFourIntervals) {
  const std::vector<ResponsivenessInterval> trace = parse_trace(kSteady);
  const Replay r = replay({trace.begin(), trace.begin() + 3});
  EXPECT_EQ(r.last.confidence, Confidence::Low);
  EXPECT_EQ(r.last.goodput_bps, 0);
  EXPECT_GT(r.last.figures.rpm, 0);  // figures from what there is
  const struct {
    int intervals;
    bool stable;
    const char *name;
  } cases[] = {{0, false, "low"},    {3, false, "low"},     {3, true, "low"},
               {4, false, "medium"}, {60, false, "medium"}, {7, true, "high"}};
  for (const auto &c : cases) {
    EXPECT_STREQ(vl_confidence_name(vl_confidence(c.intervals, c.stable)), c.name)
        << c.intervals << " " << c.stable;
  }
}

TEST(Responsiveness, ClassesAtTheirEdges) {
  const struct {
    double rpm;
    const char *name;
  } cases[] = {{0, "Poor"},    {299.999, "Poor"},  {300, "Fair"},       {999.999, "Fair"},
               {1000, "Good"}, {5999.999, "Good"}, {6000, "Excellent"}, {1e6, "Excellent"}};
  for (const auto &c : cases) EXPECT_STREQ(vl_rpm_class_name(vl_rpm_class(c.rpm)), c.name) << c.rpm;
}

TEST(Responsiveness, BufferbloatGradeAtItsEdges) {
  const struct {
    double increase_ms;
    const char *name;
    int number;
  } cases[] = {
      {-3, "A+", 0},     {0, "A+", 0},
      {4.999, "A+", 0},  {5, "A", 1},
      {29.999, "A", 1},  {30, "B", 2},
      {59.999, "B", 2},  {60, "C", 3},
      {199.999, "C", 3}, {200, "D", 4},
      {399.999, "D", 4}, {400, "F", 5},
      {5000, "F", 5},    {std::numeric_limits<double>::quiet_NaN(), "F", 5},
  };
  for (const auto &c : cases) {
    const Grade g = vl_bufferbloat_grade(c.increase_ms);
    EXPECT_STREQ(vl_grade_name(g), c.name) << c.increase_ms;
    EXPECT_EQ(vl_grade_number(g), c.number) << c.increase_ms;
  }
}

// Drives the pacer at 10 ms ticks over a link of `mbps`, every probe costing `cost` bytes.
struct PacerRun {
  int probes = 0, max_in_a_second = 0;
  double worst_share = 0;  // probe bytes over load bytes, at the worst tick
};
PacerRun pace(double mbps, uint64_t cost, int seconds) {
  ProbePacer pacer;
  PacerRun r;
  std::vector<double> starts;
  const uint64_t per_tick = static_cast<uint64_t>(mbps * 1e6 / 8 / 100);
  uint64_t load = 0;
  for (int tick = 1; tick <= seconds * 100; tick++) {
    const double now = tick / 100.0;
    load += per_tick;
    if (pacer.may_start(now, load, cost)) {
      pacer.started(now, cost);
      starts.push_back(now);
    }
    r.worst_share = std::max(r.worst_share, static_cast<double>(pacer.bytes()) / load);
  }
  r.probes = pacer.probes();
  for (size_t i = 0; i < starts.size(); i++) {
    int in_second = 0;
    for (size_t j = i; j < starts.size() && starts[j] < starts[i] + 1.0 - 1e-9; j++) in_second++;
    r.max_in_a_second = std::max(r.max_in_a_second, in_second);
  }
  return r;
}

TEST(Responsiveness, ProbePacer) {
  // A fast link: the rate limit binds (10 a second), the budget does not.
  const PacerRun fast = pace(50, 7000, 10);
  EXPECT_EQ(fast.max_in_a_second, 10);
  EXPECT_GE(fast.probes, 99);
  EXPECT_LE(fast.worst_share, kProbeShare);
  // A slow link: the budget binds, at 5% of 1 Mbit/s about one probe of 7 kB a second.
  const PacerRun slow = pace(1, 7000, 10);
  EXPECT_LE(slow.worst_share, kProbeShare);
  EXPECT_GE(slow.probes, 7);
  EXPECT_LE(slow.probes, 9);

  // Nothing before the load has brought in 20 times a probe; the estimate is replaced by what
  // the probe cost.
  ProbePacer p;
  EXPECT_FALSE(p.may_start(0.0, 0, 7000));
  EXPECT_FALSE(p.may_start(0.0, 139999, 7000));
  EXPECT_TRUE(p.may_start(0.0, 140000, 7000));
  p.started(0.0, 7000);
  EXPECT_FALSE(p.may_start(0.05, 1000000, 7000));
  p.finished(7000, 5000);
  EXPECT_EQ(p.bytes(), 5000u);
  EXPECT_TRUE(p.may_start(0.1, 240000, 7000));
  EXPECT_FALSE(p.may_start(0.1, 239999, 7000));
}

}  // namespace
