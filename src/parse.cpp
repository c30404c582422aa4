// Reads one API answer into the targets and the client fields.
#include "parse.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "handles.h"
#include "seam.h"
#include "state.h"
#include "util.h"

namespace velomet {

namespace {

// A text field: the member's string up to its first NUL, cut on a character boundary; empty
// when the member is missing or not a string.
void copy_field(char *dst, size_t size, yyjson_val *obj, const char *key) {
  const char *str = yyjson_get_str(yyjson_obj_get(obj, key));
  vl_copy_utf8(dst, size, str ? str : "");
}

// Transfers speak HTTPS only: a target of another scheme could never carry the run, so it must
// not take a slot from the ones that can.
bool https_url(const char *url) { return strncasecmp(url, "https://", 8) == 0 && url[8] != '\0'; }

}  // namespace

int vl_parse_api(const char *text, Discovery *into) {
  if (!text) text = "";
  // Flags 0: strict JSON, the input is only read.
  yyjson_read_err err{};
  JsonDoc doc(yyjson_read_opts(const_cast<char *>(text), strlen(text), 0, g_parse_alc, &err));
  // Not the answer's fault: the run ends as when any other allocation fails.
  if (!doc && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) throw std::bad_alloc();
  if (!doc) {
    set_last_error(VELOMET_ERR_ANSWER, "API response is not valid JSON");
    return -1;
  }
  yyjson_val *root = yyjson_doc_get_root(doc.get());
  if (!yyjson_is_obj(root)) {
    set_last_error(VELOMET_ERR_ANSWER, "API JSON: missing root object");
    return -1;
  }

  Client &c = into->client;
  yyjson_val *client = yyjson_obj_get(root, "client");
  if (yyjson_is_obj(client)) {
    copy_field(c.ip, sizeof c.ip, client, "ip");
    copy_field(c.isp, sizeof c.isp, client, "isp");
    copy_field(c.asn, sizeof c.asn, client, "asn");
    yyjson_val *location = yyjson_obj_get(client, "location");
    if (yyjson_is_obj(location)) {
      copy_field(c.city, sizeof c.city, location, "city");
      copy_field(c.country, sizeof c.country, location, "country");
    }
  }

  into->count = 0;
  yyjson_val *targets = yyjson_obj_get(root, "targets");
  if (yyjson_is_arr(targets)) {
    size_t idx, max;
    yyjson_val *item;
    yyjson_arr_foreach(targets, idx, max, item) {
      if (into->count >= kMaxTargets) break;
      if (!yyjson_is_obj(item)) continue;
      const char *url = yyjson_get_str(yyjson_obj_get(item, "url"));
      // A cut URL would name another resource: an over-long one is no usable target.
      if (!url || !https_url(url) || strlen(url) >= kTargetSize) continue;
      Target &t = into->targets[into->count++];
      vl_copy(t.url, sizeof t.url, url);
      yyjson_val *location = yyjson_obj_get(item, "location");
      copy_field(t.city, sizeof t.city, location, "city");
      copy_field(t.country, sizeof t.country, location, "country");
    }
  }

  if (into->count == 0) {
    set_last_error(VELOMET_ERR_ANSWER, "API JSON: no usable OCA targets");
    return -1;
  }
  return 0;
}

}  // namespace velomet
