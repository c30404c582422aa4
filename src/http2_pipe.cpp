// Ranges asked ahead as streams on a slot's own HTTP/2 connection.
#include "http2_pipe.h"

#include <unistd.h>

#include "endpoints.h"
#include "rpm_probe.h"
#include "state.h"
#include "util.h"

namespace velomet {

size_t Http2Pipe::write_cb(char *, size_t size, size_t nmemb, void *userdata) {
  Stream *s = static_cast<Stream *>(userdata);
  Http2Pipe *p = s->pipe;
  const size_t n = size * nmemb;
  if (p->releasing_) return n;  // held back at the cap, and not counted
  if (vl_cancelled()) return 0;
  if (s->body_ok < 0) {
    long code = 0;
    curl_easy_getinfo(s->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    s->body_ok = code >= 200 && code < 300;
    s->first_at = vl_now();
  }
  // An error page is no download data: only bodies of 2xx answers count.
  if (s->body_ok) {
    // Past the cap every stream holds still until the phase ends.
    if (p->cap_ && p->cap_->reached()) return CURL_WRITEFUNC_PAUSE;
    s->body += n;
    p->turn_body_ += n;
    if (p->cap_) p->cap_->add(n);
  }
  if (p->clock_) p->clock_->check();
  return n;
}

// libcurl names no socket of a transfer in progress, so the pipe records its connection's as it
// opens (and hands it on to the responsiveness book when watched).
int Http2Pipe::opened_cb(void *pipe, curl_socket_t fd, curlsocktype purpose) {
  Http2Pipe *p = static_cast<Http2Pipe *>(pipe);
  if (purpose == CURLSOCKTYPE_IPCXN) p->fd_ = fd;
  return p->watch_ ? vl_load_opened(&p->run_->sockets, fd, purpose) : CURL_SOCKOPT_OK;
}

int Http2Pipe::closed_cb(void *pipe, curl_socket_t fd) {
  Http2Pipe *p = static_cast<Http2Pipe *>(pipe);
  if (fd == p->fd_) p->fd_ = CURL_SOCKET_BAD;
  return p->watch_ ? vl_load_closed(&p->run_->sockets, fd) : close(fd);
}

bool Http2Pipe::open(Run &run, const char *url, bool watch) {
  run_ = &run;
  url_ = url;
  watch_ = watch;
  return reconnect();
}

// A stream paused at the cap holds the chunk it was handed. libcurl (7.88) frees that chunk
// when the stream is removed only if no other stream uses the connection any more, so the
// first of two paused streams would leave it behind: each goes unpaused, the chunk dropped.
void Http2Pipe::release() {
  releasing_ = true;
  for (Stream &s : streams_) {
    if (s.attached.attached()) curl_easy_pause(s.easy.get(), CURLPAUSE_CONT);
    s.attached.detach();
  }
  releasing_ = false;
}

bool Http2Pipe::reconnect() {
  open_ = false;
  release();
  for (Stream &s : streams_) s.easy.reset();
  multi_.reset(curl_multi_init());
  if (!multi_) return false;
  curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  // One connection: where a server allows one stream at a time, the range asked ahead waits
  // for its turn on the connection instead of opening another, so the service sees one
  // connection per slot as it would from libcurl's transfers.
  curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
  for (Stream &s : streams_) {
    s.pipe = this;
    s.easy.reset(curl_easy_init());
    if (!s.easy) return false;
    CURL *h = s.easy.get();
    s.trust = vl_setup_transfer(*run_, h, kSlotTimeoutMs, kSlotConnectMs);
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_RANGE, kDownloadRange);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // The range asked ahead waits for the connection in use rather than open one.
    curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, opened_cb);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, closed_cb);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
  }
  cur_ = failed_ = 0;
  turn_at_ = rtt_read_at_ = 0.0;
  rtt_ = kPipeMinRtt;
  last_gain_ = 0;
  if (!start(0)) return false;
  open_ = true;
  return true;
}

bool Http2Pipe::start(int k) {
  Stream &s = streams_[k];
  s.body = 0;
  s.body_ok = -1;
  s.first_at = 0.0;
  s.checked = false;
  return s.attached.attach(multi_.get(), s.easy.get());
}

// Once a stream's answer began: it came over HTTP/2, and on which connection.
PipeTrouble Http2Pipe::first_bytes(int k) {
  Stream &s = streams_[k];
  s.checked = true;
  long version = 0;
  curl_easy_getinfo(s.easy.get(), CURLINFO_HTTP_VERSION, &version);
  if (version != CURL_HTTP_VERSION_2_0) return PipeTrouble::kNotHttp2;
  long connects = 0;
  curl_easy_getinfo(s.easy.get(), CURLINFO_NUM_CONNECTS, &connects);
  if (connects > 0) {
    // This stream made the connection: the first of the pipe, or the next after the server
    // ended one (a GOAWAY after some number of streams).
    if (answers_ > 0 || k != 0) reconnects_++;
    rtt_ = vl_connect_rtt(s.easy.get());
    rtt_read_at_ = 0.0;
  }
  return PipeTrouble::kNone;
}

