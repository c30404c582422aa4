/* Renders one measurement document as text: a summary for people, CSV or TSV rows, and JSON lines.
   The summary and the latency lines read a tree that the caller has already parsed, a table row
   parses the document text itself, and the result line splices that text without parsing it. The
   small lookup helpers turn an absent member into a fallback, so partial documents pass through
   the same code as complete ones. One column table drives both the header and the rows, which
   keeps names and values aligned. Text for the summary and the tables passes through safe_text
   before it is written. */
#define _POSIX_C_SOURCE 200809L

#include "formats.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <yyjson.h>

#include "error_names.h"
#include "safe_text.h"
#include "velomet.h"

/* Reads the realtime clock, not the monotonic one, because the value is a calendar time in seconds
   since 1970 that format_rfc3339 can print. */
double format_wall_now(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

/* Writes UTC with milliseconds, cut and not rounded. With a four-digit year the text takes 25
   bytes including the terminator, so 32 is enough. */
void format_rfc3339(double t, char out[32]) {
  /* floor, unlike a plain cast, rounds down before 1970 too and so keeps the fraction positive:
     -0.25 gives second -1 and 750 ms, printed as 1969-12-31T23:59:59.750Z. */
  time_t secs = (time_t)floor(t);
  int ms = (int)((t - (double)secs) * 1000.0);
  if (ms < 0 || ms > 999) ms = ms < 0 ? 0 : 999;
  struct tm tm;
  gmtime_r(&secs, &tm);
  size_t n = strftime(out, 32, "%Y-%m-%dT%H:%M:%S", &tm);
  snprintf(out + n, 32 - n, ".%03dZ", ms % 1000);
}

/* No error becomes an empty string instead of a name, so it can fill a field that should stay
   blank. */
const char *format_error_code_name(int code) {
  return code == VELOMET_ERR_NONE ? "" : vl_error_name(code);
}

/* ---- Summary --------------------------------------------------------------------------- */

static const char *str_or(yyjson_val *obj, const char *key, const char *fallback) {
  /* The yyjson getters accept NULL and return NULL for a value of another type, so a missing
     object, a missing key, a non-string and an empty string all end in the fallback. */
  const char *s = yyjson_get_str(yyjson_obj_get(obj, key));
  return s && s[0] ? s : fallback;
}

/* Gives 0 for a missing or non-numeric member. Where 0 would mislead, callers ask has() first. */
static double num(yyjson_val *obj, const char *key) {
  return yyjson_get_num(yyjson_obj_get(obj, key));
}

/* Tests presence only: a member whose value is JSON null counts as present, and num() then reads
   it as 0. */
static int has(yyjson_val *obj, const char *key) { return yyjson_obj_get(obj, key) != NULL; }

/* Joins city and country with `sep` only when both are there; with one it prints that one alone,
   with neither "unknown". The result is cut to `size`. */
static void place_of(yyjson_val *obj, char *out, size_t size, const char *sep) {
  const char *city = str_or(obj, "city", "");
  const char *country = str_or(obj, "country", "");
  if (city[0] && country[0]) {
    snprintf(out, size, "%s%s%s", city, sep, country);
  } else {
    snprintf(out, size, "%s", city[0] ? city : (country[0] ? country : "unknown"));
  }
}

/* "Lisbon PT (2), Madrid ES": each location once, in the order the service gave them. */
static void print_servers(FILE *out, yyjson_val *servers) {
  size_t n = yyjson_arr_size(servers);
  for (size_t i = 0; i < n; i++) {
    char place[300], other[300];
    place_of(yyjson_arr_get(servers, i), place, sizeof place, " ");
    int seen = 0, count = 0;
    /* Compares entry i with the whole list: a match before i means the place is already printed,
       and the count covers all matches. Lisbon, Madrid, Lisbon prints Lisbon with (2) at i = 0,
       Madrid at i = 1, and nothing at i = 2. */
    for (size_t j = 0; j < n; j++) {
      place_of(yyjson_arr_get(servers, j), other, sizeof other, " ");
      if (strcmp(place, other) != 0) continue;
      if (j < i) seen = 1;
      count++;
    }
    if (seen) continue;
    /* Entry 0 has nothing before it and is never skipped, so " in " is written exactly once, and
       not at all for an empty list. */
    fputs(i ? ", " : " in ", out);
    safe_text_put(place, out);
    if (count > 1) fprintf(out, " (%d)", count);
  }
}

/* An unknown reason is returned unchanged and may be the document's own text, so the caller still
   has to pass the result through safe_text. */
static const char *stop_text(const char *stop) {
  if (strcmp(stop, "stable") == 0) return "rate stable";
  if (strcmp(stop, "max") == 0) return "time limit";
  if (strcmp(stop, "bytes") == 0) return "data cap reached";
  return stop;
}

/* Shows what the document has, so an older or partial document still reads well. Each line
 * is its own step, so a new figure is one more line here. Every text of the document goes
 * through safe_text: the service chose most of them. */
void format_summary(FILE *out, const void *root_ptr, const char *service) {
  yyjson_val *root = (yyjson_val *)root_ptr;
  yyjson_val *client = yyjson_obj_get(root, "client");
  /* A document without a status is shown as an error, and so as partial, never as complete. */
  const char *status = str_or(root, "status", "error");
  char place[300];
  place_of(client, place, sizeof place, ", ");
  if (service) fprintf(out, "Local simulation on %s (not your internet connection)\n", service);
  if (strcmp(status, "complete") == 0) {
    fprintf(out, "Result\n");
  } else {
    fputs("Result (", out);
    safe_text_put(status, out);
    fputs(", partial)\n", out);
  }
  /* The line is left open here. Later steps begin with the line break, so that optional parts can
     still be added to the end. */
  fprintf(out, "  Download:  %.2f Mbit/s", num(root, "download_mbps"));
  if (has(root, "download_mbps_phase")) {
    fprintf(out, " (whole phase %.2f Mbit/s)", num(root, "download_mbps_phase"));
  }
  /* Three cases follow from this member: above 0 prints the loaded figures, present but 0 says
     that nothing was measured under load, and absent prints nothing about load. */
  int loaded = num(root, "loaded_samples") > 0;
  double ping = num(root, "ping_ms");
  fprintf(out, "\n  Latency:   %.2f ms idle", ping);
  if (loaded) {
    double under_load = num(root, "loaded_ping_ms");
    /* The signed figure is the rise over idle: 12.00 ms idle and 30.50 ms loaded print "30.50 ms
       loaded (+18.50 ms)". */
    fprintf(out, ", %.2f ms loaded (%+.2f ms)", under_load, under_load - ping);
  } else if (has(root, "loaded_samples")) {
    fprintf(out, ", not measured under load");
  }
  fprintf(out, "\n  Jitter:    %.2f ms idle", num(root, "jitter_ms"));
  if (loaded) fprintf(out, ", %.2f ms loaded", num(root, "loaded_jitter_ms"));
  fprintf(out, "\n");
  const char *grade = str_or(root, "bufferbloat_grade", "");
  if (grade[0]) {
    fputs("  Bufferbloat: ", out);
    safe_text_put(grade, out);
    fprintf(out, " (%+.0f ms under load)\n", num(root, "loaded_ping_ms") - ping);
  }
  if (has(root, "responsiveness_rpm")) {
    fprintf(out, "  Responsiveness: %.0f RPM (", num(root, "responsiveness_rpm"));
    safe_text_put(str_or(root, "responsiveness_class", "unknown"), out);
    fputs(", ", out);
    safe_text_put(str_or(root, "responsiveness_confidence", "unknown"), out);
    fputs(" confidence)\n", out);
  }
  if (yyjson_get_bool(yyjson_obj_get(root, "client_limited")))
    fprintf(out, "  Limited:   by this computer's CPU, not the connection\n");
  if (has(root, "download_bytes")) {
    fprintf(out, "  Data used: %.1f MB\n", num(root, "download_bytes") / 1e6);
  }
  fputs("  ISP:       ", out);
  safe_text_put(str_or(client, "isp", "unknown"), out);
  if (str_or(client, "asn", "")[0]) {
    fputs(" (AS", out);
    safe_text_put(str_or(client, "asn", ""), out);
    fputs(")", out);
  }
  fputs("\n  Location:  ", out);
  safe_text_put(place, out);
  fputs("\n  Client IP: ", out);
  safe_text_put(str_or(client, "ip", "unknown"), out);
  fputs("\n", out);
  fprintf(out, "  Servers:   %d", (int)num(root, "target_count"));
  print_servers(out, yyjson_obj_get(root, "servers"));
  fprintf(out, "\n  Duration:  %.2f s", num(root, "duration_ms") / 1000.0);
  if (has(root, "download_ms")) {
    fprintf(out, " (download %.2f s", num(root, "download_ms") / 1000.0);
    if (str_or(root, "stop", "")[0]) {
      fputs(", stop: ", out);
      safe_text_put(stop_text(str_or(root, "stop", "")), out);
    }
    fprintf(out, ")");
  }
  fprintf(out, "\n");
}

/* ---- CSV and TSV ----------------------------------------------------------------------- */

/* MEASURED: a top-level member that only a complete run has measured. A failed or cancelled
 * run leaves it empty, so a spreadsheet's mean skips the run instead of counting a zero. */
enum column_kind { TOP, MEASURED, CLIENT, SERVERS, TIMESTAMP, ERROR_CODE, ERROR_MESSAGE };

static const struct column {
  const char *name;
  enum column_kind kind;
  const char *key; /* the document's member */
} k_columns[] = {
    {"timestamp", TIMESTAMP, "timestamp"},
    {"status", TOP, "status"},
    {"download_mbps", MEASURED, "download_mbps"},
    {"download_mbps_phase", MEASURED, "download_mbps_phase"},
    {"ping_ms", MEASURED, "ping_ms"},
    {"jitter_ms", MEASURED, "jitter_ms"},
    {"loaded_ping_ms", MEASURED, "loaded_ping_ms"},
    {"loaded_jitter_ms", MEASURED, "loaded_jitter_ms"},
    {"download_bytes", MEASURED, "download_bytes"},
    {"duration_ms", TOP, "duration_ms"},
    {"stop", TOP, "stop"},
    {"connections", TOP, "connections"},
    {"client_ip", CLIENT, "ip"},
    {"isp", CLIENT, "isp"},
    {"asn", CLIENT, "asn"},
    {"city", CLIENT, "city"},
    {"country", CLIENT, "country"},
    {"servers", SERVERS, "servers"},
    {"error_code", ERROR_CODE, "code"},
    {"error_message", ERROR_MESSAGE, "message"},
    /* Later columns go here, after all the others, so that existing logs keep their order. */
    {"bufferbloat_grade", MEASURED, "bufferbloat_grade"},
    {"responsiveness_rpm", MEASURED, "responsiveness_rpm"},
    {"responsiveness_foreign_rpm", MEASURED, "responsiveness_foreign_rpm"},
    {"responsiveness_loaded_rpm", MEASURED, "responsiveness_loaded_rpm"},
    {"responsiveness_class", MEASURED, "responsiveness_class"},
    {"responsiveness_confidence", MEASURED, "responsiveness_confidence"},
    {"responsiveness_probes", MEASURED, "responsiveness_probes"},
};
/* Taken from the table, so a new row there reaches both the header and the records without another
   edit. */
enum { N_COLUMNS = sizeof k_columns / sizeof k_columns[0] };

/* Walks the columns in the same order as format_table_record, so names stand above their values. */
void format_table_header(FILE *out, int tsv) {
  for (int i = 0; i < N_COLUMNS; i++)
    fprintf(out, "%s%s", i ? (tsv ? "\t" : ",") : "", k_columns[i].name);
  fputc('\n', out);
}

/* A field, already through safe_text, so it holds no tab or line break: CSV quotes it when it
 * holds a comma or quote; TSV needs nothing more. */
static void put_field(FILE *out, int tsv, const char *s) {
  if (tsv || strpbrk(s, ",\"") == NULL) {
    fputs(s, out);
    return;
  }
  fputc('"', out);
  for (; *s; s++) {
    /* A quote inside a quoted field is doubled: a,"b" is written as "a,""b""". */
    if (*s == '"') fputc('"', out);
    fputc(*s, out);
  }
  fputc('"', out);
}

/* A scalar member as text: strings as they are, numbers as JSON writes them, else "". */
static char *scalar_text(yyjson_val *v) {
  if (yyjson_is_str(v)) return strdup(yyjson_get_str(v));
  if (yyjson_is_num(v) || yyjson_is_bool(v)) return yyjson_val_write(v, 0, NULL);
  return strdup("");
}

static char *servers_text(yyjson_val *servers) {
  /* The 1 is for the terminator, and each server adds 2 for its semicolon and space. Lisbon PT and
     Madrid ES reserve 1 + 10 + 10 = 21 bytes, and "Lisbon PT;Madrid ES" uses 20. The strcat calls
     below rely on this sum, so a longer separator must be counted here too. */
  size_t n = yyjson_arr_size(servers), cap = 1;
  for (size_t i = 0; i < n; i++) {
    yyjson_val *s = yyjson_arr_get(servers, i);
    cap += strlen(str_or(s, "city", "")) + strlen(str_or(s, "country", "")) + 2;
  }
  char *text = malloc(cap);
  if (!text) return NULL;
  text[0] = '\0';
  /* Unlike the summary, this keeps repeated places, one entry for each server in the document's
     order. */
  for (size_t i = 0; i < n; i++) {
    yyjson_val *s = yyjson_arr_get(servers, i);
    const char *city = str_or(s, "city", ""), *country = str_or(s, "country", "");
    if (i) strcat(text, ";");
    strcat(text, city);
    if (city[0] && country[0]) strcat(text, " ");
    strcat(text, country);
  }
  return text;
}

/* Writes one row and returns 0, or -1 when a field's text can't be made. On -1 the earlier fields
   are already in `out`, without a line break. `doc` must be a string, but need not be valid JSON. */
int format_table_record(FILE *out, int tsv, const char *doc, const struct run_facts *facts) {
  yyjson_doc *d = yyjson_read(doc, strlen(doc), 0);
  yyjson_val *root = yyjson_doc_get_root(d);
  /* With unreadable text or a root that is no object, the lookups below find nothing: the row
     keeps its full number of columns, mostly empty, with time and error taken from `facts`. */
  if (!yyjson_is_obj(root)) root = NULL;
  /* A document with an "error" member says it all; without one, the tool's own facts. */
  yyjson_val *error = yyjson_obj_get(root, "error");
  int has_error_member = error != NULL;
  const char *status = yyjson_get_str(yyjson_obj_get(root, "status"));
  int complete = status && strcmp(status, "complete") == 0;
  int rc = 0;
  for (int i = 0; i < N_COLUMNS && rc == 0; i++) {
    const struct column *c = &k_columns[i];
    char *text = NULL;
    switch (c->kind) {
      case TOP:
        text = scalar_text(yyjson_obj_get(root, c->key));
        break;
      case MEASURED:
        /* Loses the value even when the document has one, unless the status is exactly "complete". */
        text = complete ? scalar_text(yyjson_obj_get(root, c->key)) : strdup("");
        break;
      case CLIENT:
        text = scalar_text(yyjson_obj_get(yyjson_obj_get(root, "client"), c->key));
        break;
      case SERVERS:
        text = servers_text(yyjson_obj_get(root, "servers"));
        break;
      case TIMESTAMP:
        if (yyjson_is_str(yyjson_obj_get(root, c->key))) {
          text = scalar_text(yyjson_obj_get(root, c->key));
        } else {
          /* Must match the 32 bytes that format_rfc3339 writes into. */
          text = malloc(32);
          if (text) format_rfc3339(facts->started, text);
        }
        break;
      case ERROR_CODE:
      case ERROR_MESSAGE:
        /* The two sources are never mixed: if the error member lacks a message, that column stays
           empty and does not borrow the one in `facts`. */
        if (has_error_member) {
          text = scalar_text(yyjson_obj_get(error, c->key));
        } else {
          const char *own = c->kind == ERROR_CODE ? facts->error_code : facts->error_message;
          text = strdup(own ? own : "");
        }
        break;
    }
    /* Has to come before put_field, which does not look for tabs or line breaks itself. */
    char *safe = text ? safe_text_dup(text) : NULL;
    free(text);
    if (!safe) {
      rc = -1;
      break;
    }
    if (i) fputc(tsv ? '\t' : ',', out);
    put_field(out, tsv, safe);
    free(safe);
  }
  if (rc == 0) fputc('\n', out);
  yyjson_doc_free(d);
  return rc;
}

/* ---- JSON lines ------------------------------------------------------------------------ */

int format_latency_lines(FILE *out, const void *root, double started) {
  /* Each entry is a pair: whole milliseconds since the start, then the latency. With `started` at
     1000, [1500, 23.4] gives the time 1970-01-01T00:16:41.500Z and ms 23.4. */
  yyjson_val *listed = yyjson_obj_get((yyjson_val *)root, "loaded_samples_ms");
  size_t idx, max;
  yyjson_val *pair;
  yyjson_arr_foreach(listed, idx, max, pair) {
    yyjson_val *at = yyjson_arr_get(pair, 0), *ms = yyjson_arr_get(pair, 1);
    /* Entries of another shape are skipped and do not end the listing. */
    if (!yyjson_is_int(at) || !yyjson_is_num(ms)) continue;
    /* Lets yyjson write the number, so it keeps its JSON form and isn't rounded by a printf
       format. */
    char *ms_text = yyjson_val_write(ms, 0, NULL);
    if (!ms_text) return -1;
    char time_text[32];
    format_rfc3339(started + (double)yyjson_get_sint(at) / 1000.0, time_text);
    fprintf(out, "{\"type\":\"latency\",\"time\":\"%s\",\"ms\":%s}\n", time_text, ms_text);
    free(ms_text);
  }
  return 0;
}

void format_result_line(FILE *out, const char *doc, double now) {
  char time_text[32];
  format_rfc3339(now, time_text);
  /* Puts the type and time first by replacing the document's opening brace: {"status":"complete"}
     becomes an object with type, time and then status. The rest is copied as it stands, closing
     brace included, so `doc` must hold no line breaks if the output is to stay on one line. */
  const char *body = strchr(doc, '{');
  /* Text without a brace is treated as an empty object, so the line still closes properly. */
  body = body ? body + 1 : "}";
  /* An empty object keeps its closing brace without a comma before it. */
  const char *rest = body + strspn(body, " \t\r\n");
  fprintf(out, "{\"type\":\"result\",\"time\":\"%s\"%s%s\n", time_text, *rest == '}' ? "" : ",",
          body);
}
