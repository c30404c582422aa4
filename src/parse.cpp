// Reads one API answer into the targets table and the client fields.
#include <cstring>

#include "handles.h"
#include "velomet_internal.h"

namespace velomet {

size_t vl_utf8_prefix(const char *s, size_t len, size_t limit) {
  if (len <= limit) return len;
  size_t n = limit;
  // Cutting before a continuation byte would split a character.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return n;
}

namespace {

// A client field: the member's string up to its first NUL, cut on a character boundary;
// empty when the member is missing or not a string.
void copy_client_field(char *dst, size_t size, yyjson_val *obj, const char *key) {
  const char *str = yyjson_get_str(yyjson_obj_get(obj, key));
  if (!str) {
    dst[0] = '\0';
    return;
  }
  size_t n = vl_utf8_prefix(str, strlen(str), size - 1);
  memcpy(dst, str, n);
  dst[n] = '\0';
}

}  // namespace

int vl_parse_api(const char *text) {
  if (!text) text = "";
  // Flags 0: strict JSON, the input is only read.
  JsonDoc doc(yyjson_read_opts(const_cast<char *>(text), strlen(text), 0, nullptr, nullptr));
  if (!doc) {
    set_last_error("API response is not valid JSON");
    return -1;
  }
  yyjson_val *root = yyjson_doc_get_root(doc.get());
  if (!yyjson_is_obj(root)) {
    set_last_error("API JSON: missing root object");
    return -1;
  }

  yyjson_val *client = yyjson_obj_get(root, "client");
  if (yyjson_is_obj(client)) {
    copy_client_field(g_client_ip, sizeof g_client_ip, client, "ip");
    copy_client_field(g_client_isp, sizeof g_client_isp, client, "isp");
    copy_client_field(g_client_asn, sizeof g_client_asn, client, "asn");
    yyjson_val *location = yyjson_obj_get(client, "location");
    if (yyjson_is_obj(location)) {
      copy_client_field(g_client_city, sizeof g_client_city, location, "city");
      copy_client_field(g_client_country, sizeof g_client_country, location, "country");
    }
  }

  g_target_count = 0;
  yyjson_val *targets = yyjson_obj_get(root, "targets");
  if (yyjson_is_arr(targets)) {
    size_t idx, max;
    yyjson_val *item;
    yyjson_arr_foreach(targets, idx, max, item) {
      if (g_target_count >= kMaxTargets) break;
      if (!yyjson_is_obj(item)) continue;
      const char *url = yyjson_get_str(yyjson_obj_get(item, "url"));
      if (!url || url[0] == '\0') continue;
      vl_copy(g_targets[g_target_count], kTargetSize, url);
      g_target_count++;
    }
  }

  if (g_target_count == 0) {
    set_last_error("API JSON: no usable OCA targets");
    return -1;
  }
  return 0;
}

}  // namespace velomet
