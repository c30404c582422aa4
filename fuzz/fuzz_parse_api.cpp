// vl_parse_api on arbitrary text: after every call the targets, their locations and the client
// fields must be terminated, in bounds and usable by the result writer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "parse.h"
#include "state.h"

namespace {

// Strict UTF-8, as the result writer expects: no overlong forms, no surrogates, nothing
// above U+10FFFF, no truncated sequence.
bool valid_utf8(const unsigned char *s, size_t len) {
  size_t i = 0;
  while (i < len) {
    unsigned c = s[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t extra;
    uint32_t cp, min;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (len - i <= extra) return false;
    for (size_t k = 1; k <= extra; k++) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

void check_text(const char *field, size_t size) {
  size_t len = strnlen(field, size);
  FUZZ_CHECK(len < size);
  FUZZ_CHECK(valid_utf8(reinterpret_cast<const unsigned char *>(field), len));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace velomet;
  // The parser takes a C string; the fuzzer's bytes are not terminated.
  const std::string text(reinterpret_cast<const char *>(data), size);
  // Each input starts from a filled table and client fields, so that a fault which leaves
  // state from an earlier answer shows up and reproduces from this input alone.
  static const char kPrime[] =
      R"({"client":{"ip":"203.0.113.7","asn":"64500","isp":"Example",)"
      R"("location":{"city":"Lisbon","country":"PT"}},)"
      R"("targets":[{"url":"https://127.0.0.1:1/t/0",)"
      R"("location":{"city":"Lisbon","country":"PT"}},{"url":"https://127.0.0.1:1/t/1"}]})";
  Discovery d;
  memset(&d, 'X', sizeof d);  // no terminator anywhere unless the parser writes one
  FUZZ_CHECK(vl_parse_api(kPrime, &d) == 0 && d.count == 2);
  const Discovery primed = d;
  clear_last_error();
  int rc = vl_parse_api(text.c_str(), &d);
  const std::string seen = text.c_str();  // what the parser read: up to the first NUL

  FUZZ_CHECK(d.count >= 0 && d.count <= kMaxTargets);
  // A text that is not JSON, or has no root object, leaves the earlier table as it was; an
  // answer that was read either gives targets or reports that it gave none.
  const std::string err = velomet_last_error();
  FUZZ_CHECK(vl_last_error_code() == (rc == 0 ? VELOMET_ERR_NONE : VELOMET_ERR_ANSWER));
  if (rc == 0) {
    FUZZ_CHECK(d.count > 0);
  } else if (err == "API JSON: no usable OCA targets") {
    FUZZ_CHECK(d.count == 0);
  } else {
    FUZZ_CHECK(err == "API response is not valid JSON" || err == "API JSON: missing root object");
    FUZZ_CHECK(memcmp(&d, &primed, sizeof d) == 0);
  }
  for (int i = 0; i < d.count; i++) {
    const Target &t = d.targets[i];
    size_t len = strnlen(t.url, kTargetSize);
    FUZZ_CHECK(len > 0 && len < kTargetSize);
    // A URL too long for the table is skipped, never cut: without escapes in the answer, a
    // URL it gave appears in it whole, closing quote included.
    if (rc == 0 && seen.find('\\') == std::string::npos) {
      FUZZ_CHECK(seen.find(std::string(t.url, len) + '"') != std::string::npos);
    }
    check_text(t.city, kCitySize);
    check_text(t.country, kCountrySize);
  }
  check_text(d.client.ip, kClientIpSize);
  check_text(d.client.isp, kClientIspSize);
  check_text(d.client.asn, kClientAsnSize);
  check_text(d.client.city, kCitySize);
  check_text(d.client.country, kCountrySize);
  return 0;
}
