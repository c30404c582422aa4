// The result document: exact text of the writer's numbers and strings, member order, the
// members of velomet_run_ex's document, and what is stored when a document cannot be written
// whole or would not fit.
#include "result.h"

#include <gtest/gtest.h>
#include <yyjson.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "budget_alc.h"
#include "handles.h"
#include "names/doc_members.h"
#include "names/error_names.h"
#include "result_doc.h"
#include "seam.h"
#include "state.h"
#include "util.h"

using namespace velomet;

namespace {

// The expected texts paste this between quotes as it is, so they match only while the engine
// string holds nothing that JSON would escape.
const std::string kEngineText = VELOMET_WEB_HOST;

// Each text goes through vl_copy with the size of its own array, and the arrays differ in size, so
// tests with overlong texts compare against the struct's member and not against the argument.
Client make_client(const char *ip, const char *isp, const char *asn, const char *city,
                   const char *country) {
  Client c{};
  vl_copy(c.ip, sizeof c.ip, ip);
  vl_copy(c.isp, sizeof c.isp, isp);
  vl_copy(c.asn, sizeof c.asn, asn);
  vl_copy(c.city, sizeof c.city, city);
  vl_copy(c.country, sizeof c.country, country);
  return c;
}

// The URL is a fixed filler: the expected documents list a server by city and country alone.
Target make_target(const char *city, const char *country) {
  Target t{};
  vl_copy(t.url, sizeof t.url, "https://127.0.0.1:1/t/0");
  vl_copy(t.city, sizeof t.city, city);
  vl_copy(t.country, sizeof t.country, country);
  return t;
}

// The client pointer is stored, not the client, so the caller's Client must outlive the returned
// fields. `ext` keeps its default, which gives the plain run document; a test that wants the
// extended members sets it afterwards.
ResultFields fields(const Client *client, int64_t duration, int count, const char *status,
                    double dl, double ping, double jitter) {
  ResultFields f;
  f.client = client;
  f.duration_ms = duration;
  f.target_count = count;
  f.status = status;
  f.download_mbps = dl;
  f.ping_ms = ping;
  f.jitter_ms = jitter;
  return f;
}

// Calls the builder directly with the full city size, so no text is shortened and the result may
// be longer than what vl_emit_result would store. no_doc starts true so that the check passes only
// if the builder clears it. A null text becomes an empty string, which then fails the caller's
// comparison.
std::string build(const ResultFields &f) {
  bool no_doc = true;
  JsonText text = vl_build_result(f, kCitySize, &no_doc);
  EXPECT_FALSE(no_doc);
  return text ? text.get() : "";
}

std::string stamp(int64_t unix_ms) {
  char out[kTimestampSize];
  vl_format_timestamp(unix_ms, out);
  return out;
}

// What vl_emit_result stores when no whole document can be built.
// The fallback text; with `ext`, velomet_run_ex's members follow with zeros, its stop word and
// connections, and no servers.
std::string fallback(int64_t duration, int count, const char *status,
                     const ExtendedResult *ext = nullptr) {
  // Zeros are spelled 0.00 here while the writer spells them 0.0, so a comparison with this text
  // also tells the fallback from a written document whose values happen to be zero.
  std::string text =
      "{\"engine\":\"" + kEngineText +
      "\",\"download_mbps\":0.00,\"ping_ms\":0.00,\"jitter_ms\":0.00,\"duration_ms\":" +
      std::to_string(duration) +
      ",\"client\":{\"ip\":\"\",\"isp\":\"\",\"asn\":\"\",\"city\":\"\",\"country\":\"\"},"
      "\"target_count\":" +
      std::to_string(count) + ",\"status\":\"" + status + "\"";
  if (ext) {
    // The bytes, rates, samples and servers of `ext` are deliberately not read: they are zero or
    // empty in this text even when `ext` has them. The error message is inserted unescaped, so
    // callers must pass one without quotes, backslashes or control characters.
    text +=
        ",\"download_mbps_phase\":0.00,\"download_bytes\":0,\"download_ms\":0,"
        "\"loaded_ping_ms\":0.00,\"loaded_jitter_ms\":0.00,\"loaded_samples\":0,\"stop\":\"" +
        std::string(ext->stop) + "\",\"connections\":" + std::to_string(ext->connections) +
        ",\"servers\":[],\"timestamp\":\"" + stamp(ext->start_unix_ms) + "\",\"error\":" +
        (std::string(status) == "complete"
             ? "null"
             : "{\"code\":\"" + std::string(vl_error_name(ext->error_code)) + "\",\"message\":\"" +
                   ext->error_message + "\"}") +
        ",\"client_limited\":false,\"loaded_samples_ms\":[]";
  }
  return text + "}";
}

// kRunText below spells out these five texts again; change both together.
const Client kLisbon = make_client("203.0.113.7", "Example Fibre", "64500", "Lisbon", "PT");
// The run's members without the engine member before them and without the closing brace, so that a
// test can either close the object or let the extended members follow. It matches fields(&kLisbon,
// 10234, 5, "complete", 412.75, 8.5, 1.25).
const char kRunText[] =
    "\"download_mbps\":412.75,\"ping_ms\":8.5,\"jitter_ms\":1.25,\"duration_ms\":10234,"
    "\"client\":{\"ip\":\"203.0.113.7\",\"isp\":\"Example Fibre\",\"asn\":\"64500\","
    "\"city\":\"Lisbon\",\"country\":\"PT\"},\"target_count\":5,\"status\":\"complete\"";

TEST(ResultDocument, MemberOrderAndExactText) {
  EXPECT_EQ(build(fields(&kLisbon, 10234, 5, "complete", 412.75, 8.5, 1.25)),
            "{\"engine\":\"" + kEngineText + "\"," + kRunText + "}");
  // No client: empty texts, same members.
  std::optional<vltest::ResultDoc> d =
      vltest::parse_result(build(fields(nullptr, 1, 0, "error", 0.0, 0.0, 0.0)));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->keys, vltest::kRunKeys);
  // The joined text is empty only if all five are, so one comparison covers them.
  EXPECT_EQ(d->ip + d->isp + d->asn + d->city + d->country, "");
}

