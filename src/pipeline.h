// One download slot's HTTP/1.1 connection that asks for the next range before the current one
// ends (pipelining), so that a range's restart does not leave the link idle for a round trip.
// libcurl makes the connection (TCP, TLS, verification and every setting of vl_setup_transfer)
// with CURLOPT_CONNECT_ONLY on a multi handle of the slot's own; the requests are written and
// the answers read here, through curl_easy_send and curl_easy_recv, by Http1Reader.
#ifndef VELOMET_PIPELINE_H
#define VELOMET_PIPELINE_H

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "handles.h"
#include "http1_reader.h"
#include "loaded_probe.h"
#include "run_state.h"
#include "transfer.h"

namespace velomet {

// Why a pipelined connection gave up. Any of them means the target does not play along, and
// the phase goes back to libcurl's transfers.
enum class PipeTrouble {
  kNone,
  kAnswer,      // the reader refused an answer (chunked, close-delimited, malformed...)
  kStatus,      // not a 2xx answer: not download data, and libcurl's transfers count it
  kShape,       // a body shorter than a substantial one or longer than the range asked
  kUnanswered,  // a request asked ahead got no byte for a round trip past its turn
  kClosed,      // the connection ended, or failed, with a request outstanding
  kStalled,     // an answer took longer than a range may (kSlotTimeoutMs)
  kInternal,    // no handle, or a send that libcurl refused
};
const char *vl_pipe_trouble_name(PipeTrouble t);

// The most bytes one service call reads, so that every slot and the phase's tick get their turn.
constexpr size_t kPipeTurnBytes = 1u << 20;
// Past its turn, a request asked ahead gets one round trip plus this for a busy server.
constexpr double kPipeGraceSeconds = 0.2;
// The round trip is taken as at least this (a loopback's would be microseconds).
constexpr double kPipeMinRtt = 0.001;

// The download phase's byte cap, counted as payload arrives, on every thread of the phase.
struct ByteCap {
  uint64_t limit = 0;  // 0: none
  std::atomic<uint64_t> seen{0};
  bool reached() const { return limit != 0 && seen.load(std::memory_order_relaxed) >= limit; }
  void add(uint64_t n) { seen.fetch_add(n, std::memory_order_relaxed); }
};

// What one service call saw.
struct PipeTurn {
  bool connect_failed = false;  // the connection could not be made: `rc` says why
  CURLcode rc = CURLE_OK;
  uint64_t body = 0;  // 2xx body bytes read (part of in_flight())
  int answers = 0;    // answers that ended
  PipeTrouble trouble = PipeTrouble::kNone;
};

class Pipe {
 public:
  Pipe() = default;
  Pipe(const Pipe &) = delete;
  Pipe &operator=(const Pipe &) = delete;

  // Sets up a new connection to `url` and starts making it. `watch` records its socket for the
  // responsiveness self probes. False when no handle can be had. Sets no error: it may run on
  // a worker thread of the phase, and the phase goes back to libcurl's transfers.
  bool open(Run &run, const char *url, bool watch);
  // Makes the connection once more with the handle as it is now (after vl_retry_on_bundle).
  bool reconnect();
  CURL *easy() const { return easy_.get(); }
  Trust *trust() { return &trust_; }

  // Moves the connection on: its set-up, the requests, the answers. Counts the body bytes into
  // `cap` as they come and reads no more once it is reached (so it overshoots by one read at
  // most), nor past a cancel.
  PipeTurn service(double now, ByteCap *cap, ProberClock *clock);
  // The descriptors to wait on, at most `max`; returns how many it wrote.
  int wait_fds(curl_waitfd *fds, int max);
  // True when bytes may wait inside the TLS layer or the turn's budget ran out: the phase
  // should not sleep before the next service call.
  bool busy() const { return busy_; }

  // 2xx body bytes of ended answers not yet taken, and of the answer in progress.
  uint64_t in_flight() const { return answered_ + current_; }
  uint64_t take_answered() {
    const uint64_t b = answered_;
    answered_ = 0;
    return b;
  }
  // The first range was asked for on this connection.
  bool asked() const { return stage_ == Stage::kOpen; }
  // Ranges asked for before the one in progress had ended.
  int ahead() const { return ahead_; }
  // Connections made anew after a server closed one after an answer.
  int reconnects() const { return reconnects_; }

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

#endif  // VELOMET_PIPELINE_H
