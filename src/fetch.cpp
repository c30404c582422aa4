// One blocking HTTPS GET with the whole body collected in memory.
#include <cstdlib>
#include <cstring>

#include "handles.h"
#include "velomet_internal.h"

namespace velomet {

void HttpBody::reset() {
  free(buf_.data);
  buf_ = http_buf{nullptr, 0, 0, 0};
}

size_t vl_write_cb(char *chunk, size_t size, size_t nmemb, void *userdata) {
  http_buf *buf = static_cast<http_buf *>(userdata);
  size_t n = size * nmemb;
  // A page or answer beyond any real one would only exhaust memory: fail the transfer.
  if (n > kBodyLimit - buf->len) return 0;
  if (buf->len + n + 1 > buf->cap) {
    size_t cap = buf->cap ? 2 * buf->cap : 16384;
    while (cap < buf->len + n + 1) cap *= 2;
    char *grown = static_cast<char *>(realloc(buf->data, cap));
    if (!grown) return 0;
    buf->data = grown;
    buf->cap = cap;
  }
  memcpy(buf->data + buf->len, chunk, n);
  buf->len += n;
  buf->data[buf->len] = '\0';
  return n;
}

int vl_get(const char *url, http_buf *buf, long timeout_ms) {
  CurlEasy easy(curl_easy_init());
  if (!easy) {
    set_last_error("curl_easy_init failed");
    return -1;
  }
  *buf = http_buf{nullptr, 0, 0, 0};
  CURL *h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, vl_write_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, buf);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 8000L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  // Refused up front when the server announces a larger body.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kBodyLimit));
  vl_apply_transport(h);

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &buf->http_code);
    return 0;
  }
  // The query carries the API token on API requests: never show it.
  const char *query = strchr(url, '?');
  int shown = query ? static_cast<int>(query - url) : static_cast<int>(strlen(url));
  set_last_error("HTTP fetch of %.*s failed: %s", shown, url, curl_easy_strerror(rc));
  free(buf->data);
  buf->data = nullptr;
  return -1;
}

}  // namespace velomet
