// The speed-test service as the library reaches it: host names, token, user agent, URLs (the
// test seam in seam.h can point them at a local fake).
#ifndef VELOMET_ENDPOINTS_H
#define VELOMET_ENDPOINTS_H

#include <cstddef>

namespace velomet {

extern const char kEngine[];  // the built-in web host name, the document's "engine"
extern const char kUserAgent[];
extern const char kDefaultToken[];

// Ranges asked of the targets.
constexpr const char *kProbeRange = "0-1023";
constexpr const char *kDownloadRange = "0-24999999";

// Host (or host:port) used for the web front end and the API.
const char *vl_web_host();
const char *vl_api_host();
// "https://" API host + path + query with `token`, cut to size - 1 bytes.
void vl_format_api_url(char *out, size_t size, const char *token);

}  // namespace velomet

#endif  // VELOMET_ENDPOINTS_H
