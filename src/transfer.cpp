// Transfer set-up shared by fetch, probe and download, and the single-transfer driver.
#include "transfer.h"

#include <cstdio>

#include "endpoints.h"
#include "seam.h"
#include "state.h"

namespace velomet {

namespace {

constexpr int kWaitMs = 10;

int abort_on_cancel(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return vl_cancelled() ? 1 : 0;
}

}  // namespace

void vl_setup_transfer(const Run &run, CURL *easy, long timeout_ms, long connect_timeout_ms) {
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // An answer from the network must not make the library open files or speak other
  // protocols: HTTPS only, also where a redirect points.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, abort_on_cancel);
  // libcurl (7.87+, OpenSSL) keeps the parsed CA store in the multi handle for
  // CURLOPT_CA_CACHE_TIMEOUT (24 h by default), but only while no CA directory is set: Debian's
  // default CURLOPT_CAPATH would make every connection parse the bundle again. The bundle
  // itself (CURLOPT_CAINFO) stays libcurl's default unless a CA file replaces it.
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  const char *seam_ca = vl_seam_ca_file();
  if (!run.cfg.ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, run.cfg.ca_file.c_str());
  } else if (seam_ca) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, seam_ca);
  }
  if (seam_ca) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  if (!run.cfg.interface.empty()) {
    curl_easy_setopt(easy, CURLOPT_INTERFACE, run.cfg.interface.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_IPRESOLVE, run.cfg.ip_resolve);
  if (CURLSH *share = vl_process_share()) curl_easy_setopt(easy, CURLOPT_SHARE, share);
}

bool vl_open_multi(Run &run) {
  run.multi.reset(curl_multi_init());
  if (!run.multi) return false;
  curl_multi_setopt(run.multi.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
  return true;
}

CURLcode vl_perform(Run &run, CURL *easy) {
  CURLM *multi = run.multi.get();
  Attached attached(multi, easy);
  if (!attached.ok()) return CURLE_FAILED_INIT;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
    int queued = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) return msg->data.result;
    }
    if (running == 0) return CURLE_FAILED_INIT;  // never happens while our transfer is on
    curl_multi_poll(multi, nullptr, 0, kWaitMs, nullptr);
  }
}

int vl_transfer_error_code(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
      return VELOMET_ERR_TLS;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
      return VELOMET_ERR_INTERNAL;
    case CURLE_ABORTED_BY_CALLBACK:
      return VELOMET_ERR_CANCELLED;
    default:
      return VELOMET_ERR_NETWORK;
  }
}

void FailureWays::add(CURLcode rc, long status) {
  add_way(rc != CURLE_OK ? Way{rc, 0} : Way{CURLE_OK, status});
}

void FailureWays::add_way(Way w) {
  if (count_++ == 0) {
    way_ = w;
  } else if (w.rc != way_.rc || w.status != way_.status || w.status < 0) {
    mixed_ = true;
  }
}

int FailureWays::code() const {
  if (!one_way() || way_.rc == CURLE_OK) return VELOMET_ERR_NO_DATA;
  return vl_transfer_error_code(way_.rc);
}

const char *FailureWays::reason() {
  if (!one_way() || way_.status < 0) return "";
  if (way_.rc != CURLE_OK) {
    snprintf(text_, sizeof text_, " [%s]", curl_easy_strerror(way_.rc));
  } else {
    snprintf(text_, sizeof text_, " [HTTP %ld]", way_.status);
  }
  return text_;
}

}  // namespace velomet
