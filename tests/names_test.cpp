// The shared tables of names against the texts that repeat them: the result document's members
// (the public header's comment, the man page and the Python package's Result name them in the
// table's order) and the error codes' names (one per code of the header).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "names/doc_members.h"
#include "names/error_names.h"

namespace {

std::string read_file(const std::string &relative) {
  std::ifstream in(std::string(VELOMET_SOURCE_DIR) + "/" + relative);
  EXPECT_TRUE(in) << relative;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> table_keys(bool run_members) {
  std::vector<std::string> keys;
  const int from = run_members ? 0 : VL_DOC_RUN_COUNT;
  for (int i = from; i < VL_DOC_COUNT; i++)
    keys.push_back(vl_doc_member(static_cast<vl_doc_id>(i))->key);
  return keys;
}

// `text` between `from` and `to`, with whatever stands in brackets left out: the members' own
// descriptions and sub-members.
std::string outside_brackets(const std::string &text, const std::string &from,
                             const std::string &to) {
  size_t a = text.find(from), b = text.find(to, a);
  EXPECT_NE(a, std::string::npos) << from;
  EXPECT_NE(b, std::string::npos) << to;
  if (a == std::string::npos || b == std::string::npos) return "";
  std::string out;
  int depth = 0;
  for (size_t i = a + from.size(); i < b; i++) {
    const char c = text[i];
    if (c == '(' || c == '{' || c == '[') {
      depth++;
    } else if (c == ')' || c == '}' || c == ']') {
      depth--;
    } else if (depth == 0) {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> all_matches(const std::string &text, const std::regex &re) {
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
    out.push_back((*it)[1]);
  return out;
}

TEST(DocMembers, HeaderCommentNamesTheExtendedMembers) {
  const std::string part = outside_brackets(
      read_file("include/velomet.h"),
      "The document has the members of velomet_run's document first, then", "It always");
  EXPECT_EQ(all_matches(part, std::regex("\"([a-z_]+)\"")), table_keys(false));
}

TEST(DocMembers, ManPageNamesEveryMember) {
  const std::string part =
      outside_brackets(read_file("tools/velomet.1.in"), ".SH RESULT DOCUMENT", "\n.PP");
  EXPECT_EQ(all_matches(part, std::regex("\n\\.BR? ([a-z_]+)")), table_keys(true));
}

TEST(DocMembers, PythonResultHasOneFieldPerMember) {
  const std::string py = read_file("python/velomet/_result.py");
  const std::string part =
      py.substr(py.find("class Result:"), py.find("raw_json: str") - py.find("class Result:"));
  EXPECT_EQ(all_matches(part, std::regex("\n    ([a-z_]+): ")), table_keys(true));
}

// Every code the header declares has its own name, its enumerator's suffix in lowercase: none
// up to the last falls back to "internal".
TEST(ErrorNames, EveryCodeOfTheHeaderIsNamed) {
  const std::string header = read_file("include/velomet.h");
  const std::regex re("VELOMET_ERR_([A-Z_]+) = ([0-9]+)");
  int codes = 0;
  for (std::sregex_iterator it(header.begin(), header.end(), re), end; it != end; ++it) {
    std::string want = (*it)[1];
    for (char &c : want) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(vl_error_name(std::stoi((*it)[2])), want);
    codes++;
  }
  EXPECT_GE(codes, VELOMET_ERR_INTERNAL + 1);  // the pattern found them all
}

}  // namespace
