/* --log: the run log, one result document per line, appended by any number of processes. */
#ifndef VELOMET_TOOLS_RUN_LOG_H
#define VELOMET_TOOLS_RUN_LOG_H

#include <stddef.h>

/* How long a run waits for another writer's lock before it gives up on the line. */
enum { RUN_LOG_LOCK_WAIT_MS = 5000 };

/*
 * Appends `doc` (a compact JSON text, no line break) and a line break to the regular file
 * `path`, made with mode 0644 when missing: under an exclusive flock, then fsync. A line
 * that cannot be written whole (a full disk) is cut off again, so the file only ever holds
 * whole lines; a file left ending in half a line gets the new line on a line of its own.
 * Returns 0, or -1 with the reason in `why`.
 */
int run_log_append(const char *path, const char *doc, int lock_wait_ms, char *why, size_t why_size);

#endif
