// vl_bundle_token on arbitrary bundles: the token is the longest run of [A-Za-z0-9_-] after
// the first "token:" and its spaces and quotes, cut to the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "resolve.h"

namespace {

// ASCII only: the check must not depend on the locale.
bool token_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

void check_token(const char *bundle, size_t size) {
  // Exactly `size` bytes, so that AddressSanitizer sees any write past the buffer.
  std::unique_ptr<char[]> buf(new char[size]);
  memset(buf.get(), 'X', size);
  char *out = buf.get();
  bool found = velomet::vl_bundle_token(bundle, out, size);

  size_t len = strnlen(out, size);
  FUZZ_CHECK(len < size);
  FUZZ_CHECK(found == (len > 0));
  for (size_t i = 0; i < len; i++) FUZZ_CHECK(token_byte(out[i]));

  const char *at = strstr(bundle, "token:");
  if (!at) {
    FUZZ_CHECK(!found);
    return;
  }
  at += 6;
  while (*at == ' ' || *at == '"' || *at == '\'') at++;
  FUZZ_CHECK(strncmp(at, out, len) == 0);
  // The token ends only at a byte outside the set or where the buffer is full.
  FUZZ_CHECK(len == size - 1 || !token_byte(at[len]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The function takes a C string; the fuzzer's bytes are not terminated.
  const std::string bundle(reinterpret_cast<const char *>(data), size);
  static const size_t kSizes[] = {256, 1, 2, 17};
  for (size_t cap : kSizes) check_token(bundle.c_str(), cap);
  return 0;
}