TEST(ResultDocument, ExtendedMembersFollowInOrder) {
  const Target servers[] = {make_target("Lisbon", "PT"), make_target("", ""),
                            make_target("Z\xc3\xbcrich", "CH")};
  ExtendedResult ext;
  ext.phase_mbps = 398.5;
  // This is 2^53 + 1, which a double cannot hold: a writer that went through one would print
  // 9007199254740992.
  ext.bytes = 9007199254740993ULL;
  ext.download_ms = 7500;
  ext.loaded_ping_ms = 12.25;
  ext.loaded_jitter_ms = 2.5;
  ext.loaded_samples = 17;
  ext.stop = "stable";
  ext.connections = 5;
  ext.servers = servers;
  ext.server_count = 3;
  ext.client_limited = true;
  ext.start_unix_ms = 1798186047123;     // 2026-12-25T08:07:27.123Z
  ext.error_code = VELOMET_ERR_NETWORK;  // not shown: the run completed
  ext.error_message = "ignored";
  // Latencies to the microsecond; the offsets as they are.
  const LoadedSample listed[] = {{1200, 0.554}, {1450, 12.3456789}, {1700, 3.0}, {0, 0.0004}};
  // The last offset is smaller than those before it and stays last in the expected text, so the
  // writer does not sort. Rounding to three decimals turns 12.3456789 into 12.346 and 0.0004 into
  // 0.0, still written as a real.
  ext.listed = listed;
  ext.listed_count = 4;
  ResultFields f = fields(&kLisbon, 10234, 5, "complete", 412.75, 8.5, 1.25);
  f.ext = &ext;
  const std::string want =
      "{\"engine\":\"" + kEngineText + "\"," + kRunText +
      ",\"download_mbps_phase\":398.5,\"download_bytes\":9007199254740993,\"download_ms\":7500,"
      "\"loaded_ping_ms\":12.25,\"loaded_jitter_ms\":2.5,\"loaded_samples\":17,"
      "\"stop\":\"stable\",\"connections\":5,\"servers\":[{\"city\":\"Lisbon\",\"country\":"
      "\"PT\"},{\"city\":\"\",\"country\":\"\"},{\"city\":\"Z\xc3\xbcrich\",\"country\":\"CH\"}],"
      "\"timestamp\":\"2026-12-25T08:07:27.123Z\",\"error\":null,\"client_limited\":true,"
      "\"loaded_samples_ms\":[[1200,0.554],[1450,12.346],[1700,3.0],[0,0.0]]}";
  EXPECT_EQ(build(f), want);
  // The document fits, so emitting it must store the very text the builder returned.
  vl_emit_result(f);
  EXPECT_EQ(velomet_result_json(), want);

  // Loaded latency off and no server: reals stay reals, the array stays.
  ExtendedResult none;
  // The other members keep their defaults. The status in `f` is still "complete" at this point, so
  // this stop word does not make the document a failed one.
  none.stop = "error";
  f.ext = &none;
  std::optional<vltest::ResultDoc> d = vltest::parse_result(build(f));
  ASSERT_TRUE(d);
  // Comparing the whole ordered list catches a missing, an extra and a moved member alike.
  std::vector<std::string> keys = vltest::kRunKeys;
  keys.insert(keys.end(), vltest::kExtendedKeys.begin(), vltest::kExtendedKeys.end());
  EXPECT_EQ(d->keys, keys);
  EXPECT_EQ(d->loaded_ping, 0.0);
  EXPECT_EQ(d->loaded_samples, 0);
  EXPECT_EQ(d->stop, "error");
  EXPECT_TRUE(d->servers.empty());
  EXPECT_TRUE(d->listed.empty());

  // A run that did not complete names its error.
  none.error_code = VELOMET_ERR_TLS;
  none.error_message = "Ping phase: all 1 probe requests failed [\"x\"]";
  f.status = "error";
  // Compares from the error member to the end of the text, so the members after it are pinned too,
  // and the quotes inside the message must come out escaped. If the member were missing, find
  // would give npos and substr would throw, which fails the test.
  EXPECT_EQ(build(f).substr(build(f).find(",\"error\":")),
            ",\"error\":{\"code\":\"tls\",\"message\":\"Ping phase: all 1 probe requests failed "
            "[\\\"x\\\"]\"},\"client_limited\":false,\"loaded_samples_ms\":[]}");
}

