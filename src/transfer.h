// One place that sets up a transfer (security settings, time limits, cancel, the run's options)
// and drives single transfers on the run's multi handle.
#ifndef VELOMET_TRANSFER_H
#define VELOMET_TRANSFER_H

#include <curl/curl.h>

#include <string>

#include "run_state.h"

namespace velomet {

// The CA store a transfer was set up with: the caller's (or the test seam's), the system's
// hashed directory, the system's bundle (see g_system_bundle), or the caller's directory alone
// while the caller gave a file too (see Run::ca_union).
enum class Trust { kGiven, kSystemDir, kSystemBundle, kGivenDir };

// Settings every transfer of a run gets: user agent, time limits, peer and host verification,
// HTTPS only (also where a redirect points), no signals, the CA store, the caller's interface
// and IP family, the process-wide TLS session share, and a progress function that aborts the
// transfer once a cancel is requested. Returns the CA store it chose.
Trust vl_setup_transfer(const Run &run, CURL *easy, long timeout_ms, long connect_timeout_ms);

// After a transfer set up with `*trust` ended with `rc`: true when its handshake failed on a
// directory first tried alone for an issuer the directory lacks, and the file that goes with it
// exists. For the system's store the process then trusts the system's bundle from now on; for a
// caller's directory and file, the run trusts both together from now on. `easy` and `*trust`
// are set up again and the caller starts the transfer once more. Never true for a transfer set
// up otherwise, so a transfer is retried at most once, and the directory is given up at most
// once per process (the system's) or per run (the caller's).
bool vl_retry_on_bundle(Run &run, CURL *easy, CURLcode rc, Trust *trust);

// The time limits given to vl_setup_transfer, in milliseconds: the whole transfer, and its
// connection set-up. A page or an API answer has its own whole limit (resolve.cpp).
constexpr long kFetchConnectMs = 8000L;
constexpr long kProbeTimeoutMs = 5000L;  // one latency probe, idle or under load
constexpr long kProbeConnectMs = 4000L;
constexpr long kSlotTimeoutMs = 30000L;  // one download range
constexpr long kSlotConnectMs = 8000L;

// Creates the run's multi handle. Download slots must not share a connection: one HTTP/2
// connection carrying every slot would measure one TCP flow.
bool vl_open_multi(Run &run);

// The longest a wait on the run's multi handle lasts, so that a cancel is seen promptly.
constexpr int kWaitMs = 10;

// Runs one transfer to its end on the run's multi handle, waking at least every kWaitMs so that
// a cancel aborts it promptly; with `trust`, once more on the bundle when vl_retry_on_bundle
// says so. Returns the transfer's result code.
CURLcode vl_perform(Run &run, CURL *easy, Trust *trust);

// "host:port:host:port" for `url` (empty when it cannot be read), for CURLOPT_CONNECT_TO: a
// connection made under this entry is never handed to, or taken from, transfers without it, so
// the latency probers keep connections of their own.
std::string vl_own_connection(const char *url);

// A transfer's time limit: `limit_ms`, cut to what is left until `deadline` (monotonic
// seconds; 0: none), at least 1 ms (0 would mean no limit at all).
long vl_limit_ms(double deadline, long limit_ms);

// A transfer's place on a multi handle: the one way slots and the prober join and leave the
// run's multi handle. Declared after the handle it holds, so that it leaves first.
class Attachment {
 public:
  Attachment() = default;
  ~Attachment() { detach(); }
  Attachment(const Attachment &) = delete;
  Attachment &operator=(const Attachment &) = delete;
  // False when the multi handle refuses it; the transfer is then not attached.
  bool attach(CURLM *multi, CURL *easy) {
    detach();
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return false;
    multi_ = multi;
    easy_ = easy;
    return true;
  }
  void detach() {
    if (multi_) curl_multi_remove_handle(multi_, easy_);
    multi_ = nullptr;
    easy_ = nullptr;
  }
  bool attached() const { return multi_ != nullptr; }
  bool is(const CURL *easy) const { return multi_ != nullptr && easy_ == easy; }

 private:
  CURLM *multi_ = nullptr;
  CURL *easy_ = nullptr;
};

// The velomet_error_code for a failed transfer's result code.
int vl_transfer_error_code(CURLcode rc);

// How the failed transfers of a phase failed: all in one way (one libcurl result, or one HTTP
// status of an answer that gave no data) or in several. Pure.
class FailureWays {
 public:
  // A transfer ended with `rc`, or with CURLE_OK and the answer's HTTP `status`.
  void add(CURLcode rc, long status);
  // A transfer gave nothing for a reason of its own (never one way with another).
  void add_other() { add_way(Way{CURLE_OK, -1}); }
  bool one_way() const { return count_ > 0 && !mixed_; }
  // The velomet_error_code of the one way (vl_transfer_error_code for a libcurl failure);
  // NO_DATA for an HTTP status, several ways or none.
  int code() const;
  // " [libcurl's reason]" or " [HTTP 404]" for the one way, else "".
  const char *reason();

 private:
  struct Way {
    CURLcode rc;
    long status;
  };
  void add_way(Way w);
  Way way_{CURLE_OK, 0};
  int count_ = 0;
  bool mixed_ = false;
  char text_[160] = "";
};

}  // namespace velomet

#endif  // VELOMET_TRANSFER_H
