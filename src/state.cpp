// Process-wide state and the control functions of the public API.
#include <signal.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "velomet_internal.h"

namespace velomet {

std::mutex g_lock;
char g_last_error[kErrorSize];
velomet_tick_fn g_tick_cb;
int g_initialized;
std::atomic<int> g_cancel_flag{0};
char g_targets[kMaxTargets][kTargetSize];
int g_target_count;
char g_client_ip[kClientIpSize];
char g_client_isp[kClientIspSize];
char g_client_asn[kClientAsnSize];
char g_client_city[kClientCitySize];
char g_client_country[kClientCountrySize];

CURLcode (*g_curl_global_init)(long flags) = curl_global_init;

void set_last_error(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(g_last_error, sizeof g_last_error, format, ap);
  va_end(ap);
}

int vl_global_init() {
  signal(SIGPIPE, SIG_IGN);
  if (g_curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
    set_last_error("curl_global_init failed");
    return -1;
  }
  g_cancel_flag.store(0, std::memory_order_relaxed);
  g_last_error[0] = '\0';
  g_initialized = 1;
  return 0;
}

bool vl_cancelled() { return g_cancel_flag.load(std::memory_order_relaxed) != 0; }

velomet_tick_fn vl_current_tick() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_tick_cb;
}

void vl_report(const char *phase, int percent, double mbps) {
  velomet_tick_fn cb = vl_current_tick();
  if (cb) cb(phase, percent, mbps);
}

double vl_now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void vl_copy(char *dst, size_t size, const char *src) {
  if (size == 0) return;
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace velomet

using namespace velomet;

extern "C" {

VELOMET_API int velomet_init(void) { return vl_global_init(); }

VELOMET_API void velomet_cleanup(void) {
  curl_global_cleanup();
  g_initialized = 0;
}

VELOMET_API void velomet_cancel(void) { g_cancel_flag.store(1, std::memory_order_relaxed); }

VELOMET_API void velomet_set_tick(velomet_tick_fn cb) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_tick_cb = cb;
}

VELOMET_API const char *velomet_result_json(void) { return g_result_json; }

VELOMET_API const char *velomet_last_error(void) { return g_last_error; }

VELOMET_API const char *velomet_version(void) { return "1.0.0"; }

}  // extern "C"
