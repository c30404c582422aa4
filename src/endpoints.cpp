// The speed-test service as the library reaches it.
#include "endpoints.h"

#include <cstdio>

#include "seam.h"
#include "velomet_version.h"

namespace velomet {

// Supplies the hosts and the API request URL: both host getters ask the seam on each call and fall
// back to the built-in name on null, while kEngine keeps the built-in name even when a seam host
// is in use.
const char kEngine[] = VELOMET_WEB_HOST;
const char kUserAgent[] = "Mozilla/5.0 (compatible; tarnwick-velomet/" VELOMET_VERSION_STRING ")";
const char kDefaultToken[] = VELOMET_DEFAULT_TOKEN;

namespace {

constexpr const char *kApiPath = "/netflix/speedtest/v2";

}  // namespace

const char *vl_web_host() {
  const char *seam = vl_seam_web_host();
  return seam ? seam : VELOMET_WEB_HOST;
}

const char *vl_api_host() {
  const char *seam = vl_seam_api_host();
  return seam ? seam : VELOMET_API_HOST;
}

void vl_format_api_url(char *out, size_t size, const char *token) {
  // The token is inserted as it stands, without percent-encoding, so callers must pass one that is
  // already valid in a query; a host:port from the seam fits before the path unchanged.
  snprintf(out, size, "https://%s%s?https=true&token=%s&urlCount=5", vl_api_host(), kApiPath,
           token);
}

}  // namespace velomet
