// The HTTP/1.1 answer reader on made-up answers: fed whole, byte by byte and split at every
// offset, one answer or several back to back, and every refusal. No network.
#include "http1_reader.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

using namespace velomet;

namespace velomet {
// For gtest's messages.
void PrintTo(Http1Error e, std::ostream *os) { *os << vl_http1_error_name(e); }
}  // namespace velomet

namespace {

// What the reader made of a stream of bytes.
struct Answer {
  int status = 0;
  std::string body;
  // Stays false when the stream ends inside the body, which is how a cut answer is told from a
  // finished one.
  bool complete = false;
  bool closes = false;
  bool has_range = false;
  uint64_t first = 0, last = 0;
  // -1 means that no total is known: there was no range, or its total was given as '*'.
  int64_t total = -1;
  int minor = 1;
};
// Everything a test compares about one run of the reader. Two ways of splitting the same bytes
// must give equal transcripts.
struct Transcript {
  std::vector<Answer> answers;
  Http1Error error = Http1Error::None;
  size_t taken = 0;  // head and body bytes
  bool idle = true;
};

// Feeds `input` in pieces of the given sizes (the rest as one piece after them).
Transcript read(const std::string &input, const std::vector<size_t> &pieces, bool more = true) {
  Http1Reader r;
  // This has to be set before the first feed, because it decides whether a head that announces a
  // close is refused.
  r.expect_more(more);
  Transcript t;
  size_t at = 0;
  size_t piece = 0;
  while (at < input.size()) {
    // A piece may be 0 bytes long. It then leads to one feed of nothing, and the next round goes
    // on from the same offset with the next piece or the rest.
    size_t n = piece < pieces.size() ? pieces[piece++] : input.size() - at;
    // Sizes past the end are cut down, so callers need not make the pieces add up to the input.
    if (n > input.size() - at) n = input.size() - at;
    const char *p = input.data() + at;
    // Every feed takes at least one byte or stops with an error, so n bounds the loop.
    for (size_t round = 0, rounds = n; round <= rounds; round++) {
      // One feed stops at the end of an answer even if the buffer holds more, so the loop offers
      // the remainder again until the piece is used up.
      Http1Feed f = r.feed(p, n);
      // The fields are copied as soon as the head is complete, since the reader keeps one set of
      // them and the next head replaces it. The body is gathered separately below.
      if (f.head_complete) {
        Answer a;
        a.status = r.status();
        a.closes = r.closes();
        a.has_range = r.has_range();
        a.first = r.range_first();
        a.last = r.range_last();
        a.total = r.range_total();
        a.minor = r.minor_version();
        t.answers.push_back(a);
      }
      // Head and body can come out of the same feed, with the body right behind the head. For kOk5
      // fed whole, f.head is 38 and f.body is 5, so the body starts at p + 38. An answer must
      // already be in the list here, so the reader may not report body bytes before a complete
      // head.
      if (f.body > 0) t.answers.back().body.append(p + f.head, f.body);
      if (f.answer_complete) t.answers.back().complete = true;
      // If a feed claimed more than it was given, the unsigned subtraction below would wrap to a
      // huge length and the next feed would read past the input.
      EXPECT_LE(f.head + f.body, n);
      p += f.head + f.body;
      n -= f.head + f.body;
      at += f.head + f.body;
      t.taken += f.head + f.body;
      // The check comes after the counters have moved, so bytes accepted in the failing feed count
      // in taken. That number has to be the same however the input was split. The rest of the
      // input is not fed.
      if (f.error != Http1Error::None) {
        t.error = f.error;
        t.idle = r.idle();
        return t;
      }
      if (n == 0) break;
    }
  }
  // At the end of the input, idle tells a stream that stopped between two answers from one that
  // stopped inside an answer, even when no head was completed.
  t.idle = r.idle();
  return t;
}

// The parentheses matter: they make n elements of value 1, while braces would make a list of the
// two numbers n and 1.
std::vector<size_t> bytewise(size_t n) { return std::vector<size_t>(n, 1); }

// Turns a transcript into one line that can be compared and printed, for example the error name
// followed by " | 200 [hello] | 206 [xy] cut". Range fields, closes and the minor version are left
// out, so expect_same does not compare them.
std::string describe(const Transcript &t) {
  std::string s = vl_http1_error_name(t.error);
  for (const Answer &a : t.answers) {
    s += " | " + std::to_string(a.status) + " [" + a.body + "]" + (a.complete ? "" : " cut");
  }
  return s;
}

// Errors, statuses, bodies and completeness are compared through the text of describe, so a
// mismatch prints both transcripts in full. The text does not hold taken and idle, so they are
// compared by themselves.
void expect_same(const Transcript &a, const Transcript &b, const std::string &how) {
  EXPECT_EQ(describe(a), describe(b)) << how;
  EXPECT_EQ(a.taken, b.taken) << how;
  EXPECT_EQ(a.idle, b.idle) << how;
}

struct Want {
  int status;
  std::string body;
};
// One input with what must come of it. When an error is expected, answers still lists those that
// were completed before it, as in the case where the second answer is refused.
struct Case {
  const char *name;
  std::string input;
  std::vector<Want> answers;  // in order, all complete unless `cut`
  Http1Error error;
  // The default lets rows leave this out.
  bool cut = false;  // the stream ends inside the last answer
};

// A head of 38 bytes and a body of 5. Placed behind another answer it shows whether the reader
// stopped at the right byte, as one byte too many or too few would spoil its status line. It must
// be defined above kCases, whose initialisation reads it.
const std::string kOk5 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// Some rows rest on exact numbers. The body that looks like a head is 19 bytes, 15 of text and two
// CR LF pairs. The NUL row passes its length, 29, because a string built from a plain pointer
// would end at the NUL. 9223372036854775808 is 2^63, one more than int64 holds.
// 184467440737095516160 is ten times 2^64, which would wrap to 0 in 64-bit arithmetic and so look
// like a valid length. The range rows count both ends: 0-3 is 4 bytes and 0-9 is 10, neither equal
// to a length of 5.
const Case kCases[] = {
    {"plain", kOk5, {{200, "hello"}}, Http1Error::None},
    {"bare LF", "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", {{200, "abc"}}, Http1Error::None},
    {"mixed line ends",
     "HTTP/1.1 200 OK\r\nContent-Length: 3\n\r\nabc",
     {{200, "abc"}},
     Http1Error::None},
    {"names in any case",
     "HTTP/1.1 200 OK\r\ncONTENT-lENGTH:3\r\n\r\nabc",
     {{200, "abc"}},
     Http1Error::None},
    {"value spaces and tabs",
     "HTTP/1.1 200 OK\r\nContent-Length: \t 3 \t\r\n\r\nabc",
     {{200, "abc"}},
     Http1Error::None},
    {"fold of another header",
     "HTTP/1.1 200 OK\r\nX-Note: a\r\n  b\r\n\tc\r\nContent-Length: 2\r\n\r\nab",
     {{200, "ab"}},
     Http1Error::None},
    {"fold inside the length",
     "HTTP/1.1 200 OK\r\nContent-Length:\r\n 2\r\n\r\nab",
     {{200, "ab"}},
     Http1Error::None},
    {"empty reason", "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nx", {{200, "x"}}, Http1Error::None},
    {"zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", {{200, ""}}, Http1Error::None},
    {"equal list",
     "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\nContent-Length: 2\r\n\r\nab",
     {{200, "ab"}},
     Http1Error::None},
    {"no content", "HTTP/1.1 204 No Content\r\n\r\n", {{204, ""}}, Http1Error::None},
    {"not modified has no body",
     "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n",
     {{304, ""}},
     Http1Error::None},
    {"not modified has no range either",
     "HTTP/1.1 304 Not Modified\r\nContent-Range: bytes 0-8/9\r\nContent-Length: 9\r\n\r\n" + kOk5,
     {{304, ""}, {200, "hello"}},
     Http1Error::None},
    {"100 continue skipped",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab",
     {{200, "ab"}},
     Http1Error::None},
    {"early hints skipped, their fields ignored",
     "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\nTransfer-Encoding: chunked\r\n\r\n"
     "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab",
     {{200, "ab"}},
     Http1Error::None},
    {"error statuses keep their framing",
     "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone",
     {{404, "gone"}},
     Http1Error::None},
    {"HTTP/1.0 kept alive",
     "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx",
     {{200, "x"}},
     Http1Error::None},
    {"range",
     "HTTP/1.1 206 Partial\r\nContent-Range: bytes 10-14/100\r\nContent-Length: 5\r\n\r\n12345",
     {{206, "12345"}},
     Http1Error::None},
    {"cut in the body",
     "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc",
     {{200, "abc"}},
     Http1Error::None,
     true},
    {"cut in the head", "HTTP/1.1 200 OK\r\nContent-Len", {}, Http1Error::None, true},

    {"two back to back",
     kOk5 + "HTTP/1.1 206 Partial Content\r\nContent-Length: 3\r\nContent-Range: bytes "
            "0-2/*\r\n\r\nxyz",
     {{200, "hello"}, {206, "xyz"}},
     Http1Error::None},
    {"three back to back, an empty one between",
     kOk5 + "HTTP/1.1 204 No Content\r\n\r\n" + kOk5,
     {{200, "hello"}, {204, ""}, {200, "hello"}},
     Http1Error::None},
    {"a body that looks like a head",
     "HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\nHTTP/1.1 200 OK\r\n\r\n" + kOk5,
     {{200, "HTTP/1.1 200 OK\r\n\r\n"}, {200, "hello"}},
     Http1Error::None},
    {"a continue between pipelined answers",
     kOk5 + "HTTP/1.1 100 Continue\r\n\r\n" + kOk5,
     {{200, "hello"}, {200, "hello"}},
     Http1Error::None},
    {"the second one refused",
     kOk5 + "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n",
     {{200, "hello"}},
     Http1Error::TransferCoding},

    {"chunked",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     {},
     Http1Error::TransferCoding},
    {"chunked beats a length",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\ntransfer-encoding: gzip, chunked\r\n\r\n",
     {},
     Http1Error::TransferCoding},
    {"any coding",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 1\r\n\r\nx",
     {},
     Http1Error::TransferCoding},
    {"no length",
     "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end",
     {},
     Http1Error::CloseDelimited},
    {"a range but no length",
     "HTTP/1.1 206 OK\r\nContent-Range: bytes 0-4/10\r\n\r\nhello",
     {},
     Http1Error::CloseDelimited},
    {"connection close",
     "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx",
     {},
     Http1Error::ConnectionClose},
    {"close among other options",
     "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive , CLOSE\r\n\r\nx",
     {},
     Http1Error::ConnectionClose},
    {"HTTP/1.0 closes by default",
     "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx",
     {},
     Http1Error::ConnectionClose},
    {"switching protocols",
     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n",
     {},
     Http1Error::SwitchProtocols},

    {"HTTP/2 status line", "HTTP/2 200\r\nContent-Length: 1\r\n\r\nx", {}, Http1Error::Malformed},
    {"other protocol", "ICY 200 OK\r\nContent-Length: 1\r\n\r\nx", {}, Http1Error::Malformed},
    {"major version 2", "HTTP/2.0 200 OK\r\n\r\n", {}, Http1Error::Malformed},
    {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", {}, Http1Error::Malformed},
    {"status glued to reason", "HTTP/1.1 200OK\r\n\r\n", {}, Http1Error::Malformed},
    {"status out of range", "HTTP/1.1 600 Odd\r\n\r\n", {}, Http1Error::Malformed},
    {"status of letters", "HTTP/1.1 2x0 OK\r\n\r\n", {}, Http1Error::Malformed},
    {"empty first line",
     "\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
     {},
     Http1Error::Malformed},
    {"header without colon",
     "HTTP/1.1 200 OK\r\nContent-Length 1\r\n\r\nx",
     {},
     Http1Error::Malformed},
    {"space before the colon",
     "HTTP/1.1 200 OK\r\nContent-Length : 1\r\n\r\nx",
     {},
     Http1Error::Malformed},
    {"empty name", "HTTP/1.1 200 OK\r\n: 1\r\n\r\nx", {}, Http1Error::Malformed},
    {"bare CR in a value",
     "HTTP/1.1 200 OK\r\nX-A: a\rb\r\nContent-Length: 1\r\n\r\nx",
     {},
     Http1Error::Malformed},
    {"CR CR LF", "HTTP/1.1 200 OK\r\r\nContent-Length: 1\r\n\r\nx", {}, Http1Error::Malformed},
    {"NUL in a value",
     std::string("HTTP/1.1 200 OK\r\nX-A: a\0b\r\n\r\n", 29),
     {},
     Http1Error::Malformed},
    {"control in the reason", "HTTP/1.1 200 O\x01K\r\n\r\n", {}, Http1Error::Malformed},
    {"fold right after the status line",
     "HTTP/1.1 200 OK\r\n Content-Length: 1\r\n\r\nx",
     {},
     Http1Error::Malformed},

    {"length of letters",
     "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n",
     {},
     Http1Error::BadLength},
    {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", {}, Http1Error::BadLength},
    {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +1\r\n\r\nx", {}, Http1Error::BadLength},
    {"empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", {}, Http1Error::BadLength},
    {"digits and more",
     "HTTP/1.1 200 OK\r\nContent-Length: 1 2\r\n\r\nx",
     {},
     Http1Error::BadLength},
    {"differing list",
     "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello",
     {},
     Http1Error::BadLength},
    {"empty list item",
     "HTTP/1.1 200 OK\r\nContent-Length: 5,\r\n\r\nhello",
     {},
     Http1Error::BadLength},
    {"duplicate differing",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
     {},
     Http1Error::BadLength},
    {"length past int64",
     "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n",
     {},
     Http1Error::BadLength},
    {"length past uint64",
     "HTTP/1.1 200 OK\r\nContent-Length: 184467440737095516160\r\n\r\n",
     {},
     Http1Error::BadLength},

    {"range longer than the length",
     "HTTP/1.1 206 OK\r\nContent-Range: bytes 0-9/100\r\nContent-Length: 5\r\n\r\nhello",
     {},
     Http1Error::RangeMismatch},
    {"range shorter than the length",
     "HTTP/1.1 206 OK\r\nContent-Range: bytes 0-3/100\r\nContent-Length: 5\r\n\r\nhello",
     {},
     Http1Error::RangeMismatch},
    {"range backwards",
     "HTTP/1.1 206 OK\r\nContent-Range: bytes 5-4/100\r\nContent-Length: 0\r\n\r\n",
     {},
     Http1Error::RangeMismatch},
    {"range past the total",
     "HTTP/1.1 206 OK\r\nContent-Range: bytes 0-4/4\r\nContent-Length: 5\r\n\r\nhello",
     {},
     Http1Error::RangeMismatch},
    {"range of another unit",
     "HTTP/1.1 206 OK\r\nContent-Range: items 0-4/10\r\nContent-Length: 5\r\n\r\nhello",
     {},
     Http1Error::RangeMismatch},
    {"range with trailing text",
     "HTTP/1.1 206 OK\r\nContent-Range: bytes 0-4/10x\r\nContent-Length: 5\r\n\r\nhello",
     {},
     Http1Error::RangeMismatch},
    {"two ranges",
     "HTTP/1.1 206 OK\r\nContent-Range: bytes 0-4/10\r\nContent-Range: bytes 0-4/10\r\n"
     "Content-Length: 5\r\n\r\nhello",
     {},
     Http1Error::RangeMismatch},
    {"range of huge numbers",
     "HTTP/1.1 206 OK\r\nContent-Range: bytes 0-99999999999999999999/*\r\n"
     "Content-Length: 5\r\n\r\nhello",
     {},
     Http1Error::RangeMismatch},
};

TEST(Http1Reader, Table) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // The run in one piece is checked against the table and then serves as the reference for the
    // split runs.
    Transcript whole = read(c.input, {});
    EXPECT_EQ(whole.error, c.error) << describe(whole);
    // An ASSERT, because the loop below indexes both lists with the same i.
    ASSERT_EQ(whole.answers.size(), c.answers.size()) << describe(whole);
    for (size_t i = 0; i < c.answers.size(); i++) {
      EXPECT_EQ(whole.answers[i].status, c.answers[i].status) << i;
      EXPECT_EQ(whole.answers[i].body, c.answers[i].body) << i;
      bool last = i + 1 == c.answers.size();
      // Only the last answer may be unfinished, and only in a row marked cut. For "cut in the
      // body" both conditions hold, so complete must be false; an answer with another behind it
      // must be complete.
      EXPECT_EQ(whole.answers[i].complete, !(last && c.cut)) << i;
    }
    if (c.error == Http1Error::None) {
      // Without an error no byte may be left over, whether or not the last answer is finished.
      EXPECT_EQ(whole.taken, c.input.size());
      EXPECT_EQ(whole.idle, !c.cut);
    } else {
      // A refusal leaves the reader not idle, so idle alone is enough to see that the connection
      // cannot carry on with another answer.
      EXPECT_FALSE(whole.idle);
    }

    // One byte per feed makes the reader keep its state across every boundary, including between
    // CR and LF and inside a number.
    expect_same(read(c.input, bytewise(c.input.size())), whole, "byte by byte");
    // Both ends are included: cut 0 begins with an empty feed, which must change nothing, and a
    // cut at the full size leaves no second piece. For the 43 bytes of kOk5 that makes 44 runs.
    for (size_t cut = 0; cut <= c.input.size(); cut++) {
      expect_same(read(c.input, {cut}), whole, "split at " + std::to_string(cut));
    }
  }
}

TEST(Http1Reader, Fields) {
  struct FieldCase {
    std::string head;
    // Passed to expect_more. It is false in the rows whose answer closes the connection, as those
    // would otherwise be refused before their fields could be read.
    bool more;
    bool closes, has_range;
    // Both ends belong to the range: 10-14 is 14 - 10 + 1 = 5 bytes, which agrees with the
    // Content-Length of 5 in that row.
    uint64_t first, last;
    int64_t total;
    int minor;
  } const cases[] = {
      {"HTTP/1.1 304 N\r\nContent-Range: bytes 10-14/100\r\nContent-Length: 5\r\n\r\n", true, false,
       false, 0, 0, -1, 1},
      {"HTTP/1.1 206 P\r\nContent-Range: bytes 10-14/100\r\nContent-Length: 5\r\n\r\n", true, false,
       true, 10, 14, 100, 1},
      {"HTTP/1.1 206 P\r\ncontent-range:BYTES 0-0/*\r\nContent-Length: 1\r\n\r\n", true, false,
       true, 0, 0, -1, 1},
      {"HTTP/1.1 416 R\r\nContent-Range: bytes */25000000\r\nContent-Length: 0\r\n\r\n", true,
       false, false, 0, 0, 25000000, 1},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", true, false, false, 0, 0, -1, 1},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\n", false, true, false, 0,
       0, -1, 1},
      {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n", false, true, false, 0, 0, -1, 0},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\n", true, false, false,
       0, 0, -1, 0},
  };
  for (const FieldCase &c : cases) {
    SCOPED_TRACE(c.head);
    // The bodies need not be complete, since the fields are copied when the head ends. The "x" is
    // the whole body for length 1 and the first of five bytes for length 5. After the 304 and the
    // 416, which have no body, it begins another head that never ends, so there is still just one
    // answer.
    Transcript t = read(c.head + "x", {}, c.more);
    ASSERT_EQ(t.error, Http1Error::None);
    ASSERT_EQ(t.answers.size(), 1u);
    const Answer &a = t.answers[0];
    EXPECT_EQ(a.closes, c.closes);
    EXPECT_EQ(a.has_range, c.has_range);
    EXPECT_EQ(a.first, c.first);
    EXPECT_EQ(a.last, c.last);
    EXPECT_EQ(a.total, c.total);
    EXPECT_EQ(a.minor, c.minor);
  }
}

// The reader's view during an answer: the length, what is left of it, and where the next
// answer begins within one buffer.
TEST(Http1Reader, BodyCountsAcrossFeeds) {
  const std::string two = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789" + kOk5;
  // The offset of the first body byte, which is also the length of the head: 17 + 20 + 2 = 39.
  const size_t head = two.find("0123");
  Http1Reader r;
  // This feed ends inside the body. Of the 10 bytes announced 4 are taken, so body_left must be 6
  // and the reader is not idle.
  Http1Feed f = r.feed(two.data(), head + 4);
  EXPECT_TRUE(f.head_complete);
  EXPECT_FALSE(f.answer_complete);
  EXPECT_EQ(f.head, head);
  EXPECT_EQ(f.body, 4u);
  EXPECT_EQ(r.content_length(), 10u);
  EXPECT_EQ(r.body_left(), 6u);
  EXPECT_FALSE(r.idle());

  // The buffer holds the 6 missing bytes and all of the second answer. The feed must stop after
  // the 6 and leave the others to the caller, who has to offer them again.
  f = r.feed(two.data() + head + 4, two.size() - head - 4);
  EXPECT_FALSE(f.head_complete);
  EXPECT_TRUE(f.answer_complete);
  EXPECT_EQ(f.head, 0u);
  EXPECT_EQ(f.body, 6u);
  EXPECT_EQ(r.body_left(), 0u);
  EXPECT_TRUE(r.idle());
  EXPECT_EQ(r.status(), 200);  // still the finished answer's

  // The second answer starts at 39 + 10 = 49, and its feed takes 38 + 5 = 43 bytes, the whole of
  // kOk5.
  const size_t next = head + 10;
  f = r.feed(two.data() + next, two.size() - next);
  EXPECT_TRUE(f.answer_complete);
  EXPECT_EQ(f.head + f.body, kOk5.size());
  EXPECT_EQ(r.content_length(), 5u);
}

TEST(Http1Reader, AnErrorStaysUntilReset) {
  const std::string bad = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  Http1Reader r;
  EXPECT_EQ(r.feed(bad.data(), bad.size()).error, Http1Error::TransferCoding);
  // A good answer after a refusal takes no bytes and returns the old error. After bad framing the
  // reader cannot know where the next answer begins, so it must not try to find one.
  Http1Feed f = r.feed(kOk5.data(), kOk5.size());
  EXPECT_EQ(f.error, Http1Error::TransferCoding);
  EXPECT_EQ(f.head + f.body, 0u);
  EXPECT_EQ(r.error(), Http1Error::TransferCoding);

  // This clears the error and the half-read state, after which the same bytes that were just
  // turned down are accepted.
  r.reset();
  f = r.feed(kOk5.data(), kOk5.size());
  EXPECT_EQ(f.error, Http1Error::None);
  EXPECT_TRUE(f.answer_complete);
  EXPECT_EQ(f.body, 5u);
}

// An answer expected to be the last may close the connection; once more are expected again,
// the same answer is refused.
TEST(Http1Reader, CloseIsFineOnTheLastAnswer) {
  const std::string closing = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx";
  Http1Reader r;
  r.expect_more(true);
  Http1Feed f = r.feed(kOk5.data(), kOk5.size());
  EXPECT_TRUE(f.answer_complete);
  // The setting can change between answers on the same reader, and it applies to heads read from
  // then on.
  r.expect_more(false);
  f = r.feed(closing.data(), closing.size());
  EXPECT_TRUE(f.answer_complete);
  EXPECT_TRUE(r.closes());
  // No reset is needed here, because the closing answer was accepted and finished. The same bytes
  // are now refused because of this setting alone.
  r.expect_more(true);
  EXPECT_EQ(r.feed(closing.data(), closing.size()).error, Http1Error::ConnectionClose);
}

// Builds an answer with exactly count headers: count - 1 of the X- kind and the Content-Length.
// With a count of 3 these are X-0, X-1 and Content-Length. The count must be at least 1, since the
// length is added in any case.
std::string headers(int count, size_t value_len) {
  std::string s = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < count - 1; i++) {
    s += "X-" + std::to_string(i) + ": " + std::string(value_len, 'v') + "\r\n";
  }
  return s + "Content-Length: 1\r\n\r\nx";
}

