/*
 * velomet: measures a host's download speed, latency and jitter against Netflix's public
 * speed-test service. Plain C interface; usable from C and C++.
 *
 * All state is process-wide: one run at a time per process. A run executes entirely in the
 * calling thread; the library creates no threads. Texts returned by the library are owned by
 * the library and stay valid until the library is unloaded.
 */
#ifndef VELOMET_H
#define VELOMET_H

#if defined(VELOMET_BUILDING)
#define VELOMET_API __attribute__((visibility("default")))
#else
#define VELOMET_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Progress callback. `phase` is static text: "resolving", "ping", "download", "complete",
 * "error" or "cancelled". `percent` runs from 0 to 100 over a run. `mbps` is the current
 * download-rate estimate in Mbit/s (0.0 outside the download phase, the final rate with
 * "complete"). Called synchronously in the thread running velomet_run, never with a library
 * lock held, so it may call velomet_cancel, velomet_set_tick and the reader functions.
 */
typedef void (*velomet_tick_fn)(const char *phase, int percent, double mbps);

/*
 * Initialises libcurl globally, sets SIGPIPE to ignored for the whole process (never restored),
 * clears the cancel request and the last error. Returns 0, or -1 with the last error
 * "curl_global_init failed". Must not overlap a run, velomet_cleanup or another thread's use of
 * libcurl's global functions.
 */
VELOMET_API int velomet_init(void);

/*
 * Releases libcurl's global state. The result and the last error stay readable. Must not
 * overlap a run or velomet_init.
 */
VELOMET_API void velomet_cleanup(void);

/*
 * Asks the run in progress to stop at its next check point and returns at once. Safe from any
 * thread and from inside the progress callback. A request made while no run is in progress is
 * discarded when the next run starts.
 */
VELOMET_API void velomet_cancel(void);

/*
 * Installs the progress callback (NULL removes it). Safe at any time, from any thread, also
 * during a run; the final report of a run goes to the callback installed when it started.
 */
VELOMET_API void velomet_set_tick(velomet_tick_fn cb);

/*
 * Performs one measurement of about `seconds` seconds (1 to 60; 0 or less means 5, more than
 * 60 means 60) and blocks until it is over. Initialises the library first when needed.
 * Returns 0 when the run completed and -1 when it failed or was cancelled; either way one new
 * result document is stored. Only one run may be in progress per process: a call made while
 * a run is in progress (from another thread or from the progress callback) returns -1 at once
 * with the last error "A run is already in progress" and leaves that run alone.
 */
VELOMET_API int velomet_run(int seconds);

/*
 * The result document of the last run, a compact JSON object (before any run: status "idle").
 * Owned by the library; no copy is made. Read it while no run is in progress to see a whole
 * text; a run replaces it once, at its end.
 */
VELOMET_API const char *velomet_result_json(void);

/*
 * The last error message, empty when the last run or velomet_init wrote none. Owned by the
 * library; written only by the thread running velomet_run or velomet_init.
 */
VELOMET_API const char *velomet_last_error(void);

/* The library's version, static text such as "1.1.0". Safe from any thread at any time. */
VELOMET_API const char *velomet_version(void);

/* ---- Runs with options (since 1.1) --------------------------------------------------------- */

#define VELOMET_OPTIONS_VERSION 1

/*
 * Options of velomet_run_ex. Fill with velomet_options_init, then change what you need. The
 * struct is read during the call only; the library keeps no pointer into it or its texts.
 */
typedef struct velomet_options {
  unsigned int version;  /* VELOMET_OPTIONS_VERSION */
  int min_seconds;       /* shortest download phase, 1..60 */
  int max_seconds;       /* longest download phase, min_seconds..60 */
  int connections;       /* parallel download transfers, 1..8 */
  int ip_family;         /* 0 = either, 4 = IPv4 only, 6 = IPv6 only */
  const char *interface; /* NULL, or an interface name or local address to send from */
  const char *ca_file;   /* NULL, or a PEM file of CAs to trust instead of the system store */
  int loaded_latency;    /* nonzero: measure latency during the download too */
  int stable_stop;       /* nonzero: stop between min and max once the rate is stable */
} velomet_options;

/*
 * Stable codes for the kind of the last error, as velomet_last_error_code returns them. New
 * codes may be added at the end; existing values never change.
 */
typedef enum velomet_error_code {
  VELOMET_ERR_NONE = 0,            /* the last error is empty */
  VELOMET_ERR_INIT = 1,            /* libcurl's global initialisation failed */
  VELOMET_ERR_NETWORK = 2,         /* a transfer failed: name, connection, timeout, size cap */
  VELOMET_ERR_TLS = 3,             /* TLS set-up or certificate verification failed */
  VELOMET_ERR_REFUSED = 4,         /* the service refused both the built-in and the scraped token */
  VELOMET_ERR_ANSWER = 5,          /* an answer of the service was unusable */
  VELOMET_ERR_NO_DATA = 6,         /* no latency sample or no download byte was measured */
  VELOMET_ERR_CANCELLED = 7,       /* velomet_cancel stopped the run */
  VELOMET_ERR_BUSY = 8,            /* another run was in progress */
  VELOMET_ERR_INVALID_OPTIONS = 9, /* velomet_run_ex was given invalid options */
  VELOMET_ERR_INTERNAL = 10        /* out of memory, or libcurl could not make a handle */
} velomet_error_code;

/*
 * Fills `opts` with the defaults for `version`: min_seconds 5, max_seconds 30, connections 5,
 * ip_family 0, interface NULL, ca_file NULL, loaded_latency 1, stable_stop 1. Returns 0, or -1
 * for an unknown version or a NULL `opts` (then nothing is written). Touches no library state;
 * safe from any thread.
 */
VELOMET_API int velomet_options_init(velomet_options *opts, unsigned int version);

/*
 * Like velomet_run, with these options (NULL means the defaults). Resolution and the idle probe
 * come first as in velomet_run; the download phase then lasts from min_seconds to max_seconds
 * (exactly max_seconds without stable_stop). Returns 0 when the run completed and -1 otherwise;
 * outcomes, progress reports and the one-document rule are those of velomet_run. Invalid
 * options fail at once with -1, code VELOMET_ERR_INVALID_OPTIONS and a message naming the field;
 * no run takes place and the stored document stays. Only one run may be in progress per
 * process: a call during a run returns -1 with VELOMET_ERR_BUSY.
 *
 * The document has the members of velomet_run's document first, then "download_mbps_phase",
 * "download_bytes", "download_ms", "loaded_ping_ms", "loaded_jitter_ms", "loaded_samples",
 * "stop", "connections" and "servers"; it always fits in 4095 bytes (the servers' location
 * texts are shortened when the client texts leave too little room).
 */
VELOMET_API int velomet_run_ex(const velomet_options *opts);

/*
 * A velomet_error_code for the last error: VELOMET_ERR_NONE exactly when velomet_last_error is
 * empty. Written and read like the last error.
 */
VELOMET_API int velomet_last_error_code(void);

#ifdef __cplusplus
}
#endif

#endif /* VELOMET_H */
