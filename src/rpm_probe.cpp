// Responsiveness probes of the download phase.
#include "rpm_probe.h"

// The kernel's own header: glibc's struct tcp_info lacks the byte counts.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "endpoints.h"
#include "seam.h"
#include "state.h"

namespace velomet {

namespace {

// What a probe is charged before it ends: a handshake with a certificate chain, the request
// and the 1 KiB answer. Its real cost replaces this once it closes.
constexpr uint64_t kProbeEstimate = 12 * 1024;
constexpr long kForeignTimeoutMs = 5000;

// What the kernel has; an older kernel's shorter struct leaves the rest 0.
bool read_tcp_info(curl_socket_t fd, struct tcp_info *out) {
  socklen_t len = sizeof *out;
  memset(out, 0, sizeof *out);
  return fd != CURL_SOCKET_BAD && getsockopt(fd, IPPROTO_TCP, TCP_INFO, out, &len) == 0;
}

// A probe's connection closes: its bytes both ways, handshake and headers included.
int probe_closed(void *book, curl_socket_t fd) {
  struct tcp_info info;
  if (read_tcp_info(fd, &info)) {
    SocketBook *b = static_cast<SocketBook *>(book);
    b->probe_bytes += info.tcpi_bytes_received + info.tcpi_bytes_acked;
    b->probe_closed = {info.tcpi_total_retrans, info.tcpi_lost,    info.tcpi_rto,     info.tcpi_rtt,
                       info.tcpi_rcv_rtt,       info.tcpi_segs_in, info.tcpi_segs_out};
  }
  return close(fd);
}

double wall_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

RpmProbe::~RpmProbe() {
  if (attached_) curl_multi_remove_handle(multi_, easy_.get());
}

bool RpmProbe::start() {
  easy_.reset(curl_easy_init());
  if (!easy_) {
    set_last_error(VELOMET_ERR_INTERNAL, "curl_easy_init failed");
    return false;
  }
  CURL *h = easy_.get();
  trust_ = vl_setup_transfer(run_, h, kForeignTimeoutMs, kForeignTimeoutMs);
  curl_easy_setopt(h, CURLOPT_RANGE, kProbeRange);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_cb);
  // A new connection every time, closed after its answer: the probe measures the handshakes
  // under load, and never rides a load connection nor leaves one behind.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  // A full handshake every time: a resumed one would take fewer round trips than it counts.
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  // libcurl names the TLS version it negotiated in its informational texts, whatever its TLS
  // library; with a debug function they go there and nowhere else.
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, debug_cb);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, this);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, probe_closed);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &run_.sockets);
  for (int t = 0; t < run_.found.count; t++) {
    const std::string own = vl_own_connection(run_.found.targets[t].url);
    if (!own.empty()) connect_to_[t].reset(curl_slist_append(nullptr, own.c_str()));
  }
  return true;
}

bool RpmProbe::aim(int target) {
  CURL *h = easy_.get();
  curl_easy_setopt(h, CURLOPT_URL, run_.found.targets[target].url);
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to_[target].get());
  tls_version_ = 0;
  bytes_before_ = run_.sockets.probe_bytes;
  run_.sockets.probe_closed = {};
  if (g_probe_hook) wall_start_ = wall_seconds();
  attached_ = curl_multi_add_handle(multi_, h) == CURLM_OK;
  return attached_;
}

void RpmProbe::maybe_probe(double now, uint64_t load_bytes) {
  if (!easy_ || attached_ || run_.found.count == 0) return;
  if (!pacer_.may_start(now, load_bytes, kProbeEstimate)) return;
  const int target = next_target_;
  next_target_ = (next_target_ + 1) % run_.found.count;
  if (aim(target)) pacer_.started(now, kProbeEstimate);
}

bool RpmProbe::finished(CURLMsg *msg) {
  if (!attached_ || msg->easy_handle != easy_.get()) return false;
  const CURLcode rc = msg->data.result;
  CURL *h = easy_.get();
  curl_multi_remove_handle(multi_, h);
  attached_ = false;
  // The socket is closed by now, so its count is in.
  const uint64_t wire = run_.sockets.probe_bytes - bytes_before_;
  pacer_.finished(kProbeEstimate, wire > 0 ? wire : kProbeEstimate);
  if (vl_retry_on_bundle(run_, h, rc, &trust_)) return true;  // the next probe uses the bundle
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  CurlTimes t{};
  curl_off_t v = 0;
  curl_easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME_T, &v);
  t.namelookup_us = v;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &v);
  t.connect_us = v;
  curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &v);
  t.appconnect_us = v;
  curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &v);
  t.total_us = v;
  // Only a whole answer is a sample; the hook sees failed probes too.
  bool counted = false;
  if (rc == CURLE_OK && code >= 200 && code < 300 && !vl_cancelled()) {
    ForeignSample s;
    counted = vl_foreign_sample(t, tls_version_, false, &s);
    if (counted) meter_.add_foreign(s);
  }
  if (g_probe_hook) trace(rc, code, t, counted);
  return true;
}

