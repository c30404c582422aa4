// Process-wide state.
#include "state.h"

#include <signal.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "seam.h"
#include "util.h"

namespace velomet {

std::mutex g_lock;
velomet_tick_fn g_tick_cb;
int g_initialized;
std::atomic<int> g_cancel_flag{0};
Client g_client;

namespace {

struct Outcome {
  char text[kErrorSize];
  int code;
};

// The calling thread's record; `t_own` once the library wrote into it.
thread_local Outcome t_outcome;
thread_local bool t_own;
// What a thread without a record of its own reads: a copy, stable until its next call.
thread_local Outcome t_view;
thread_local char t_result[kResultSize];

std::mutex g_outcome_lock;
Outcome g_outcome;  // the last finished call's outcome, under g_outcome_lock

// Guards the run flag, g_initialized and a cleanup that waits for the run's end.
std::mutex g_state_lock;
bool g_running;
bool g_cleanup_pending;

// Runs never overlap and release happens outside them, so the share needs no lock callbacks.
// A plain pointer: released at exit it could outlive OpenSSL's own clean-up.
CURLSH *g_share;

void write_outcome(int code, const char *format, va_list ap) {
  vsnprintf(t_outcome.text, sizeof t_outcome.text, format, ap);
  t_outcome.code = t_outcome.text[0] ? code : VELOMET_ERR_NONE;
  t_own = true;
}

// Called with g_state_lock held.
int global_init_locked(bool clear_cancel) {
  signal(SIGPIPE, SIG_IGN);
  if (g_curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
    set_last_error(VELOMET_ERR_INIT, "curl_global_init failed");
    return -1;
  }
  if (clear_cancel) g_cancel_flag.store(0, std::memory_order_relaxed);
  clear_last_error();
  g_initialized = 1;
  return 0;
}

void release_share() {
  if (g_share) curl_share_cleanup(g_share);
  g_share = nullptr;
}

// Called with g_state_lock held and no run in progress.
void global_cleanup_locked() {
  release_share();
  curl_global_cleanup();
  g_initialized = 0;
}

}  // namespace

void set_last_error(int code, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  write_outcome(code, format, ap);
  va_end(ap);
}

void clear_last_error() {
  t_outcome.text[0] = '\0';
  t_outcome.code = VELOMET_ERR_NONE;
  t_own = true;
}

const char *vl_last_error_text() {
  if (t_own) return t_outcome.text;
  std::lock_guard<std::mutex> hold(g_outcome_lock);
  t_view = g_outcome;
  return t_view.text;
}

int vl_last_error_code() {
  if (t_own) return t_outcome.code;
  std::lock_guard<std::mutex> hold(g_outcome_lock);
  return g_outcome.code;
}

void vl_publish_outcome() {
  std::lock_guard<std::mutex> hold(g_outcome_lock);
  g_outcome = t_outcome;
}

KeepOutcome::KeepOutcome() : code_(t_outcome.code) { memcpy(text_, t_outcome.text, sizeof text_); }

KeepOutcome::~KeepOutcome() {
  memcpy(t_outcome.text, text_, sizeof text_);
  t_outcome.code = code_;
  t_own = true;
}

int vl_init_call() {
  std::lock_guard<std::mutex> hold(g_state_lock);
  int rc;
  if (g_running && g_cleanup_pending) {
    // The pending cleanup and this call cancel out: the run keeps what it uses.
    g_cleanup_pending = false;
    if (g_initialized) {
      clear_last_error();
      rc = 0;
    } else {
      rc = global_init_locked(false);
    }
  } else {
    // The cancel flag belongs to the run in progress, if any.
    rc = global_init_locked(!g_running);
  }
  vl_publish_outcome();
  return rc;
}

int vl_global_init() {
  std::lock_guard<std::mutex> hold(g_state_lock);
  return global_init_locked(true);
}

bool vl_initialized() {
  std::lock_guard<std::mutex> hold(g_state_lock);
  return g_initialized != 0;
}

void vl_cleanup_call() {
  std::lock_guard<std::mutex> hold(g_state_lock);
  if (g_running) {
    g_cleanup_pending = true;
    return;
  }
  global_cleanup_locked();
}

bool vl_begin_run() {
  std::lock_guard<std::mutex> hold(g_state_lock);
  if (g_running) return false;
  g_running = true;
  return true;
}

void vl_end_run() {
  std::lock_guard<std::mutex> hold(g_state_lock);
  g_running = false;
  if (g_cleanup_pending) {
    g_cleanup_pending = false;
    global_cleanup_locked();
  }
}

bool vl_cancelled() { return g_cancel_flag.load(std::memory_order_relaxed) != 0; }

velomet_tick_fn vl_current_tick() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_tick_cb;
}

const char *vl_result_copy() {
  std::lock_guard<std::mutex> hold(g_lock);
  memcpy(t_result, g_result_json, sizeof t_result);
  return t_result;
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

void vl_deliver(const RunConfig &cfg, velomet_tick_fn tick, const char *phase, int percent,
                double mbps) {
  KeepOutcome keep;
  if (cfg.progress) {
    cfg.progress(cfg.progress_user, phase, percent, mbps);
  } else if (tick) {
    tick(phase, percent, mbps);
  }
}

void vl_report(const Run &run, const char *phase, int percent, double mbps) {
  // The final report goes to the callback of the run's start; these to the one of the moment.
  vl_deliver(run.cfg, run.cfg.progress ? nullptr : vl_current_tick(), phase, percent, mbps);
}

}  // namespace velomet
