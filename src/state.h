// Process-wide state behind the C interface: result text, last error, callback, flags, lock.
// Everything a run works on lives in its Run object (run_state.h), not here.
#ifndef VELOMET_STATE_H
#define VELOMET_STATE_H

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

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
// uninitialised. Replaceable so that its failure path can be tested.
int vl_global_init();
extern CURLcode (*g_curl_global_init)(long flags);

// One run at a time: true when this call now owns the run, false when one is in progress.
bool vl_begin_run();
void vl_end_run();

bool vl_cancelled();
velomet_tick_fn vl_current_tick();
// Monotonic clock in seconds.
double vl_now();
// Copies `src` into `dst` of `size` bytes, cut to size - 1 bytes.
void vl_copy(char *dst, size_t size, const char *src);
// Length of the longest prefix of `s` (of length `len`) that is at most `limit` bytes and does
// not end inside a UTF-8 sequence.
size_t vl_utf8_prefix(const char *s, size_t len, size_t limit);
// Copies `src` into `dst` of `size` bytes, cut on a UTF-8 character boundary.
void vl_copy_utf8(char *dst, size_t size, const char *src);

}  // namespace velomet

#endif  // VELOMET_STATE_H
