// Process-wide state.
#include "state.h"

#include <pthread.h>
#include <signal.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "seam.h"
#include "util.h"

namespace velomet {

std::mutex g_lock;
velomet_tick_fn g_tick_cb;
int g_initialized;
std::atomic<int> g_cancel_flag{0};
Client g_client;
std::atomic<bool> g_system_bundle{false};

namespace {

// One thread's outcome and the texts handed out to it. Written only by its thread, during its
// calls; read by any thread through the pointers handed out. Never freed.
struct ThreadRecord {
  char error[kErrorSize];    // velomet_last_error's text
  char result[kResultSize];  // velomet_result_json's text
  int code;
  bool own_error;  // error and code are the thread's own (else the process's last run's)
  bool own_doc;    // result holds the document of the thread's own last run
  ThreadRecord *next;
};

// Records of exited threads wait in this queue, oldest first. One is given to a new thread only
// while more than kQuarantine wait, so a text handed from an exited thread to another stays
// whole until that many later threads have exited too; with fewer, a new record is allocated.
// The records in all never outnumber the most threads alive at once by more than kQuarantine.
constexpr size_t kQuarantine = 16;
std::mutex g_records_lock;
ThreadRecord *g_retired_head;
ThreadRecord *g_retired_tail;
size_t g_retired_count;

// A key, not a thread_local: its destructor runs for every thread that set it, registering
// needs no allocation, and reading it allocates nothing where the library came by dlopen.
pthread_key_t g_record_key;
bool g_key_made;
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;

void retire(void *p) {
  auto *r = static_cast<ThreadRecord *>(p);
  std::lock_guard<std::mutex> hold(g_records_lock);
  r->next = nullptr;
  if (g_retired_tail) {
    g_retired_tail->next = r;
  } else {
    g_retired_head = r;
  }
  g_retired_tail = r;
  g_retired_count++;
}

void make_key() { g_key_made = pthread_key_create(&g_record_key, retire) == 0; }

// Called with g_records_lock held.
ThreadRecord *pop_retired() {
  ThreadRecord *r = g_retired_head;
  if (!r) return nullptr;
  g_retired_head = r->next;
  if (!g_retired_head) g_retired_tail = nullptr;
  g_retired_count--;
  return r;
}

ThreadRecord *take_record() {
  {
    std::lock_guard<std::mutex> hold(g_records_lock);
    if (g_retired_count > kQuarantine) return pop_retired();
  }
  if (void *p = calloc(1, sizeof(ThreadRecord))) return static_cast<ThreadRecord *>(p);
  // Out of memory: an exited thread's record rather than none.
  std::lock_guard<std::mutex> hold(g_records_lock);
  return pop_retired();
}

// The calling thread's record, made on first use; null only when none can be had (memory or
// thread keys exhausted). Its texts are left as they are until the thread's calls write them.
ThreadRecord *record() {
  pthread_once(&g_key_once, make_key);
  if (!g_key_made) return nullptr;
  if (void *p = pthread_getspecific(g_record_key)) return static_cast<ThreadRecord *>(p);
  ThreadRecord *r = take_record();
  if (!r) return nullptr;
  r->code = VELOMET_ERR_NONE;
  r->own_error = false;
  r->own_doc = false;
  r->next = nullptr;
  if (pthread_setspecific(g_record_key, r) != 0) {
    retire(r);
    return nullptr;
  }
  return r;
}

// What a thread without a record reads: its calls fail for want of memory.
const char kNoRecordError[] = "Out of memory";

// The last finished run's outcome, published with its document; under g_lock.
char g_last_error[kErrorSize];
int g_last_code;

// Guards the run flag, g_initialized and a cleanup that waits for the run's end.
std::mutex g_state_lock;
bool g_running;
bool g_cleanup_pending;

// Runs never overlap and release happens outside them; within a run the download's worker
// threads use the share at once, so it locks each kind of data it holds. A plain pointer:
// released at exit it could outlive OpenSSL's own clean-up.
CURLSH *g_share;
std::mutex g_share_locks[CURL_LOCK_DATA_LAST];

void share_lock(CURL *, curl_lock_data data, curl_lock_access, void *) {
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) g_share_locks[data].lock();
}
void share_unlock(CURL *, curl_lock_data data, void *) {
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) g_share_locks[data].unlock();
}

