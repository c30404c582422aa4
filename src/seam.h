// Test seams: the few points where tests, the demo tool and the benchmarks replace what the
// library would otherwise use. Off (the built-ins) unless something sets them.
#ifndef VELOMET_SEAM_H
#define VELOMET_SEAM_H

#include <curl/curl.h>
#include <yyjson.h>

#include <cstdint>
#include <vector>

#include "rate.h"

namespace velomet {

// Replaces the web and API hosts with host:port values and trusts `ca_file` for every transfer
// (also targets), with proxies bypassed. Null arguments restore the built-ins.
void vl_set_service_override(const char *web_host, const char *api_host, const char *ca_file);
// The seam's hosts and CA file, or null when the seam is off.
const char *vl_seam_web_host();
const char *vl_seam_api_host();
const char *vl_seam_ca_file();

// Stands in for libcurl's built-in CA directory and bundle, the system store that transfers
// trust without a CA of the caller's or of the service seam. Two nulls restore libcurl's;
// otherwise a null or empty one stands for a store that does not exist.
void vl_set_system_trust(const char *ca_dir, const char *ca_bundle);
// The stand-ins: null when the seam is off, else the path ("" for none).
const char *vl_seam_system_ca_dir();
const char *vl_seam_system_ca_bundle();

// libcurl's global initialisation, so that its failure path can be tested.
extern CURLcode (*g_curl_global_init)(long flags);
// The download phase's multi perform call, so that tests reach its failure path.
extern CURLMcode (*g_multi_perform)(CURLM *multi, int *running);
// Sees the download phase's trace of received bytes at its end; benchmarks replay the stop
// rule on recorded traces.
extern void (*g_trace_hook)(const std::vector<RateSample> &trace);
// Whether download slots ask for the next range ahead on HTTP/1.1 connections of their own
// (pipeline.h); off, every range is a libcurl transfer, so that tests and benchmarks compare.
extern bool g_pipelining;
// Sees at the download phase's end how many ranges were asked ahead and why the phase went
// back to libcurl's transfers (null: it did not).
extern void (*g_pipeline_hook)(int ahead, const char *gave_up);
// Above 0: the download's worker threads whatever the plan says, so that tests run velomet_run
// (which has no options) on worker threads too.
extern int g_download_threads;
// One foreign responsiveness probe as it ended, for benchmarks that set its timings beside
// what the kernel and the wire saw. Times in microseconds from libcurl's start of the transfer;
// the tcp_info figures are those of the probe's socket as it closed.
struct ProbeTrace {
  double wall_start = 0;  // CLOCK_REALTIME seconds when the probe was handed to libcurl
  int result = 0;         // CURLcode
  long status = 0;
  int tls_version = 0;
  long local_port = 0;
  int64_t connect_us = 0, appconnect_us = 0, pretransfer_us = 0, starttransfer_us = 0, total_us = 0;
  bool counted = false;  // became a sample
  uint32_t total_retrans = 0, lost = 0, rto_us = 0, rtt_us = 0, rcv_rtt_us = 0, segs_in = 0,
           segs_out = 0;
};
extern void (*g_probe_hook)(const ProbeTrace &probe);
// Allocator of the result document; null means yyjson's default. Tests replace it to reach
// the out-of-memory paths.
extern const yyjson_alc *g_result_alc;
// Allocator for reading the service's answers; null means yyjson's default.
extern const yyjson_alc *g_parse_alc;

}  // namespace velomet

// seam_shim.cpp: the service seam for programs outside the library (C callers declare it).
extern "C" void velomet_testing_use_service(const char *web_host, const char *api_host,
                                            const char *ca_file);

#endif  // VELOMET_SEAM_H
