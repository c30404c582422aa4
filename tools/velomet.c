/*
 * velomet: the command-line front end of the library, built on the public C API only.
 * Built a second time with VELOMET_DEMO as velomet-demo, which measures a local simulation of
 * the service given with --service and --ca instead of the real one.
 */
#define _POSIX_C_SOURCE 200809L

#include "velomet.h"

#include <ctype.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <yyjson.h>

#include "atomic_file.h"
#include "metrics.h"

#ifdef VELOMET_DEMO
#define TOOL_NAME "velomet-demo"
/* src/seam_shim.cpp: points the library at the given hosts and trusts ca_file. */
void velomet_testing_use_service(const char *web_host, const char *api_host, const char *ca_file);
#else
#define TOOL_NAME "velomet"
#endif

enum { EXIT_BAD_ARGS = 2, MIN_SECONDS = 1, MAX_SECONDS = 60, MAX_CONNECTIONS = 8 };

enum format { FORMAT_SUMMARY, FORMAT_JSON, FORMAT_JSONL, FORMAT_METRICS };

struct options {
  velomet_options run;
  int min_set, max_set, seconds_set;
  enum format format;
  const char *format_flag; /* the flag that chose the format, NULL for the summary */
  int no_progress;
  const char *output;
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

static int g_jsonl;               /* one JSON line per report on stdout */
static struct timespec g_started; /* when the run was started, for the JSON lines */

static double seconds_since(const struct timespec *t0) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - t0->tv_sec) + (double)(now.tv_nsec - t0->tv_nsec) / 1e9;
}

#ifdef VELOMET_DEMO
/* Shown once the run starts, so options the library rejects leave stdout empty. */
static FILE *g_banner;
static const char *g_service;
#endif

static void on_tick(const char *phase, int percent, double mbps) {
  /* velomet_run discards a cancel request made before it started: repeat a caught one. */
  if (g_signal) velomet_cancel();
#ifdef VELOMET_DEMO
  if (g_banner) {
    fprintf(g_banner,
            "velomet demo: measuring a local simulation of the service on %s, "
            "not your internet connection\n",
            g_service);
    fflush(g_banner);
    g_banner = NULL;
  }
#endif
  if (g_jsonl) {
    /* Phases are the library's fixed words, so they need no JSON escaping. Flushed per line
     * for programs that follow the run as it goes. */
    printf("{\"phase\":\"%s\",\"percent\":%d,\"mbps\":%.3f,\"elapsed_s\":%.3f}\n", phase, percent,
           mbps, seconds_since(&g_started));
    fflush(stdout);
  }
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
  fputs("usage: " TOOL_NAME
        " [--min N] [--max N] [-t|--seconds N] [-c|--connections N] [-4|-6]\n"
        "       [-I|--interface NAME|ADDR] [--ca-file FILE] [--no-loaded-latency]\n"
        "       [--json|--jsonl|--format FORMAT] [--output FILE] [--no-progress]\n"
        "       [--help] [--version]"
#ifdef VELOMET_DEMO
        " --service 127.0.0.1:PORT --ca FILE"
#endif
        "\n"
        "Measures download speed, latency and jitter against Netflix's speed-test service.\n"
#ifdef VELOMET_DEMO
        "This demo build measures a local simulation of the service, not your connection.\n"
#endif
        "  --min N             shortest download phase in seconds, 1 to 60 (default 5)\n"
        "  --max N             longest download phase in seconds, 1 to 60 (default 30);\n"
        "                      in between, the phase ends once the rate is stable\n"
        "  -t, --seconds N     download for exactly N seconds (1 to 60), no early stop\n"
        "  -c, --connections N parallel downloads, 1 to 8 (default 5)\n"
        "  -4, -6              IPv4 only, IPv6 only\n"
        "  -I, --interface X   send from this interface name or local address\n"
        "  --ca-file FILE      trust the CAs in this PEM file instead of the system's\n"
        "  --no-loaded-latency do not measure latency during the download\n"
        "  --json              print the result document, one line of JSON\n"
        "  --jsonl             one JSON line per progress report, then the document\n"
        "  --format FORMAT     summary, json, jsonl, or openmetrics (also: prometheus)\n"
        "  --output FILE       write the result to FILE, replacing it atomically\n"
        "  --no-progress       no progress display\n"
#ifdef VELOMET_DEMO
        "  --service H:P       the local simulation of the service (loopback only)\n"
        "  --ca FILE           CA certificate that signed the simulation's certificate\n"
#endif
        "  --help              show this help\n"
        "  --version           show the version\n"
        "Exit status: 0 complete, 1 error, 2 bad arguments, 128+signal when interrupted.\n",
        out);
}

