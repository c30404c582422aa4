/*
 * Argument parsing. Every flag is one row of k_flags: getopt_long's tables and the help text
 * are both made from it, so they cannot drift apart. Limits come from velomet.h, the same
 * macros the library checks against.
 */
#define _POSIX_C_SOURCE 200809L

#include "cli.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <net/if.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "atomic_file.h"

/* Two steps on purpose: an operand of # is not macro-expanded, so STR2 used directly on
   VELOMET_MAX_THREADS would give the macro's name. Passing it through STR first expands it to its
   number, which can then be pasted into the help texts and messages as a string literal. */
#define STR2(x) #x
#define STR(x) STR2(x)
#define SECONDS_RANGE STR(VELOMET_MIN_SECONDS) " to " STR(VELOMET_MAX_SECONDS)
#define MAX_THREADS STR(VELOMET_MAX_THREADS)

/* One id per flag. The ids of the demo's flags exist in every build although their rows in k_flags
   do not, so the switch in apply_flag compiles unchanged either way. Values start at 0, which is
   why flag_val adds LONG_ONLY before handing one to getopt_long. */
enum flag_id {
  F_MIN,
  F_MAX,
  F_SECONDS,
  F_CONNECTIONS,
  F_THREADS,
  F_IPV4,
  F_IPV6,
  F_INTERFACE,
  F_CA_FILE,
  F_NO_LOADED_LATENCY,
  F_RESPONSIVENESS,
  F_MAX_BYTES,
  F_JSON,
  F_JSONL,
  F_FORMAT,
  F_HEADER,
  F_OUTPUT,
  F_LOG,
  F_PROGRESS,
  F_NO_PROGRESS,
  F_SERVICE,
  F_CA,
  F_HELP,
  F_VERSION
};

/* One row serves four users: cli_parse builds getopt's tables from the names and from whether
   value is NULL, cli_usage prints help, cli_man_options prints man, and apply_flag switches on id.
   At least one of long_name and short_name has to be set, since shown falls back to the letter
   when there is no long name. */
struct flag {
  const char *long_name; /* without "--", or NULL */
  int short_name;        /* the letter, or 0 */
  const char *value;     /* name of the value in the help, NULL for none */
  const char *help;
  /* The man page's text for the flag, in roff; its OPTIONS section is made from this table. */
  const char *man;
  enum flag_id id;
};

/* The order of the rows is the order in the help and the man page. A new flag needs an id in enum
   flag_id, a row here and a case in apply_flag; a flag whose value is NULL is registered as taking
   no argument, so its case must not read the value. */
