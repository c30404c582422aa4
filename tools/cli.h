/* The tool's command line: one flag table drives getopt_long and --help. */
#ifndef VELOMET_TOOLS_CLI_H
#define VELOMET_TOOLS_CLI_H

#include <stdio.h>

#include "velomet.h"

#ifdef VELOMET_DEMO
#define TOOL_NAME "velomet-demo"
#else
#define TOOL_NAME "velomet"
#endif

enum { EXIT_BAD_ARGS = 2 };

enum format {
  FORMAT_SUMMARY,
  FORMAT_JSON,
  FORMAT_JSONL,
  FORMAT_CSV,
  FORMAT_TSV,
  FORMAT_PROMETHEUS,
  FORMAT_OPENMETRICS
};

enum progress_mode { PROGRESS_AUTO, PROGRESS_YES, PROGRESS_NO };

struct cli {
  velomet_options opts;
  enum format format;
  const char *format_flag; /* the flag that chose the format, NULL for the summary */
  int header;              /* --header: CSV/TSV header line first */
  enum progress_mode progress;
  const char *output;
  const char *log;     /* --log: the run log to append to, or NULL */
  const char *service; /* demo only */
  const char *ca;      /* demo only */
};

/*
 * Fills `o` from argv. Returns -1 to go on with a run, or the exit status: 0 after --help or
 * --version (printed), EXIT_BAD_ARGS after one line on stderr naming the flag.
 */
int cli_parse(int argc, char **argv, struct cli *o);

/* The help text, made from the flag table. */
void cli_usage(FILE *out);

/* The entries of the man page's OPTIONS section, in roff, made from the same table. */
void cli_man_options(FILE *out);

/*
 * Whether `path` is a regular file (a FIFO is refused without waiting for a writer) holding at
 * least one PEM block, each a certificate that OpenSSL can read. Returns 0, or -1 with a reason
 * in `why`.
 */
int cli_check_ca_file(const char *path, char *why, size_t why_size);

/*
 * Whether `path` is a directory of hashed CA certificates (or a ':'-separated list holding one).
 * Returns 0, or -1 with a reason in `why`.
 */
int cli_check_ca_dir(const char *path, char *why, size_t why_size);

/* "1500k", "50M", "2G" (powers of 1000) or plain bytes. Returns 0, or -1 for anything else. */
int cli_parse_bytes(const char *text, long long *out);

#endif
