// The run driver behind velomet_run and velomet_run_ex.
#ifndef VELOMET_RUN_H
#define VELOMET_RUN_H

#include "run_state.h"
#include "velomet.h"

namespace velomet {

// One blocking measurement with `cfg`; for velomet_run_ex (cfg.extended) `opts` are checked
// first, after the busy check. 0 when the run completed, -1 otherwise.
int vl_start_run(RunConfig cfg, const velomet_options *opts);

}  // namespace velomet

#endif  // VELOMET_RUN_H