static const struct flag k_flags[] = {
    {"min", 0, "N",
     "shortest download phase in seconds, " SECONDS_RANGE
     " (default " STR(VELOMET_DEFAULT_MIN_SECONDS) ")",
     "Shortest download phase in seconds, " SECONDS_RANGE
     "; the default is " STR(VELOMET_DEFAULT_MIN_SECONDS) ".\n"
                                                          "Given alone above the default maximum, "
                                                          "it raises the maximum to match.",
     F_MIN},
    {"max", 0, "N",
     "longest download phase in seconds, " SECONDS_RANGE
     " (default " STR(VELOMET_DEFAULT_MAX_SECONDS) "); in between, the phase ends once the "
                                                   "rate is stable",
     "Longest download phase in seconds, " SECONDS_RANGE
     "; the default is " STR(VELOMET_DEFAULT_MAX_SECONDS) ".\n"
                                                          "Given alone below the default minimum, "
                                                          "it lowers the minimum to match.",
     F_MAX},
    {"seconds", 't', "N", "download for exactly N seconds (" SECONDS_RANGE "), no early stop",
     "A download phase of exactly\n.I N\nseconds, " SECONDS_RANGE
     ", without the early stop on a stable rate.\n"
     "Cannot be combined with\n.B \\-\\-min\nor\n.BR \\-\\-max .",
     F_SECONDS},
    {"connections", 'c', "N",
     "parallel downloads, 1 to " STR(VELOMET_MAX_CONNECTIONS) " (default " STR(
         VELOMET_DEFAULT_CONNECTIONS) ")",
     "Parallel download transfers, 1 to " STR(VELOMET_MAX_CONNECTIONS) "; the default is " STR(
         VELOMET_DEFAULT_CONNECTIONS) ".",
     F_CONNECTIONS},
    {"threads", 0, "N|auto",
     "worker threads for the download, 1 to " MAX_THREADS " or auto (default 1)",
     "Spread the download transfers over\n.I N\nworker threads, 1 to " MAX_THREADS ";\n.B auto\n"
     "picks as many as the cores the process may run on, at most " MAX_THREADS ".\n"
     "The default, 1, keeps the download in one loop.\n"
     "More threads help only on links faster than one core encrypts and reads TLS,\n"
     "about 8 Gbit/s and more.",
     F_THREADS},
    {NULL, '4', NULL, "IPv4 only", "Use IPv4 only.", F_IPV4},
    {NULL, '6', NULL, "IPv6 only", "Use IPv6 only.", F_IPV6},
    {"interface", 'I', "X", "send from this interface name or local address",
     "Send from the network interface named\n.IR X ,\nor from the local address\n.I X\n"
     "(IPv4 or IPv6).\nlibcurl's forms\n.BI if! NAME\n(an interface only) and\n.BI host! ADDR\n"
     "(an address only) are accepted too.\n"
     "The tool checks before the run that the interface exists, or that the host has the "
     "address,\nand exits with status 2 otherwise; a host name is not accepted.",
     F_INTERFACE},
    {"ca-file", 0, "FILE", "trust the CAs in this PEM file instead of the system's",
     "Trust the certificate authorities in this PEM file instead of the system's store.\n"
     "It must be a regular file whose every PEM block is a certificate OpenSSL can read;\n"
     "anything else is refused before the run, with exit status 2.\nIt overrides\n"
     ".B SSL_CERT_FILE\nand\n.BR SSL_CERT_DIR ,\nwhich are then not read (see\n"
     ".BR ENVIRONMENT ).",
     F_CA_FILE},
    {"no-loaded-latency", 0, NULL, "do not measure latency during the download",
     "Do not measure latency during the download.", F_NO_LOADED_LATENCY},
    {"responsiveness", 0, NULL,
     "also measure responsiveness under load in RPM; the phase then ends once it is stable",
     "Also measure responsiveness under load in round trips per minute (RPM), as\n"
     "draft-ietf-ippm-responsiveness defines it for the download direction: new connections to "
     "the\ntargets in turn (at most 10 a second, within 5% of the downloaded bytes) and the "
     "kernel's RTT\nestimate of the download connections.\n"
     "With a stable stop, the download phase ends once the goodput and then the RPM are stable.\n"
     "The document gains the\n.B responsiveness_*\nmembers; classes: Poor below 300 RPM, Fair "
     "to 1000, Good to 6000, Excellent from 6000.",
     F_RESPONSIVENESS},
    {"max-bytes", 0, "N", "stop the download after N bytes; suffixes k, M, G are powers of 1000",
     "Stop the download phase once\n.I N\nbytes have arrived, whatever\n.B \\-\\-min\n"
     "says; the stop is then \"bytes\" (\"data cap reached\" in the summary).\n"
     "The suffixes\n.BR k ,\n.B M\nand\n.B G\nare powers of 1000:\n.B 50M\n"
     "is 50,000,000 bytes.\n0 means no cap, the default.\n"
     "The library checks the cap as bytes arrive, so a run overshoots it by a receive buffer or "
     "two\nper connection at most.",
     F_MAX_BYTES},
    {"json", 0, NULL, "same as --format json", "The same as\n.BR \"\\-\\-format json\" .", F_JSON},
    {"jsonl", 0, NULL, "same as --format jsonl", "The same as\n.BR \"\\-\\-format jsonl\" .",
     F_JSONL},
    {"format", 0, "FORMAT", "summary, json, jsonl, csv, tsv, prometheus or openmetrics",
     "What to print:\n.RS\n.TP\n.B summary\nThe summary above (the default).\n.TP\n.B json\n"
     "Only the result document, as one line of JSON.\n.TP\n.B jsonl\n"
     "One JSON object per line, each with\n.B type\nand\n.B time\n"
     "(RFC 3339 in UTC with milliseconds) as its first members.\n"
     "While the run goes, one line per progress report with\n"
     ".B \\(dqtype\\(dq:\\(dqprogress\\(dq\nand the members\n.B phase\n"
     "(\"resolving\", \"ping\", \"download\", then \"complete\", \"error\" or \"cancelled\"),\n"
     ".B percent\n(0 to 100) and\n.B mbps\n(the live rate, 0 outside the download),\n"
     ".B time\nbeing when the line was written.\n"
     "After the run, one line per latency sample under load that the document lists, with\n"
     ".B \\(dqtype\\(dq:\\(dqlatency\\(dq,\n.B time\n"
     "when the sample's request went out (so within the download) and\n.B ms\nthe sample.\n"
     "The last line is the result document with\n.B \\(dqtype\\(dq:\\(dqresult\\(dq\nand\n"
     ".B time\nput before its own members, so\n"
     ".B jq 'select(.type == \\(dqresult\\(dq)'\npicks it.\n"
     "Each line is flushed when written, so another program can follow the run.\n"
     ".TP\n.BR csv \", \" tsv\n"
     "One record for the run, in the columns of CSV AND TSV below; CSV fields are quoted as RFC "
     "4180\nsays.\n.B \\-\\-header\n"
     "prints the header line first, so a log can start with one run with\n.B \\-\\-header\n"
     "and grow by appending the records of the next ones.\n"
     ".TP\n.B prometheus\n"
     "The result as metrics in the Prometheus text exposition format, version 0.0.4, which\n"
     ".BR \"promtool check metrics\" ,\n"
     "Prometheus itself and the node exporter's textfile collector read.\nSee METRICS.\n"
     ".TP\n.B openmetrics\nThe same metrics as OpenMetrics 1.0 text: a\n.B # UNIT\n"
     "line for every metric whose name ends in its unit, and\n.B # EOF\nas the last line.\n.RE",
     F_FORMAT},
    {"header", 0, NULL, "csv and tsv: print the header line before the record",
     "With\n.B csv\nand\n.BR tsv ,\nprint the header line before the record.", F_HEADER},
    {"output", 0, "FILE", "write the result to the regular file FILE, replacing it atomically",
     "Write the output to the regular file\n.I FILE\ninstead of standard output.\n"
     "When something other than a regular file is at that path (a folder, a FIFO, a device, a\n"
     "symbolic link), or the name is too long for the temporary file beside it (below), the "
     "tool\nrefuses before the run, with exit status 2.\n"
     "The text goes to a temporary file in the same folder (named\n"
     ".BI . FILE .tmp. XXXXXX\\fR,\nso collectors that pick\n.B *.prom\n"
     "files skip it), is flushed to disk and renamed over\n.IR FILE ,\n"
     "so a reader sees the old or the new file, never part of one.\nThe file's mode is 0644.\n"
     "The folder must be writable when the tool starts.\n"
     "When the write itself fails (a full disk), the tool says so on standard error, exits with "
     "1,\nkeeps the old file and leaves no temporary file behind.\nNot with\n.BR jsonl ,\n"
     "which streams; redirect standard output instead.\n"
     "A failed summary run leaves the file alone; the other formats always write it.",
     F_OUTPUT},
    {"log", 0, "FILE", "also append the result document as one line to the run log FILE",
     "Also append the run's result document, as one line, to the run log\n.IR FILE ,\n"
     "whatever\n.B \\-\\-format\nand\n.B \\-\\-output\n"
     "write; every run is logged, a failed one with its\n.B error\nobject.\n"
     "The file is made with mode 0644 when missing.\nThe line is written under an exclusive\n"
     ".BR flock (2)\n(waiting up to 5 s for another writer) and flushed to disk with\n"
     ".BR fsync (2);\n"
     "a line that cannot be written whole (a full disk) is cut off again, so the log holds only\n"
     "whole lines.\nWhen the line cannot be logged the tool says so in one line and exits 1.\n"
     ".B velomet\\-report\ndraws the log.",
     F_LOG},
    {"progress", 0, "WHEN", "auto (when stderr is a terminal, the default), yes or no",
     ".BR auto ,\nthe default: the live display when standard error is a terminal, else "
     "nothing.\n.BR yes :\nalso without a terminal, one line per phase on standard error.\n"
     ".BR no :\nnothing.",
     F_PROGRESS},
    {"no-progress", 0, NULL, "same as --progress no", "The same as\n.BR \"\\-\\-progress no\" .",
     F_NO_PROGRESS},
#ifdef VELOMET_DEMO
    {"service", 0, "H:P", "the local simulation of the service (loopback only)",
     "The local simulation of the service, on loopback only.", F_SERVICE},
    {"ca", 0, "FILE", "CA certificate that signed the simulation's certificate",
     "The CA certificate that signed the simulation's certificate.", F_CA},
#endif
    {"help", 'h', NULL, "show this help", "Print a usage message and exit.", F_HELP},
    {"version", 'V', NULL, "show the version", "Print the library's version and exit.", F_VERSION},
};
/* LONG_ONLY lies above every value a letter can have, so a flag without a letter gets a number
   that cannot clash with one, nor with the '?' and ':' that getopt_long returns for errors. F_MIN,
   id 0, becomes 256 and F_MAX becomes 257. */
