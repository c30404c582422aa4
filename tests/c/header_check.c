/* Compiled as strict C99: the public header must not need C++ or extensions, and every exported
 * function and type of the current version must have the expected signature. */
#include <stddef.h>

#include "options_layout.h"
#include "velomet.h"

/* C99 has no _Static_assert: a negative array size stops the build instead. */
#define CHECK(name, cond) typedef char velomet_check_##name[(cond) ? 1 : -1]

/* Holds the public C header to its contract, mostly while compiling. A table of function pointers
   is filled from the header's declarations, so the compiler compares each signature with one
   written out here, and these two callbacks do the same for the callback types. The CHECK lines
   then compare the options' offsets, the error codes, the limits and the version with fixed
   values, and a false one stops the build. */
static void tick(const char *phase, int percent, double mbps) {
  (void)phase;
  (void)percent;
  (void)mbps;
}

static void progress(void *user, const char *phase, int percent, double mbps) {
  (void)user;
  tick(phase, percent, mbps);
}

/* The (void) lists matter: in C99 empty parentheses leave the parameters unspecified, and a
   function that gained one could still match. */
struct velomet_api_table {
  int (*init)(void);
  void (*cleanup)(void);
  void (*cancel)(void);
  void (*set_tick)(velomet_tick_fn);
  int (*run)(int);
  const char *(*result_json)(void);
  const char *(*last_error)(void);
  const char *(*version)(void);
  int (*options_init)(velomet_options *, unsigned int);
  int (*run_ex)(const velomet_options *);
  int (*last_error_code)(void);
  velomet_tick_fn cb;
  velomet_progress_fn per_call;
};

/* Filled by position, so the order must follow the struct. The three text getters share one type,
   and the compiler would not notice them swapped. */
const struct velomet_api_table velomet_header_check_c = {velomet_init,
                                                         velomet_cleanup,
                                                         velomet_cancel,
                                                         velomet_set_tick,
                                                         velomet_run,
                                                         velomet_result_json,
                                                         velomet_last_error,
                                                         velomet_version,
                                                         velomet_options_init,
                                                         velomet_run_ex,
                                                         velomet_last_error_code,
                                                         tick,
                                                         progress};

/* The options' layout is ABI, pinned for the ABI this is built on: version 1 ends with
 * stable_stop, version 2 appends three members, version 3 three. */
CHECK(options_version, VELOMET_OPTIONS_VERSION == 3);
/* On LP64 the five ints end at 20 and pointer alignment moves this member to 24; on i386 it stays
   at 20. */
CHECK(interface_at, offsetof(velomet_options, interface) == LAYOUT_INTERFACE);
CHECK(ca_file_at, offsetof(velomet_options, ca_file) == LAYOUT_CA_FILE);
CHECK(loaded_latency_at, offsetof(velomet_options, loaded_latency) == LAYOUT_LOADED_LATENCY);
CHECK(stable_stop_at, offsetof(velomet_options, stable_stop) == LAYOUT_STABLE_STOP);
/* Computed from the last member, not from where max_bytes starts: on armhf version 1 ends at 36
   but max_bytes is at 40. */
CHECK(v1_end, offsetof(velomet_options, stable_stop) + sizeof(int) == LAYOUT_V1_END);
CHECK(max_bytes_at, offsetof(velomet_options, max_bytes) == LAYOUT_MAX_BYTES);
CHECK(progress_at, offsetof(velomet_options, progress) == LAYOUT_PROGRESS);
CHECK(user_at, offsetof(velomet_options, progress_user) == LAYOUT_PROGRESS_USER);
CHECK(v2_end, offsetof(velomet_options, progress_user) + sizeof(void *) == LAYOUT_V2_END);
CHECK(ca_path_at, offsetof(velomet_options, ca_path) == LAYOUT_CA_PATH);
CHECK(responsiveness_at, offsetof(velomet_options, responsiveness) == LAYOUT_RESPONSIVENESS);
CHECK(threads_at, offsetof(velomet_options, threads) == LAYOUT_THREADS);
/* Includes tail padding: on armhf threads ends at 68, and 8-byte alignment rounds the size up to
   72. */
CHECK(v3_size, sizeof(velomet_options) == LAYOUT_V3_SIZE);
/* sizeof does not evaluate its operand, so the null pointer is never read. */
CHECK(max_bytes_width, sizeof(((velomet_options *)0)->max_bytes) == 8);

/* Error codes never change value. */
CHECK(err_none, VELOMET_ERR_NONE == 0);
/* Programs already built carry these numbers, so renumbering would change what they understand. */
CHECK(err_init, VELOMET_ERR_INIT == 1);
CHECK(err_network, VELOMET_ERR_NETWORK == 2);
CHECK(err_tls, VELOMET_ERR_TLS == 3);
CHECK(err_refused, VELOMET_ERR_REFUSED == 4);
CHECK(err_answer, VELOMET_ERR_ANSWER == 5);
CHECK(err_no_data, VELOMET_ERR_NO_DATA == 6);
CHECK(err_cancelled, VELOMET_ERR_CANCELLED == 7);
CHECK(err_busy, VELOMET_ERR_BUSY == 8);
CHECK(err_invalid, VELOMET_ERR_INVALID_OPTIONS == 9);
CHECK(err_internal, VELOMET_ERR_INTERNAL == 10);

/* Limits and version macros are integer constant expressions usable in C. */
CHECK(limits, VELOMET_MIN_SECONDS <= VELOMET_DEFAULT_MIN_SECONDS &&
                  VELOMET_DEFAULT_MIN_SECONDS <= VELOMET_DEFAULT_MAX_SECONDS &&
                  VELOMET_DEFAULT_MAX_SECONDS <= VELOMET_MAX_SECONDS &&
                  VELOMET_DEFAULT_CONNECTIONS <= VELOMET_MAX_CONNECTIONS &&
                  VELOMET_RUN_DEFAULT_SECONDS >= VELOMET_MIN_SECONDS &&
                  VELOMET_MAX_INTERFACE_LENGTH > 0);
/* 1.2.0 and 1.3.0 pass, while 1.1.9 and 2.0.0 stop the build. */
CHECK(version,
      VELOMET_VERSION_MAJOR == 1 && VELOMET_VERSION_MINOR >= 2 && VELOMET_VERSION_PATCH >= 0);
/* An array, not a pointer, so that sizeof counts the text: "1.2.0" takes 6 bytes with its
   terminator. */
static const char version_string[] = VELOMET_VERSION_STRING;
CHECK(version_string, sizeof version_string >= 6);
const char *velomet_header_check_version = version_string;
