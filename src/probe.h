// Latency probe: small ranged requests to the targets that answer, timed without connection
// set-up.
#ifndef VELOMET_PROBE_H
#define VELOMET_PROBE_H

#include <curl/curl.h>

#include <cstdint>

#include "run_state.h"
#include "transfer.h"

namespace velomet {

constexpr int kProbeCount = 5;

// One latency request: a 1 KiB range of `url`, counted and discarded.
class ProbeRequest {
 public:
  // Sets up `easy` (owned by the caller) for probe requests to `url`.
  ProbeRequest(const Run &run, CURL *easy, const char *url);
  // Before each request.
  void reset();
  // The request's time in ms without connection set-up, or a negative value when the transfer
  // that ended with `rc` gave no sample (a failure, or an answer other than 2xx). `failed`,
  // when given, learns how a transfer without a sample failed.
  double sample_ms(CURLcode rc, FailureWays *failed = nullptr) const;
  // The CA store of its handle, for vl_retry_on_bundle.
  Trust *trust() { return &trust_; }

 private:
  static size_t count_cb(char *, size_t size, size_t nmemb, void *self);
  CURL *easy_;
  uint64_t received_ = 0;
  Trust trust_ = Trust::kGiven;
};

// The idle probe: five requests one after another, each to the target of the last sample, or
// after a failed one to the next target (round robin); a request without an answer after a head
// start, or a failed one, also asks the next targets, and the first sample wins. Bounded by
// run.probe_deadline. Records the targets that gave samples and failures in `run`, and the
// last sample's target in run.probe_target. 0 with ping and jitter in ms, or -1 with the last
// error set.
int vl_probe(Run &run, double *ping_ms, double *jitter_ms);

}  // namespace velomet

#endif  // VELOMET_PROBE_H