enum { N_FLAGS = sizeof k_flags / sizeof k_flags[0], LONG_ONLY = 256 };

/* getopt_long's value for a flag: its letter, or LONG_ONLY + id. */
static int flag_val(const struct flag *f) {
  return f->short_name ? f->short_name : LONG_ONLY + (int)f->id;
}

/* The inverse of flag_val, by a linear search over the table. Returns NULL for a value no row has,
   which cli_parse relies on to tell an unknown letter from a known flag that was used wrongly. */
static const struct flag *flag_by_val(int val) {
  for (int k = 0; k < N_FLAGS; k++)
    if (flag_val(&k_flags[k]) == val) return &k_flags[k];
  return NULL;
}

/* "-t/--seconds", "--min" or "-4": how messages name a flag. */
static const char *shown(const struct flag *f) {
  /* The buffer is static, so the text lasts only until the next call. Use it for a message at once
     and do not store it; what has to last longer, such as format_flag, points to a string literal
     instead. */
  static char text[64];
  if (f->short_name && f->long_name) {
    snprintf(text, sizeof text, "-%c/--%s", f->short_name, f->long_name);
  } else if (f->long_name) {
    snprintf(text, sizeof text, "--%s", f->long_name);
  } else {
    snprintf(text, sizeof text, "-%c", f->short_name);
  }
  return text;
}

/* Prints each row of k_flags as a left column with the flag's names and value, and its help text
   wrapped beside it. In the demo build a notice comes first, because that program measures a
   simulation and cannot run without two of its flags. */
void cli_usage(FILE *out) {
  fputs("usage: " TOOL_NAME " [OPTION]...\n", out);
  fputs("Measures download speed, latency and jitter against Netflix's speed-test service.\n", out);
#ifdef VELOMET_DEMO
  fputs(
      "This demo build measures a local simulation of the service, not your connection.\n"
      "--service and --ca are required.\n",
      out);
#endif
  for (int k = 0; k < N_FLAGS; k++) {
    const struct flag *f = &k_flags[k];
    char left[48];
    /* Builds the part before the long name and keeps its length in n, so that the rest is appended
       at left + n. For -t this gives "-t,", and for -4, which has no long name, just "-4". */
    int n = snprintf(left, sizeof left, "%s%c%s", f->short_name ? "-" : "",
                     f->short_name ? f->short_name : ' ', f->short_name && f->long_name ? "," : "");
    /* Three spaces take the place of "-t,", so long names line up whether or not the flag has a
       letter: "-t, --seconds N" above "    --min N". */
    if (!f->short_name) n = snprintf(left, sizeof left, "   ");
    if (f->long_name) {
      snprintf(left + n, sizeof left - (size_t)n, " --%s%s%s", f->long_name, f->value ? " " : "",
               f->value ? f->value : "");
    } else if (f->value) {
      snprintf(left + n, sizeof left - (size_t)n, " %s", f->value);
    }
    /* Help texts wrap at spaces to stay within 80 columns. */
    const char *h = f->help;
    /* Only the first line of a flag's help carries the left column; the lines after it print an
       empty one of the same width, so the text stays aligned. */
    int first = 1;
    while (*h) {
      size_t room = 54, len = strlen(h);
      size_t cut = len;
      if (len > room) {
        cut = room;
        while (cut > 0 && h[cut] != ' ') cut--;
        /* No space was found to break at, so the word is cut at the full width. With cut left at 0
           the text would not advance and the loop would not end. */
        if (cut == 0) cut = room;
      }
      fprintf(out, "  %-24s %.*s\n", first ? left : "", (int)cut, h);
      first = 0;
      h += cut;
      while (*h == ' ') h++;
    }
  }
  fputs(
      "Exit status: 0 complete, 1 error, 2 bad arguments, 128+signal when interrupted\n"
      "(130 SIGINT, 143 SIGTERM, 129 SIGHUP).\n",
      out);
}

