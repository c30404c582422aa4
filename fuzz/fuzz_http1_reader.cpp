// Http1Reader on arbitrary streams: the first byte picks the size of the pieces and whether
// more answers are expected, the rest is what the connection delivered. Checks that feeding
// in pieces reads what feeding whole reads, that no answer's body exceeds its declared
// length, that a complete one carries all of it, and that an error takes nothing more.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "http1_reader.h"

namespace {

struct Read {
  std::string log;  // per answer: status, length, range, body bytes, complete
  velomet::Http1Error error = velomet::Http1Error::None;
  size_t taken = 0;
  bool idle = true;
};

Read read(const uint8_t *data, size_t size, size_t piece, bool more) {
  velomet::Http1Reader r;
  r.expect_more(more);
  Read out;
  uint64_t body = 0;
  bool open = false;
  size_t at = 0;
  while (at < size) {
    size_t n = size - at < piece ? size - at : piece;
    const char *p = reinterpret_cast<const char *>(data) + at;
    for (size_t round = 0, rounds = n; round <= rounds; round++) {
      velomet::Http1Feed f = r.feed(p, n);
      FUZZ_CHECK(f.head + f.body <= n);
      FUZZ_CHECK(f.body == 0 || open || f.head_complete);
      if (f.head_complete) {
        FUZZ_CHECK(!open);
        FUZZ_CHECK(f.head <= velomet::kHttp1HeadMax);
        FUZZ_CHECK(r.status() >= 200 && r.status() <= 599);
        FUZZ_CHECK(r.content_length() <= 0x7fffffffffffffffULL);
        if (r.has_range()) {
          FUZZ_CHECK(r.range_first() <= r.range_last());
          FUZZ_CHECK(r.range_last() - r.range_first() + 1 == r.content_length());
          FUZZ_CHECK(r.range_total() < 0 ||
                     static_cast<uint64_t>(r.range_total()) > r.range_last());
        }
        if (r.status() == 204 || r.status() == 304) FUZZ_CHECK(r.content_length() == 0);
        FUZZ_CHECK(!(more && r.closes()));
        out.log += "|" + std::to_string(r.status()) + " " + std::to_string(r.content_length()) +
                   " " + std::to_string(r.range_first()) + "-" + std::to_string(r.range_last()) +
                   "/" + std::to_string(r.range_total()) + (r.closes() ? " close" : "") + ":";
        open = true;
        body = 0;
      }
      body += f.body;
      if (open) {
        FUZZ_CHECK(body <= r.content_length());
        FUZZ_CHECK(r.body_left() == r.content_length() - body);
        out.log.append(p + f.head, f.body);
      }
      if (f.answer_complete) {
        FUZZ_CHECK(open && body == r.content_length());
        FUZZ_CHECK(r.idle());
        out.log += "$";
        open = false;
      }
      p += f.head + f.body;
      n -= f.head + f.body;
      at += f.head + f.body;
      out.taken += f.head + f.body;
      if (f.error != velomet::Http1Error::None) {
        FUZZ_CHECK(f.error == r.error());
        // Sticky: nothing more is taken.
        velomet::Http1Feed again = r.feed(p, n);
        FUZZ_CHECK(again.head + again.body == 0 && again.error == f.error);
        FUZZ_CHECK(!f.answer_complete);
        out.error = f.error;
        out.idle = r.idle();
        return out;
      }
      if (n == 0) break;
    }
    FUZZ_CHECK(n == 0);  // each feed took a byte or stopped with an error
  }
  out.idle = r.idle();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  static const size_t kPieces[] = {1, 2, 3, 7, 16, 64, 1000, 4096};
  const size_t piece = kPieces[data[0] & 7];
  const bool more = (data[0] & 8) != 0;
  data++;
  size--;
  const Read whole = read(data, size, size + 1, more);
  const Read split = read(data, size, piece, more);
  FUZZ_CHECK(whole.log == split.log);
  FUZZ_CHECK(whole.error == split.error);
  FUZZ_CHECK(whole.taken == split.taken);
  FUZZ_CHECK(whole.idle == split.idle);
  FUZZ_CHECK(whole.error != velomet::Http1Error::None || whole.taken == size);
  return 0;
}
