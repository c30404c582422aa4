// A download slot's own connection that asks for the next range before the current one ends,
// so that a range's restart does not leave the link idle for a round trip: on HTTP/1.1 by
// pipelining the request (http1_pipe.h), on HTTP/2 as a new stream (http2_pipe.h). What both
// share: the interface the download phase drives, why one gives up, and the round trip the
// next range is timed by.
#ifndef VELOMET_PIPELINE_H
#define VELOMET_PIPELINE_H

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "loaded_probe.h"
#include "run_state.h"
#include "transfer.h"

namespace velomet {

// Why a pipe gave up. Any of them means the target does not play along, and the phase goes
// back to libcurl's transfers.
enum class PipeTrouble {
  kNone,
  kAnswer,      // the reader refused an answer (chunked, close-delimited, malformed...)
  kStatus,      // not a 2xx answer: not download data, and libcurl's transfers count it
  kShape,       // a body shorter than a substantial one or longer than the range asked
  kUnanswered,  // a request asked ahead got no byte for a round trip past its turn
  kClosed,      // the connection ended, or failed, with a request outstanding
  kStalled,     // an answer took longer than a range may (kSlotTimeoutMs)
  kInternal,    // no handle, or a send that libcurl refused
  kNotHttp2,    // a stream's answer came over another HTTP version: nothing to multiplex on
};
const char *vl_pipe_trouble_name(PipeTrouble t);

// A 2xx answer restarts at once only with at least this much body (well under the range
// asked): an empty or one-byte answer restarted at once would be asked thousands of times a
// second.
constexpr uint64_t kSubstantialBody = 1u << 20;
// Past its turn, a range asked ahead gets one round trip plus this for a busy server.
constexpr double kPipeGraceSeconds = 0.2;
// The round trip is taken as at least this (a loopback's would be microseconds).
constexpr double kPipeMinRtt = 0.001;
// How often a connection's round trip is read again.
constexpr double kPipeRttEvery = 0.1;

// The length of the range the service is asked for ("0-N").
uint64_t vl_range_bytes();

// The round trip the next range is timed by: the larger of the sender's estimate from the
// requests' acknowledgements (tcpi_rtt) and the receiver's from the data (tcpi_rcv_rtt), which
// also sees a queue the data waits in, and `rtt` (the connect time, or the last reading); at
// least kPipeMinRtt.
double vl_connection_rtt(curl_socket_t fd, double rtt);

// The first round trip of the connection `easy` made: its TCP connect's time, at least
// kPipeMinRtt.
double vl_connect_rtt(CURL *easy);

// True when the next range should be asked for: the current one's `left` bytes, at the rate
// `body` bytes in `elapsed` seconds gave, would take two round trips of `rtt` or less, counting
// `coming` bytes that one read or call may bring at once (a client short of CPU can find the
// whole rest waiting, and the next range must still go out first).
bool vl_next_range_due(double left, uint64_t body, double elapsed, double rtt, double coming);

// The sockets `multi` waits on, as curl_multi_poll's extra descriptors; at most `max`. Those
// past FD_SETSIZE are not listed (the phase's wait is short anyway).
int vl_multi_wait_fds(CURLM *multi, curl_waitfd *fds, int max);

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

// One slot's pipe, driven by one thread of the download phase.
class Pipe {
 public:
  Pipe() = default;
  virtual ~Pipe() = default;
  Pipe(const Pipe &) = delete;
  Pipe &operator=(const Pipe &) = delete;

  // Sets up a new connection to `url` and starts making it. `watch` records its socket for the
  // responsiveness self probes. False when no handle can be had. Sets no error: it may run on
  // a worker thread of the phase, and the phase goes back to libcurl's transfers.
  virtual bool open(Run &run, const char *url, bool watch) = 0;
  // Makes the connection once more after it could not be made (after vl_retry_on_bundle on
  // easy() and trust()).
  virtual bool reconnect() = 0;
  // The transfer a failed connection was reported on, and its trust.
  virtual CURL *easy() const = 0;
  virtual Trust *trust() = 0;

  // Moves the connection on: its set-up, the requests, the answers. Counts the body bytes into
  // `cap` as they come and reads no more once it is reached, nor past a cancel.
  virtual PipeTurn service(double now, ByteCap *cap, ProberClock *clock) = 0;
  // The descriptors to wait on, at most `max`; returns how many it wrote.
  virtual int wait_fds(curl_waitfd *fds, int max) = 0;
  // True when bytes may be waiting that no descriptor will announce, or the turn's budget ran
  // out: the phase should not sleep before the next service call.
  virtual bool busy() const = 0;

  // 2xx body bytes of ended answers not yet taken, and of the answers in progress.
  virtual uint64_t in_flight() const = 0;
  virtual uint64_t take_answered() = 0;
  // The first range was asked for on this connection.
  virtual bool asked() const = 0;
  // Ranges asked for before the one in progress had ended.
  virtual int ahead() const = 0;
  // Connections made anew after a server ended one after an answer.
  virtual int reconnects() const = 0;
};

}  // namespace velomet

#endif  // VELOMET_PIPELINE_H
