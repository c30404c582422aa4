/*
 * velomet: the command-line front end of the library, built on the public C API only.
 * Built a second time with VELOMET_DEMO as velomet-demo, which measures a local simulation of
 * the service given with --service and --ca instead of the real one.
 */
#define _POSIX_C_SOURCE 200809L

#include "velomet.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <yyjson.h>

#ifdef VELOMET_DEMO
#define TOOL_NAME "velomet-demo"
/* tools/demo_seam.cpp: points the library at host:port and trusts ca_file. */
void velomet_demo_use_service(const char *host_port, const char *ca_file);
#else
#define TOOL_NAME "velomet"
#endif

enum { EXIT_BAD_ARGS = 2, DEFAULT_SECONDS = 10, MIN_SECONDS = 1, MAX_SECONDS = 60 };

struct options {
  int seconds;
  int json;
  int no_progress;
  const char *service; /* demo only */
  const char *ca;      /* demo only */
};

/* ---- Signals --------------------------------------------------------------------------- */

static volatile sig_atomic_t g_signal;

/*
 * Async-signal-safe: velomet_cancel only stores 1 into a lock-free std::atomic<int> and the
 * handler otherwise writes a sig_atomic_t. No output and no other library call happen here;
 * the run notices the flag at its next check point and the main flow prints the result.
 */
static void on_signal(int signo) {
  g_signal = signo;
  velomet_cancel();
}

static int install_signals(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  /* SA_RESTART: a signal must not cut a write of the result short with EINTR. No
   * SA_RESETHAND: a second Ctrl-C only repeats the cancel request instead of killing the
   * tool while it prints; every run stays bounded by the library's transfer timeouts. */
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &sa, NULL) != 0 || sigaction(SIGTERM, &sa, NULL) != 0) return -1;
  return 0;
}

/* ---- Progress -------------------------------------------------------------------------- */

enum { BAR_WIDTH = 24, LIVE_WIDTH = 60 };

static FILE *g_live;        /* stream of the in-place display, NULL when off */
static int g_phase_lines;   /* plain lines on stderr, one per phase, when the display is off */
static int g_live_drawn;    /* the display holds a line that must be cleared */
static const char *g_phase; /* last phase seen; the library passes static text */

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

static void draw_live(const char *phase, int percent, double mbps) {
  char bar[BAR_WIDTH + 1];
  int pct = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
  int fill = pct * BAR_WIDTH / 100;
  for (int i = 0; i < BAR_WIDTH; i++) bar[i] = i < fill ? '#' : '.';
  bar[BAR_WIDTH] = '\0';
  char rate[32] = "";
  if (strcmp(phase, "download") == 0) snprintf(rate, sizeof rate, "%10.2f Mbit/s", mbps);
  char line[LIVE_WIDTH + 32];
  snprintf(line, sizeof line, "%-9s [%s] %3d%% %s", phase, bar, pct, rate);
  /* Fixed width, so a shorter line fully covers the one before. */
  fprintf(g_live, "\r%-*s", LIVE_WIDTH, line);
  fflush(g_live);
  g_live_drawn = 1;
}

static void clear_live(void) {
  if (!g_live || !g_live_drawn) return;
  fprintf(g_live, "\r%*s\r", LIVE_WIDTH, "");
  fflush(g_live);
  g_live_drawn = 0;
}

static void on_tick(const char *phase, int percent, double mbps) {
  /* velomet_run discards a cancel request made before it started: repeat a caught one. */
  if (g_signal) velomet_cancel();
  if (is_final(phase)) {
    clear_live();
  } else if (g_live) {
    draw_live(phase, percent, mbps);
  } else if (g_phase_lines && (!g_phase || strcmp(g_phase, phase) != 0)) {
    fprintf(stderr, "%s: %s: %s\n", TOOL_NAME, phase, phase_text(phase));
  }
  g_phase = phase;
}

/* ---- Arguments ------------------------------------------------------------------------- */

