#define _POSIX_C_SOURCE 200809L

#include "safe_text.h"

#include <stdlib.h>
#include <string.h>

/* Length of the well-formed, printable UTF-8 character at `s` (1 to 4 bytes), or 0 when the
 * byte at `s` is to be escaped. `s` is NUL-terminated, so a cut sequence stops at the NUL. */
static size_t printable_char(const unsigned char *s) {
  const unsigned char c = s[0];
  if (c < 0x80) return c >= 0x20 && c != 0x7F ? 1 : 0;
  /* The lead byte fixes the length and the range of the second byte (RFC 3629, table 3-7 of
   * the Unicode standard); C2 80..9F are the C1 controls. */
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c == 0xC2) {
    len = 2;
    lo = 0xA0;
  } else if (c >= 0xC3 && c <= 0xDF) {
    len = 2;
  } else if (c == 0xE0) {
    len = 3;
    lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    len = 3;
  } else if (c == 0xED) {
    len = 3;
    hi = 0x9F; /* no surrogates */
  } else if (c == 0xF0) {
    len = 4;
    lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    len = 4;
  } else if (c == 0xF4) {
    len = 4;
    hi = 0x8F; /* nothing above U+10FFFF */
  } else {
    return 0; /* a continuation byte alone, C0, C1 (overlong) or F5..FF */
  }
  if (s[1] < lo || s[1] > hi) return 0;
  for (size_t i = 2; i < len; i++)
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  return len;
}

/* The next piece of the safe form: a character as it is or one escaped byte. Returns how many
 * bytes of `s` it stands for; `piece` gets it, NUL-terminated. */
static size_t next_piece(const unsigned char *s, char piece[5]) {
  size_t n = printable_char(s);
  if (n > 0) {
    memcpy(piece, s, n);
    piece[n] = '\0';
    return n;
  }
  static const char hex[] = "0123456789ABCDEF";
  piece[0] = '\\';
  piece[1] = 'x';
  piece[2] = hex[s[0] >> 4];
  piece[3] = hex[s[0] & 0xF];
  piece[4] = '\0';
  return 1;
}

size_t safe_text(const char *in, char *out, size_t size) {
  const unsigned char *s = (const unsigned char *)in;
  size_t total = 0;
  int full = size == 0;
  char piece[5];
  while (*s) {
    s += next_piece(s, piece);
    const size_t n = strlen(piece);
    if (!full && total + n < size) {
      memcpy(out + total, piece, n);
    } else if (!full) {
      out[total] = '\0';
      full = 1;
    }
    total += n;
  }
  if (!full) out[total] = '\0';
  return total;
}

char *safe_text_dup(const char *in) {
  const size_t n = safe_text(in, NULL, 0);
  char *out = malloc(n + 1);
  if (out) safe_text(in, out, n + 1);
  return out;
}

void safe_text_put(const char *in, FILE *out) {
  const unsigned char *s = (const unsigned char *)in;
  char piece[5];
  while (*s) {
    s += next_piece(s, piece);
    fputs(piece, out);
  }
}
