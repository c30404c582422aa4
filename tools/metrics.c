/*
 * Prometheus text format 0.0.4 and OpenMetrics 1.0: "# HELP" and "# TYPE" before each family
 * (OpenMetrics adds "# UNIT" and ends with "# EOF"), base units (seconds, bytes, bytes per
 * second), label values escaped as both formats require. Everything is a gauge: each value
 * describes the last run, none accumulates.
 */
#define _POSIX_C_SOURCE 200809L

#include "metrics.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <yyjson.h>

#include "doc_members.h"

/* Growable output text shared by the writers below. The failed flag is sticky: once set, reserve
   and put leave the text alone, so callers chain writes without checking and metrics_text tests it
   once at the end. len leaves out the terminating NUL. */
struct buf {
  char *data;
  size_t len, cap;
  int failed;
  int openmetrics;
};

/* Makes room for `more` bytes plus a terminating NUL, doubling from 1024 so that many small writes
   cost few reallocations. With len 1000, cap 1024 and more 100, 1101 bytes are needed and cap
   becomes 2048. */
static void reserve(struct buf *b, size_t more) {
  if (b->failed || b->len + more + 1 <= b->cap) return;
  size_t cap = b->cap ? b->cap : 1024;
  while (cap < b->len + more + 1) cap *= 2;
  char *p = realloc(b->data, cap);
  if (!p) {
    /* A failed realloc leaves the old block allocated and still in data, where metrics_text frees
       it. */
    b->failed = 1;
    return;
  }
  b->data = p;
  b->cap = cap;
}

/* Formats twice: the first pass only measures, the second writes into space reserve has secured. A
   va_list cannot be reused after vsnprintf has consumed it, hence the second va_start. */
static void put(struct buf *b, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(NULL, 0, fmt, ap);
  va_end(ap);
  if (n < 0) {
    b->failed = 1;
    return;
  }
  reserve(b, (size_t)n);
  if (b->failed) return;
  va_start(ap, fmt);
  vsnprintf(b->data + b->len, (size_t)n + 1, fmt, ap);
  va_end(ap);
  /* The NUL just written is not counted, so the next put overwrites it. */
  b->len += (size_t)n;
}

/* Backslash, double quote and line feed are the only characters the format escapes in label
 * values; UTF-8 passes through as it is. */
static void put_label_value(struct buf *b, const char *s) {
  for (; *s; s++) {
    if (*s == '\\') {
      put(b, "\\\\");
    } else if (*s == '"') {
      put(b, "\\\"");
    } else if (*s == '\n') {
      put(b, "\\n");
    } else {
      put(b, "%c", *s);
    }
  }
}

/* `unit` is the name's own suffix ("seconds"), or NULL where none applies. */
static void family(struct buf *b, const char *name, const char *unit, const char *help) {
  /* The help text goes in unescaped, so it must hold no backslash or line break. Call this before
     the family's first sample, since the metadata has to precede it. */
  put(b, "# HELP %s %s\n# TYPE %s gauge\n", name, help, name);
  if (b->openmetrics && unit) put(b, "# UNIT %s %s\n", name, unit);
}

/* The shortest of %.15g, %.16g and %.17g that reads back as exactly the same double. */
static void sample(struct buf *b, const char *name, const char *labels, double v) {
  char text[40];
  /* 0.1 stops at 15 digits as "0.1", while the sum 0.1 + 0.2 needs all 17 and prints
     0.30000000000000004. Seventeen digits identify any finite double, so the last try is good even
     without a break. */
  for (int digits = 15; digits <= 17; digits++) {
    snprintf(text, sizeof text, "%.*g", digits, v);
    if (strtod(text, NULL) == v) break;
  }
  put(b, "%s%s %s\n", name, labels, text);
}

static yyjson_val *member(yyjson_val *obj, const char *key) { return yyjson_obj_get(obj, key); }

static int has_num(yyjson_val *obj, const char *key) { return yyjson_is_num(member(obj, key)); }

/* A missing or non-numeric member reads as 0; where that would pass for a measurement, callers ask
   has_num first. */
static double num(yyjson_val *obj, const char *key) { return yyjson_get_num(member(obj, key)); }

/* Never NULL: an absent object, an absent member and a non-string all read as "", so callers can
   compare or index the result directly. */
static const char *str(yyjson_val *obj, const char *key) {
  const char *s = yyjson_get_str(member(obj, key));
  return s ? s : "";
}