/* A flag's name for roff, whose minus signs are "\-". */
static void man_name(FILE *out, const char *dashes, const char *name) {
  /* Only the number of characters in dashes counts: each becomes one "\-". Hyphens inside the name
     are escaped as well, so "no-progress" with two dashes comes out as \-\-no\-progress. */
  for (; *dashes; dashes++) fputs("\\-", out);
  for (; *name; name++) {
    if (*name == '-') {
      fputs("\\-", out);
    } else {
      fputc(*name, out);
    }
  }
}

/* Writes one .TP entry per flag: a line with the names, then the row's man text as it stands. That
   text is roff already and is not escaped here, so a backslash or a leading dot in the table takes
   effect as markup. */
void cli_man_options(FILE *out) {
  for (int k = 0; k < N_FLAGS; k++) {
    const struct flag *f = &k_flags[k];
    /* A string made from the letter so that man_name can print it. It is empty for a flag without
       one, and then the long name is printed instead. */
    const char short_text[2] = {(char)f->short_name, '\0'};
    fputs(".TP\n", out);
    if (f->short_name && f->long_name) {
      /* .BR alternates bold and roman, so the separator is a quoted roman argument between two
         bold names, and the value needs its own \fI to be italic. For --seconds the line is: .BR
         \-t ", " \-\-seconds " \fIN\fR". */
      fputs(".BR ", out);
      man_name(out, "-", short_text);
      fputs(" \", \" ", out);
      man_name(out, "--", f->long_name);
      if (f->value) fprintf(out, " \" \\fI%s\\fR\"", f->value);
    } else {
      /* With a single name, .BI does the work: the name is bold and the next argument, the value
         with its leading space, is italic, as in .BI \-\-min " N". A flag without a value needs
         only .B. */
      fputs(f->value ? ".BI " : ".B ", out);
      man_name(out, f->long_name ? "--" : "-", f->long_name ? f->long_name : short_text);
      if (f->value) fprintf(out, " \" %s\"", f->value);
    }
    fprintf(out, "\n%s\n", f->man);
  }
}

/* One line naming what was wrong, then where to look, as GNU tools do. */
static int bad_args(const char *flag, const char *what, const char *arg) {
  /* The parts flag and arg may be NULL and then vanish together with their ": ". For example, flag
     "--progress" and arg "maybe" give "--progress: must be auto, yes or no: maybe" after the
     tool's name. */
  fprintf(stderr, "%s: %s%s%s%s%s\nTry '%s --help' for more information.\n", TOOL_NAME,
          flag ? flag : "", flag ? ": " : "", what, arg ? ": " : "", arg ? arg : "", TOOL_NAME);
  /* Returned rather than exited with, so that a caller can write "return bad_args(...)". The
     parsing functions use -1 for "go on", so the status has to be 0 or more to stop the parse. */
  return EXIT_BAD_ARGS;
}

/* Accepts the whole of text as a decimal number from lo to hi, both included. On any failure it
   returns -1 and leaves *out alone, so the default already stored there survives. */
static int parse_int(const char *text, int lo, int hi, int *out) {
  /* strtol would skip leading white space; a flag's value has none. */
  if (isspace((unsigned char)text[0])) return -1;
  char *end = NULL;
  errno = 0;
  long v = strtol(text, &end, 10);
  /* Each test catches a different input: errno a number too large for long, end == text an empty
     value or one without digits, *end trailing characters as in "10s". The range is checked while
     v is still a long, so the cast to int cannot cut it short. */
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return -1;
  *out = (int)v;
  return 0;
}

/* Reads digits with at most one suffix: "50M" stops strtoll at the M, takes a scale of 1,000,000
   and stores 50,000,000. Returns -1 with *out unchanged for NULL, an empty string or anything else
   it does not accept. */
int cli_parse_bytes(const char *text, long long *out) {
  /* Requiring a digit first rules out what strtoll would let through: leading white space and a
     sign. The value is therefore never negative, and the overflow test below needs only an upper
     bound. */
  if (!text || text[0] < '0' || text[0] > '9') return -1;
  char *end = NULL;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (errno != 0) return -1;
  long long scale = 1;
  if (*end == 'k') {
    scale = 1000;
  } else if (*end == 'M') {
    scale = 1000 * 1000;
  } else if (*end == 'G') {
    scale = 1000 * 1000 * 1000;
  }
  /* A scale other than 1 means that a suffix was recognised, so step over it. Whatever follows
     then has to be the end: "5k" passes, "5kB" does not. */
  if (scale != 1) end++;
  /* Dividing the limit avoids overflowing the product itself. With G the largest number accepted
     is LLONG_MAX / 1,000,000,000, which is 9223372036; one more is refused. */
  if (*end != '\0' || v > LLONG_MAX / scale) return -1;
  *out = v * scale;
  return 0;
}

/* The PEM names OpenSSL reads a certificate from, and whether it carries trust settings. */
static int certificate_block(const char *name, int *trusted) {
  *trusted = strcmp(name, PEM_STRING_X509_TRUSTED) == 0;
  return *trusted || strcmp(name, PEM_STRING_X509) == 0 || strcmp(name, PEM_STRING_X509_OLD) == 0;
}

/* Every PEM block of `bio` decodes as a certificate. Returns the number of blocks, or -1 - k
 * for the first one (k counted from 1) that is broken or holds something else. */
