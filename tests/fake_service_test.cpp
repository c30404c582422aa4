// Checks the HTTPS fake itself with plain libcurl, so library tests can trust what it serves.
#include "fake_service.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using fakesvc::FakeService;
using fakesvc::TargetBehaviour;
using Clock = std::chrono::steady_clock;

class CurlEnv : public testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
  void TearDown() override { curl_global_cleanup(); }
};
testing::Environment *const kCurlEnv = testing::AddGlobalTestEnvironment(new CurlEnv);

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string content_range;
  std::string location;
  long connects = 0;
  long redirects = 0;
  double seconds = 0;
};

struct Request {
  Request(std::string u, std::string r = "") : url(std::move(u)), range(std::move(r)) {}
  std::string url;
  std::string range;
  long timeout_ms = 10000;
  bool follow = false;
};

size_t on_body(char *data, size_t size, size_t n, void *out) {
  static_cast<Reply *>(out)->body.append(data, size * n);
  return size * n;
}

size_t on_header(char *data, size_t size, size_t n, void *out) {
  const std::string line(data, size * n);
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r\n") + 1);
    if (name == "content-range") static_cast<Reply *>(out)->content_range = value;
    if (name == "location") static_cast<Reply *>(out)->location = value;
  }
  return size * n;
}

// Verification stays on: the client trusts only `ca`.
void setup(CURL *h, const Request &rq, const std::string &ca, Reply *out) {
  curl_easy_setopt(h, CURLOPT_URL, rq.url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "velomet-test/1");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, rq.timeout_ms);
  curl_easy_setopt(h, CURLOPT_RANGE, rq.range.empty() ? nullptr : rq.range.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, rq.follow ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, out);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, out);
}

void collect(CURL *h, Reply *r) {
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r->status);
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &r->connects);
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &r->redirects);
  curl_easy_getinfo(h, CURLINFO_TOTAL_TIME, &r->seconds);
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
Easy new_easy() { return Easy(curl_easy_init(), curl_easy_cleanup); }

Reply fetch_on(CURL *h, const Request &rq, const std::string &ca) {
  Reply r;
  setup(h, rq, ca, &r);
  r.code = curl_easy_perform(h);
  collect(h, &r);
  return r;
}

Reply fetch(const Request &rq, const std::string &ca) {
  Easy h = new_easy();
  return fetch_on(h.get(), rq, ca);
}

// Runs the requests concurrently on one multi handle.
std::vector<Reply> fetch_all(const std::vector<Request> &rqs, const std::string &ca) {
  std::vector<Reply> replies(rqs.size());
  std::vector<Easy> handles;
  CURLM *m = curl_multi_init();
  for (size_t i = 0; i < rqs.size(); ++i) {
    handles.push_back(new_easy());
    setup(handles[i].get(), rqs[i], ca, &replies[i]);
    curl_multi_add_handle(m, handles[i].get());
  }
  int running = 1;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (running > 0 && Clock::now() < deadline) {
    curl_multi_perform(m, &running);
    if (running > 0) curl_multi_poll(m, nullptr, 0, 50, nullptr);
  }
  CURLMsg *msg;
  int left;
  while ((msg = curl_multi_info_read(m, &left)) != nullptr) {
    for (size_t i = 0; i < handles.size(); ++i)
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == handles[i].get())
        replies[i].code = msg->data.result;
  }
  for (size_t i = 0; i < handles.size(); ++i) {
    collect(handles[i].get(), &replies[i]);
    curl_multi_remove_handle(m, handles[i].get());
  }
  curl_multi_cleanup(m);
  return replies;
}

bool body_matches(const std::string &body, uint64_t offset) {
  std::string expect(body.size(), '\0');
  fakesvc::fill_body(offset, expect.data(), expect.size());
  return body == expect;
}

class FakeServiceTest : public testing::Test {
 protected:
  FakeServiceTest() : pki_(fakesvc::make_pki(dir_.path())), svc_(pki_) {}
  Reply get(const std::string &path, const std::string &range = "") {
    return fetch({svc_.base_url() + path, range}, svc_.ca_file());
  }

  fakesvc::TempDir dir_;
  fakesvc::Pki pki_;
  FakeService svc_;
};

