// Download phase.
#include "download.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "endpoints.h"
#include "handles.h"
#include "http1_pipe.h"
#include "http2_pipe.h"
#include "loaded_probe.h"
#include "pipeline.h"
#include "seam.h"
#include "state.h"
#include "transfer.h"
#include "util.h"

namespace velomet {

namespace {

constexpr double kTickSeconds = 0.1;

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

using Cap = ByteCap;

// One parallel transfer. Restarted at once after a 2xx answer with a substantial body; after a
// failure or a short answer it waits, so that no target can make the loop spin (a 2xx answer
// restarts at once only with a substantial body). While the phase asks ranges ahead, the slot's
// ranges go over its Pipe instead of its libcurl transfer. Touched by its
// crew's thread alone, but for `target` and `flight`, which other crews read when they move.
struct Slot {
  CurlEasy easy;
  Attachment transfer;  // after the handle: leaves the multi handle before the handle goes
  std::unique_ptr<Pipe> pipe;
  std::atomic<int> target{0};       // index into the run's targets
  uint64_t bytes = 0;               // received by the current transfer, not yet credited (a pipe's
                                    // own count is in pipe->in_flight())
  std::atomic<uint64_t> flight{0};  // in_flight() as of its crew's last turn
  bool carried = false;             // some transfer of this slot brought data
  int body_ok = -1;                 // -1 unknown, 1 when the current answer is 2xx, 0 otherwise
  double backoff = 0.0;
  double restart_at = 0.0;
  ProberClock *clock = nullptr;  // looked at between chunks while a latency request is out
  Cap *cap = nullptr;
  Trust trust = Trust::kGiven;
  uint64_t in_flight() const { return bytes + (pipe ? pipe->in_flight() : 0); }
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
    // one chunk that crossed it (one per worker thread).
    if (slot->cap->reached()) return CURL_WRITEFUNC_PAUSE;
    slot->bytes += size * nmemb;
    slot->cap->add(size * nmemb);
  }
  if (slot->clock) slot->clock->check();
  return size * nmemb;
}

// The most worker threads of a phase.
constexpr int kMaxCrews = kMaxThreads;

// The slots one thread drives on one multi handle: the run's own, on the calling thread, in the
// single loop; else a worker thread's, with a multi handle (and so a connection cache) of its
// own. Slot i belongs to crew i % crews.
struct Crew {
  CURLM *multi = nullptr;
  CurlMulti own;  // a worker's multi handle
  int slot[kMaxSlots];
  int count = 0;
  uint64_t total = 0;             // credited by its slots; read by others after the join
  std::atomic<uint64_t> seen{0};  // total plus its slots' in flight, as of its last turn
  ThreadTimes busy0, busy1;       // a worker's own times at its start and end
  double wall0 = 0.0, wall1 = 0.0;
  std::thread thread;
};

class Phase {
 public:
  Phase(Run &run, const DownloadPlan &plan, DownloadOutcome *out)
      : run_(run), plan_(plan), out_(out), multi_(run.multi.get()) {}
  ~Phase() { halt(); }
  Phase(const Phase &) = delete;
  Phase &operator=(const Phase &) = delete;

  int run();

