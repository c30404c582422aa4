// Pipelined ranges on a slot's own HTTP/1.1 connection.
#include "http1_pipe.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "endpoints.h"
#include "rpm_probe.h"
#include "state.h"
#include "util.h"

namespace velomet {

namespace {

// The request line and headers libcurl sends for a ranged GET of `url`; empty when the URL
// cannot be read.
std::string ranged_get(const char *url) {
  std::string req;
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return req;
  char *host = nullptr, *port = nullptr, *path = nullptr, *query = nullptr;
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  curl_url_get(u.get(), CURLUPART_PORT, &port, 0);  // none when the URL gives the default
  curl_url_get(u.get(), CURLUPART_PATH, &path, 0);
  curl_url_get(u.get(), CURLUPART_QUERY, &query, 0);
  CurlText h(host), p(port), pa(path), q(query);
  if (!host || !path) return req;
  req.reserve(256 + std::strlen(path) + (query ? std::strlen(query) : 0));
  req += "GET ";
  req += path;
  if (query) {
    req += '?';
    req += query;
  }
  req += " HTTP/1.1\r\nHost: ";
  req += host;
  if (port) {
    req += ':';
    req += port;
  }
  req += "\r\nRange: bytes=";
  req += kDownloadRange;
  req += "\r\nUser-Agent: ";
  req += kUserAgent;
  req += "\r\nAccept: */*\r\n\r\n";
  return req;
}

}  // namespace

bool Http1Pipe::open(Run &run, const char *url, bool watch) {
  attached_.detach();
  easy_.reset();
  multi_.reset(curl_multi_init());
  easy_.reset(curl_easy_init());
  request_ = ranged_get(url);
  if (!multi_ || !easy_ || request_.empty()) {
    stage_ = Stage::kIdle;
    return false;
  }
  CURL *h = easy_.get();
  trust_ = vl_setup_transfer(run, h, kSlotTimeoutMs, kSlotConnectMs);
  curl_easy_setopt(h, CURLOPT_URL, url);
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  // ALPN offers HTTP/1.1 alone: the requests below are HTTP/1.1 whatever the server prefers.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (watch) vl_watch_load_sockets(run, h);
  return reconnect();
}

bool Http1Pipe::reconnect() {
  attached_.detach();
  reader_.reset();
  // A server that ends the connection after some number of requests says so in the last
  // answer's Connection header; that answer is read whole, and the pipe connects anew.
  reader_.expect_more(false);
  closing_ = last_done_ = false;
  out_.clear();
  fd_ = CURL_SOCKET_BAD;
  outstanding_ = 0;
  turn_at_ = answer_since_ = head_at_ = 0.0;
  answer_body_ = 0;
  current_ = 0;
  busy_ = false;
  if (!attached_.attach(multi_.get(), easy_.get())) {
    stage_ = Stage::kIdle;
    return false;
  }
  stage_ = Stage::kConnecting;
  return true;
}

bool Http1Pipe::queue_request(double now) {
  // Bounded: the one in progress and the one asked ahead.
  if (outstanding_ >= 2) return true;
  out_ += request_;
  if (outstanding_ == 1) ahead_++;
  if (outstanding_++ == 0) answer_since_ = now;
  return flush();
}

bool Http1Pipe::flush() {
  while (!out_.empty()) {
    size_t sent = 0;
    const CURLcode rc = curl_easy_send(easy_.get(), out_.data(), out_.size(), &sent);
    if (rc == CURLE_AGAIN) return true;
    if (rc != CURLE_OK) return false;
    out_.erase(0, sent);
  }
  return true;
}

void Http1Pipe::read_rtt(double now) {
  if (now - rtt_read_at_ < kPipeRttEvery) return;
  rtt_read_at_ = now;
  rtt_ = vl_connection_rtt(fd_, rtt_);
}

PipeTrouble Http1Pipe::take(const char *data, size_t n, double now, PipeTurn *turn,
                            ProberClock *clock) {
  size_t off = 0;
  while (off < n) {
    turn_at_ = 0.0;  // a byte of the awaited answer came
    const Http1Feed f = reader_.feed(data + off, n - off);
    if (f.error != Http1Error::None) return PipeTrouble::kAnswer;
    off += f.head;
    if (f.head_complete) {
      const int status = reader_.status();
      if (status < 200 || status > 299) return PipeTrouble::kStatus;
      const uint64_t len = reader_.content_length();
      if (len < kSubstantialBody || len > vl_range_bytes()) return PipeTrouble::kShape;
      head_at_ = now;
      answer_body_ = 0;
      closing_ = reader_.closes();
    }
    if (f.body > 0) {
      current_ += f.body;
      answer_body_ += f.body;
      turn->body += f.body;
      off += f.body;
      if (clock) clock->check();
    }
    if (f.answer_complete) {
      answered_ += current_;
      current_ = 0;
      turn->answers++;
      outstanding_--;
      head_at_ = 0.0;
      answer_since_ = now;
      if (closing_) {
        last_done_ = true;  // what follows is the connection's end
        return PipeTrouble::kNone;
      }
      if (outstanding_ > 0) {
        turn_at_ = now;  // the range asked ahead is due now
      } else if (!queue_request(now)) {
        return PipeTrouble::kInternal;  // asked too late: this restart idles a round trip
      }
    }
  }
  return PipeTrouble::kNone;
}

// The next range goes out when vl_next_range_due says so, counting `coming` bytes just read
// and not yet taken; not after an answer that says the connection ends with it. A server
// closing with that request unread resets the connection, and the reset throws away what it
// had not sent yet of the last answer. False when the request cannot be sent.
bool Http1Pipe::ask_ahead_if_due(double now, size_t coming) {
  if (outstanding_ != 1 || closing_ || head_at_ <= 0.0) return true;
  if (!vl_next_range_due(static_cast<double>(reader_.body_left()), answer_body_, now - head_at_,
                         rtt_, static_cast<double>(coming)))
    return true;
  return queue_request(now);
}

PipeTurn Http1Pipe::service(double now, ByteCap *cap, ProberClock *clock) {
  PipeTurn turn;
  busy_ = false;
  if (stage_ == Stage::kConnecting) {
    int running = 0;
    if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) {
      turn.trouble = PipeTrouble::kInternal;
      return turn;
    }
    int queued = 0;
    CURLMsg *msg = curl_multi_info_read(multi_.get(), &queued);
    if (!msg || msg->msg != CURLMSG_DONE) return turn;
    turn.rc = msg->data.result;
    if (turn.rc != CURLE_OK) {
      // The handle stays on its multi handle until it is made again or goes.
      stage_ = Stage::kIdle;
      turn.connect_failed = true;
      return turn;
    }
    // The connection stays with the handle only while the handle stays on the multi handle.
    curl_socket_t fd = CURL_SOCKET_BAD;
    curl_easy_getinfo(easy_.get(), CURLINFO_ACTIVESOCKET, &fd);
    if (fd == CURL_SOCKET_BAD) {
      turn.trouble = PipeTrouble::kInternal;
      return turn;
    }
    fd_ = fd;
    rtt_ = vl_connect_rtt(easy_.get());
    rtt_read_at_ = 0.0;
    stage_ = Stage::kOpen;
    if (!queue_request(now)) {
      turn.trouble = PipeTrouble::kClosed;
      return turn;
    }
  }
  if (stage_ != Stage::kOpen) return turn;
  if (!flush()) {
    turn.trouble = PipeTrouble::kClosed;
    return turn;
  }
  size_t budget = kPipeTurnBytes;
  while (budget > 0 && !cap->reached() && !vl_cancelled()) {
    size_t n = 0;
    const CURLcode rc = curl_easy_recv(easy_.get(), buf_, sizeof buf_, &n);
    if (rc == CURLE_AGAIN) break;
    if (rc != CURLE_OK || n == 0) {
      turn.trouble = PipeTrouble::kClosed;
      return turn;
    }
    budget -= std::min(budget, n);
    // Before the bytes that may end the current answer: a client short of CPU can find the
    // answer's whole rest waiting in one read, and the next range must still go out first.
    if (!ask_ahead_if_due(now, n)) {
      turn.trouble = PipeTrouble::kClosed;
      return turn;
    }
    const uint64_t before = turn.body;
    const PipeTrouble t = take(buf_, n, now, &turn, clock);
    cap->add(turn.body - before);
    if (t != PipeTrouble::kNone) {
      turn.trouble = t;
      return turn;
    }
    if (last_done_) {
      // The answer the server closes after has ended; the range asked ahead, if any, goes out
      // again on the new connection.
      reconnects_++;
      if (!reconnect()) turn.trouble = PipeTrouble::kInternal;
      return turn;
    }
  }
  // Stopped by the budget (or the cap, or a cancel, which end the phase): more may be there.
  busy_ = budget == 0;
  read_rtt(now);
  if (!ask_ahead_if_due(now, 0)) {
    turn.trouble = PipeTrouble::kClosed;
    return turn;
  }
  if (turn_at_ > 0.0 && now - turn_at_ > rtt_ + kPipeGraceSeconds) {
    turn.trouble = PipeTrouble::kUnanswered;
  } else if (answer_since_ > 0.0 && now - answer_since_ > kSlotTimeoutMs / 1000.0) {
    turn.trouble = PipeTrouble::kStalled;
  }
  return turn;
}

int Http1Pipe::wait_fds(curl_waitfd *fds, int max) {
  if (max <= 0) return 0;
  if (stage_ == Stage::kOpen && fd_ != CURL_SOCKET_BAD) {
    fds[0].fd = fd_;
    fds[0].events = CURL_WAIT_POLLIN | (out_.empty() ? 0 : CURL_WAIT_POLLOUT);
    fds[0].revents = 0;
    return 1;
  }
  if (stage_ != Stage::kConnecting) return 0;
  return vl_multi_wait_fds(multi_.get(), fds, max);
}

}  // namespace velomet
