// The API answer parser: which answers give targets, which client and location fields they
// overwrite, and what an unusable answer leaves behind.
#include "parse.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "budget_alc.h"
#include "result.h"
#include "seam.h"
#include "state.h"
#include "util.h"

using namespace velomet;

namespace {

// The order ip, isp, asn, city, country is relied on by position: read_fields, kOld, kNew and the
// rows of cases() all fill it with plain brace lists, so moving a member silently swaps
// expectations.
struct Fields {
  std::string ip, isp, asn, city, country;
};

// Copies the client's character arrays into strings, each up to its first NUL, so that a case can
// compare contents after the parse without caring what lies behind the terminator.
Fields read_fields(const Discovery &d) {
  return {d.client.ip, d.client.isp, d.client.asn, d.client.city, d.client.country};
}

// An empty city or country here is a real expectation, not a wildcard: the Table test compares all
// three strings.
struct Want {
  std::string url, city, country;
};

// The sizeof bounds work because the target's members are arrays; they would measure a pointer if
// these became pointers.
void set_target(Target &t, const char *url, const char *city, const char *country) {
  vl_copy(t.url, sizeof t.url, url);
  vl_copy(t.city, sizeof t.city, city);
  vl_copy(t.country, sizeof t.country, country);
}

// Every case starts from the same earlier state: two located targets and full client fields.
Discovery seeded() {
  Discovery d{};
  vl_copy(d.client.ip, sizeof d.client.ip, "old-ip");
  vl_copy(d.client.isp, sizeof d.client.isp, "old-isp");
  vl_copy(d.client.asn, sizeof d.client.asn, "old-asn");
  vl_copy(d.client.city, sizeof d.client.city, "old-city");
  vl_copy(d.client.country, sizeof d.client.country, "old-cc");
  // Both targets have a city and a country so that leftovers show: an answer whose first target
  // has no location must turn "Old City" into an empty string, not merely replace the url.
  set_target(d.targets[0], "https://old/0", "Old City", "OC");
  set_target(d.targets[1], "https://old/1", "Old Town", "OT");
  d.count = 2;
  // The last error outlives a single parse. Clearing it here keeps a row that expects "" and kOk
  // independent of the failing row before it.
  clear_last_error();
  return d;
}

std::string targets_json(int n) {
  std::string s = "[";
  for (int i = 0; i < n; i++) {
    if (i) s += ",";
    s += "{\"url\":\"https://t/" + std::to_string(i) + "\"}";
  }
  return s + "]";
}

// Both arguments go into the text unescaped. The location is raw JSON, so a caller passes an
// object or a string with its own quotes; an empty one leaves the key out altogether.
std::string one_target(const std::string &url, const std::string &location = "") {
  return "{\"targets\":[{\"url\":\"" + url + "\"" +
         (location.empty() ? "" : ",\"location\":" + location) + "}]}";
}

// Must mirror the client strings written by seeded(); rows use it to say that the parse left the
// client alone.
const Fields kOld = {"old-ip", "old-isp", "old-asn", "old-city", "old-cc"};
// The values spelled out in kClient below, in the order of Fields; the two have to be changed
// together.
const Fields kNew = {"203.0.113.7", "Example Fibre", "64500", "Lisbon", "PT"};
const std::string kClient =
    "\"client\":{\"ip\":\"203.0.113.7\",\"isp\":\"Example Fibre\",\"asn\":\"64500\","
    "\"location\":{\"city\":\"Lisbon\",\"country\":\"PT\"}}";
// Like kClient, a bare member without the outer braces, so that rows can join them with commas or
// add a fault such as a trailing comma.
const std::string kOneTarget = "\"targets\":[{\"url\":\"https://t/0\"}]";
const std::vector<Want> kT0 = {{"https://t/0", "", ""}};

struct ParseCase {
  const char *name;
  std::string text;
  int result;
  // Compared as a whole string, so a success row gives "" and not a null pointer.
  const char *error;
  int code;
  std::vector<Want> targets;  // expected leading entries; count is its size
  Fields fields;
};

const char *kNotJson = "API response is not valid JSON";
const char *kNoRoot = "API JSON: missing root object";
// Unlike the two errors above, this one comes after the old targets are dropped: its rows expect a
// count of 0, and client fields already read from the answer stay written. The other two leave
// both targets and client as they were.
const char *kNoTargets = "API JSON: no usable OCA targets";
constexpr int kOk = VELOMET_ERR_NONE;
constexpr int kBad = VELOMET_ERR_ANSWER;
// The same two targets as in seeded(), expected wherever the text is rejected before its targets
// are looked at.
const std::vector<Want> kOldTargets = {{"https://old/0", "Old City", "OC"},
                                       {"https://old/1", "Old Town", "OT"}};

std::vector<ParseCase> cases() {
  std::vector<Want> eight;
  // Numbers 0 to 7 in the form targets_json writes, so a row offering twelve targets also checks
  // that the first eight are kept in their order.
  for (int i = 0; i < 8; i++) eight.push_back({"https://t/" + std::to_string(i), "", ""});
  // URLs of exactly 1023 and 1024 bytes.
  const std::string url1023 = "https://t/" + std::string(1023 - 10, 'a');
  // One byte past the longest url that is taken. Its row puts a good target behind it, which must
  // then land in slot 0.
  const std::string url1024 = url1023 + "b";
  return {
      {"full answer", "{" + kClient + "," + kOneTarget + "}", 0, "", kOk, kT0, kNew},
      {"no client keeps fields", "{" + kOneTarget + "}", 0, "", kOk, kT0, kOld},
      {"client not an object", "{\"client\":[1]," + kOneTarget + "}", 0, "", kOk, kT0, kOld},
      {"twelve targets, first eight", "{\"targets\":" + targets_json(12) + "}", 0, "", kOk, eight,
       kOld},
      {"non-object elements skipped",
       "{\"targets\":[\"https://s\",7,null,{\"url\":\"\"},{\"url\":5},{\"name\":\"x\"},"
       "{\"url\":\"https://t/0\"}]}",
       0, "", kOk, kT0, kOld},
      {"asn as a number",
       "{\"client\":{\"ip\":\"1.2.3.4\",\"isp\":\"I\",\"asn\":64500}," + kOneTarget + "}",
       0,
       "",
       kOk,
       kT0,
       {"1.2.3.4", "I", "", "old-city", "old-cc"}},
      {"only ip",
       "{\"client\":{\"ip\":\"1.2.3.4\"}," + kOneTarget + "}",
       0,
       "",
       kOk,
       kT0,
       {"1.2.3.4", "", "", "old-city", "old-cc"}},
      {"location without strings",
       "{\"client\":{\"ip\":\"a\",\"location\":{\"city\":1}}," + kOneTarget + "}",
       0,
       "",
       kOk,
       kT0,
       {"a", "", "", "", ""}},
      {"empty targets keeps client writes",
       "{" + kClient + ",\"targets\":[]}",
       -1,
       kNoTargets,
       kBad,
       {},
       kNew},
      {"targets as object",
       "{\"targets\":{\"url\":\"https://t/0\"}}",
       -1,
       kNoTargets,
       kBad,
       {},
       kOld},
      {"first of duplicate keys wins",
       "{\"targets\":[],\"targets\":[{\"url\":\"https://t/0\"}]}",
       -1,
       kNoTargets,
       kBad,
       {},
       kOld},
      {"duplicate url keys",
       "{\"targets\":[{\"url\":\"https://a\",\"url\":\"https://b\"}]}",
       0,
       "",
       kOk,
       {{"https://a", "", ""}},
       kOld},
      {"escaped key", "{\"targets\":[{\"\\u0075rl\":\"https://t/0\"}]}", 0, "", kOk, kT0, kOld},
      {"key with escaped NUL is another key",
       "{\"targets\":[{\"url\\u0000\":\"https://t/0\"}]}",
       -1,
       kNoTargets,
       kBad,
       {},
       kOld},
      {"value cut at escaped NUL",
       "{\"targets\":[{\"url\":\"https://a\\u0000b\"}]}",
       0,
       "",
       kOk,
       {{"https://a", "", ""}},
       kOld},
      // A cut URL would name another resource.
      {"url of 1023 bytes is taken whole",
       one_target(url1023),
       0,
       "",
       kOk,
       {{url1023, "", ""}},
       kOld},
      {"url of 1024 bytes is skipped",
       "{\"targets\":[{\"url\":\"" + url1024 + "\"},{\"url\":\"https://t/0\"}]}", 0, "", kOk, kT0,
       kOld},
      {"only over-long urls",
       one_target(url1023 + std::string(500, 'c')),
       -1,
       kNoTargets,
       kBad,
       {},
       kOld},
      // Only https targets are taken; the scheme's case does not matter.
      {"other schemes skipped",
       "{\"targets\":[{\"url\":\"http://t/0\"},{\"url\":\"file:///etc/passwd\"},"
       "{\"url\":\"ftp://t/0\"},{\"url\":\"https:/t/0\"},{\"url\":\"https://\"},"
       "{\"url\":\" https://t/0\"},{\"url\":\"//t/0\"},{\"url\":\"t/0\"},"
       "{\"url\":\"https://t/0\"},{\"url\":\"HTTPS://t/1\"}]}",
       0,
       "",
       kOk,
       {{"https://t/0", "", ""}, {"HTTPS://t/1", "", ""}},
       kOld},
      {"only other schemes",
       "{\"targets\":[{\"url\":\"http://t/0\"},{\"url\":\"file:///x\"}]}",
       -1,
       kNoTargets,
       kBad,
       {},
       kOld},
      {"target location",
       one_target("https://t/0", "{\"city\":\"Lisbon\",\"country\":\"PT\"}"),
       0,
       "",
       kOk,
       {{"https://t/0", "Lisbon", "PT"}},
       kOld},
      {"target location without country",
       one_target("https://t/0", "{\"city\":\"Porto\"}"),
       0,
       "",
       kOk,
       {{"https://t/0", "Porto", ""}},
       kOld},
      {"target location of non-strings",
       one_target("https://t/0", "{\"city\":7,\"country\":[\"PT\"]}"), 0, "", kOk, kT0, kOld},
      {"target location not an object", one_target("https://t/0", "\"Lisbon, PT\""), 0, "", kOk,
       kT0, kOld},
      {"array root", "[\"https://t/0\"]", -1, kNoRoot, kBad, kOldTargets, kOld},
      {"string root", "\"x\"", -1, kNoRoot, kBad, kOldTargets, kOld},
      {"trailing text", "{" + kOneTarget + "} x", -1, kNotJson, kBad, kOldTargets, kOld},
      {"byte order mark", "\xef\xbb\xbf{" + kOneTarget + "}", -1, kNotJson, kBad, kOldTargets,
       kOld},
      {"empty", "", -1, kNotJson, kBad, kOldTargets, kOld},
      {"html error page", "<html><body>500</body></html>", -1, kNotJson, kBad, kOldTargets, kOld},
      {"trailing comma", "{" + kOneTarget + ",}", -1, kNotJson, kBad, kOldTargets, kOld},
  };
}

TEST(ParseApi, Table) {
  for (const ParseCase &c : cases()) {
    SCOPED_TRACE(c.name);
    // A fresh state for each row, since a parse may change the client fields even when it fails.
    Discovery d = seeded();
    EXPECT_EQ(vl_parse_api(c.text.c_str(), &d), c.result);
    EXPECT_STREQ(velomet_last_error(), c.error);
    EXPECT_EQ(velomet_last_error_code(), c.code);
    // Fatal because the loop below indexes the targets by the expected size. A mismatch ends the
    // whole test, so later rows do not run.
    ASSERT_EQ(d.count, static_cast<int>(c.targets.size()));
    for (size_t i = 0; i < c.targets.size(); i++) {
      EXPECT_EQ(d.targets[i].url, c.targets[i].url) << i;
      EXPECT_EQ(d.targets[i].city, c.targets[i].city) << i;
      EXPECT_EQ(d.targets[i].country, c.targets[i].country) << i;
    }
    // Checked for failing rows too, as a failed parse may either keep or replace the client
    // fields.
    Fields got = read_fields(d);
    EXPECT_EQ(got.ip, c.fields.ip);
    EXPECT_EQ(got.isp, c.fields.isp);
    EXPECT_EQ(got.asn, c.fields.asn);
    EXPECT_EQ(got.city, c.fields.city);
    EXPECT_EQ(got.country, c.fields.country);
  }
}

TEST(ParseApi, NullTextIsEmpty) {
  Discovery d = seeded();
  EXPECT_EQ(vl_parse_api(nullptr, &d), -1);
  EXPECT_STREQ(velomet_last_error(), kNotJson);
  EXPECT_EQ(velomet_last_error_code(), VELOMET_ERR_ANSWER);
  // The seeded count shows that a null text is turned away before the targets are reset, just like
  // the empty-text row.
  EXPECT_EQ(d.count, 2);
}

// 65 two-byte characters are 130 bytes; 127 bytes would split the 64th. Six three-byte
// characters are 18 bytes; 15 bytes are five whole ones.
const std::string kLongCity = [] {
  std::string s;
  for (int i = 0; i < 65; i++) s += "\xc3\xa9";
  return s;
}();
const std::string kLongCountry =
    "\xe6\x97\xa5\xe6\x9c\xac\xe5\x9b\xbd\xe6\x97\xa5\xe6\x9c\xac\xe5\x9b\xbd";
// Built from the two strings above, which must stay defined before it: globals of one source file
// are initialised in the order of their definitions.
const std::string kLongLocation =
    "{\"city\":\"" + kLongCity + "\",\"country\":\"" + kLongCountry + "\"}";

// The same over-long location is given to the client and to a target, so that both places that
// store one are checked for the cut.
TEST(ParseApi, LocationsAreCutOnACharacterBoundary) {
  Discovery d = seeded();
  ASSERT_EQ(
      vl_parse_api(("{\"client\":{\"location\":" + kLongLocation +
                    "},\"targets\":[{\"url\":\"https://t/0\",\"location\":" + kLongLocation + "}]}")
                       .c_str(),
                   &d),
      0);
  EXPECT_EQ(std::string(d.client.city), kLongCity.substr(0, 126));
  EXPECT_EQ(std::string(d.client.country), kLongCountry.substr(0, 15));
  EXPECT_EQ(std::string(d.targets[0].city), kLongCity.substr(0, 126));
  EXPECT_EQ(std::string(d.targets[0].country), kLongCountry.substr(0, 15));

  // The result document can still be written after such a cut.
  ResultFields f;
  // Holds only a pointer into d, which therefore has to live until vl_emit_result has run.
  f.client = &d.client;
  f.status = "complete";
  vl_emit_result(f);
  EXPECT_NE(std::string(velomet_result_json()).find(kLongCity.substr(0, 126)), std::string::npos);
}

using vltest::Budget;

// yyjson's allocator running dry is no fault of the answer: the parser throws std::bad_alloc,
// which the run driver turns into "Out of memory", and leaves the discovery and the last
// error as they were. Every allocation the read makes is failed in turn.
TEST(ParseApi, AnAllocationFailureIsNotAnAnswerError) {
  const std::string answer =
      "{\"client\":{\"ip\":\"1.2.3.4\"},\"targets\":" + targets_json(8) + "}";
  // The first pass parses with this budget only to learn how many allocations a full read makes;
  // the loop then takes its range from that number.
  Budget unlimited;
  const yyjson_alc counting = unlimited.alc();
  g_parse_alc = &counting;
  Discovery whole = seeded();
  EXPECT_EQ(vl_parse_api(answer.c_str(), &whole), 0);
  EXPECT_EQ(whole.count, 8);
  // With a count of zero the loop below would not run once and the test would pass without
  // checking anything.
  ASSERT_GT(unlimited.used, 0);
  for (int n = 0; n < unlimited.used; n++) {
    SCOPED_TRACE("allocation " + std::to_string(n + 1) + " fails");
    Budget budget;
    // Lets n allocations through and fails the next. With three in total, n runs over 0, 1 and 2,
    // failing the first, second and third in turn.
    budget.left = n;
    const yyjson_alc failing = budget.alc();
    g_parse_alc = &failing;
    Discovery d = seeded();
    // Has to follow seeded(), which clears the last error. The marker shows that the throw neither
    // replaced nor cleared the message.
    set_last_error(VELOMET_ERR_TLS, "before");
    EXPECT_THROW(vl_parse_api(answer.c_str(), &d), std::bad_alloc);
    // The answer holds eight targets and another ip, so a count of 2 and "old-ip" show that
    // nothing was stored before the throw.
    EXPECT_EQ(d.count, 2);
    EXPECT_EQ(std::string(d.client.ip), "old-ip");
    EXPECT_STREQ(velomet_last_error(), "before");
  }
  // The pointer still refers to an allocator local to the last pass of the loop, so it must not be
  // left for a later parse.
  g_parse_alc = nullptr;
}

// The wanted value is a byte count: the longest prefix within both the text and the limit that
// ends between characters. For "ab" plus a two-byte character, a limit of 3 would keep a lone lead
// byte, so the answer falls back to 2.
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
