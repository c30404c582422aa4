// Download phase.
#include "download.h"

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>

#include "endpoints.h"
#include "handles.h"
#include "probe.h"
#include "seam.h"
#include "state.h"
#include "transfer.h"
#include "util.h"

namespace velomet {

namespace {

constexpr double kTickSeconds = 0.1;
constexpr double kLoadedSpacing = 0.25;      // at most four latency requests a second
constexpr double kLoadedPause = 0.05;        // and a short pause after each
constexpr double kReadableCheck = 0.0002;    // how often the prober's socket is looked at
constexpr double kClientLimitedShare = 0.9;  // of one core, spent by the loop's thread

// A 2xx transfer restarts at once only when it carried at least this much (well under the
// range asked): an empty or one-byte answer restarted at once would be asked thousands of times
// a second.
constexpr uint64_t kSubstantialBody = 1u << 20;

// When the latency request's answer became readable. The loop can be busy with download data
// for milliseconds before libcurl reads the answer: its socket is looked at between the
// download's chunks, so the sample is the network's turnaround, not the loop's.
struct ProberClock {
  curl_socket_t fd = CURL_SOCKET_BAD;  // the prober's latest connection
  double sent = 0.0;                   // the request went out (libcurl's pre-request call)
  double readable = 0.0;               // the answer was first seen readable; 0: not yet
  double last_check = 0.0;
  // Called for every download chunk: the clock is read only while an answer is awaited.
  void check() {
    if (sent <= 0.0 || readable > 0.0 || fd == CURL_SOCKET_BAD) return;
    const double now = vl_now();
    if (now - last_check < kReadableCheck) return;
    last_check = now;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) readable = now;
  }
};

// The prober keeps a connection of its own, so the socket made for it is the one it reads.
int prober_socket(void *clock, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<ProberClock *>(clock)->fd = fd;
  return CURL_SOCKOPT_OK;
}

int prober_sending(void *clock, char *, char *, int, int) {
  ProberClock *c = static_cast<ProberClock *>(clock);
  c->sent = vl_now();
  c->readable = 0.0;
  return CURL_PREREQFUNC_OK;
}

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
  uint64_t bytes = 0;  // received by the current transfer, not yet credited
  int body_ok = -1;    // -1 unknown, 1 when the current answer is 2xx, 0 otherwise
  bool attached = false;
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

// "host:port:host:port" for `url`: a connection made with this connect-to entry is never handed
// to, or taken from, transfers without it, so latency requests keep a connection of their own.
std::string own_connection(const char *url) {
  std::string entry;
  CurlUrl u(curl_url());
  if (!u) return entry;
  char *host = nullptr, *port = nullptr;
  const bool ok = curl_url_set(u.get(), CURLUPART_URL, url, 0) == CURLUE_OK &&
                  curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                  curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  // Owned before anything below can throw.
  CurlText host_text(host), port_text(port);
  if (ok) {
    std::string hp = std::string(host) + ":" + port;
    entry = hp + ":" + hp;
  }
  return entry;
}

class Phase {
 public:
  Phase(Run &run, const DownloadPlan &plan, DownloadOutcome *out)
      : run_(run), plan_(plan), out_(out), multi_(run.multi.get()) {}
  ~Phase() {
    for (int i = 0; i < n_; i++) detach(slots_[i]);
    if (prober_attached_) curl_multi_remove_handle(multi_, prober_.get());
  }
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
    slot.attached = curl_multi_add_handle(multi_, slot.easy.get()) == CURLM_OK;
  }
  void detach(Slot &slot) {
    if (!slot.attached) return;
    curl_multi_remove_handle(multi_, slot.easy.get());
    slot.attached = false;
  }
  void finished(CURLMsg *msg, double now);
  void restart_waiting(double now);
  void probe_under_load(double now);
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

