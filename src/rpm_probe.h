// Responsiveness under load for the download phase: foreign probes on connections of their
// own, self probes from the kernel's view of the load connections, and the 1 s intervals of
// the meter. The arithmetic is in responsiveness.h; this is its I/O.
#ifndef VELOMET_RPM_PROBE_H
#define VELOMET_RPM_PROBE_H

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "handles.h"
#include "responsiveness.h"
#include "run_state.h"
#include "transfer.h"

namespace velomet {

// What the phase measured; `measured` is false when no RPM came out (no sample of a kind).
struct RpmOutcome {
  bool measured = false;
  ResponsivenessFigures figures;
  Confidence confidence = Confidence::Low;
  int probes = 0;            // foreign probes started
  uint64_t probe_bytes = 0;  // their bytes on the wire, both ways
};

class RpmProbe {
 public:
  RpmProbe(Run &run, CURLM *multi, double base) : run_(run), multi_(multi), next_end_(base) {
    next_end_ += kIntervalSeconds;
  }
  ~RpmProbe();
  RpmProbe(const RpmProbe &) = delete;
  RpmProbe &operator=(const RpmProbe &) = delete;

  // Makes the probe's handle; false with the last error set.
  bool start();
  // Starts a foreign probe when none is out and the pacer allows it.
  void maybe_probe(double now, uint64_t load_bytes);
  // True when `msg` is the probe's; then takes its sample. The message is gone afterwards.
  bool finished(CURLMsg *msg);
  // The receiver's RTT estimate of each open load connection (see vl_watch_load_sockets).
  void self_samples();
  // Ends the intervals due by `now`, the load having received `load_bytes` in all. True once
  // the RPM was stable (it stays so: the figures of that moment are the result).
  bool intervals(double now, uint64_t load_bytes);
  void outcome(RpmOutcome *out) const;

 private:
  static int debug_cb(CURL *, curl_infotype type, char *text, size_t size, void *self);
  static size_t discard_cb(char *, size_t size, size_t nmemb, void *);
  bool aim(int target);
  // Hands the probe that ended to g_probe_hook.
  void trace(int rc, long status, const CurlTimes &t, bool counted) const;

  Run &run_;
  CURLM *multi_;
  CurlEasy easy_;
  CurlSlist connect_to_[kMaxTargets];  // each target's own-connection entry
  Trust trust_ = Trust::kGiven;
  bool attached_ = false;
  int next_target_ = 0;
  int tls_version_ = 0;        // of the probe's connection, from libcurl's own account
  uint64_t bytes_before_ = 0;  // run.sockets.probe_bytes when the probe started
  double wall_start_ = 0;      // for g_probe_hook
  ResponsivenessMeter meter_;
  ProbePacer pacer_;
  double next_end_;
  uint64_t last_bytes_ = 0;
  bool frozen_ = false;
  ResponsivenessState result_;
};

// Records the sockets of the connections `load` (a download transfer) opens in run.sockets, so
// that RpmProbe::self_samples reads them.
void vl_watch_load_sockets(Run &run, CURL *load);
// The callbacks it sets, with a SocketBook: for a transfer that records its sockets itself too.
int vl_load_opened(void *book, curl_socket_t fd, curlsocktype purpose);
int vl_load_closed(void *book, curl_socket_t fd);

}  // namespace velomet

#endif  // VELOMET_RPM_PROBE_H
