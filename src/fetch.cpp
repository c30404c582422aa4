// One HTTPS GET with the whole body collected in memory.
#include "fetch.h"

#include <cstring>
#include <new>

#include "handles.h"
#include "state.h"
#include "transfer.h"

namespace velomet {

size_t vl_write_cb(char *chunk, size_t size, size_t nmemb, void *userdata) {
  Body *body = static_cast<Body *>(userdata);
  size_t n = size * nmemb;
  // A page or answer beyond any real one would only exhaust memory: fail the transfer.
  if (n > kBodyLimit - body->data.size()) return 0;
  try {
    body->data.append(chunk, n);
  } catch (const std::bad_alloc &) {
    body->out_of_memory = true;
    return 0;
  }
  return n;
}

int vl_get(Run &run, const char *url, Body *body, long timeout_ms) {
  *body = Body{};
  CurlEasy easy(curl_easy_init());
  if (!easy) {
    body->result = CURLE_FAILED_INIT;
    set_last_error(VELOMET_ERR_INTERNAL, "curl_easy_init failed");
    return -1;
  }
  CURL *h = easy.get();
  // Resolution as a whole has a deadline: a slow chain of pages cannot stretch the run.
  Trust trust =
      vl_setup_transfer(run, h, vl_limit_ms(run.resolve_deadline, timeout_ms), kFetchConnectMs);
  curl_easy_setopt(h, CURLOPT_URL, url);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, vl_write_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, body);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  // Refused up front when the server announces a larger body.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kBodyLimit));

  CURLcode rc = vl_perform(run, h, &trust);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &body->status);
    return 0;
  }
  // Caught in the write callback, where it must not cross libcurl; it ends the run like any
  // other allocation failure.
  if (body->out_of_memory) throw std::bad_alloc();
  *body = Body{};
  body->result = rc;
  if (vl_cancelled()) {
    set_last_error(VELOMET_ERR_CANCELLED, "Cancelled by user");
    return -1;
  }
  // The query carries the API token on API requests: never show it.
  const char *query = strchr(url, '?');
  int shown = query ? static_cast<int>(query - url) : static_cast<int>(strlen(url));
  set_last_error(vl_transfer_error_code(rc), "HTTP fetch of %.*s failed: %s", shown, url,
                 curl_easy_strerror(rc));
  return -1;
}

}  // namespace velomet
