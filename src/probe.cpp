// Latency probe: five small ranged requests, timed without connection set-up. A failed
// request hands the next one to the next target; a request that has no answer soon, or fails,
// asks the next targets too, so dead targets cost a head start each, not a time limit.
#include "probe.h"

#include <memory>

#include "endpoints.h"
#include "handles.h"
#include "rate.h"
#include "state.h"
#include "transfer.h"
#include "util.h"

namespace velomet {

namespace {

constexpr double kMinSampleMs = 0.05;
constexpr double kHeadStart = 0.5;  // s a request has before the next target is asked too
constexpr double kBudget = 8.0;     // s for the whole probe when the run set no deadline

}  // namespace

ProbeRequest::ProbeRequest(const Run &run, CURL *easy, const char *url) : easy_(easy) {
  trust_ = vl_setup_transfer(run, easy, kProbeTimeoutMs, kProbeConnectMs);
  curl_easy_setopt(easy, CURLOPT_URL, url);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, count_cb);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  reset();
}

void ProbeRequest::reset() {
  received_ = 0;
  curl_easy_setopt(easy_, CURLOPT_RANGE, kProbeRange);
}

// Probe bodies are only counted. A target that ignores the range would otherwise keep the probe
// reading its whole body: the transfer stops once more than the range has arrived.
size_t ProbeRequest::count_cb(char *, size_t size, size_t nmemb, void *self) {
  ProbeRequest *p = static_cast<ProbeRequest *>(self);
  p->received_ += size * nmemb;
  return p->received_ > kProbeBytes ? 0 : size * nmemb;
}

double ProbeRequest::sample_ms(CURLcode rc, FailureWays *failed) const {
  // A transfer stopped for sending more than the range still timed a whole answer.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && received_ > kProbeBytes)) {
    if (failed) failed->add(rc, 0);
    return -1.0;
  }
  // An error page is no sign of a working target.
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    if (failed) failed->add(CURLE_OK, status);
    return -1.0;
  }
  // Connection set-up (name, TCP, TLS) is not latency; zero on a reused connection.
  curl_off_t total_us = 0, setup_us = 0;
  curl_easy_getinfo(easy_, CURLINFO_TOTAL_TIME_T, &total_us);
  curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &setup_us);
  double ms = static_cast<double>(total_us - setup_us) / 1000.0;
  if (ms > kMinSampleMs) return ms;
  if (failed) failed->add_other();
  return -1.0;
}

namespace {

// One probe request's race: its handle per target, so a target's connection stays its own.
class Race {
 public:
  Race(Run &run, double deadline) : run_(run), deadline_(deadline) {}
  ~Race() { stop_all(); }
  Race(const Race &) = delete;
  Race &operator=(const Race &) = delete;

  // One probe request: to target `first`; while it has no answer after the head start, or once
  // a request has failed, the next targets are asked too, one at a time. The first sample ends
  // it (its target in `winner`); a negative value when every request failed, or at the
  // deadline or a cancel. false when a handle could not be made.
  bool attempt(int first, double *ms, int *winner);
  FailureWays &failed() { return failed_; }

 private:
  struct Racer {
    CurlEasy easy;
    std::unique_ptr<ProbeRequest> request;
    bool attached = false;
  };
  bool start(int t);
  void stop_all() {
    for (Racer &r : racers_) {
      if (r.attached) curl_multi_remove_handle(run_.multi.get(), r.easy.get());
      r.attached = false;
    }
  }

