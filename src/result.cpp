// The result document.
#include "result.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "endpoints.h"
#include "names/doc_members.h"
#include "names/error_names.h"
#include "seam.h"
#include "state.h"
#include "util.h"

// The idle document: the fallback text (below) with zeros and "idle", as one literal, since the
// library runs no code at load.
#define VL_IDLE_ENGINE "\"" VELOMET_WEB_HOST "\""
#define VL_IDLE_ZERO_REAL "0.00"
#define VL_IDLE_DURATION "0"
#define VL_IDLE_COUNT "0"
// The status word is set where a fixed document is spelt out (expanded there).
#define VL_IDLE_STATUS "\"" VL_FIXED_STATUS "\""
#define VL_IDLE_CLIENT_FIRST(key) "\"" #key "\":\"\""
#define VL_IDLE_CLIENT_NEXT(key) ",\"" #key "\":\"\""
#define VL_IDLE_EMPTY_CLIENT \
  "{" VL_CLIENT_FIRST(VL_IDLE_CLIENT_FIRST) VL_CLIENT_REST(VL_IDLE_CLIENT_NEXT) "}"
#define VL_IDLE_FIRST(key, kind, plain) "\"" #key "\":" VL_IDLE_##plain
#define VL_IDLE_NEXT(key, kind, plain) ",\"" #key "\":" VL_IDLE_##plain
#define VL_IDLE_DOC "{" VL_DOC_FIRST(VL_IDLE_FIRST) VL_DOC_RUN_REST(VL_IDLE_NEXT) "}"