static int count_certificates(BIO *bio) {
  /* k is the number of the block being read, so at the end of the file k - 1 blocks were good. A
     failure in block 1 returns -2 and in block 3 returns -4; -1 is never returned, and the caller
     gets the block's number back as -1 - n. */
  for (int k = 1;; k++) {
    char *name = NULL, *header = NULL;
    unsigned char *data = NULL;
    long len = 0;
    /* OpenSSL's error queue keeps old entries. Emptied before each read, it makes the error looked
       at below belong to this read and not to an earlier one. */
    ERR_clear_error();
    if (!PEM_read_bio(bio, &name, &header, &data, &len)) {
      /* No further "-----BEGIN" line is the end; any other error is a broken block. */
      unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) return k - 1;
      return -1 - k;
    }
    int trusted = 0, ok = certificate_block(name, &trusted);
    if (ok) {
      /* The d2i functions move the pointer they are given past what they read. They get a copy,
         because data must still point to the start of the allocation when it is freed. */
      const unsigned char *p = data;
      /* A trusted certificate has trust settings after the certificate itself, which d2i_X509_AUX
         reads as well. The decoded object serves only as proof that decoding works and is freed at
         once; X509_free accepts NULL when it did not. */
      X509 *cert = trusted ? d2i_X509_AUX(NULL, &p, len) : d2i_X509(NULL, &p, len);
      ok = cert != NULL;
      X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!ok) {
      ERR_clear_error();
      return -1 - k;
    }
  }
}

/* Returns 0 when the file holds at least one PEM block and all of them decode as certificates;
   otherwise -1 with a message in why, cut to why_size if need be. The messages include the path,
   so callers pass on why without adding the path again. */
int cli_check_ca_file(const char *path, char *why, size_t why_size) {
  /* Opened without blocking, so a FIFO cannot hang the tool; only a regular file goes on.
   * OpenSSL then reads it as libcurl's OpenSSL back end will: text around PEM blocks is
   * skipped, and one certificate block it cannot decode fails the whole file. */
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st;
  /* When open fails, fstat is not called and st stays unset, which is fine because this branch
     always returns. The message is formatted before close, which could change errno. */
  if (fd < 0 || fstat(fd, &st) != 0) {
    snprintf(why, why_size, "cannot read %s: %s", path, strerror(errno ? errno : EIO));
    if (fd >= 0) close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) {
      snprintf(why, why_size, "cannot read %s: %s", path, strerror(EISDIR));
    } else {
      snprintf(why, why_size, "not a regular file: %s", path);
    }
    close(fd);
    return -1;
  }
  /* With BIO_CLOSE the BIO owns the descriptor, and BIO_free below closes it. Only when no BIO
     could be made does fd still belong to this function and need its own close. */
  BIO *bio = BIO_new_fd(fd, BIO_CLOSE);
  if (!bio) {
    close(fd);
    snprintf(why, why_size, "cannot read %s: %s", path, strerror(ENOMEM));
    return -1;
  }
  int n = count_certificates(bio);
  BIO_free(bio);
  if (n == 0) {
    snprintf(why, why_size, "no PEM certificate in %s", path);
    return -1;
  }
  if (n < 0) {
    snprintf(why, why_size, "PEM block %d of %s is not a certificate OpenSSL can read", -1 - n,
             path);
    return -1;
  }
  return 0;
}

/* 1 when `text` is a numeric address this host can send from (a UDP socket binds to it, as
 * libcurl binds its connections), 0 when it is an address it cannot, -1 when not an address. */
static int local_address(const char *text) {
  /* AI_NUMERICHOST keeps getaddrinfo from looking names up, so a host name fails here without any
     network traffic. The family stays unspecified, which lets IPv4 and IPv6 addresses both pass.
     With no service given the port is 0, so bind takes any free one. */
  struct addrinfo hints, *found = NULL;
  memset(&hints, 0, sizeof hints);
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_DGRAM;
  if (getaddrinfo(text, NULL, &hints, &found) != 0) return -1; /* not an address */
  int fd = socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  /* A family for which no socket can be made counts the same as an address that cannot be bound:
     the result is 0, an address but not a usable one. */
  int ok = fd >= 0 && bind(fd, found->ai_addr, found->ai_addrlen) == 0;
  if (fd >= 0) close(fd);
  freeaddrinfo(found);
  return ok ? 1 : 0;
}

/*
 * libcurl takes the interface as "if!NAME", "host!ADDRESS" or either alone, and says what is
 * wrong with it only once the run has started. Checked here: a name must be an interface of
 * this host (if_nametoindex, which needs no netlink socket), an address one it can send from.
 * Returns NULL, or what is wrong.
 */
static const char *check_interface(const char *v) {
  /* The prefixed forms are judged by their own rule only and return here: "if!" never tries an
     address, "host!" never tries an interface. if_nametoindex returns 0 for an unknown name, and
     any other number means the interface exists. */
  if (strncmp(v, "if!", 3) == 0) return if_nametoindex(v + 3) ? NULL : "no such interface";
  if (strncmp(v, "host!", 5) == 0) {
    int local = local_address(v + 5);
    return local > 0 ? NULL : local == 0 ? "not an address of this host" : "not an address";
  }
  if (if_nametoindex(v)) return NULL;
  int local = local_address(v);
  return local > 0    ? NULL
         : local == 0 ? "not an address of this host"
                      : "no such interface or local address";
}

/* A directory in OpenSSL's hashed layout ("<8 hex digits>.<digit>" names); a list of them
 * separated by ':' as OpenSSL reads SSL_CERT_DIR, of which one must be. */