  Run &run_;
  double deadline_;
  Racer racers_[kMaxTargets];
  FailureWays failed_;
};

bool Race::start(int t) {
  Racer &r = racers_[t];
  if (!r.easy) {
    r.easy.reset(curl_easy_init());
    if (!r.easy) return false;
    r.request = std::make_unique<ProbeRequest>(run_, r.easy.get(), run_.found.targets[t].url);
  }
  r.request->reset();
  r.attached = curl_multi_add_handle(run_.multi.get(), r.easy.get()) == CURLM_OK;
  if (!r.attached) {
    failed_.add(CURLE_FAILED_INIT, 0);
    run_.fails[t]++;
  }
  return true;
}

bool Race::attempt(int first, double *ms, int *winner) {
  const int n = run_.found.count;
  CURLM *multi = run_.multi.get();
  *ms = -1.0;
  int asked = 0, active = 0;
  bool ask_next = true;  // the first target at once
  double last_ask = 0.0;
  for (;;) {
    const double now = vl_now();
    if (vl_cancelled()) break;
    if (now >= deadline_) {
      // Out of time: the request counts as timed out, whoever was still being asked.
      failed_.add(CURLE_OPERATION_TIMEDOUT, 0);
      break;
    }
    if (asked < n && (ask_next || now - last_ask >= kHeadStart)) {
      const int t = (first + asked) % n;
      asked++;
      if (!start(t)) return false;
      ask_next = !racers_[t].attached;
      if (racers_[t].attached) active++;
      last_ask = now;
    }
    if (active == 0 && asked >= n) break;  // every target failed this request
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      failed_.add(CURLE_FAILED_INIT, 0);
      break;
    }
    int queued = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      for (int t = 0; t < n; t++) {
        Racer &r = racers_[t];
        if (!r.attached || r.easy.get() != msg->easy_handle) continue;
        // The message does not outlive the removal of its handle.
        const CURLcode rc = msg->data.result;
        curl_multi_remove_handle(multi, r.easy.get());
        r.attached = false;
        long version = 0;
        // Known once an answer began, also of a request cut after its first byte.
        if (curl_easy_getinfo(r.easy.get(), CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
            version != 0) {
          run_.http2[t] = version >= CURL_HTTP_VERSION_2_0;
        }
        // A handshake that failed on the system's directory goes again at once, on the bundle.
        if (vl_retry_on_bundle(run_, r.easy.get(), rc, r.request->trust())) {
          r.request->reset();
          r.attached = curl_multi_add_handle(multi, r.easy.get()) == CURLM_OK;
          if (r.attached) break;
        }
        active--;
        const double got = r.request->sample_ms(rc, &failed_);
        if (got > 0.0 && *ms <= 0.0) {
          *ms = got;
          *winner = t;
          run_.fails[t] = 0;
        } else if (got <= 0.0) {
          run_.fails[t]++;
          ask_next = true;  // a failure hands on at once
        }
        break;
      }
    }
    if (*ms > 0.0) break;
    if (active == 0 && asked >= n) break;
    curl_multi_poll(multi, nullptr, 0, kWaitMs, nullptr);
  }
  // Requests still out on other targets lost the race: they are no failure of those targets.
  stop_all();
  return true;
}

}  // namespace

int vl_probe(Run &run, double *ping_ms, double *jitter_ms) {
  double samples[kProbeCount];
  int count = 0;
  const double deadline = run.probe_deadline > 0.0 ? run.probe_deadline : vl_now() + kBudget;
  Race race(run, deadline);
  int target = 0;
  for (int i = 0; i < kProbeCount && !vl_cancelled() && vl_now() < deadline; i++) {
    vl_report(run, "ping", 20 + i * 10 / kProbeCount, 0.0);
    double ms = -1.0;
    int winner = target;
    if (!race.attempt(target, &ms, &winner)) {
      set_last_error(VELOMET_ERR_INTERNAL, "curl_easy_init failed for ping");
      return -1;
    }
    if (ms > 0.0) {
      samples[count++] = ms;
      target = winner;
      run.probe_target = winner;
      run.measured[winner] = true;
    } else {
      target = (target + 1) % run.found.count;  // round robin after a failed request
    }
  }

  if (vl_cancelled()) {
    set_last_error(VELOMET_ERR_CANCELLED, "Cancelled by user");
    return -1;
  }
  if (count == 0) {
    FailureWays &failed = race.failed();
    set_last_error(failed.code(), "Ping phase: all %d probe requests failed%s", kProbeCount,
                   failed.reason());
    return -1;
  }
  vl_probe_stats(samples, count, ping_ms, jitter_ms);
  return 0;
}

}  // namespace velomet
