// Process-wide state and the control functions of the public API.
#include "state.h"

#include <signal.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "transfer.h"
#include "velomet_version.h"

namespace velomet {

std::mutex g_lock;
char g_last_error[kErrorSize];
velomet_tick_fn g_tick_cb;
int g_initialized;
std::atomic<int> g_cancel_flag{0};

namespace {

std::mutex g_error_lock;
std::atomic<int> g_error_code{VELOMET_ERR_NONE};
std::atomic<bool> g_running{false};

}  // namespace

CURLcode (*g_curl_global_init)(long flags) = curl_global_init;

void set_last_error(int code, const char *format, ...) {
  std::lock_guard<std::mutex> hold(g_error_lock);
  va_list ap;
  va_start(ap, format);
  vsnprintf(g_last_error, sizeof g_last_error, format, ap);
  va_end(ap);
  g_error_code.store(g_last_error[0] ? code : VELOMET_ERR_NONE, std::memory_order_relaxed);
}

void clear_last_error() {
  std::lock_guard<std::mutex> hold(g_error_lock);
  g_last_error[0] = '\0';
  g_error_code.store(VELOMET_ERR_NONE, std::memory_order_relaxed);
}

int last_error_code() { return g_error_code.load(std::memory_order_relaxed); }

int vl_global_init() {
  signal(SIGPIPE, SIG_IGN);
  if (g_curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
    set_last_error(VELOMET_ERR_INIT, "curl_global_init failed");
    return -1;
  }
  g_cancel_flag.store(0, std::memory_order_relaxed);
  clear_last_error();
  g_initialized = 1;
  return 0;
}

bool vl_begin_run() {
  bool idle = false;
  return g_running.compare_exchange_strong(idle, true, std::memory_order_acquire);
}

void vl_end_run() { g_running.store(false, std::memory_order_release); }

bool vl_cancelled() { return g_cancel_flag.load(std::memory_order_relaxed) != 0; }

velomet_tick_fn vl_current_tick() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_tick_cb;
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

size_t vl_utf8_prefix(const char *s, size_t len, size_t limit) {
  if (len <= limit) return len;
  size_t n = limit;
  // Cutting before a continuation byte would split a character.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return n;
}

void vl_copy_utf8(char *dst, size_t size, const char *src) {
  if (size == 0) return;
  size_t n = vl_utf8_prefix(src, strlen(src), size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace velomet

using namespace velomet;

extern "C" {

VELOMET_API int velomet_init(void) { return vl_global_init(); }

VELOMET_API void velomet_cleanup(void) {
  vl_release_share();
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

VELOMET_API int velomet_last_error_code(void) { return last_error_code(); }

VELOMET_API const char *velomet_version(void) { return VELOMET_VERSION_STRING; }

}  // extern "C"
