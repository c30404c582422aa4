// Compiled as C++: the public header declares every function and type of the current version
// with the expected signature, inside extern "C".
#include <cstddef>
#include <type_traits>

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

// Every member of the options versions, with its type and place.
#define MEMBER(name, type, offset)                                                          \
  static_assert(std::is_same<decltype(velomet_options::name), type>::value, #name " type"); \
  static_assert(offsetof(velomet_options, name) == (offset), #name " offset")
MEMBER(version, unsigned int, 0);
MEMBER(min_seconds, int, 4);
MEMBER(max_seconds, int, 8);
MEMBER(connections, int, 12);
MEMBER(ip_family, int, 16);
MEMBER(interface, const char *, 24);
MEMBER(ca_file, const char *, 32);
MEMBER(loaded_latency, int, 40);
MEMBER(stable_stop, int, 44);
MEMBER(max_bytes, long long, 48);
MEMBER(progress, velomet_progress_fn, 56);
MEMBER(progress_user, void *, 64);
MEMBER(ca_path, const char *, 72);
static_assert(sizeof(velomet_options) == 80, "version 3 size");
static_assert(std::is_standard_layout<velomet_options>::value, "plain C struct");
static_assert(sizeof(velomet_error_code) == sizeof(int), "error code is an int-sized enum");