static int bad_args(const char *flag, const char *what, const char *arg) {
  fprintf(stderr, "%s: %s%s%s%s%s\n", TOOL_NAME, flag ? flag : "", flag ? ": " : "", what,
          arg ? ": " : "", arg ? arg : "");
  usage(stderr);
  return EXIT_BAD_ARGS;
}

static int parse_int(const char *text, int lo, int hi, int *out) {
  char *end = NULL;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return -1;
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

enum flag_id {
  F_HELP,
  F_VERSION,
  F_JSON,
  F_JSONL,
  F_FORMAT,
  F_OUTPUT,
  F_NO_PROGRESS,
  F_MIN,
  F_MAX,
  F_SECONDS,
  F_CONNECTIONS,
  F_IPV4,
  F_IPV6,
  F_INTERFACE,
  F_CA_FILE,
  F_NO_LOADED_LATENCY,
  F_SERVICE,
  F_CA
};

struct flag {
  const char *short_name; /* "-x", or NULL */
  const char *long_name;  /* "--name", or NULL */
  const char *shown;      /* in messages */
  int takes_value;
  enum flag_id id;
};

static const struct flag k_flags[] = {
    {"-h", "--help", "--help", 0, F_HELP},
    {NULL, "--version", "--version", 0, F_VERSION},
    {NULL, "--json", "--json", 0, F_JSON},
    {NULL, "--jsonl", "--jsonl", 0, F_JSONL},
    {NULL, "--format", "--format", 1, F_FORMAT},
    {NULL, "--output", "--output", 1, F_OUTPUT},
    {NULL, "--no-progress", "--no-progress", 0, F_NO_PROGRESS},
    {NULL, "--min", "--min", 1, F_MIN},
    {NULL, "--max", "--max", 1, F_MAX},
    {"-t", "--seconds", "-t/--seconds", 1, F_SECONDS},
    {"-c", "--connections", "-c/--connections", 1, F_CONNECTIONS},
    {"-4", NULL, "-4", 0, F_IPV4},
    {"-6", NULL, "-6", 0, F_IPV6},
    {"-I", "--interface", "-I/--interface", 1, F_INTERFACE},
    {NULL, "--ca-file", "--ca-file", 1, F_CA_FILE},
    {NULL, "--no-loaded-latency", "--no-loaded-latency", 0, F_NO_LOADED_LATENCY},
#ifdef VELOMET_DEMO
    {NULL, "--service", "--service", 1, F_SERVICE},
    {NULL, "--ca", "--ca", 1, F_CA},
#endif
};
enum { N_FLAGS = sizeof k_flags / sizeof k_flags[0] };

/* The flag argv[*i] names, with its value: "--name V", "--name=V", "-x V" or "-xV". Sets
 * *missing when the value is absent. NULL for an unknown argument. */
static const struct flag *match_flag(int argc, char **argv, int *i, const char **value,
                                     int *missing) {
  const char *arg = argv[*i];
  *value = NULL;
  *missing = 0;
  for (int k = 0; k < N_FLAGS; k++) {
    const struct flag *f = &k_flags[k];
    const char *inline_value = NULL;
    int exact = 0;
    if (f->long_name) {
      size_t n = strlen(f->long_name);
      if (strcmp(arg, f->long_name) == 0) {
        exact = 1;
      } else if (f->takes_value && strncmp(arg, f->long_name, n) == 0 && arg[n] == '=') {
        inline_value = arg + n + 1;
      }
    }
    if (!exact && !inline_value && f->short_name) {
      if (strcmp(arg, f->short_name) == 0) {
        exact = 1;
      } else if (f->takes_value && strncmp(arg, f->short_name, 2) == 0) {
        inline_value = arg + 2;
      }
    }
    if (!exact && !inline_value) continue;
    if (inline_value || !f->takes_value) {
      *value = inline_value;
    } else if (*i + 1 < argc) {
      *value = argv[++*i];
    } else {
      *missing = 1;
    }
    return f;
  }
  return NULL;
}

static int set_format(struct options *o, enum format format, const char *flag) {
  if (o->format_flag && o->format != format) {
    fprintf(stderr, "%s: %s: conflicts with %s\n", TOOL_NAME, flag, o->format_flag);
    usage(stderr);
    return EXIT_BAD_ARGS;
  }
  o->format = format;
  o->format_flag = flag;
  return -1;
}

static int parse_format(const char *name, enum format *out) {
  static const struct {
    const char *name;
    enum format format;
  } k_formats[] = {{"summary", FORMAT_SUMMARY},
                   {"json", FORMAT_JSON},
                   {"jsonl", FORMAT_JSONL},
                   {"openmetrics", FORMAT_METRICS},
                   {"prometheus", FORMAT_METRICS}};
  for (size_t k = 0; k < sizeof k_formats / sizeof k_formats[0]; k++) {
    if (strcmp(name, k_formats[k].name) == 0) {
      *out = k_formats[k].format;
      return 0;
    }
  }
  return -1;
}

/* The folder --output will write its temporary file in must be writable now, not only after
 * a run of up to a minute. */
static int output_folder_writable(const char *path) {
  const char *slash = strrchr(path, '/');
  if (!slash) return access(".", W_OK | X_OK) == 0;
  if (slash == path) return access("/", W_OK | X_OK) == 0;
  char *dir = strndup(path, (size_t)(slash - path));
  int ok = dir && access(dir, W_OK | X_OK) == 0;
  free(dir);
  return ok;
}

/* One flag with its value; returns -1 to go on, or the exit status. */
static int apply_flag(struct options *o, const struct flag *f, const char *v, int *ip_family_set) {
  enum format format;
  switch (f->id) {
    case F_HELP:
      usage(stdout);
      return 0;
    case F_VERSION:
      printf(TOOL_NAME " %s\n", velomet_version());
      return 0;
    case F_JSON:
      return set_format(o, FORMAT_JSON, f->shown);
    case F_JSONL:
      return set_format(o, FORMAT_JSONL, f->shown);
    case F_FORMAT:
      if (parse_format(v, &format) != 0) {
        return bad_args(f->shown, "must be summary, json, jsonl, openmetrics or prometheus", v);
      }
      return set_format(o, format, f->shown);
    case F_OUTPUT:
      if (v[0] == '\0') return bad_args(f->shown, "needs a file name", NULL);
      o->output = v;
      return -1;
    case F_NO_PROGRESS:
      o->no_progress = 1;
      return -1;
    case F_MIN:
    case F_MAX:
    case F_SECONDS: {
      /* -t sets the longest phase; parse_args makes it the shortest too. */
      int *seconds = f->id == F_MIN ? &o->run.min_seconds : &o->run.max_seconds;
      if (parse_int(v, MIN_SECONDS, MAX_SECONDS, seconds) != 0) {
        return bad_args(f->shown, "must be a whole number of seconds from 1 to 60", v);
      }
      *(f->id == F_MIN ? &o->min_set : f->id == F_MAX ? &o->max_set : &o->seconds_set) = 1;
      return -1;
    }
    case F_CONNECTIONS:
      if (parse_int(v, 1, MAX_CONNECTIONS, &o->run.connections) != 0) {
        return bad_args(f->shown, "must be a whole number from 1 to 8", v);
      }
      return -1;
    case F_IPV4:
    case F_IPV6:
      if (*ip_family_set && o->run.ip_family != (f->id == F_IPV4 ? 4 : 6)) {
        return bad_args(f->shown, "conflicts with the other of -4 and -6", NULL);
      }
      o->run.ip_family = f->id == F_IPV4 ? 4 : 6;
      *ip_family_set = 1;
      return -1;
    case F_INTERFACE:
      if (v[0] == '\0') return bad_args(f->shown, "needs an interface name or address", NULL);
      o->run.interface = v;
      return -1;
    case F_CA_FILE:
      /* Whether the file can be read is the library's check. */
      if (v[0] == '\0') return bad_args(f->shown, "needs a file name", NULL);
      o->run.ca_file = v;
      return -1;
    case F_NO_LOADED_LATENCY:
      o->run.loaded_latency = 0;
      return -1;
    case F_SERVICE:
#ifdef VELOMET_DEMO
      if (!loopback_service(v)) return bad_args(f->shown, "must be 127.x.x.x:PORT", v);
#endif
      o->service = v;
      return -1;
    case F_CA:
      if (access(v, R_OK) != 0) return bad_args(f->shown, "cannot read CA file", v);
      o->ca = v;
      return -1;
  }
  return -1;
}

/* Returns -1 to go on, or the exit status. */
static int parse_args(int argc, char **argv, struct options *o) {
  velomet_options_init(&o->run, VELOMET_OPTIONS_VERSION);
  int ip_family_set = 0;
  for (int i = 1; i < argc; i++) {
    const char *v = NULL;
    int missing = 0;
    const struct flag *f = match_flag(argc, argv, &i, &v, &missing);
    if (!f) return bad_args(NULL, "unknown argument", argv[i]);
    if (missing) return bad_args(f->shown, "missing value", NULL);
    int rc = apply_flag(o, f, v, &ip_family_set);
    if (rc >= 0) return rc;
  }
  velomet_options *r = &o->run;
  if (o->seconds_set) {
    if (o->min_set || o->max_set) {
      return bad_args("-t/--seconds", "cannot be combined with --min or --max", NULL);
    }
    r->min_seconds = r->max_seconds;
    r->stable_stop = 0;
  } else if (o->min_set && o->max_set && r->min_seconds > r->max_seconds) {
    return bad_args("--min", "must not be greater than --max", NULL);
  } else if (o->max_set && r->max_seconds < r->min_seconds) {
    r->min_seconds = r->max_seconds; /* "--max 3" alone: the default minimum follows */
  } else if (o->min_set && r->min_seconds > r->max_seconds) {
    r->max_seconds = r->min_seconds;
  }
  if (o->output) {
    if (o->format == FORMAT_JSONL) {
      return bad_args("--output", "cannot be used with --jsonl, which streams; redirect it", NULL);
    }
    if (!output_folder_writable(o->output)) {
      return bad_args("--output", "cannot write in the folder of", o->output);
    }
  }
#ifdef VELOMET_DEMO
  if (!o->service || !o->ca) return bad_args(NULL, "--service and --ca are required", NULL);
#endif
  return -1;
}

/* The library's "Invalid options: <field> ..." message, led by the flag that sets the field. */
static int invalid_options(const struct options *o) {
  static const struct {
    const char *field, *flag;
  } k_fields[] = {{"min_seconds", "--min"},
                  {"max_seconds", "--max"},
                  {"connections", "-c/--connections"},
                  {"ip_family", "-4/-6"},
                  {"interface", "-I/--interface"},
                  {"ca_file", "--ca-file"}};
  const char *msg = velomet_last_error();
  const char *field = strstr(msg, "Invalid options: ");
  const char *flag = NULL;
  if (field) {
    field += strlen("Invalid options: ");
    for (size_t k = 0; k < sizeof k_fields / sizeof k_fields[0]; k++) {
      size_t n = strlen(k_fields[k].field);
      if (strncmp(field, k_fields[k].field, n) == 0 && field[n] != '_' &&
          !isalnum((unsigned char)field[n])) {
        flag = k_fields[k].flag;
      }
    }
  }
  if (flag && o->seconds_set && strstr(flag, "--m") == flag) flag = "-t/--seconds";
  return bad_args(flag, msg[0] ? msg : "Invalid options", NULL);
}

/* ---- Result ---------------------------------------------------------------------------- */

static const char *str_or(yyjson_val *obj, const char *key, const char *fallback) {
  const char *s = yyjson_get_str(yyjson_obj_get(obj, key));
  return s && s[0] ? s : fallback;
}

static double num(yyjson_val *obj, const char *key) {
  return yyjson_get_num(yyjson_obj_get(obj, key));
}

static int has(yyjson_val *obj, const char *key) { return yyjson_obj_get(obj, key) != NULL; }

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
    for (size_t j = 0; j < n; j++) {
      place_of(yyjson_arr_get(servers, j), other, sizeof other, " ");
      if (strcmp(place, other) != 0) continue;
      if (j < i) seen = 1;
      count++;
    }
    if (seen) continue;
    fprintf(out, "%s%s", i ? ", " : " in ", place);
    if (count > 1) fprintf(out, " (%d)", count);
  }
}