static void usage(FILE *out) {
  fprintf(out,
          "usage: " TOOL_NAME
          " [-t|--seconds N] [--json] [--no-progress] [--help] [--version]"
#ifdef VELOMET_DEMO
          "\n                    --service 127.0.0.1:PORT --ca FILE"
#endif
          "\n"
          "Measures download speed, latency and jitter against Netflix's speed-test service.\n"
#ifdef VELOMET_DEMO
          "This demo build measures a local simulation of the service, not your connection.\n"
#endif
          "  -t, --seconds N  run length in seconds, %d to %d (default %d)\n"
          "  --json           print only the result document, as one line of JSON\n"
          "  --no-progress    no progress display\n"
#ifdef VELOMET_DEMO
          "  --service H:P    the local simulation of the service (loopback only)\n"
          "  --ca FILE        CA certificate that signed the simulation's certificate\n"
#endif
          "  --help           show this help\n"
          "  --version        show the version\n"
          "Exit status: 0 complete, 1 error, 2 bad arguments, 128+signal when interrupted.\n",
          MIN_SECONDS, MAX_SECONDS, DEFAULT_SECONDS);
}

static int bad_args(const char *what, const char *arg) {
  fprintf(stderr, "%s: %s%s%s\n", TOOL_NAME, what, arg ? ": " : "", arg ? arg : "");
  usage(stderr);
  return EXIT_BAD_ARGS;
}

static int parse_seconds(const char *text, int *out) {
  char *end = NULL;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < MIN_SECONDS || v > MAX_SECONDS) return -1;
  *out = (int)v;
  return 0;
}

#ifdef VELOMET_DEMO
/* Loopback only: the banner promises a local simulation, so the service must be one. */
static int loopback_service(const char *hp) {
  const char *colon = strrchr(hp, ':');
  if (!colon || colon[1] == '\0') return 0;
  size_t host_len = (size_t)(colon - hp);
  int loopback =
      (host_len == 9 && strncmp(hp, "localhost", 9) == 0) ||
      (host_len > 4 && strncmp(hp, "127.", 4) == 0 && strspn(hp, "0123456789.") == host_len);
  char *end = NULL;
  long port = strtol(colon + 1, &end, 10);
  return loopback && *end == '\0' && port >= 1 && port <= 65535;
}
#endif

/* The value of option `name` at argv[*i]: "--name=V", "-tV" or the next argument. */
static const char *option_value(int argc, char **argv, int *i, const char *name, int *missing) {
  const char *arg = argv[*i];
  size_t n = strlen(name);
  *missing = 0;
  if (strncmp(arg, name, n) != 0) return NULL;
  if (arg[n] == '=' && name[1] == '-') return arg + n + 1;
  if (arg[n] != '\0' && name[1] != '-') return arg + n;
  if (arg[n] != '\0') return NULL;
  if (*i + 1 >= argc) {
    *missing = 1;
    return NULL;
  }
  return argv[++*i];
}

/* Returns -1 to go on, or the exit status. */
static int parse_args(int argc, char **argv, struct options *o) {
  o->seconds = DEFAULT_SECONDS;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    const char *v;
    int missing = 0;
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      usage(stdout);
      return 0;
    } else if (strcmp(arg, "--version") == 0) {
      printf(TOOL_NAME " %s\n", velomet_version());
      return 0;
    } else if (strcmp(arg, "--json") == 0) {
      o->json = 1;
    } else if (strcmp(arg, "--no-progress") == 0) {
      o->no_progress = 1;
    } else if ((v = option_value(argc, argv, &i, "--seconds", &missing)) ||
               (!missing && (v = option_value(argc, argv, &i, "-t", &missing)))) {
      if (parse_seconds(v, &o->seconds) != 0) return bad_args("bad number of seconds", v);
#ifdef VELOMET_DEMO
    } else if (!missing && (v = option_value(argc, argv, &i, "--service", &missing))) {
      if (!loopback_service(v)) return bad_args("--service must be 127.x.x.x:PORT", v);
      o->service = v;
    } else if (!missing && (v = option_value(argc, argv, &i, "--ca", &missing))) {
      if (access(v, R_OK) != 0) return bad_args("cannot read CA file", v);
      o->ca = v;
#endif
    } else if (missing) {
      return bad_args("missing value for", arg);
    } else {
      return bad_args("unknown argument", arg);
    }
  }
#ifdef VELOMET_DEMO
  if (!o->service || !o->ca) return bad_args("--service and --ca are required", NULL);
#endif
  return -1;
}

/* ---- Result ---------------------------------------------------------------------------- */

