// The result document.
#include "result.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#include "endpoints.h"
#include "error_names.h"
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

// The members velomet_run_ex's fallback text adds after the plain ones; "error" is null or an
// object written by error_text.
#define VL_PLAIN_EXTENDED                                                                          \
  ",\"download_mbps_phase\":0.00,\"download_bytes\":0,\"download_ms\":0,\"loaded_ping_ms\":0.00,"  \
  "\"loaded_jitter_ms\":0.00,\"loaded_samples\":0,\"stop\":\"%s\",\"connections\":%d,\"servers\":" \
  "[],\"timestamp\":\"%s\",\"error\":%s,\"client_limited\":false}"

namespace velomet {

// Constant-initialised: the library runs no code at load.
char g_result_json[kResultSize] = VL_PLAIN_DOC(VELOMET_WEB_HOST, "0", "0", "idle");
const char kNoRecordDocument[] = VL_PLAIN_DOC(VELOMET_WEB_HOST, "0", "0", "error");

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
  void boolean(yyjson_mut_val *o, const char *k, bool v) {
    if (o) ok_ &= yyjson_mut_obj_add_bool(d_, o, k, v);
  }
  void uint(yyjson_mut_val *o, const char *k, uint64_t v) {
    if (o) ok_ &= yyjson_mut_obj_add_uint(d_, o, k, v);
  }
  void null(yyjson_mut_val *o, const char *k) {
    if (o) ok_ &= yyjson_mut_obj_add_null(d_, o, k);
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

// Length of the valid UTF-8 sequence at `s` (of `n` bytes), 0 when none starts there.
size_t utf8_length(const unsigned char *s, size_t n) {
  const unsigned char c = s[0];
  if (c < 0x80) return 1;
  size_t len = c >= 0xC2 && c <= 0xDF   ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
  if (len == 0 || len > n) return 0;
  // The second byte's range rules out overlong forms, surrogates and code points past U+10FFFF.
  const unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
  const unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
  if (s[1] < lo || s[1] > hi) return 0;
  for (size_t i = 2; i < len; i++)
    if ((s[i] & 0xC0) != 0x80) return 0;
  return len;
}

// The error message as valid UTF-8 of at most `limit` bytes: a message can hold bytes of a URL
// from an answer, and one invalid byte would make the writer drop the whole document. Invalid
// bytes become '?'; a character that would cross the limit is left out.
struct CleanText {
  char text[kErrorSize];
  size_t len = 0;
  CleanText(const char *in, size_t limit) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(in);
    size_t n = strlen(in);
    if (limit > sizeof text - 1) limit = sizeof text - 1;
    for (size_t i = 0; i < n;) {
      size_t l = utf8_length(s + i, n - i);
      if (len + (l ? l : 1) > limit) break;
      if (l == 0) {
        text[len++] = '?';
        i++;
      } else {
        memcpy(text + len, s + i, l);
        len += l;
        i += l;
      }
    }
    text[len] = '\0';
  }
};

bool is_complete(const char *status) { return strcmp(status, "complete") == 0; }

void add_extended(Builder &b, yyjson_mut_val *root, const ExtendedResult &e, size_t limit,
                  const char *status, size_t message_limit) {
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
  char stamp[kTimestampSize];
  vl_format_timestamp(e.start_unix_ms, stamp);
  b.str(root, "timestamp", stamp);
  if (is_complete(status)) {
    b.null(root, "error");
  } else {
    yyjson_mut_val *error = b.obj();
    b.str(error, "code", vl_error_name(e.error_code));
    CleanText message(e.error_message, message_limit);
    b.str(error, "message", message.text, message.len);
    b.val(root, "error", error);
  }
  b.boolean(root, "client_limited", e.client_limited);
  // Members that only some runs measured are left out rather than written as null.
  if (e.bufferbloat_grade) b.str(root, "bufferbloat_grade", e.bufferbloat_grade);
  if (e.responsiveness) {
    b.real(root, "responsiveness_rpm", e.rpm);
    b.real(root, "responsiveness_foreign_rpm", e.foreign_rpm);
    b.real(root, "responsiveness_loaded_rpm", e.loaded_rpm);
    b.str(root, "responsiveness_class", e.rpm_class);
    b.str(root, "responsiveness_confidence", e.rpm_confidence);
    b.real(root, "responsiveness_tcp_ms", e.tcp_ms);
    b.real(root, "responsiveness_tls_ms", e.tls_ms);
    b.real(root, "responsiveness_http_ms", e.http_ms);
    b.real(root, "responsiveness_self_ms", e.self_ms);
    b.sint(root, "responsiveness_probes", e.probes);
  }
}

// "error" of the fallback text into `out`: no allocation, the message escaped by hand.
void error_text(const ExtendedResult &e, const char *status, char *out, size_t size) {
  if (is_complete(status)) {
    snprintf(out, size, "null");
    return;
  }
  int n = snprintf(out, size, "{\"code\":\"%s\",\"message\":\"", vl_error_name(e.error_code));
  if (n < 0 || static_cast<size_t>(n) >= size) return;
  size_t at = static_cast<size_t>(n);
  CleanText message(e.error_message, kErrorSize - 1);
  for (size_t i = 0; i < message.len; i++) {
    const unsigned char c = static_cast<unsigned char>(message.text[i]);
    char esc[8];
    if (c == '"' || c == '\\') {
      snprintf(esc, sizeof esc, "\\%c", c);
    } else if (c < 0x20) {
      snprintf(esc, sizeof esc, "\\u%04X", c);
    } else {
      esc[0] = static_cast<char>(c);
      esc[1] = '\0';
    }
    const size_t l = strlen(esc);
    // Stops before a character that would not fit whole; the message's UTF-8 stays whole
    // because the room asked for covers every escape of the longest message.
    if (at + l + 3 > size) break;
    memcpy(out + at, esc, l);
    at += l;
  }
  snprintf(out + at, size - at, "\"}");
}

}  // namespace