/* Bytes per second in one Mbit/s. Rates are in bytes: promtool's lint rejects "bits" as a
 * unit, since bytes are Prometheus' base unit of data. */
#define MBPS (1e6 / 8)

/* The grade's number, A+ = 0 to F = 5, so that an alert can compare it; -1 for no grade. */
static int grade_number(const char *grade) {
  /* The index is the exported value, so the order here must match the numbers in the family's help
     text. */
  static const char *const grades[] = {"A+", "A", "B", "C", "D", "F"};
  for (int i = 0; i < (int)(sizeof grades / sizeof grades[0]); i++)
    if (strcmp(grade, grades[i]) == 0) return i;
  return -1;
}

/* Expects the object of a complete run. Members tested with has_num are left out with their whole
   family when absent; the untested ones would appear as 0. */
static void measurements(struct buf *b, yyjson_val *root) {
  family(b, "velomet_download_bytes_per_second", "bytes_per_second",
         "Download rate of the last run, ramp-up left out.");
  /* 100 Mbit/s times 125000 gives 12500000 bytes per second. */
  sample(b, "velomet_download_bytes_per_second", "", num(root, VL_DOC_KEY(download_mbps)) * MBPS);
  if (has_num(root, VL_DOC_KEY(download_mbps_phase))) {
    family(b, "velomet_download_phase_bytes_per_second", "bytes_per_second",
           "Average download rate over the whole download phase of the last run.");
    sample(b, "velomet_download_phase_bytes_per_second", "",
           num(root, VL_DOC_KEY(download_mbps_phase)) * MBPS);
  }
  if (has_num(root, VL_DOC_KEY(download_bytes))) {
    family(b, "velomet_download_bytes", "bytes", "Bytes downloaded by the last run.");
    sample(b, "velomet_download_bytes", "", num(root, VL_DOC_KEY(download_bytes)));
  }
  /* Loaded values only with samples behind them: 0 there means "not measured". */
  int loaded = num(root, VL_DOC_KEY(loaded_samples)) > 0;
  family(b, "velomet_latency_seconds", "seconds",
         "Request latency of the last run, idle and under load.");
  /* The document holds milliseconds and the base unit is seconds: 12.5 becomes 0.0125. */
  sample(b, "velomet_latency_seconds", "{state=\"idle\"}", num(root, VL_DOC_KEY(ping_ms)) / 1000.0);
  if (loaded) {
    sample(b, "velomet_latency_seconds", "{state=\"loaded\"}",
           num(root, VL_DOC_KEY(loaded_ping_ms)) / 1000.0);
  }
  family(b, "velomet_jitter_seconds", "seconds",
         "Latency jitter of the last run, idle and under load.");
  sample(b, "velomet_jitter_seconds", "{state=\"idle\"}",
         num(root, VL_DOC_KEY(jitter_ms)) / 1000.0);
  if (loaded) {
    sample(b, "velomet_jitter_seconds", "{state=\"loaded\"}",
           num(root, VL_DOC_KEY(loaded_jitter_ms)) / 1000.0);
  }
  /* A missing grade reads as "", matches no entry and gives -1, which drops the family. */
  int grade = grade_number(str(root, VL_DOC_KEY(bufferbloat_grade)));
  if (grade >= 0) {
    family(b, "velomet_bufferbloat_grade", NULL,
           "Bufferbloat grade of the last run's download: 0 A+, 1 A, 2 B, 3 C, 4 D, 5 F.");
    sample(b, "velomet_bufferbloat_grade", "", grade);
  }
  if (has_num(root, VL_DOC_KEY(responsiveness_rpm))) {
    family(b, "velomet_responsiveness_rpm", NULL,
           "Responsiveness under the last run's download load, in round trips per minute: "
           "the total, and its foreign and loaded parts.");
    /* The total has no label, which keeps it a separate series from the two parts. */
    sample(b, "velomet_responsiveness_rpm", "", num(root, VL_DOC_KEY(responsiveness_rpm)));
    sample(b, "velomet_responsiveness_rpm", "{part=\"foreign\"}",
           num(root, VL_DOC_KEY(responsiveness_foreign_rpm)));
    sample(b, "velomet_responsiveness_rpm", "{part=\"loaded\"}",
           num(root, VL_DOC_KEY(responsiveness_loaded_rpm)));
  }
}