TEST_F(FakeServiceTest, RangesFollowHttpSemantics) {
  TargetBehaviour small;
  small.size = 100000;
  svc_.set_target(1, small);
  const std::string big = "/" + std::to_string(fakesvc::kDefaultTargetSize);
  struct Case {
    const char *name;
    int target;
    std::string range;
    long status;
    uint64_t length;
    std::string content_range;
    uint64_t offset;
  };
  const Case cases[] = {
      {"first KiB", 0, "0-1023", 206, 1024, "bytes 0-1023" + big, 0},
      {"probe size", 0, "0-24999999", 206, 25000000, "bytes 0-24999999" + big, 0},
      {"middle", 1, "70001-80000", 206, 10000, "bytes 70001-80000/100000", 70001},
      {"clamped at end", 1, "99990-200000", 206, 10, "bytes 99990-99999/100000", 99990},
      {"open ended", 1, "99000-", 206, 1000, "bytes 99000-99999/100000", 99000},
      {"suffix", 1, "-100", 206, 100, "bytes 99900-99999/100000", 99900},
      {"starts at end", 1, "100000-100010", 416, 0, "bytes */100000", 0},
      {"past end", 1, "250000-", 416, 0, "bytes */100000", 0},
      {"no range", 1, "", 200, 100000, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    svc_.clear_log();
    const Reply r = get("/t/" + std::to_string(c.target), c.range);
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_range, c.content_range);
    ASSERT_EQ(r.body.size(), c.length);
    EXPECT_TRUE(body_matches(r.body, c.offset));
    ASSERT_TRUE(svc_.wait_for_requests("/t/", 1, std::chrono::seconds(1)));
    const auto log = svc_.log("/t/");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, c.status);
    EXPECT_EQ(log[0].bytes_sent, c.length);
    EXPECT_EQ(log[0].range, c.range.empty() ? "" : "bytes=" + c.range);
  }
}

TEST_F(FakeServiceTest, TargetBehavioursReplaceTheData) {
  struct Case {
    const char *name;
    TargetBehaviour b;
    long status;
    std::string body;  // expected exactly, unless empty
    uint64_t length;
  };
  TargetBehaviour missing, failing, moved, whole;
  missing.status = 404;
  missing.error_body = "<html>no such object</html>";
  failing.status = 500;
  failing.error_body = "<html>oops</html>";
  moved.status = 302;
  moved.location = "https://127.0.0.1:1/elsewhere";
  moved.error_body = "moved";
  whole.ignore_range = true;
  whole.size = 300000;
  const Case cases[] = {
      {"404 page", missing, 404, missing.error_body, missing.error_body.size()},
      {"500 page", failing, 500, failing.error_body, failing.error_body.size()},
      {"redirect", moved, 302, "moved", 5},
      {"range ignored", whole, 200, "", 300000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    svc_.set_target(7, c.b);
    const Reply r = get("/t/7", "0-1023");
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_range, "");
    EXPECT_EQ(r.location, c.b.location);
    ASSERT_EQ(r.body.size(), c.length);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    } else {
      EXPECT_TRUE(body_matches(r.body, 0));
    }
  }
}

// Two connections at once, each paced on its own: both take size/rate, not twice that.
TEST_F(FakeServiceTest, PacingHoldsEachConnectionToItsRate) {
  TargetBehaviour paced;
  paced.pace_bytes_per_sec = 1e6;  // 8 Mbit/s
  svc_.set_target(0, paced);
  svc_.set_target(1, paced);
  const auto replies = fetch_all(
      {{svc_.target_url(0), "0-1999999"}, {svc_.target_url(1), "0-1999999"}}, svc_.ca_file());
  for (const Reply &r : replies) {
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.body.size(), 2000000u);
    EXPECT_NEAR(r.seconds, 2.0, 0.2);
  }
}

TEST_F(FakeServiceTest, FaultsCutTheTransfer) {
  TargetBehaviour cut, slow;
  cut.close_after_bytes = 100000;
  slow.first_byte_delay_ms = 300;
  svc_.set_target(0, cut);
  svc_.set_target(1, slow);

  Reply r = get("/t/0", "0-999999");
  EXPECT_EQ(r.code, CURLE_PARTIAL_FILE) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.body.size(), 100000u);
  ASSERT_TRUE(svc_.wait_for_requests("/t/0", 1, std::chrono::seconds(1)));
  EXPECT_EQ(svc_.log("/t/0")[0].bytes_sent, 100000u);

  r = get("/t/1", "0-99");
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_GE(r.seconds, 0.3);

  svc_.set_target(2, [] {
    TargetBehaviour b;
    b.refuse = true;
    return b;
  }());
  r = fetch({svc_.target_url(2)}, svc_.ca_file());
  EXPECT_EQ(r.code, CURLE_COULDNT_CONNECT) << curl_easy_strerror(r.code);
}

