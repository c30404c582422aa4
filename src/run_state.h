// What one run works on: its settings, the targets and client the service handed out, and the
// libcurl handles that carry connections, DNS answers and the parsed CA store across phases.
// Created by the run driver and passed to every phase; touched by the run's thread only.
#ifndef VELOMET_RUN_STATE_H
#define VELOMET_RUN_STATE_H

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "handles.h"
#include "velomet.h"

namespace velomet {

constexpr int kMaxTargets = 8;
constexpr size_t kTargetSize = 1024;
constexpr size_t kClientIpSize = 128;
constexpr size_t kClientIspSize = 128;
constexpr size_t kClientAsnSize = 32;
constexpr size_t kCitySize = 128;
constexpr size_t kCountrySize = 16;

// Parallel download transfers: at most velomet_run_ex's limit; velomet_run uses up to five.
constexpr int kMaxSlots = VELOMET_MAX_CONNECTIONS;
constexpr int kRunSlots = 5;
// The most worker threads a download spreads its slots over (the `threads` option).
constexpr int kMaxThreads = VELOMET_MAX_THREADS;

// The client as the service reports it.
struct Client {
  char ip[kClientIpSize];
  char isp[kClientIspSize];
  char asn[kClientAsnSize];
  char city[kCitySize];
  char country[kCountrySize];
};

struct Target {
  char url[kTargetSize];
  char city[kCitySize];  // the target's location, empty when the answer gave none
  char country[kCountrySize];
};

// What API answers put into a run. The client survives answers that do not mention it, so the
// driver carries it from one run to the next.
struct Discovery {
  Client client;
  Target targets[kMaxTargets];
  int count;
};

// What the caller asked for. velomet_run's fixed-length run is the case `extended` == false.
struct RunConfig {
  bool extended = false;
  int seconds = VELOMET_RUN_DEFAULT_SECONDS;      // velomet_run: the whole run's length
  int min_seconds = VELOMET_DEFAULT_MIN_SECONDS;  // velomet_run_ex: the download phase's bounds
  int max_seconds = VELOMET_DEFAULT_MAX_SECONDS;
  int connections = VELOMET_DEFAULT_CONNECTIONS;
  long ip_resolve = 0;  // CURL_IPRESOLVE_*
  std::string interface;
  std::string ca_file;  // with ca_path: the caller's CA store instead of the system's
  std::string ca_path;  // a hashed CA directory
  bool loaded_latency = false;
  bool stable_stop = false;
  uint64_t max_bytes = 0;                  // 0: no cap on the download phase
  velomet_progress_fn progress = nullptr;  // null: the callback of velomet_set_tick
  void *progress_user = nullptr;
  bool responsiveness = false;  // measure RPM in the download phase
  int threads = 1;              // the download's worker threads, 1..kMaxThreads (0 resolved)
};

// What the socket callbacks of the responsiveness measurement record. A connection's callbacks
// can run as late as the multi handle's end, so this lives in the Run, beside the multi handle.
// The download's worker threads open and close load connections while the run's thread reads
// them: `mu` guards `load` and `load_count`.
struct SocketBook {
  static constexpr int kMaxLoad = 32;
  std::mutex mu;
  curl_socket_t load[kMaxLoad];  // the download's open connections
  int load_count = 0;
  uint64_t probe_bytes = 0;  // both ways, of the foreign probes' connections as they closed
  // The kernel's account of the last probe connection as it closed (for g_probe_hook).
  struct Closed {
    uint32_t total_retrans, lost, rto_us, rtt_us, rcv_rtt_us, segs_in, segs_out;
  } probe_closed{};
};

struct Run {
  RunConfig cfg;
  Discovery found{};
  int probe_target = 0;  // the target the idle probe measured, for latency under load
  // What the idle probe learnt of each target, for the download's first aim: a sample came
  // from it, and how many of its requests in a row failed.
  bool measured[kMaxTargets] = {};
  int fails[kMaxTargets] = {};
  // A target whose answer to the probe came over HTTP/2: the download asks its ranges ahead
  // as HTTP/2 streams, not as pipelined HTTP/1.1 requests.
  bool http2[kMaxTargets] = {};
  // Monotonic deadlines of resolution and of the idle probe (0: none). Every transfer of those
  // phases gets at most what is left as its time limit, so no network stretches a run.
  double resolve_deadline = 0.0;
  double probe_deadline = 0.0;
  // With both ca_file and ca_path, transfers try the directory alone (libcurl keeps no parsed
  // file while a directory is set, so both together parse the file at every handshake) until
  // a handshake misses an issuer there; then both, for the rest of the run.
  // Atomic: the download's worker threads set transfers up and retry them.
  std::atomic<bool> ca_union{false};
  SocketBook sockets;  // before the multi handle: destroyed after it
  // Every transfer of the run goes through this one multi handle: it keeps the connection
  // cache, the DNS cache and the parsed CA store between the phases.
  CurlMulti multi;
};

}  // namespace velomet

#endif  // VELOMET_RUN_STATE_H
