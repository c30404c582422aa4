// Rate arithmetic of a run: pure functions of numbers, tested and benchmarked on traces.
#ifndef VELOMET_RATE_H
#define VELOMET_RATE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velomet {

// Megabits per second of `bytes` over `seconds`; 0.0 when seconds <= 0.
double vl_mbps(uint64_t bytes, double seconds);
// One smoothing step of the live rate.
double vl_smooth(double smoothed, double inst);
// Progress percent of the download phase at `now`, 30 to 99.
int vl_download_percent(double now, double base, double deadline);
// Mean and mean absolute consecutive difference of `n` samples (n >= 1).
void vl_probe_stats(const double *samples, int n, double *ping_ms, double *jitter_ms);
// Median of `n` samples (n >= 1); the mean of the middle two for an even count.
double vl_median(const double *samples, int n);
// The pause before a failed download transfer restarts: 100 ms after the first failure,
// doubling up to 1 s.
double vl_next_backoff(double previous);

// Bytes received by the download phase (credited plus in flight) at `t` seconds into it.
struct RateSample {
  double t;
  uint64_t bytes;
};

// Rules of the headline rate (velomet_run_ex):
// - the rate at a sample is the rate over the preceding kRateWindow seconds;
// - the sustained rate is the kSustainedQuantile quantile (nearest rank) of the rates of the
//   windows that begin at least kRampSeconds into the phase;
// - the ramp-up ends at the start of the first such window whose rate lies between kRampShare
//   and kBurstShare of the sustained rate and whose preceding window (ending where it begins)
//   reached kRampShare of it;
// - the headline is the rate from there to the last sample; without such a window (a phase
//   too short or too uneven to tell) it is the rate over the whole trace.
constexpr double kRateWindow = 0.5;
constexpr double kRampSeconds = 0.5;
constexpr double kSustainedQuantile = 0.75;
constexpr double kRampShare = 0.8;
constexpr double kBurstShare = 1.1;
struct Headline {
  double mbps;
  double from;    // seconds into the phase where the counted part starts
  bool ramped;    // false: the whole trace was used
  double recent;  // rate of the window ending at the last sample; 0 without one
};
// `ramp_seconds` replaces kRampSeconds (benchmarks compare rules on recorded traces).
Headline vl_headline(const std::vector<RateSample> &trace, double ramp_seconds = kRampSeconds);

// Rule of the stable stop: the headline estimate, taken at every sample, has stayed within
// kStableBand of its latest value for the last kStableWindow seconds (and was past its ramp-up
// for all of them), and the rate no longer climbs: over that window the estimate rose by at
// most kRiseShare, and the latest window's rate is at most kClimbShare above the estimate.
// A rising rate (a slow start, a window still opening after a loss at a long round trip, a
// faster link) keeps the estimate rising and trailing the recent rate, even where the rise
// stays inside the band.
constexpr double kStableBand = 0.01;
constexpr double kStableWindow = 1.0;
constexpr double kRiseShare = 0.005;
constexpr double kClimbShare = 0.02;
struct Estimate {
  double t;
  double mbps;
  bool ramped;
  double recent;  // Headline::recent at t
};
struct StopRule {
  double band, window;
  double rise, climb;  // <= 0: not checked
};
constexpr StopRule kStopRule{kStableBand, kStableWindow, kRiseShare, kClimbShare};
bool vl_is_stable(const std::vector<Estimate> &estimates, const StopRule &rule = kStopRule);

// Whether the client, not the network, set the pace: the loop's thread was busy for at least
// kClientLimitedShare of a phase longer than kClientLimitedMinSeconds. Busy is on a CPU or
// waiting in the run queue for one, so a client starved by another process on its core counts
// as limited too; without the run-queue figures, its CPU time alone.
constexpr double kClientLimitedShare = 0.9;  // of one core
constexpr double kClientLimitedMinSeconds = 0.5;
// What the kernel says of a thread at one moment; a figure below 0 could not be read.
struct ThreadTimes {
  double cpu = -1.0;         // user plus system CPU seconds (getrusage)
  double sched_cpu = -1.0;   // seconds on a CPU, from schedstat
  double sched_wait = -1.0;  // seconds runnable but waiting for a CPU, from schedstat
};
// Reads /proc/thread-self/schedstat's text: nanoseconds on a CPU, nanoseconds waiting in the
// run queue, time slices. False, leaving `t` alone, when the text is not that.
bool vl_parse_schedstat(const char *text, ThreadTimes *t);
// Busy seconds between two readings: on a CPU plus waiting when both have schedstat, else CPU
// time; below 0 when neither can be told.
double vl_busy_seconds(const ThreadTimes &from, const ThreadTimes &to);
bool vl_client_limited(double busy_seconds, double wall_seconds);

}  // namespace velomet

#endif  // VELOMET_RATE_H
