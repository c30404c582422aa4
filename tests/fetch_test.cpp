// The in-memory HTTPS fetch: bodies and their growth, statuses, redirects, verified TLS, and
// messages that never show the API token.
#include <gtest/gtest.h>

#include <string>

#include "service_fixture.h"

using namespace velomet;

namespace {

class Fetch : public vltest::ServiceTest {};

TEST_F(Fetch, BodiesAndTheirBuffers) {
  struct Case {
    size_t size;
    size_t cap;
  } const cases[] = {{0, 0}, {1, 16384}, {16383, 16384}, {16384, 32768}, {100000, 131072}};
  for (const Case &c : cases) {
    std::string body(c.size, 'b');
    for (size_t i = 0; i < body.size(); i += 97) body[i] = 'a' + i % 26;
    svc().set_landing(200, body);
    http_buf buf;
    ASSERT_EQ(vl_get((svc().base_url() + "/").c_str(), &buf, 15000), 0) << g_last_error;
    EXPECT_EQ(buf.http_code, 200);
    EXPECT_EQ(buf.len, c.size);
    EXPECT_EQ(buf.cap, c.cap);
    if (c.size == 0) {
      EXPECT_EQ(buf.data, nullptr);
    } else {
      ASSERT_NE(buf.data, nullptr);
      EXPECT_EQ(std::string(buf.data, buf.len), body);
      EXPECT_EQ(buf.data[buf.len], '\0');
    }
    free(buf.data);
  }
  for (const fakesvc::LogEntry &e : svc().log("/")) {
    EXPECT_EQ(e.user_agent, "Mozilla/5.0 (compatible; tarnwick-velomet/1.0.0)");
  }
}

TEST_F(Fetch, ProxySettingsOfTheEnvironmentDoNotReachTheFakeService) {
  std::string nowhere = fakesvc::closed_port_url("");
  for (const char *name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    setenv(name, nowhere.c_str(), 1);
  }
  svc().set_landing(200, "direct");
  HttpBody body;
  int rc = vl_get((svc().base_url() + "/").c_str(), body.get(), 15000);
  for (const char *name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  ASSERT_EQ(rc, 0) << g_last_error;
  EXPECT_STREQ(body.text(), "direct");
}

TEST_F(Fetch, ErrorStatusIsAFetchedPage) {
  svc().set_landing(404, "<html>not here</html>");
  HttpBody body;
  ASSERT_EQ(vl_get((svc().base_url() + "/").c_str(), body.get(), 15000), 0);
  EXPECT_EQ(body.status(), 404);
  EXPECT_STREQ(body.text(), "<html>not here</html>");
}

TEST_F(Fetch, RedirectsUpToFiveAreFollowed) {
  HttpBody body;
  ASSERT_EQ(vl_get((svc().base_url() + "/redirect/5").c_str(), body.get(), 15000), 0);
  EXPECT_EQ(body.status(), 200);
  EXPECT_EQ(svc().log("/redirect/").size(), 6u);
}

struct FailCase {
  const char *name;
  std::string path;
  const char *reason;  // libcurl's text, as it appears in the message
};

TEST_F(Fetch, FailuresFreeTheBodyAndSayWhy) {
  const FailCase cases[] = {
      {"six hops", "/redirect/6", "Number of redirects hit maximum amount"},
      {"redirect loop", "/redirect-loop", "Number of redirects hit maximum amount"},
      {"redirect to http", "/redirect-http", "Unsupported protocol"},
  };
  for (const FailCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = svc().base_url() + c.path;
    http_buf buf{nullptr, 0, 0, 0};
    EXPECT_EQ(vl_get(url.c_str(), &buf, 15000), -1);
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_EQ(buf.http_code, 0);
    EXPECT_EQ(std::string(g_last_error), "HTTP fetch of " + url + " failed: " + c.reason);
  }
  // http:// was never requested.
  EXPECT_TRUE(svc().log("/redirect/0").empty());
}

TEST_F(Fetch, OtherSchemesAreRefused) {
  for (const char *url : {"http://127.0.0.1:9/x", "file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    HttpBody body;
    EXPECT_EQ(vl_get(url, body.get(), 15000), -1) << url;
    EXPECT_NE(std::string(g_last_error).find("Unsupported protocol"), std::string::npos)
        << g_last_error;
  }
}

TEST_F(Fetch, MessagesNeverShowTheQuery) {
  std::string url =
      fakesvc::closed_port_url("/netflix/speedtest/v2?https=true&token=SECRETTOKEN123&urlCount=5");
  HttpBody body;
  ASSERT_EQ(vl_get(url.c_str(), body.get(), 15000), -1);
  std::string msg = g_last_error;
  EXPECT_EQ(msg.find("SECRET"), std::string::npos) << msg;
  EXPECT_EQ(msg.find('?'), std::string::npos) << msg;
  EXPECT_EQ(msg.rfind("HTTP fetch of " + url.substr(0, url.find('?')) + " failed: ", 0), 0u) << msg;
}

TEST_F(Fetch, BodiesPastTheLimitFail) {
  svc().set_landing(200, std::string(kBodyLimit + 1, 'x'));
  HttpBody body;
  EXPECT_EQ(vl_get((svc().base_url() + "/").c_str(), body.get(), 15000), -1);
  EXPECT_EQ(std::string(g_last_error).rfind("HTTP fetch of " + svc().base_url() + "/ failed: ", 0),
            0u)
      << g_last_error;
  svc().set_landing(200, std::string(kBodyLimit, 'x'));
  ASSERT_EQ(vl_get((svc().base_url() + "/").c_str(), body.get(), 15000), 0) << g_last_error;
  EXPECT_EQ(body.get()->len, kBodyLimit);
}

// Certificates the client must not accept: its own CA differs, or the name does not match.
TEST(FetchTls, UntrustedOrMismatchedCertificatesFail) {
  fakesvc::TempDir dir;
  ASSERT_EQ(velomet_init(), 0);
  struct Case {
    const char *name;
    fakesvc::LeafKind kind;
    bool other_ca;
  } const cases[] = {{"untrusted CA", fakesvc::LeafKind::kLocal, true},
                     {"wrong host name", fakesvc::LeafKind::kWrongHost, false},
                     {"expired", fakesvc::LeafKind::kExpired, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fakesvc::TempDir sub;
    fakesvc::Pki pki = fakesvc::make_pki(sub.path(), c.kind);
    fakesvc::FakeService svc(pki);
    std::string ca = c.other_ca ? fakesvc::make_other_ca(sub.path()) : pki.ca_file;
    vl_set_service_override(svc.host_port().c_str(), svc.host_port().c_str(), ca.c_str());
    HttpBody body;
    EXPECT_EQ(vl_get((svc.base_url() + "/").c_str(), body.get(), 15000), -1);
    std::string msg = g_last_error;
    EXPECT_TRUE(msg.find("certificate") != std::string::npos ||
                msg.find("SSL") != std::string::npos)
        << msg;
    EXPECT_TRUE(svc.log().empty());  // the handshake failed before any request
  }
  vl_set_service_override(nullptr, nullptr, nullptr);
  velomet_cleanup();
}

}  // namespace