namespace velomet {

// Constant-initialised: the library runs no code at load.
#define VL_FIXED_STATUS "idle"
char g_result_json[kResultSize] = VL_IDLE_DOC;
#undef VL_FIXED_STATUS
// What a thread reads that could not get a record of its own (out of memory).
#define VL_FIXED_STATUS "error"
const char kNoRecordDocument[] = VL_IDLE_DOC;
#undef VL_FIXED_STATUS

namespace {

constexpr Client kNoClient{};

// Adds members and remembers whether every addition succeeded.
class Builder {
 public:
  explicit Builder(yyjson_mut_doc *d) : d_(d) {}
  bool ok() const { return ok_; }
  yyjson_mut_val *obj() { return check(yyjson_mut_obj(d_)); }
  yyjson_mut_val *arr() { return check(yyjson_mut_arr(d_)); }
  yyjson_mut_val *sint(int64_t v) { return check(yyjson_mut_sint(d_, v)); }
  yyjson_mut_val *real(double v) { return check(yyjson_mut_real(d_, v)); }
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

// [ms after the run's start, latency in ms] for each listed sample, spread evenly when fewer
// than were listed fit. Latencies to the microsecond, the resolution of the transfer times:
// seventeen digits each would take the room of the servers' texts.
yyjson_mut_val *listed_samples(Builder &b, const ExtendedResult &e, int sample_limit) {
  yyjson_mut_val *list = b.arr();
  const int k = std::min(e.listed_count, std::max(sample_limit, 0));
  for (int i = 0; i < k; i++) {
    const LoadedSample &s = e.listed[vl_spread_index(i, e.listed_count, k)];
    yyjson_mut_val *pair = b.arr();
    b.push(pair, b.sint(s.at_ms));
    b.push(pair, b.real(std::round(s.ms * 1000.0) / 1000.0));
    b.push(list, pair);
  }
  return list;
}

// Adds member `id` of the run's document (of velomet_run_ex's when f.ext is set).
void add_member(Builder &b, yyjson_mut_val *root, vl_doc_id id, const ResultFields &f, size_t limit,
                size_t message_limit, int sample_limit) {
  static const ExtendedResult kNoExtended{};
  const Client &c = f.client ? *f.client : kNoClient;
  const ExtendedResult &e = f.ext ? *f.ext : kNoExtended;
  const char *key = vl_doc_member(id)->key;
  switch (id) {
    case VL_DOC_engine:
      b.str(root, key, kEngine);
      break;
    case VL_DOC_download_mbps:
      b.real(root, key, f.download_mbps);
      break;
    case VL_DOC_ping_ms:
      b.real(root, key, f.ping_ms);
      break;
    case VL_DOC_jitter_ms:
      b.real(root, key, f.jitter_ms);
      break;
    case VL_DOC_duration_ms:
      b.sint(root, key, f.duration_ms);
      break;
    case VL_DOC_client: {
      yyjson_mut_val *client = b.obj();
#define VL_ADD_CLIENT(k) b.str(client, #k, c.k);
      VL_CLIENT_MEMBERS(VL_ADD_CLIENT)
#undef VL_ADD_CLIENT
      b.val(root, key, client);
      break;
    }
    case VL_DOC_target_count:
      b.sint(root, key, f.target_count);
      break;
    case VL_DOC_status:
      b.str(root, key, f.status);
      break;
    case VL_DOC_download_mbps_phase:
      b.real(root, key, e.phase_mbps);
      break;
    case VL_DOC_download_bytes:
      b.uint(root, key, e.bytes);
      break;
    case VL_DOC_download_ms:
      b.sint(root, key, e.download_ms);
      break;
    case VL_DOC_loaded_ping_ms:
      b.real(root, key, e.loaded_ping_ms);
      break;
    case VL_DOC_loaded_jitter_ms:
      b.real(root, key, e.loaded_jitter_ms);
      break;
    case VL_DOC_loaded_samples:
      b.sint(root, key, e.loaded_samples);
      break;
    case VL_DOC_stop:
      b.str(root, key, e.stop);
      break;
    case VL_DOC_connections:
      b.sint(root, key, e.connections);
      break;
    case VL_DOC_servers: {
      yyjson_mut_val *servers = b.arr();
      for (int i = 0; i < e.server_count; i++) {
        const Target &t = e.servers[i];
        yyjson_mut_val *s = b.obj();
#define VL_ADD_SERVER(k) b.str(s, #k, t.k, cut(t.k, limit));
        VL_SERVER_MEMBERS(VL_ADD_SERVER)
#undef VL_ADD_SERVER
        b.push(servers, s);
      }
      b.val(root, key, servers);
      break;
    }
    case VL_DOC_timestamp: {
      char stamp[kTimestampSize];
      vl_format_timestamp(e.start_unix_ms, stamp);
      b.str(root, key, stamp);
      break;
    }
    case VL_DOC_error:
      if (is_complete(f.status)) {
        b.null(root, key);
      } else {
        yyjson_mut_val *error = b.obj();
        b.str(error, "code", vl_error_name(e.error_code));
        CleanText message(e.error_message, message_limit);
        b.str(error, "message", message.text, message.len);
        b.val(root, key, error);
      }
      break;
    case VL_DOC_client_limited:
      b.boolean(root, key, e.client_limited);
      break;
    case VL_DOC_loaded_samples_ms:
      b.val(root, key, listed_samples(b, e, sample_limit));
      break;
    // Members that only some runs measured are left out rather than written as null.
    case VL_DOC_bufferbloat_grade:
      if (e.bufferbloat_grade) b.str(root, key, e.bufferbloat_grade);
      break;
    case VL_DOC_responsiveness_rpm:
      if (e.responsiveness) b.real(root, key, e.rpm);
      break;
    case VL_DOC_responsiveness_foreign_rpm:
      if (e.responsiveness) b.real(root, key, e.foreign_rpm);
      break;
    case VL_DOC_responsiveness_loaded_rpm:
      if (e.responsiveness) b.real(root, key, e.loaded_rpm);
      break;
    case VL_DOC_responsiveness_class:
      if (e.responsiveness) b.str(root, key, e.rpm_class);
      break;
    case VL_DOC_responsiveness_confidence:
      if (e.responsiveness) b.str(root, key, e.rpm_confidence);
      break;
    case VL_DOC_responsiveness_tcp_ms:
      if (e.responsiveness) b.real(root, key, e.tcp_ms);
      break;
    case VL_DOC_responsiveness_tls_ms:
      if (e.responsiveness) b.real(root, key, e.tls_ms);
      break;
    case VL_DOC_responsiveness_http_ms:
      if (e.responsiveness) b.real(root, key, e.http_ms);
      break;
    case VL_DOC_responsiveness_self_ms:
      if (e.responsiveness) b.real(root, key, e.self_ms);
      break;
    case VL_DOC_responsiveness_probes:
      if (e.responsiveness) b.sint(root, key, e.probes);
      break;
    case VL_DOC_COUNT:
      break;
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

// Appends to a fixed buffer and stops at its end: the fallback text allocates nothing.
class PlainText {
 public:
  PlainText(char *out, size_t size) : out_(out), size_(size) { out_[0] = '\0'; }
  __attribute__((format(printf, 2, 3))) void put(const char *format, ...) {
    if (at_ + 1 >= size_) return;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(out_ + at_, size_ - at_, format, ap);
    va_end(ap);
    if (n > 0) at_ = std::min(at_ + static_cast<size_t>(n), size_ - 1);
  }

 private:
  char *out_;
  size_t size_;
  size_t at_ = 0;
};

// The fallback text: every member of the document, with fixed values where the run's would
// need memory; the status is inserted verbatim.
void write_plain(const ResultFields &f, char *out, size_t size) {
  static const ExtendedResult kNoExtended{};
  const ExtendedResult &e = f.ext ? *f.ext : kNoExtended;
  PlainText t(out, size);
  const int count = f.ext ? VL_DOC_COUNT : VL_DOC_RUN_COUNT;
  for (int i = 0; i < count; i++) {
    const vl_doc_row *m = vl_doc_member(static_cast<vl_doc_id>(i));
    if (m->plain == VL_PLAIN_ABSENT) continue;
    t.put("%s\"%s\":", i ? "," : "{", m->key);
    switch (m->plain) {
      case VL_PLAIN_ENGINE:
        t.put("\"%s\"", kEngine);
        break;
      case VL_PLAIN_ZERO_REAL:
        t.put("0.00");
        break;
      case VL_PLAIN_ZERO:
        t.put("0");
        break;
      case VL_PLAIN_DURATION:
        t.put("%lld", static_cast<long long>(f.duration_ms));
        break;
      case VL_PLAIN_EMPTY_CLIENT: {
        const char *sep = "{";
#define VL_PUT_CLIENT(k)           \
  t.put("%s\"" #k "\":\"\"", sep); \
  sep = ",";
        VL_CLIENT_MEMBERS(VL_PUT_CLIENT)
#undef VL_PUT_CLIENT
        t.put("}");
        break;
      }
      case VL_PLAIN_COUNT:
        t.put("%d", f.target_count);
        break;
      case VL_PLAIN_STATUS:
        t.put("\"%s\"", f.status);
        break;
      case VL_PLAIN_STOP:
        t.put("\"%s\"", e.stop);
        break;
      case VL_PLAIN_CONNECTIONS:
        t.put("%d", e.connections);
        break;
      case VL_PLAIN_EMPTY_LIST:
        t.put("[]");
        break;
      case VL_PLAIN_TIMESTAMP: {
        char stamp[kTimestampSize];
        vl_format_timestamp(e.start_unix_ms, stamp);
        t.put("\"%s\"", stamp);
        break;
      }
      case VL_PLAIN_ERROR: {
        // Each byte of the longest message escaped takes six: room for all of them.
        char error[6 * kErrorSize + 64];
        error_text(e, f.status, error, sizeof error);
        t.put("%s", error);
        break;
      }
      case VL_PLAIN_FALSE:
        t.put("false");
        break;
      case VL_PLAIN_ABSENT:
        break;
    }
  }
  t.put("}");
}

}  // namespace

JsonText vl_build_result(const ResultFields &f, size_t server_text_limit, bool *no_doc,
                         size_t message_limit, int sample_limit) {
  *no_doc = false;
  MutDoc doc(yyjson_mut_doc_new(g_result_alc));
  if (!doc) {
    *no_doc = true;
    return nullptr;
  }
  Builder b(doc.get());
  yyjson_mut_val *root = b.obj();
  const int count = f.ext ? VL_DOC_COUNT : VL_DOC_RUN_COUNT;
  for (int i = 0; i < count; i++)
    add_member(b, root, static_cast<vl_doc_id>(i), f, server_text_limit, message_limit,
               sample_limit);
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
  int samples = kListedSamples;
  // Client texts full of escapes can leave the rest too little room. The listed samples go
  // first, being a sketch of figures the document also gives whole, then the servers' texts,
  // then the error message; with none of them, any document fits.
  while (text && strlen(text.get()) >= kResultSize &&
         (samples > 0 || limit > 0 || message_limit > 0)) {
    if (samples > 0) {
      samples /= 2;
    } else if (limit > 0) {
      limit /= 2;
    } else {
      message_limit /= 2;
    }
    text = vl_build_result(f, limit, &no_doc, message_limit, samples);
  }
  // Never store a cut document.
  if (text && strlen(text.get()) >= kResultSize) no_doc = true;
  std::lock_guard<std::mutex> hold(g_lock);
  if (no_doc) {
    write_plain(f, g_result_json, sizeof g_result_json);
  } else if (text) {
    vl_copy(g_result_json, sizeof g_result_json, text.get());
  }
  // With the document, in one step for every reader: the run's error and code.
  vl_publish_run_locked();
}

int vl_list_samples(const double *at, const double *ms, int n, double origin,
                    LoadedSample (&out)[kListedSamples]) {
  const int k = std::min(n, kListedSamples);
  for (int i = 0; i < k; i++) {
    const int j = vl_spread_index(i, n, k);
    out[i].at_ms = static_cast<int64_t>((at[j] - origin) * 1000.0);
    out[i].ms = ms[j];
  }
  return k;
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
