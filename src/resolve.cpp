// Target resolution and the token scrape.
#include "resolve.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "endpoints.h"
#include "fetch.h"
#include "parse.h"
#include "state.h"
#include "transfer.h"

namespace velomet {

namespace {

// Fills run.found by asking the API with the default token first, and turns to the web host's
// script for another token when that answer is refused or does not parse. The fallback runs
// strictly in order because each fetch needs what the one before it yielded: the page names the
// bundle, the bundle holds the token, and the token goes into the last API request. One url buffer
// serves each step in turn, and a failed fetch ends the resolution with -1.
constexpr size_t kNameSize = 128;
constexpr size_t kTokenSize = 256;
constexpr size_t kUrlSize = 1024;
constexpr size_t kBundleUrlLimit = 256;
constexpr long kApiTimeoutMs = 15000;
constexpr long kPageTimeoutMs = 15000;
constexpr long kBundleTimeoutMs = 20000;

bool refused(long status) { return status == 401 || status == 403; }

// The '\0' case keeps the scan in vl_bundle_name inside the page when no delimiter follows the
// name.
bool name_stop(char c) { return c == '\0' || c == '.' || c == '"' || c == '\'' || c == '\\'; }

// The cast is needed because isalnum is undefined for negative values, which a plain char above
// 0x7F can have.
bool token_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

// A scrape fetch failed: say which page, and keep libcurl's reason so that a firewall can be
// told from a certificate problem. A cancel keeps its own message.
void scrape_fetch_failed(const Body &body, const char *what) {
  if (vl_cancelled()) return;
  set_last_error(vl_transfer_error_code(body.result), "Token scrape: could not fetch %s [%s]", what,
                 curl_easy_strerror(body.result));
}

}  // namespace

bool vl_bundle_name(const char *page, char *out, size_t size) {
  out[0] = '\0';
  const char *at = strstr(page, "app-");
  if (!at) return false;
  // Steps over the four characters of "app-", so "app-3f2a.js" gives "3f2a": the scan stops at the
  // dot.
  at += 4;
  size_t n = 0;
  while (!name_stop(at[n]) && n < size - 1) n++;
  memcpy(out, at, n);
  out[n] = '\0';
  return n > 0;
}

bool vl_bundle_token(const char *bundle, char *out, size_t size) {
  out[0] = '\0';
  const char *at = strstr(bundle, "token:");
  if (!at) return false;
  // Steps over the six characters of "token:"; the loop then skips spaces and quotes, so
  // token:"ab-1" gives ab-1.
  at += 6;
  while (*at == ' ' || *at == '"' || *at == '\'') at++;
  size_t n = 0;
  while (token_char(at[n]) && n < size - 1) n++;
  memcpy(out, at, n);
  out[n] = '\0';
  return n > 0;
}

int vl_resolve(Run &run) {
  char url[kUrlSize];
  vl_report(run, "resolving", 0, 0.0);

  {
    vl_format_api_url(url, sizeof url, kDefaultToken);
    Body answer;
    // A failed fetch returns here without trying the scrape; only a refused status or an answer
    // that does not parse goes on.
    if (vl_get(run, url, &answer, kApiTimeoutMs) != 0) return -1;
    if (!refused(answer.status) && vl_parse_api(answer.text(), &run.found) == 0) {
      vl_report(run, "resolving", 15, 0.0);
      vl_report(run, "resolving", 20, 0.0);
      return 0;
    }
  }
  vl_report(run, "resolving", 8, 0.0);

  char name[kNameSize];
  {
    snprintf(url, sizeof url, "https://%s/", vl_web_host());
    Body page;
    if (vl_get(run, url, &page, kPageTimeoutMs) != 0) {
      scrape_fetch_failed(page, vl_web_host());
      return -1;
    }
    if (!vl_bundle_name(page.text(), name, sizeof name)) {
      set_last_error(VELOMET_ERR_ANSWER, "Token scrape: no app bundle found in %s HTML",
                     vl_web_host());
      return -1;
    }
  }

  char token[kTokenSize];
  {
    snprintf(url, kBundleUrlLimit, "https://%s/app-%s.js", vl_web_host(), name);
    Body bundle;
    if (vl_get(run, url, &bundle, kBundleTimeoutMs) != 0) {
      scrape_fetch_failed(bundle, url);
      return -1;
    }
    if (!vl_bundle_token(bundle.text(), token, sizeof token)) {
      set_last_error(VELOMET_ERR_ANSWER, "Token scrape: token not found in bundle %s", url);
      return -1;
    }
  }

  vl_format_api_url(url, sizeof url, token);
  Body answer;
  if (vl_get(run, url, &answer, kApiTimeoutMs) != 0) return -1;
  // Tested before parsing, so that a second refusal gets its own error code.
  if (refused(answer.status)) {
    set_last_error(VELOMET_ERR_REFUSED, "Open Connect API rejected both default and scraped token");
    return -1;
  }
  vl_report(run, "resolving", 15, 0.0);
  // The result is kept in rc because the body it was parsed from is dropped before the last
  // progress report.
  int rc = vl_parse_api(answer.text(), &run.found);
  answer = Body{};
  vl_report(run, "resolving", 20, 0.0);
  return rc;
}

}  // namespace velomet
