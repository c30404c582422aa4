// Rate arithmetic of a run.
#include "rate.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace velomet {

namespace {

// `x` rounded to a double. On i386 GCC keeps results in the x87's 80-bit registers, casts and
// assignments notwithstanding, so a rate at exactly a share of another would fall short of it.
double as_double(double x) {
  volatile double stored = x;
  return stored;
}

}  // namespace

double vl_mbps(uint64_t bytes, double seconds) {
  return seconds > 0.0 ? static_cast<double>(bytes) * 8.0 / (seconds * 1e6) : 0.0;
}

double vl_smooth(double smoothed, double inst) {
  return smoothed <= 0.0 ? inst : 0.5 * smoothed + 0.5 * inst;
}

int vl_download_percent(double now, double base, double deadline) {
  int pct = 30 + static_cast<int>((now - base) / (deadline - base) * 70.0);
  return pct > 99 ? 99 : pct;
}

void vl_probe_stats(const double *samples, int n, double *ping_ms, double *jitter_ms) {
  double sum = 0.0;
  for (int i = 0; i < n; i++) sum += samples[i];
  *ping_ms = sum / n;
  double diffs = 0.0;
  for (int i = 1; i < n; i++) diffs += std::fabs(samples[i] - samples[i - 1]);
  *jitter_ms = n > 1 ? diffs / (n - 1) : 0.0;
}

double vl_median(const double *samples, int n) {
  std::vector<double> sorted(samples, samples + n);
  std::sort(sorted.begin(), sorted.end());
  return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

double vl_next_backoff(double previous) {
  return previous <= 0.0 ? 0.1 : std::min(previous * 2.0, 1.0);
}

Headline vl_headline(const std::vector<RateSample> &trace, double ramp_seconds) {
  if (trace.size() < 2) return {0.0, 0.0, false, 0.0};
  const RateSample &last = trace.back();
  Headline whole{vl_mbps(last.bytes - trace.front().bytes, last.t - trace.front().t),
                 trace.front().t, false, 0.0};
  // Window rates, each with the index where its window starts.
  struct Window {
    double mbps;
    size_t from;
  };
  std::vector<Window> windows;
  std::vector<double> ending(trace.size(), -1.0);  // rate of the window ending at a sample
  size_t j = 0;
  for (size_t i = 1; i < trace.size(); i++) {
    while (j + 1 < i && trace[j + 1].t <= trace[i].t - kRateWindow) j++;
    if (trace[i].t - trace[j].t < kRateWindow) continue;
    windows.push_back({vl_mbps(trace[i].bytes - trace[j].bytes, trace[i].t - trace[j].t), j});
    ending[i] = windows.back().mbps;
  }
  if (ending.back() > 0.0) whole.recent = ending.back();
  // The sustained rate: a high quantile of the windows past the ramp-up's shortest length, so
  // that neither a slow start nor a burst of bytes released after a loss sets it.
  std::vector<double> late;
  for (const Window &w : windows) {
    if (trace[w.from].t >= ramp_seconds) late.push_back(w.mbps);
  }
  if (late.empty()) return whole;
  std::sort(late.begin(), late.end());
  const size_t rank = static_cast<size_t>(std::ceil(kSustainedQuantile * late.size()));
  const double sustained = late[rank > 0 ? rank - 1 : 0];
  if (sustained <= 0.0) return whole;
  // A window at the sustained rate whose preceding window was at it too: a start right after a
  // stall would count the bytes the stall held back, which crossed the link before it.
  const double low = as_double(kRampShare * sustained), high = as_double(kBurstShare * sustained);
  for (const Window &w : windows) {
    const RateSample &start = trace[w.from];
    if (start.t < ramp_seconds || w.mbps < low || w.mbps > high || ending[w.from] < low) continue;
    return {vl_mbps(last.bytes - start.bytes, last.t - start.t), start.t, true, whole.recent};
  }
  return whole;
}

bool vl_is_stable(const std::vector<Estimate> &estimates, const StopRule &rule) {
  if (estimates.empty()) return false;
  const Estimate &latest = estimates.back();
  if (!latest.ramped || latest.mbps <= 0.0) return false;
  if (rule.climb > 0.0 && latest.recent > (1.0 + rule.climb) * latest.mbps) return false;
  for (auto it = estimates.rbegin(); it != estimates.rend(); ++it) {
    if (!it->ramped || std::fabs(it->mbps - latest.mbps) > rule.band * latest.mbps) return false;
    if (latest.t - it->t >= rule.window) {
      return rule.rise <= 0.0 || latest.mbps - it->mbps <= rule.rise * latest.mbps;
    }
  }
  return false;
}

bool vl_parse_schedstat(const char *text, ThreadTimes *t) {
  uint64_t on_cpu = 0, waiting = 0, slices = 0;
  int used = 0;
  // sscanf would take a sign and leading blanks; the kernel writes neither.
  if (!text || text[0] < '0' || text[0] > '9' ||
      std::sscanf(text, "%" SCNu64 " %" SCNu64 " %" SCNu64 "%n", &on_cpu, &waiting, &slices,
                  &used) != 3) {
    return false;
  }
  // One line of three numbers: anything but the line's end after them is another format.
  for (const char *rest = text + used; *rest; rest++)
    if (*rest != '\n' && *rest != ' ') return false;
  t->sched_cpu = static_cast<double>(on_cpu) / 1e9;
  t->sched_wait = static_cast<double>(waiting) / 1e9;
  return true;
}

double vl_busy_seconds(const ThreadTimes &from, const ThreadTimes &to) {
  if (from.sched_cpu >= 0.0 && from.sched_wait >= 0.0 && to.sched_cpu >= from.sched_cpu &&
      to.sched_wait >= from.sched_wait) {
    return (to.sched_cpu - from.sched_cpu) + (to.sched_wait - from.sched_wait);
  }
  if (from.cpu >= 0.0 && to.cpu >= from.cpu) return to.cpu - from.cpu;
  return -1.0;
}

bool vl_client_limited(double busy_seconds, double wall_seconds) {
  return busy_seconds >= 0.0 && wall_seconds > kClientLimitedMinSeconds &&
         busy_seconds >= kClientLimitedShare * wall_seconds;
}

}  // namespace velomet
