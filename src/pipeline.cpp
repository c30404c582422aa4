// What the pipes of both HTTP versions share.
#include "pipeline.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "endpoints.h"

namespace velomet {

const char *vl_pipe_trouble_name(PipeTrouble t) {
  switch (t) {
    case PipeTrouble::kNone:
      return "none";
    case PipeTrouble::kAnswer:
      return "answer refused";
    case PipeTrouble::kStatus:
      return "not 2xx";
    case PipeTrouble::kShape:
      return "body length";
    case PipeTrouble::kUnanswered:
      return "unanswered";
    case PipeTrouble::kClosed:
      return "closed";
    case PipeTrouble::kStalled:
      return "stalled";
    case PipeTrouble::kInternal:
      return "internal";
    case PipeTrouble::kNotHttp2:
      return "not HTTP/2";
  }
  // Reached only by a value outside the enumerators, since each of them returns in the switch.
  return "?";
}

uint64_t vl_range_bytes() {
  // Both ends of an HTTP range are inclusive, hence the added one: "0-1023" would give 1024. The
  // text is parsed on the first call only, and it must contain a '-'.
  static const uint64_t n = std::strtoull(std::strchr(kDownloadRange, '-') + 1, nullptr, 10) + 1;
  return n;
}

double vl_connection_rtt(curl_socket_t fd, double rtt) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (fd != CURL_SOCKET_BAD && getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0) {
    // The kernel gives both figures in microseconds. The caller's value acts as a floor here, so
    // passing the last reading back in lets the result rise but not fall, up to the cap below.
    rtt = std::max(rtt, std::max(ti.tcpi_rtt, ti.tcpi_rcv_rtt) * 1e-6);
  }
  return std::min(std::max(rtt, kPipeMinRtt), 5.0);
}

double vl_connect_rtt(CURL *easy) {
  curl_off_t connect_us = 0, lookup_us = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_us);
  curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &lookup_us);
  // curl counts both times from the start of the transfer, so the lookup is taken out: 30 ms less
  // 10 ms gives 20 ms.
  return std::max(kPipeMinRtt, static_cast<double>(connect_us - lookup_us) * 1e-6);
}

bool vl_next_range_due(double left, uint64_t body, double elapsed, double rtt, double coming) {
  if (body == 0 || elapsed <= 0.0) return false;  // no rate yet
  const double rate = static_cast<double>(body) / elapsed;
  // With 10,000,000 bytes in 1 s and a 0.05 s round trip, this turns true at 1,000,000 bytes left,
  // plus `coming`.
  return left <= 2.0 * rtt * rate + coming;
}

int vl_multi_wait_fds(CURLM *multi, curl_waitfd *fds, int max) {
  fd_set r, w, e;
  FD_ZERO(&r);
  FD_ZERO(&w);
  FD_ZERO(&e);
  int maxfd = -1;
  if (max <= 0 || curl_multi_fdset(multi, &r, &w, &e, &maxfd) != CURLM_OK) return 0;
  int k = 0;
  // With no socket to list, maxfd stays -1 and the loop does not run.
  for (int fd = 0; fd <= maxfd && k < max; fd++) {
    const short ev = static_cast<short>((FD_ISSET(fd, &r) ? CURL_WAIT_POLLIN : 0) |
                                        (FD_ISSET(fd, &w) ? CURL_WAIT_POLLOUT : 0));
    if (!ev) continue;
    fds[k].fd = fd;
    fds[k].events = ev;
    fds[k].revents = 0;
    k++;
  }
  return k;
}

}  // namespace velomet