JsonText vl_build_result(const ResultFields &f, size_t server_text_limit, bool *no_doc,
                         size_t message_limit) {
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
  if (f.ext) add_extended(b, root, *f.ext, server_text_limit, f.status, message_limit);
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
  size_t message_limit = kErrorSize - 1;
  // Client texts full of escapes can leave the servers and the error message too little room;
  // with neither, any document fits.
  while (text && strlen(text.get()) >= kResultSize && (limit > 0 || message_limit > 0)) {
    if (limit > 0) {
      limit /= 2;
    } else {
      message_limit /= 2;
    }
    text = vl_build_result(f, limit, &no_doc, message_limit);
  }
  // Never store a cut document.
  if (text && strlen(text.get()) >= kResultSize) no_doc = true;
  std::lock_guard<std::mutex> hold(g_lock);
  if (no_doc) {
    int n = snprintf(g_result_json, sizeof g_result_json, VL_PLAIN_DOC("%s", "%lld", "%d", "%s"),
                     kEngine, static_cast<long long>(f.duration_ms), f.target_count, f.status);
    if (f.ext && n > 0 && static_cast<size_t>(n) < sizeof g_result_json) {
      char stamp[kTimestampSize];
      vl_format_timestamp(f.ext->start_unix_ms, stamp);
      // Each byte of the longest message escaped takes six: room for all of them.
      char error[6 * kErrorSize + 64];
      error_text(*f.ext, f.status, error, sizeof error);
      // Replaces the closing brace with the extended members.
      snprintf(g_result_json + n - 1, sizeof g_result_json - (n - 1), VL_PLAIN_EXTENDED,
               f.ext->stop, f.ext->connections, stamp, error);
    }
  } else if (text) {
    vl_copy(g_result_json, sizeof g_result_json, text.get());
  }
  // With the document, in one step for every reader: the run's error and code.
  vl_publish_run_locked();
}

void vl_format_timestamp(int64_t unix_ms, char (&out)[kTimestampSize]) {
  int64_t secs = unix_ms / 1000, ms = unix_ms % 1000;
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  const time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&t, &tm);
  snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
}

int64_t vl_unix_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace velomet
