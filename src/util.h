// Small helpers every layer may use: the monotonic clock, bounded text copies, the hashed CA
// directory check. No state.
#ifndef VELOMET_UTIL_H
#define VELOMET_UTIL_H

#include <cstddef>

namespace velomet {

// Monotonic clock in seconds.
double vl_now();
// Copies `src` into `dst` of `size` bytes, cut to size - 1 bytes.
void vl_copy(char *dst, size_t size, const char *src);
// Length of the longest prefix of `s` (of length `len`) that is at most `limit` bytes and does
// not end inside a UTF-8 sequence.
size_t vl_utf8_prefix(const char *s, size_t len, size_t limit);
// Copies `src` into `dst` of `size` bytes, cut on a UTF-8 character boundary.
void vl_copy_utf8(char *dst, size_t size, const char *src);

// A directory in OpenSSL's hashed layout: at least one "<8 hex digits>.<digit>" entry. A CA
// directory without one trusts nothing.
bool vl_hashed_dir(const char *path);

}  // namespace velomet

#endif  // VELOMET_UTIL_H
