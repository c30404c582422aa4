#define _POSIX_C_SOURCE 200809L

#include "progress.h"

#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "formats.h"
#include "velomet.h"

enum { BAR_WIDTH = 24, LIVE_WIDTH = 60, NARROWEST = 20 };

void progress_setup(struct progress *p, enum progress_mode mode, int jsonl,
                    const volatile sig_atomic_t *caught) {
  memset(p, 0, sizeof *p);
  p->jsonl = jsonl;
  p->caught = caught;
  if (mode == PROGRESS_NO) return;
  if (isatty(fileno(stderr))) {
    p->live = stderr;
  } else if (mode == PROGRESS_YES) {
    p->phase_lines = 1;
  }
}

static int is_final(const char *phase) {
  return strcmp(phase, "complete") == 0 || strcmp(phase, "error") == 0 ||
         strcmp(phase, "cancelled") == 0;
}

static const char *phase_text(const char *phase) {
  if (strcmp(phase, "resolving") == 0) return "finding test servers";
  if (strcmp(phase, "ping") == 0) return "measuring latency";
  if (strcmp(phase, "download") == 0) return "measuring download speed";
  return phase;
}

/* Columns the live line may use: one less than the terminal's, so it never wraps. */
static int live_width(FILE *out) {
  struct winsize ws;
  if (ioctl(fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    int w = (int)ws.ws_col - 1;
    return w < LIVE_WIDTH ? (w < NARROWEST ? NARROWEST : w) : LIVE_WIDTH;
  }
  return LIVE_WIDTH;
}

static void draw_live(struct progress *p, const char *phase, int percent, double mbps) {
  int width = live_width(p->live);
  int pct = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
  char rate[32] = "";
  if (strcmp(phase, "download") == 0) snprintf(rate, sizeof rate, " %9.2f Mbit/s", mbps);
  /* "phase     [bar] 100%" plus the rate: the bar takes what the terminal leaves over. */
  int bar_width = width - 9 - 3 - 5 - (int)strlen(rate);
  if (bar_width > BAR_WIDTH) bar_width = BAR_WIDTH;
  char bar[BAR_WIDTH + 4] = "";
  if (bar_width >= 4) {
    int fill = pct * bar_width / 100;
    bar[0] = ' ';
    bar[1] = '[';
    for (int i = 0; i < bar_width; i++) bar[2 + i] = i < fill ? '#' : '.';
    bar[2 + bar_width] = ']';
    bar[3 + bar_width] = '\0';
  }
  char line[LIVE_WIDTH + 64];
  snprintf(line, sizeof line, "%-9s%s %3d%%%s", phase, bar, pct, rate);
  /* Fixed width, so a shorter line fully covers the one before. */
  fprintf(p->live, "\r%-*.*s", width, width, line);
  fflush(p->live);
  p->drawn = width;
}

void progress_clear(struct progress *p) {
  if (!p->live || !p->drawn) return;
  fprintf(p->live, "\r%*s\r", p->drawn, "");
  fflush(p->live);
  p->drawn = 0;
}

void progress_stdout_failed(int err) {
  velomet_cancel();
  if (err == EPIPE) {
    signal(SIGPIPE, SIG_DFL);
    raise(SIGPIPE);
  }
}

static void json_line(const char *phase, int percent, double mbps) {
  char time_text[32];
  format_rfc3339(format_wall_now(), time_text);
  /* Phases are the library's fixed words, so they need no JSON escaping. Flushed per line
   * for programs that follow the run as it goes. */
  printf("{\"type\":\"progress\",\"time\":\"%s\",\"phase\":\"%s\",\"percent\":%d,\"mbps\":%.3f}\n",
         time_text, phase, percent, mbps);
  if (fflush(stdout) != 0 || ferror(stdout)) progress_stdout_failed(errno);
}

void progress_report(void *user, const char *phase, int percent, double mbps) {
  struct progress *p = user;
  /* velomet_run_ex discards a cancel request made before it started: repeat a caught one. */
  if (*p->caught) velomet_cancel();
  if (p->banner && (p->live || p->phase_lines)) {
    progress_clear(p);
    fprintf(stderr, "%s\n", p->banner);
    fflush(stderr);
  }
  p->banner = NULL;
  if (p->jsonl) json_line(phase, percent, mbps);
  if (is_final(phase)) {
    progress_clear(p);
  } else if (p->live) {
    draw_live(p, phase, percent, mbps);
  } else if (p->phase_lines && (!p->phase || strcmp(p->phase, phase) != 0)) {
    fprintf(stderr, "%s: %s: %s\n", TOOL_NAME, phase, phase_text(phase));
  }
  p->phase = phase;
}