// Each member of a written document has the JSON type its row in the members' table names, for
// a complete run and for a failed one (whose "error" is an object).
TEST(ResultDocument, MembersHaveTheirTablesKinds) {
  const Target servers[] = {make_target("Lisbon", "PT")};
  ExtendedResult ext;
  // Every member measured, so that every row is written.
  ext.bufferbloat_grade = "B";
  ext.responsiveness = true;
  ext.rpm = 900.5;
  ext.rpm_class = "Fair";
  ext.rpm_confidence = "high";
  ext.probes = 12;
  ext.servers = servers;
  ext.server_count = 1;
  ext.error_code = VELOMET_ERR_NETWORK;
  ext.error_message = "Download phase: no byte";
  const LoadedSample listed[] = {{1250, 3.0}, {1500, 4.25}};  // 3.0 stays a real
  ext.listed = listed;
  ext.listed_count = 2;
  // The same `ext`, with its error code set, serves both rounds: the status alone decides whether
  // "error" is null or an object.
  for (const char *status : {"complete", "error"}) {
    SCOPED_TRACE(status);
    ResultFields f = fields(&kLisbon, 10, 1, status, 1.5, 2.5, 0.5);
    f.ext = &ext;
    const std::string text = build(f);
    JsonDoc doc(yyjson_read(text.data(), text.size(), 0));
    ASSERT_TRUE(doc);
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    // A missing or an extra member shows here, a wrong type in the loop below. A new optional row
    // in the table therefore needs its value set in `ext` above.
    ASSERT_EQ(yyjson_obj_size(root), static_cast<size_t>(VL_DOC_COUNT));
    for (int i = 0; i < VL_DOC_COUNT; i++) {
      const vl_doc_row *m = vl_doc_member(static_cast<vl_doc_id>(i));
      SCOPED_TRACE(m->key);
      // A key that is absent gives a null value, for which the type checks below return false, so
      // the failure is reported under that key's trace.
      yyjson_val *v = yyjson_obj_get(root, m->key);
      switch (m->kind) {
        case VL_KIND_TEXT:
          EXPECT_TRUE(yyjson_is_str(v));
          break;
        case VL_KIND_REAL:
          // The parser takes a number without a fraction or exponent as an integer, so a real
          // written as 3 instead of 3.0 fails here.
          EXPECT_TRUE(yyjson_is_real(v));
          break;
        case VL_KIND_SINT:
          // yyjson reads a non-negative integer as unsigned and a negative one as signed;
          // yyjson_is_int accepts both, while yyjson_is_uint below rejects a negative one.
          EXPECT_TRUE(yyjson_is_int(v));
          break;
        case VL_KIND_UINT:
          EXPECT_TRUE(yyjson_is_uint(v));
          break;
        case VL_KIND_BOOL:
          EXPECT_TRUE(yyjson_is_bool(v));
          break;
        case VL_KIND_CLIENT: {
          EXPECT_TRUE(yyjson_is_obj(v));
          std::vector<std::string> keys, want;
          size_t idx, max;
          yyjson_val *k, *x;
          yyjson_obj_foreach(v, idx, max, k, x) {
            EXPECT_TRUE(yyjson_is_str(x));
            keys.push_back(yyjson_get_str(k));
          }
// Turns the shared member list into the expected key names in list order, so a member added to
// that list is expected here without editing the test.
#define VL_KEY(key) want.push_back(#key);
          VL_CLIENT_MEMBERS(VL_KEY)
#undef VL_KEY
          EXPECT_EQ(keys, want);
          break;
        }
        case VL_KIND_SERVERS: {
          ASSERT_TRUE(yyjson_is_arr(v));
          // With an empty array this is null, the loop below runs zero times and the comparison of
          // the keys fails.
          yyjson_val *one = yyjson_arr_get_first(v);
          std::vector<std::string> keys, want;
          size_t idx, max;
          yyjson_val *k, *x;
          yyjson_obj_foreach(one, idx, max, k, x) {
            EXPECT_TRUE(yyjson_is_str(x));
            keys.push_back(yyjson_get_str(k));
          }
#define VL_KEY(key) want.push_back(#key);
          VL_SERVER_MEMBERS(VL_KEY)
#undef VL_KEY
          EXPECT_EQ(keys, want);
          break;
        }
        case VL_KIND_ERROR:
          EXPECT_TRUE(strcmp(status, "complete") == 0 ? yyjson_is_null(v) : yyjson_is_obj(v));
          break;
        case VL_KIND_SAMPLES: {
          ASSERT_TRUE(yyjson_is_arr(v));
          EXPECT_EQ(yyjson_arr_size(v), 2u);
          size_t idx, max;
          yyjson_val *pair;
          yyjson_arr_foreach(v, idx, max, pair) {
            // A pair is the offset, an integer, followed by the latency, a real; the size check
            // keeps a third element from going unnoticed.
            EXPECT_EQ(yyjson_arr_size(pair), 2u);
            EXPECT_TRUE(yyjson_is_int(yyjson_arr_get(pair, 0)));
            EXPECT_TRUE(yyjson_is_real(yyjson_arr_get(pair, 1)));
          }
          break;
        }
      }
    }
  }
}

