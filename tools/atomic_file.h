/* Replacing a file so that readers see either the old or the new content, never a mix. */
#ifndef VELOMET_TOOLS_ATOMIC_FILE_H
#define VELOMET_TOOLS_ATOMIC_FILE_H

#include <stddef.h>

/*
 * Writes `len` bytes to a new temporary file in the folder of `path`, flushes it to disk and
 * renames it over `path`, with mode 0644. Returns 0, or -1 with errno set; then `path` is
 * untouched and no temporary file is left behind.
 */
int write_file_atomic(const char *path, const char *data, size_t len);

/*
 * Whether the temporary file write_file_atomic makes for `path` has a name the system takes:
 * its last part within the folder's NAME_MAX, the whole within PATH_MAX. Returns 0, or -1.
 */
int atomic_file_name_fits(const char *path);

#endif
