// Reads one API answer of the service into a Discovery. Pure: no I/O, no process state but
// the last error. Throws std::bad_alloc when yyjson runs out of memory, as any allocation of a
// run does (the driver ends the run with "Out of memory").
#ifndef VELOMET_PARSE_H
#define VELOMET_PARSE_H

#include "run_state.h"

namespace velomet {

// Fills `into` from the answer `text` (null is the empty text). Returns 0 when at least one
// target was taken, else -1 with the last error set. When the text is not JSON or not an
// object, `into` is left as it was; otherwise the client fields named in the answer are
// rewritten (ones it does not mention keep their values) and the targets are replaced.
int vl_parse_api(const char *text, Discovery *into);

}  // namespace velomet

#endif  // VELOMET_PARSE_H
