// The in-memory HTTPS fetch: bodies, statuses, redirects, the size cap, verified TLS, and
// messages and codes that never show the API token.
#include "fetch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "last_error.h"
#include "seam.h"
#include "service_fixture.h"
#include "transfer.h"
#include "velomet_version.h"

using namespace velomet;
using vltest::LastErrorStartsWith;

namespace {

// Each test gets its own open Run and one Body that is reused by its calls to get, so a test with
// several fetches also shows that one answer replaces the one before it.
class Fetch : public vltest::ServiceTest {
 protected:
  // The base fixture goes first so that the service stands before the Run is opened. The ASSERT
  // makes a failed open stop the test here, before get could use a Run that is not ready.
  void SetUp() override {
    vltest::ServiceTest::SetUp();
    ASSERT_TRUE(vl_open_multi(run_));
  }
  // GET of `url` into body_.
  int get(const std::string &url) { return vl_get(run_, url.c_str(), &body_, 15000); }

  velomet::Run run_;
  Body body_;
};

TEST_F(Fetch, BodiesComeWhole) {
  for (size_t size : {0, 1, 100000}) {
    SCOPED_TRACE(size);
    std::string page(size, 'b');
    // Every 97th byte gets a letter that depends on its offset: offset 97 gives 97 % 26 = 19, a
    // 't'. In a page of equal bytes a lost, repeated or swapped piece would be harder to see. An
    // empty page skips the loop.
    for (size_t i = 0; i < page.size(); i += 97) page[i] = 'a' + i % 26;
    svc().set_landing(200, page);
    ASSERT_EQ(get(svc().base_url() + "/"), 0) << velomet_last_error();
    EXPECT_EQ(body_.status, 200);
    EXPECT_EQ(body_.result, CURLE_OK);
    EXPECT_EQ(body_.data, page);
    // For the empty page this also demands that text() gives an empty string, since a null pointer
    // would not compare equal to "".
    EXPECT_STREQ(body_.text(), page.c_str());
  }
  for (const fakesvc::LogEntry &e : svc().log("/")) {
    EXPECT_EQ(e.user_agent,
              "Mozilla/5.0 (compatible; tarnwick-velomet/" VELOMET_VERSION_STRING ")");
  }
}

TEST_F(Fetch, ProxySettingsOfTheEnvironmentDoNotReachTheFakeService) {
  // Nothing listens at this address, so a client that obeyed one of the variables would fail to
  // connect instead of fetching the page.
  std::string nowhere = fakesvc::closed_port_url("");
  for (const char *name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    setenv(name, nowhere.c_str(), 1);
  }
  svc().set_landing(200, "direct");
  int rc = get(svc().base_url() + "/");
  // The variables are removed before the result is asserted. A failing ASSERT leaves the function
  // at once and would otherwise leave the dead proxy set for later tests in the process.
  for (const char *name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  ASSERT_EQ(rc, 0) << velomet_last_error();
  EXPECT_STREQ(body_.text(), "direct");
}

// The return value tells whether a page arrived, not whether the server was content: a 404 gives
// 0, and the caller has to look at body_.status.
TEST_F(Fetch, ErrorStatusIsAFetchedPage) {
  svc().set_landing(404, "<html>not here</html>");
  ASSERT_EQ(get(svc().base_url() + "/"), 0);
  EXPECT_EQ(body_.status, 404);
  EXPECT_STREQ(body_.text(), "<html>not here</html>");
}

TEST_F(Fetch, RedirectsUpToFiveAreFollowed) {
  ASSERT_EQ(get(svc().base_url() + "/redirect/5"), 0);
  EXPECT_EQ(body_.status, 200);
  // Six requests are the first one plus the five redirects that were followed.
  EXPECT_EQ(svc().log("/redirect/").size(), 6u);
}

struct FailCase {
  const char *name;
  std::string path;
  CURLcode result;
  const char *reason;  // libcurl's text, as it appears in the message
};

// In the first case five redirects are followed from /redirect/6, which ends at /redirect/1. The
// sixth is refused, so /redirect/0 stays unrequested there too, as the check after the loop needs.
TEST_F(Fetch, FailuresEmptyTheBodyAndSayWhy) {
  const FailCase cases[] = {
      {"six hops", "/redirect/6", CURLE_TOO_MANY_REDIRECTS,
       "Number of redirects hit maximum amount"},
      {"redirect loop", "/redirect-loop", CURLE_TOO_MANY_REDIRECTS,
       "Number of redirects hit maximum amount"},
      {"redirect to http", "/redirect-http", CURLE_UNSUPPORTED_PROTOCOL, "Unsupported protocol"},
  };
  for (const FailCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = svc().base_url() + c.path;
    // Leftovers are planted so that the checks below prove the failing fetch cleared them. With a
    // fresh Body they would pass even if nothing was reset.
    body_.data = "stale";
    body_.status = 302;
    EXPECT_EQ(get(url), -1);
    EXPECT_TRUE(body_.data.empty());
    EXPECT_EQ(body_.status, 0);
    EXPECT_EQ(body_.result, c.result);
    // The whole message is compared, which works because these addresses have no query that would
    // be left out of it.
    EXPECT_EQ(std::string(velomet_last_error()), "HTTP fetch of " + url + " failed: " + c.reason);
    EXPECT_EQ(velomet_last_error_code(), VELOMET_ERR_NETWORK);
  }
  // http:// was never requested.
  EXPECT_TRUE(svc().log("/redirect/0").empty());
}

TEST_F(Fetch, CancelAbortsWithItsOwnMessage) {
  svc().set_landing(200, "page");
  // The flag is global and is raised before the fetch starts, so the outcome does not depend on
  // timing. It is lowered straight after, and the check between is an EXPECT, which does not
  // return early: a raised flag would cancel later fetches as well.
  g_cancel_flag = 1;
  EXPECT_EQ(get(svc().base_url() + "/"), -1);
  g_cancel_flag = 0;
  EXPECT_EQ(body_.result, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_TRUE(body_.data.empty());
  EXPECT_STREQ(velomet_last_error(), "Cancelled by user");
  EXPECT_EQ(velomet_last_error_code(), VELOMET_ERR_CANCELLED);
}

TEST_F(Fetch, OtherSchemesAreRefused) {
  for (const char *url : {"http://127.0.0.1:9/x", "file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    EXPECT_EQ(get(url), -1) << url;
    // Just the phrase is searched for, so the test does not depend on the words libcurl puts
    // around it.
    EXPECT_NE(std::string(velomet_last_error()).find("Unsupported protocol"), std::string::npos)
        << velomet_last_error();
    EXPECT_EQ(velomet_last_error_code(), VELOMET_ERR_NETWORK);
  }
}

TEST_F(Fetch, MessagesNeverShowTheQuery) {
  // A closed port makes the fetch fail after the address was accepted, which is when a message
  // naming the address gets written.
  std::string url = fakesvc::closed_port_url(std::string(fakesvc::kApiPath) +
                                             "?https=true&token=SECRETTOKEN123&urlCount=5");
  ASSERT_EQ(get(url), -1);
  std::string msg = velomet_last_error();
  // Looking for the start of the token also catches a message that holds a shortened form of it.
  // The check for '?' below covers the other parameters.
  EXPECT_EQ(msg.find("SECRET"), std::string::npos) << msg;
  EXPECT_EQ(msg.find('?'), std::string::npos) << msg;
  EXPECT_TRUE(LastErrorStartsWith("HTTP fetch of " + url.substr(0, url.find('?')) + " failed: ",
                                  VELOMET_ERR_NETWORK));
  EXPECT_EQ(body_.result, CURLE_COULDNT_CONNECT);
}

// A body at the cap is taken; one byte more fails, refused up front when its length is
// announced and cut off where it passes the cap when it comes chunked.
TEST_F(Fetch, BodiesPastTheLimitFail) {
  const std::string url = svc().base_url() + "/";
  struct Case {
    const char *name;
    size_t size;
    bool chunked;
  } const cases[] = {{"at the cap", kBodyLimit, false},
                     {"past the cap", kBodyLimit + 1, false},
                     {"past the cap, chunked", kBodyLimit + 1, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fakesvc::PageQuirks quirks;
    quirks.chunked = c.chunked;
    svc().set_landing(200, std::string(c.size, 'x'), quirks);
    // At kBodyLimit this is true, so 0 and the full size are expected. At kBodyLimit + 1 it is
    // false, so -1 and an empty body are expected, even for the chunked page, of which a large
    // part had already come in.
    const bool fits = c.size <= kBodyLimit;
    EXPECT_EQ(get(url), fits ? 0 : -1);
    EXPECT_EQ(body_.data.size(), fits ? c.size : 0u);
    if (!fits) {
      EXPECT_TRUE(LastErrorStartsWith("HTTP fetch of " + url + " failed: ", VELOMET_ERR_NETWORK));
    }
  }
}

// Where the trust comes from without a CA file: a hashed directory is read; a directory
// without hashed names is not one, so the bundle stands in (here the system's, which does not
// hold the test CA); the caller's CA file wins over any directory.
TEST(FetchTls, TrustFromAHashedDirectoryOrTheBundle) {
  // The directory is declared before the service that uses its files, so it is destroyed after it.
  fakesvc::TempDir dir;
  ASSERT_EQ(velomet_init(), 0);
  fakesvc::Pki pki = fakesvc::make_pki(dir.path());
  fakesvc::FakeService svc(pki);
  const std::string hashed = fakesvc::make_hashed_dir(pki.ca_file, dir.path() + "/hashed");
  // A well-formed hashed directory that holds the wrong CA. It shows that a directory is really
  // consulted, and that the caller's file beats it.
  const std::string other =
      fakesvc::make_hashed_dir(fakesvc::make_other_ca(dir.path()), dir.path() + "/other");
  const std::string plain = dir.path() + "/plain";
  std::filesystem::create_directories(plain);
  // This is the right CA under an ordinary name. The TLS library looks certificates up by names
  // made from a hash of the subject, so the name alone makes this case fail.
  std::filesystem::copy_file(pki.ca_file, plain + "/ca.pem");
  struct Case {
    const char *name;
    std::string seam_dir, ca_file;
    bool trusted;
  } const cases[] = {{"hashed directory", hashed, "", true},
                     {"unhashed directory", plain, "", false},
                     {"caller's file over a directory", other, pki.ca_file, true},
                     {"directory of another CA", other, "", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vl_set_service_override(svc.host_port().c_str(), svc.host_port().c_str(), c.seam_dir.c_str());
    // A new Run for each case keeps trust settings and open connections of the case before from
    // deciding this one.
    velomet::Run run;
    run.cfg.ca_file = c.ca_file;
    ASSERT_TRUE(vl_open_multi(run));
    Body body;
    const int rc = vl_get(run, (svc.base_url() + "/").c_str(), &body, 15000);
    if (c.trusted) {
      EXPECT_EQ(rc, 0) << velomet_last_error();
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(velomet_last_error_code(), VELOMET_ERR_TLS) << velomet_last_error();
    }
  }
  // The override outlives the Run objects, so it is cleared for the tests that follow.
  vl_set_service_override(nullptr, nullptr, nullptr);
  velomet_cleanup();
}

// Certificates the client must not accept: its own CA differs, or the name does not match;
// with the CA given as a file, and as a hashed directory (how the system store is read).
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
  for (const bool as_dir : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (as_dir ? ", CA directory" : ", CA file"));
      // Each round has a directory of its own, so keys and certificates of different rounds cannot
      // mix.
      fakesvc::TempDir sub;
      fakesvc::Pki pki = fakesvc::make_pki(sub.path(), c.kind);
      fakesvc::FakeService svc(pki);
      // The service keeps its own certificate in either case. For the untrusted case the client is
      // handed a CA that did not sign it.
      std::string ca = c.other_ca ? fakesvc::make_other_ca(sub.path()) : pki.ca_file;
      if (as_dir) ca = fakesvc::make_hashed_dir(ca, sub.path() + "/hashed");
      // The last argument carries a file in the first pass and a directory in the second, while
      // run.cfg.ca_file stays untouched, so the override is what supplies the trust.
      vl_set_service_override(svc.host_port().c_str(), svc.host_port().c_str(), ca.c_str());
      velomet::Run run;
      ASSERT_TRUE(vl_open_multi(run));
      Body body;
      EXPECT_EQ(vl_get(run, (svc.base_url() + "/").c_str(), &body, 15000), -1);
      std::string msg = velomet_last_error();
      // The wording differs with the cause and the TLS library, so either word will do. The exact
      // part of the message is checked next.
      EXPECT_TRUE(msg.find("certificate") != std::string::npos ||
                  msg.find("SSL") != std::string::npos)
          << msg;
      EXPECT_TRUE(
          LastErrorStartsWith("HTTP fetch of " + svc.base_url() + "/ failed: ", VELOMET_ERR_TLS));
      EXPECT_TRUE(svc.log().empty());  // the handshake failed before any request
    }
  }
  vl_set_service_override(nullptr, nullptr, nullptr);
  velomet_cleanup();
}

}  // namespace
