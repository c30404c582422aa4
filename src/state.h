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

extern char g_result_json[kResultSize];  // written under g_lock only
extern std::mutex g_lock;                // guards g_result_json and g_tick_cb
extern char g_last_error[kErrorSize];
extern velomet_tick_fn g_tick_cb;
extern int g_initialized;
extern std::atomic<int> g_cancel_flag;

// printf-style; truncates to kErrorSize - 1 bytes; the last call wins. `code` is what
// velomet_last_error_code reports for it. Writers serialise on their own lock, since a call
// refused as busy writes from another thread than the run's.
void set_last_error(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
void clear_last_error();
int last_error_code();

// The global initialisation shared by velomet_init and a run that finds the library
// uninitialised (its libcurl call is a seam, seam.h), and velomet_cleanup's release.
int vl_global_init();
void vl_global_cleanup();

// One run at a time: true when this call now owns the run, false when one is in progress.
bool vl_begin_run();
void vl_end_run();

bool vl_cancelled();
velomet_tick_fn vl_current_tick();
// The client as the service last reported it: an answer without "client" leaves it as it was,
// also across runs. Touched only by the thread that owns the run.
extern Client g_client;

// TLS sessions and DNS answers carried from one run to the next: made on first use, released
// by velomet_cleanup. Null when libcurl cannot make one.
CURLSH *vl_process_share();
void vl_release_share();

}  // namespace velomet

#endif  // VELOMET_STATE_H
