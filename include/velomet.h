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
 * result document is stored. Only one run may be in progress per process.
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

/* The library's version, static text "1.0.0". Safe from any thread at any time. */
VELOMET_API const char *velomet_version(void);

#ifdef __cplusplus
}
#endif

#endif /* VELOMET_H */