 private:
  bool start();
  // Stops the workers and joins them: no thread outlives the phase.
  void halt() {
    stop_.store(true);
    for (int w = 0; w < crew_count_; w++) {
      Crew &c = crews_[w];
      if (!c.thread.joinable()) continue;
      curl_multi_wakeup(c.multi);
      c.thread.join();
    }
  }
  bool halted(double now) const {
    return stop_.load(std::memory_order_relaxed) || vl_cancelled() || now >= plan_.deadline ||
           cap_.reached();
  }
  void aim(Crew &c, Slot &slot, int target);
  bool turn(Crew &c);  // false after a failed multi call
  void work(Crew &c);  // a worker thread's loop
  void finished(Crew &c, CURLMsg *msg, double now);
  void after_end(Crew &c, Slot &slot, bool again, double now);
  void serve_pipes(Crew &c, double now);
  void give_up(const char *why);
  void leave_pipes(Crew &c);
  void credit_pipe(Crew &c, Slot &slot);
  void fail_multi(CURLMcode mc);
  int wait_fds(Crew &c, curl_waitfd *fds, int max, bool *busy);
  // With mu_ held.
  int move_from(int target) const;
  bool delivering(int target) const {
    if (delivered_[target]) return true;
    for (int i = 0; i < n_; i++)
      if (slots_[i].target == target && slots_[i].flight.load(std::memory_order_relaxed) > 0)
        return true;
    return false;
  }
  void restart_waiting(Crew &c, double now);
  void publish(Crew &c) {
    uint64_t s = c.total;
    for (int k = 0; k < c.count; k++) {
      Slot &slot = slots_[c.slot[k]];
      const uint64_t f = slot.in_flight();
      slot.flight.store(f, std::memory_order_relaxed);
      s += f;
    }
    c.seen.store(s, std::memory_order_relaxed);
  }
  bool tick(double now);  // true when the rate is stable
  uint64_t seen() const {
    uint64_t s = 0;
    for (int w = 0; w < crew_count_; w++) s += crews_[w].seen.load(std::memory_order_relaxed);
    return s;
  }

  Run &run_;
  const DownloadPlan &plan_;
  DownloadOutcome *out_;
  CURLM *multi_;
  Crew crews_[kMaxCrews];  // before the slots: their multi handles outlive the slots' handles
  int crew_count_ = 1;
  bool threaded_ = false;  // the crews run on worker threads
  Slot slots_[kMaxSlots];
  int n_ = 0;
  Cap cap_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> pipelining_{false};  // the slots ask their ranges ahead on pipes
  bool http2_ = false;                   // as HTTP/2 streams, else as pipelined HTTP/1.1
  std::atomic<bool> load_asked_{false};  // a range was asked for
  std::atomic<int> ahead_{0};            // ranges asked ahead by pipes gone
  std::atomic<bool> multi_failed_{false};

  // What the crews share when they end transfers: the failures, the targets' records, the
  // retries on the bundle (which change the run's trust), why pipelining ended.
  std::mutex mu_;
  FailureWays failed_;           // how the finished transfers that brought nothing ended
  int fails_[kMaxTargets] = {};  // a target's finished transfers in a row that brought nothing
  bool delivered_[kMaxTargets] = {};
  const char *gave_up_ = nullptr;  // why the phase went back to libcurl's transfers
  char multi_error_[256] = "";

  LoadedProber prober_;

  double last_tick_ = 0.0;
  uint64_t last_seen_ = 0;
  double smoothed_ = 0.0;
  std::vector<RateSample> trace_;
  std::vector<Estimate> estimates_;

