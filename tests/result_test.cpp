// The result document: exact text of the writer's numbers and strings, member order, and what
// stays in the buffer when a document cannot be written.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "handles.h"
#include "velomet_internal.h"

using namespace velomet;

namespace {

struct Client {
  const char *ip, *isp, *asn, *city, *country;
};

void set_client(const Client &c) {
  vl_copy(g_client_ip, sizeof g_client_ip, c.ip);
  vl_copy(g_client_isp, sizeof g_client_isp, c.isp);
  vl_copy(g_client_asn, sizeof g_client_asn, c.asn);
  vl_copy(g_client_city, sizeof g_client_city, c.city);
  vl_copy(g_client_country, sizeof g_client_country, c.country);
}

std::string build(int64_t duration, int count, const char *status, double dl, double ping,
                  double jitter) {
  bool no_doc = true;
  char *text = vl_build_result(duration, count, status, dl, ping, jitter, &no_doc);
  EXPECT_FALSE(no_doc);
  std::string out = text ? text : "";
  free(text);
  return out;
}

TEST(ResultDocument, MemberOrderAndExactText) {
  set_client({"203.0.113.7", "Example Fibre", "64500", "Lisbon", "PT"});
  EXPECT_EQ(build(10234, 5, "complete", 412.75, 8.5, 1.25),
            "{\"engine\":\"fast.com\",\"download_mbps\":412.75,\"ping_ms\":8.5,\"jitter_ms\":1.25,"
            "\"duration_ms\":10234,\"client\":{\"ip\":\"203.0.113.7\",\"isp\":\"Example Fibre\","
            "\"asn\":\"64500\",\"city\":\"Lisbon\",\"country\":\"PT\"},\"target_count\":5,"
            "\"status\":\"complete\"}");
}

struct RealCase {
  double value;
  const char *text;
};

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
  set_client({"", "", "", "", ""});
  for (const RealCase &c : cases) {
    std::string doc = build(0, 0, "error", c.value, 0.0, 0.0);
    std::string want = std::string("\"download_mbps\":") + c.text + ",";
    EXPECT_NE(doc.find(want), std::string::npos) << c.text << " in " << doc;
    JsonDoc back(yyjson_read(doc.c_str(), doc.size(), 0));
    ASSERT_TRUE(back);
    double read = yyjson_get_real(yyjson_obj_get(yyjson_doc_get_root(back.get()), "download_mbps"));
    EXPECT_EQ(read, c.value) << c.text;
    EXPECT_EQ(std::signbit(read), std::signbit(c.value)) << c.text;
  }
}

TEST(ResultDocument, IntegersArePlainDecimal) {
  const int64_t durations[] = {0, 1, -5, 60123, 9007199254740993LL};
  for (int64_t d : durations) {
    std::string doc = build(d, 8, "complete", 1.0, 1.0, 1.0);
    EXPECT_NE(doc.find("\"duration_ms\":" + std::to_string(d) + ","), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"target_count\":8,"), std::string::npos) << doc;
    JsonDoc back(yyjson_read(doc.c_str(), doc.size(), 0));
    ASSERT_TRUE(back);
    EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(yyjson_doc_get_root(back.get()), "duration_ms")), d);
  }
}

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
    set_client({"", "", "", c.value, ""});
    std::string doc = build(1, 1, "complete", 1.0, 1.0, 1.0);
    EXPECT_NE(doc.find(std::string("\"city\":\"") + c.written + "\""), std::string::npos) << doc;
    JsonDoc back(yyjson_read(doc.c_str(), doc.size(), 0));
    ASSERT_TRUE(back) << doc;
    yyjson_val *client = yyjson_obj_get(yyjson_doc_get_root(back.get()), "client");
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(client, "city")), c.value);
  }
}

TEST(ResultDocument, UnwritableDocumentKeepsThePreviousOne) {
  set_client({"198.51.100.1", "isp", "1", "city", "NL"});
  vl_emit_result(1500, 3, "complete", 50.0, 4.0, 0.5);
  std::string stored = velomet_result_json();
  ASSERT_NE(stored.find("\"status\":\"complete\""), std::string::npos) << stored;

  set_client({"198.51.100.1", "isp", "1", "ci\xc3", "NL"});  // cut inside a character
  vl_emit_result(2000, 1, "error", 0.0, 0.0, 0.0);
  EXPECT_EQ(velomet_result_json(), stored);

  set_client({"198.51.100.1", "isp", "1", "city", "NL"});
  vl_emit_result(2000, 1, "error", std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0);
  EXPECT_EQ(velomet_result_json(), stored);
  vl_emit_result(2000, 1, "error", std::numeric_limits<double>::infinity(), 0.0, 0.0);
  EXPECT_EQ(velomet_result_json(), stored);

  vl_emit_result(2000, 1, "error", 0.0, 0.0, 0.0);
  EXPECT_NE(std::string(velomet_result_json()).find("\"status\":\"error\""), std::string::npos);
}

void *no_malloc(void *, size_t) { return nullptr; }
void *no_realloc(void *, void *, size_t, size_t) { return nullptr; }
void no_free(void *, void *) {}

TEST(ResultDocument, FallbackWhenNoDocumentCanBeCreated) {
  set_client({"198.51.100.1", "isp", "1", "city", "NL"});
  const yyjson_alc broke = {no_malloc, no_realloc, no_free, nullptr};
  g_result_alc = &broke;
  vl_emit_result(4321, 2, "cancelled", 99.5, 3.0, 1.0);
  g_result_alc = nullptr;
  EXPECT_STREQ(velomet_result_json(),
               "{\"engine\":\"fast.com\",\"download_mbps\":0.00,\"ping_ms\":0.00,"
               "\"jitter_ms\":0.00,\"duration_ms\":4321,\"client\":{\"ip\":\"\",\"isp\":\"\","
               "\"asn\":\"\",\"city\":\"\",\"country\":\"\"},\"target_count\":2,"
               "\"status\":\"cancelled\"}");
}

}  // namespace
