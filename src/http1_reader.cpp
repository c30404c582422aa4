// The HTTP/1.1 answer reader; see http1_reader.h for what it takes and what it refuses.
#include "http1_reader.h"

#include <cstring>

namespace velomet {

namespace {

// Splits a stream of HTTP/1.x answers into heads and bodies without keeping the bodies. feed()
// moves between two stages: take_head() gathers lines in head_ until an empty one, parse_head()
// then checks the whole head and sets left_, and the body stage counts left_ down to zero.
// Recognised fields only set values and flags as they are read; the verdict on framing waits for
// the end of the head, since it depends on the status and several fields together. The first error
// lands in error_ and blocks further feeding until reset().
constexpr uint64_t kMaxLength = 0x7fffffffffffffffULL;  // lengths fit an int64_t

// RFC 9110 tchar.
bool token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  // strchr also finds the terminating NUL, so a zero byte has to be ruled out first.
  return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// What a field value or a reason phrase may hold: VCHAR, obs-text, space and tab.
bool text_char(unsigned char c) { return c == '\t' || c == ' ' || (c > 0x20 && c != 0x7f); }

// Plain ASCII folding, so the locale cannot change how names match.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` of `n` bytes equals the lower-case `word`, whatever the case of `s`.
bool same_word(const char *s, size_t n, const char *word) {
  size_t w = strlen(word);
  if (n != w) return false;
  for (size_t i = 0; i < n; i++) {
    if (lower(s[i]) != word[i]) return false;
  }
  return true;
}

bool space(char c) { return c == ' ' || c == '\t'; }

// Cuts spaces and tabs from both ends of [*s, *s + *n).
void trim(const char **s, size_t *n) {
  while (*n > 0 && space(**s)) {
    ++*s;
    --*n;
  }
  while (*n > 0 && space((*s)[*n - 1])) --*n;
}

// A run of digits at *s (at least one), no greater than kMaxLength; advances *s past it.
bool read_number(const char **s, const char *end, uint64_t *out) {
  const char *p = *s;
  uint64_t v = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    uint64_t d = static_cast<uint64_t>(*p - '0');
    // Tested before multiplying, so v never wraps: with v at 922337203685477580 a final 7 gives
    // exactly kMaxLength, while a final 8 is refused.
    if (v > (kMaxLength - d) / 10) return false;
    v = v * 10 + d;
    p++;
  }
  if (p == *s) return false;
  *s = p;
  *out = v;
  return true;
}

}  // namespace

const char *vl_http1_error_name(Http1Error e) {
  switch (e) {
    case Http1Error::None:
      return "none";
    case Http1Error::Malformed:
      return "malformed answer";
    case Http1Error::HeadTooLarge:
      return "head too large";
    case Http1Error::TooManyHeaders:
      return "too many headers";
    case Http1Error::TransferCoding:
      return "transfer coding";
    case Http1Error::CloseDelimited:
      return "close-delimited body";
    case Http1Error::ConnectionClose:
      return "connection closes";
    case Http1Error::BadLength:
      return "bad content-length";
    case Http1Error::RangeMismatch:
      return "content-range mismatch";
    case Http1Error::SwitchProtocols:
      return "switching protocols";
  }
  return "unknown";
}

// Leaves expect_more_ as the caller set it. Old bytes in head_ need no clearing, because head_len_
// bounds what is read.
void Http1Reader::reset() {
  head_len_ = 0;
  line_start_ = 0;
  interim_bytes_ = 0;
  stage_ = Stage::Head;
  error_ = Http1Error::None;
  begin_answer();
}

void Http1Reader::begin_answer() {
  status_ = 0;
  minor_ = 1;
  length_ = 0;
  left_ = 0;
  closes_ = false;
  has_length_ = false;
  has_range_ = false;
  keep_alive_ = false;
  coded_ = false;
  length_bad_ = false;
  range_bad_ = false;
  headers_ = 0;
  range_first_ = 0;
  range_last_ = 0;
  range_total_ = -1;
}

Http1Feed Http1Reader::feed(const char *data, size_t n) {
  Http1Feed out;
  if (error_ != Http1Error::None) {
    out.error = error_;
    return out;
  }
  if (stage_ == Stage::Head) {
    // The last answer's fields stay readable until a byte of the next one arrives, so an empty
    // feed must not clear them.
    if (idle() && n > 0) begin_answer();
    size_t taken = take_head(data, n, &out);
    out.head = taken;
    if (error_ != Http1Error::None) {
      out.error = error_;
      return out;
    }
    if (!out.head_complete) return out;
    // No body, as with 204 or Content-Length 0: the stage stays Head and the next feed starts a
    // new answer.
    if (left_ == 0) {
      out.answer_complete = true;
      return out;
    }
    stage_ = Stage::Body;
    data += taken;
    n -= taken;
  }
  // Stops at this answer's end: given 200 bytes with a 60-byte head and a 100-byte body, this feed
  // reports 60 and 100, and the caller feeds the other 40 again.
  size_t body = n < left_ ? n : static_cast<size_t>(left_);
  left_ -= body;
  out.body = body;
  if (left_ == 0) {
    out.answer_complete = true;
    stage_ = Stage::Head;
  }
  return out;
}