  std::unique_ptr<RpmProbe> rpm_;  // with plan.responsiveness
};

void Phase::aim(Crew &c, Slot &slot, int target) {
  slot.target = target;
  if (pipelining_) {
    if (!slot.pipe) {
      if (http2_) {
        slot.pipe = std::make_unique<Http2Pipe>();
      } else {
        slot.pipe = std::make_unique<Http1Pipe>();
      }
    }
    if (slot.pipe->open(run_, run_.found.targets[target].url, plan_.responsiveness)) return;
    give_up("no handle");
    credit_pipe(c, slot);
  }
  load_asked_ = true;
  curl_easy_setopt(slot.easy.get(), CURLOPT_URL, run_.found.targets[target].url);
  curl_easy_setopt(slot.easy.get(), CURLOPT_RANGE, kDownloadRange);
  slot.body_ok = -1;
  slot.transfer.attach(c.multi, slot.easy.get());
}

bool Phase::start() {
  const Discovery &d = run_.found;
  n_ = plan_.slots;
  cap_.limit = plan_.max_bytes;
  // The targets of a run are one fleet: where one answered the probe over HTTP/2, every slot
  // asks its ranges ahead as streams; a target that then answers over HTTP/1.1 sends the
  // phase back to libcurl's transfers.
  for (int t = 0; t < d.count; t++) http2_ = http2_ || run_.http2[t];
  pipelining_ = g_pipelining;
  const int threads = g_download_threads > 0 ? g_download_threads : plan_.threads;
  threaded_ = threads > 1 && n_ > 1;
  crew_count_ = threaded_ ? std::min(std::min(threads, kMaxCrews), n_) : 1;
  for (int w = 0; w < crew_count_; w++) {
    Crew &c = crews_[w];
    c.multi = multi_;
    if (!threaded_) continue;
    c.own.reset(curl_multi_init());
    if (!c.own) {
      set_last_error(VELOMET_ERR_INTERNAL, "curl_multi_init failed");
      return false;
    }
    // As the run's: slots never share a connection.
    curl_multi_setopt(c.own.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
    c.multi = c.own.get();
  }
  for (int i = 0; i < n_; i++) {
    Slot &slot = slots_[i];
    Crew &c = crews_[i % crew_count_];
    c.slot[c.count++] = i;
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
    // The chunks of the calling thread's own loop only: the clock is that thread's.
    if (!threaded_)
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
  for (int i = 0; i < n_; i++) aim(crews_[i % crew_count_], slots_[i], order[i % d.count]);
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

void Phase::finished(Crew &c, CURLMsg *msg, double now) {
  // The message does not outlive the removal of its handle.
  if (!threaded_ && rpm_ && rpm_->finished(msg)) return;
  const CURLcode rc = msg->data.result;
  if (!threaded_ && prober_.finished(run_, msg, now, &out_->loaded_ms, &out_->loaded_at)) return;
  for (int k = 0; k < c.count; k++) {
    Slot &slot = slots_[c.slot[k]];
    if (!slot.transfer.is(msg->easy_handle)) continue;
    const uint64_t delivered = slot.bytes;
    c.total += slot.bytes;
    slot.bytes = 0;
    long code = 0;
    curl_easy_getinfo(slot.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    bool good = rc == CURLE_OK && code >= 200 && code < 300 && delivered >= kSubstantialBody;
    if (delivered > 0) slot.carried = true;
    slot.transfer.detach();
    bool retry = false;
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (delivered > 0) {
        fails_[slot.target] = 0;
        delivered_[slot.target] = true;
      }
      // A handshake that failed on the system's directory starts again at once on the bundle.
      retry = vl_retry_on_bundle(run_, slot.easy.get(), rc, &slot.trust);
      if (delivered == 0 && !retry) {
        failed_.add(rc, code);
        fails_[slot.target]++;
      }
    }
    if (good) slot.backoff = 0.0;
    after_end(c, slot, good || retry, now);
    return;
  }
}

// What follows a slot's transfer (or a pipe's connection) that ended: a restart at once when
// it went well or is retried on the bundle, else after the back-off; off a target that failed
// twice in a row.
void Phase::after_end(Crew &c, Slot &slot, bool again, double now) {
  if (vl_cancelled() || now >= plan_.deadline) return;
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (fails_[slot.target] >= 2) slot.target = move_from(slot.target);
  }
  if (again) {
    aim(c, slot, slot.target);
  } else {
    slot.backoff = vl_next_backoff(slot.backoff);
    slot.restart_at = now + slot.backoff;
  }
}

void Phase::credit_pipe(Crew &c, Slot &slot) {
  const uint64_t b = slot.pipe->in_flight();
  c.total += b;
  if (b > 0) {
    slot.carried = true;
    std::lock_guard<std::mutex> hold(mu_);
    fails_[slot.target] = 0;
    delivered_[slot.target] = true;
  }
  ahead_ += slot.pipe->ahead();
  slot.pipe.reset();
}

// The first sign that a target does not take pipelined requests as asked: every crew takes its
// slots back to libcurl's transfers at its next turn, for the rest of the phase.
void Phase::give_up(const char *why) {
  bool was = true;
  if (!pipelining_.compare_exchange_strong(was, false)) return;
  std::lock_guard<std::mutex> hold(mu_);
  gave_up_ = why;
}

// A crew's pipes after pipelining ended: their bytes so far credited, the slots on libcurl's
// transfers (a slot backing off restarts when its pause ends).
void Phase::leave_pipes(Crew &c) {
  const double now = vl_now();
  for (int k = 0; k < c.count; k++) {
    Slot &slot = slots_[c.slot[k]];
    if (!slot.pipe) continue;
    credit_pipe(c, slot);
    if (slot.restart_at <= 0.0 && !vl_cancelled() && now < plan_.deadline) {
      aim(c, slot, slot.target);
    }
  }
}

void Phase::serve_pipes(Crew &c, double now) {
  for (int k = 0; k < c.count && pipelining_; k++) {
    Slot &slot = slots_[c.slot[k]];
    if (!slot.pipe || slot.restart_at > 0.0) continue;
    const PipeTurn t = slot.pipe->service(now, &cap_, slot.clock);
    if (slot.pipe->asked()) load_asked_ = true;
    if (t.answers > 0) {
      const uint64_t b = slot.pipe->take_answered();
      c.total += b;
      if (b > 0) {
        slot.carried = true;
        slot.backoff = 0.0;
        std::lock_guard<std::mutex> hold(mu_);
        fails_[slot.target] = 0;
        delivered_[slot.target] = true;
      }
    }
    if (t.connect_failed) {
      // As a libcurl transfer that failed before its first byte.
      load_asked_ = true;
      bool retry = false;
      {
        std::lock_guard<std::mutex> hold(mu_);
        retry = vl_retry_on_bundle(run_, slot.pipe->easy(), t.rc, slot.pipe->trust());
        if (!retry) {
          failed_.add(t.rc, 0);
          fails_[slot.target]++;
        }
      }
      if (retry) {
        if (!slot.pipe->reconnect()) give_up("no handle");
        continue;
      }
      after_end(c, slot, false, now);
    } else if (t.trouble != PipeTrouble::kNone) {
      give_up(vl_pipe_trouble_name(t.trouble));
    }
  }
  if (!pipelining_) leave_pipes(c);
}

int Phase::wait_fds(Crew &c, curl_waitfd *fds, int max, bool *busy) {
  int k = 0;
  *busy = false;
  for (int j = 0; j < c.count; j++) {
    Slot &slot = slots_[c.slot[j]];
    if (!slot.pipe || slot.restart_at > 0.0) continue;
    *busy = *busy || slot.pipe->busy();
    k += slot.pipe->wait_fds(fds + k, max - k);
  }
  return k;
}

void Phase::restart_waiting(Crew &c, double now) {
  for (int k = 0; k < c.count; k++) {
    Slot &slot = slots_[c.slot[k]];
    if (!slot.transfer.attached() && slot.restart_at > 0.0 && now >= slot.restart_at) {
      slot.restart_at = 0.0;
      aim(c, slot, slot.target);
    }
  }
}

void Phase::fail_multi(CURLMcode mc) {
  std::lock_guard<std::mutex> hold(mu_);
  if (!multi_failed_) {
    snprintf(multi_error_, sizeof multi_error_, "curl_multi_perform: %s", curl_multi_strerror(mc));
  }
  multi_failed_ = true;
}

// One turn of a crew: its multi handle performs, its ended transfers restart or back off, its
// pipes are served, and what it received is published for the calling thread.
bool Phase::turn(Crew &c) {
  int running = 0;
  const CURLMcode mc = g_multi_perform(c.multi, &running);
  if (mc != CURLM_OK) {
    fail_multi(mc);
    return false;
  }
  int queued = 0;
  while (CURLMsg *msg = curl_multi_info_read(c.multi, &queued)) {
    if (msg->msg == CURLMSG_DONE) finished(c, msg, vl_now());
  }
  if (pipelining_) {
    serve_pipes(c, vl_now());
  } else {
    leave_pipes(c);
  }
  const double now = vl_now();
  if (!halted(now)) restart_waiting(c, now);
  publish(c);
  return true;
}

void Phase::work(Crew &c) {
  c.busy0 = thread_times();
  c.wall0 = vl_now();
  // Nothing may leave a thread's function: an allocation that fails ends the phase as a failed
  // multi call would, with the calling thread's error.
  try {
    while (!halted(vl_now())) {
      if (!turn(c)) break;
      if (halted(vl_now())) break;
      curl_waitfd fds[kMaxSlots * 4];
      bool busy = false;
      const int k = wait_fds(c, fds, kMaxSlots * 4, &busy);
      curl_multi_poll(c.multi, fds, static_cast<unsigned>(k), busy ? 0 : kWaitMs, nullptr);
    }
  } catch (const std::exception &) {
    std::lock_guard<std::mutex> hold(mu_);
    if (!multi_failed_) snprintf(multi_error_, sizeof multi_error_, "Out of memory");
    multi_failed_ = true;
  }
  c.busy1 = thread_times();
  c.wall1 = vl_now();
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
  if (threaded_) {
    try {
      for (int w = 0; w < crew_count_; w++) {
        Crew &c = crews_[w];
        c.thread = std::thread([this, &c] { work(c); });
      }
    } catch (const std::system_error &) {
      halt();
      set_last_error(VELOMET_ERR_INTERNAL, "The download's worker threads could not start");
      out_->stop = "error";
      return -1;
    }
  }
  vl_report(run_, "download", 30, 0.0);

  for (;;) {
    double now = vl_now();
    if (vl_cancelled()) break;
    if (now >= plan_.deadline) {
      out_->stop = "max";
      break;
    }
    if (threaded_) {
      // The calling thread's own transfers: the latency and responsiveness probes.
      int running = 0;
      const CURLMcode mc = g_multi_perform(multi_, &running);
      if (mc != CURLM_OK) {
        fail_multi(mc);
        break;
      }
      int queued = 0;
      while (CURLMsg *msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        if (rpm_ && rpm_->finished(msg)) continue;
        prober_.finished(run_, msg, vl_now(), &out_->loaded_ms, &out_->loaded_at);
      }
      if (multi_failed_) break;
    } else if (!turn(crews_[0])) {
      break;
    }
    if (cap_.reached()) {
      out_->stop = "bytes";
      break;
    }
    now = vl_now();
    if (now < plan_.deadline && !vl_cancelled()) {
      // Latency under load once the load is asked for: a pipe's first range waits for its
      // handshake, and the prober's request must not overtake it.
      if (load_asked_) prober_.send(multi_, now);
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
      const int k = threaded_ ? 0 : wait_fds(crews_[0], fds, kMaxSlots * 4, &busy);
      curl_multi_poll(multi_, fds, static_cast<unsigned>(k), busy ? 0 : kWaitMs, nullptr);
      prober_.check();
    }
  }
  out_->end = vl_now();
  halt();
  const bool multi_failed = multi_failed_;
  if (multi_failed) set_last_error(VELOMET_ERR_INTERNAL, "%s", multi_error_);
  // The loop's thread busy nearly all the phase: the client set the pace, not the network.
  // With worker threads, any of them, or the calling thread.
  out_->client_limited =
      vl_client_limited(vl_busy_seconds(busy0, thread_times()), out_->end - wall0);
  for (int w = 0; threaded_ && w < crew_count_; w++) {
    const Crew &c = crews_[w];
    out_->client_limited = out_->client_limited ||
                           vl_client_limited(vl_busy_seconds(c.busy0, c.busy1), c.wall1 - c.wall0);
  }
  // Transfers cut off at the stop still count what they received; after a multi error the
  // handles' counts are not trusted.
  uint64_t total = 0;
  for (int w = 0; w < crew_count_; w++) total += crews_[w].total;
  for (int i = 0; i < n_; i++) {
    Slot &slot = slots_[i];
    const uint64_t f = slot.in_flight();
    if (!multi_failed) total += f;
    if (f > 0 && !multi_failed) slot.carried = delivered_[slot.target] = true;
    if (slot.carried) out_->connections++;
    slot.bytes = 0;
    slot.transfer.detach();
    if (slot.pipe) ahead_ += slot.pipe->ahead();
    slot.pipe.reset();
  }
  if (g_pipeline_hook) g_pipeline_hook(ahead_, gave_up_);
  if (multi_failed) {
    // The trace counted bytes in flight, which are not credited now: rates taken from it would
    // outrun the credited count. Every rate then comes from that count over the whole phase.
    trace_.assign(1, {0.0, 0});
  }
  trace_.push_back({out_->end - plan_.base, total});
  out_->bytes = total;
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
  if (total == 0) {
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