TEST(ResultDocument, TimestampsAndErrorNames) {
  // The -1 case needs rounding down rather than towards zero: it is second -1 plus 999 ms, hence
  // 23:59:59.999 of the day before. 951782400999 splits into 951782400 s, the leap day of 2000,
  // and 999 ms.
  const struct {
    int64_t unix_ms;
    const char *text;
  } stamps[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1798186047123, "2026-12-25T08:07:27.123Z"},
      {951782400999, "2000-02-29T00:00:00.999Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      // Past the end of a 32-bit time_t.
      {2147483648000, "2038-01-19T03:14:08.000Z"},
      {4102444800001, "2100-01-01T00:00:00.001Z"},
  };
  for (const auto &c : stamps) EXPECT_EQ(stamp(c.unix_ms), c.text) << c.unix_ms;
  // These words are what the document writes as the error's "code", so renaming one changes the
  // output for whoever reads it.
  const struct {
    int code;
    const char *name;
  } names[] = {
      {VELOMET_ERR_NETWORK, "network"},   {VELOMET_ERR_TLS, "tls"},
      {VELOMET_ERR_REFUSED, "refused"},   {VELOMET_ERR_ANSWER, "answer"},
      {VELOMET_ERR_NO_DATA, "no_data"},   {VELOMET_ERR_CANCELLED, "cancelled"},
      {VELOMET_ERR_INTERNAL, "internal"}, {VELOMET_ERR_INIT, "init"},
      {VELOMET_ERR_BUSY, "busy"},         {VELOMET_ERR_INVALID_OPTIONS, "invalid_options"}};
  for (const auto &c : names) EXPECT_STREQ(vl_error_name(c.code), c.name) << c.code;
}

struct RealCase {
  double value;
  const char *text;
};

// The cases pin the form as well as the value: a whole number keeps its ".0", 1e-6 is written out
// while 1e-7 takes an exponent, and 0.1 + 0.2 needs 17 digits to read back as the same double.
TEST(ResultDocument, RealsAreShortestRoundTrip) {
  const RealCase cases[] = {
      {12.5, "12.5"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e-7, "1e-7"},
      {2.5e-7, "2.5e-7"},
      {1e21, "1e21"},
      {1e-6, "0.000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
  };
  for (const RealCase &c : cases) {
    std::string doc = build(fields(nullptr, 0, 0, "error", c.value, 0.0, 0.0));
    // The trailing comma pins the end of the number; without it 12.5 would also be found in 12.53.
    std::string want = std::string("\"download_mbps\":") + c.text + ",";
    EXPECT_NE(doc.find(want), std::string::npos) << c.text << " in " << doc;
    std::optional<vltest::ResultDoc> back = vltest::parse_result(doc);
    ASSERT_TRUE(back) << doc;
    EXPECT_EQ(back->download, c.value) << c.text;
    // 0.0 and -0.0 compare equal, so the sign has to be checked on its own.
    EXPECT_EQ(std::signbit(back->download), std::signbit(c.value)) << c.text;
  }
}

TEST(ResultDocument, IntegersArePlainDecimal) {
  // Covers zero, a negative value, and 2^53 + 1, which would lose its last digit if the duration
  // passed through a double.
  const int64_t durations[] = {0, 1, -5, 60123, 9007199254740993LL};
  for (int64_t d : durations) {
    std::string doc = build(fields(nullptr, d, 8, "complete", 1.0, 1.0, 1.0));
    EXPECT_NE(doc.find("\"duration_ms\":" + std::to_string(d) + ","), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"target_count\":8,"), std::string::npos) << doc;
    std::optional<vltest::ResultDoc> back = vltest::parse_result(doc);
    ASSERT_TRUE(back) << doc;
    EXPECT_EQ(back->duration, d);
  }
}

// `written` means two things: in StringEscapes it is the JSON text between the quotes, in
// ErrorMessagesAreAlwaysWritable the message after the document has been parsed back.
struct StringCase {
  const char *value;
  const char *written;
};

