// One download slot's HTTP/2 connection that asks for the next range as a new stream before
// the current one ends, so that a range's restart does not leave the link idle for a round
// trip. libcurl speaks HTTP/2: the slot has a multi handle of its own, multiplexing and at
// most one connection (so its streams share the connection and no other slot's), and two
// transfers that take turns, the range in progress and the one asked ahead.
#ifndef VELOMET_HTTP2_PIPE_H
#define VELOMET_HTTP2_PIPE_H

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "handles.h"
#include "pipeline.h"

namespace velomet {

class Http2Pipe final : public Pipe {
 public:
  Http2Pipe() = default;
  ~Http2Pipe() override { release(); }
  Http2Pipe(const Http2Pipe &) = delete;
  Http2Pipe &operator=(const Http2Pipe &) = delete;

  bool open(Run &run, const char *url, bool watch) override;
  // Sets the connection and both transfers up anew (the trust as the run has it now).
  bool reconnect() override;
  CURL *easy() const override { return streams_[failed_].easy.get(); }
  Trust *trust() override { return &streams_[failed_].trust; }
  PipeTurn service(double now, ByteCap *cap, ProberClock *clock) override;
  int wait_fds(curl_waitfd *fds, int max) override;
  // Also after a call that brought data when libcurl asks to be called again at once.
  bool busy() const override { return busy_; }
  uint64_t in_flight() const override {
    return answered_ + left_ + streams_[0].body + streams_[1].body;
  }
  uint64_t take_answered() override {
    const uint64_t b = answered_;
    answered_ = 0;
    return b;
  }
  bool asked() const override { return asked_; }
  int ahead() const override { return ahead_; }
  int reconnects() const override { return reconnects_; }

 private:
  struct Stream {
    Http2Pipe *pipe = nullptr;
    CurlEasy easy;
    Attachment attached;  // after the handle: leaves the multi handle first
    Trust trust = Trust::kGiven;
    uint64_t body = 0;      // 2xx body bytes of its range so far
    int body_ok = -1;       // -1 unknown, 1 when its answer is 2xx, 0 otherwise
    double first_at = 0.0;  // its first byte came
    bool checked = false;   // its HTTP version and connection were looked at
  };
  static size_t write_cb(char *data, size_t size, size_t nmemb, void *userdata);
  static int opened_cb(void *pipe, curl_socket_t fd, curlsocktype purpose);
  static int closed_cb(void *pipe, curl_socket_t fd);
  void release();
  bool start(int k);
  PipeTrouble ended(int k, CURLcode rc, double now, PipeTurn *turn);
  PipeTrouble first_bytes(int k);
  bool ask_ahead_if_due(double now);

  Run *run_ = nullptr;
  std::string url_;
  bool watch_ = false;
  // The connection's socket (CURL_SOCKET_BAD when none is open). Before the multi handle: its
  // end closes the connection through closed_cb.
  curl_socket_t fd_ = CURL_SOCKET_BAD;
  CurlMulti multi_;    // the slot's own: its connection cache holds this connection alone
  Stream streams_[2];  // after the multi handle: they leave it before it goes
  int cur_ = 0;        // the stream whose range is in progress
  int failed_ = 0;     // the stream a failed connection was reported on
  bool open_ = false;  // set up, and not failed to connect
  ByteCap *cap_ = nullptr;
  ProberClock *clock_ = nullptr;
  uint64_t turn_body_ = 0;    // body bytes of the service call in progress
  uint64_t last_gain_ = 0;    // of the one before
  double rtt_ = kPipeMinRtt;  // seconds
  double rtt_read_at_ = 0.0;  // the last TCP_INFO reading
  double turn_at_ = 0.0;      // > 0: the range asked ahead is due since then, with no byte yet
  uint64_t answered_ = 0;     // bodies of ranges that ended well, not yet taken
  uint64_t left_ = 0;         // bytes of ranges that ended otherwise: credited with the pipe
  int answers_ = 0;           // ranges that ended well on this pipe
  bool asked_ = false;
  bool busy_ = false;
  bool releasing_ = false;  // the streams are let go of: what they still hold is dropped
  int ahead_ = 0;
  int reconnects_ = 0;
};

}  // namespace velomet

#endif  // VELOMET_HTTP2_PIPE_H
