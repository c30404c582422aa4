/*
 * The result document as metrics in the Prometheus text exposition format (version 0.0.4), the
 * format node exporter's textfile collector reads.
 */
#ifndef VELOMET_TOOLS_METRICS_H
#define VELOMET_TOOLS_METRICS_H

#include <stddef.h>

/*
 * Metrics for the document `doc` (`len` bytes) of a run that ended at `now` seconds since the
 * Unix epoch. Measured values appear for a complete run only; velomet_run_success and the
 * timestamp always do, also for a document that does not parse. Returns a text to release
 * with free(), or NULL when out of memory.
 */
char *metrics_text(const char *doc, size_t len, double now);

#endif
