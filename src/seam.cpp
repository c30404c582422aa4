// Test seams.
#include "seam.h"

#include "util.h"

namespace velomet {

// Starts at libcurl's own function, so global_init_locked calls through it with no null check; a
// replacement that returns anything but CURLE_OK drives the VELOMET_ERR_INIT path.
CURLcode (*g_curl_global_init)(long flags) = curl_global_init;
CURLMcode (*g_multi_perform)(CURLM *multi, int *running) = curl_multi_perform;
void (*g_trace_hook)(const std::vector<RateSample> &trace) = nullptr;
bool g_pipelining = true;
void (*g_pipeline_hook)(int ahead, const char *gave_up) = nullptr;
int g_download_threads = 0;
void (*g_probe_hook)(const ProbeTrace &probe) = nullptr;
const yyjson_alc *g_result_alc = nullptr;
const yyjson_alc *g_parse_alc = nullptr;

namespace {

// Empty means the built-in hosts and libcurl's default CA store.
char g_web_override[256];
char g_api_override[256];
char g_ca_override[1024];
// The system store's stand-ins, when the seam is on.
bool g_system_seam;
char g_system_dir[1024];
char g_system_bundle_file[1024];

// Hands out the static buffer itself, not a copy, so a later override changes the text behind a
// pointer already returned.
const char *set_or_null(const char *s) { return s[0] ? s : nullptr; }

}  // namespace

// Takes no lock, while vl_setup_transfer reads these buffers for each transfer, so call it only
// when no run is in progress.
void vl_set_service_override(const char *web_host, const char *api_host, const char *ca_file) {
  vl_copy(g_web_override, sizeof g_web_override, web_host ? web_host : "");
  vl_copy(g_api_override, sizeof g_api_override, api_host ? api_host : "");
  vl_copy(g_ca_override, sizeof g_ca_override, ca_file ? ca_file : "");
}

const char *vl_seam_web_host() { return set_or_null(g_web_override); }
const char *vl_seam_api_host() { return set_or_null(g_api_override); }
const char *vl_seam_ca_file() { return set_or_null(g_ca_override); }

void vl_set_system_trust(const char *ca_dir, const char *ca_bundle) {
  // Kept apart from the texts because an empty path has a meaning here: with a null ca_dir and a
  // bundle "b.pem", the directory getter returns "" and system_store uses the bundle alone instead
  // of asking libcurl.
  g_system_seam = ca_dir || ca_bundle;
  vl_copy(g_system_dir, sizeof g_system_dir, ca_dir ? ca_dir : "");
  vl_copy(g_system_bundle_file, sizeof g_system_bundle_file, ca_bundle ? ca_bundle : "");
}

const char *vl_seam_system_ca_dir() { return g_system_seam ? g_system_dir : nullptr; }
const char *vl_seam_system_ca_bundle() { return g_system_seam ? g_system_bundle_file : nullptr; }

}  // namespace velomet
