// The speed-test service as the library reaches it: host names, token, user agent, URLs (the
// test seam in seam.h can point them at a local fake).
#ifndef VELOMET_ENDPOINTS_H
#define VELOMET_ENDPOINTS_H

#include <cstddef>
#include <cstdint>

namespace velomet {

extern const char kEngine[];  // the built-in web host name, the document's "engine"
extern const char kUserAgent[];
extern const char kDefaultToken[];

// Ranges asked of the targets.
constexpr const char *kProbeRange = "0-1023";
constexpr const char *kDownloadRange = "0-24999999";

// Bytes in a range "0-LAST" (LAST + 1), read at compile time so that a range has one source.
constexpr uint64_t vl_range_bytes(const char *range) {
  uint64_t last = 0;
  for (const char *c = range + 2; *c; c++) last = last * 10 + static_cast<uint64_t>(*c - '0');
  return last + 1;
}
constexpr uint64_t kProbeBytes = vl_range_bytes(kProbeRange);  // what each probe asks for
static_assert(vl_range_bytes("0-1023") == 1024, "a range counts its last byte");

// Host (or host:port) used for the web front end and the API.
const char *vl_web_host();
const char *vl_api_host();
// "https://" API host + path + query with `token`, cut to size - 1 bytes.
void vl_format_api_url(char *out, size_t size, const char *token);

}  // namespace velomet

#endif  // VELOMET_ENDPOINTS_H
