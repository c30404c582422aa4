/*
 * Text from the service (client and server names, the library's messages, which can quote a
 * page of the service) made safe to print: a terminal acts on control characters, so every
 * byte that is not part of printable UTF-8 text is shown as "\xNN" (two uppercase hex
 * digits). That is each byte of a C0 control (U+0000..U+001F, tab and line feed included),
 * of DEL, of a C1 control (U+0080..U+009F, the bytes C2 80..C2 9F), and every byte that is not
 * part of a well-formed UTF-8 character (RFC 3629: no overlong forms, no surrogates, nothing
 * above U+10FFFF). Everything else, "São Paulo" too, stays as it is.
 */
#ifndef VELOMET_TOOLS_SAFE_TEXT_H
#define VELOMET_TOOLS_SAFE_TEXT_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Writes the safe form of `in` into `out` (`size` bytes, NUL-terminated when size > 0), ending
 * before a character or escape that would not fit whole. Returns the length of the whole safe
 * form, as snprintf does: `out` may be NULL when `size` is 0.
 */
size_t safe_text(const char *in, char *out, size_t size);

/* The safe form of `in` in a new heap string, or NULL when out of memory. */
char *safe_text_dup(const char *in);

/* Writes the safe form of `in` to `out`. */
void safe_text_put(const char *in, FILE *out);

#ifdef __cplusplus
}
#endif

#endif
