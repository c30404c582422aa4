// Options of velomet_run_ex: defaults and validation into a run's settings.
#ifndef VELOMET_OPTIONS_H
#define VELOMET_OPTIONS_H

#include "run_state.h"
#include "velomet.h"

namespace velomet {

void vl_default_options(velomet_options *opts);
// Checks `opts` (null: the defaults) and fills `cfg`. 0, or -1 with the last error
// "Invalid options: ..." naming the field.
int vl_check_options(const velomet_options *opts, RunConfig *cfg);

}  // namespace velomet

#endif  // VELOMET_OPTIONS_H
