// Responsiveness under working conditions (draft-ietf-ippm-responsiveness), downlink only, and
// the bufferbloat grade: pure arithmetic of probe times, 1 s intervals, the stop rule, the
// classes and the pacing of the probes. No I/O and no clock: callers pass times in.
#ifndef VELOMET_RESPONSIVENESS_H
#define VELOMET_RESPONSIVENESS_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace velomet {

// The draft's parameters, with our choices: the interval (ID) stays at draft-08's 1 s, and the
// foreign probes run at most 10 per second (the draft allows 100) since each costs the service
// a handshake.
constexpr int kMad = 4;                       // intervals in a moving average
constexpr double kIntervalSeconds = 1.0;      // ID
constexpr double kTrimShare = 0.05;           // the worst share a trimmed mean drops (TMP 95%)
constexpr double kStabilityTolerance = 0.05;  // SDT
constexpr double kMaxForeignProbesPerSecond = 10.0;
constexpr double kProbeShare = 0.05;  // PTC: probe bytes against the load's bytes

// One-sided trimmed mean: the mean of `samples` after dropping the floor(n x 5%) largest, so
// nothing is dropped below 20 samples, one from 20 to 39, five of 100. 0.0 without samples.
double vl_trimmed_mean(std::vector<double> samples);

// The handshake round trips of a TLS protocol version as sent on the wire (0x0304 TLS 1.3,
// 0x0303 TLS 1.2, 0x0302 1.1, 0x0301 1.0): 1 for TLS 1.3 and for a resumed session of an older
// version, 2 for a full handshake of an older one, 0 for an unknown version.
int vl_tls_round_trips(int tls_version, bool resumed);

// libcurl's times of one transfer, in microseconds from its start (CURLINFO_*_TIME_T).
struct CurlTimes {
  int64_t namelookup_us, connect_us, appconnect_us, total_us;
};
// One foreign probe's figures in ms: the TCP handshake, the TLS handshake per round trip, and
// from the request to the whole answer.
struct ForeignSample {
  double tcp_ms, tls_ms, http_ms;
};
// False when the times are not those of a new TLS connection (a reused connection has no
// handshake times), are out of order, or the TLS version is unknown.
bool vl_foreign_sample(const CurlTimes &times, int tls_version, bool resumed, ForeignSample *out);

// The samples and goodput of one interval.
struct ResponsivenessInterval {
  std::vector<double> tcp_ms, tls_ms, http_ms;  // foreign probes
  std::vector<double> self_ms;                  // the kernel's RTT of the load connections
  uint64_t bytes = 0;                           // goodput received in the interval
};

// The draft's aggregation. A missing figure is 0.0: foreign needs samples of all three foreign
// times, loaded needs self samples, and rpm needs both.
struct ResponsivenessFigures {
  double tcp_ms = 0, tls_ms = 0, http_ms = 0, self_ms = 0;  // trimmed means
  double foreign_rpm = 0, loaded_rpm = 0, rpm = 0;
};
// From the four trimmed means (0.0: no samples).
ResponsivenessFigures vl_rpm_from_means(double tcp_ms, double tls_ms, double http_ms,
                                        double self_ms);
// Over the samples of `count` intervals, pooled.
ResponsivenessFigures vl_responsiveness_figures(const ResponsivenessInterval *intervals,
                                                size_t count);

// The stability test shared by goodput and RPM: with at least kMad values, the (population)
// standard deviation of the last kMad is under kStabilityTolerance of the last one.
bool vl_series_stable(const std::vector<double> &values);

enum class Confidence { Low, Medium, High };
// "low": fewer than kMad intervals ran; "high": the RPM was stable; "medium" otherwise (the
// time limit came first).
Confidence vl_confidence(int intervals, bool stable);
const char *vl_confidence_name(Confidence c);

// Where the stop rule stands after an interval.
struct ResponsivenessState {
  int intervals = 0;       // complete intervals
  double goodput_bps = 0;  // moving-average goodput (bit/s) at the last interval; 0 before kMad
  bool saturated = false;  // the goodput was stable at this or an earlier interval
  bool stable = false;     // saturated, and the RPM of the last kMad intervals stable
  ResponsivenessFigures figures;  // over the last kMad intervals (fewer at the start)
  Confidence confidence = Confidence::Low;
};

// Collects the samples of the interval in progress; the caller ends an interval every
// kIntervalSeconds. The moving-average goodput at interval p is the bytes of p and the kMad - 1
// before it over kMad intervals. Saturation is kept once reached (our load never grows, so
// there is nothing to undo). The RPM at p aggregates intervals p - kMad + 1 .. p; values from
// before saturation count towards its stability, since the load's connections stay the same.
// A part interval at the end of a phase is left out by not ending it.
class ResponsivenessMeter {
 public:
  void add_foreign(const ForeignSample &s);
  void add_self(double rtt_ms);
  void add_bytes(uint64_t bytes) { current_.bytes += bytes; }
  // Ends the interval in progress and evaluates the stop rule.
  const ResponsivenessState &end_interval();
  const ResponsivenessState &state() const { return state_; }

 private:
  ResponsivenessInterval current_;
  std::deque<ResponsivenessInterval> last_;  // at most kMad
  std::vector<double> goodput_, rpm_;        // the last kMad values of each
  ResponsivenessState state_;
};

// The draft's classes: Poor below 300 RPM, Fair from 300, Good from 1000, Excellent from 6000.
enum class RpmClass { Poor, Fair, Good, Excellent };
RpmClass vl_rpm_class(double rpm);
const char *vl_rpm_class_name(RpmClass c);

// The bufferbloat grade of the latency increase under load (loaded minus idle, ms): A+ under 5,
// A under 30, B under 60, C under 200, D under 400, F from 400 (and for NaN). The enum's value
// is the grade's number in metrics, A+ = 0 to F = 5.
enum class Grade { APlus = 0, A, B, C, D, F };
Grade vl_bufferbloat_grade(double increase_ms);
const char *vl_grade_name(Grade g);
inline int vl_grade_number(Grade g) { return static_cast<int>(g); }

// Paces the foreign probes: a start at least 1 / max_per_second after the previous one, and
// only while the probes' bytes (in flight counted at their estimate) plus the new probe's stay
// within `share` of the bytes the load has received.
class ProbePacer {
 public:
  explicit ProbePacer(double max_per_second = kMaxForeignProbesPerSecond,
                      double share = kProbeShare)
      : spacing_(1.0 / max_per_second), share_(share) {}
  bool may_start(double now, uint64_t load_bytes, uint64_t estimate) const;
  void started(double now, uint64_t estimate);
  // A probe that began with `estimate` cost `actual` bytes.
  void finished(uint64_t estimate, uint64_t actual);
  int probes() const { return probes_; }
  uint64_t bytes() const { return bytes_; }

 private:
  double spacing_, share_;
  double last_start_ = 0;
  int probes_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace velomet

#endif  // VELOMET_RESPONSIVENESS_H