// A stalled transfer and an idle keep-alive connection must not hold up stop().
TEST_F(FakeServiceTest, StopWakesStallsAndIdleConnections) {
  TargetBehaviour stall;
  stall.stall_after_headers = true;
  svc_.set_target(0, stall);
  Request quick{svc_.target_url(0), "0-999"};
  quick.timeout_ms = 300;
  const Reply r = fetch(quick, svc_.ca_file());
  EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 206);  // headers arrived, the body never did
  EXPECT_TRUE(r.body.empty());

  Easy idle = new_easy();
  ASSERT_EQ(fetch_on(idle.get(), {svc_.target_url(5), "0-9"}, svc_.ca_file()).code, CURLE_OK);
  auto pending = std::async(std::launch::async, [this] {
    return fetch({svc_.target_url(0), "0-999"}, svc_.ca_file());  // 10 s client timeout
  });
  ASSERT_TRUE(svc_.wait_for_requests("/t/0", 2, std::chrono::seconds(2)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const auto t0 = Clock::now();
  svc_.stop();
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
  const Reply late = pending.get();
  EXPECT_NE(late.code, CURLE_OK);
  EXPECT_LT(late.seconds, 2.0);
  svc_.stop();  // idempotent
}

TEST_F(FakeServiceTest, RequestLogShowsConcurrencyOrderAndConnections) {
  TargetBehaviour paced;
  paced.pace_bytes_per_sec = 1e6;
  std::vector<Request> rqs;
  for (int i = 0; i < 5; ++i) {
    svc_.set_target(i, paced);
    rqs.push_back({svc_.target_url(i), "0-199999"});
  }
  for (const Reply &r : fetch_all(rqs, svc_.ca_file())) ASSERT_EQ(r.code, CURLE_OK);
  ASSERT_TRUE(svc_.wait_until_finished("/t/", std::chrono::seconds(2)));
  EXPECT_EQ(svc_.max_concurrent("/t/"), 5);
  auto log = svc_.log("/t/");
  ASSERT_EQ(log.size(), 5u);
  std::set<std::string> paths;
  std::set<int> ports;
  for (const auto &e : log) {
    paths.insert(e.path);
    ports.insert(e.remote_port);
    EXPECT_EQ(e.user_agent, "velomet-test/1");
    EXPECT_EQ(e.range, "bytes=0-199999");
    EXPECT_EQ(e.status, 206);
    EXPECT_EQ(e.bytes_sent, 200000u);
    EXPECT_TRUE(e.finished);
    EXPECT_GE(e.end - e.start, std::chrono::milliseconds(150));
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/t/0", "/t/1", "/t/2", "/t/3", "/t/4"}));
  EXPECT_EQ(ports.size(), 5u);

  // Sequential requests, keep-alive on one handle: one connection, in order, never overlapping.
  svc_.clear_log();
  Easy h = new_easy();
  long connects = 0;
  const std::string api = svc_.base_url() + fakesvc::kApiPath + "?https=true&token=abc&urlCount=5";
  for (const std::string &url : {svc_.target_url(9), api, svc_.target_url(8)}) {
    const Reply r = fetch_on(h.get(), {url, "0-1023"}, svc_.ca_file());
    ASSERT_EQ(r.code, CURLE_OK);
    connects += r.connects;
  }
  EXPECT_EQ(connects, 1);
  log = svc_.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].path, "/t/9");
  EXPECT_EQ(log[1].path, fakesvc::kApiPath);
  EXPECT_EQ(log[1].query, "https=true&token=abc&urlCount=5");
  EXPECT_EQ(log[2].path, "/t/8");
  EXPECT_EQ(log[0].remote_port, log[2].remote_port);
  EXPECT_EQ(svc_.max_concurrent(""), 1);
}

TEST_F(FakeServiceTest, ApiAnswersPerToken) {
  svc_.set_api_answer(fakesvc::kDefaultToken, svc_.accept_answer(5));
  fakesvc::ApiAnswer cut = svc_.accept_answer(5), slow = cut, stalled = cut;
  cut.close_mid_body = true;
  slow.delay_ms = 300;
  stalled.stall = true;
  svc_.set_api_answer("cut", cut);
  svc_.set_api_answer("slow", slow);
  svc_.set_api_answer("stalled", stalled);
  struct Case {
    std::string token;
    CURLcode code;
    long status;
    double min_seconds;
  };
  const Case cases[] = {
      {fakesvc::kDefaultToken, CURLE_OK, 200, 0},
      {"unknown", CURLE_OK, 403, 0},
      {"cut", CURLE_PARTIAL_FILE, 200, 0},
      {"slow", CURLE_OK, 200, 0.3},
      {"stalled", CURLE_OPERATION_TIMEDOUT, 200, 0.4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.token);
    Request rq{svc_.base_url() + fakesvc::kApiPath + "?https=true&token=" + c.token +
               "&urlCount=5"};
    rq.timeout_ms = 500;
    const Reply r = fetch(rq, svc_.ca_file());
    EXPECT_EQ(r.code, c.code) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_GE(r.seconds, c.min_seconds);
    if (c.code == CURLE_OK && c.status == 200) {
      EXPECT_EQ(r.body, svc_.accept_answer(5).body);
      for (int i = 0; i < 5; ++i)
        EXPECT_NE(r.body.find("\"url\":\"" + svc_.target_url(i) + "\""), std::string::npos);
      EXPECT_NE(r.body.find("\"isp\":\"Example Fibre\""), std::string::npos);
    }
  }
}

