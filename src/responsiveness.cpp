// Responsiveness arithmetic and the bufferbloat grade.
#include "responsiveness.h"

#include <algorithm>
#include <cmath>

namespace velomet {

// Turns probe times into latency means, RPM figures, classes and a grade, and decides when a
// measurement has settled. Samples gather in the meter's open interval; end_interval closes it,
// pools the last kMad intervals, passes them through the trimmed means to the RPM figures, and
// then judges goodput and RPM for stability. A mean or RPM of 0.0 stands for a missing one, so the
// steps that divide by a mean test it first. ProbePacer keeps its own state and limits when probes
// start.
double vl_trimmed_mean(std::vector<double> samples) {
  const size_t n = samples.size();
  // Integer arithmetic, so that 20 samples drop exactly one (20 x 0.05 is not exact in binary).
  const size_t keep = n - n * 5 / 100;
  // Only an empty input gives keep == 0; returning here also stops keep - 1 from wrapping and the
  // division by zero below.
  if (keep == 0) return 0.0;
  // Moves the keep smallest samples to the front without a full sort; their order among themselves
  // does not matter to the sum.
  std::nth_element(samples.begin(), samples.begin() + (keep - 1), samples.end());
  double sum = 0.0;
  for (size_t i = 0; i < keep; i++) sum += samples[i];
  return sum / static_cast<double>(keep);
}

// The 0 for an unknown version must be caught before dividing by the result, as vl_foreign_sample
// does.
int vl_tls_round_trips(int tls_version, bool resumed) {
  switch (tls_version) {
    case 0x0304:
      return 1;
    case 0x0303:
    case 0x0302:
    case 0x0301:
      return resumed ? 1 : 2;
    default:
      return 0;
  }
}

bool vl_foreign_sample(const CurlTimes &t, int tls_version, bool resumed, ForeignSample *out) {
  const int trips = vl_tls_round_trips(tls_version, resumed);
  // A reused connection reports 0 for the connect and TLS times.
  if (trips == 0 || t.namelookup_us < 0 || t.connect_us <= t.namelookup_us ||
      t.appconnect_us <= t.connect_us || t.total_us <= t.appconnect_us) {
    return false;
  }
  out->tcp_ms = static_cast<double>(t.connect_us - t.namelookup_us) / 1000.0;
  // The times are cumulative, so each phase is a difference. A full TLS 1.2 handshake of 40000 us
  // counts as 40 / 2 = 20 ms.
  out->tls_ms = static_cast<double>(t.appconnect_us - t.connect_us) / 1000.0 / trips;
  out->http_ms = static_cast<double>(t.total_us - t.appconnect_us) / 1000.0;
  return true;
}

ResponsivenessFigures vl_rpm_from_means(double tcp_ms, double tls_ms, double http_ms,
                                        double self_ms) {
  ResponsivenessFigures f;
  f.tcp_ms = tcp_ms;
  f.tls_ms = tls_ms;
  f.http_ms = http_ms;
  f.self_ms = self_ms;
  if (tcp_ms > 0 && tls_ms > 0 && http_ms > 0) {
    // 60000 is the milliseconds in a minute: means of 10, 20 and 30 ms average 20 ms, which gives
    // 3000 RPM.
    f.foreign_rpm = 60000.0 / ((tcp_ms + tls_ms + http_ms) / 3.0);
  }
  if (self_ms > 0) f.loaded_rpm = 60000.0 / self_ms;
  if (f.foreign_rpm > 0 && f.loaded_rpm > 0) f.rpm = (f.foreign_rpm + f.loaded_rpm) / 2.0;
  return f;
}

ResponsivenessFigures vl_responsiveness_figures(const ResponsivenessInterval *intervals,
                                                size_t count) {
  std::vector<double> tcp, tls, http, self;
  for (size_t i = 0; i < count; i++) {
    const ResponsivenessInterval &iv = intervals[i];
    // Pooling gives each sample the same weight, so an interval with more probes counts for more.
    tcp.insert(tcp.end(), iv.tcp_ms.begin(), iv.tcp_ms.end());
    tls.insert(tls.end(), iv.tls_ms.begin(), iv.tls_ms.end());
    http.insert(http.end(), iv.http_ms.begin(), iv.http_ms.end());
    self.insert(self.end(), iv.self_ms.begin(), iv.self_ms.end());
  }
  return vl_rpm_from_means(vl_trimmed_mean(std::move(tcp)), vl_trimmed_mean(std::move(tls)),
                           vl_trimmed_mean(std::move(http)), vl_trimmed_mean(std::move(self)));
}

bool vl_series_stable(const std::vector<double> &values) {
  // Also keeps values.end() - kMad below from pointing before the start of the vector.
  if (values.size() < static_cast<size_t>(kMad)) return false;
  const auto from = values.end() - kMad;
  double mean = 0.0;
  for (auto it = from; it != values.end(); ++it) mean += *it;
  mean /= kMad;
  double var = 0.0;
  for (auto it = from; it != values.end(); ++it) var += (*it - mean) * (*it - mean);
  const double sd = std::sqrt(var / kMad);
  // For 98, 100, 102, 100 the deviation is about 1.41, under 5% of 100, so the series is stable.
  // The comparison is strict, so a series of zeros is not.
  return sd < kStabilityTolerance * values.back();
}

Confidence vl_confidence(int intervals, bool stable) {
  if (intervals < kMad) return Confidence::Low;
  return stable ? Confidence::High : Confidence::Medium;
}

const char *vl_confidence_name(Confidence c) {
  switch (c) {
    case Confidence::Low:
      return "low";
    case Confidence::Medium:
      return "medium";
    case Confidence::High:
      return "high";
  }
  return "low";
}

void ResponsivenessMeter::add_foreign(const ForeignSample &s) {
  current_.tcp_ms.push_back(s.tcp_ms);
  current_.tls_ms.push_back(s.tls_ms);
  current_.http_ms.push_back(s.http_ms);
}

void ResponsivenessMeter::add_self(double rtt_ms) { current_.self_ms.push_back(rtt_ms); }

namespace {
// Keeps the last kMad values of a series.
void push_last(std::vector<double> *series, double v) {
  series->push_back(v);
  if (series->size() > static_cast<size_t>(kMad)) series->erase(series->begin());
}
}  // namespace

const ResponsivenessState &ResponsivenessMeter::end_interval() {
  last_.push_back(std::move(current_));
  // The move leaves the vectors unspecified and copies bytes, so the next interval needs a fresh
  // object.
  current_ = ResponsivenessInterval{};
  if (last_.size() > static_cast<size_t>(kMad)) last_.pop_front();
  state_.intervals++;

  if (last_.size() == static_cast<size_t>(kMad)) {
    uint64_t bytes = 0;
    for (const ResponsivenessInterval &iv : last_) bytes += iv.bytes;
    // 50,000,000 bytes over the four intervals give 100,000,000 bit/s. The divisor assumes a full
    // window, hence the size test above.
    state_.goodput_bps = static_cast<double>(bytes) * 8.0 / (kMad * kIntervalSeconds);
    // The first average comes at interval 4 and the stability test needs four of them, so
    // saturation comes at interval 7 at the earliest.
    push_last(&goodput_, state_.goodput_bps);
    if (vl_series_stable(goodput_)) state_.saturated = true;
  }

  const std::vector<ResponsivenessInterval> window(last_.begin(), last_.end());
  state_.figures = vl_responsiveness_figures(window.data(), window.size());
  // An interval without a complete figure breaks the run of RPM values.
  if (state_.figures.rpm > 0) {
    push_last(&rpm_, state_.figures.rpm);
  } else {
    rpm_.clear();
  }
  // Must follow the saturation update above and precede the confidence, which reads this value.
  state_.stable = state_.saturated && vl_series_stable(rpm_);
  state_.confidence = vl_confidence(state_.intervals, state_.stable);
  return state_;
}

RpmClass vl_rpm_class(double rpm) {
  // Tested from the highest bound down, so the first match decides; NaN fails each test and ends
  // as Poor.
  if (rpm >= 6000) return RpmClass::Excellent;
  if (rpm >= 1000) return RpmClass::Good;
  if (rpm >= 300) return RpmClass::Fair;
  return RpmClass::Poor;
}

const char *vl_rpm_class_name(RpmClass c) {
  switch (c) {
    case RpmClass::Poor:
      return "Poor";
    case RpmClass::Fair:
      return "Fair";
    case RpmClass::Good:
      return "Good";
    case RpmClass::Excellent:
      return "Excellent";
  }
  return "Poor";
}

Grade vl_bufferbloat_grade(double increase_ms) {
  // Upper bounds are exclusive, so exactly 30 is a B; a negative increase, with loaded latency
  // below idle, is an A+.
  if (increase_ms < 5) return Grade::APlus;
  if (increase_ms < 30) return Grade::A;
  if (increase_ms < 60) return Grade::B;
  if (increase_ms < 200) return Grade::C;
  if (increase_ms < 400) return Grade::D;
  return Grade::F;  // also NaN: every comparison above is false
}

const char *vl_grade_name(Grade g) {
  static const char *const names[] = {"A+", "A", "B", "C", "D", "F"};
  // The names must stay in the order of Grade's values, since the index is not checked.
  return names[static_cast<int>(g)];
}

bool ProbePacer::may_start(double now, uint64_t load_bytes, uint64_t estimate) const {
  // The tolerance keeps a tick of exactly the spacing from losing to rounding (0.3 - 0.2).
  if (probes_ > 0 && now - last_start_ < spacing_ - 1e-9) return false;
  // The first probe skips the spacing test but not this one. At a share of 0.05, 1,000,000 load
  // bytes leave room for 50,000 probe bytes.
  return static_cast<double>(bytes_ + estimate) <= share_ * static_cast<double>(load_bytes);
}

void ProbePacer::started(double now, uint64_t estimate) {
  last_start_ = now;
  probes_++;
  // Charged at the start so that probes still in flight count against the share.
  bytes_ += estimate;
}

void ProbePacer::finished(uint64_t estimate, uint64_t actual) {
  // Swaps the estimate for the real cost: 8000 with an estimate of 5000 and an actual 6200 becomes
  // 9200. The min keeps the unsigned subtraction from wrapping; pass the same estimate as to
  // started.
  bytes_ = bytes_ - std::min(bytes_, estimate) + actual;
}

}  // namespace velomet