int cli_check_ca_dir(const char *path, char *why, size_t why_size) {
  /* Found ends both loops, so the search stops at the first matching name in the first directory
     that has one. A list such as "/missing:/etc/ssl/certs" passes if only its second part is in
     the hashed layout. */
  int found = 0;
  for (const char *p = path; !found && *p;) {
    size_t len = strcspn(p, ":");
    char *dir = strndup(p, len);
    /* An empty part of the list, as between two colons, is not opened. With d NULL, for that or
       because opendir failed, the inner loop does not run and the search moves on to the next
       part. */
    DIR *d = dir && len ? opendir(dir) : NULL;
    for (const struct dirent *e; d && !found && (e = readdir(d));) {
      const char *n = e->d_name;
      /* Eight leading hex digits, no more and no fewer, then a dot and a digit: "1a2b3c4d.0"
         matches, "1a2b3c4d.pem" does not. The tests run left to right, so n[8] and n[9] are read
         only when the name is long enough. Only the name is checked, not what the file contains. */
      found = strspn(n, "0123456789abcdef") == 8 && n[8] == '.' && n[9] >= '0' && n[9] <= '9';
    }
    if (d) closedir(d);
    free(dir);
    p += len;
    if (*p == ':') p++;
  }
  if (!found) {
    snprintf(why, why_size, "no directory of hashed CA certificates (openssl rehash) in %s", path);
    return -1;
  }
  return 0;
}

/* SSL_CERT_FILE and SSL_CERT_DIR, read as curl's tool reads them: only without --ca-file, and
 * then each that is set (not empty) counts. A path that cannot work fails now, naming the
 * variable, rather than as a TLS error after the run has begun. The demo trusts only the CA of
 * its simulation (--ca): a system store from the environment could never verify it. */
static int ca_from_environment(struct cli *o) {
#ifndef VELOMET_DEMO
  /* A CA file from the command line wins over both variables, so neither is read or checked. This
     works only because cli_parse calls this function after all flags have been applied. */
  if (o->opts.ca_file) return -1;
  const char *file = getenv("SSL_CERT_FILE");
  const char *dir = getenv("SSL_CERT_DIR");
  char why[512];
  if (file && file[0]) {
    if (cli_check_ca_file(file, why, sizeof why) != 0) return bad_args("SSL_CERT_FILE", why, NULL);
    /* The options keep the pointer from getenv, not a copy, so the environment must not be changed
       while they are in use. The same goes for ca_path below; when both variables are set, both
       end up in the options. */
    o->opts.ca_file = file;
  }
  if (dir && dir[0]) {
    if (cli_check_ca_dir(dir, why, sizeof why) != 0) return bad_args("SSL_CERT_DIR", why, NULL);
    o->opts.ca_path = dir;
  }
#else
  (void)o;
#endif
  return -1;
}

static int set_format(struct cli *o, enum format format, const char *flag) {
  /* Asking for the same format twice is fine, as in "--json --format json". A different one is
     refused: "--json --format csv" says that --format conflicts with --json. format_flag is NULL
     until the first format flag, which is how the default is told apart from a choice. */
  if (o->format_flag && o->format != format) {
    char what[64];
    snprintf(what, sizeof what, "conflicts with %s", o->format_flag);
    return bad_args(flag, what, NULL);
  }
  o->format = format;
  /* Kept beyond this call for a later conflict message, so callers pass a string literal and not
     the buffer of shown. */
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
                   {"csv", FORMAT_CSV},
                   {"tsv", FORMAT_TSV},
                   {"prometheus", FORMAT_PROMETHEUS},
                   {"openmetrics", FORMAT_OPENMETRICS}};
  /* The comparison is exact, so "JSON" is refused. On failure *out is not written, and the caller
     must not use it. */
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
  /* Creating and renaming an entry needs both write and search permission on the folder. A bare
     name means the current folder; "/x" needs its own case, since cutting at the slash would leave
     an empty path. For "out/run.prom" the folder checked is "out". */
  if (!slash) return access(".", W_OK | X_OK) == 0;
  if (slash == path) return access("/", W_OK | X_OK) == 0;
  char *dir = strndup(path, (size_t)(slash - path));
  int ok = dir && access(dir, W_OK | X_OK) == 0;
  free(dir);
  return ok;
}

/* --output replaces a regular file or makes a new one; anything else at the path stays. */
static int check_output(const char *path) {
  struct stat st;
  /* The path must not be empty, or path[len - 1] would read before it; apply_flag refuses an empty
     --output before it gets here. */
  size_t len = strlen(path);
  if (path[len - 1] == '/') return bad_args("--output", "is a directory", path);
  if (atomic_file_name_fits(path) != 0)
    return bad_args("--output", "name too long for the temporary file written beside it", path);
  /* lstat looks at the path itself, so a symbolic link is reported as not a regular file and
     refused; stat would follow it, while the later rename would replace the link. A missing file
     (ENOENT) is fine, as it will be made. */
  if (lstat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return bad_args("--output", "is a directory", path);
    if (!S_ISREG(st.st_mode)) return bad_args("--output", "not a regular file", path);
  } else if (errno != ENOENT) {
    return bad_args("--output", strerror(errno), path);
  }
  if (!output_folder_writable(path))
    return bad_args("--output", "cannot write in the folder of", path);
  return -1;
}

#ifdef VELOMET_DEMO
/* Loopback only: the banner promises a local simulation, so the service must be one. */
static int loopback_service(const char *hp) {
  const char *colon = strrchr(hp, ':');
  if (!colon || colon[1] == '\0') return 0;
  size_t host_len = (size_t)(colon - hp);
  int loopback =
      (host_len == 9 && strncmp(hp, "localhost", 9) == 0) ||
      (host_len == 5 && strncmp(hp, "[::1]", 5) == 0) ||
      (host_len > 4 && strncmp(hp, "127.", 4) == 0 && strspn(hp, "0123456789.") == host_len);
  char *end = NULL;
  long port = strtol(colon + 1, &end, 10);
  return loopback && *end == '\0' && port >= 1 && port <= 65535;
}
#endif

/* Which flags were given, each 0 or 1. The options start out filled with defaults, so their values
   alone cannot tell "--max 30" from no --max at all, and check_combination needs to know. */
struct seen {
  int min, max, seconds, ip_family;
};

