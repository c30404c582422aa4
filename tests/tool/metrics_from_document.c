/*
 * Test driver for the tool's output helpers: reads a result document on stdin and prints its
 * metrics for the run end TIMESTAMP, or with --output FILE replaces FILE with them COUNT times
 * in a row, as repeated runs would.
 *   metrics_from_document TIMESTAMP [--output FILE COUNT]
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "atomic_file.h"
#include "metrics.h"

int main(int argc, char **argv) {
  if (argc != 2 && !(argc == 5 && strcmp(argv[2], "--output") == 0)) {
    fprintf(stderr, "usage: metrics_from_document TIMESTAMP [--output FILE COUNT]\n");
    return 2;
  }
  char doc[1 << 16];
  size_t len = fread(doc, 1, sizeof doc, stdin);
  double now = strtod(argv[1], NULL);
  char *text = metrics_text(doc, len, now, 0, -1);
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
