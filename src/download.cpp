// Download phase.
#include "download.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "endpoints.h"
#include "handles.h"
#include "loaded_probe.h"
#include "pipeline.h"
#include "seam.h"
#include "state.h"
#include "transfer.h"
#include "util.h"

namespace velomet {

namespace {

constexpr double kTickSeconds = 0.1;

// A 2xx transfer restarts at once only when it carried at least this much (well under the
// range asked): an empty or one-byte answer restarted at once would be asked thousands of times
// a second.
constexpr uint64_t kSubstantialBody = 1u << 20;

// The calling thread's CPU time, and its time on and waiting for a CPU where the kernel keeps
// schedstat (CONFIG_SCHED_INFO); the figures it lacks stay below 0.
ThreadTimes thread_times() {
  ThreadTimes t;
  rusage ru{};
#ifdef RUSAGE_THREAD
  const int who = RUSAGE_THREAD;
#else
  const int who = RUSAGE_SELF;
#endif
  if (getrusage(who, &ru) == 0) {
    const auto secs = [](const timeval &tv) {
      return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
    };
    t.cpu = secs(ru.ru_utime) + secs(ru.ru_stime);
  }
  const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char text[128];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n > 0) {
      text[n] = '\0';
      vl_parse_schedstat(text, &t);
    }
  }
  return t;
}

// The phase's byte cap, counted as payload arrives.
struct Cap {
  uint64_t limit = 0;  // 0: none
  uint64_t seen = 0;
  bool reached() const { return limit != 0 && seen >= limit; }
};

// One parallel transfer. Restarted at once after a 2xx answer with a substantial body; after a
// failure or a short answer it waits, so that no target can make the loop spin. While the phase
// pipelines, the slot's ranges go over its Pipe instead of its libcurl transfer.
struct Slot {
  CurlEasy easy;
  Attachment transfer;  // after the handle: leaves the multi handle before the handle goes
  std::unique_ptr<Pipe> pipe;
  int target = 0;        // index into the run's targets
  uint64_t bytes = 0;    // received by the current transfer, not yet credited (a pipe's own
                         // count is in pipe->in_flight())
  bool carried = false;  // some transfer of this slot brought data
  int body_ok = -1;      // -1 unknown, 1 when the current answer is 2xx, 0 otherwise
  double backoff = 0.0;
  double restart_at = 0.0;
  ProberClock *clock = nullptr;  // looked at between chunks while a latency request is out
  Cap *cap = nullptr;
  Trust trust = Trust::kGiven;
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
  void aim(Slot &slot, int target) {
    slot.target = target;
    if (pipelining_) {
      if (!slot.pipe) slot.pipe = std::make_unique<Pipe>();
      if (slot.pipe->open(run_, run_.found.targets[target].url, plan_.responsiveness)) return;
      give_up("no handle");
    }
    curl_easy_setopt(slot.easy.get(), CURLOPT_URL, run_.found.targets[target].url);
    curl_easy_setopt(slot.easy.get(), CURLOPT_RANGE, kDownloadRange);
    slot.body_ok = -1;
    slot.transfer.attach(multi_, slot.easy.get());
  }
  void finished(CURLMsg *msg, double now);
  void after_end(Slot &slot, bool again, double now);
  void serve_pipes(double now);
  void give_up(const char *why);
  bool load_asked() {
    if (load_asked_ || !pipelining_) return true;
    for (int i = 0; i < n_; i++) {
      const Slot &s = slots_[i];
      if (!s.pipe || s.pipe->asked() || s.restart_at > 0.0) load_asked_ = true;
    }
    return load_asked_;
  }
  void credit_pipe(Slot &slot);
  int wait_fds(curl_waitfd *fds, int max, bool *busy);
  int move_from(int target) const;
  bool delivering(int target) const {
    if (delivered_[target]) return true;
    for (int i = 0; i < n_; i++)
      if (slots_[i].target == target && in_flight(slots_[i]) > 0) return true;
    return false;
  }
  void restart_waiting(double now);
  bool tick(double now);  // true when the rate is stable
  static uint64_t in_flight(const Slot &slot) {
    return slot.bytes + (slot.pipe ? slot.pipe->in_flight() : 0);
  }
  uint64_t seen() const {
    uint64_t s = total_;
    for (int i = 0; i < n_; i++) s += in_flight(slots_[i]);
    return s;
  }

