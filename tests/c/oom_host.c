/*
 * A C host that loads the library with dlopen (so libstdc++ comes with it, as under Python)
 * and runs it in a thread whose every allocation fails once the download phase has begun. The
 * run must end with its outcome, not with glibc aborting the process for the thread-local
 * memory of the first exception thrown on that thread.
 *
 * usage: oom_host LIBRARY HOST:PORT CA_FILE; prints "code N" and the last error.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velomet.h"

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t n, size_t size);
extern void *__libc_realloc(void *p, size_t size);
extern void __libc_free(void *p);

/* The program's own thread-local data is static TLS: reading it allocates nothing. */
static __thread int t_failing;

void *malloc(size_t size) { return t_failing ? NULL : __libc_malloc(size); }
void *calloc(size_t n, size_t size) { return t_failing ? NULL : __libc_calloc(n, size); }
void *realloc(void *p, size_t size) { return t_failing ? NULL : __libc_realloc(p, size); }
void free(void *p) { __libc_free(p); }

static int (*run_ex)(const velomet_options *);
static int (*options_init)(velomet_options *, unsigned int);
static int (*init)(void);
static int (*error_code)(void);
static const char *(*last_error)(void);
static void (*use_service)(const char *, const char *, const char *);

static int g_code = -1;
static char g_message[512];

static void progress(void *user, const char *phase, int percent, double mbps) {
  (void)user;
  (void)percent;
  (void)mbps;
  if (strcmp(phase, "download") == 0) t_failing = 1;
}

static void *runner(void *arg) {
  velomet_options o;
  (void)arg;
  options_init(&o, VELOMET_OPTIONS_VERSION);
  o.min_seconds = o.max_seconds = 2;
  o.stable_stop = 0;
  o.progress = progress;
  run_ex(&o);
  t_failing = 0;
  g_code = error_code();
  snprintf(g_message, sizeof g_message, "%s", last_error());
  return NULL;
}

#define LOAD(var, name)                             \
  do {                                              \
    *(void **)(&var) = dlsym(lib, name);            \
    if (!var) {                                     \
      fprintf(stderr, "missing symbol " name "\n"); \
      return 1;                                     \
    }                                               \
  } while (0)

int main(int argc, char **argv) {
  void *lib;
  pthread_t t;
  if (argc != 4) return 2;
  lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  LOAD(run_ex, "velomet_run_ex");
  LOAD(options_init, "velomet_options_init");
  LOAD(init, "velomet_init");
  LOAD(error_code, "velomet_last_error_code");
  LOAD(last_error, "velomet_last_error");
  LOAD(use_service, "velomet_testing_use_service");
  use_service(argv[2], argv[2], argv[3]);
  if (init() != 0) return 1;
  if (pthread_create(&t, NULL, runner, NULL) != 0 || pthread_join(t, NULL) != 0) return 1;
  printf("code %d\n%s\n", g_code, g_message);
  return 0;
}
