/*
 * velomet: the command-line front end of the library, built on the public C API only.
 * Built a second time with VELOMET_DEMO as velomet-demo, which measures a local simulation of
 * the service given with --service and --ca instead of the real one.
 *
 * The rooms: cli.c parses the flags, progress.c shows the run as it goes, formats.c and
 * metrics.c turn the document into the output formats, and this file runs it all.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include "atomic_file.h"
#include "cli.h"
#include "formats.h"
#include "metrics.h"
#include "progress.h"
#include "run_log.h"
#include "safe_text.h"
#include "velomet.h"

#ifdef VELOMET_DEMO
/* src/seam_shim.cpp: points the library at the given hosts and trusts ca_file. */
void velomet_testing_use_service(const char *web_host, const char *api_host, const char *ca_file);
#endif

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
   * tool while it prints; every run stays bounded by the library's transfer timeouts.
   * SIGHUP (the terminal closed) ends the run as SIGTERM does. */
  sa.sa_flags = SA_RESTART;
  const int sigs[] = {SIGINT, SIGTERM, SIGHUP};
  for (size_t i = 0; i < sizeof sigs / sizeof sigs[0]; i++) {
    if (sigaction(sigs[i], &sa, NULL) != 0) return -1;
  }
  return 0;
}

/* ---- Result ---------------------------------------------------------------------------- */

/* The library's message on one line of stderr. It can quote the service (a bundle name from
 * its landing page), so control characters are shown escaped. */
static void print_error(const char *message) {
  fprintf(stderr, "%s: error: ", TOOL_NAME);
  safe_text_put(message, stderr);
  fputc('\n', stderr);
}

/* The last success time in the file --output replaces, or -1. */
static double previous_last_success(const char *path) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  double found = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size < (1 << 20)) {
    char *text = malloc((size_t)st.st_size);
    ssize_t n = text ? read(fd, text, (size_t)st.st_size) : -1;
    if (n > 0) found = metrics_last_success(text, (size_t)n);
    free(text);
  }
  close(fd);
  return found;
}

/* Writes the result in the chosen format to `out`. Returns 0, or -1 when out of memory. */
static int write_result(const struct cli *o, const char *text, yyjson_val *root, int rc,
                        const struct run_facts *facts, double ended, FILE *out) {
  switch (o->format) {
    case FORMAT_JSON:
      /* The document is compact: one line. */
      fprintf(out, "%s\n", text);
      return 0;
    case FORMAT_JSONL:
      format_result_line(out, text, ended);
      return 0;
    case FORMAT_CSV:
    case FORMAT_TSV:
      if (o->header) format_table_header(out, o->format == FORMAT_TSV);
      return format_table_record(out, o->format == FORMAT_TSV, text, facts);
    case FORMAT_PROMETHEUS:
    case FORMAT_OPENMETRICS: {
      double last = rc != 0 && o->output ? previous_last_success(o->output) : -1;
      char *metrics =
          metrics_text(text, strlen(text), ended, o->format == FORMAT_OPENMETRICS, last);
      if (!metrics) return -1;
      fputs(metrics, out);
      free(metrics);
      return 0;
    }
    case FORMAT_SUMMARY:
      if (!root) {
        safe_text_put(text, out);
        fputc('\n', out);
      } else if (rc != 1) {
        format_summary(out, root, o->service);
      }
      return 0;
  }
  return 0;
}