  Run &run_;
  const DownloadPlan &plan_;
  DownloadOutcome *out_;
  CURLM *multi_;
  Slot slots_[kMaxSlots];
  int n_ = 0;
  uint64_t total_ = 0;
  FailureWays failed_;           // how the finished transfers that brought nothing ended
  int fails_[kMaxTargets] = {};  // a target's finished transfers in a row that brought nothing
  bool delivered_[kMaxTargets] = {};
  Cap cap_;
  bool pipelining_ = false;
  bool load_asked_ = false;
  const char *gave_up_ = nullptr;  // why the phase went back to libcurl's transfers
  int ahead_ = 0;                  // ranges asked ahead by pipes gone

  LoadedProber prober_;

  double last_tick_ = 0.0;
  uint64_t last_seen_ = 0;
  double smoothed_ = 0.0;
  std::vector<RateSample> trace_;
  std::vector<Estimate> estimates_;

  std::unique_ptr<RpmProbe> rpm_;  // with plan.responsiveness
};

bool Phase::start() {
  const Discovery &d = run_.found;
  n_ = plan_.slots;
  cap_.limit = plan_.max_bytes;
  // The targets of a run are one fleet: one that answered the probe over HTTP/2 is asked
  // through libcurl, and so are the others.
  pipelining_ = g_pipelining;
  for (int t = 0; t < d.count; t++) pipelining_ = pipelining_ && !run_.http2[t];
  for (int i = 0; i < n_; i++) {
    Slot &slot = slots_[i];
    slot.cap = &cap_;
    slot.easy.reset(curl_easy_init());
    if (!slot.easy) {
      set_last_error(VELOMET_ERR_INTERNAL, "curl_easy_init failed");
      return false;
    }
    CURL *h = slot.easy.get();
    slot.trust = vl_setup_transfer(run_, h, kSlotTimeoutMs, kSlotConnectMs);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, down_cb);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &slot);
    if (plan_.responsiveness) vl_watch_load_sockets(run_, h);
  }
  if (plan_.loaded_latency) {
    if (!prober_.open(run_, d.targets[run_.probe_target].url)) return false;
    for (int i = 0; i < n_; i++) slots_[i].clock = prober_.clock();
  }
  if (plan_.responsiveness) {
    rpm_ = std::make_unique<RpmProbe>(run_, multi_, plan_.base);
    if (!rpm_->start()) return false;
  }
  // Targets the probe measured first, then those it saw no failure of, then the rest: a slot
  // starts on a dead target only when the live ones are taken.
  int order[kMaxTargets], k = 0;
  for (int group = 0; group < 3; group++) {
    for (int t = 0; t < d.count; t++) {
      const int g = run_.measured[t] ? 0 : run_.fails[t] == 0 ? 1 : 2;
      if (g == group) order[k++] = t;
    }
  }
  for (int t = 0; t < d.count; t++) fails_[t] = run_.fails[t];
  for (int i = 0; i < n_; i++) aim(slots_[i], order[i % d.count]);
  return true;
}

// A target that failed twice in a row with nothing: the slot moves to a target that delivers,
// the least busy one, else to one the probe measured; it stays when there is none.
int Phase::move_from(int target) const {
  const Discovery &d = run_.found;
  int best = -1, best_load = 0;
  for (int pass = 0; pass < 2 && best < 0; pass++) {
    for (int t = 0; t < d.count; t++) {
      if (t == target || fails_[t] >= 2) continue;
      if (pass == 0 ? !delivering(t) : !run_.measured[t]) continue;
      int load = 0;
      for (int i = 0; i < n_; i++) load += slots_[i].target == t;
      if (best < 0 || load < best_load) {
        best = t;
        best_load = load;
      }
    }
  }
  return best < 0 ? target : best;
}