void write_outcome(int code, const char *format, va_list ap) {
  ThreadRecord *r = record();
  if (!r) return;
  vsnprintf(r->error, sizeof r->error, format, ap);
  r->code = r->error[0] ? code : VELOMET_ERR_NONE;
  r->own_error = true;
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
  ThreadRecord *r = record();
  if (!r) return;
  r->error[0] = '\0';
  r->code = VELOMET_ERR_NONE;
  r->own_error = true;
}

const char *vl_last_error_text() {
  ThreadRecord *r = record();
  if (!r) return kNoRecordError;
  if (!r->own_error) {
    std::lock_guard<std::mutex> hold(g_lock);
    memcpy(r->error, g_last_error, sizeof r->error);
  }
  return r->error;
}

int vl_last_error_code() {
  ThreadRecord *r = record();
  if (!r) return VELOMET_ERR_INTERNAL;
  if (r->own_error) return r->code;
  std::lock_guard<std::mutex> hold(g_lock);
  return g_last_code;
}

void vl_follow_process() {
  if (ThreadRecord *r = record()) r->own_error = r->own_doc = false;
}

void vl_forget_document() {
  if (ThreadRecord *r = record()) r->own_doc = false;
}

void vl_publish_run_locked() {
  ThreadRecord *r = record();
  if (!r) {
    memcpy(g_last_error, kNoRecordError, sizeof kNoRecordError);
    g_last_code = VELOMET_ERR_INTERNAL;
    return;
  }
  if (r->own_error) {
    memcpy(g_last_error, r->error, sizeof g_last_error);
    g_last_code = r->code;
  }
  memcpy(r->result, g_result_json, sizeof r->result);
  r->own_doc = true;
}

bool vl_prepare_thread() {
  // Reads libstdc++'s per-thread exception state, so that its lazy allocation happens here.
  // Declared pure: without the volatile store the call would be dropped.
  volatile int uncaught = std::uncaught_exceptions();
  (void)uncaught;
  return record() != nullptr;
}

KeepOutcome::KeepOutcome() {
  ThreadRecord *r = record();
  if (!r) return;
  memcpy(text_, r->error, sizeof text_);
  code_ = r->code;
  own_error_ = r->own_error;
  own_doc_ = r->own_doc;
}

KeepOutcome::~KeepOutcome() {
  ThreadRecord *r = record();
  if (!r) return;
  memcpy(r->error, text_, sizeof text_);
  r->code = code_;
  r->own_error = own_error_;
  r->own_doc = own_doc_;
}

int vl_init_call() {
  vl_prepare_thread();
  std::lock_guard<std::mutex> hold(g_state_lock);
  int rc;
  if (g_running && g_cleanup_pending) {
    // The pending cleanup and this call cancel out: the run keeps what it uses.
    g_cleanup_pending = false;
    rc = g_initialized ? 0 : global_init_locked(false);
  } else {
    // The cancel flag belongs to the run in progress, if any.
    rc = global_init_locked(!g_running);
  }
  // A successful call takes this thread back to the process's last run; a failed one is its
  // own outcome and the process's last document.
  if (rc == 0) {
    vl_follow_process();
  } else {
    vl_forget_document();
  }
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
  ThreadRecord *r = record();
  if (!r) return kNoRecordDocument;
  if (!r->own_doc) {
    std::lock_guard<std::mutex> hold(g_lock);
    memcpy(r->result, g_result_json, sizeof r->result);
  }
  return r->result;
}

CURLSH *vl_process_share() {
  if (!g_share) {
    g_share = curl_share_init();
    if (g_share) {
      curl_share_setopt(g_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(g_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(g_share, CURLSHOPT_LOCKFUNC, share_lock);
      curl_share_setopt(g_share, CURLSHOPT_UNLOCKFUNC, share_unlock);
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
