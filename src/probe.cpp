// Latency probe: five small ranged requests on one reused handle, to the first target that
// answers. A target whose first request fails is left at once: a dead one must not cost five
// time limits.
#include "probe.h"

#include "endpoints.h"
#include "handles.h"
#include "rate.h"
#include "state.h"
#include "transfer.h"

namespace velomet {

namespace {

constexpr double kMinSampleMs = 0.05;

}  // namespace

ProbeRequest::ProbeRequest(const Run &run, CURL *easy, const char *url) : easy_(easy) {
  vl_setup_transfer(run, easy, kProbeTimeoutMs, kProbeConnectMs);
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

int vl_probe(Run &run, double *ping_ms, double *jitter_ms) {
  CurlEasy easy(curl_easy_init());
  if (!easy) {
    set_last_error(VELOMET_ERR_INTERNAL, "curl_easy_init failed for ping");
    return -1;
  }
  double samples[kProbeCount];
  int count = 0, requests = 0;
  FailureWays failed;
  for (int t = 0; t < run.found.count && count == 0 && !vl_cancelled(); t++) {
    ProbeRequest probe(run, easy.get(), run.found.targets[t].url);
    run.probe_target = t;
    for (int i = 0; i < kProbeCount; i++) {
      if (vl_cancelled()) break;
      vl_report(run, "ping", 20 + i * 10 / kProbeCount, 0.0);
      probe.reset();
      requests++;
      double ms = probe.sample_ms(vl_perform(run, easy.get()), &failed);
      if (ms > 0.0) {
        samples[count++] = ms;
      } else if (count == 0) {
        break;  // no sample from this target yet: try the next one
      }
    }
  }
  easy.reset();

  if (vl_cancelled()) {
    set_last_error(VELOMET_ERR_CANCELLED, "Cancelled by user");
    return -1;
  }
  if (count == 0) {
    set_last_error(failed.code(), "Ping phase: all %d probe requests failed%s", requests,
                   failed.reason());
    return -1;
  }
  vl_probe_stats(samples, count, ping_ms, jitter_ms);
  return 0;
}

}  // namespace velomet
