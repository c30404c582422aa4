// Latency probe: five small ranged requests to the first target on one reused handle.
#include <cmath>

#include "handles.h"
#include "velomet_internal.h"

namespace velomet {

namespace {

constexpr double kMinSampleMs = 0.05;
constexpr uint64_t kProbeBytes = 1024;  // the range each probe asks for

// Probe bodies are only counted. A target that ignores the range would otherwise keep the probe
// reading its whole body: the transfer stops once more than the range has arrived.
size_t count_cb(char *, size_t size, size_t nmemb, void *counter) {
  uint64_t *received = static_cast<uint64_t *>(counter);
  *received += size * nmemb;
  return *received > kProbeBytes ? 0 : size * nmemb;
}

}  // namespace

void vl_probe_stats(const double *samples, int n, double *ping_ms, double *jitter_ms) {
  double sum = 0.0;
  for (int i = 0; i < n; i++) sum += samples[i];
  *ping_ms = sum / n;
  double diffs = 0.0;
  for (int i = 1; i < n; i++) diffs += std::fabs(samples[i] - samples[i - 1]);
  *jitter_ms = n > 1 ? diffs / (n - 1) : 0.0;
}

int vl_probe(double *ping_ms, double *jitter_ms) {
  CurlEasy easy(curl_easy_init());
  if (!easy) {
    set_last_error("curl_easy_init failed for ping");
    return -1;
  }
  CURL *h = easy.get();
  uint64_t received = 0;
  curl_easy_setopt(h, CURLOPT_URL, g_targets[0]);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_RANGE, "0-1023");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 4000L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, count_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
  vl_apply_transport(h);

  double samples[kProbeCount];
  int count = 0;
  for (int i = 0; i < kProbeCount; i++) {
    if (vl_cancelled()) {
      set_last_error("Cancelled by user");
      return -1;
    }
    vl_report("ping", 20 + i * 10 / kProbeCount, 0.0);
    received = 0;
    double t0 = vl_now();
    CURLcode rc = curl_easy_perform(h);
    double t1 = vl_now();
    // A transfer stopped for sending more than the range still timed a whole answer.
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && received > kProbeBytes)) {
      // Connection set-up (name, TCP, TLS) is not latency; zero on a reused connection.
      curl_off_t setup_us = 0;
      curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &setup_us);
      double rtt = (t1 - t0) * 1000.0 - static_cast<double>(setup_us) / 1000.0;
      if (rtt > kMinSampleMs) samples[count++] = rtt;
    }
    curl_easy_setopt(h, CURLOPT_RANGE, "0-1023");
  }
  easy.reset();

  if (vl_cancelled()) {
    set_last_error("Cancelled by user");
    return -1;
  }
  if (count == 0) {
    set_last_error("Ping phase: all %d probe requests failed", kProbeCount);
    return -1;
  }
  vl_probe_stats(samples, count, ping_ms, jitter_ms);
  return 0;
}

}  // namespace velomet
