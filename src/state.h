// Process-wide state behind the C interface: result text, last error, callback, flags, lock,
// and what runs carry from one to the next (the client, the TLS and DNS share). Everything
// else a run works on lives in its Run object (run_state.h), not here.
#ifndef VELOMET_STATE_H
#define VELOMET_STATE_H

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "run_state.h"
#include "velomet.h"

namespace velomet {

constexpr size_t kResultSize = 4096;
constexpr size_t kErrorSize = 512;

extern char g_result_json[kResultSize];  // written and read under g_lock only
// The document a thread reads when it cannot have a record (memory exhausted): status "error".
extern const char kNoRecordDocument[];
extern std::mutex g_lock;  // guards g_result_json, g_tick_cb, the last outcome
extern velomet_tick_fn g_tick_cb;
extern int g_initialized;  // written under the state lock (init, cleanup, a run's end)
extern std::atomic<int> g_cancel_flag;

// The outcome rule. Each thread has a record (made on its first call, kept when it exits and
// given to a later thread only after others retired after it; see docs/internals.md). A thread
// whose last call was a run reads that run's error, code and document; after a refused call
// (or invalid options) its own error and code beside the process's last document; after a
// successful velomet_init, or before any call, the last finished run of the process.
//
// printf-style; truncates to kErrorSize - 1 bytes; the last call wins. `code` is what
// velomet_last_error_code reports for it. Writes the calling thread's record only.
void set_last_error(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
void clear_last_error();
// velomet_last_error and velomet_last_error_code: the thread's own outcome, or the process's
// last run's. The text lies in the thread's record and stays until its next library call.
const char *vl_last_error_text();
int vl_last_error_code();
// The calling thread reads the process's last run again (a successful velomet_init).
void vl_follow_process();
// A call that took no run (refused, invalid options): its own error beside the process's last
// document.
void vl_forget_document();
// Called under g_lock right after a run stored its document: the run's outcome becomes the
// process's last one, and the thread's record keeps the document as its own.
void vl_publish_run_locked();
// Makes the calling thread ready for a call that may run out of memory later: libstdc++'s
// per-thread exception state (allocated lazily where libstdc++ was loaded by dlopen, and
// fatal to the process when that allocation fails at the first throw) and the thread's own
// record. False when the record cannot be had.
bool vl_prepare_thread();

// Keeps the calling thread's outcome across a callback: whatever the callback calls (a refused
// run, velomet_init) cannot replace the outcome of the run that is reporting.
class KeepOutcome {
 public:
  KeepOutcome();
  ~KeepOutcome();
  KeepOutcome(const KeepOutcome &) = delete;
  KeepOutcome &operator=(const KeepOutcome &) = delete;

 private:
  char text_[kErrorSize];
  int code_ = VELOMET_ERR_NONE;
  bool own_error_ = false;
  bool own_doc_ = false;
};

// velomet_init: the global initialisation (its libcurl call is a seam, seam.h). During a run
// it leaves the run's cancel flag alone, and undoes a cleanup that waits for the run's end.
int vl_init_call();
// A run that finds the library uninitialised initialises it the same way.
int vl_global_init();
bool vl_initialized();
// velomet_cleanup: releases libcurl's global state and the share now, or at the end of the run
// in progress, so that nothing is pulled from under it.
void vl_cleanup_call();

// One run at a time: true when this call now owns the run, false when one is in progress.
// vl_end_run carries out a cleanup requested during the run.
bool vl_begin_run();
void vl_end_run();

bool vl_cancelled();
velomet_tick_fn vl_current_tick();
// To the call's own callback, else to `tick`. Whatever the callback calls, the reporting run
// keeps its outcome.
void vl_deliver(const RunConfig &cfg, velomet_tick_fn tick, const char *phase, int percent,
                double mbps);
// Reports progress to the run's own callback or, when the call gave none, to the callback
// installed at this moment; called without a library lock held.
void vl_report(const Run &run, const char *phase, int percent, double mbps);

// velomet_result_json: the thread's own run's document, or a copy of the process's last one
// taken under g_lock; in the thread's record, so a reader never sees a document being replaced.
const char *vl_result_copy();

// The client as the service last reported it: an answer without "client" leaves it as it was,
// also across runs. Touched only by the thread that owns the run.
extern Client g_client;

// TLS sessions and DNS answers carried from one run to the next: made on first use, released
// by velomet_cleanup. Null when libcurl cannot make one.
CURLSH *vl_process_share();

// Without a CA of the caller's, transfers trust the system's hashed CA directory until a
// handshake finds an issuer the directory lacks (a CA appended to the bundle without a rehash);
// from then on the system's bundle, for the rest of the process: the directory will not have
// learnt the CA by the next run, and asking it again would cost every run a failed handshake.
// Set once by transfer.cpp; tests reset it.
extern std::atomic<bool> g_system_bundle;

}  // namespace velomet

#endif  // VELOMET_STATE_H