TEST(ResultDocument, StringEscapes) {
  const StringCase cases[] = {
      {"say \"hi\"", "say \\\"hi\\\""},
      {"back\\slash", "back\\\\slash"},
      {"a/b", "a/b"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\x01\x1f", "\\u0001\\u001F"},
      {"del\x7f", "del\x7f"},
      {"Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac", "Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac"},
  };
  for (const StringCase &c : cases) {
    const Client client = make_client("", "", "", c.value, "");
    std::string doc = build(fields(&client, 1, 1, "complete", 1.0, 1.0, 1.0));
    EXPECT_NE(doc.find(std::string("\"city\":\"") + c.written + "\""), std::string::npos) << doc;
    std::optional<vltest::ResultDoc> back = vltest::parse_result(doc);
    ASSERT_TRUE(back) << doc;
    // The search above checks the bytes written; this checks that a parser gets the original text
    // back from them.
    EXPECT_EQ(back->city, c.value);
  }
}

TEST(ResultDocument, UnwritableDocumentKeepsThePreviousOne) {
  const Client good = make_client("198.51.100.1", "isp", "1", "city", "NL");
  vl_emit_result(fields(&good, 1500, 3, "complete", 50.0, 4.0, 0.5));
  std::string stored = velomet_result_json();
  ASSERT_NE(stored.find("\"status\":\"complete\""), std::string::npos) << stored;

  const Client cut = make_client("198.51.100.1", "isp", "1", "ci\xc3", "NL");  // split character
  // Status and duration differ from the stored run, so an overwrite, even by the fallback text,
  // would show. A value the writer refuses leaves the previous document in place, unlike a failed
  // allocation, which stores the fallback (see WholeOrFallback).
  vl_emit_result(fields(&cut, 2000, 1, "error", 0.0, 0.0, 0.0));
  EXPECT_EQ(velomet_result_json(), stored);

  // JSON has no spelling for NaN or infinity, so such a rate makes the document unwritable just as
  // the split character does.
  vl_emit_result(
      fields(&good, 2000, 1, "error", std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0));
  EXPECT_EQ(velomet_result_json(), stored);
  vl_emit_result(
      fields(&good, 2000, 1, "error", std::numeric_limits<double>::infinity(), 0.0, 0.0));
  EXPECT_EQ(velomet_result_json(), stored);

  // A writable document replaces the stored one again, which shows that the comparisons above did
  // not hold merely because storing had stopped.
  vl_emit_result(fields(&good, 2000, 1, "error", 0.0, 0.0, 0.0));
  EXPECT_NE(std::string(velomet_result_json()).find("\"status\":\"error\""), std::string::npos);
}

using vltest::Budget;

// Emits `f` with the document's allocator limited to `left` allocations; returns how many
// were made.
int emit_with_budget(const ResultFields &f, int left) {
  // A negative `left` means no limit, which is how a test first counts the allocations that a
  // document needs.
  Budget budget;
  budget.left = left;
  const yyjson_alc alc = budget.alc();
  // The hook points at a local, so it must be set back to null before this function returns, or
  // the next document built would use a dead allocator.
  g_result_alc = &alc;
  vl_emit_result(f);
  g_result_alc = nullptr;
  return budget.used;
}

// Whichever allocation fails, the stored text is the whole document or the fallback, never a
// document with a member left out.
TEST(ResultDocument, WholeOrFallback) {
  const Target servers[] = {make_target("Lisbon", "PT"), make_target("Porto", "PT")};
  ExtendedResult ext;
  ext.stop = "max";
  ext.connections = 2;
  ext.servers = servers;
  ext.server_count = 2;
  ext.start_unix_ms = 1798186047123;
  ext.error_code = VELOMET_ERR_CANCELLED;
  ext.error_message = "Cancelled by user";
  const LoadedSample listed[] = {{2100, 14.5}, {2350, 16.25}};
  ext.listed = listed;
  ext.listed_count = 2;
  struct Case {
    const char *name;
    const ExtendedResult *ext;
  } const cases[] = {{"run document", nullptr}, {"run_ex document", &ext}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResultFields f = fields(&kLisbon, 4321, 2, "cancelled", 99.5, 3.0, 1.0);
    f.ext = c.ext;
    const std::string whole = build(f);
    // An unlimited emit gives the number of allocations, and the loop then fails each of them in
    // turn: with n granted, request n + 1 is refused.
    const int needed = emit_with_budget(f, -1);
    ASSERT_EQ(velomet_result_json(), whole);
    ASSERT_GE(needed, 2);  // the document itself and at least one pool
    for (int n = 0; n < needed; n++) {
      SCOPED_TRACE("allocations granted: " + std::to_string(n));
      f.duration_ms = 1000 + n;  // tells this emit's text from the one before
      emit_with_budget(f, n);
      // The fallback keeps this emit's duration, target count, status, stop word, connections and
      // error, so a failed allocation loses the measurements but not how the run ended.
      EXPECT_EQ(velomet_result_json(), fallback(f.duration_ms, 2, "cancelled", c.ext));
    }
    // Back to the duration that `whole` was built with. Granting exactly the counted number must
    // be enough, which shows that the count was neither too high nor too low.
    f.duration_ms = 4321;
    emit_with_budget(f, needed);
    EXPECT_EQ(velomet_result_json(), whole);
  }
}

// The error message is written whatever bytes it holds, in the document and in the fallback
// text: escaped, and as valid UTF-8 (an invalid byte would make the writer drop the document).
TEST(ResultDocument, ErrorMessagesAreAlwaysWritable) {
  // Each byte that is not part of valid UTF-8 becomes one question mark: a lone \xc3 gives one,
  // the three bytes \xed\xa0\x80 give three. Quotes, backslashes and control characters come back
  // unchanged, since they are only escaped.
  const StringCase cases[] = {
      {"HTTP fetch of https://a/\"b\\c\" failed", "HTTP fetch of https://a/\"b\\c\" failed"},
      {"tab\tand\x01", "tab\tand\x01"},
      {"bad \xff byte", "bad ? byte"},
      {"cut \xc3", "cut ?"},
      {"Z\xc3\xbcrich \xed\xa0\x80", "Z\xc3\xbcrich ???"},  // a surrogate is no character
  };
  for (const StringCase &c : cases) {
    SCOPED_TRACE(c.written);
    ExtendedResult ext;
    ext.error_code = VELOMET_ERR_ANSWER;
    ext.error_message = c.value;
    ResultFields f = fields(&kLisbon, 1, 1, "error", 0.0, 0.0, 0.0);
    f.ext = &ext;
    // A budget of 0 refuses the first allocation and so forces the fallback, which has to escape
    // the message without the writer's help.
    for (int budget : {-1, 0}) {  // the whole document, the fallback text
      emit_with_budget(f, budget);
      std::optional<vltest::ResultDoc> d = vltest::read_result();
      ASSERT_TRUE(d) << velomet_result_json();
      EXPECT_TRUE(d->error);
      EXPECT_EQ(d->error_code, "answer");
      EXPECT_EQ(d->error_message, c.written);
    }
  }
}

// Client texts of control characters take six bytes each in the document; eight servers with
// long cities then cannot all be written whole. The stored document still parses, fits, and
// keeps every client text and every server, with the servers' texts shortened; with the
// longest error message of control characters too, the message is shortened last.
TEST(ResultDocument, ServerTextsAreShortenedToFit) {
  const std::string ctl(kCitySize - 1, '\x01');
  const Client client =
      make_client(ctl.c_str(), ctl.c_str(), ctl.c_str(), ctl.c_str(), ctl.c_str());
  std::string city;
  while (city.size() + 2 < kCitySize) city += "\xc3\xa9";  // 63 two-byte characters
  const std::string country(kCountrySize - 1, 'C');
  std::vector<Target> servers;
  for (int i = 0; i < kMaxTargets; i++)
    servers.push_back(make_target(city.c_str(), country.c_str()));
  ExtendedResult ext;
  ext.stop = "stable";
  ext.bufferbloat_grade = "A+";
  // Every optional member, each real at its longest.
  ext.responsiveness = true;
  ext.rpm = ext.foreign_rpm = ext.loaded_rpm = 1.2345678901234567e-300;
  ext.tcp_ms = ext.tls_ms = ext.http_ms = ext.self_ms = 1.2345678901234567e-300;
  ext.rpm_class = "Excellent";
  ext.rpm_confidence = "medium";
  ext.probes = 2147483647;
  ext.connections = 8;
  ext.servers = servers.data();
  ext.server_count = kMaxTargets;
  ResultFields f = fields(&client, 30000, kMaxTargets, "complete", 1.0, 1.0, 1.0);
  f.ext = &ext;

  bool no_doc = true;
  JsonText full = vl_build_result(f, kCitySize, &no_doc);
  ASSERT_TRUE(full);
  // Stored texts are strictly shorter than kResultSize, so a length equal to it already counts as
  // too long. If a size constant grows, this stops the test instead of letting it pass without any
  // shortening.
  ASSERT_GE(strlen(full.get()), kResultSize);  // the case this test is about

  vl_emit_result(f);
  const std::string stored = velomet_result_json();
  EXPECT_LT(stored.size(), kResultSize);
  std::optional<vltest::ResultDoc> d = vltest::parse_result(stored);
  ASSERT_TRUE(d) << stored;
  EXPECT_EQ(d->duration, 30000);
  // Compared with the struct's array and not with `ctl`, because the arrays differ in size and may
  // hold less than `ctl`.
  EXPECT_EQ(d->ip, std::string(client.ip));
  EXPECT_EQ(d->isp, std::string(client.isp));
  EXPECT_EQ(d->asn, std::string(client.asn));
  EXPECT_EQ(d->city, std::string(client.city));
  EXPECT_EQ(d->country, std::string(client.country));
  ASSERT_EQ(d->servers.size(), static_cast<size_t>(kMaxTargets));
  // Each city must be a non-empty, strictly shorter prefix of the original, while a country may
  // also stay whole. The city is made of two-byte characters, so a cut inside one would leave text
  // that the writer refuses.
  for (const vltest::ResultServer &s : d->servers) {
    EXPECT_FALSE(s.city.empty());
    EXPECT_LT(s.city.size(), city.size());
    EXPECT_EQ(city.compare(0, s.city.size(), s.city), 0) << s.city;
    EXPECT_EQ(country.compare(0, s.country.size(), s.country), 0) << s.country;
  }
  EXPECT_FALSE(d->error);

  // Control characters again take six bytes each when escaped, which makes this the costliest
  // message of its length. `ext` keeps only the pointer, so the string must outlive the emit
  // below.
  const std::string message(kErrorSize - 1, '\x02');
  ext.error_code = VELOMET_ERR_NETWORK;
  ext.error_message = message.c_str();
  f.status = "error";
  vl_emit_result(f);
  const std::string worst = velomet_result_json();
  EXPECT_LT(worst.size(), kResultSize);
  d = vltest::parse_result(worst);
  ASSERT_TRUE(d) << worst;
  EXPECT_EQ(d->status, "error");
  EXPECT_EQ(d->ip, std::string(client.ip));
  EXPECT_EQ(d->country, std::string(client.country));
  EXPECT_EQ(d->servers.size(), static_cast<size_t>(kMaxTargets));
  EXPECT_EQ(d->error_code, "network");
  EXPECT_FALSE(d->error_message.empty());
  EXPECT_LT(d->error_message.size(), message.size());
  EXPECT_EQ(message.compare(0, d->error_message.size(), d->error_message), 0);
}

// The longest listed samples a run can give: its setup takes at most 14 s and the download
// phase 60 s, a sample no longer than the phase.
std::vector<LoadedSample> longest_samples() {
  // Subtracting whole numbers makes the samples distinct while the digits stay as many, 73999 then
  // 73998 and 59999.987 then 59998.987, so none is shorter in the document.
  std::vector<LoadedSample> s;
  for (int i = 0; i < kListedSamples; i++) s.push_back({73999 - i, 59999.987 - i});
  return s;
}

// `ext` and `f` point into the other members, so an instance must stay where it was constructed: a
// copy would still refer to the original's client, servers, samples and message.
struct LongestRun {
  std::string text = std::string(kCitySize - 1, 'x');
  std::string country = std::string(kCountrySize - 1, 'C');
  std::string message = std::string(kErrorSize - 1, 'm');
  std::vector<Target> servers;
  std::vector<LoadedSample> samples = longest_samples();
  Client client;
  ExtendedResult ext;
  ResultFields f;
  // Client texts starting with `escaped` control characters, all at their longest.
  explicit LongestRun(size_t escaped = 0) {
    // Replaces the first characters and keeps the length, so each control character adds five
    // bytes to the document. `escaped` must not exceed the length of `text`, or substr throws.
    const std::string odd = std::string(escaped, '\x01') + text.substr(escaped);
    client = make_client(odd.c_str(), odd.c_str(), std::string(kClientAsnSize - 1, '9').c_str(),
                         odd.c_str(), country.c_str());
    for (int i = 0; i < kMaxTargets; i++)
      servers.push_back(make_target(text.c_str(), country.c_str()));
    ext.stop = "cancelled";
    ext.connections = 8;
    // Taken after the loop, because push_back may move the vector's storage.
    ext.servers = servers.data();
    ext.server_count = kMaxTargets;
    // Four samples a second over 60 seconds. This count is a member of its own and does not have
    // to match the number listed.
    ext.loaded_samples = 240;
    ext.listed = samples.data();
    ext.listed_count = kListedSamples;
    ext.error_code = VELOMET_ERR_CANCELLED;
    ext.error_message = message.c_str();
    f = fields(&client, 73999, kMaxTargets, "cancelled", 1.0, 1.0, 1.0);
    f.ext = &ext;
  }
};

// With every text at its longest (without escapes), all the samples are listed and nothing is
// shortened: the document as built is stored.
TEST(ResultDocument, ListedSamplesFitBesideTheLongestTexts) {
  LongestRun run;
  const std::string whole = build(run.f);
  vl_emit_result(run.f);
  // Equal to the direct build, so neither the samples nor the texts were reduced on the way to
  // being stored.
  EXPECT_EQ(velomet_result_json(), whole);
  EXPECT_LT(whole.size(), kResultSize);
  std::optional<vltest::ResultDoc> d = vltest::parse_result(whole);
  ASSERT_TRUE(d) << whole;
  EXPECT_EQ(d->keys.back(), "loaded_samples_ms");
  ASSERT_EQ(d->listed.size(), static_cast<size_t>(kListedSamples));
  EXPECT_EQ(d->listed.front(), std::make_pair(int64_t{73999}, 59999.987));
  for (const vltest::ResultServer &s : d->servers) EXPECT_EQ(s.city, run.text);
  EXPECT_EQ(d->error_message, run.message);
}

// Client texts that leave too little room cost listed samples first: the servers' texts are
// shortened only once none is left, and what is listed is as many as fit (halving), spread
// evenly over those taken.
TEST(ResultDocument, ListedSamplesGiveWayFirst) {
  // Collects the outcome of each round. The check at the end demands all three, so if a size
  // constant changes and one no longer occurs, the character counts in the loop need new values.
  std::set<std::string> seen;
  for (size_t escaped : {0, 40, 127}) {
    SCOPED_TRACE("control characters: " + std::to_string(escaped));
    LongestRun run(escaped);
    vl_emit_result(run.f);
    const std::string stored = velomet_result_json();
    EXPECT_LT(stored.size(), kResultSize);
    std::optional<vltest::ResultDoc> d = vltest::parse_result(stored);
    ASSERT_TRUE(d) << stored;
    EXPECT_EQ(d->isp, std::string(run.client.isp));
    ASSERT_EQ(d->servers.size(), static_cast<size_t>(kMaxTargets));
    const bool shortened = d->servers[0].city != run.text;
    const int k = static_cast<int>(d->listed.size());
    if (shortened) {
      EXPECT_EQ(k, 0);
    }
    // Shows that the list is not shorter than it had to be: the next larger step, twice k, or one
    // sample when none is left, must not fit with the servers' and error texts at full length.
    // With 16 listed, for example, 32 must be too many.
    if (k < kListedSamples) {
      bool no_doc = true;
      JsonText more = vl_build_result(run.f, kCitySize, &no_doc, kErrorSize - 1, k ? 2 * k : 1);
      ASSERT_TRUE(more);
      EXPECT_GE(strlen(more.get()), kResultSize);
    }
    for (int i = 0; i < k; i++) {
      // The listed samples must be the ones vl_spread_index picks from the full list, not simply
      // the first k.
      const LoadedSample &s = run.samples[vl_spread_index(i, kListedSamples, k)];
      EXPECT_EQ(d->listed[i], std::make_pair(s.at_ms, s.ms)) << i;
    }
    seen.insert(shortened ? "servers shortened" : k == kListedSamples ? "whole" : "fewer");
  }
  EXPECT_EQ(seen, (std::set<std::string>{"whole", "fewer", "servers shortened"}));
}

// A phase that took more samples than are listed lists them spread over it, from the first;
// fewer are listed as they are. Offsets count from the run's start.
TEST(ResultDocument, SamplesListedOfAPhase) {
  // No sample, fewer than the list holds, counts around its limit, and the 240 of the longest
  // phase.
  for (int n : {0, 3, 64, 65, 240}) {
    SCOPED_TRACE(n);
    std::vector<double> at, ms;
    for (int i = 0; i < n; i++) {
      at.push_back(100.0 + 4.5 + 0.25 * i);  // the download started 4.5 s into the run
      ms.push_back(10.0 + i);
    }
    LoadedSample out[kListedSamples];
    // Times go in as seconds on a clock where the run started at 100.0 and come out as
    // milliseconds since then: 104.5 gives 4500 and the next sample, at 104.75, gives 4750.
    const int k = vl_list_samples(at.data(), ms.data(), n, 100.0, out);
    ASSERT_EQ(k, std::min(n, kListedSamples));
    for (int i = 0; i < k; i++) {
      const int j = n <= kListedSamples ? i : vl_spread_index(i, n, k);
      EXPECT_EQ(out[i].at_ms, 4500 + 250 * j) << i;
      EXPECT_EQ(out[i].ms, 10.0 + j) << i;
    }
    if (n > kListedSamples) {
      // With 240 samples and a list of 64 the bound is 10 + 239 - 3 - 1 = 245, so the last one
      // listed is among the final few and the tail of the phase is not dropped.
      EXPECT_GE(out[k - 1].ms, 10.0 + n - 1 - n / kListedSamples - 1);  // near the phase's end
    }
  }
}

TEST(ResultDocument, SpreadIndicesCoverThePhase) {
  for (int n : {1, 2, 63, 64, 65, 130, 240}) {
    for (int k : {1, 2, 32, 64}) {
      // More picks than samples would have to repeat an index, so such pairs are left out.
      if (k > n) continue;
      SCOPED_TRACE(std::to_string(k) + " of " + std::to_string(n));
      EXPECT_EQ(vl_spread_index(0, n, k), 0);
      for (int i = 1; i < k; i++) {
        // Neighbouring picks differ by n / k rounded down or by one more: for 64 of 130 the steps
        // are 2 or 3. As k is at most n, a step is at least 1 and no sample is picked twice.
        const int step = vl_spread_index(i, n, k) - vl_spread_index(i - 1, n, k);
        EXPECT_GE(step, n / k);
        EXPECT_LE(step, n / k + 1);
      }
      EXPECT_LT(vl_spread_index(k - 1, n, k), n);
      // (n + k - 1) / k is n / k rounded up, the widest gap allowed at the end: for 64 of 130 it
      // is 3, so the last index must be 127 or later.
      EXPECT_GE(vl_spread_index(k - 1, n, k), n - (n + k - 1) / k);
    }
  }
}

}  // namespace