size_t Http1Reader::take_head(const char *data, size_t n, Http1Feed *out) {
  size_t taken = 0;
  while (taken < n) {
    const char *p = data + taken;
    size_t rest = n - taken;
    const char *nl = static_cast<const char *>(memchr(p, '\n', rest));
    size_t chunk = nl ? static_cast<size_t>(nl - p) + 1 : rest;
    // Cannot wrap, as earlier chunks were admitted under this same limit. With 300 interim bytes
    // skipped and 1000 held, 16384 - 300 - 1000 leaves 15084.
    size_t room = kHttp1HeadMax - interim_bytes_ - head_len_;
    if (chunk > room) {  // what fits holds no line end: the head cannot end in time
      head_len_ += room;
      error_ = Http1Error::HeadTooLarge;
      return taken + room;
    }
    memcpy(head_ + head_len_, p, chunk);
    head_len_ += chunk;
    taken += chunk;
    if (!nl) break;
    size_t end = head_len_ - 1;  // the LF
    // The CR may have come in an earlier feed, so it is looked up in head_ and not in data.
    if (end > line_start_ && head_[end - 1] == '\r') end--;
    if (end != line_start_) {
      line_start_ = head_len_;
      continue;
    }
    // An empty line: the head is complete.
    bool interim = false;
    // An empty line ahead of the status line also gets here, and fails as Malformed.
    if (!parse_head(&interim)) return taken;
    size_t len = head_len_;
    head_len_ = 0;
    line_start_ = 0;
    if (interim) {
      // Keeps growing over a run of 1xx answers, so together they cannot outlast the head limit.
      interim_bytes_ += len;
      begin_answer();
      continue;
    }
    interim_bytes_ = 0;
    out->head_complete = true;
    return taken;
  }
  return taken;
}

bool Http1Reader::parse_head(bool *interim) {
  // take_head() calls this only once an LF ends the buffer, so memchr finds one here and on each
  // pass of the loop below.
  const char *nl = static_cast<const char *>(memchr(head_, '\n', head_len_));
  size_t end = static_cast<size_t>(nl - head_);
  if (end > 0 && head_[end - 1] == '\r') end--;
  if (!parse_status_line(head_, end)) return false;
  if (status_ == 101) {
    error_ = Http1Error::SwitchProtocols;
    return false;
  }
  *interim = status_ < 200;

  // The header lines, a fold joined to the line it continues (its line break read as spaces).
  size_t pos = static_cast<size_t>(nl - head_) + 1;
  // A header is parsed one line late, when the next line proves not to be a fold; the last one is
  // parsed after the loop.
  bool pending = false;
  size_t start = 0, stop = 0;
  while (pos < head_len_) {
    nl = static_cast<const char *>(memchr(head_ + pos, '\n', head_len_ - pos));
    size_t lf = static_cast<size_t>(nl - head_);
    end = lf;
    if (end > pos && head_[end - 1] == '\r') end--;
    if (end == pos) break;  // the empty line, always the last
    if (space(head_[pos])) {
      if (!pending) {  // whitespace right after the status line
        error_ = Http1Error::Malformed;
        return false;
      }
      // Blanks the line break in place, so parse_header() sees one unbroken line: the CR, the LF
      // and the fold's own leading space in "X: a\r\n b" become three spaces.
      memset(head_ + stop, ' ', pos - stop);
      stop = end;
    } else {
      if (pending && !parse_header(head_ + start, stop - start, *interim)) return false;
      pending = true;
      start = pos;
      stop = end;
    }
    pos = lf + 1;
  }
  if (pending && !parse_header(head_ + start, stop - start, *interim)) return false;
  if (*interim) return true;

  // The framing, in the order of RFC 9112 section 6.3.
  if (coded_) {
    // Tested before the status, so even a 204 that names a transfer coding is refused.
    error_ = Http1Error::TransferCoding;
    return false;
  }
  if (status_ == 204 || status_ == 304) {  // no body, whatever the fields say of one
    length_ = 0;
    has_range_ = false;
    range_first_ = range_last_ = 0;
    range_total_ = -1;
  } else if (length_bad_) {
    error_ = Http1Error::BadLength;
    return false;
  } else if (!has_length_) {
    error_ = Http1Error::CloseDelimited;
    return false;
  } else if (range_bad_ ||
             (has_range_ && (range_last_ - range_first_ != length_ - 1 || length_ == 0))) {
    error_ = Http1Error::RangeMismatch;
    return false;
  }
  left_ = length_;
  // HTTP/1.0 closes unless told to keep alive; an explicit close wins over keep-alive in either
  // version.
  closes_ = closes_ || (minor_ == 0 && !keep_alive_);
  if (closes_ && expect_more_) {
    error_ = Http1Error::ConnectionClose;
    return false;
  }
  return true;
}

