/*
 * Writes the man page: the template (already filled with the header's limits) with its
 * OPTIONS entries made from the tool's flag table, so the page and --help cannot drift apart.
 * Usage: man_options TEMPLATE OUTPUT. Run by the build.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <string.h>

#include "cli.h"

/* The template's line where the entries go. */
static const char k_marker[] = ".\\\" The entries of OPTIONS are made from the flag table.\n";

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s TEMPLATE OUTPUT\n", argv[0]);
    return 2;
  }
  FILE *in = fopen(argv[1], "r");
  if (!in) {
    perror(argv[1]);
    return 1;
  }
  FILE *out = fopen(argv[2], "w");
  if (!out) {
    perror(argv[2]);
    fclose(in);
    return 1;
  }
  char line[4096];
  int found = 0;
  while (fgets(line, sizeof line, in)) {
    if (strcmp(line, k_marker) == 0) {
      cli_man_options(out);
      found++;
    } else {
      fputs(line, out);
    }
  }
  int failed = ferror(in) || found != 1;
  if (found != 1) fprintf(stderr, "%s: the OPTIONS marker is not there once\n", argv[1]);
  fclose(in);
  if (fclose(out) != 0) failed = 1;
  if (failed) remove(argv[2]);
  return failed ? 1 : 0;
}
