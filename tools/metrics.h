/*
 * The result document as metrics in the Prometheus text exposition format (version 0.0.4), the
 * format node exporter's textfile collector reads, or in OpenMetrics 1.0 text.
 */
#ifndef VELOMET_TOOLS_METRICS_H
#define VELOMET_TOOLS_METRICS_H

#include <stddef.h>

/*
 * Metrics for the document `doc` (`len` bytes) of a run that ended at `now` seconds since the
 * Unix epoch, as OpenMetrics when `openmetrics` is nonzero. Measured values appear for a
 * complete run only; velomet_run_success and the timestamp always do, also for a document that
 * does not parse. velomet_last_success_timestamp_seconds is `now` for a complete run, else
 * `last_success` when that is 0 or more. Returns a text to release with free(), or NULL when
 * out of memory.
 */
char *metrics_text(const char *doc, size_t len, double now, int openmetrics, double last_success);

/* velomet_last_success_timestamp_seconds in earlier metrics `text`, or -1 when absent. */
double metrics_last_success(const char *text, size_t len);

#endif
