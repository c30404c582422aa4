// The API answer parser: which answers give targets, which client fields they overwrite, and
// what an unusable answer leaves behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velomet_internal.h"

using namespace velomet;

namespace {

struct Fields {
  std::string ip, isp, asn, city, country;
};

Fields read_fields() {
  return {g_client_ip, g_client_isp, g_client_asn, g_client_city, g_client_country};
}

// Every case starts from the same earlier state: two targets and full client fields.
void seed_state() {
  vl_copy(g_client_ip, sizeof g_client_ip, "old-ip");
  vl_copy(g_client_isp, sizeof g_client_isp, "old-isp");
  vl_copy(g_client_asn, sizeof g_client_asn, "old-asn");
  vl_copy(g_client_city, sizeof g_client_city, "old-city");
  vl_copy(g_client_country, sizeof g_client_country, "old-cc");
  vl_copy(g_targets[0], kTargetSize, "https://old/0");
  vl_copy(g_targets[1], kTargetSize, "https://old/1");
  g_target_count = 2;
  g_last_error[0] = '\0';
}

std::string targets_json(int n) {
  std::string s = "[";
  for (int i = 0; i < n; i++) {
    if (i) s += ",";
    s += "{\"url\":\"https://t/" + std::to_string(i) + "\"}";
  }
  return s + "]";
}

const Fields kOld = {"old-ip", "old-isp", "old-asn", "old-city", "old-cc"};
const Fields kNew = {"203.0.113.7", "Example Fibre", "64500", "Lisbon", "PT"};
const std::string kClient =
    "\"client\":{\"ip\":\"203.0.113.7\",\"isp\":\"Example Fibre\",\"asn\":\"64500\","
    "\"location\":{\"city\":\"Lisbon\",\"country\":\"PT\"}}";
const std::string kOneTarget = "\"targets\":[{\"url\":\"https://t/0\"}]";

struct ParseCase {
  const char *name;
  std::string text;
  int result;
  const char *error;
  std::vector<std::string> targets;  // expected leading entries; count is its size
  Fields fields;
};

const char *kNotJson = "API response is not valid JSON";
const char *kNoRoot = "API JSON: missing root object";
const char *kNoTargets = "API JSON: no usable OCA targets";
const std::vector<std::string> kOldTargets = {"https://old/0", "https://old/1"};

std::vector<ParseCase> cases() {
  std::vector<std::string> eight;
  for (int i = 0; i < 8; i++) eight.push_back("https://t/" + std::to_string(i));
  return {
      {"full answer", "{" + kClient + "," + kOneTarget + "}", 0, "", {"https://t/0"}, kNew},
      {"no client keeps fields", "{" + kOneTarget + "}", 0, "", {"https://t/0"}, kOld},
      {"client not an object", "{\"client\":[1]," + kOneTarget + "}", 0, "", {"https://t/0"}, kOld},
      {"twelve targets, first eight", "{\"targets\":" + targets_json(12) + "}", 0, "", eight, kOld},
      {"non-object elements skipped",
       "{\"targets\":[\"https://s\",7,null,{\"url\":\"\"},{\"url\":5},{\"name\":\"x\"},"
       "{\"url\":\"https://t/0\"}]}",
       0,
       "",
       {"https://t/0"},
       kOld},
      {"asn as a number",
       "{\"client\":{\"ip\":\"1.2.3.4\",\"isp\":\"I\",\"asn\":64500}," + kOneTarget + "}",
       0,
       "",
       {"https://t/0"},
       {"1.2.3.4", "I", "", "old-city", "old-cc"}},
      {"only ip",
       "{\"client\":{\"ip\":\"1.2.3.4\"}," + kOneTarget + "}",
       0,
       "",
       {"https://t/0"},
       {"1.2.3.4", "", "", "old-city", "old-cc"}},
      {"location without strings",
       "{\"client\":{\"ip\":\"a\",\"location\":{\"city\":1}}," + kOneTarget + "}",
       0,
       "",
       {"https://t/0"},
       {"a", "", "", "", ""}},
      {"empty targets keeps client writes",
       "{" + kClient + ",\"targets\":[]}",
       -1,
       kNoTargets,
       {},
       kNew},
      {"targets as object", "{\"targets\":{\"url\":\"https://t/0\"}}", -1, kNoTargets, {}, kOld},
      {"first of duplicate keys wins",
       "{\"targets\":[],\"targets\":[{\"url\":\"https://t/0\"}]}",
       -1,
       kNoTargets,
       {},
       kOld},
      {"duplicate url keys",
       "{\"targets\":[{\"url\":\"https://a\",\"url\":\"https://b\"}]}",
       0,
       "",
       {"https://a"},
       kOld},
      {"escaped key",
       "{\"targets\":[{\"\\u0075rl\":\"https://t/0\"}]}",
       0,
       "",
       {"https://t/0"},
       kOld},
      {"key with escaped NUL is another key",
       "{\"targets\":[{\"url\\u0000\":\"https://t/0\"}]}",
       -1,
       kNoTargets,
       {},
       kOld},
      {"value cut at escaped NUL",
       "{\"targets\":[{\"url\":\"https://a\\u0000b\"}]}",
       0,
       "",
       {"https://a"},
       kOld},
      {"array root", "[\"https://t/0\"]", -1, kNoRoot, kOldTargets, kOld},
      {"string root", "\"x\"", -1, kNoRoot, kOldTargets, kOld},
      {"trailing text", "{" + kOneTarget + "} x", -1, kNotJson, kOldTargets, kOld},
      {"byte order mark", "\xef\xbb\xbf{" + kOneTarget + "}", -1, kNotJson, kOldTargets, kOld},
      {"empty", "", -1, kNotJson, kOldTargets, kOld},
      {"html error page", "<html><body>500</body></html>", -1, kNotJson, kOldTargets, kOld},
      {"trailing comma", "{" + kOneTarget + ",}", -1, kNotJson, kOldTargets, kOld},
  };
}

TEST(ParseApi, Table) {
  for (const ParseCase &c : cases()) {
    SCOPED_TRACE(c.name);
    seed_state();
    EXPECT_EQ(vl_parse_api(c.text.c_str()), c.result);
    EXPECT_STREQ(g_last_error, c.error);
    ASSERT_EQ(g_target_count, static_cast<int>(c.targets.size()));
    for (size_t i = 0; i < c.targets.size(); i++) EXPECT_EQ(g_targets[i], c.targets[i]);
    Fields got = read_fields();
    EXPECT_EQ(got.ip, c.fields.ip);
    EXPECT_EQ(got.isp, c.fields.isp);
    EXPECT_EQ(got.asn, c.fields.asn);
    EXPECT_EQ(got.city, c.fields.city);
    EXPECT_EQ(got.country, c.fields.country);
  }
}

TEST(ParseApi, NullTextIsEmpty) {
  seed_state();
  EXPECT_EQ(vl_parse_api(nullptr), -1);
  EXPECT_STREQ(g_last_error, kNotJson);
  EXPECT_EQ(g_target_count, 2);
}

TEST(ParseApi, LongUrlIsCutToItsFirst1023Bytes) {
  std::string url = "https://t/" + std::string(1500, 'a');
  seed_state();
  ASSERT_EQ(vl_parse_api(("{\"targets\":[{\"url\":\"" + url + "\"}]}").c_str()), 0);
  EXPECT_EQ(std::string(g_targets[0]), url.substr(0, 1023));
}

TEST(ParseApi, ClientFieldsAreCutOnACharacterBoundary) {
  // 65 two-byte characters are 130 bytes; 127 bytes would split the 64th.
  std::string city;
  for (int i = 0; i < 65; i++) city += "\xc3\xa9";
  std::string country = "\xe6\x97\xa5\xe6\x9c\xac\xe5\x9b\xbd\xe6\x97\xa5\xe6\x9c\xac\xe5\x9b\xbd";
  seed_state();
  ASSERT_EQ(vl_parse_api(("{\"client\":{\"location\":{\"city\":\"" + city + "\",\"country\":\"" +
                          country + "\"}}," + kOneTarget + "}")
                             .c_str()),
            0);
  EXPECT_EQ(std::string(g_client_city), city.substr(0, 126));
  EXPECT_EQ(std::string(g_client_country), country.substr(0, 15));  // five whole characters

  // The result document can still be written after such a cut.
  vl_emit_result(1, 1, "complete", 1.0, 1.0, 1.0);
  EXPECT_NE(std::string(velomet_result_json()).find(city.substr(0, 126)), std::string::npos);
}

TEST(Utf8Prefix, Boundaries) {
  struct Case {
    std::string text;
    size_t limit, want;
  } const table[] = {
      {"abc", 5, 3},
      {"abcdef", 4, 4},
      {"ab\xc3\xa9", 3, 2},                // cut would split é
      {"ab\xc3\xa9", 4, 4},                // fits whole
      {"\xe2\x82\xac\xe2\x82\xac", 5, 3},  // second € split
      {"\xf0\x9f\x98\x80z", 3, 0},         // a four-byte character that cannot fit
      {"\xf0\x9f\x98\x80z", 4, 4},
  };
  for (const Case &c : table) {
    EXPECT_EQ(vl_utf8_prefix(c.text.data(), c.text.size(), c.limit), c.want) << c.text;
  }
}

}  // namespace
