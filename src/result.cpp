// The result document.
#include "result.h"

#include <cstdio>
#include <cstring>

#include "endpoints.h"
#include "seam.h"
#include "state.h"
#include "util.h"

// The text stored when no document can be built, and, filled with zeros and "idle", the
// document the library holds before its first run. One definition keeps the two alike.
#define VL_PLAIN_DOC(engine, duration, count, status)                                       \
  "{\"engine\":\"" engine                                                                   \
  "\",\"download_mbps\":0.00,\"ping_ms\":0.00,\"jitter_ms\":0.00,\"duration_ms\":" duration \
  ",\"client\":{\"ip\":\"\",\"isp\":\"\",\"asn\":\"\",\"city\":\"\",\"country\":\"\"},"     \
  "\"target_count\":" count ",\"status\":\"" status "\"}"

// The members velomet_run_ex's fallback text adds after the plain ones.
#define VL_PLAIN_EXTENDED                                                                          \
  ",\"download_mbps_phase\":0.00,\"download_bytes\":0,\"download_ms\":0,\"loaded_ping_ms\":0.00,"  \
  "\"loaded_jitter_ms\":0.00,\"loaded_samples\":0,\"stop\":\"%s\",\"connections\":%d,\"servers\":" \
  "[]}"

namespace velomet {

// Constant-initialised: the library runs no code at load.
char g_result_json[kResultSize] = VL_PLAIN_DOC(VELOMET_WEB_HOST, "0", "0", "idle");

namespace {

constexpr Client kNoClient{};

// Adds members and remembers whether every addition succeeded.
class Builder {
 public:
  explicit Builder(yyjson_mut_doc *d) : d_(d) {}
  bool ok() const { return ok_; }
  yyjson_mut_val *obj() { return check(yyjson_mut_obj(d_)); }
  yyjson_mut_val *arr() { return check(yyjson_mut_arr(d_)); }
  void str(yyjson_mut_val *o, const char *k, const char *v, size_t n) {
    if (o) ok_ &= yyjson_mut_obj_add_strncpy(d_, o, k, v, n);
  }
  void str(yyjson_mut_val *o, const char *k, const char *v) { str(o, k, v, strlen(v)); }
  void real(yyjson_mut_val *o, const char *k, double v) {
    if (o) ok_ &= yyjson_mut_obj_add_real(d_, o, k, v);
  }
  void sint(yyjson_mut_val *o, const char *k, int64_t v) {
    if (o) ok_ &= yyjson_mut_obj_add_sint(d_, o, k, v);
  }
  void uint(yyjson_mut_val *o, const char *k, uint64_t v) {
    if (o) ok_ &= yyjson_mut_obj_add_uint(d_, o, k, v);
  }
  void val(yyjson_mut_val *o, const char *k, yyjson_mut_val *v) {
    if (o && v) ok_ &= yyjson_mut_obj_add_val(d_, o, k, v);
  }
  void push(yyjson_mut_val *a, yyjson_mut_val *v) {
    if (a && v) ok_ &= yyjson_mut_arr_append(a, v);
  }

 private:
  yyjson_mut_val *check(yyjson_mut_val *v) {
    ok_ &= v != nullptr;
    return v;
  }
  yyjson_mut_doc *d_;
  bool ok_ = true;
};

size_t cut(const char *s, size_t limit) { return vl_utf8_prefix(s, strlen(s), limit); }

void add_extended(Builder &b, yyjson_mut_val *root, const ExtendedResult &e, size_t limit) {
  b.real(root, "download_mbps_phase", e.phase_mbps);
  b.uint(root, "download_bytes", e.bytes);
  b.sint(root, "download_ms", e.download_ms);
  b.real(root, "loaded_ping_ms", e.loaded_ping_ms);
  b.real(root, "loaded_jitter_ms", e.loaded_jitter_ms);
  b.sint(root, "loaded_samples", e.loaded_samples);
  b.str(root, "stop", e.stop);
  b.sint(root, "connections", e.connections);
  yyjson_mut_val *servers = b.arr();
  for (int i = 0; i < e.server_count; i++) {
    const Target &t = e.servers[i];
    yyjson_mut_val *s = b.obj();
    b.str(s, "city", t.city, cut(t.city, limit));
    b.str(s, "country", t.country, cut(t.country, limit));
    b.push(servers, s);
  }
  b.val(root, "servers", servers);
}

}  // namespace

JsonText vl_build_result(const ResultFields &f, size_t server_text_limit, bool *no_doc) {
  *no_doc = false;
  MutDoc doc(yyjson_mut_doc_new(g_result_alc));
  if (!doc) {
    *no_doc = true;
    return nullptr;
  }
  const Client &c = f.client ? *f.client : kNoClient;
  Builder b(doc.get());
  yyjson_mut_val *root = b.obj();
  b.str(root, "engine", kEngine);
  b.real(root, "download_mbps", f.download_mbps);
  b.real(root, "ping_ms", f.ping_ms);
  b.real(root, "jitter_ms", f.jitter_ms);
  b.sint(root, "duration_ms", f.duration_ms);
  yyjson_mut_val *client = b.obj();
  b.str(client, "ip", c.ip);
  b.str(client, "isp", c.isp);
  b.str(client, "asn", c.asn);
  b.str(client, "city", c.city);
  b.str(client, "country", c.country);
  b.val(root, "client", client);
  b.sint(root, "target_count", f.target_count);
  b.str(root, "status", f.status);
  if (f.ext) add_extended(b, root, *f.ext, server_text_limit);
  // A document missing a member would read as a different outcome: all or nothing.
  if (!b.ok()) {
    *no_doc = true;
    return nullptr;
  }
  yyjson_mut_doc_set_root(doc.get(), root);
  return JsonText(yyjson_mut_write_opts(doc.get(), YYJSON_WRITE_NOFLAG, nullptr, nullptr, nullptr));
}

void vl_emit_result(const ResultFields &f) {
  bool no_doc = false;
  size_t limit = kCitySize;
  JsonText text = vl_build_result(f, limit, &no_doc);
  // Client texts full of escapes can leave the servers too little room; without servers any
  // document fits.
  while (text && strlen(text.get()) >= kResultSize && limit > 0) {
    limit /= 2;
    text = vl_build_result(f, limit, &no_doc);
  }
  // Never store a cut document.
  if (text && strlen(text.get()) >= kResultSize) no_doc = true;
  std::lock_guard<std::mutex> hold(g_lock);
  if (no_doc) {
    int n = snprintf(g_result_json, sizeof g_result_json, VL_PLAIN_DOC("%s", "%ld", "%d", "%s"),
                     kEngine, static_cast<long>(f.duration_ms), f.target_count, f.status);
    if (f.ext && n > 0 && static_cast<size_t>(n) < sizeof g_result_json) {
      // Replaces the closing brace with the extended members.
      snprintf(g_result_json + n - 1, sizeof g_result_json - (n - 1), VL_PLAIN_EXTENDED,
               f.ext->stop, f.ext->connections);
    }
  } else if (text) {
    vl_copy(g_result_json, sizeof g_result_json, text.get());
  }
}

}  // namespace velomet
