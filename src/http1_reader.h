// The answers of an HTTP/1.1 connection that carries ranged GETs back to back (pipelining):
// a pure, incremental reader of status lines, headers and body lengths. It is fed the bytes
// as they come off the connection, in pieces of any size, and says which of them are head,
// which are body of the current answer and where the next answer begins. It keeps no body
// bytes and allocates nothing: the head of one answer is held in a fixed buffer.
//
// What it takes, following RFC 9112:
// - a status line "HTTP/1.x NNN reason" (the reason may be empty, the space before it too);
// - header names of token characters, matched without regard to case, directly followed by
//   ':'; the value's leading and trailing spaces and tabs are not part of it;
// - lines ending in CRLF or in a bare LF; a CR anywhere else is refused;
// - obs-fold (a header line continued on lines that begin with a space or a tab): each fold
//   reads as a space, as RFC 9112 section 5.2 asks of a user agent;
// - interim answers 100 and 102..199 are skipped (their bytes count as head), 101 is refused.
// The body's length must be declared: by Content-Length (repeated only with the same value),
// checked against Content-Range "bytes a-b/total" (or "/*") when there is one; none for
// 204, 304, and 1xx. Everything that would need another framing is refused, see Http1Error.
#ifndef VELOMET_HTTP1_READER_H
#define VELOMET_HTTP1_READER_H

#include <cstddef>
#include <cstdint>

namespace velomet {

// Bounds of one answer's head, interim answers before it included.
constexpr size_t kHttp1HeadMax = 16384;  // bytes
constexpr int kHttp1HeadersMax = 64;     // header lines (a fold continues its line)

// Why the reader stopped. Once set, it stays: every later feed takes nothing and says the same.
enum class Http1Error {
  None,
  Malformed,        // a status line, header line or line ending that is not HTTP/1.x
  HeadTooLarge,     // the head did not end within kHttp1HeadMax bytes
  TooManyHeaders,   // more than kHttp1HeadersMax header lines
  TransferCoding,   // Transfer-Encoding of any kind (chunked and the rest)
  CloseDelimited,   // an answer that carries a body but declares no Content-Length
  ConnectionClose,  // the server will close after this answer while more are expected
  BadLength,        // a Content-Length that is not a number, overflows, or repeats differently
  RangeMismatch,    // a Content-Range that is malformed or disagrees with Content-Length
  SwitchProtocols,  // 101: the connection would stop speaking HTTP/1.1
};
// A short English name of the error for messages ("chunked", "close-delimited"...).
const char *vl_http1_error_name(Http1Error e);

// What one feed did with the bytes it was given. It reads at most one answer: the bytes past
// `head + body` belong to the next answer and are fed again by the caller.
struct Http1Feed {
  size_t head = 0;               // bytes taken as head (interim answers included)
  size_t body = 0;               // bytes after those that are body of the current answer
  bool head_complete = false;    // the current answer's head ended within this feed
  bool answer_complete = false;  // and its body too: the next answer starts at head + body
  Http1Error error = Http1Error::None;
};

class Http1Reader {
 public:
  Http1Reader() = default;

  // Takes bytes of `data` (n may be 0) up to the end of the current answer. After an error,
  // nothing is taken. After `answer_complete`, the next feed begins the next answer.
  Http1Feed feed(const char *data, size_t n);

  // Forgets everything, the error too: for a new connection.
  void reset();

  // Whether more answers are expected on this connection after the current one. While true
  // (the default), an answer that says the connection closes after it (Connection: close, or
  // HTTP/1.0 without keep-alive) is refused with ConnectionClose; while false it is read and
  // `closes()` tells.
  void expect_more(bool more) { expect_more_ = more; }

  // Between answers: no byte of an unfinished head or body is pending. At the connection's
  // end, anything else means the answer was cut.
  bool idle() const { return stage_ == Stage::Head && head_len_ == 0 && interim_bytes_ == 0; }
  Http1Error error() const { return error_; }

  // The current answer, from `head_complete` on, until the feed after `answer_complete`.
  int status() const { return status_; }
  int minor_version() const { return minor_; }         // 1 for HTTP/1.1, 0 for HTTP/1.0
  uint64_t content_length() const { return length_; }  // the body's length (0 for 204/304)
  uint64_t body_left() const { return left_; }         // of it, bytes not yet fed
  bool closes() const { return closes_; }              // the server closes after this answer
  bool has_range() const { return has_range_; }        // Content-Range "bytes a-b/..." given
  uint64_t range_first() const { return range_first_; }
  uint64_t range_last() const { return range_last_; }
  // The whole resource's size from Content-Range, or -1 for "*" or without a range.
  int64_t range_total() const { return range_total_; }

 private:
  enum class Stage { Head, Body };

  // Takes head bytes until the head's end; returns the bytes taken.
  size_t take_head(const char *data, size_t n, Http1Feed *out);
  // Reads the complete head in head_[0, head_len_); false with error_ set. *interim: it was
  // an interim (1xx) answer's, to be skipped.
  bool parse_head(bool *interim);
  bool parse_status_line(char *line, size_t len);
  // One header line, folds joined. Of an interim answer, only its syntax is checked.
  bool parse_header(char *line, size_t len, bool interim);
  void begin_answer();

  char head_[kHttp1HeadMax];
  size_t head_len_ = 0;
  size_t line_start_ = 0;     // where the line being received begins in head_
  size_t interim_bytes_ = 0;  // of the interim answers skipped before this head
  Stage stage_ = Stage::Head;
  Http1Error error_ = Http1Error::None;
  bool expect_more_ = true;

  int status_ = 0;
  int minor_ = 1;
  uint64_t length_ = 0;
  uint64_t left_ = 0;
  bool closes_ = false;
  bool has_length_ = false;
  bool has_range_ = false;
  bool keep_alive_ = false;
  bool coded_ = false;       // Transfer-Encoding seen
  bool length_bad_ = false;  // a Content-Length that cannot stand
  bool range_bad_ = false;   // a Content-Range that cannot stand
  int headers_ = 0;
  uint64_t range_first_ = 0;
  uint64_t range_last_ = 0;
  int64_t range_total_ = -1;
};

}  // namespace velomet

#endif  // VELOMET_HTTP1_READER_H
