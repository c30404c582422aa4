// Owners for libcurl handles and yyjson documents.
#ifndef VELOMET_HANDLES_H
#define VELOMET_HANDLES_H

#include <curl/curl.h>
#include <yyjson.h>

#include <memory>

namespace velomet {

// Ties libcurl and yyjson objects to scopes: each deleter struct calls the release function that
// matches how its object was allocated, and the unique_ptr aliases below carry those deleters.
// Attached owns nothing; it couples two borrowed handles, so it must be destroyed before either of
// them is cleaned up.
struct EasyFree {
  void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};
struct MultiFree {
  void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
};
struct DocFree {
  void operator()(yyjson_doc *doc) const { yyjson_doc_free(doc); }
};
struct MutDocFree {
  void operator()(yyjson_mut_doc *doc) const { yyjson_mut_doc_free(doc); }
};
struct SlistFree {
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
struct TextFree {
  void operator()(char *text) const { free(text); }
};
struct UrlFree {
  void operator()(CURLU *url) const { curl_url_cleanup(url); }
};
struct CurlTextFree {
  void operator()(char *text) const { curl_free(text); }
};

using CurlEasy = std::unique_ptr<CURL, EasyFree>;
using CurlMulti = std::unique_ptr<CURLM, MultiFree>;
using CurlSlist = std::unique_ptr<curl_slist, SlistFree>;
using JsonDoc = std::unique_ptr<yyjson_doc, DocFree>;
using MutDoc = std::unique_ptr<yyjson_mut_doc, MutDocFree>;
using JsonText = std::unique_ptr<char, TextFree>;  // text written by yyjson
using CurlUrl = std::unique_ptr<CURLU, UrlFree>;
using CurlText = std::unique_ptr<char, CurlTextFree>;  // text handed out by libcurl

// A transfer attached to a multi handle for as long as this object lives.
class Attached {
 public:
  Attached(CURLM *multi, CURL *easy) : multi_(multi), easy_(easy) {
    ok_ = curl_multi_add_handle(multi, easy) == CURLM_OK;
  }
  ~Attached() {
    // Only a successful add is undone: an easy handle refused because it already sits on a multi
    // handle stays where it is.
    if (ok_) curl_multi_remove_handle(multi_, easy_);
  }
  // A copy would detach the same transfer a second time.
  Attached(const Attached &) = delete;
  Attached &operator=(const Attached &) = delete;
  bool ok() const { return ok_; }

 private:
  CURLM *multi_;
  CURL *easy_;
  bool ok_;
};

}  // namespace velomet

#endif  // VELOMET_HANDLES_H
