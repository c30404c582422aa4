// What a caller asks for: velomet_run's run length, and velomet_run_ex's options with their
// defaults and validation into a run's settings.
#ifndef VELOMET_OPTIONS_H
#define VELOMET_OPTIONS_H

#include <cstddef>

#include "run_state.h"
#include "velomet.h"

namespace velomet {

// The run length in seconds of velomet_run for a requested `seconds`.
int vl_run_length(int seconds);

// A version-1 struct ends with stable_stop: the compiler's size for each ABI (48 bytes with
// 64-bit pointers, 36 on i386 and armhf). Version 2's members follow it, after padding where
// long long needs 8-byte alignment (armhf).
constexpr size_t kOptionsV1Size =
    offsetof(velomet_options, stable_stop) + sizeof(velomet_options::stable_stop);
// Size of velomet_options as version `version` lays it out, or 0 for an unknown version.
size_t vl_options_size(unsigned int version);
void vl_default_options(velomet_options *opts);
// The worker threads for a valid `threads` option (0..kMaxThreads): 0 is `cores` (the CPUs the
// process may run on) within 1..kMaxThreads, the others stand.
int vl_threads_for(int threads, int cores);
// The CPUs the calling thread may run on (sched_getaffinity), at least 1.
int vl_usable_cores();
// velomet_options_init: 0, or -1 (nothing written) for a null `opts` or an unknown version.
int vl_options_init(velomet_options *opts, unsigned int version);
// Checks `opts` (null: the defaults) and fills `cfg`. 0, or -1 with the last error
// "Invalid options: ..." naming the field.
int vl_check_options(const velomet_options *opts, RunConfig *cfg);

}  // namespace velomet

#endif  // VELOMET_OPTIONS_H
