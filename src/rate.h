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
constexpr double kRampSeconds = 1.0;
constexpr double kSustainedQuantile = 0.75;
constexpr double kRampShare = 0.8;
constexpr double kBurstShare = 1.1;
struct Headline {
  double mbps;
  double from;  // seconds into the phase where the counted part starts
  bool ramped;  // false: the whole trace was used
};
Headline vl_headline(const std::vector<RateSample> &trace);

// Rule of the stable stop: the headline estimate, taken at every sample, has stayed within
// kStableBand of its latest value for the last kStableWindow seconds (and was past its ramp-up
// for all of them).
constexpr double kStableBand = 0.02;
constexpr double kStableWindow = 2.0;
struct Estimate {
  double t;
  double mbps;
  bool ramped;
};
bool vl_is_stable(const std::vector<Estimate> &estimates);

}  // namespace velomet

#endif  // VELOMET_RATE_H
