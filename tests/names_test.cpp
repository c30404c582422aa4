// The shared tables of names against the texts that repeat them: the result document's members
// (the public header's comment, the man page and the Python package's Result name them in the
// table's order) and the error codes' names (one per code of the header).
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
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

// The words of characters in `chars` that stand between `before` and `after` in `text`, in
// order (plain search: GCC 12 warns inside <regex> under the sanitizers).
std::vector<std::string> words_between(const std::string &text, const std::string &before,
                                       const std::string &after, const char *chars) {
  std::vector<std::string> out;
  for (size_t at = text.find(before); at != std::string::npos; at = text.find(before, at)) {
    at += before.size();
    const size_t n = text.find_first_not_of(chars, at);
    if (n != std::string::npos && n > at && text.compare(n, after.size(), after) == 0)
      out.push_back(text.substr(at, n - at));
  }
  return out;
}

const char kLower[] = "abcdefghijklmnopqrstuvwxyz_";

TEST(DocMembers, HeaderCommentNamesTheExtendedMembers) {
  const std::string part = outside_brackets(
      read_file("include/velomet.h"),
      "The document has the members of velomet_run's document first, then", "It always");
  EXPECT_EQ(words_between(part, "\"", "\"", kLower), table_keys(false));
}

TEST(DocMembers, ManPageNamesEveryMember) {
  const std::string part =
      outside_brackets(read_file("tools/velomet.1.in"), ".SH RESULT DOCUMENT", "\n.PP");
  // ".B engine" and ".BR engine ," alike.
  std::string lines = part;
  for (size_t at = lines.find("\n.BR "); at != std::string::npos; at = lines.find("\n.BR ", at))
    lines.erase(at + 3, 1);
  EXPECT_EQ(words_between(lines, "\n.B ", "", kLower), table_keys(true));
}

TEST(DocMembers, PythonResultHasOneFieldPerMember) {
  const std::string py = read_file("python/velomet/_result.py");
  const std::string part =
      py.substr(py.find("class Result:"), py.find("raw_json: str") - py.find("class Result:"));
  EXPECT_EQ(words_between(part, "\n    ", ": ", kLower), table_keys(true));
}

// Every code the header declares has its own name, its enumerator's suffix in lowercase: none
// up to the last falls back to "internal".
TEST(ErrorNames, EveryCodeOfTheHeaderIsNamed) {
  const std::string header = read_file("include/velomet.h");
  int codes = 0;
  for (const std::string &name :
       words_between(header, "VELOMET_ERR_", " = ", "ABCDEFGHIJKLMNOPQRSTUVWXYZ_")) {
    const std::string enumerator = "VELOMET_ERR_" + name + " = ";
    const int value = std::stoi(header.substr(header.find(enumerator) + enumerator.size()));
    std::string want = name;
    for (char &c : want) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(vl_error_name(value), want);
    codes++;
  }
  EXPECT_GE(codes, VELOMET_ERR_INTERNAL + 1);  // the pattern found them all
}

}  // namespace
