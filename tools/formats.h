/* The result document in the tool's text formats: summary, CSV/TSV records, JSON lines. */
#ifndef VELOMET_TOOLS_FORMATS_H
#define VELOMET_TOOLS_FORMATS_H

#include <stdio.h>

/* What the tool knows of a run besides its document, for members an older library lacks. */
struct run_facts {
  double started;            /* seconds since the Unix epoch */
  const char *error_code;    /* "network", "tls", ...; NULL or "" for none */
  const char *error_message; /* NULL or "" for none */
};

/* Now on the wall clock, in seconds since the Unix epoch. */
double format_wall_now(void);

/* "2026-12-25T08:07:27.123Z" for `t` seconds since the Unix epoch. */
void format_rfc3339(double t, char out[32]);

/* The lowercase name of a velomet_error_code without its prefix, "" for VELOMET_ERR_NONE. */
const char *format_error_code_name(int code);

/* The summary of the document `root` (a yyjson_val * object), its texts through safe_text.
 * `service` is the demo's. */
void format_summary(FILE *out, const void *root, const char *service);

/* The CSV (`tsv` zero) or TSV header line. */
void format_table_header(FILE *out, int tsv);

/*
 * One CSV record quoted by RFC 4180 (CRLF-free: a "\n" ends it), or one TSV record. Every
 * field goes through safe_text, so tabs, line breaks and other control characters inside a
 * field read "\x09", "\x0A", ... and a record is always one line. Returns 0, or -1 when out
 * of memory.
 */
int format_table_record(FILE *out, int tsv, const char *doc, const struct run_facts *facts);

/*
 * One {"type":"latency","time":...,"ms":...} line per sample the document `root` (a
 * yyjson_val * object, or NULL) lists in "loaded_samples_ms": "time" is when its request went
 * out, `started` (the run's start, seconds since the Unix epoch) plus its offset; "ms" is the
 * latency as the document writes it. Returns 0, or -1 when out of memory.
 */
int format_latency_lines(FILE *out, const void *root, double started);

/*
 * The document as the last JSON line: {"type":"result","time":..., then its own members}.
 * `doc` must be a JSON object text.
 */
void format_result_line(FILE *out, const char *doc, double now);

#endif