void Phase::finished(CURLMsg *msg, double now) {
  // The message does not outlive the removal of its handle.
  if (rpm_ && rpm_->finished(msg)) return;
  const CURLcode rc = msg->data.result;
  if (prober_.finished(run_, msg, now, &out_->loaded_ms, &out_->loaded_at)) return;
  for (int i = 0; i < n_; i++) {
    Slot &slot = slots_[i];
    if (!slot.transfer.is(msg->easy_handle)) continue;
    const uint64_t delivered = slot.bytes;
    total_ += slot.bytes;
    slot.bytes = 0;
    long code = 0;
    curl_easy_getinfo(slot.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    bool good = rc == CURLE_OK && code >= 200 && code < 300 && delivered >= kSubstantialBody;
    if (delivered > 0) {
      fails_[slot.target] = 0;
      delivered_[slot.target] = true;
      slot.carried = true;
    }
    slot.transfer.detach();
    // A handshake that failed on the system's directory starts again at once on the bundle.
    const bool retry = vl_retry_on_bundle(run_, slot.easy.get(), rc, &slot.trust);
    if (delivered == 0 && !retry) {
      failed_.add(rc, code);
      fails_[slot.target]++;
    }
    if (good) slot.backoff = 0.0;
    after_end(slot, good || retry, now);
    return;
  }
}

// What follows a slot's transfer (or a pipe's connection) that ended: a restart at once when
// it went well or is retried on the bundle, else after the back-off; off a target that failed
// twice in a row.
void Phase::after_end(Slot &slot, bool again, double now) {
  if (vl_cancelled() || now >= plan_.deadline) return;
  if (fails_[slot.target] >= 2) slot.target = move_from(slot.target);
  if (again) {
    aim(slot, slot.target);
  } else {
    slot.backoff = vl_next_backoff(slot.backoff);
    slot.restart_at = now + slot.backoff;
  }
}

void Phase::credit_pipe(Slot &slot) {
  const uint64_t b = slot.pipe->in_flight();
  total_ += b;
  if (b > 0) {
    fails_[slot.target] = 0;
    delivered_[slot.target] = true;
    slot.carried = true;
  }
  ahead_ += slot.pipe->ahead();
  slot.pipe.reset();
}

// The first sign that a target does not take pipelined requests as asked: every slot goes back
// to libcurl's transfers for the rest of the phase, its bytes so far credited.
void Phase::give_up(const char *why) {
  if (!pipelining_) return;
  pipelining_ = false;
  gave_up_ = why;
  const double now = vl_now();
  for (int i = 0; i < n_; i++) {
    Slot &slot = slots_[i];
    if (!slot.pipe) continue;
    credit_pipe(slot);
    // A slot backing off restarts when its pause ends.
    if (slot.restart_at <= 0.0 && !vl_cancelled() && now < plan_.deadline) aim(slot, slot.target);
  }
}

void Phase::serve_pipes(double now) {
  for (int i = 0; i < n_ && pipelining_; i++) {
    Slot &slot = slots_[i];
    if (!slot.pipe || slot.restart_at > 0.0) continue;
    const uint64_t room = cap_.limit == 0           ? UINT64_MAX
                          : cap_.seen >= cap_.limit ? 0
                                                    : cap_.limit - cap_.seen;
    const PipeTurn t = slot.pipe->service(now, room, slot.clock);
    cap_.seen += t.body;
    if (t.answers > 0) {
      const uint64_t b = slot.pipe->take_answered();
      total_ += b;
      if (b > 0) {
        fails_[slot.target] = 0;
        delivered_[slot.target] = true;
        slot.carried = true;
        slot.backoff = 0.0;
      }
    }
    if (t.connect_failed) {
      // As a libcurl transfer that failed before its first byte.
      const bool retry = vl_retry_on_bundle(run_, slot.pipe->easy(), t.rc, slot.pipe->trust());
      if (retry) {
        if (!slot.pipe->reconnect()) give_up("no handle");
        continue;
      }
      failed_.add(t.rc, 0);
      fails_[slot.target]++;
      after_end(slot, false, now);
    } else if (t.trouble != PipeTrouble::kNone) {
      give_up(vl_pipe_trouble_name(t.trouble));
    }
  }
}

int Phase::wait_fds(curl_waitfd *fds, int max, bool *busy) {
  int k = 0;
  *busy = false;
  for (int i = 0; i < n_; i++) {
    Slot &slot = slots_[i];
    if (!slot.pipe || slot.restart_at > 0.0) continue;
    *busy = *busy || slot.pipe->busy();
    k += slot.pipe->wait_fds(fds + k, max - k);
  }
  return k;
}

void Phase::restart_waiting(double now) {
  for (int i = 0; i < n_; i++) {
    Slot &slot = slots_[i];
    if (!slot.transfer.attached() && slot.restart_at > 0.0 && now >= slot.restart_at) {
      slot.restart_at = 0.0;
      aim(slot, slot.target);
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
  if (rpm_) {
    rpm_->self_samples();
    const bool rpm_stable = rpm_->intervals(now, s);
    return plan_.stable_stop && now >= plan_.min_end && rpm_stable;
  }
  if (!plan_.stable_stop) return false;
  Headline h = vl_headline(trace_);
  estimates_.push_back({now - plan_.base, h.mbps, h.ramped, h.recent});
  return now >= plan_.min_end && vl_is_stable(estimates_);
}

int Phase::run() {
  out_->end = vl_now();
  if (!start()) return -1;
  const ThreadTimes busy0 = thread_times();
  const double wall0 = vl_now();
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
    if (pipelining_) serve_pipes(vl_now());
    if (cap_.reached()) {
      out_->stop = "bytes";
      break;
    }
    now = vl_now();
    if (now < plan_.deadline && !vl_cancelled()) {
      restart_waiting(now);
      // Latency under load once the load is asked for: a pipe's first range waits for its
      // handshake, and the prober's request must not overtake it.
      if (load_asked()) prober_.send(multi_, now);
      if (rpm_) rpm_->maybe_probe(now, seen());
    }
    if (tick(now)) {
      out_->stop = "stable";
      break;
    }
    if (!vl_cancelled() && vl_now() < plan_.deadline) {
      // Waits also while every slot is backing off, so the loop never spins; the pipes'
      // sockets wake it as libcurl's do. A pipe with bytes inside its TLS layer is served
      // again at once, libcurl's transfers then only looked at.
      curl_waitfd fds[kMaxSlots * 4];
      bool busy = false;
      const int k = pipelining_ ? wait_fds(fds, kMaxSlots * 4, &busy) : 0;
      curl_multi_poll(multi_, fds, static_cast<unsigned>(k), busy ? 0 : kWaitMs, nullptr);
      prober_.check();
    }
  }
  out_->end = vl_now();
  // The loop's thread busy nearly all the phase: the client set the pace, not the network.
  out_->client_limited =
      vl_client_limited(vl_busy_seconds(busy0, thread_times()), out_->end - wall0);
  // Transfers cut off at the stop still count what they received; after a multi error the
  // handles' counts are not trusted.
  if (!multi_failed) total_ = seen();
  for (int i = 0; i < n_; i++) {
    Slot &slot = slots_[i];
    if (in_flight(slot) > 0 && !multi_failed) slot.carried = delivered_[slot.target] = true;
    if (slot.carried) out_->connections++;
    slots_[i].bytes = 0;
    slots_[i].transfer.detach();
    if (slot.pipe) ahead_ += slot.pipe->ahead();
    slots_[i].pipe.reset();
  }
  if (g_pipeline_hook) g_pipeline_hook(ahead_, gave_up_);
  if (multi_failed) {
    // The trace counted bytes in flight, which are not credited now: rates taken from it would
    // outrun the credited count. Every rate then comes from that count over the whole phase.
    trace_.assign(1, {0.0, 0});
  }
  trace_.push_back({out_->end - plan_.base, total_});
  out_->bytes = total_;
  for (int t = 0; t < run_.found.count; t++) out_->used[t] = delivered_[t];
  out_->headline = vl_headline(trace_);
  if (g_trace_hook) g_trace_hook(trace_);
  if (rpm_) rpm_->outcome(&out_->rpm);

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
