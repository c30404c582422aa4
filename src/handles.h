// Owners for libcurl handles and yyjson documents.
#ifndef VELOMET_HANDLES_H
#define VELOMET_HANDLES_H

#include <curl/curl.h>
#include <yyjson.h>

#include <memory>

namespace velomet {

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

using CurlEasy = std::unique_ptr<CURL, EasyFree>;
using CurlMulti = std::unique_ptr<CURLM, MultiFree>;
using JsonDoc = std::unique_ptr<yyjson_doc, DocFree>;
using MutDoc = std::unique_ptr<yyjson_mut_doc, MutDocFree>;

}  // namespace velomet

#endif  // VELOMET_HANDLES_H
