// Transfer set-up shared by fetch, probe and download, and the single-transfer driver.
#include "transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "endpoints.h"
#include "handles.h"
#include "seam.h"
#include "state.h"
#include "util.h"

namespace velomet {

namespace {

// libcurl's own default CA directory when it is a hashed one, else empty. Looked up once: it
// is a build setting of libcurl and a system directory.
const std::string &system_ca_dir(CURL *easy) {
  static const std::string dir = [easy] {
    char *path = nullptr;
#if LIBCURL_VERSION_NUM >= 0x075400  // CURLINFO_CAPATH: 7.84
    curl_easy_getinfo(easy, CURLINFO_CAPATH, &path);
#else
    (void)easy;
#endif
    return vl_hashed_dir(path) ? std::string(path) : std::string();
  }();
  return dir;
}

// libcurl's own default CA bundle, or empty when it has none.
const std::string &system_ca_bundle(CURL *easy) {
  static const std::string file = [easy] {
    char *path = nullptr;
#if LIBCURL_VERSION_NUM >= 0x075400  // CURLINFO_CAINFO: 7.84
    curl_easy_getinfo(easy, CURLINFO_CAINFO, &path);
#else
    (void)easy;
#endif
    return std::string(path ? path : "");
  }();
  return file;
}

// The system's store as the seam replaces it, else libcurl's defaults.
struct SystemStore {
  const char *dir;     // a hashed directory, or null
  const char *bundle;  // a file, or null
};

SystemStore system_store(CURL *easy) {
  const char *seam_dir = vl_seam_system_ca_dir();
  const char *seam_bundle = vl_seam_system_ca_bundle();
  if (seam_dir || seam_bundle) {
    return {vl_hashed_dir(seam_dir) ? seam_dir : nullptr,
            seam_bundle && seam_bundle[0] ? seam_bundle : nullptr};
  }
  const std::string &dir = system_ca_dir(easy);
  const std::string &bundle = system_ca_bundle(easy);
  return {dir.empty() ? nullptr : dir.c_str(), bundle.empty() ? nullptr : bundle.c_str()};
}

bool readable_file(const char *path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, R_OK) == 0;
}

// OpenSSL's verify results (x509_vfy.h, unchanged since 0.9) for a chain that ends at an issuer
// the store lacks: not found at all, found as a certificate the peer sent but not trusted (a
// root sent along in the chain), or the issuer of a looked-up certificate missing.
constexpr long kIssuerMissing = 2;    // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT
constexpr long kRootInChain = 19;     // X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN
constexpr long kIssuerNotLocal = 20;  // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY

bool is_dir(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int abort_on_cancel(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return vl_cancelled() ? 1 : 0;
}

// The CA store of a transfer. A CA file (the caller's, or the test seam's) is parsed once and
// kept in the multi handle: libcurl (7.87+, OpenSSL) caches it there only while no CA directory
// is set. Without a CA of the caller's, the system's hashed directory: a handshake then loads
// only the issuers it needs instead of the whole bundle (with CAINFO set too, libcurl 7.88
// re-parses the bundle on every handshake). Once the directory lacked an issuer, or where no
// hashed directory exists, the system's bundle alone (cached like a CA file). A caller's file
// and directory together: the directory alone until it lacked an issuer, then both.
Trust set_trust(const Run &run, CURL *easy) {
  const char *seam_ca = vl_seam_ca_file();
  const char *file = nullptr;
  const char *dir = nullptr;
  Trust trust = Trust::kGiven;
  if (!run.cfg.ca_file.empty() || !run.cfg.ca_path.empty()) {
    if (!run.cfg.ca_file.empty()) file = run.cfg.ca_file.c_str();
    if (!run.cfg.ca_path.empty()) dir = run.cfg.ca_path.c_str();
    if (file && dir && !run.ca_union) {
      file = nullptr;
      trust = Trust::kGivenDir;
    }
  } else if (seam_ca && !is_dir(seam_ca)) {
    file = seam_ca;
  } else if (seam_ca && vl_hashed_dir(seam_ca)) {
    dir = seam_ca;  // the seam's directory stands in for the whole system store
  } else {
    const SystemStore sys = system_store(easy);
    if (sys.dir && !g_system_bundle.load(std::memory_order_relaxed)) {
      dir = sys.dir;
      trust = Trust::kSystemDir;
    } else {
      file = sys.bundle;
      trust = Trust::kSystemBundle;
    }
  }
  curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
  curl_easy_setopt(easy, CURLOPT_CAINFO, file);
  return trust;
}

}  // namespace

Trust vl_setup_transfer(const Run &run, CURL *easy, long timeout_ms, long connect_timeout_ms) {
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
  const Trust trust = set_trust(run, easy);
  if (vl_seam_ca_file() || vl_seam_web_host() || vl_seam_api_host()) {
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  }
  if (!run.cfg.interface.empty()) {
    curl_easy_setopt(easy, CURLOPT_INTERFACE, run.cfg.interface.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_IPRESOLVE, run.cfg.ip_resolve);
  if (CURLSH *share = vl_process_share()) curl_easy_setopt(easy, CURLOPT_SHARE, share);
  return trust;
}

bool vl_retry_on_bundle(Run &run, CURL *easy, CURLcode rc, Trust *trust) {
  if (rc != CURLE_PEER_FAILED_VERIFICATION) return false;
  if (*trust != Trust::kSystemDir && *trust != Trust::kGivenDir) return false;
  long verify = 0;
  if (curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify) != CURLE_OK) return false;
  if (verify != kIssuerMissing && verify != kRootInChain && verify != kIssuerNotLocal) {
    return false;  // a wrong name, an expired certificate: no other store makes it right
  }
  if (*trust == Trust::kGivenDir) {
    run.ca_union = true;
    *trust = set_trust(run, easy);
    return true;
  }
  // Transfers that began on the directory before another one moved the process to the bundle
  // still get their one retry.
  if (!g_system_bundle.load(std::memory_order_relaxed)) {
    if (!readable_file(system_store(easy).bundle)) return false;
    g_system_bundle.store(true, std::memory_order_relaxed);
  }
  *trust = set_trust(run, easy);
  return *trust == Trust::kSystemBundle;
}

bool vl_open_multi(Run &run) {
  run.multi.reset(curl_multi_init());
  if (!run.multi) return false;
  curl_multi_setopt(run.multi.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
  return true;
}

namespace {

CURLcode perform_once(Run &run, CURL *easy) {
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

}  // namespace

CURLcode vl_perform(Run &run, CURL *easy, Trust *trust) {
  CURLcode rc = perform_once(run, easy);
  if (trust && vl_retry_on_bundle(run, easy, rc, trust)) rc = perform_once(run, easy);
  return rc;
}

std::string vl_own_connection(const char *url) {
  std::string entry;
  CurlUrl u(curl_url());
  if (!u) return entry;
  char *host = nullptr, *port = nullptr;
  const bool ok = curl_url_set(u.get(), CURLUPART_URL, url, 0) == CURLUE_OK &&
                  curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                  curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  // Owned before anything below can throw.
  CurlText host_text(host), port_text(port);
  if (ok) {
    std::string hp = std::string(host) + ":" + port;
    entry = hp + ":" + hp;
  }
  return entry;
}

long vl_limit_ms(double deadline, long limit_ms) {
  if (deadline <= 0.0) return limit_ms;
  const double left_ms = (deadline - vl_now()) * 1000.0;
  if (left_ms < 1.0) return 1;
  return left_ms < static_cast<double>(limit_ms) ? static_cast<long>(left_ms) : limit_ms;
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
