// The tool's safe form of service texts: a table of texts a terminal would act on, and of
// UTF-8 that must pass as it is.
#include "safe_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Case {
  const char *name;
  std::string in, want;
};

const Case kCases[] = {
    {"plain", "Lisbon", "Lisbon"},
    {"empty", "", ""},
    // Sets the window title, then clears the screen.
    {"title and clear", "\x1b]0;pwned\x07\x1b[2J", "\\x1B]0;pwned\\x07\\x1B[2J"},
    {"tab, line feed, carriage return", "a\tb\nc\rd", "a\\x09b\\x0Ac\\x0Dd"},
    {"every C0 edge", "\x01\x1f ", "\\x01\\x1F "},
    {"DEL", "x\x7fy", "x\\x7Fy"},
    // C1 controls in UTF-8: U+0080, U+009B (CSI), U+009F; U+00A0 is the first printable.
    {"C1 controls", "\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0", "\\xC2\\x80\\xC2\\x9B\\xC2\\x9F\xc2\xa0"},
    {"UTF-8 city", "S\xc3\xa3o Paulo", "S\xc3\xa3o Paulo"},
    {"UTF-8 of every length", "\xc3\xa9\xe6\x9d\xb1\xe4\xba\xac\xf0\x9f\x98\x80",
     "\xc3\xa9\xe6\x9d\xb1\xe4\xba\xac\xf0\x9f\x98\x80"},
    {"UTF-8 range ends", "\xef\xbf\xbd\xf4\x8f\xbf\xbf", "\xef\xbf\xbd\xf4\x8f\xbf\xbf"},
    // A lone C1 byte is CSI to a terminal in an 8-bit mode.
    {"lone C1 byte",
     "a\x9b"
     "31m",
     "a\\x9B31m"},
    {"lone continuation bytes", "\x80\xbf", "\\x80\\xBF"},
    {"overlong ESC", "\xc0\x9b", "\\xC0\\x9B"},
    {"overlong slash, three bytes", "\xe0\x80\xaf", "\\xE0\\x80\\xAF"},
    {"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
    {"F5 and FF", "\xf5\xff", "\\xF5\\xFF"},
    // A character cut short, by a field's byte limit or at the end: the bytes are escaped and
    // what follows is read afresh.
    {"cut at the end", "ab\xe6\x9d", "ab\\xE6\\x9D"},
    {"cut before ASCII", "\xe6\x9dx", "\\xE6\\x9Dx"},
    {"cut before a character", "\xc3\xc3\xa3", "\\xC3\xc3\xa3"},
    // Printable text that looks like an escape stays as it is.
    {"backslash", "a\\x1Bb", "a\\x1Bb"},
};

TEST(SafeText, Table) {
  for (const Case &c : kCases) {
    char *dup = safe_text_dup(c.in.c_str());
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(std::string(dup), c.want) << c.name;
    free(dup);
    EXPECT_EQ(safe_text(c.in.c_str(), nullptr, 0), c.want.size()) << c.name;

    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    ASSERT_NE(f, nullptr);
    safe_text_put(c.in.c_str(), f);
    fclose(f);
    EXPECT_EQ(std::string(buf, len), c.want) << c.name;
    free(buf);
  }
}

// A buffer too small ends before the first piece that does not fit whole: never half of an
// escape or of a character.
TEST(SafeText, CutsWholePieces) {
  const std::string in = "S\xc3\xa3o\x1b";  // S, ã, o, ESC: safe form "S\xc3\xa3o\\x1B"
  const struct {
    size_t size;
    std::string want;
  } cases[] = {{1, ""},
               {2, "S"},
               {3, "S"},
               {4, "S\xc3\xa3"},
               {5, "S\xc3\xa3o"},
               {8, "S\xc3\xa3o"},
               {9, "S\xc3\xa3o\\x1B"}};
  for (const auto &c : cases) {
    char out[16];
    memset(out, '#', sizeof out);
    EXPECT_EQ(safe_text(in.c_str(), out, c.size), 8u) << c.size;
    EXPECT_EQ(std::string(out), c.want) << c.size;
  }
}

}  // namespace
