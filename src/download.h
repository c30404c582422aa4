// Download phase: parallel ranged transfers, restarted as they finish, until the deadline or a
// stable rate, with a smoothed live rate and, when asked, latency measured under the load.
#ifndef VELOMET_DOWNLOAD_H
#define VELOMET_DOWNLOAD_H

#include <curl/curl.h>

#include <cstdint>
#include <vector>

#include "rate.h"
#include "rpm_probe.h"
#include "run_state.h"

namespace velomet {

struct DownloadPlan {
  double base;          // when the phase starts (the progress base)
  double deadline;      // when it stops at the latest
  double min_end;       // with stable_stop: the earliest stop
  int slots;            // parallel transfers, 1..kMaxSlots
  bool loaded_latency;  // probe latency on a connection of its own during the phase
  bool stable_stop;
  uint64_t max_bytes;  // stop once this many payload bytes arrived; 0: no cap
  // Measure responsiveness too; with stable_stop the phase then stops once the RPM is stable
  // (after the goodput), not on the rate alone.
  bool responsiveness;
  // Worker threads that carry the slots, 1..kMaxThreads; 1: the calling thread's loop alone.
  // With more, each worker has its own multi handle, while the calling thread keeps the
  // reports, the stop rule and the probes.
  int threads;
};

struct DownloadOutcome {
  uint64_t bytes = 0;             // credited: 2xx bodies of finished transfers and of those cut off
  double end = 0.0;               // when the transfers stopped
  Headline headline{};            // over the trace of received bytes
  std::vector<double> loaded_ms;  // latency samples under load, in the order taken
  std::vector<double> loaded_at;  // when each one's request went out (vl_now)
  const char *stop = "max";       // "stable", "max", "bytes", "cancelled" or "error"
  bool client_limited = false;    // vl_client_limited: the loop's thread busy (on or waiting
                                  // for a CPU) nearly all the phase
  int connections = 0;            // slots that carried data
  bool used[kMaxTargets] = {};    // targets that carried data
  RpmOutcome rpm;                 // with plan.responsiveness
};

// Runs the phase on run.multi against run.found's targets. 0, or -1 with the last error set
// (the outcome still holds what was measured).
int vl_download(Run &run, const DownloadPlan &plan, DownloadOutcome *out);

}  // namespace velomet

#endif  // VELOMET_DOWNLOAD_H
