// The result document: built with yyjson from a run's outcome and stored in g_result_json.
#include <cstdio>
#include <cstdlib>

#include "handles.h"
#include "velomet_internal.h"

// The text stored when no document can be built, and, filled with zeros and "idle", the
// document the library holds before its first run. One definition keeps the two alike.
#define VL_PLAIN_DOC(engine, duration, count, status)                                       \
  "{\"engine\":\"" engine                                                                   \
  "\",\"download_mbps\":0.00,\"ping_ms\":0.00,\"jitter_ms\":0.00,\"duration_ms\":" duration \
  ",\"client\":{\"ip\":\"\",\"isp\":\"\",\"asn\":\"\",\"city\":\"\",\"country\":\"\"},"     \
  "\"target_count\":" count ",\"status\":\"" status "\"}"

namespace velomet {

// Constant-initialised: the library runs no code at load.
char g_result_json[kResultSize] = VL_PLAIN_DOC(VELOMET_WEB_HOST, "0", "0", "idle");

const yyjson_alc *g_result_alc = nullptr;

char *vl_build_result(int64_t duration_ms, int target_count, const char *status,
                      double download_mbps, double ping_ms, double jitter_ms, bool *no_doc) {
  *no_doc = false;
  MutDoc doc(yyjson_mut_doc_new(g_result_alc));
  if (!doc) {
    *no_doc = true;
    return nullptr;
  }
  yyjson_mut_doc *d = doc.get();
  // Additions are not checked one by one: a member whose allocation failed is simply
  // missing, and a missing root makes the writer produce nothing.
  yyjson_mut_val *root = yyjson_mut_obj(d);
  yyjson_mut_doc_set_root(d, root);
  yyjson_mut_obj_add_strcpy(d, root, "engine", kEngine);
  yyjson_mut_obj_add_real(d, root, "download_mbps", download_mbps);
  yyjson_mut_obj_add_real(d, root, "ping_ms", ping_ms);
  yyjson_mut_obj_add_real(d, root, "jitter_ms", jitter_ms);
  yyjson_mut_obj_add_sint(d, root, "duration_ms", duration_ms);
  yyjson_mut_val *client = yyjson_mut_obj_add_obj(d, root, "client");
  yyjson_mut_obj_add_strcpy(d, client, "ip", g_client_ip);
  yyjson_mut_obj_add_strcpy(d, client, "isp", g_client_isp);
  yyjson_mut_obj_add_strcpy(d, client, "asn", g_client_asn);
  yyjson_mut_obj_add_strcpy(d, client, "city", g_client_city);
  yyjson_mut_obj_add_strcpy(d, client, "country", g_client_country);
  yyjson_mut_obj_add_int(d, root, "target_count", target_count);
  yyjson_mut_obj_add_strcpy(d, root, "status", status);
  return yyjson_mut_write_opts(d, YYJSON_WRITE_NOFLAG, nullptr, nullptr, nullptr);
}

void vl_emit_result(int64_t duration_ms, int target_count, const char *status, double download_mbps,
                    double ping_ms, double jitter_ms) {
  bool no_doc = false;
  char *text = vl_build_result(duration_ms, target_count, status, download_mbps, ping_ms, jitter_ms,
                               &no_doc);
  std::lock_guard<std::mutex> hold(g_lock);
  if (no_doc) {
    snprintf(g_result_json, sizeof g_result_json, VL_PLAIN_DOC("%s", "%ld", "%d", "%s"), kEngine,
             static_cast<long>(duration_ms), target_count, status);
  } else if (text) {
    vl_copy(g_result_json, sizeof g_result_json, text);
  }
  free(text);
}

}  // namespace velomet