static const char *stop_text(const char *stop) {
  if (strcmp(stop, "stable") == 0) return "rate stable";
  if (strcmp(stop, "max") == 0) return "time limit";
  return stop;
}

/* Shows what the document has, so an older or partial document still reads well. */
static void print_summary(FILE *out, yyjson_val *root, const char *status,
                          const struct options *o) {
  yyjson_val *client = yyjson_obj_get(root, "client");
  char place[300];
  place_of(client, place, sizeof place, ", ");
  (void)o;
#ifdef VELOMET_DEMO
  fprintf(out, "Local simulation on %s (not your internet connection)\n", o->service);
#endif
  if (strcmp(status, "complete") == 0) {
    fprintf(out, "Result\n");
  } else {
    fprintf(out, "Result (%s, partial)\n", status);
  }
  fprintf(out, "  Download:  %.2f Mbit/s", num(root, "download_mbps"));
  if (has(root, "download_mbps_phase")) {
    fprintf(out, " (whole phase %.2f Mbit/s)", num(root, "download_mbps_phase"));
  }
  int loaded = num(root, "loaded_samples") > 0;
  double ping = num(root, "ping_ms");
  fprintf(out, "\n  Latency:   %.2f ms idle", ping);
  if (loaded) {
    double under_load = num(root, "loaded_ping_ms");
    fprintf(out, ", %.2f ms loaded (%+.2f ms)", under_load, under_load - ping);
  } else if (has(root, "loaded_samples")) {
    fprintf(out, ", not measured under load");
  }
  fprintf(out, "\n  Jitter:    %.2f ms idle", num(root, "jitter_ms"));
  if (loaded) fprintf(out, ", %.2f ms loaded", num(root, "loaded_jitter_ms"));
  fprintf(out, "\n");
  if (has(root, "download_bytes")) {
    fprintf(out, "  Data used: %.1f MB\n", num(root, "download_bytes") / 1e6);
  }
  fprintf(out, "  ISP:       %s", str_or(client, "isp", "unknown"));
  if (str_or(client, "asn", "")[0]) fprintf(out, " (AS%s)", str_or(client, "asn", ""));
  fprintf(out, "\n  Location:  %s\n", place);
  fprintf(out, "  Client IP: %s\n", str_or(client, "ip", "unknown"));
  fprintf(out, "  Servers:   %d", (int)num(root, "target_count"));
  print_servers(out, yyjson_obj_get(root, "servers"));
  fprintf(out, "\n  Duration:  %.2f s", num(root, "duration_ms") / 1000.0);
  if (has(root, "download_ms")) {
    fprintf(out, " (download %.2f s", num(root, "download_ms") / 1000.0);
    if (str_or(root, "stop", "")[0])
      fprintf(out, ", stop: %s", stop_text(str_or(root, "stop", "")));
    fprintf(out, ")");
  }
  fprintf(out, "\n");
}

