// One HTTPS GET whose whole body is collected in memory, on the run's multi handle.
#ifndef VELOMET_FETCH_H
#define VELOMET_FETCH_H

#include <curl/curl.h>

#include <cstddef>
#include <string>

#include "run_state.h"

namespace velomet {

// Bodies of the service's pages and API answers larger than this fail the fetch.
constexpr size_t kBodyLimit = 16u * 1024 * 1024;

// A fetched body, capped at kBodyLimit. Read as NUL-terminated text, so anything after an
// embedded NUL byte is ignored.
struct Body {
  std::string data;
  long status = 0;  // the final HTTP status, after redirects
  CURLcode result = CURLE_OK;
  bool out_of_memory = false;  // the body could not grow
  const char *text() const { return data.c_str(); }
};

// libcurl write callback appending to a Body; fails the transfer past kBodyLimit or when
// memory runs out.
size_t vl_write_cb(char *chunk, size_t size, size_t nmemb, void *body);

// Fetches `url` into `body`, following up to 5 redirects. On failure returns -1 with the last
// error "HTTP fetch of URL failed: reason" (the URL cut before its query, which carries the
// token) or "Cancelled by user", and leaves `body` empty with its `result` set.
int vl_get(Run &run, const char *url, Body *body, long timeout_ms);

}  // namespace velomet

#endif  // VELOMET_FETCH_H
