/* Loads the shared library at run time and checks the document it holds before any run. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

static const char kIdle[] =
    "{\"engine\":\"" VELOMET_WEB_HOST
    "\",\"download_mbps\":0.00,\"ping_ms\":0.00,\"jitter_ms\":0.00,"
    "\"duration_ms\":0,\"client\":{\"ip\":\"\",\"isp\":\"\",\"asn\":\"\",\"city\":\"\","
    "\"country\":\"\"},\"target_count\":0,\"status\":\"idle\"}";

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  typedef const char *(*text_fn)(void);
  text_fn result, error, version;
  /* POSIX's way to turn dlsym's object pointer into a function pointer in strict C. */
  *(void **)(&result) = dlsym(lib, "velomet_result_json");
  *(void **)(&error) = dlsym(lib, "velomet_last_error");
  *(void **)(&version) = dlsym(lib, "velomet_version");
  if (!result || !error || !version) {
    fprintf(stderr, "missing symbol\n");
    return 1;
  }
  if (strcmp(result(), kIdle) != 0 || error()[0] != '\0' ||
      strcmp(version(), VELOMET_EXPECTED_VERSION) != 0) {
    fprintf(stderr, "unexpected state: %s | %s | %s\n", result(), error(), version());
    return 1;
  }
  if (dlsym(lib, "set_last_error") || dlsym(lib, "vl_get")) {
    fprintf(stderr, "an internal symbol is visible\n");
    return 1;
  }
  puts("idle document read through dlopen");
  return 0;
}
