// Transfer set-up shared by fetch, probe and download, and the single-transfer driver.
#include "transfer.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "endpoints.h"
#include "seam.h"
#include "state.h"

namespace velomet {

namespace {

// A directory in OpenSSL's hashed layout: at least one "<8 hex digits>.<digit>" entry.
bool hashed_dir(const char *path) {
  DIR *d = path && path[0] ? opendir(path) : nullptr;
  if (!d) return false;
  bool found = false;
  while (const dirent *e = readdir(d)) {
    const char *n = e->d_name;
    size_t hex = strspn(n, "0123456789abcdef");
    if (hex == 8 && n[8] == '.' && n[9] >= '0' && n[9] <= '9') {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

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
    return hashed_dir(path) ? std::string(path) : std::string();
  }();
  return dir;
}

bool is_dir(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int abort_on_cancel(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return vl_cancelled() ? 1 : 0;
}

// The CA store of a transfer. A CA file (the caller's, or the test seam's) is parsed once and
// kept in the multi handle: libcurl (7.87+, OpenSSL) caches it there only while no CA directory
// is set. Without one, the system's hashed directory alone: a handshake then loads only the
// issuers it needs instead of the whole bundle (with CAINFO set too, libcurl 7.88 re-parses the
// bundle on every handshake). Where no hashed directory exists, libcurl's default bundle.
void set_trust(const Run &run, CURL *easy) {
  const char *seam_ca = vl_seam_ca_file();
  const char *file = nullptr;
  const char *dir = nullptr;
  if (!run.cfg.ca_file.empty()) {
    file = run.cfg.ca_file.c_str();
  } else if (seam_ca && !is_dir(seam_ca)) {
    file = seam_ca;
  } else if (seam_ca) {
    dir = hashed_dir(seam_ca) ? seam_ca : nullptr;  // the seam stands in for the system's
  } else if (!system_ca_dir(easy).empty()) {
    dir = system_ca_dir(easy).c_str();
  }
  curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
  if (file) curl_easy_setopt(easy, CURLOPT_CAINFO, file);
  if (dir) curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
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
  set_trust(run, easy);
  const char *seam_ca = vl_seam_ca_file();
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
