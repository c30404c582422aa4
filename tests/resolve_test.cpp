// Target resolution over the fake service: the default token, the token scrape and every way
// out of it, seen through progress reports, the request log and the last error.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "service_fixture.h"

using namespace velomet;
using fakesvc::ApiAnswer;
using fakesvc::FakeService;

namespace {

const std::string kDefault = fakesvc::kDefaultToken;
const std::string kScraped = fakesvc::kScrapedToken;
const std::string kApi = "/netflix/speedtest/v2";
const std::string kBundlePath = std::string("/app-") + fakesvc::kDefaultBundleName + ".js";

ApiAnswer answer(int status, const std::string &body, const std::string &type = "text/html") {
  ApiAnswer a;
  a.status = status;
  a.body = body;
  a.content_type = type;
  return a;
}

fakesvc::ClientInfo other_client() {
  fakesvc::ClientInfo c;
  c.ip = "198.51.100.23";
  c.isp = "Scraped Net";
  c.asn = "64511";
  c.city = "Porto";
  c.country = "PT";
  return c;
}

// One request as "path" or "path token" for API requests.
std::vector<std::string> requests(const FakeService &svc) {
  std::vector<std::string> out;
  for (const fakesvc::LogEntry &e : svc.log()) {
    std::string line = e.path;
    size_t at = e.query.find("token=");
    if (at != std::string::npos)
      line += " " + e.query.substr(at + 6, e.query.find('&', at) - at - 6);
    out.push_back(line);
  }
  return out;
}

struct ResolveCase {
  const char *name;
  std::function<void(FakeService &)> setup;
  int result;
  std::vector<int> percents;  // "resolving" reports
  std::vector<std::string> requests;
  std::string error;  // "" or the exact message; "@host" stands for the web host
  int targets;
  bool scraped_client;  // client fields from the second answer
};

class Resolve : public vltest::ServiceTest {};

TEST_F(Resolve, Paths) {
  const std::vector<std::string> scrape = {kApi + " " + kDefault, "/", kBundlePath,
                                           kApi + " " + kScraped};
  const std::vector<std::string> only_default = {kApi + " " + kDefault};
  auto accept_scraped = [](FakeService &s) {
    s.set_api_answer(kScraped, s.accept_answer(4, other_client()));
  };
  const ResolveCase cases[] = {
      {"default token accepted",
       [](FakeService &s) { s.set_api_answer(kDefault, s.accept_answer(3)); },
       0,
       {0, 15, 20},
       only_default,
       "",
       3,
       false},
      {"403 then scrape; the 403 body is never read",
       [&](FakeService &s) {
         ApiAnswer refused = s.accept_answer(2);  // usable JSON, but refused
         refused.status = 403;
         s.set_api_answer(kDefault, refused);
         accept_scraped(s);
       },
       0,
       {0, 8, 15, 20},
       scrape,
       "",
       4,
       true},
      {"401 then scrape",
       [&](FakeService &s) {
         s.set_api_answer(kDefault, FakeService::refuse_answer(401));
         accept_scraped(s);
       },
       0,
       {0, 8, 15, 20},
       scrape,
       "",
       4,
       true},
      {"200 without usable targets; the parser's message stays",
       [&](FakeService &s) {
         s.set_api_answer(kDefault, answer(200, "{\"targets\":[]}", "application/json"));
         accept_scraped(s);
       },
       0,
       {0, 8, 15, 20},
       scrape,
       "API JSON: no usable OCA targets",
       4,
       true},
      {"HTML 500 page",
       [&](FakeService &s) {
         s.set_api_answer(kDefault, answer(500, "<html><h1>500</h1></html>"));
         accept_scraped(s);
       },
       0,
       {0, 8, 15, 20},
       scrape,
       "API response is not valid JSON",
       4,
       true},
      {"empty default answer",
       [&](FakeService &s) {
         s.set_api_answer(kDefault, answer(200, ""));
         accept_scraped(s);
       },
       0,
       {0, 8, 15, 20},
       scrape,
       "API response is not valid JSON",
       4,
       true},
      {"bundle served with 404 is still searched",
       [&](FakeService &s) {
         s.set_api_answer(kDefault, FakeService::refuse_answer(403));
         s.set_bundle(fakesvc::kDefaultBundleName, 404, FakeService::default_bundle());
         accept_scraped(s);
       },
       0,
       {0, 8, 15, 20},
       scrape,
       "",
       4,
       true},
      {"scraped token refused",
       [](FakeService &s) {
         s.set_api_answer(kDefault, FakeService::refuse_answer(403));
         s.set_api_answer(kScraped, FakeService::refuse_answer(401));
       },
       -1,
       {0, 8},
       scrape,
       "Open Connect API rejected both default and scraped token",
       0,
       false},
      {"empty answer to the scraped token",
       [](FakeService &s) { s.set_api_answer(kScraped, answer(200, "")); },
       -1,
       {0, 8, 15, 20},
       scrape,
       "API response is not valid JSON",
       0,
       false},
      {"empty landing page",
       [](FakeService &s) { s.set_landing(200, ""); },
       -1,
       {0, 8},
       {kApi + " " + kDefault, "/"},
       "Token scrape: no app bundle found in @host HTML",
       0,
       false},
      {"landing page names app-.",
       [](FakeService &s) { s.set_landing(200, "<script src=\"/app-.js\">"); },
       -1,
       {0, 8},
       {kApi + " " + kDefault, "/"},
       "Token scrape: no app bundle found in @host HTML",
       0,
       false},
      {"bundle without a token",
       [](FakeService &s) {
         s.set_bundle(fakesvc::kDefaultBundleName, 200, "var config={token: {}}");
       },
       -1,
       {0, 8},
       {kApi + " " + kDefault, "/", kBundlePath},
       "Token scrape: token not found in bundle https://@host" + kBundlePath,
       0,
       false},
      {"default answer cut mid-body: no scrape",
       [](FakeService &s) {
         ApiAnswer a = s.accept_answer(3);
         a.close_mid_body = true;
         s.set_api_answer(kDefault, a);
       },
       -1,
       {0},
       only_default,
       "HTTP fetch of https://@host" + kApi + " failed: ",
       0,
       false},
  };

  for (const ResolveCase &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service per case keeps the answers of one case from leaking into the next.
    TearDown();
    svc_ = std::make_unique<FakeService>(pki_);
    use(*svc_, pki_.ca_file);
    ASSERT_EQ(velomet_init(), 0);
    vltest::Recorder::get().clear();
    velomet_set_tick(&vltest::Recorder::tick);
    vl_copy(g_client_ip, sizeof g_client_ip, "before");
    g_target_count = 0;
    g_last_error[0] = '\0';
    c.setup(svc());

    EXPECT_EQ(vl_resolve(), c.result);

    std::vector<int> percents;
    for (const vltest::Report &r : vltest::Recorder::get().reports()) {
      EXPECT_EQ(r.phase, "resolving");
      EXPECT_EQ(r.mbps, 0.0);
      percents.push_back(r.percent);
    }
    EXPECT_EQ(percents, c.percents);
    EXPECT_EQ(requests(svc()), c.requests);
    std::string want = c.error;
    for (size_t at; (at = want.find("@host")) != std::string::npos;) {
      want.replace(at, 5, svc().host_port());
    }
    if (!want.empty() && want.back() == ' ') {
      EXPECT_EQ(std::string(g_last_error).rfind(want, 0), 0u) << g_last_error;
    } else {
      EXPECT_EQ(std::string(g_last_error), want);
    }
    EXPECT_EQ(g_target_count, c.targets);
    if (c.result == 0) {
      EXPECT_EQ(std::string(g_client_ip), c.scraped_client ? "198.51.100.23" : "203.0.113.7");
      EXPECT_EQ(std::string(g_targets[0]), svc().target_url(0));
    }
  }
}

TEST_F(Resolve, UnreachableServiceEndsAtOnce) {
  std::string closed = fakesvc::closed_port_url("/");
  std::string host = closed.substr(8, closed.size() - 9);  // "127.0.0.1:PORT"
  vl_set_service_override(host.c_str(), host.c_str(), pki_.ca_file.c_str());
  EXPECT_EQ(vl_resolve(), -1);
  EXPECT_EQ(vltest::Recorder::get().steps(), std::vector<std::string>{"resolving 0"});
  std::string msg = g_last_error;
  EXPECT_EQ(msg.rfind("HTTP fetch of https://" + host + kApi + " failed: ", 0), 0u) << msg;
  EXPECT_EQ(msg.find(kDefault), std::string::npos);
}

TEST_F(Resolve, LandingPageUnreachable) {
  std::string closed = fakesvc::closed_port_url("/");
  std::string web = closed.substr(8, closed.size() - 9);
  vl_set_service_override(web.c_str(), svc().host_port().c_str(), pki_.ca_file.c_str());
  EXPECT_EQ(vl_resolve(), -1);
  EXPECT_EQ(std::string(g_last_error), "Token scrape: could not fetch " + web);
}

}  // namespace