PipeTrouble Http2Pipe::ended(int k, CURLcode rc, double now, PipeTurn *turn) {
  Stream &s = streams_[k];
  long code = 0;
  curl_easy_getinfo(s.easy.get(), CURLINFO_RESPONSE_CODE, &code);
  const uint64_t b = s.body;
  s.body = 0;
  if (rc != CURLE_OK && b == 0 && answers_ == 0 && k == cur_) {
    // As a libcurl transfer that failed before its first byte: the connection was not made,
    // or carried nothing. The pipe waits to be made again.
    Stream &other = streams_[1 - k];
    left_ += other.body;
    other.body = 0;
    other.attached.detach();
    failed_ = k;
    open_ = false;
    turn->connect_failed = true;
    turn->rc = rc;
    return PipeTrouble::kNone;
  }
  if (rc != CURLE_OK) {
    left_ += b;
    return PipeTrouble::kClosed;
  }
  if (code < 200 || code > 299) return PipeTrouble::kStatus;
  if (b < kSubstantialBody) {
    left_ += b;
    return PipeTrouble::kShape;
  }
  // A body longer than the range is the whole file of a server that ignores ranges: HTTP/2
  // frames it, and libcurl's transfers count it too.
  answered_ += b;
  answers_++;
  turn->answers++;
  if (k != cur_) return PipeTrouble::kNone;  // the range asked ahead ended first
  const int other = 1 - k;
  if (streams_[other].attached.attached()) {
    cur_ = other;
    if (streams_[other].first_at <= 0.0) turn_at_ = now;
    return PipeTrouble::kNone;
  }
  // Nothing was asked ahead (no length given, or the rest came within one call): the next
  // range now, as libcurl's transfers restart.
  if ((cap_ && cap_->reached()) || vl_cancelled()) return PipeTrouble::kNone;
  return start(k) ? PipeTrouble::kNone : PipeTrouble::kInternal;
}

// The next range goes out when vl_next_range_due says so, counting what one service call
// brought the last time.
bool Http2Pipe::ask_ahead_if_due(double now) {
  const Stream &c = streams_[cur_];
  const int other = 1 - cur_;
  if (!c.attached.attached() || streams_[other].attached.attached() || c.body_ok != 1 ||
      (cap_ && cap_->reached()) || vl_cancelled())
    return true;
  curl_off_t len = -1;
  if (curl_easy_getinfo(c.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK ||
      len <= 0)
    return true;  // no length: the next range goes out once this one ended
  const uint64_t total = static_cast<uint64_t>(len);
  const double left = total > c.body ? static_cast<double>(total - c.body) : 0.0;
  if (!vl_next_range_due(left, c.body, now - c.first_at, rtt_, static_cast<double>(last_gain_)))
    return true;
  ahead_++;
  return start(other);
}

PipeTurn Http2Pipe::service(double now, ByteCap *cap, ProberClock *clock) {
  PipeTurn turn;
  busy_ = false;
  if (!open_) return turn;
  cap_ = cap;
  clock_ = clock;
  turn_body_ = 0;
  int running = 0;
  if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) {
    turn.trouble = PipeTrouble::kInternal;
    return turn;
  }
  turn.body = last_gain_ = turn_body_;
  int queued = 0;
  while (CURLMsg *msg = curl_multi_info_read(multi_.get(), &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    const int k = streams_[0].attached.is(msg->easy_handle)   ? 0
                  : streams_[1].attached.is(msg->easy_handle) ? 1
                                                              : -1;
    if (k < 0) continue;
    // The message does not outlive the removal of its handle.
    const CURLcode rc = msg->data.result;
    PipeTrouble t = PipeTrouble::kNone;
    if (streams_[k].first_at > 0.0 && !streams_[k].checked) t = first_bytes(k);
    streams_[k].attached.detach();
    if (t == PipeTrouble::kNone) t = ended(k, rc, now, &turn);
    if (t != PipeTrouble::kNone || turn.connect_failed) {
      turn.trouble = t;
      return turn;
    }
  }
  for (int k = 0; k < 2; k++) {
    const Stream &s = streams_[k];
    if (!s.attached.attached() || s.first_at <= 0.0 || s.checked) continue;
    const PipeTrouble t = first_bytes(k);
    if (t != PipeTrouble::kNone) {
      turn.trouble = t;
      return turn;
    }
  }
  const Stream &c = streams_[cur_];
  if (turn_at_ > 0.0 && c.first_at > 0.0) turn_at_ = 0.0;  // the range asked ahead answered
  if (!asked_ && c.attached.attached()) {
    // Its request is about to go out, or went.
    curl_off_t pre = 0;
    curl_easy_getinfo(c.easy.get(), CURLINFO_PRETRANSFER_TIME_T, &pre);
    asked_ = pre > 0;
  }
  if (now - rtt_read_at_ >= kPipeRttEvery && fd_ != CURL_SOCKET_BAD) {
    rtt_read_at_ = now;
    rtt_ = vl_connection_rtt(fd_, rtt_);
  }
  if (!ask_ahead_if_due(now)) {
    turn.trouble = PipeTrouble::kInternal;
    return turn;
  }
  if (turn_at_ > 0.0 && now - turn_at_ > rtt_ + kPipeGraceSeconds) {
    turn.trouble = PipeTrouble::kUnanswered;
    return turn;
  }
  // Data came and libcurl wants to be called again at once: it holds more than it handed over.
  long ms = -1;
  busy_ = turn_body_ > 0 && curl_multi_timeout(multi_.get(), &ms) == CURLM_OK && ms == 0;
  return turn;
}

int Http2Pipe::wait_fds(curl_waitfd *fds, int max) {
  if (!open_ || max <= 0) return 0;
  const int k = vl_multi_wait_fds(multi_.get(), fds, max);
  if (k > 0 || fd_ == CURL_SOCKET_BAD) return k;
  // A socket past FD_SETSIZE, which libcurl's fd_set cannot name.
  fds[0].fd = fd_;
  fds[0].events = CURL_WAIT_POLLIN;
  fds[0].revents = 0;
  return 1;
}

}  // namespace velomet