/* Writes one sample whose labels carry the data. If at least one of the four is non-empty, all
   four are written, the unknown ones as ""; if all are empty, or `client` is absent, nothing is. */
static void client_info(struct buf *b, yyjson_val *client) {
  static const char *const keys[] = {"isp", "asn", "country", "city"};
  enum { N_KEYS = sizeof keys / sizeof keys[0] };
  int any = 0;
  for (int i = 0; i < N_KEYS; i++) any |= str(client, keys[i])[0] != '\0';
  if (!any) return;
  family(b, "velomet_info", NULL, "The client as the service saw it in the last run; always 1.");
  put(b, "velomet_info{");
  for (int i = 0; i < N_KEYS; i++) {
    put(b, "%s%s=\"", i ? "," : "", keys[i]);
    put_label_value(b, str(client, keys[i]));
    put(b, "\"");
  }
  put(b, "} 1\n");
}

char *metrics_text(const char *doc, size_t len, double now, int openmetrics, double last_success) {
  struct buf b = {NULL, 0, 0, 0, openmetrics};
  yyjson_doc *d = yyjson_read(doc, len, 0);
  yyjson_val *root = yyjson_doc_get_root(d);
  /* From here a NULL root covers both a failed parse and a document that is not an object. */
  if (!yyjson_is_obj(root)) root = NULL;
  int complete = root && strcmp(str(root, VL_DOC_KEY(status)), "complete") == 0;

  family(&b, "velomet_run_success", NULL,
         "1 if the last run completed, 0 if it failed or was cancelled.");
  sample(&b, "velomet_run_success", "", complete ? 1 : 0);
  family(&b, "velomet_last_run_timestamp_seconds", "seconds",
         "When the last run ended, in seconds since the Unix epoch.");
  put(&b, "velomet_last_run_timestamp_seconds %.3f\n", now);
  /* A complete run overrides the caller's value; otherwise a negative last_success leaves the
     family out. */
  if (complete) last_success = now;
  if (last_success >= 0) {
    family(&b, "velomet_last_success_timestamp_seconds", "seconds",
           "When the last complete run ended, in seconds since the Unix epoch.");
    put(&b, "velomet_last_success_timestamp_seconds %.3f\n", last_success);
  }
  if (root && has_num(root, VL_DOC_KEY(duration_ms))) {
    family(&b, "velomet_run_duration_seconds", "seconds",
           "Length of the last run, target resolution and latency probe included.");
    sample(&b, "velomet_run_duration_seconds", "", num(root, VL_DOC_KEY(duration_ms)) / 1000.0);
  }
  if (complete) measurements(&b, root);
  if (root) client_info(&b, member(root, VL_DOC_KEY(client)));
  /* Strings from str point into this document, so it is freed only after client_info has copied
     them into the buffer. */
  yyjson_doc_free(d);
  if (openmetrics) put(&b, "# EOF\n");

  /* Secures the byte for the terminator below, even if nothing had been written. */
  reserve(&b, 0);
  if (b.failed) {
    free(b.data);
    return NULL;
  }
  b.data[b.len] = '\0';
  return b.data;
}

/* Goes line by line through `text`, which needs no terminating NUL. The name is compared at the
   line's start with its trailing space, so "# HELP" and "# TYPE" lines do not match. The first
   matching line decides. */
double metrics_last_success(const char *text, size_t len) {
  static const char k_name[] = "velomet_last_success_timestamp_seconds ";
  const size_t n = sizeof k_name - 1;
  for (size_t at = 0; at + n < len;) {
    const char *line = text + at;
    const char *eol = memchr(line, '\n', len - at);
    size_t line_len = eol ? (size_t)(eol - line) : len - at;
    if (line_len > n && memcmp(line, k_name, n) == 0) {
      char value[64];
      /* strtod needs a terminated string, so the value is copied, cut to 63 characters if longer. */
      size_t v_len = line_len - n < sizeof value - 1 ? line_len - n : sizeof value - 1;
      memcpy(value, line + n, v_len);
      value[v_len] = '\0';
      char *end = NULL;
      double v = strtod(value, &end);
      /* The number must fill the rest of the line. The range test also turns away NaN and
         infinity, which strtod accepts. */
      if (end != value && *end == '\0' && v >= 0 && v < 1e11) return v;
      return -1;
    }
    /* Steps over the line feed; after a last line without one, this passes len and ends the loop. */
    at += line_len + 1;
  }
  return -1;
}