static int write_result(const struct options *o, const char *text, yyjson_val *root,
                        const char *status, int rc, double ended, FILE *out) {
  switch (o->format) {
    case FORMAT_JSON:
    case FORMAT_JSONL:
      /* The document is compact: one line. */
      fprintf(out, "%s\n", text);
      return 0;
    case FORMAT_METRICS: {
      char *metrics = metrics_text(text, strlen(text), ended);
      if (!metrics) return -1;
      fputs(metrics, out);
      free(metrics);
      return 0;
    }
    case FORMAT_SUMMARY:
      if (!root) {
        fprintf(out, "%s\n", text);
      } else if (rc != 1) {
        print_summary(out, root, status, o);
      }
      return 0;
  }
  return 0;
}

static int report(const struct options *o, double ended) {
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

  char *mem = NULL;
  size_t mem_len = 0;
  FILE *out = o->output ? open_memstream(&mem, &mem_len) : stdout;
  int written = out ? write_result(o, text, root, status, rc, ended, out) : -1;
  if (o->output && out) {
    /* A failed summary run has nothing to say in the file: leave it as it is. */
    if (fclose(out) != 0) written = -1;
    if (written == 0 && mem_len > 0 && write_file_atomic(o->output, mem, mem_len) != 0) {
      fprintf(stderr, "%s: cannot write %s: %s\n", TOOL_NAME, o->output, strerror(errno));
      if (rc == 0) rc = 1;
    }
    free(mem);
  }
  if (written != 0) {
    fprintf(stderr, "%s: out of memory\n", TOOL_NAME);
    if (rc == 0) rc = 1;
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

  /* Progress goes where the result does not: stdout for the summary, stderr otherwise. */
  FILE *progress = o.format == FORMAT_SUMMARY && !o.output ? stdout : stderr;
  if (!o.no_progress) {
    if (isatty(fileno(progress))) {
      g_live = progress;
    } else {
      g_phase_lines = 1;
    }
  }

#ifdef VELOMET_DEMO
  g_banner = progress;
  g_service = o.service;
  velomet_testing_use_service(o.service, o.service, o.ca);
#endif

  if (install_signals() != 0) {
    fprintf(stderr, "%s: cannot install signal handlers\n", TOOL_NAME);
    return 1;
  }
  if (velomet_init() != 0) {
    fprintf(stderr, "%s: error: %s\n", TOOL_NAME, velomet_last_error());
    return 1;
  }
  g_jsonl = o.format == FORMAT_JSONL;
  clock_gettime(CLOCK_MONOTONIC, &g_started);
  velomet_set_tick(on_tick);
  int run_rc = velomet_run_ex(&o.run);
  velomet_set_tick(NULL);
  clear_live();
  if (run_rc != 0 && velomet_last_error_code() == VELOMET_ERR_INVALID_OPTIONS) {
    rc = invalid_options(&o);
  } else {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    rc = report(&o, (double)now.tv_sec + (double)now.tv_nsec / 1e9);
  }
  velomet_cleanup();
  return rc;
}
