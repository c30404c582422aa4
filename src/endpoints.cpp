// The speed-test service as the library reaches it.
#include "endpoints.h"

#include <cstdio>

#include "state.h"
#include "velomet_version.h"

namespace velomet {

const char kEngine[] = VELOMET_WEB_HOST;
const char kUserAgent[] = "Mozilla/5.0 (compatible; tarnwick-velomet/" VELOMET_VERSION_STRING ")";
const char kDefaultToken[] = VELOMET_DEFAULT_TOKEN;

namespace {

constexpr const char *kApiPath = "/netflix/speedtest/v2";

// Test seam only; empty means the built-in hosts and libcurl's default CA store.
char g_web_override[256];
char g_api_override[256];
char g_ca_override[1024];

}  // namespace

const char *vl_web_host() { return g_web_override[0] ? g_web_override : VELOMET_WEB_HOST; }

const char *vl_api_host() { return g_api_override[0] ? g_api_override : VELOMET_API_HOST; }

void vl_set_service_override(const char *web_host, const char *api_host, const char *ca_file) {
  vl_copy(g_web_override, sizeof g_web_override, web_host ? web_host : "");
  vl_copy(g_api_override, sizeof g_api_override, api_host ? api_host : "");
  vl_copy(g_ca_override, sizeof g_ca_override, ca_file ? ca_file : "");
}

const char *vl_seam_ca_file() { return g_ca_override[0] ? g_ca_override : nullptr; }

void vl_format_api_url(char *out, size_t size, const char *token) {
  snprintf(out, size, "https://%s%s?https=true&token=%s&urlCount=5", vl_api_host(), kApiPath,
           token);
}

}  // namespace velomet
