// The HTTP/1.1 answer reader's cost, as a pipelining download slot would pay it: 25 MB answers
// (a 206 head each, back to back) fed in pieces of a TLS read's sizes, and heads alone fed
// whole or a byte at a time. Prints Gbit/s of one core and ns per head; asserts nothing.
//
//   http1_reader [--quick]
#include "http1_reader.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string head_of(uint64_t first, uint64_t length) {
  return "HTTP/1.1 206 Partial Content\r\nServer: nginx\r\nDate: Sat, 26 Dec 2026 03:00:00 GMT\r\n"
         "Content-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(length) + "\r\nLast-Modified: Tue, 01 Dec 2026 00:00:00 GMT\r\n" +
         "Connection: keep-alive\r\nContent-Range: bytes " + std::to_string(first) + "-" +
         std::to_string(first + length - 1) + "/1073741824\r\nAccept-Ranges: bytes\r\n\r\n";
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Feeds `answers` answers of `length` bytes, `piece` bytes at a time; returns the bytes fed and
// sets *body to the body bytes the reader counted.
uint64_t feed_answers(int answers, uint64_t length, size_t piece, uint64_t *body) {
  std::vector<char> stream;
  for (int i = 0; i < 2; i++) {
    const std::string h = head_of(static_cast<uint64_t>(i) * length, length);
    stream.insert(stream.end(), h.begin(), h.end());
    stream.resize(stream.size() + length, 'x');
  }
  // The two answers' bytes repeat: each pass feeds both.
  velomet::Http1Reader r;
  uint64_t fed = 0;
  *body = 0;
  for (int pass = 0; pass < answers / 2; pass++) {
    const char *p = stream.data();
    size_t left = stream.size();
    while (left > 0) {
      size_t n = left < piece ? left : piece;
      const char *q = p;
      while (n > 0) {
        velomet::Http1Feed f = r.feed(q, n);
        if (f.error != velomet::Http1Error::None) {
          std::fprintf(stderr, "reader refused: %s\n", velomet::vl_http1_error_name(f.error));
          return 0;
        }
        *body += f.body;
        q += f.head + f.body;
        n -= f.head + f.body;
      }
      const size_t took = static_cast<size_t>(q - p);
      p += took;
      left -= took;
      fed += took;
    }
  }
  return fed;
}

}  // namespace

int main(int argc, char **argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const uint64_t kRange = 25000000;
  const int answers = quick ? 4 : 40;

  std::printf("== http1_reader: 25 MB answers back to back, one core\n");
  std::printf("%-12s %12s %12s\n", "piece", "Gbit/s", "answers");
  const size_t pieces[] = {1460, 16384, 65536, 262144};
  for (size_t piece : pieces) {
    uint64_t body = 0;
    const auto t0 = Clock::now();
    const uint64_t fed = feed_answers(answers, kRange, piece, &body);
    const double s = seconds_since(t0);
    if (fed == 0 || body != kRange * static_cast<uint64_t>(answers / 2 * 2)) return 1;
    std::printf("%-12zu %12.1f %12d\n", piece, fed * 8.0 / s / 1e9, answers);
  }

  std::printf("\n== http1_reader: one 206 head (%zu bytes)\n", head_of(0, kRange).size());
  std::printf("%-12s %12s\n", "fed", "ns/head");
  const std::string h = head_of(0, kRange);
  const int heads = quick ? 20000 : 400000;
  for (size_t piece : {h.size(), static_cast<size_t>(1)}) {
    velomet::Http1Reader r;
    const auto t0 = Clock::now();
    int complete = 0;
    for (int i = 0; i < heads; i++) {
      r.reset();
      for (size_t at = 0; at < h.size(); at += piece) {
        const size_t n = h.size() - at < piece ? h.size() - at : piece;
        if (r.feed(h.data() + at, n).head_complete) complete++;
      }
    }
    const double s = seconds_since(t0);
    if (complete != heads) return 1;
    std::printf("%-12s %12.0f\n", piece == 1 ? "byte by byte" : "whole", s / heads * 1e9);
  }
  return 0;
}
