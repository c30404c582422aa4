// Scraping the app bundle name from the landing page and the token from the bundle.
#include <gtest/gtest.h>

#include <string>

#include "resolve.h"

using namespace velomet;

namespace {

// A miss also has a `want`: the empty string, so both extractors must leave a terminated, empty
// buffer when they find nothing.
struct ExtractCase {
  std::string input;
  bool found;
  std::string want;
};

TEST(BundleName, Table) {
  const ExtractCase cases[] = {
      {"<script src=\"/app-1a2b3c.js\"></script>", true, "1a2b3c"},
      {"x app-first.js app-second.js", true, "first"},
      {"app-name\"rest", true, "name"},
      {"app-name'rest", true, "name"},
      {"app-name\\rest", true, "name"},
      {"app-to the end", true, "to the end"},
      {"app-a/b c\xc3\xa9.js", true, "a/b c\xc3\xa9"},
      {"app-.js", false, ""},
      {"app-", false, ""},
      {"<html>no bundle</html>", false, ""},
      {"", false, ""},
      {"app-" + std::string(200, 'n') + ".js", true, std::string(127, 'n')},
  };
  // The buffer holds 128 bytes, so the name of 200 letters comes back as 127 and a terminator, and
  // still counts as found.
  for (const ExtractCase &c : cases) {
    char out[128];
    EXPECT_EQ(vl_bundle_name(c.input.c_str(), out, sizeof out), c.found) << c.input;
    EXPECT_EQ(std::string(out), c.want) << c.input;
  }
}

TEST(BundleToken, Table) {
  // Spaces and quotes between the marker and the value are skipped in any mix, so `token:  " '
  // mixed"` gives `mixed`. A tab or a line feed is not skipped and makes the lookup fail, as does
  // a brace. Of two markers the first wins.
  const ExtractCase cases[] = {
      {"a,token:\"YXNkZmFzZGxmbnNkYWZoYXNkZmhrYWxm\",urlCount:5", true,
       "YXNkZmFzZGxmbnNkYWZoYXNkZmhrYWxm"},
      {"token: \"ab_c-9\"", true, "ab_c-9"},
      {"token:'single'", true, "single"},
      {"token:  \" ' mixed\"", true, "mixed"},
      {"token:plain;", true, "plain"},
      {"token:first token:second", true, "first"},
      {"token:\tTAB", false, ""},
      {"token:\nLF", false, ""},
      {"token: {", false, ""},
      {"token:  ", false, ""},
      {"token:", false, ""},
      {"no marker here", false, ""},
      {"", false, ""},
      {"token:\"" + std::string(300, 'k') + "\"", true, std::string(255, 'k')},
  };
  for (const ExtractCase &c : cases) {
    // With 256 bytes of room, the 300-letter token is cut to 255 letters plus the terminator.
    char out[256];
    EXPECT_EQ(vl_bundle_token(c.input.c_str(), out, sizeof out), c.found) << c.input;
    EXPECT_EQ(std::string(out), c.want) << c.input;
  }
}

}  // namespace
