// What one run works on: its settings, the targets and client the service handed out, and the
// libcurl handles that carry connections, DNS answers and the parsed CA store across phases.
// Created by the run driver and passed to every phase; touched by the run's thread only.
#ifndef VELOMET_RUN_STATE_H
#define VELOMET_RUN_STATE_H

#include <cstddef>
#include <cstdint>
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
  std::string ca_file;
  bool loaded_latency = false;
  bool stable_stop = false;
  uint64_t max_bytes = 0;                  // 0: no cap on the download phase
  velomet_progress_fn progress = nullptr;  // null: the callback of velomet_set_tick
  void *progress_user = nullptr;
};

struct Run {
  RunConfig cfg;
  Discovery found{};
  int probe_target = 0;  // the target the idle probe measured, for latency under load
  // Every transfer of the run goes through this one multi handle: it keeps the connection
  // cache, the DNS cache and the parsed CA store between the phases.
  CurlMulti multi;
};

}  // namespace velomet

#endif  // VELOMET_RUN_STATE_H
