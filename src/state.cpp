// Process-wide state.
#include "state.h"

#include <signal.h>

#include <cstdarg>
#include <cstdio>

#include "seam.h"

namespace velomet {

std::mutex g_lock;
char g_last_error[kErrorSize];
velomet_tick_fn g_tick_cb;
int g_initialized;
std::atomic<int> g_cancel_flag{0};
Client g_client;

namespace {

std::mutex g_error_lock;
std::atomic<int> g_error_code{VELOMET_ERR_NONE};
std::atomic<bool> g_running{false};

// Runs never overlap, so the share needs no lock callbacks. A plain pointer: released at exit
// it could outlive OpenSSL's own clean-up.
CURLSH *g_share;

}  // namespace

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

void vl_global_cleanup() {
  vl_release_share();
  curl_global_cleanup();
  g_initialized = 0;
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

CURLSH *vl_process_share() {
  if (!g_share) {
    g_share = curl_share_init();
    if (g_share) {
      curl_share_setopt(g_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(g_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
  }
  return g_share;
}

void vl_release_share() {
  if (g_share) curl_share_cleanup(g_share);
  g_share = nullptr;
}

}  // namespace velomet
