// Target resolution: the API with the built-in token, and when that fails, the current token
// scraped from the web front end (landing page -> app bundle -> "token:").
#include <cctype>
#include <cstdio>
#include <cstring>

#include "velomet_internal.h"

namespace velomet {

namespace {

constexpr size_t kNameSize = 128;
constexpr size_t kTokenSize = 256;
constexpr size_t kUrlSize = 1024;
constexpr size_t kBundleUrlLimit = 256;
constexpr long kApiTimeoutMs = 15000;
constexpr long kPageTimeoutMs = 15000;
constexpr long kBundleTimeoutMs = 20000;

bool refused(long status) { return status == 401 || status == 403; }

bool name_stop(char c) { return c == '\0' || c == '.' || c == '"' || c == '\'' || c == '\\'; }

bool token_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

}  // namespace

bool vl_bundle_name(const char *page, char *out, size_t size) {
  out[0] = '\0';
  const char *at = strstr(page, "app-");
  if (!at) return false;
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
  at += 6;
  while (*at == ' ' || *at == '"' || *at == '\'') at++;
  size_t n = 0;
  while (token_char(at[n]) && n < size - 1) n++;
  memcpy(out, at, n);
  out[n] = '\0';
  return n > 0;
}

int vl_resolve() {
  char url[kUrlSize];
  vl_report("resolving", 0, 0.0);

  {
    vl_format_api_url(url, sizeof url, kDefaultToken);
    HttpBody answer;
    if (vl_get(url, answer.get(), kApiTimeoutMs) != 0) return -1;
    if (!refused(answer.status()) && vl_parse_api(answer.text()) == 0) {
      vl_report("resolving", 15, 0.0);
      answer.reset();
      vl_report("resolving", 20, 0.0);
      return 0;
    }
  }
  vl_report("resolving", 8, 0.0);

  char name[kNameSize];
  {
    snprintf(url, sizeof url, "https://%s/", vl_web_host());
    HttpBody page;
    if (vl_get(url, page.get(), kPageTimeoutMs) != 0) {
      set_last_error("Token scrape: could not fetch %s", vl_web_host());
      return -1;
    }
    if (!vl_bundle_name(page.text(), name, sizeof name)) {
      set_last_error("Token scrape: no app bundle found in %s HTML", vl_web_host());
      return -1;
    }
  }

  char token[kTokenSize];
  {
    snprintf(url, kBundleUrlLimit, "https://%s/app-%s.js", vl_web_host(), name);
    HttpBody bundle;
    if (vl_get(url, bundle.get(), kBundleTimeoutMs) != 0) {
      set_last_error("Token scrape: could not fetch %s", url);
      return -1;
    }
    if (!vl_bundle_token(bundle.text(), token, sizeof token)) {
      set_last_error("Token scrape: token not found in bundle %s", url);
      return -1;
    }
  }

  vl_format_api_url(url, sizeof url, token);
  HttpBody answer;
  if (vl_get(url, answer.get(), kApiTimeoutMs) != 0) return -1;
  if (refused(answer.status())) {
    set_last_error("Open Connect API rejected both default and scraped token");
    return -1;
  }
  vl_report("resolving", 15, 0.0);
  int rc = vl_parse_api(answer.text());
  answer.reset();
  vl_report("resolving", 20, 0.0);
  return rc;
}

}  // namespace velomet