// A head exactly at the size bound.
std::string head_of_size(size_t size) {
  std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nX-Pad: ";
  // The 4 bytes taken off are the two CR LF pairs that end the head. The start is 43 bytes, so a
  // size of 100 gives 53 bytes of padding. A size below 47 would wrap the unsigned subtraction.
  // The "x" added afterwards is body and does not count.
  std::string s = start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
  return s + "x";
}

// Each bound is tried at its exact value, which must pass, and one past it, which must fail, so a
// comparison that is off by one shows up.
TEST(Http1Reader, Bounds) {
  struct BoundCase {
    const char *name;
    std::string input;
    Http1Error error;
  } const cases[] = {
      {"as many headers as allowed", headers(kHttp1HeadersMax, 1), Http1Error::None},
      {"one header too many", headers(kHttp1HeadersMax + 1, 1), Http1Error::TooManyHeaders},
      {"folds do not count as headers",
       "HTTP/1.1 200 OK\r\nX-A: a\r\n" +
           [] {
             // Each line starts with a space and so continues X-A. There are twice as many as the
             // header limit, while the real headers are just X-A and Content-Length.
             std::string folds;
             for (int i = 0; i < kHttp1HeadersMax * 2; i++) folds += " f\r\n";
             return folds;
           }() +
           "Content-Length: 1\r\n\r\nx",
       Http1Error::None},
      {"head of the largest size", head_of_size(kHttp1HeadMax), Http1Error::None},
      {"head one byte larger", head_of_size(kHttp1HeadMax + 1), Http1Error::HeadTooLarge},
      {"no line end at all", std::string(kHttp1HeadMax + 1, 'a'), Http1Error::HeadTooLarge},
      {"interim answers count toward the bound",
       [] {
         // Each interim answer is 25 bytes, and they are added until the bound is reached, so the
         // final head goes past it. If the count began again after each of them, a server could
         // send them without end and never be refused.
         std::string s;
         while (s.size() < kHttp1HeadMax) s += "HTTP/1.1 100 Continue\r\n\r\n";
         return s;
       }() +
           kOk5,
       Http1Error::HeadTooLarge},
      {"the largest length", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\nx",
       Http1Error::None},
  };
  for (const BoundCase &c : cases) {
    SCOPED_TRACE(c.name);
    Transcript whole = read(c.input, {});
    EXPECT_EQ(whole.error, c.error) << describe(whole);
    // Completeness is not checked, because the row with the largest length announces 2^63 - 1
    // bytes and delivers one.
    if (c.error == Http1Error::None) {
      ASSERT_EQ(whole.answers.size(), 1u);
      EXPECT_EQ(whole.answers[0].body, "x");
    }
    expect_same(read(c.input, bytewise(c.input.size())), whole, "byte by byte");
    // Three cuts instead of every offset, because these inputs are long and each cut reads the
    // whole input again. In an input that ends with an empty line and "x", the cut at size - 2
    // falls between the last CR and LF of the head.
    const size_t cuts[] = {1, c.input.size() / 2, c.input.size() - 2};
    for (size_t cut : cuts) expect_same(read(c.input, {cut}), whole, std::to_string(cut));
  }
}

TEST(Http1Reader, ErrorNamesAreDistinct) {
  // The list is kept by hand, so a new error value is not covered until it is added here.
  const Http1Error all[] = {Http1Error::None,
                            Http1Error::Malformed,
                            Http1Error::HeadTooLarge,
                            Http1Error::TooManyHeaders,
                            Http1Error::TransferCoding,
                            Http1Error::CloseDelimited,
                            Http1Error::ConnectionClose,
                            Http1Error::BadLength,
                            Http1Error::RangeMismatch,
                            Http1Error::SwitchProtocols};
  for (Http1Error a : all) {
    for (Http1Error b : all) {
      if (a != b) {
        // The texts are compared, not the pointers. With ten values that makes 90 comparisons,
        // each pair in both orders. The split tests rely on this too: describe shows an error by
        // its name alone, so two errors with one name would look the same there.
        EXPECT_STRNE(vl_http1_error_name(a), vl_http1_error_name(b));
      }
    }
  }
}

}  // namespace