/* One flag with its value; returns -1 to go on, or the exit status. */
static int apply_flag(struct cli *o, const struct flag *f, const char *v, struct seen *seen) {
  enum format format;
  /* The name for messages, in the buffer of shown, so it is good only during this call. v is the
     flag's value within argv, or NULL for a flag that takes none; string values are stored as
     pointers into argv, which must outlive o. */
  const char *name = shown(f);
  switch (f->id) {
    case F_HELP:
      /* Help and version end the parse with status 0 as soon as they are reached: later arguments
         are not looked at, while a mistake before them has already been reported. */
      cli_usage(stdout);
      return 0;
    case F_VERSION:
      printf(TOOL_NAME " %s\n", velomet_version());
      return 0;
    case F_JSON:
      return set_format(o, FORMAT_JSON, "--json");
    case F_JSONL:
      return set_format(o, FORMAT_JSONL, "--jsonl");
    case F_FORMAT:
      if (parse_format(v, &format) != 0) {
        return bad_args(name, "must be summary, json, jsonl, csv, tsv, prometheus or openmetrics",
                        v);
      }
      /* The literal "--format" and not name, because set_format stores the pointer and the buffer
         behind name changes with the next call of shown. */
      return set_format(o, format, "--format");
    case F_HEADER:
      o->header = 1;
      return -1;
    case F_OUTPUT:
      if (v[0] == '\0') return bad_args(name, "needs a file name", NULL);
      o->output = v;
      return -1;
    case F_LOG:
      if (v[0] == '\0') return bad_args(name, "needs a file name", NULL);
      o->log = v;
      return -1;
    case F_PROGRESS:
      /* Unlike the formats, progress flags do not conflict: the last one given wins, --no-progress
         included. */
      if (strcmp(v, "auto") == 0) {
        o->progress = PROGRESS_AUTO;
      } else if (strcmp(v, "yes") == 0) {
        o->progress = PROGRESS_YES;
      } else if (strcmp(v, "no") == 0) {
        o->progress = PROGRESS_NO;
      } else {
        return bad_args(name, "must be auto, yes or no", v);
      }
      return -1;
    case F_NO_PROGRESS:
      o->progress = PROGRESS_NO;
      return -1;
    case F_MIN:
    case F_MAX:
    case F_SECONDS: {
      /* -t sets the longest phase; cli_parse makes it the shortest too. */
      int *seconds = f->id == F_MIN ? &o->opts.min_seconds : &o->opts.max_seconds;
      /* The value goes straight into the options, and parse_int leaves them alone on failure.
         Whether the two limits fit each other is not judged here, since the other flag may still
         follow. */
      if (parse_int(v, VELOMET_MIN_SECONDS, VELOMET_MAX_SECONDS, seconds) != 0) {
        return bad_args(name, "must be a whole number of seconds from " SECONDS_RANGE, v);
      }
      *(f->id == F_MIN ? &seen->min : f->id == F_MAX ? &seen->max : &seen->seconds) = 1;
      return -1;
    }
    case F_CONNECTIONS:
      if (parse_int(v, 1, VELOMET_MAX_CONNECTIONS, &o->opts.connections) != 0) {
        return bad_args(name, "must be a whole number from 1 to " STR(VELOMET_MAX_CONNECTIONS), v);
      }
      return -1;
    case F_THREADS:
      if (strcmp(v, "auto") == 0) {
        /* 0 stands for auto in the options. A typed "0" does not reach it, because parse_int
           accepts only 1 and up. */
        o->opts.threads = 0;
      } else if (parse_int(v, 1, VELOMET_MAX_THREADS, &o->opts.threads) != 0) {
        return bad_args(name, "must be auto or a whole number from 1 to " MAX_THREADS, v);
      }
      return -1;
    case F_IPV4:
    case F_IPV6:
      /* Repeating the same flag is allowed; only the other family conflicts. The seen flag is
         needed so that a default in the options is not mistaken for an earlier choice. */
      if (seen->ip_family && o->opts.ip_family != (f->id == F_IPV4 ? 4 : 6)) {
        return bad_args(name, "conflicts with the other of -4 and -6", NULL);
      }
      o->opts.ip_family = f->id == F_IPV4 ? 4 : 6;
      seen->ip_family = 1;
      return -1;
    case F_INTERFACE:
      if (v[0] == '\0') return bad_args(name, "needs an interface name or address", NULL);
      if (strlen(v) > VELOMET_MAX_INTERFACE_LENGTH) {
        return bad_args(name,
                        "longer than " STR(VELOMET_MAX_INTERFACE_LENGTH) " characters, which "
                        "libcurl would ignore",
                        NULL);
      }
      {
        const char *wrong = check_interface(v);
        if (wrong) return bad_args(name, wrong, v);
      }
      o->opts.interface = v;
      return -1;
    case F_CA_FILE: {
      if (v[0] == '\0') return bad_args(name, "needs a file name", NULL);
      char why[512];
      if (cli_check_ca_file(v, why, sizeof why) != 0) return bad_args(name, why, NULL);
      o->opts.ca_file = v;
      return -1;
    }
    case F_NO_LOADED_LATENCY:
      o->opts.loaded_latency = 0;
      return -1;
    case F_RESPONSIVENESS:
      o->opts.responsiveness = 1;
      return -1;
    case F_MAX_BYTES:
      if (cli_parse_bytes(v, &o->opts.max_bytes) != 0) {
        return bad_args(name, "must be a number of bytes, with k, M or G for powers of 1000", v);
      }
      return -1;
    case F_SERVICE:
#ifdef VELOMET_DEMO
      if (!loopback_service(v)) return bad_args(name, "must be 127.x.x.x:PORT or [::1]:PORT", v);
#endif
      o->service = v;
      return -1;
    case F_CA:
      if (access(v, R_OK) != 0) return bad_args(name, "cannot read CA file", v);
      o->ca = v;
      return -1;
  }
  return -1;
}

