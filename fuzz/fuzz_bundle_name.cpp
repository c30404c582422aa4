// vl_bundle_name on arbitrary pages and several buffer sizes: the name is the longest run
// after the page's first "app-" that holds no stop byte and fits the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "resolve.h"

namespace {

bool stop_byte(char c) { return c == '\0' || c == '.' || c == '"' || c == '\'' || c == '\\'; }

void check_name(const char *page, size_t size) {
  // Exactly `size` bytes, so that AddressSanitizer sees any write past the buffer.
  std::unique_ptr<char[]> buf(new char[size]);
  memset(buf.get(), 'X', size);
  char *out = buf.get();
  bool found = velomet::vl_bundle_name(page, out, size);

  size_t len = strnlen(out, size);
  FUZZ_CHECK(len < size);
  FUZZ_CHECK(found == (len > 0));
  for (size_t i = 0; i < len; i++) FUZZ_CHECK(!stop_byte(out[i]));

  const char *at = strstr(page, "app-");
  if (!at) {
    FUZZ_CHECK(!found);
    return;
  }
  at += 4;
  FUZZ_CHECK(strncmp(at, out, len) == 0);
  // The name ends only at a stop byte or where the buffer is full.
  FUZZ_CHECK(len == size - 1 || stop_byte(at[len]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The function takes a C string; the fuzzer's bytes are not terminated.
  const std::string page(reinterpret_cast<const char *>(data), size);
  static const size_t kSizes[] = {1, 2, 3, 16, 128};
  for (size_t cap : kSizes) check_name(page.c_str(), cap);
  return 0;
}
