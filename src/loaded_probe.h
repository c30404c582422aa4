// Latency under load: small requests to the idle probe's target, on a connection of their own,
// while the download phase's transfers run on the same multi handle.
#ifndef VELOMET_LOADED_PROBE_H
#define VELOMET_LOADED_PROBE_H

#include <curl/curl.h>

#include <memory>
#include <vector>

#include "handles.h"
#include "probe.h"
#include "run_state.h"
#include "transfer.h"

namespace velomet {

// When the latency request's answer became readable. The loop can be busy with download data
// for milliseconds before libcurl reads the answer: its socket is looked at between the
// download's chunks, so the sample is the network's turnaround, not the loop's.
struct ProberClock {
  curl_socket_t fd = CURL_SOCKET_BAD;  // the prober's latest connection
  double sent = 0.0;                   // the request went out (libcurl's pre-request call)
  double readable = 0.0;               // the answer was first seen readable; 0: not yet
  double last_check = 0.0;
  // Called for every download chunk: the clock is read only while an answer is awaited.
  void check();
};

class LoadedProber {
 public:
  LoadedProber() = default;
  LoadedProber(const LoadedProber &) = delete;
  LoadedProber &operator=(const LoadedProber &) = delete;

  // Sets up requests to `url` on a connection no other transfer may use. False with the last
  // error set when no handle can be made.
  bool open(const Run &run, const char *url);
  // Sends the next request on `multi` when the spacing allows and none is out.
  void send(CURLM *multi, double now);
  // True when `msg` ended the prober's request; its sample, if any, goes into `samples`. A
  // handshake that failed on the system's directory is sent again at once, on the bundle.
  bool finished(Run &run, const CURLMsg *msg, double now, std::vector<double> *samples);
  // The clock the download's chunks look at, null when the prober is not open.
  ProberClock *clock() { return probe_ ? &clock_ : nullptr; }
  // Between the loop's waits, while a request is out.
  void check() {
    if (transfer_.attached()) clock_.check();
  }

 private:
  CurlSlist connect_to_;  // outlives the handle, which points at it
  CurlEasy easy_;
  std::unique_ptr<ProbeRequest> probe_;
  ProberClock clock_;
  double started_ = 0.0;
  double next_ = 0.0;
  Attachment transfer_;  // declared last: detached before the handle goes
};

}  // namespace velomet

#endif  // VELOMET_LOADED_PROBE_H
