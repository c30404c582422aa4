// One download slot's HTTP/1.1 connection that asks for the next range before the current one
// ends (pipelining), so that a range's restart does not leave the link idle for a round trip.
// libcurl makes the connection (TCP, TLS, verification and every setting of vl_setup_transfer)
// with CURLOPT_CONNECT_ONLY on a multi handle of the slot's own; the requests are written and
// the answers read here, through curl_easy_send and curl_easy_recv, by Http1Reader.
#ifndef VELOMET_HTTP1_PIPE_H
#define VELOMET_HTTP1_PIPE_H

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "handles.h"
#include "http1_reader.h"
#include "pipeline.h"

namespace velomet {

// The most bytes one service call reads, so that every slot and the phase's tick get their turn.
constexpr size_t kPipeTurnBytes = 1u << 20;

class Http1Pipe final : public Pipe {
 public:
  bool open(Run &run, const char *url, bool watch) override;
  // Makes the connection once more with the handle as it is now.
  bool reconnect() override;
  CURL *easy() const override { return easy_.get(); }
  Trust *trust() override { return &trust_; }
  // Reads at most kPipeTurnBytes, and past the cap at most one read more.
  PipeTurn service(double now, ByteCap *cap, ProberClock *clock) override;
  int wait_fds(curl_waitfd *fds, int max) override;
  // Also when bytes may wait inside the TLS layer.
  bool busy() const override { return busy_; }
  uint64_t in_flight() const override { return answered_ + current_; }
  uint64_t take_answered() override {
    const uint64_t b = answered_;
    answered_ = 0;
    return b;
  }
  bool asked() const override { return stage_ == Stage::kOpen; }
  int ahead() const override { return ahead_; }
  int reconnects() const override { return reconnects_; }

 private:
  enum class Stage { kIdle, kConnecting, kOpen };
  bool queue_request(double now);
  bool ask_ahead_if_due(double now, size_t coming);
  bool flush();
  void read_rtt(double now);
  PipeTrouble take(const char *data, size_t n, double now, PipeTurn *turn, ProberClock *clock);

  Stage stage_ = Stage::kIdle;
  CurlMulti multi_;  // the slot's own: its connection cache holds this connection alone
  CurlEasy easy_;
  Attachment attached_;  // after the handles: leaves the multi handle first
  Trust trust_ = Trust::kGiven;
  std::string request_;  // the ranged GET, as it goes on the wire
  std::string out_;      // not yet sent: at most two requests
  curl_socket_t fd_ = CURL_SOCKET_BAD;
  Http1Reader reader_;
  int outstanding_ = 0;        // requests sent (or queued) whose answers have not ended: 0..2
  double rtt_ = kPipeMinRtt;   // seconds
  double rtt_read_at_ = 0.0;   // the last TCP_INFO reading
  double answer_since_ = 0.0;  // the current answer's turn began (its head was awaited)
  double head_at_ = 0.0;       // its head ended
  double turn_at_ = 0.0;       // > 0: an answer asked ahead is awaited since then
  uint64_t answer_body_ = 0;   // body bytes of the current answer so far
  uint64_t answered_ = 0;
  uint64_t current_ = 0;
  bool busy_ = false;
  bool closing_ = false;    // the current answer is the connection's last
  bool last_done_ = false;  // and it has ended
  int ahead_ = 0;
  int reconnects_ = 0;
  char buf_[16384];  // one TLS record, as libcurl's own chunks
};

}  // namespace velomet

#endif  // VELOMET_HTTP1_PIPE_H
