// Latency under load.
#include "loaded_probe.h"

#include <poll.h>

#include <algorithm>
#include <string>

#include "state.h"
#include "util.h"

namespace velomet {

namespace {

constexpr double kLoadedSpacing = 0.25;    // at most four latency requests a second
constexpr double kLoadedPause = 0.05;      // and a short pause after each
constexpr double kReadableCheck = 0.0002;  // how often the prober's socket is looked at

// The prober keeps a connection of its own, so the socket made for it is the one it reads.
int prober_socket(void *clock, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<ProberClock *>(clock)->fd = fd;
  return CURL_SOCKOPT_OK;
}

int prober_sending(void *clock, char *, char *, int, int) {
  ProberClock *c = static_cast<ProberClock *>(clock);
  c->sent = vl_now();
  c->readable = 0.0;
  return CURL_PREREQFUNC_OK;
}

}  // namespace

void ProberClock::check() {
  if (sent <= 0.0 || readable > 0.0 || fd == CURL_SOCKET_BAD) return;
  const double now = vl_now();
  if (now - last_check < kReadableCheck) return;
  last_check = now;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) readable = now;
}

bool LoadedProber::open(const Run &run, const char *url) {
  easy_.reset(curl_easy_init());
  if (!easy_) {
    set_last_error(VELOMET_ERR_INTERNAL, "curl_easy_init failed");
    return false;
  }
  probe_ = std::make_unique<ProbeRequest>(run, easy_.get(), url);
  std::string own = vl_own_connection(url);
  if (!own.empty()) {
    curl_slist *to = curl_slist_append(nullptr, own.c_str());
    connect_to_.reset(to);
    curl_easy_setopt(easy_.get(), CURLOPT_CONNECT_TO, to);
  }
  curl_easy_setopt(easy_.get(), CURLOPT_SOCKOPTFUNCTION, prober_socket);
  curl_easy_setopt(easy_.get(), CURLOPT_SOCKOPTDATA, &clock_);
  curl_easy_setopt(easy_.get(), CURLOPT_PREREQFUNCTION, prober_sending);
  curl_easy_setopt(easy_.get(), CURLOPT_PREREQDATA, &clock_);
  return true;
}

void LoadedProber::send(CURLM *multi, double now) {
  if (!probe_ || transfer_.attached() || now < next_) return;
  probe_->reset();
  started_ = now;
  if (!transfer_.attach(multi, easy_.get())) next_ = now + kLoadedSpacing;
}

bool LoadedProber::finished(Run &run, const CURLMsg *msg, double now, std::vector<double> *samples,
                            std::vector<double> *sent_at) {
  if (!transfer_.is(msg->easy_handle)) return false;
  // The message does not outlive the removal of its handle.
  const CURLcode rc = msg->data.result;
  transfer_.detach();
  if (vl_retry_on_bundle(run, easy_.get(), rc, probe_->trust())) {
    next_ = now;
    return true;
  }
  double ms = probe_->sample_ms(rc);
  // On a reused connection the sample ends when the answer became readable; on a new one the
  // handshake's own records could have made the socket readable, so libcurl's time stands.
  long connects = 1;
  curl_easy_getinfo(easy_.get(), CURLINFO_NUM_CONNECTS, &connects);
  const double seen_ms = (clock_.readable - clock_.sent) * 1000.0;
  if (ms > 0.0 && connects == 0 && clock_.readable > 0.0 && seen_ms > 0.05 && seen_ms < ms) {
    ms = seen_ms;
  }
  clock_.sent = 0.0;
  if (ms > 0.0 && !vl_cancelled()) {
    samples->push_back(ms);
    sent_at->push_back(started_);
  }
  next_ = std::max(started_ + kLoadedSpacing, now + kLoadedPause);
  return true;
}

}  // namespace velomet
