// Download phase.
#include "download.h"

#include <sys/resource.h>

#include <algorithm>
#include <string>

#include "endpoints.h"
#include "handles.h"
#include "loaded_probe.h"
#include "seam.h"
#include "state.h"
#include "transfer.h"
#include "util.h"

namespace velomet {

namespace {

constexpr double kTickSeconds = 0.1;
constexpr double kClientLimitedShare = 0.9;  // of one core, spent by the loop's thread

// A 2xx transfer restarts at once only when it carried at least this much (well under the
// range asked): an empty or one-byte answer restarted at once would be asked thousands of times
// a second.
constexpr uint64_t kSubstantialBody = 1u << 20;

double thread_cpu_seconds() {
  rusage ru{};
#ifdef RUSAGE_THREAD
  if (getrusage(RUSAGE_THREAD, &ru) != 0) return -1.0;
#else
  if (getrusage(RUSAGE_SELF, &ru) != 0) return -1.0;
#endif
  const auto secs = [](const timeval &tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// The phase's byte cap, counted as payload arrives.
struct Cap {
  uint64_t limit = 0;  // 0: none
  uint64_t seen = 0;
  bool reached() const { return limit != 0 && seen >= limit; }
};

// One parallel transfer. Restarted at once after a 2xx answer with a substantial body; after a
// failure or a short answer it waits, so that no target can make the loop spin.
struct Slot {
  CurlEasy easy;
  Attachment transfer;  // after the handle: leaves the multi handle before the handle goes
  uint64_t bytes = 0;   // received by the current transfer, not yet credited
  int body_ok = -1;     // -1 unknown, 1 when the current answer is 2xx, 0 otherwise
  double backoff = 0.0;
  double restart_at = 0.0;
  ProberClock *clock = nullptr;  // looked at between chunks while a latency request is out
  Cap *cap = nullptr;
};

size_t down_cb(char *, size_t size, size_t nmemb, void *userdata) {
  if (vl_cancelled()) return 0;
  Slot *slot = static_cast<Slot *>(userdata);
  // An error page is no download data: only bodies of 2xx answers count.
  if (slot->body_ok < 0) {
    long code = 0;
    curl_easy_getinfo(slot->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    slot->body_ok = code >= 200 && code < 300;
  }
  if (slot->body_ok) {
    // Past the cap every transfer holds still until the phase ends, so the overshoot is the
    // one chunk that crossed it.
    if (slot->cap->reached()) return CURL_WRITEFUNC_PAUSE;
    slot->bytes += size * nmemb;
    slot->cap->seen += size * nmemb;
  }
  if (slot->clock) slot->clock->check();
  return size * nmemb;
}

class Phase {
 public:
  Phase(Run &run, const DownloadPlan &plan, DownloadOutcome *out)
      : run_(run), plan_(plan), out_(out), multi_(run.multi.get()) {}
  Phase(const Phase &) = delete;
  Phase &operator=(const Phase &) = delete;

  int run();

 private:
  bool start();
  void aim(Slot &slot, int index) {
    const Discovery &d = run_.found;
    curl_easy_setopt(slot.easy.get(), CURLOPT_URL, d.targets[index % d.count].url);
    curl_easy_setopt(slot.easy.get(), CURLOPT_RANGE, kDownloadRange);
    slot.body_ok = -1;
    slot.transfer.attach(multi_, slot.easy.get());
  }
  void finished(CURLMsg *msg, double now);
  void restart_waiting(double now);
  bool tick(double now);  // true when the rate is stable
  uint64_t seen() const {
    uint64_t s = total_;
    for (int i = 0; i < n_; i++) s += slots_[i].bytes;
    return s;
  }

  Run &run_;
  const DownloadPlan &plan_;
  DownloadOutcome *out_;
  CURLM *multi_;
  Slot slots_[kMaxSlots];
  int n_ = 0;
  uint64_t total_ = 0;
  FailureWays failed_;  // how the finished transfers that brought nothing ended
  Cap cap_;

  LoadedProber prober_;

  double last_tick_ = 0.0;
  uint64_t last_seen_ = 0;
  double smoothed_ = 0.0;
  std::vector<RateSample> trace_;
  std::vector<Estimate> estimates_;
};

bool Phase::start() {
  const Discovery &d = run_.found;
  n_ = plan_.slots;
  cap_.limit = plan_.max_bytes;
  for (int i = 0; i < n_; i++) {
    Slot &slot = slots_[i];
    slot.cap = &cap_;
    slot.easy.reset(curl_easy_init());
    if (!slot.easy) {
      set_last_error(VELOMET_ERR_INTERNAL, "curl_easy_init failed");
      return false;
    }
    CURL *h = slot.easy.get();
    vl_setup_transfer(run_, h, kSlotTimeoutMs, kSlotConnectMs);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, down_cb);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &slot);
  }
  if (plan_.loaded_latency) {
    if (!prober_.open(run_, d.targets[run_.probe_target].url)) return false;
    for (int i = 0; i < n_; i++) slots_[i].clock = prober_.clock();
  }
  for (int i = 0; i < n_; i++) aim(slots_[i], i);
  return true;
}

void Phase::finished(CURLMsg *msg, double now) {
  if (prober_.finished(msg, now, &out_->loaded_ms)) return;
  for (int i = 0; i < n_; i++) {
    Slot &slot = slots_[i];
    if (!slot.transfer.is(msg->easy_handle)) continue;
    const uint64_t delivered = slot.bytes;
    total_ += slot.bytes;
    slot.bytes = 0;
    long code = 0;
    curl_easy_getinfo(slot.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    bool good =
        msg->data.result == CURLE_OK && code >= 200 && code < 300 && delivered >= kSubstantialBody;
    if (delivered == 0) failed_.add(msg->data.result, code);
    slot.transfer.detach();
    if (vl_cancelled() || now >= plan_.deadline) return;
    if (good) {
      slot.backoff = 0.0;
      aim(slot, i);
    } else {
      slot.backoff = vl_next_backoff(slot.backoff);
      slot.restart_at = now + slot.backoff;
    }
    return;
  }
}

void Phase::restart_waiting(double now) {
  for (int i = 0; i < n_; i++) {
    Slot &slot = slots_[i];
    if (!slot.transfer.attached() && slot.restart_at > 0.0 && now >= slot.restart_at) {
      slot.restart_at = 0.0;
      aim(slot, i);
    }
  }
}

bool Phase::tick(double now) {
  double dt = now - last_tick_;
  if (dt < kTickSeconds || vl_cancelled()) return false;
  // The live rate counts bytes as they arrive, not only those of finished transfers.
  uint64_t s = seen();
  double inst = static_cast<double>(static_cast<int64_t>(s - last_seen_)) * 8.0 / (dt * 1e6);
  if (inst < 0.0) inst = 0.0;
  smoothed_ = vl_smooth(smoothed_, inst);
  last_tick_ = now;
  last_seen_ = s;
  vl_report(run_, "download", vl_download_percent(now, plan_.base, plan_.deadline), smoothed_);
  trace_.push_back({now - plan_.base, s});
  if (!plan_.stable_stop) return false;
  Headline h = vl_headline(trace_);
  estimates_.push_back({now - plan_.base, h.mbps, h.ramped, h.recent});
  return now >= plan_.min_end && vl_is_stable(estimates_);
}

int Phase::run() {
  out_->end = vl_now();
  if (!start()) return -1;
  const double cpu0 = thread_cpu_seconds(), wall0 = vl_now();
  last_tick_ = vl_now();
  trace_.reserve(static_cast<size_t>((plan_.deadline - plan_.base) / kTickSeconds) + 16);
  estimates_.reserve(trace_.capacity());
  trace_.push_back({last_tick_ - plan_.base, 0});
  vl_report(run_, "download", 30, 0.0);

  bool multi_failed = false;
  for (;;) {
    double now = vl_now();
    if (vl_cancelled()) break;
    if (now >= plan_.deadline) {
      out_->stop = "max";
      break;
    }
    int running = 0;
    CURLMcode mc = g_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      set_last_error(VELOMET_ERR_INTERNAL, "curl_multi_perform: %s", curl_multi_strerror(mc));
      multi_failed = true;
      break;
    }
    int queued = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) finished(msg, vl_now());
    }
    if (cap_.reached()) {
      out_->stop = "bytes";
      break;
    }
    now = vl_now();
    if (now < plan_.deadline && !vl_cancelled()) {
      restart_waiting(now);
      prober_.send(multi_, now);
    }
    if (tick(now)) {
      out_->stop = "stable";
      break;
    }
    if (!vl_cancelled() && vl_now() < plan_.deadline) {
      // Waits also while every slot is backing off, so the loop never spins.
      curl_multi_poll(multi_, nullptr, 0, kWaitMs, nullptr);
      prober_.check();
    }
  }
  out_->end = vl_now();
  // The loop's thread busy nearly all the phase: the client set the pace, not the network.
  const double cpu1 = thread_cpu_seconds();
  if (cpu0 >= 0.0 && cpu1 >= 0.0 && out_->end - wall0 > 0.5) {
    out_->client_limited = cpu1 - cpu0 >= kClientLimitedShare * (out_->end - wall0);
  }
  // Transfers cut off at the stop still count what they received; after a multi error the
  // handles' counts are not trusted.
  if (!multi_failed) total_ = seen();
  for (int i = 0; i < n_; i++) {
    slots_[i].bytes = 0;
    slots_[i].transfer.detach();
  }
  if (multi_failed) {
    // The trace counted bytes in flight, which are not credited now: rates taken from it would
    // outrun the credited count. Every rate then comes from that count over the whole phase.
    trace_.assign(1, {0.0, 0});
  }
  trace_.push_back({out_->end - plan_.base, total_});
  out_->bytes = total_;
  out_->headline = vl_headline(trace_);
  if (g_trace_hook) g_trace_hook(trace_);

  if (vl_cancelled()) {
    out_->stop = "cancelled";
    set_last_error(VELOMET_ERR_CANCELLED, "Cancelled by user");
    return -1;
  }
  if (multi_failed) {
    out_->stop = "error";
    return -1;
  }
  if (total_ == 0) {
    out_->stop = "error";
    set_last_error(failed_.code(), "Download phase: zero bytes received from OCA targets%s",
                   failed_.reason());
    return -1;
  }
  return 0;
}

}  // namespace

int vl_download(Run &run, const DownloadPlan &plan, DownloadOutcome *out) {
  Phase phase(run, plan, out);
  return phase.run();
}

}  // namespace velomet
