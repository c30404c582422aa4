/* What the tool shows while a run goes: the live line, phase lines, JSON lines. */
#ifndef VELOMET_TOOLS_PROGRESS_H
#define VELOMET_TOOLS_PROGRESS_H

#include <signal.h>
#include <stdio.h>

#include "cli.h"

struct progress {
  FILE *live;      /* stream of the in-place line, NULL when off */
  int phase_lines; /* one plain line per phase on stderr instead */
  int jsonl;       /* one JSON line per report on stdout */
  int drawn;       /* the live line holds text that must be cleared */
  const char *phase;
  const volatile sig_atomic_t *caught; /* nonzero once a signal asked for a cancel */
  const char *banner;                  /* demo: shown once with the first report, or NULL */
};

/* Where the display goes for `mode`: a live line only on a terminal. */
void progress_setup(struct progress *p, enum progress_mode mode, int jsonl,
                    const volatile sig_atomic_t *caught);

/* The run's velomet_progress_fn; `user` is the struct progress. */
void progress_report(void *user, const char *phase, int percent, double mbps);

/* Blanks the live line, so what follows starts at the line's beginning. */
void progress_clear(struct progress *p);

/*
 * After a failed write to stdout: the reader is gone (EPIPE), so the run is cancelled and the
 * tool ends at once by SIGPIPE, quietly, as a pipeline expects. Other errors only cancel the
 * run and return.
 */
void progress_stdout_failed(int err);

#endif
