// vl_parse_api on arbitrary text: after every call the targets table and the client fields
// must be terminated, in bounds and usable by the result writer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "velomet_internal.h"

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

void check_client_field(const char *field, size_t size) {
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
      R"("targets":[{"url":"https://127.0.0.1:1/t/0"},{"url":"https://127.0.0.1:1/t/1"}]})";
  FUZZ_CHECK(vl_parse_api(kPrime) == 0 && g_target_count == 2);
  int rc = vl_parse_api(text.c_str());

  FUZZ_CHECK(g_target_count >= 0 && g_target_count <= kMaxTargets);
  // A text that is not JSON, or has no root object, leaves the earlier table as it was; an
  // answer that was read either gives targets or reports that it gave none.
  const std::string err = g_last_error;
  if (rc == 0) {
    FUZZ_CHECK(g_target_count > 0);
  } else if (err == "API JSON: no usable OCA targets") {
    FUZZ_CHECK(g_target_count == 0);
  } else {
    FUZZ_CHECK(err == "API response is not valid JSON" || err == "API JSON: missing root object");
    FUZZ_CHECK(g_target_count == 2);
  }
  for (int i = 0; i < g_target_count; i++) {
    size_t len = strnlen(g_targets[i], kTargetSize);
    FUZZ_CHECK(len > 0 && len < kTargetSize);
  }
  check_client_field(g_client_ip, kClientIpSize);
  check_client_field(g_client_isp, kClientIspSize);
  check_client_field(g_client_asn, kClientAsnSize);
  check_client_field(g_client_city, kClientCitySize);
  check_client_field(g_client_country, kClientCountrySize);
  return 0;
}
