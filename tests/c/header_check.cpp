// Compiled as C++: the public header declares every function and type of the current version
// with the expected signature, inside extern "C".
#include <cstddef>
#include <type_traits>

#include "options_layout.h"
#include "velomet.h"

static_assert(std::is_same<decltype(&velomet_init), int (*)()>::value, "init");
static_assert(std::is_same<decltype(&velomet_cleanup), void (*)()>::value, "cleanup");
static_assert(std::is_same<decltype(&velomet_cancel), void (*)()>::value, "cancel");
static_assert(std::is_same<decltype(&velomet_set_tick), void (*)(velomet_tick_fn)>::value, "tick");
static_assert(std::is_same<decltype(&velomet_run), int (*)(int)>::value, "run");
static_assert(std::is_same<decltype(&velomet_result_json), const char *(*)()>::value, "result");
static_assert(std::is_same<decltype(&velomet_last_error), const char *(*)()>::value, "error");
static_assert(std::is_same<decltype(&velomet_version), const char *(*)()>::value, "version");
static_assert(
    std::is_same<decltype(&velomet_options_init), int (*)(velomet_options *, unsigned int)>::value,
    "options_init");
static_assert(std::is_same<decltype(&velomet_run_ex), int (*)(const velomet_options *)>::value,
              "run_ex");
static_assert(std::is_same<decltype(&velomet_last_error_code), int (*)()>::value, "code");
static_assert(std::is_same<velomet_tick_fn, void (*)(const char *, int, double)>::value, "cb");
static_assert(std::is_same<velomet_progress_fn, void (*)(void *, const char *, int, double)>::value,
              "progress");

// Every member of the options versions, with its type and its place on this ABI.
#define MEMBER(name, type, offset)                                                          \
  static_assert(std::is_same<decltype(velomet_options::name), type>::value, #name " type"); \
  static_assert(offsetof(velomet_options, name) == (offset), #name " offset on " LAYOUT_ABI)
MEMBER(version, unsigned int, 0);
MEMBER(min_seconds, int, 4);
MEMBER(max_seconds, int, 8);
MEMBER(connections, int, 12);
MEMBER(ip_family, int, 16);
MEMBER(interface, const char *, LAYOUT_INTERFACE);
MEMBER(ca_file, const char *, LAYOUT_CA_FILE);
MEMBER(loaded_latency, int, LAYOUT_LOADED_LATENCY);
MEMBER(stable_stop, int, LAYOUT_STABLE_STOP);
MEMBER(max_bytes, long long, LAYOUT_MAX_BYTES);
MEMBER(progress, velomet_progress_fn, LAYOUT_PROGRESS);
MEMBER(progress_user, void *, LAYOUT_PROGRESS_USER);
MEMBER(ca_path, const char *, LAYOUT_CA_PATH);
MEMBER(responsiveness, int, LAYOUT_RESPONSIVENESS);
MEMBER(threads, int, LAYOUT_THREADS);
static_assert(offsetof(velomet_options, progress_user) + sizeof(void *) == LAYOUT_V2_END,
              "version 2 end on " LAYOUT_ABI);
static_assert(sizeof(velomet_options) == LAYOUT_V3_SIZE, "version 3 size on " LAYOUT_ABI);

// A caller built against a header of version 1 has a struct of these nine members alone: it
// is as long as version 1 is where the library reads it.
struct options_v1 {
  unsigned int version;
  int min_seconds, max_seconds, connections, ip_family;
  const char *interface, *ca_file;
  int loaded_latency, stable_stop;
};
static_assert(sizeof(options_v1) == LAYOUT_V1_END, "version 1 size on " LAYOUT_ABI);
static_assert(std::is_standard_layout<velomet_options>::value, "plain C struct");
static_assert(sizeof(velomet_error_code) == sizeof(int), "error code is an int-sized enum");