  CurlSlist connect_to_;  // outlives the prober's handle, which points at it
  CurlEasy prober_;
  std::unique_ptr<ProbeRequest> probe_;
  bool prober_attached_ = false;
  double prober_started_ = 0.0;
  double prober_next_ = 0.0;
  ProberClock clock_;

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
    if (plan_.loaded_latency) slot.clock = &clock_;
  }
  if (plan_.loaded_latency) {
    prober_.reset(curl_easy_init());
    if (!prober_) {
      set_last_error(VELOMET_ERR_INTERNAL, "curl_easy_init failed");
      return false;
    }
    probe_ = std::make_unique<ProbeRequest>(run_, prober_.get(), d.targets[run_.probe_target].url);
    std::string own = own_connection(d.targets[run_.probe_target].url);
    if (!own.empty()) {
      curl_slist *to = curl_slist_append(nullptr, own.c_str());
      connect_to_.reset(to);
      curl_easy_setopt(prober_.get(), CURLOPT_CONNECT_TO, to);
    }
    curl_easy_setopt(prober_.get(), CURLOPT_SOCKOPTFUNCTION, prober_socket);
    curl_easy_setopt(prober_.get(), CURLOPT_SOCKOPTDATA, &clock_);
    curl_easy_setopt(prober_.get(), CURLOPT_PREREQFUNCTION, prober_sending);
    curl_easy_setopt(prober_.get(), CURLOPT_PREREQDATA, &clock_);
  }
  for (int i = 0; i < n_; i++) aim(slots_[i], i);
  return true;
}

void Phase::finished(CURLMsg *msg, double now) {
  if (prober_attached_ && msg->easy_handle == prober_.get()) {
    curl_multi_remove_handle(multi_, prober_.get());
    prober_attached_ = false;
    double ms = probe_->sample_ms(msg->data.result);
    // On a reused connection the sample ends when the answer became readable; on a new one
    // the handshake's own records could have made the socket readable, so libcurl's time
    // stands.
    long connects = 1;
    curl_easy_getinfo(prober_.get(), CURLINFO_NUM_CONNECTS, &connects);
    const double seen_ms = (clock_.readable - clock_.sent) * 1000.0;
    if (ms > 0.0 && connects == 0 && clock_.readable > 0.0 && seen_ms > 0.05 && seen_ms < ms) {
      ms = seen_ms;
    }
    clock_.sent = 0.0;
    if (ms > 0.0 && !vl_cancelled()) out_->loaded_ms.push_back(ms);
    prober_next_ = std::max(prober_started_ + kLoadedSpacing, now + kLoadedPause);
    return;
  }
  for (int i = 0; i < n_; i++) {
    Slot &slot = slots_[i];
    if (!slot.attached || slot.easy.get() != msg->easy_handle) continue;
    const uint64_t delivered = slot.bytes;
    total_ += slot.bytes;
    slot.bytes = 0;
    long code = 0;
    curl_easy_getinfo(slot.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    bool good =
        msg->data.result == CURLE_OK && code >= 200 && code < 300 && delivered >= kSubstantialBody;
    if (delivered == 0) failed_.add(msg->data.result, code);
    detach(slot);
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
    if (!slot.attached && slot.restart_at > 0.0 && now >= slot.restart_at) {
      slot.restart_at = 0.0;
      aim(slot, i);
    }
  }
}

void Phase::probe_under_load(double now) {
  if (!probe_ || prober_attached_ || now < prober_next_) return;
  probe_->reset();
  prober_attached_ = curl_multi_add_handle(multi_, prober_.get()) == CURLM_OK;
  prober_started_ = now;
  if (!prober_attached_) prober_next_ = now + kLoadedSpacing;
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
      probe_under_load(now);
    }
    if (tick(now)) {
      out_->stop = "stable";
      break;
    }
    if (!vl_cancelled() && vl_now() < plan_.deadline) {
      // Waits also while every slot is backing off, so the loop never spins.
      curl_multi_poll(multi_, nullptr, 0, kWaitMs, nullptr);
      if (prober_attached_) clock_.check();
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
    detach(slots_[i]);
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
