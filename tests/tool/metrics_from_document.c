/*
 * Test driver for the tool's output helpers: reads a result document on stdin and prints its
 * metrics for the run end TIMESTAMP, or with --output FILE replaces FILE with them COUNT times
 * in a row, as repeated runs would. --openmetrics: OpenMetrics text; --last-success T: the time
 * of the last complete run that a failed run carries over; --csv: the CSV record instead, with
 * TIMESTAMP as the run's start where the document has none; --summary: the summary the tool
 * prints for the document.
 *   metrics_from_document [--openmetrics] [--last-success T] TIMESTAMP [--output FILE COUNT]
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <yyjson.h>

#include "atomic_file.h"
#include "formats.h"
#include "metrics.h"

int main(int argc, char **argv) {
  int openmetrics = 0, csv = 0, summary = 0;
  double last_success = -1;
  while (argc > 1 && strncmp(argv[1], "--", 2) == 0) {
    if (strcmp(argv[1], "--openmetrics") == 0) {
      openmetrics = 1;
    } else if (strcmp(argv[1], "--csv") == 0) {
      csv = 1;
    } else if (strcmp(argv[1], "--summary") == 0) {
      summary = 1;
    } else if (strcmp(argv[1], "--last-success") == 0 && argc > 2) {
      last_success = strtod(argv[2], NULL);
      argv++;
      argc--;
    } else {
      break;
    }
    argv++;
    argc--;
  }
  if (argc != 2 && !(argc == 5 && strcmp(argv[2], "--output") == 0)) {
    fprintf(stderr,
            "usage: metrics_from_document [--openmetrics] [--last-success T] TIMESTAMP "
            "[--output FILE COUNT]\n");
    return 2;
  }
  char doc[1 << 16];
  size_t len = fread(doc, 1, sizeof doc, stdin);
  double now = strtod(argv[1], NULL);
  if (summary) {
    yyjson_doc *d = yyjson_read(doc, len, 0);
    if (!d) return 1;
    format_summary(stdout, yyjson_doc_get_root(d), NULL);
    yyjson_doc_free(d);
    return 0;
  }
  if (csv) {
    doc[len < sizeof doc ? len : sizeof doc - 1] = '\0';
    struct run_facts facts = {now, NULL, NULL};
    return format_table_record(stdout, 0, doc, &facts) == 0 ? 0 : 1;
  }
  char *text = metrics_text(doc, len, now, openmetrics, last_success);
  if (!text) return 1;
  int rc = 0;
  if (argc == 2) {
    fputs(text, stdout);
  } else {
    long count = strtol(argv[4], NULL, 10);
    for (long i = 0; i < count && rc == 0; i++) {
      if (write_file_atomic(argv[3], text, strlen(text)) != 0) {
        fprintf(stderr, "metrics_from_document: %s: %s\n", argv[3], strerror(errno));
        rc = 1;
      }
    }
  }
  free(text);
  return rc;
}
