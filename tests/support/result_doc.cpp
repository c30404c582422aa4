#include "result_doc.h"

#include <yyjson.h>

#include "handles.h"
#include "names/doc_members.h"
#include "velomet.h"

namespace vltest {

#define VL_KEY(key, kind, plain) #key,
const std::vector<std::string> kRunKeys = {VL_DOC_FIRST(VL_KEY) VL_DOC_RUN_REST(VL_KEY)};
const std::vector<std::string> kExtendedKeys = {VL_DOC_EXTENDED(VL_KEY)};
#undef VL_KEY

namespace {

// Readers that fail the whole parse on a missing member or a wrong type.
class Reader {
 public:
  explicit Reader(yyjson_val *obj) : obj_(obj) {}
  bool ok() const { return ok_; }
  std::string str(const char *key) {
    yyjson_val *v = yyjson_obj_get(obj_, key);
    ok_ &= yyjson_is_str(v);
    return yyjson_is_str(v) ? yyjson_get_str(v) : "";
  }
  double real(const char *key) {
    yyjson_val *v = yyjson_obj_get(obj_, key);
    ok_ &= yyjson_is_real(v);
    return yyjson_get_real(v);
  }
  int64_t sint(const char *key) {
    yyjson_val *v = yyjson_obj_get(obj_, key);
    ok_ &= yyjson_is_int(v);
    return yyjson_get_sint(v);
  }
  uint64_t uint(const char *key) {
    yyjson_val *v = yyjson_obj_get(obj_, key);
    ok_ &= yyjson_is_uint(v);
    return yyjson_get_uint(v);
  }
  yyjson_val *obj(const char *key) {
    yyjson_val *v = yyjson_obj_get(obj_, key);
    ok_ &= yyjson_is_obj(v);
    return v;
  }
  yyjson_val *arr(const char *key) {
    yyjson_val *v = yyjson_obj_get(obj_, key);
    ok_ &= yyjson_is_arr(v);
    return v;
  }

 private:
  yyjson_val *obj_;
  bool ok_ = true;
};

}  // namespace

std::optional<ResultDoc> parse_result(const std::string &text) {
  velomet::JsonDoc doc(yyjson_read(text.data(), text.size(), 0));
  if (!doc) return std::nullopt;
  yyjson_val *root = yyjson_doc_get_root(doc.get());
  if (!yyjson_is_obj(root)) return std::nullopt;

  ResultDoc d;
  size_t idx, max;
  yyjson_val *key, *val;
  yyjson_obj_foreach(root, idx, max, key, val) { d.keys.push_back(yyjson_get_str(key)); }

  Reader r(root);
  d.engine = r.str("engine");
  d.download = r.real("download_mbps");
  d.ping = r.real("ping_ms");
  d.jitter = r.real("jitter_ms");
  d.duration = r.sint("duration_ms");
  Reader c(r.obj("client"));
  d.ip = c.str("ip");
  d.isp = c.str("isp");
  d.asn = c.str("asn");
  d.city = c.str("city");
  d.country = c.str("country");
  d.targets = static_cast<int>(r.sint("target_count"));
  d.status = r.str("status");
  if (!r.ok() || !c.ok()) return std::nullopt;

  bool any = false;
  for (const std::string &k : kExtendedKeys) any |= yyjson_obj_get(root, k.c_str()) != nullptr;
  if (!any) return d;
  d.extended = true;
  d.download_phase = r.real("download_mbps_phase");
  d.bytes = r.uint("download_bytes");
  d.download_ms = r.sint("download_ms");
  d.loaded_ping = r.real("loaded_ping_ms");
  d.loaded_jitter = r.real("loaded_jitter_ms");
  d.loaded_samples = static_cast<int>(r.sint("loaded_samples"));
  d.stop = r.str("stop");
  d.connections = static_cast<int>(r.sint("connections"));
  yyjson_val *limited = yyjson_obj_get(root, "client_limited");
  if (!yyjson_is_bool(limited)) return std::nullopt;
  d.client_limited = yyjson_get_bool(limited);
  yyjson_val *servers = r.arr("servers");
  if (!r.ok()) return std::nullopt;
  yyjson_arr_foreach(servers, idx, max, val) {
    Reader s(val);
    if (!yyjson_is_obj(val)) return std::nullopt;
    ResultServer one{s.str("city"), s.str("country")};
    if (!s.ok()) return std::nullopt;
    d.servers.push_back(one);
  }
  d.timestamp = r.str("timestamp");
  yyjson_val *error = yyjson_obj_get(root, "error");
  if (!r.ok() || !(yyjson_is_null(error) || yyjson_is_obj(error))) return std::nullopt;
  if (yyjson_is_obj(error)) {
    Reader e(error);
    d.error = true;
    d.error_code = e.str("code");
    d.error_message = e.str("message");
    if (!e.ok()) return std::nullopt;
  }
  return d;
}

std::optional<ResultDoc> read_result() { return parse_result(velomet_result_json()); }

}  // namespace vltest
