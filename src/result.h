// The result document: built with yyjson from a run's outcome and stored in g_result_json.
#ifndef VELOMET_RESULT_H
#define VELOMET_RESULT_H

#include <yyjson.h>

#include <cstddef>
#include <cstdint>

#include "handles.h"
#include "run_state.h"
#include "state.h"

namespace velomet {

// "loaded_samples_ms" lists at most this many latency samples under load; a phase that took
// more lists this many spread evenly over it. The count, median and jitter cover them all.
constexpr int kListedSamples = 64;

// One listed sample: when its request went out, in ms after the run's start, and the latency.
struct LoadedSample {
  int64_t at_ms = 0;
  double ms = 0.0;
};

// The `i`th of `k` indices spread evenly over `n` items (k <= n): the first item and every
// (n / k)th after it.
inline int vl_spread_index(int i, int n, int k) {
  return static_cast<int>(static_cast<int64_t>(i) * n / k);
}

// The samples the document lists of the `n` taken (request times `at` in seconds on the clock
// of `origin`, the run's start; latencies `ms`), into `out`; returns how many.
int vl_list_samples(const double *at, const double *ms, int n, double origin,
                    LoadedSample (&out)[kListedSamples]);

// Members only velomet_run_ex's document has.
struct ExtendedResult {
  double phase_mbps = 0.0;
  uint64_t bytes = 0;
  int64_t download_ms = 0;
  double loaded_ping_ms = 0.0;
  double loaded_jitter_ms = 0.0;
  int loaded_samples = 0;
  const char *stop = "error";
  int connections = 0;
  const Target *servers = nullptr;  // the targets the download used
  int server_count = 0;
  int64_t start_unix_ms = 0;  // wall clock at the run's start, "timestamp"
  // "error": null when the status is "complete", else the code's name and the message.
  int error_code = VELOMET_ERR_NONE;
  const char *error_message = "";
  bool client_limited = false;  // the client's own loop, not the network, set the pace
  // "loaded_samples_ms": at most kListedSamples, in the order taken.
  const LoadedSample *listed = nullptr;
  int listed_count = 0;
  // "bufferbloat_grade": the grade of loaded minus idle latency; null leaves the member out
  // (no loaded latency was measured).
  const char *bufferbloat_grade = nullptr;
  // The "responsiveness_*" members, only when an RPM was measured.
  bool responsiveness = false;
  double rpm = 0, foreign_rpm = 0, loaded_rpm = 0;
  const char *rpm_class = "";
  const char *rpm_confidence = "";
  double tcp_ms = 0, tls_ms = 0, http_ms = 0, self_ms = 0;  // the trimmed means
  int probes = 0;                                           // foreign probes run
};

struct ResultFields {
  int64_t duration_ms = 0;
  int target_count = 0;
  const char *status = "error";
  double download_mbps = 0.0;
  double ping_ms = 0.0;
  double jitter_ms = 0.0;
  const Client *client = nullptr;       // null: empty client texts
  const ExtendedResult *ext = nullptr;  // null: velomet_run's document
};

// Writes the document, with the servers' texts cut to `server_text_limit` bytes, the error
// message to `message_limit` and the listed samples to `sample_limit`, or returns null when
// the writer fails (invalid UTF-8 in a text, NaN or infinity). Sets *no_doc when the document
// could not be built whole (memory exhausted). Pure.
JsonText vl_build_result(const ResultFields &f, size_t server_text_limit, bool *no_doc,
                         size_t message_limit = kErrorSize - 1, int sample_limit = kListedSamples);
// Builds the document and stores it: the fallback text when it cannot be built whole, nothing
// when the writer fails (the previous document stays). A document that would not fit the
// buffer is built again with fewer listed samples (down to none), then shorter server texts
// and, failing that, a shorter error message.
void vl_emit_result(const ResultFields &f);

// RFC 3339 UTC with milliseconds ("2026-12-25T08:07:27.123Z") of `unix_ms` into `out`.
constexpr size_t kTimestampSize = 64;  // room for any year printf could write
void vl_format_timestamp(int64_t unix_ms, char (&out)[kTimestampSize]);
// Milliseconds since the Unix epoch on the wall clock.
int64_t vl_unix_ms();

}  // namespace velomet

#endif  // VELOMET_RESULT_H