// The shortest line that passes has 12 bytes, such as "HTTP/1.1 206". The length is tested first
// so that the fixed positions can be read.
bool Http1Reader::parse_status_line(char *line, size_t len) {
  // "HTTP/1.x NNN" and, after a space, the reason.
  if (len < 12 || memcmp(line, "HTTP/", 5) != 0 || line[5] != '1' || line[6] != '.' ||
      line[7] < '0' || line[7] > '9' || line[8] != ' ' || line[9] < '1' || line[9] > '5' ||
      line[10] < '0' || line[10] > '9' || line[11] < '0' || line[11] > '9' ||
      (len > 12 && line[12] != ' ')) {
    error_ = Http1Error::Malformed;
    return false;
  }
  for (size_t i = 12; i < len; i++) {
    if (!text_char(static_cast<unsigned char>(line[i]))) {
      error_ = Http1Error::Malformed;
      return false;
    }
  }
  minor_ = line[7] - '0';
  status_ = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  return true;
}

bool Http1Reader::parse_header(char *line, size_t len, bool interim) {
  if (++headers_ > kHttp1HeadersMax) {
    error_ = Http1Error::TooManyHeaders;
    return false;
  }
  size_t name = 0;
  while (name < len && token_char(static_cast<unsigned char>(line[name]))) name++;
  // A space before the colon ends the name early and is refused here, as is a line without a
  // colon.
  if (name == 0 || name == len || line[name] != ':') {
    error_ = Http1Error::Malformed;
    return false;
  }
  for (size_t i = name + 1; i < len; i++) {
    if (!text_char(static_cast<unsigned char>(line[i]))) {
      error_ = Http1Error::Malformed;
      return false;
    }
  }
  if (interim) return true;  // an interim answer's fields say nothing about the final one
  const char *value = line + name + 1;
  size_t vlen = len - name - 1;
  trim(&value, &vlen);
  const char *vend = value + vlen;

  if (same_word(line, name, "content-length")) {
    // A list of equal values is one value (RFC 9110 section 8.6).
    const char *p = value;
    while (true) {
      const char *q = p;
      while (q < vend && *q != ',') q++;
      const char *item = p;
      size_t ilen = static_cast<size_t>(q - p);
      trim(&item, &ilen);
      uint64_t v = 0;
      const char *digits = item;
      // Each item must be digits to its end, so "12x" and the empty item after "100," are bad.
      // has_length_ carries over between header lines, so 100 on one and 200 on the next conflict
      // just as "100, 200" does.
      if (!read_number(&digits, item + ilen, &v) || digits != item + ilen ||
          (has_length_ && v != length_)) {
        // Noted rather than refused at once, because parse_head() disregards it for 204 and 304.
        length_bad_ = true;
        return true;
      }
      has_length_ = true;
      length_ = v;
      if (q == vend) break;
      p = q + 1;
    }
  } else if (same_word(line, name, "transfer-encoding")) {
    coded_ = true;
  } else if (same_word(line, name, "connection")) {
    const char *p = value;
    while (p < vend) {
      const char *q = p;
      while (q < vend && *q != ',') q++;
      const char *item = p;
      size_t ilen = static_cast<size_t>(q - p);
      trim(&item, &ilen);
      if (same_word(item, ilen, "close")) closes_ = true;
      if (same_word(item, ilen, "keep-alive")) keep_alive_ = true;
      p = q < vend ? q + 1 : q;
    }
  } else if (same_word(line, name, "content-range")) {
    // "bytes a-b/total", "bytes a-b/*" or, with no range satisfied, "bytes */total".
    const char *p = value;
    uint64_t first = 0, last = 0, total = 0;
    bool seen = has_range_ || range_total_ >= 0;
    if (seen || vlen < 6 || !same_word(p, 5, "bytes") || p[5] != ' ') {
      range_bad_ = true;
      return true;
    }
    p += 6;
    bool ranged = !(p < vend && *p == '*');
    if (ranged) {
      // For "bytes 0-99/200" this reads 0, the dash and 99, leaving p on the slash. The value has
      // no terminator of its own, hence the checks against vend.
      if (!read_number(&p, vend, &first) || p >= vend || *p++ != '-' ||
          !read_number(&p, vend, &last) || last < first) {
        range_bad_ = true;
        return true;
      }
    } else {
      p++;
    }
    if (p >= vend || *p++ != '/') {
      range_bad_ = true;
      return true;
    }
    int64_t whole = -1;
    if (p < vend && *p == '*' && ranged) {
      p++;
    } else if (read_number(&p, vend, &total) && (!ranged || total > last)) {
      // Fits, since read_number() stops at kMaxLength; -1 stays free to mean unknown.
      whole = static_cast<int64_t>(total);
    } else {
      range_bad_ = true;
      return true;
    }
    if (p != vend) {
      range_bad_ = true;
      return true;
    }
    has_range_ = ranged;
    range_first_ = first;
    range_last_ = last;
    range_total_ = whole;
  }
  return true;
}

}  // namespace velomet