static const char *str_or(yyjson_val *obj, const char *key, const char *fallback) {
  const char *s = yyjson_get_str(yyjson_obj_get(obj, key));
  return s && s[0] ? s : fallback;
}

static double num(yyjson_val *obj, const char *key) {
  return yyjson_get_num(yyjson_obj_get(obj, key));
}

static void print_summary(FILE *out, yyjson_val *root, const char *status,
                          const struct options *o) {
  yyjson_val *client = yyjson_obj_get(root, "client");
  const char *city = str_or(client, "city", "");
  const char *country = str_or(client, "country", "");
  char place[300];
  if (city[0] && country[0]) {
    snprintf(place, sizeof place, "%s, %s", city, country);
  } else {
    snprintf(place, sizeof place, "%s", city[0] ? city : (country[0] ? country : "unknown"));
  }
  (void)o;
#ifdef VELOMET_DEMO
  fprintf(out, "Local simulation on %s (not your internet connection)\n", o->service);
#endif
  if (strcmp(status, "complete") == 0) {
    fprintf(out, "Result\n");
  } else {
    fprintf(out, "Result (%s, partial)\n", status);
  }
  fprintf(out, "  Download:  %.2f Mbit/s\n", num(root, "download_mbps"));
  fprintf(out, "  Latency:   %.2f ms\n", num(root, "ping_ms"));
  fprintf(out, "  Jitter:    %.2f ms\n", num(root, "jitter_ms"));
  fprintf(out, "  ISP:       %s\n", str_or(client, "isp", "unknown"));
  fprintf(out, "  Location:  %s\n", place);
  fprintf(out, "  Client IP: %s\n", str_or(client, "ip", "unknown"));
  fprintf(out, "  Targets:   %d\n", (int)num(root, "target_count"));
  fprintf(out, "  Duration:  %.2f s\n", num(root, "duration_ms") / 1000.0);
}

static int report(const struct options *o) {
  const char *text = velomet_result_json();
  yyjson_doc *doc = yyjson_read(text, strlen(text), 0);
  yyjson_val *root = yyjson_doc_get_root(doc);
  const char *status = str_or(root, "status", "error");
  int rc = 1;
  if (strcmp(status, "complete") == 0) {
    rc = 0;
  } else if (strcmp(status, "cancelled") == 0) {
    rc = 128 + (g_signal ? (int)g_signal : SIGINT);
  }

  if (o->json) {
    /* The document is compact: one line. */
    printf("%s\n", text);
  } else if (!root) {
    printf("%s\n", text);
  } else if (rc != 1) {
    print_summary(stdout, root, status, o);
  }
  if (rc == 1) {
    const char *err = velomet_last_error();
    fprintf(stderr, "%s: error: %s\n", TOOL_NAME, err[0] ? err : "measurement failed");
  } else if (rc != 0) {
    fprintf(stderr, "%s: cancelled\n", TOOL_NAME);
  }
  yyjson_doc_free(doc);
  if (fflush(stdout) != 0 && rc == 0) rc = 1;
  return rc;
}

int main(int argc, char **argv) {
  struct options o;
  memset(&o, 0, sizeof o);
  int rc = parse_args(argc, argv, &o);
  if (rc >= 0) return rc;

  /* Progress goes where the result does not: stdout for the summary, stderr with --json. */
  FILE *progress = o.json ? stderr : stdout;
  if (!o.no_progress) {
    if (isatty(fileno(progress))) {
      g_live = progress;
    } else {
      g_phase_lines = 1;
    }
  }

#ifdef VELOMET_DEMO
  fprintf(progress,
          "velomet demo: measuring a local simulation of the service on %s, "
          "not your internet connection\n",
          o.service);
  fflush(progress);
  velomet_demo_use_service(o.service, o.ca);
#endif

  if (install_signals() != 0) {
    fprintf(stderr, "%s: cannot install signal handlers\n", TOOL_NAME);
    return 1;
  }
  if (velomet_init() != 0) {
    fprintf(stderr, "%s: error: %s\n", TOOL_NAME, velomet_last_error());
    return 1;
  }
  velomet_set_tick(on_tick);
  velomet_run(o.seconds);
  velomet_set_tick(NULL);
  clear_live();
  rc = report(&o);
  velomet_cleanup();
  return rc;
}