TEST_F(FakeServiceTest, LandingPageLeadsToBundleToken) {
  Reply page = get("/");
  ASSERT_EQ(page.code, CURLE_OK);
  EXPECT_EQ(page.status, 200);
  const size_t at = page.body.find("src=\"/app-");
  ASSERT_NE(at, std::string::npos);
  const std::string script = page.body.substr(at + 5, page.body.find('"', at + 5) - at - 5);
  const Reply bundle = get(script);
  ASSERT_EQ(bundle.code, CURLE_OK);
  EXPECT_EQ(bundle.status, 200);
  EXPECT_NE(bundle.body.find(std::string("token:\"") + fakesvc::kScrapedToken + "\""),
            std::string::npos);
  EXPECT_EQ(get("/app-other.js").status, 404);

  svc_.set_landing(503, "busy");
  page = get("/");
  EXPECT_EQ(page.status, 503);
  EXPECT_EQ(page.body, "busy");
}

TEST_F(FakeServiceTest, RedirectsChainAndLoop) {
  struct Case {
    std::string path;
    CURLcode code;
    long redirects;
  };
  const Case cases[] = {
      {"/redirect/3", CURLE_OK, 3},
      {"/redirect-http", CURLE_UNSUPPORTED_PROTOCOL, 0},
      {"/redirect-loop", CURLE_TOO_MANY_REDIRECTS, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Request rq{svc_.base_url() + c.path};
    rq.follow = true;
    const Reply r = fetch(rq, svc_.ca_file());
    EXPECT_EQ(r.code, c.code) << curl_easy_strerror(r.code);
    if (c.code == CURLE_OK) {
      EXPECT_EQ(r.body, "ok");
      EXPECT_EQ(r.redirects, c.redirects);
    }
  }
}

TEST(FakeServiceTls, VerificationRejectsBadCertificates) {
  struct Case {
    const char *name;
    fakesvc::LeafKind kind;
    bool other_ca;
    std::string host;
    CURLcode code;
  };
  const Case cases[] = {
      {"trusted", fakesvc::LeafKind::kLocal, false, "127.0.0.1", CURLE_OK},
      {"trusted by name", fakesvc::LeafKind::kLocal, false, "localhost", CURLE_OK},
      {"untrusted CA", fakesvc::LeafKind::kLocal, true, "127.0.0.1",
       CURLE_PEER_FAILED_VERIFICATION},
      {"wrong host", fakesvc::LeafKind::kWrongHost, false, "127.0.0.1",
       CURLE_PEER_FAILED_VERIFICATION},
      {"expired", fakesvc::LeafKind::kExpired, false, "127.0.0.1", CURLE_PEER_FAILED_VERIFICATION},
  };
  // The CA as a file, and as a hashed directory alone (how clients read the system store).
  for (const bool as_dir : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (as_dir ? ", CA directory" : ", CA file"));
      fakesvc::TempDir dir;
      const fakesvc::Pki pki = fakesvc::make_pki(dir.path(), c.kind);
      FakeService svc(pki);
      const std::string ca = c.other_ca ? fakesvc::make_other_ca(dir.path()) : pki.ca_file;
      Easy h = new_easy();
      Reply r;
      setup(h.get(), {"https://" + c.host + ":" + std::to_string(svc.port()) + "/redirect/0"}, ca,
            &r);
      if (as_dir) {
        const std::string hashed = fakesvc::make_hashed_dir(ca, dir.path() + "/hashed");
        curl_easy_setopt(h.get(), CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h.get(), CURLOPT_CAPATH, hashed.c_str());
      }
      // Pin name resolution to loopback.
      const std::string pin = c.host + ":" + std::to_string(svc.port()) + ":127.0.0.1";
      curl_slist *resolve = curl_slist_append(nullptr, pin.c_str());
      curl_easy_setopt(h.get(), CURLOPT_RESOLVE, resolve);
      r.code = curl_easy_perform(h.get());
      curl_slist_free_all(resolve);
      EXPECT_EQ(r.code, c.code) << curl_easy_strerror(r.code);
      if (c.code == CURLE_OK) {
        EXPECT_EQ(r.body, "ok");
      }
    }
  }
}

}  // namespace