/* The combinations of flags that each flag alone cannot judge. */
static int check_combination(struct cli *o, const struct seen *seen) {
  /* Runs once all flags are applied, so the order on the command line does not matter. It both
     refuses combinations and adjusts the limits; -1 means go on, anything else is the exit status. */
  velomet_options *r = &o->opts;
  if (seen->seconds) {
    if (seen->min || seen->max) {
      return bad_args("-t/--seconds", "cannot be combined with --min or --max", NULL);
    }
    /* --seconds stored its value as the maximum only. With "-t 20" the minimum becomes 20 too, and
       turning the stable stop off keeps the phase from ending early. */
    r->min_seconds = r->max_seconds;
    r->stable_stop = 0;
  } else if (seen->min && seen->max && r->min_seconds > r->max_seconds) {
    return bad_args("--min", "must not be greater than --max", NULL);
  } else if (seen->max && r->max_seconds < r->min_seconds) {
    /* Both flags given the wrong way round were refused above, so here and in the next branch only
       one of them was given and the default on the other side gives way. The next branch does the
       same upwards for --min alone. */
    r->min_seconds = r->max_seconds; /* "--max 3" alone: the default minimum follows */
  } else if (seen->min && r->min_seconds > r->max_seconds) {
    r->max_seconds = r->min_seconds;
  }
  if (o->header && o->format != FORMAT_CSV && o->format != FORMAT_TSV) {
    return bad_args("--header", "needs --format csv or --format tsv", NULL);
  }
  if (o->output) {
    /* Checked before check_output so that the message names the real conflict, whatever the state
       of the path. */
    if (o->format == FORMAT_JSONL) {
      return bad_args("--output", "cannot be used with --jsonl, which streams; redirect it", NULL);
    }
    int rc = check_output(o->output);
    if (rc >= 0) return rc;
  }
  if (o->log) {
    struct stat st;
    /* stat follows symbolic links, so unlike --output a link to a regular file is accepted. A path
       that stat cannot read, such as a log that does not exist yet, is not refused here. */
    if (stat(o->log, &st) == 0 && !S_ISREG(st.st_mode))
      return bad_args("--log", S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file",
                      o->log);
  }
#ifdef VELOMET_DEMO
  if (!o->service || !o->ca) return bad_args(NULL, "--service and --ca are required", NULL);
#endif
  return -1;
}

/* Fills o from defaults, then flags, then the environment. Returns -1 when the run may go ahead,
   otherwise the exit status: 0 after help or version, EXIT_BAD_ARGS after a message on stderr.
   Strings in o point into argv or the environment and are not owned by it. */
int cli_parse(int argc, char **argv, struct cli *o) {
  /* The zeroing comes first, as later steps rely on NULL for "not given": format_flag, output,
     log, and service and ca in the demo. */
  memset(o, 0, sizeof *o);
  velomet_options_init(&o->opts, VELOMET_OPTIONS_VERSION);
  o->progress = PROGRESS_AUTO;

  /* ':' first: a missing value is told apart from an unknown flag. */
  char shorts[2 * N_FLAGS + 2] = ":";
  /* One entry more than there are flags, for the all-zero row that ends the list. Flags with only
     a letter are skipped, so n_longs and not the loop's index says where that row goes. */
  struct option longs[N_FLAGS + 1];
  int n_longs = 0;
  for (int k = 0; k < N_FLAGS; k++) {
    const struct flag *f = &k_flags[k];
    if (f->short_name) {
      /* Appends the letter, and a ':' when the flag takes a value; the table yields ":t:c:46I:hV".
         A flag adds at most two characters, so with the leading colon and the final NUL the text
         fits in 2 * N_FLAGS + 2 bytes. */
      size_t n = strlen(shorts);
      shorts[n] = (char)f->short_name;
      shorts[n + 1] = f->value ? ':' : '\0';
      shorts[n + 2] = '\0';
    }
    if (f->long_name) {
      longs[n_longs++] = (struct option){f->long_name, f->value ? required_argument : no_argument,
                                         NULL, flag_val(f)};
    }
  }
  longs[n_longs] = (struct option){NULL, 0, NULL, 0};

  struct seen seen = {0, 0, 0, 0};
  /* Silences getopt's own messages, so that bad_args alone words the errors. Setting optind starts
     the scan at the first argument, whatever an earlier scan left there. */
  opterr = 0;
  optind = 1;
  int c;
  while ((c = getopt_long(argc, argv, shorts, longs, NULL)) != -1) {
    if (c == '?' || c == ':') {
      /* optopt holds the value of the flag at fault. For a long-only flag that is its number from
         LONG_ONLY up, which flag_by_val finds as well, so "--min" without a value is named in the
         message too. */
      const struct flag *f = optopt ? flag_by_val(optopt) : NULL;
      char text[8];
      if (c == ':' && f) return bad_args(shown(f), "missing value", NULL);
      if (f) return bad_args(shown(f), "takes no value", NULL);
      if (optopt && !f) {
        snprintf(text, sizeof text, "-%c", optopt);
        return bad_args(NULL, "unknown option", text);
      }
      /* A long flag that is unknown, ambiguous or given a value it does not take. */
      return bad_args(NULL, "unknown option", argv[optind - 1]);
    }
    int rc = apply_flag(o, flag_by_val(c), optarg, &seen);
    /* Stops at the first flag that is wrong or ends the run, so at most one error is reported. */
    if (rc >= 0) return rc;
  }
  if (optind < argc) return bad_args(NULL, "unexpected argument", argv[optind]);
  int rc = check_combination(o, &seen);
  /* The environment is read last and only when the arguments are in order: a mistake on the
     command line is reported before one in SSL_CERT_FILE or SSL_CERT_DIR. */
  return rc >= 0 ? rc : ca_from_environment(o);
}