static int report(const struct cli *o, double started) {
  const double ended = format_wall_now();
  const char *text = velomet_result_json();
  yyjson_doc *doc = yyjson_read(text, strlen(text), 0);
  yyjson_val *root = yyjson_doc_get_root(doc);
  const char *status = yyjson_get_str(yyjson_obj_get(root, "status"));
  if (!status) status = "error";
  int rc = 1;
  if (strcmp(status, "complete") == 0) {
    rc = 0;
  } else if (strcmp(status, "cancelled") == 0 && g_signal) {
    rc = 128 + (int)g_signal;
  }
  const char *err = velomet_last_error();
  struct run_facts facts = {started, format_error_code_name(velomet_last_error_code()), err};

  char *mem = NULL;
  size_t mem_len = 0;
  FILE *out = o->output ? open_memstream(&mem, &mem_len) : stdout;
  int written = out ? write_result(o, text, root, rc, &facts, ended, out) : -1;
  if (o->output && out) {
    /* A failed summary run has nothing to say in the file: leave it as it is. */
    if (fclose(out) != 0) written = -1;
    if (written == 0 && mem_len > 0 && write_file_atomic(o->output, mem, mem_len) != 0) {
      fprintf(stderr, "%s: cannot write %s: %s\n", TOOL_NAME, o->output, strerror(errno));
      if (rc == 0) rc = 1;
    }
    free(mem);
  }
  if (o->log) {
    /* Every run, failed ones too: the document's "error" says why. */
    char why[256];
    if (run_log_append(o->log, text, RUN_LOG_LOCK_WAIT_MS, why, sizeof why) != 0) {
      fprintf(stderr, "%s: cannot log to %s: %s\n", TOOL_NAME, o->log, why);
      if (rc == 0) rc = 1;
    }
  }
  if (written != 0) {
    fprintf(stderr, "%s: out of memory\n", TOOL_NAME);
    if (rc == 0) rc = 1;
  }
  if (fflush(stdout) != 0 || ferror(stdout)) {
    int saved = errno;
    progress_stdout_failed(saved); /* returns only when the reader is still there */
    fprintf(stderr, "%s: cannot write standard output: %s\n", TOOL_NAME, strerror(saved));
    if (rc == 0) rc = 1;
  }

  if (strcmp(status, "cancelled") == 0) {
    fprintf(stderr, "%s: cancelled\n", TOOL_NAME);
  } else if (strcmp(status, "complete") != 0) {
    print_error(err[0] ? err : "measurement failed");
  }
  yyjson_doc_free(doc);
  return rc;
}

/*
 * Any of fds 0-2 that is closed gets /dev/null, as git does: otherwise the next file or socket
 * opened (libcurl's socketpair, a connection) takes its number, and the progress and result
 * written to "stdout" would go into it.
 */
static int open_missing_std_fds(void) {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = open("/dev/null", O_RDWR);
    if (null < 0) return -1;
    /* open takes the lowest free number, which is fd since those below are open by now. */
    if (null != fd) {
      if (dup2(null, fd) < 0) return -1;
      close(null);
    }
  }
  return 0;
}

int main(int argc, char **argv) {
  if (open_missing_std_fds() != 0) return 1; /* nowhere to say it */
  struct cli o;
  int rc = cli_parse(argc, argv, &o);
  if (rc >= 0) return rc;

  struct progress p;
  progress_setup(&p, o.progress, o.format == FORMAT_JSONL, &g_signal);
#ifdef VELOMET_DEMO
  char banner[300];
  snprintf(banner, sizeof banner,
           "velomet demo: measuring a local simulation of the service on %s, "
           "not your internet connection",
           o.service);
  p.banner = banner; /* shown once the run starts, so rejected options print nothing */
  velomet_testing_use_service(o.service, o.service, o.ca);
#endif

  if (install_signals() != 0) {
    fprintf(stderr, "%s: cannot install signal handlers\n", TOOL_NAME);
    return 1;
  }
  if (velomet_init() != 0) {
    print_error(velomet_last_error());
    return 1;
  }
  o.opts.progress = progress_report;
  o.opts.progress_user = &p;
  const double started = format_wall_now();
  int run_rc = velomet_run_ex(&o.opts);
  progress_clear(&p);
  if (run_rc != 0 && velomet_last_error_code() == VELOMET_ERR_INVALID_OPTIONS) {
    /* The flags were checked against the same limits; this is what they could not see. */
    fprintf(stderr, "%s: ", TOOL_NAME);
    safe_text_put(velomet_last_error(), stderr);
    fprintf(stderr, "\nTry '%s --help' for more information.\n", TOOL_NAME);
    rc = EXIT_BAD_ARGS;
  } else {
    rc = report(&o, started);
  }
  velomet_cleanup();
  return rc;
}
