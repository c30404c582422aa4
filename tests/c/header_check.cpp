// Compiled as C++: the public header declares every function with the expected signature.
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
static_assert(std::is_same<velomet_tick_fn, void (*)(const char *, int, double)>::value, "cb");
