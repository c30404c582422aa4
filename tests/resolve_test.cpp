// Target resolution over the fake service: the default token, the token scrape and every way
// out of it, seen through progress reports, the request log, the last error and its code.
#include "resolve.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "endpoints.h"
#include "fetch.h"
#include "last_error.h"
#include "seam.h"
#include "service_fixture.h"
#include "transfer.h"

using namespace velomet;
using fakesvc::ApiAnswer;
using fakesvc::FakeService;
using vltest::LastErrorStartsWith;

namespace {

const std::string kDefault = fakesvc::kDefaultToken;
const std::string kScraped = fakesvc::kScrapedToken;
const std::string kApi = fakesvc::kApiPath;
const std::string kBundlePath = std::string("/app-") + fakesvc::kDefaultBundleName + ".js";

ApiAnswer answer(int status, const std::string &body, const std::string &type = "text/html") {
  ApiAnswer a;
  a.status = status;
  a.body = body;
  a.content_type = type;
  return a;
}

// The address differs from the one the default answer carries, so the check on the client's ip can
// tell which of the two answers filled the run.
fakesvc::ClientInfo other_client() {
  fakesvc::ClientInfo c;
  c.ip = "198.51.100.23";
  c.isp = "Scraped Net";
  c.asn = "64511";
  c.city = "Porto";
  c.country = "PT";
  return c;
}

// Four targets here, against two or three in the cases that put targets in the default token's
// answer, so the final count also shows which answer was used.
void accept_scraped(FakeService &s) {
  s.set_api_answer(kScraped, s.accept_answer(4, other_client()));
}

// One request as "path" or "path token" for API requests.
std::vector<std::string> requests(const FakeService &svc) {
  std::vector<std::string> out;
  for (const fakesvc::LogEntry &e : svc.log()) {
    std::string line = e.path;
    size_t at = e.query.find("token=");
    // The 6 is the length of "token=". For "token=abc&x=1", at is 0 and the ampersand sits at 9,
    // so 9 - 0 - 6 takes the three characters "abc". With no ampersand the length comes from npos
    // and is huge, and substr stops at the end of the string.
    if (at != std::string::npos)
      line += " " + e.query.substr(at + 6, e.query.find('&', at) - at - 6);
    out.push_back(line);
  }
  return out;
}

// Where the library finds the web host (landing page and bundle).
enum class WebHost {
  kService,    // the fake service that also answers the API
  kClosed,     // a port where nothing listens
  kUntrusted,  // another fake service whose certificate comes from a CA the library does not trust
};

struct ResolveCase {
  const char *name;
  // A plain function pointer, so the lambdas in the table can't capture. They work through their
  // argument and names at namespace scope.
  void (*setup)(FakeService &);
  int result;
  std::vector<int> percents;  // "resolving" reports
  std::vector<std::string> requests;
  // "" or the message; "@web" stands for the web host, "@api" for the API host. A message
  // ending in a space is a prefix: libcurl's wording follows.
  std::string error;
  int code;
  int targets;
  bool scraped_client;  // client fields from the second answer
  WebHost web = WebHost::kService;
};

// GoogleTest calls this to describe the parameter in its output; without it a struct it can't
// print is shown as raw bytes.
void PrintTo(const ResolveCase &c, std::ostream *os) { *os << c.name; }

// The full order of a scrape: default token, landing page, bundle, scraped token. The shorter
// lists below are the same path cut off where a case stops. They stand above kCases because
// objects at namespace scope in one file are initialised from top to bottom, and the table copies
// them.
const std::vector<std::string> kScrape = {kApi + " " + kDefault, "/", kBundlePath,
                                          kApi + " " + kScraped};
const std::vector<std::string> kOnlyDefault = {kApi + " " + kDefault};
const std::vector<std::string> kToLanding = {kApi + " " + kDefault, "/"};
const std::vector<std::string> kToBundle = {kApi + " " + kDefault, "/", kBundlePath};
// A run that leaves the default token adds the 8; a default token accepted at once goes from 0 to
// 15. When the scraped token is refused, 15 and 20 never come, but an unusable body in its answer
// still gets both.
const std::vector<int> kWhole = {0, 8, 15, 20};
const std::vector<int> kScrapeFailed = {0, 8};
const std::string kBundleUrl = "https://@web" + kBundlePath;

// Cases that don't set an answer for the default token still reach the landing page, so they rely
// on a fresh fake service not accepting that token.
const ResolveCase kCases[] = {
    {"DefaultTokenAccepted",
     [](FakeService &s) { s.set_api_answer(kDefault, s.accept_answer(3)); },
     0,
     {0, 15, 20},
     kOnlyDefault,
     "",
     VELOMET_ERR_NONE,
     3,
     false},
    {"Refused403ThenScrapeWithoutReadingTheBody",
     [](FakeService &s) {
       // Its two targets would show up in the count if the refused body were read, as the case
       // expects the four from the scraped token.
       ApiAnswer refused = s.accept_answer(2);  // usable JSON, but refused
       refused.status = 403;
       s.set_api_answer(kDefault, refused);
       accept_scraped(s);
     },
     0, kWhole, kScrape, "", VELOMET_ERR_NONE, 4, true},
    {"Refused401ThenScrape",
     [](FakeService &s) {
       s.set_api_answer(kDefault, FakeService::refuse_answer(401));
       accept_scraped(s);
     },
     0, kWhole, kScrape, "", VELOMET_ERR_NONE, 4, true},
    // The parser's message stays after the scrape succeeds.
    {"NoUsableTargetsThenScrape",
     [](FakeService &s) {
       s.set_api_answer(kDefault, answer(200, "{\"targets\":[]}", "application/json"));
       accept_scraped(s);
     },
     0, kWhole, kScrape, "API JSON: no usable OCA targets", VELOMET_ERR_ANSWER, 4, true},
    {"Html500PageThenScrape",
     [](FakeService &s) {
       // A 500 isn't handled like 401 or 403: the body goes to the JSON parser, which leaves its
       // message behind even though the scrape then succeeds.
       s.set_api_answer(kDefault, answer(500, "<html><h1>500</h1></html>"));
       accept_scraped(s);
     },
     0, kWhole, kScrape, "API response is not valid JSON", VELOMET_ERR_ANSWER, 4, true},
    {"EmptyDefaultAnswerThenScrape",
     [](FakeService &s) {
       s.set_api_answer(kDefault, answer(200, ""));
       accept_scraped(s);
     },
     0, kWhole, kScrape, "API response is not valid JSON", VELOMET_ERR_ANSWER, 4, true},
    {"BundleServedWith404IsStillSearched",
     [](FakeService &s) {
       s.set_api_answer(kDefault, FakeService::refuse_answer(403));
       s.set_bundle(fakesvc::kDefaultBundleName, 404, FakeService::default_bundle());
       accept_scraped(s);
     },
     0, kWhole, kScrape, "", VELOMET_ERR_NONE, 4, true},
    {"ScrapedTokenRefused",
     [](FakeService &s) {
       s.set_api_answer(kDefault, FakeService::refuse_answer(403));
       s.set_api_answer(kScraped, FakeService::refuse_answer(401));
     },
     -1, kScrapeFailed, kScrape, "Open Connect API rejected both default and scraped token",
     VELOMET_ERR_REFUSED, 0, false},
    {"EmptyAnswerToTheScrapedToken",
     [](FakeService &s) { s.set_api_answer(kScraped, answer(200, "")); }, -1, kWhole, kScrape,
     "API response is not valid JSON", VELOMET_ERR_ANSWER, 0, false},
    {"EmptyLandingPage", [](FakeService &s) { s.set_landing(200, ""); }, -1, kScrapeFailed,
     kToLanding, "Token scrape: no app bundle found in @web HTML", VELOMET_ERR_ANSWER, 0, false},
    {"LandingPageNamesAnEmptyBundle",
     [](FakeService &s) { s.set_landing(200, "<script src=\"/app-.js\">"); }, -1, kScrapeFailed,
     kToLanding, "Token scrape: no app bundle found in @web HTML", VELOMET_ERR_ANSWER, 0, false},
    {"LandingPageUnreachable", [](FakeService &) {}, -1, kScrapeFailed, kOnlyDefault,
     "Token scrape: could not fetch @web [Couldn't connect to server]", VELOMET_ERR_NETWORK, 0,
     false, WebHost::kClosed},
    {"LandingPageWithAnUntrustedCertificate", [](FakeService &) {}, -1, kScrapeFailed, kOnlyDefault,
     "Token scrape: could not fetch @web [SSL peer certificate or SSH remote key was not OK]",
     VELOMET_ERR_TLS, 0, false, WebHost::kUntrusted},
    {"BundleWithoutAToken",
     [](FakeService &s) {
       // The word token is there but is followed by an object, not a value, so finding the key
       // alone must not count as a match.
       s.set_bundle(fakesvc::kDefaultBundleName, 200, "var config={token: {}}");
     },
     -1, kScrapeFailed, kToBundle, "Token scrape: token not found in bundle " + kBundleUrl,
     VELOMET_ERR_ANSWER, 0, false},
    {"BundleRedirectsToAClosedPort",
     [](FakeService &s) {
       fakesvc::PageQuirks q;
       // The redirect's target is not on the fake service, so the log ends at the bundle path. The
       // expected message names the bundle's own URL, not the place it redirected to.
       q.location = fakesvc::closed_port_url("/app.js");
       s.set_bundle(fakesvc::kDefaultBundleName, 302, "moved", q);
     },
     -1, kScrapeFailed, kToBundle,
     "Token scrape: could not fetch " + kBundleUrl + " [Couldn't connect to server]",
     VELOMET_ERR_NETWORK, 0, false},
    {"BundlePastTheSizeCap",
     [](FakeService &s) {
       // One byte over the limit, the smallest body that has to fail.
       s.set_bundle(fakesvc::kDefaultBundleName, 200, std::string(kBodyLimit + 1, 'x'));
     },
     -1, kScrapeFailed, kToBundle,
     "Token scrape: could not fetch " + kBundleUrl + " [Maximum file size exceeded]",
     VELOMET_ERR_NETWORK, 0, false},
    // A failed transfer is not a refusal: no scrape.
    {"DefaultAnswerCutMidBody",
     [](FakeService &s) {
       ApiAnswer a = s.accept_answer(3);
       a.close_mid_body = true;
       s.set_api_answer(kDefault, a);
     },
     -1,
     {0},
     kOnlyDefault,
     "HTTP fetch of https://@api" + kApi + " failed: ",
     VELOMET_ERR_NETWORK,
     0,
     false},
};

class Resolve : public vltest::ServiceTest, public ::testing::WithParamInterface<ResolveCase> {
 protected:
  // The second service exists only in the untrusted certificate case, so the pointer is null in
  // the others. It is stopped before the base fixture takes down its own.
  void TearDown() override {
    if (other_) other_->stop();
    vltest::ServiceTest::TearDown();
  }
  // A fake service with a certificate of a CA of its own.
  std::string untrusted_host() {
    other_dir_ = std::make_unique<fakesvc::TempDir>();
    other_pki_ = fakesvc::make_pki(other_dir_->path());
    other_ = std::make_unique<FakeService>(other_pki_);
    return other_->host_port();
  }

