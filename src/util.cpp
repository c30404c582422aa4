// Small helpers: clock, bounded text copies, the hashed CA directory check.
#include "util.h"

#include <dirent.h>
#include <time.h>

#include <cstring>

namespace velomet {

// Nothing here keeps state between calls. Both copies reserve one byte for the terminator and
// leave a zero-sized destination untouched; the UTF-8 one lets vl_utf8_prefix pick its cut.
double vl_now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void vl_copy(char *dst, size_t size, const char *src) {
  if (size == 0) return;
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

size_t vl_utf8_prefix(const char *s, size_t len, size_t limit) {
  if (len <= limit) return len;
  // s[n] is the first byte left out. For "a\xC3\xA9" and limit 2 it is 0xA9, so n drops to 1.
  size_t n = limit;
  // Cutting before a continuation byte would split a character.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return n;
}

void vl_copy_utf8(char *dst, size_t size, const char *src) {
  if (size == 0) return;
  size_t n = vl_utf8_prefix(src, strlen(src), size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

bool vl_hashed_dir(const char *path) {
  DIR *d = path && path[0] ? opendir(path) : nullptr;
  if (!d) return false;
  bool found = false;
  while (const dirent *e = readdir(d)) {
    const char *n = e->d_name;
    // The span must be exactly 8, so n[8] is at worst the terminator; uppercase hex does not
    // count.
    if (strspn(n, "0123456789abcdef") == 8 && n[8] == '.' && n[9] >= '0' && n[9] <= '9') {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace velomet
