// Internal interface of velomet: the process-wide state and every subsystem's functions.
// Nothing declared here is exported from the shared library; tests, tools and benchmarks
// reach it through the internal static library.
#ifndef VELOMET_INTERNAL_H
#define VELOMET_INTERNAL_H

#include <curl/curl.h>
#include <yyjson.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "velomet.h"

namespace velomet {

// ---- Process-wide state (state.cpp) ------------------------------------------------------

constexpr size_t kResultSize = 4096;
constexpr size_t kErrorSize = 512;
constexpr int kMaxTargets = 8;
constexpr size_t kTargetSize = 1024;
constexpr size_t kClientIpSize = 128;
constexpr size_t kClientIspSize = 128;
constexpr size_t kClientAsnSize = 32;
constexpr size_t kClientCitySize = 128;
constexpr size_t kClientCountrySize = 16;

extern char g_result_json[kResultSize];  // written under g_lock only
extern std::mutex g_lock;                // guards g_result_json and g_tick_cb
extern char g_last_error[kErrorSize];
extern velomet_tick_fn g_tick_cb;
extern int g_initialized;
extern std::atomic<int> g_cancel_flag;
extern char g_targets[kMaxTargets][kTargetSize];
extern int g_target_count;
extern char g_client_ip[kClientIpSize];
extern char g_client_isp[kClientIspSize];
extern char g_client_asn[kClientAsnSize];
extern char g_client_city[kClientCitySize];
extern char g_client_country[kClientCountrySize];

// printf-style; truncates to kErrorSize - 1 bytes; the last call wins.
void set_last_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The global initialisation shared by velomet_init and a run that finds the library
// uninitialised. Replaceable so that its failure path can be tested.
int vl_global_init();
extern CURLcode (*g_curl_global_init)(long flags);

bool vl_cancelled();
// Reports progress to the callback installed at this moment, called without the lock held.
void vl_report(const char *phase, int percent, double mbps);
velomet_tick_fn vl_current_tick();
// Monotonic clock in seconds.
double vl_now();
// Copies `src` into `dst` of `size` bytes, cut to size - 1 bytes.
void vl_copy(char *dst, size_t size, const char *src);

// ---- Result document (result.cpp) ---------------------------------------------------------

void vl_emit_result(int64_t duration_ms, int target_count, const char *status, double download_mbps,
                    double ping_ms, double jitter_ms);
// Writes the document into `out` (malloc'd by yyjson, caller frees) or returns null when the
// writer fails (invalid UTF-8 in a client field, NaN or infinity). Sets *no_doc when the
// document itself could not be created. Pure apart from reading the client fields.
char *vl_build_result(int64_t duration_ms, int target_count, const char *status,
                      double download_mbps, double ping_ms, double jitter_ms, bool *no_doc);
// Allocator of the result document; null means yyjson's default. Tests replace it to reach
// the out-of-memory paths.
extern const yyjson_alc *g_result_alc;

// ---- Service endpoints (endpoints.cpp) ----------------------------------------------------

extern const char kEngine[];  // the built-in web host name, the document's "engine"
extern const char kUserAgent[];
extern const char kDefaultToken[];
constexpr const char *kApiPath = "/netflix/speedtest/v2";

// Host (or host:port) used for the web front end and the API.
const char *vl_web_host();
const char *vl_api_host();
// Test seam: replaces the two hosts with host:port values and trusts `ca_file` for every
// transfer (also targets), with proxies bypassed. Null arguments restore the built-ins.
void vl_set_service_override(const char *web_host, const char *api_host, const char *ca_file);
// Transfer settings every handle gets: HTTPS only (also on redirects) and, under the test
// seam, the test CA and no proxy.
void vl_apply_transport(CURL *easy);
// "https://" API host + path + query with `token`, cut to size - 1 bytes.
void vl_format_api_url(char *out, size_t size, const char *token);

// ---- HTTP fetch into memory (fetch.cpp) ---------------------------------------------------

// Bodies of the service's pages and API answers larger than this fail the fetch.
constexpr size_t kBodyLimit = 16u * 1024 * 1024;

struct http_buf {
  char *data;
  size_t len;
  size_t cap;
  long http_code;
};

size_t vl_write_cb(char *chunk, size_t size, size_t nmemb, void *buf);
int vl_get(const char *url, http_buf *buf, long timeout_ms);

// Frees a fetched body when it goes out of scope.
class HttpBody {
 public:
  HttpBody() : buf_{nullptr, 0, 0, 0} {}
  ~HttpBody() { reset(); }
  HttpBody(const HttpBody &) = delete;
  HttpBody &operator=(const HttpBody &) = delete;
  http_buf *get() { return &buf_; }
  const char *text() const { return buf_.data ? buf_.data : ""; }
  long status() const { return buf_.http_code; }
  void reset();

 private:
  http_buf buf_;
};

// ---- Service answer parser (parse.cpp) ----------------------------------------------------

int vl_parse_api(const char *text);
// Length of the longest prefix of `s` (of length `len`) that is at most `limit` bytes and does
// not end inside a UTF-8 sequence.
size_t vl_utf8_prefix(const char *s, size_t len, size_t limit);

// ---- Target resolution and token scrape (resolve.cpp) -------------------------------------

// The app bundle name that the landing page names after its first "app-"; false if none.
bool vl_bundle_name(const char *page, char *out, size_t size);
// The API token after the bundle's first "token:"; false if none.
bool vl_bundle_token(const char *bundle, char *out, size_t size);
int vl_resolve();

// ---- Latency probe (probe.cpp) ------------------------------------------------------------

constexpr int kProbeCount = 5;
// Mean and mean absolute consecutive difference of `n` samples (n >= 1).
void vl_probe_stats(const double *samples, int n, double *ping_ms, double *jitter_ms);
int vl_probe(double *ping_ms, double *jitter_ms);

// ---- Download phase (download.cpp) --------------------------------------------------------

constexpr int kMaxSlots = 5;

struct dl_slot {
  CURL *easy;
  uint64_t bytes;  // received by the current transfer, not yet credited
  int body_ok;     // -1 unknown, 1 when the current answer is 2xx, 0 otherwise
};

size_t vl_down_cb(char *chunk, size_t size, size_t nmemb, void *slot);
// Megabits per second of `bytes` over `seconds`; 0.0 when seconds <= 0.
double vl_mbps(uint64_t bytes, double seconds);
// One smoothing step of the live rate.
double vl_smooth(double smoothed, double inst);
// Progress percent of the download phase at `now`, 30 to 99.
int vl_download_percent(double now, double base, double deadline);
// Runs transfers until `deadline`; *total gets the credited bytes and *end the moment the
// transfers stopped.
int vl_download(double deadline, double base, uint64_t *total, double *end);

// ---- Run driver (run.cpp) -----------------------------------------------------------------

// The run length in seconds for a requested `seconds`.
int vl_run_length(int seconds);

}  // namespace velomet

#endif  // VELOMET_INTERNAL_H