  // Members are destroyed in reverse order, so the service goes first and the directory its
  // certificates were made in goes last.
  std::unique_ptr<fakesvc::TempDir> other_dir_;
  fakesvc::Pki other_pki_;
  std::unique_ptr<FakeService> other_;
};

// Each case points the library at its hosts, prepares the fake, resolves once, then compares the
// reports, the requests, the error and the targets found.
TEST_P(Resolve, Path) {
  const ResolveCase &c = GetParam();
  std::string web = svc().host_port();
  if (c.web == WebHost::kClosed) {
    std::string closed = fakesvc::closed_port_url("/");
    web = closed.substr(8, closed.size() - 9);  // "127.0.0.1:PORT"
  } else if (c.web == WebHost::kUntrusted) {
    web = untrusted_host();
  }
  // The CA file is always that of the main service, which is why the second service's certificate
  // fails to verify. The API host stays the main service in every case.
  vl_set_service_override(web.c_str(), svc().host_port().c_str(), pki_.ca_file.c_str());
  c.setup(svc());
  // The last error lives outside the run, and a successful resolve can leave an older message in
  // place, so a leftover from an earlier test would break the cases that expect none.
  clear_last_error();
  velomet::Run run;
  ASSERT_TRUE(vl_open_multi(run));

  EXPECT_EQ(vl_resolve(run), c.result);

  std::vector<int> percents;
  for (const vltest::Report &r : vltest::Recorder::get().reports()) {
    EXPECT_EQ(r.phase, "resolving");
    EXPECT_EQ(r.mbps, 0.0);
    percents.push_back(r.percent);
  }
  EXPECT_EQ(percents, c.percents);
  EXPECT_EQ(requests(svc()), c.requests);
  if (other_) {
    EXPECT_TRUE(other_->log().empty());  // the handshake failed before any request
  }

  std::string want = c.error;
  // The host is known only at run time, so the placeholders are filled in here. The loop ends
  // because a host and port never contain "@web" themselves.
  for (size_t at; (at = want.find("@web")) != std::string::npos;) want.replace(at, 4, web);
  for (size_t at; (at = want.find("@api")) != std::string::npos;) {
    want.replace(at, 4, svc().host_port());
  }
  // The empty check must come first, since back() on an empty string is undefined.
  if (!want.empty() && want.back() == ' ') {
    EXPECT_TRUE(LastErrorStartsWith(want, c.code));
  } else {
    EXPECT_EQ(std::string(velomet_last_error()), want);
    EXPECT_EQ(velomet_last_error_code(), c.code);
  }

  EXPECT_EQ(run.found.count, c.targets);
  // Targets are read only after success. The successful cases expect three or four of them, so
  // indexes 0 to 2 exist.
  if (c.result == 0) {
    EXPECT_EQ(std::string(run.found.client.ip), c.scraped_client ? "198.51.100.23" : "203.0.113.7");
    EXPECT_EQ(std::string(run.found.targets[0].url), svc().target_url(0));
    // The targets' locations as the fake hands them out.
    EXPECT_EQ(std::string(run.found.targets[0].city), "Lisbon");
    EXPECT_EQ(std::string(run.found.targets[1].country), "PT");
    EXPECT_EQ(std::string(run.found.targets[2].city), "Madrid");
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Resolve, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ResolveCase> &info) {
                           // The case name becomes part of the test's name, so it must be unique
                           // in the table and hold only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

class ResolveService : public vltest::ServiceTest {};

TEST_F(ResolveService, UnreachableServiceEndsAtOnce) {
  std::string closed = fakesvc::closed_port_url("/");
  std::string host = closed.substr(8, closed.size() - 9);  // "127.0.0.1:PORT"
  // Both hosts are the closed port, so the first API request already fails. As with an answer cut
  // mid body, that is no refusal: the only step is "resolving 0" and no scrape starts.
  vl_set_service_override(host.c_str(), host.c_str(), pki_.ca_file.c_str());
  velomet::Run run;
  ASSERT_TRUE(vl_open_multi(run));
  EXPECT_EQ(vl_resolve(run), -1);
  EXPECT_EQ(vltest::Recorder::get().steps(), std::vector<std::string>{"resolving 0"});
  EXPECT_TRUE(LastErrorStartsWith("HTTP fetch of https://" + host + kApi + " failed: ",
                                  VELOMET_ERR_NETWORK));
  // The token the library was built with is never shown.
  EXPECT_EQ(std::string(kDefaultToken), VELOMET_DEFAULT_TOKEN);
  // The message does quote the request's URL, but the prefix checked above goes straight from the
  // path to "failed", without the query that carries the token.
  EXPECT_EQ(std::string(velomet_last_error()).find(VELOMET_DEFAULT_TOKEN), std::string::npos);
}

}  // namespace