void RpmProbe::trace(int rc, long status, const CurlTimes &t, bool counted) const {
  CURL *h = easy_.get();
  ProbeTrace p;
  p.wall_start = wall_start_;
  p.result = rc;
  p.status = status;
  p.tls_version = tls_version_;
  curl_easy_getinfo(h, CURLINFO_LOCAL_PORT, &p.local_port);
  p.connect_us = t.connect_us;
  p.appconnect_us = t.appconnect_us;
  p.total_us = t.total_us;
  curl_off_t v = 0;
  curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &v);
  p.pretransfer_us = v;
  curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &v);
  p.starttransfer_us = v;
  p.counted = counted;
  const SocketBook::Closed &c = run_.sockets.probe_closed;
  p.total_retrans = c.total_retrans;
  p.lost = c.lost;
  p.rto_us = c.rto_us;
  p.rtt_us = c.rtt_us;
  p.rcv_rtt_us = c.rcv_rtt_us;
  p.segs_in = c.segs_in;
  p.segs_out = c.segs_out;
  g_probe_hook(p);
}

void RpmProbe::self_samples() {
  SocketBook &b = run_.sockets;
  std::lock_guard<std::mutex> hold(b.mu);
  for (int i = 0; i < b.load_count; i++) {
    struct tcp_info info;
    // tcpi_rcv_rtt, the receiver's estimate, grows with the queue the download fills; tcpi_rtt
    // times the few ACKs the receiver sends and stays near the idle figure. 0: no estimate yet
    // (a connection still in its handshake).
    if (read_tcp_info(b.load[i], &info) && info.tcpi_rcv_rtt > 0) {
      meter_.add_self(static_cast<double>(info.tcpi_rcv_rtt) / 1000.0);
    }
  }
}

// libcurl hands out no socket of a transfer in progress (CURLINFO_ACTIVESOCKET names only the
// connection a finished transfer left), so the load's sockets are recorded as they open.
int vl_load_opened(void *book, curl_socket_t fd, curlsocktype purpose) {
  SocketBook *b = static_cast<SocketBook *>(book);
  std::lock_guard<std::mutex> hold(b->mu);
  if (purpose == CURLSOCKTYPE_IPCXN && b->load_count < SocketBook::kMaxLoad) {
    b->load[b->load_count++] = fd;
  }
  return CURL_SOCKOPT_OK;
}

int vl_load_closed(void *book, curl_socket_t fd) {
  SocketBook *b = static_cast<SocketBook *>(book);
  std::lock_guard<std::mutex> hold(b->mu);
  for (int i = 0; i < b->load_count; i++) {
    if (b->load[i] == fd) {
      b->load[i] = b->load[--b->load_count];
      break;
    }
  }
  return close(fd);
}

void vl_watch_load_sockets(Run &run, CURL *load) {
  curl_easy_setopt(load, CURLOPT_SOCKOPTFUNCTION, vl_load_opened);
  curl_easy_setopt(load, CURLOPT_SOCKOPTDATA, &run.sockets);
  curl_easy_setopt(load, CURLOPT_CLOSESOCKETFUNCTION, vl_load_closed);
  curl_easy_setopt(load, CURLOPT_CLOSESOCKETDATA, &run.sockets);
}

bool RpmProbe::intervals(double now, uint64_t load_bytes) {
  while (now >= next_end_) {
    meter_.add_bytes(load_bytes - last_bytes_);
    last_bytes_ = load_bytes;
    const ResponsivenessState &s = meter_.end_interval();
    next_end_ += kIntervalSeconds;
    if (!frozen_) {
      result_ = s;
      frozen_ = s.stable;
    }
  }
  return frozen_;
}

void RpmProbe::outcome(RpmOutcome *out) const {
  out->figures = result_.figures;
  out->confidence = result_.confidence;
  out->measured = result_.figures.rpm > 0;
  out->probes = pacer_.probes();
  out->probe_bytes = pacer_.bytes();
}

int RpmProbe::debug_cb(CURL *, curl_infotype type, char *text, size_t size, void *self) {
  if (type != CURLINFO_TEXT) return 0;
  static const char kLead[] = "SSL connection using TLSv1.";
  const size_t n = sizeof kLead - 1;
  if (size > n && memcmp(text, kLead, n) == 0) {
    const char minor = text[n];
    if (minor >= '0' && minor <= '3') {
      static_cast<RpmProbe *>(self)->tls_version_ = 0x0301 + (minor - '0');
    }
  }
  return 0;
}

size_t RpmProbe::discard_cb(char *, size_t size, size_t nmemb, void *) {
  return vl_cancelled() ? 0 : size * nmemb;
}

}  // namespace velomet
