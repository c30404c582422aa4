// Checks the HTTPS fake itself with plain libcurl, so library tests can trust what it serves.
#include "fake_service.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http1_reader.h"

namespace {

using fakesvc::FakeService;
using fakesvc::TargetBehaviour;
using Clock = std::chrono::steady_clock;

// Global set-up of libcurl has to come before the handles that the tests create, and the clean-up
// after the last of them is gone. A googletest environment gives that order around the whole run,
// where a fixture would repeat it for each test.
class CurlEnv : public testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
  void TearDown() override { curl_global_cleanup(); }
};
// The initialiser registers the environment before main starts. Googletest takes ownership of the
// object and deletes it, so it must not be deleted here.
testing::Environment *const kCurlEnv = testing::AddGlobalTestEnvironment(new CurlEnv);

// The result of one transfer. `code` is libcurl's verdict on the transfer and `status` the HTTP
// one, and they are independent: a 404 read whole has CURLE_OK, and a stalled 206 has a timeout.
// `status` stays 0 if no response came. `connects` counts new connections, so 0 means that a kept
// one was reused.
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

// The constructor is not explicit, so that tests can write `{url, range}` in place. `range` goes
// without the `bytes=` prefix, which libcurl adds, and an empty one sends no Range header.
struct Request {
  Request(std::string u, std::string r = "") : url(std::move(u)), range(std::move(r)) {}
  std::string url;
  std::string range;
  long timeout_ms = 10000;
  bool follow = false;
};

// libcurl hands over the body in pieces, so they are appended. Returning any other count than the
// one received would make it abort the transfer with a write error.
size_t on_body(char *data, size_t size, size_t n, void *out) {
  static_cast<Reply *>(out)->body.append(data, size * n);
  return size * n;
}

// libcurl calls this for one header line at a time, including the status line and the blank line
// at the end, which have no colon and fall through. Names are lowered because HTTP ignores their
// case: `Content-Range: bytes 0-9/100` is stored as `bytes 0-9/100`, without the leading space and
// the line end. When redirects are followed, a later response overwrites what an earlier one left.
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
  // libcurl copies the string options, so `rq` and `ca` may be temporaries. It does not copy
  // `out`, which has to stay at its address until the transfer ends.
  curl_easy_setopt(h, CURLOPT_URL, rq.url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The asterisk turns proxies off for all hosts, so a proxy set in the environment cannot come
  // between the test and the loopback service.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "velomet-test/1");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, rq.timeout_ms);
  // A null range clears the one left by an earlier request. Without it, a reused handle would go
  // on sending the old Range header.
  curl_easy_setopt(h, CURLOPT_RANGE, rq.range.empty() ? nullptr : rq.range.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, rq.follow ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  // A redirect to plain http then fails with CURLE_UNSUPPORTED_PROTOCOL, which the redirect test
  // expects. The limit of five above is what ends the redirect loop.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, out);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, out);
}

// Reads the figures libcurl keeps on the handle for its last transfer, so it has to run after the
// transfer and before the next one on that handle. It leaves `code` to the caller, because easy
// and multi transfers report it in different ways.
void collect(CURL *h, Reply *r) {
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r->status);
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &r->connects);
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &r->redirects);
  curl_easy_getinfo(h, CURLINFO_TOTAL_TIME, &r->seconds);
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
Easy new_easy() { return Easy(curl_easy_init(), curl_easy_cleanup); }

// The handle keeps its connection after the transfer, so calls in a row with one handle can share
// a connection. Each call runs setup again, which also replaces the pointers to the previous
// call's Reply.
Reply fetch_on(CURL *h, const Request &rq, const std::string &ca) {
  Reply r;
  setup(h, rq, ca, &r);
  r.code = curl_easy_perform(h);
  collect(h, &r);
  return r;
}

// The handle and its connection go away on return, so two calls of fetch never share a connection.
Reply fetch(const Request &rq, const std::string &ca) {
  Easy h = new_easy();
  return fetch_on(h.get(), rq, ca);
}

// Runs the requests concurrently on one multi handle.
std::vector<Reply> fetch_all(const std::vector<Request> &rqs, const std::string &ca) {
  // Sized once, up front: setup gives libcurl the address of each element, and growing the vector
  // later would move them.
  std::vector<Reply> replies(rqs.size());
  std::vector<Easy> handles;
  CURLM *m = curl_multi_init();
  for (size_t i = 0; i < rqs.size(); ++i) {
    handles.push_back(new_easy());
    setup(handles[i].get(), rqs[i], ca, &replies[i]);
    curl_multi_add_handle(m, handles[i].get());
  }
  // Starts at 1 so that the loop is entered and the first perform can set the real count. The poll
  // sleeps until a socket is ready or 50 ms pass, and the deadline bounds the loop at 20 s, twice
  // the default timeout of a request.
  int running = 1;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (running > 0 && Clock::now() < deadline) {
    curl_multi_perform(m, &running);
    if (running > 0) curl_multi_poll(m, nullptr, 0, 50, nullptr);
  }
  CURLMsg *msg;
  int left;
  // A multi handle reports the result of each transfer as a message. The messages are read before
  // the handles are removed, because removing a handle invalidates its message.
  while ((msg = curl_multi_info_read(m, &left)) != nullptr) {
    for (size_t i = 0; i < handles.size(); ++i)
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == handles[i].get())
        replies[i].code = msg->data.result;
  }
  // The easy handles have to leave the multi handle before it is cleaned up. They are freed after
  // that, when `handles` goes out of scope.
  for (size_t i = 0; i < handles.size(); ++i) {
    collect(handles[i].get(), &replies[i]);
    curl_multi_remove_handle(m, handles[i].get());
  }
  curl_multi_cleanup(m);
  return replies;
}

// Builds the bytes the service should have sent from `offset` on and compares them, so data from a
// wrong position shows up even when its length is right. An empty body matches at any offset,
// which is why the tests check the size as well.
bool body_matches(const std::string &body, uint64_t offset) {
  std::string expect(body.size(), '\0');
  fakesvc::fill_body(offset, expect.data(), expect.size());
  return body == expect;
}

// A keep-alive connection driven by hand, as a pipelining client drives it: libcurl makes the
// TCP and TLS connection (CONNECT_ONLY, verification on), the test writes requests whenever
// it likes and reads the answers with the library's Http1Reader.
class RawConnection {
 public:
  // With CONNECT_ONLY, perform returns once TCP and TLS are up and sends no request. The
  // connection belongs to the handle, so `h_` has to live as long as the connection is used. A
  // failure is not thrown but kept for connected(), which a test has to check before it sends. The
  // socket is fetched just for poll; the data goes through libcurl, which does the TLS.
  RawConnection(const FakeService &svc) : h_(new_easy()) {
    curl_easy_setopt(h_.get(), CURLOPT_URL, svc.base_url().c_str());
    curl_easy_setopt(h_.get(), CURLOPT_CAINFO, svc.ca_file().c_str());
    curl_easy_setopt(h_.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h_.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h_.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h_.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_.get(), CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(h_.get(), CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    connected_ = curl_easy_perform(h_.get()) == CURLE_OK;
    curl_socket_t s = CURL_SOCKET_BAD;
    if (connected_) curl_easy_getinfo(h_.get(), CURLINFO_ACTIVESOCKET, &s);
    sock_ = s;
  }
  bool connected() const { return connected_; }

  // Builds a complete request, ended by the blank line, so that several can be joined into one
  // string. `range` is the part after `bytes=`, such as `0-99`.
  static std::string get(const std::string &path, const std::string &range) {
    return "GET " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: velomet-test/1\r\nRange: bytes=" + range +
           "\r\n\r\n";
  }

  // Writes all of `bytes` as one piece (one TLS record while it fits one).
  bool send(const std::string &bytes) {
    // libcurl may accept a part of the bytes, so `at` marks how far it got. When the socket is
    // full the loop waits up to 50 ms and tries again. The result is true just when all bytes were
    // accepted within five seconds.
    size_t at = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (at < bytes.size() && Clock::now() < deadline) {
      size_t n = 0;
      CURLcode rc = curl_easy_send(h_.get(), bytes.data() + at, bytes.size() - at, &n);
      if (rc == CURLE_AGAIN) {
        wait(POLLOUT, 50);
        continue;
      }
      if (rc != CURLE_OK) return false;
      at += n;
    }
    return at == bytes.size();
  }

  // What arrived: answers read whole, the one being read, and how the connection ended.
  struct Answer {
    int status = 0;
    std::string content_range;  // "first-last/total" from the reader
    std::string body;
    bool complete = false;
  };
  std::vector<Answer> answers;
  // Once set, an error stays: later calls of read return without receiving anything.
  velomet::Http1Error error = velomet::Http1Error::None;
  bool closed = false;  // the server ended the connection
  size_t drained = 0;   // bytes wait_for_close read

  // Reads until `count` answers are complete, the connection ends, the reader refuses what
  // it reads, or `timeout` passes. With `on_first_body`, calls it once, at the first body
  // bytes of answer `at_answer`.
  void read(size_t count, std::chrono::milliseconds timeout, size_t at_answer = 0,
            const std::function<void()> &on_first_body = nullptr) {
    // `count` is a total for the connection, not for this call, because `answers` is kept between
    // calls. After read(1) the next answer is awaited with read(2). `called`, in contrast, starts
    // afresh with each call.
    bool called = false;
    const auto done = [&] { return complete() >= count || error != velomet::Http1Error::None; };
    recv_until(Clock::now() + timeout, done, [&](const char *p, size_t n) {
      // Each feed takes a byte or stops with an error.
      while (n > 0 && error == velomet::Http1Error::None) {
        // A feed consumes `head` bytes and then `body` bytes from the front of the piece, and may
        // stop before its end. The loop offers the rest again, so a piece that holds the end of
        // one answer and the start of the next is split between the two.
        velomet::Http1Feed f = reader_.feed(p, n);
        error = f.error;
        if (f.head_complete) {
          // The reader moves on to the next answer by itself, so its status and range are copied
          // as soon as the head is complete.
          Answer a;
          a.status = reader_.status();
          if (reader_.has_range()) {
            a.content_range = std::to_string(reader_.range_first()) + "-" +
                              std::to_string(reader_.range_last()) + "/" +
                              std::to_string(reader_.range_total());
          }
          answers.push_back(a);
        }
        if (f.body > 0) {
          answers.back().body.append(p + f.head, f.body);
          // `at_answer` counts from 0, so index 1 is met when two answers have begun. The callback
          // runs in the middle of receiving and may call send, which does not touch the receive
          // buffer that `p` points into.
          if (!called && on_first_body && answers.size() == at_answer + 1) {
            called = true;
            on_first_body();
          }
        }
        if (f.answer_complete) answers.back().complete = true;
        p += f.head + f.body;
        n -= f.head + f.body;
      }
    });
  }
  // An answer enters the list when its head is complete, so the size of `answers` can be larger
  // than this count.
  size_t complete() const {
    size_t c = 0;
    for (const Answer &a : answers) c += a.complete ? 1 : 0;
    return c;
  }
  // Reads and counts (in `drained`) what comes, until the server ends the connection (true)
  // or `timeout` passes.
  bool wait_for_close(std::chrono::milliseconds timeout) {
    // These bytes bypass the reader, so read cannot pick up an answer again after this. With a
    // timeout of zero nothing is received, and the result is what an earlier call found out about
    // the connection.
    recv_until(
        Clock::now() + timeout, [] { return false; },
        [&](const char *, size_t n) { drained += n; });
    return closed;
  }
  velomet::Http1Reader &reader() { return reader_; }

 private:
  // Receives until `done` holds, the server ends the connection (`closed`) or `deadline`
  // passes, and hands each piece that arrives to `take`. Nothing is read once `done` holds.
  void recv_until(Clock::time_point deadline, const std::function<bool()> &done,
                  const std::function<void(const char *, size_t)> &take) {
    char buf[16384];
    while (!closed && !done() && Clock::now() < deadline) {
      size_t n = 0;
      // Receiving comes first and waiting follows only on CURLE_AGAIN: the TLS layer may already
      // hold decrypted bytes that poll cannot see on the socket, and waiting first would delay
      // them.
      const CURLcode rc = curl_easy_recv(h_.get(), buf, sizeof buf, &n);
      if (rc == CURLE_AGAIN) {
        wait(POLLIN, 20);
        continue;
      }
      // An orderly end shows as zero bytes and a broken connection as an error code. Both count as
      // closed.
      if (rc != CURLE_OK || n == 0) {
        closed = true;
        break;
      }
      take(buf, n);
    }
  }
  // The result of poll is ignored on purpose: whether the socket became ready or the time ran out,
  // the caller tries again and checks its own deadline.
  void wait(short events, int ms) {
    struct pollfd p = {static_cast<int>(sock_), events, 0};
    poll(&p, 1, ms);
  }

  Easy h_;
  bool connected_ = false;
  curl_socket_t sock_ = CURL_SOCKET_BAD;
  velomet::Http1Reader reader_;
};

// The order of the members matters. The certificates are written into `dir_` and the service
// starts from `pki_`, so both have to be built before `svc_`, and the service is destroyed first.
// Every test gets a new service with an empty log.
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
  // Both ends of a range are included, so 70001-80000 is 10000 bytes. An end past the target is
  // clamped: 99990-200000 of 100000 bytes leaves 99990 to 99999, ten bytes. A suffix counts from
  // the end, so -100 starts at 99900. A start at or past the size gets 416, with the size alone in
  // Content-Range.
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
    // The log is emptied for each case, so the single entry expected below belongs to this
    // request.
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
  // The client does not follow redirects here, so nothing connects to this address. The test looks
  // at the header alone.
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
  // All cases ask for the same range, yet none may answer with a Content-Range, and the target
  // that ignores ranges sends its 300000 bytes from offset 0. The same target id is set anew each
  // time, so a change has to take effect on the next request.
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
  // The transfers have to overlap for this to prove anything. 2000000 bytes at 1e6 a second take 2
  // s on a connection of their own, while two connections sharing that rate would need about 4 s.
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

  // The range promises a million bytes and the service closes after 100000, so libcurl reports a
  // partial file. The bytes that did arrive are still in the body.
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
  // A connection is refused before any path is sent, so this target can be told apart by its
  // address alone. The URL therefore comes from target_url and not, as in get, from the base URL.
  r = fetch({svc_.target_url(2)}, svc_.ca_file());
  EXPECT_EQ(r.code, CURLE_COULDNT_CONNECT) << curl_easy_strerror(r.code);
}

// A stalled transfer and an idle keep-alive connection must not hold up stop().
TEST_F(FakeServiceTest, StopWakesStallsAndIdleConnections) {
  TargetBehaviour stall;
  stall.stall_after_headers = true;
  svc_.set_target(0, stall);
  // The short timeout lets this request give up on the stalled body by itself, which shows that
  // the target does stall after its headers.
  Request quick{svc_.target_url(0), "0-999"};
  quick.timeout_ms = 300;
  const Reply r = fetch(quick, svc_.ca_file());
  EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 206);  // headers arrived, the body never did
  EXPECT_TRUE(r.body.empty());

  // The handle stays in scope until the end of the test, so its connection is open and idle when
  // stop() is called.
  Easy idle = new_easy();
  ASSERT_EQ(fetch_on(idle.get(), {svc_.target_url(5), "0-9"}, svc_.ca_file()).code, CURLE_OK);
  auto pending = std::async(std::launch::async, [this] {
    return fetch({svc_.target_url(0), "0-999"}, svc_.ca_file());  // 10 s client timeout
  });
  // The count is 2 because the log still holds the request that timed out above. The pause after
  // it gives the second request time to get into the stall, so that stop() meets a transfer in
  // progress.
  ASSERT_TRUE(svc_.wait_for_requests("/t/0", 2, std::chrono::seconds(2)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const auto t0 = Clock::now();
  svc_.stop();
  // The pending client would wait for ten seconds, so a stop within one second shows that the
  // service ended the transfer itself. The check on `late` below shows the same from the client's
  // side.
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
  // The end time and the byte count of an entry are final once its request has finished, so the
  // log is read after this wait.
  ASSERT_TRUE(svc_.wait_until_finished("/t/", std::chrono::seconds(2)));
  // At the pace set above, 200000 bytes take about 200 ms, long enough for all five to be in
  // progress together. The bound of 150 ms below leaves room for timing.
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
  // Five different client ports mean five connections.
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
  // The first request opens the connection and adds 1, the other two reuse it and add 0. The equal
  // client ports in the log confirm it from the service's side.
  EXPECT_EQ(connects, 1);
  log = svc_.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].path, "/t/9");
  EXPECT_EQ(log[1].path, fakesvc::kApiPath);
  EXPECT_EQ(log[1].query, "https=true&token=abc&urlCount=5");
  EXPECT_EQ(log[2].path, "/t/8");
  EXPECT_EQ(log[0].remote_port, log[2].remote_port);
  // The empty prefix takes in all paths. The five parallel requests from before do not count any
  // more, since the log was cleared.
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
  // The client gives up after 500 ms. That leaves room for the answer delayed by 300 ms and ends
  // the stalled one after its headers, hence status 200 together with a timeout. A 403 is a
  // complete transfer to libcurl, so its code is CURLE_OK.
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
  // Five characters are skipped, the length of `src="`, so the path starts at its slash and runs
  // up to the closing quote. The token is then looked up through the page, as a real client has to
  // do it.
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
  // Three redirects stay under the limit of five set in setup. The step to http is refused before
  // it is taken, and the loop runs into the limit.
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

// The certificate is chosen when a service is created, so each case builds its own directory,
// certificates and service and does not use the shared fixture.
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
        // setup has already set the CA file. It has to be cleared, or the file would verify the
        // certificate and the directory would go untested.
        curl_easy_setopt(h.get(), CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h.get(), CURLOPT_CAPATH, hashed.c_str());
      }
      // Pin name resolution to loopback.
      const std::string pin = c.host + ":" + std::to_string(svc.port()) + ":127.0.0.1";
      // The entry has the form host:port:address. libcurl keeps a pointer to the list, so it may
      // be freed only after the transfer.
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

// HTTP ranges include their last byte: range_of(1000, 200000) gives 1000-200999. `n` has to be at
// least 1.
std::string range_of(uint64_t first, uint64_t n) {
  return std::to_string(first) + "-" + std::to_string(first + n - 1);
}

// A client that pipelines: the next request goes out while the previous answer is still
// arriving, or all of them before the first answer. Each is answered, in order, on the one
// connection.
TEST_F(FakeServiceTest, PipelinedRequestsAreAnsweredInOrder) {
  constexpr uint64_t kLength = 200000;  // 100 ms at the pace below
  svc_.set_target(0, fakesvc::paced(2e6));
  enum class When { DuringTheAnswer, BeforeTheFirst, InOneWrite };
  struct Case {
    const char *name;
    When when;
    int requests;
  } const cases[] = {
      {"two, the second during the first answer", When::DuringTheAnswer, 2},
      {"three, each during the answer before it", When::DuringTheAnswer, 3},
      {"three, all before the first answer", When::BeforeTheFirst, 3},
      // One TLS record carries them all: OpenSSL holds the later ones decrypted.
      {"two in one write", When::InOneWrite, 2},
      {"four in one write", When::InOneWrite, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    svc_.clear_log();
    RawConnection conn(svc_);
    ASSERT_TRUE(conn.connected());
    std::vector<std::string> ranges;
    // The ranges follow one another, 1000-200999, then 201000-400999 and so on. No two answers
    // carry the same bytes range, so answers in the wrong order would fail the checks below.
    for (int i = 0; i < c.requests; i++) ranges.push_back(range_of(1000 + i * kLength, kLength));
    if (c.when == When::BeforeTheFirst) {
      for (const std::string &r : ranges) ASSERT_TRUE(conn.send(RawConnection::get("/t/0", r)));
      conn.read(ranges.size(), std::chrono::seconds(10));
    } else if (c.when == When::InOneWrite) {
      std::string all;
      for (const std::string &r : ranges) all += RawConnection::get("/t/0", r);
      ASSERT_TRUE(conn.send(all));
      conn.read(ranges.size(), std::chrono::seconds(10));
    } else {
      // The first request starts the chain. Round i reads until i answers are complete and, at the
      // first body bytes of answer i - 1, sends request i. With three requests, rounds 1 and 2
      // send one each and round 3 just reads.
      ASSERT_TRUE(conn.send(RawConnection::get("/t/0", ranges[0])));
      for (size_t i = 1; i <= ranges.size(); i++) {
        conn.read(i, std::chrono::seconds(10), i - 1, [&] {
          if (i < ranges.size()) {
            EXPECT_TRUE(conn.send(RawConnection::get("/t/0", ranges[i])));
          }
        });
      }
    }
    EXPECT_EQ(conn.error, velomet::Http1Error::None);
    // The service has to keep the connection open after the last answer, as it does for a client
    // that does not pipeline.
    EXPECT_FALSE(conn.closed);
    ASSERT_EQ(conn.answers.size(), ranges.size());
    for (size_t i = 0; i < ranges.size(); i++) {
      const auto &a = conn.answers[i];
      const uint64_t first = 1000 + i * kLength;
      EXPECT_EQ(a.status, 206) << i;
      EXPECT_TRUE(a.complete) << i;
      EXPECT_EQ(a.content_range, ranges[i] + "/" + std::to_string(fakesvc::kDefaultTargetSize));
      EXPECT_EQ(a.body.size(), kLength) << i;
      EXPECT_TRUE(body_matches(a.body, first)) << i;
    }
    // What the client received is checked by now. The service's own record of the connection is
    // read once its requests have finished.
    ASSERT_TRUE(svc_.wait_until_finished("/t/", std::chrono::seconds(2)));
    const auto conns = svc_.connections("/t/");
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].answered, c.requests);
    EXPECT_EQ(conns[0].ignored, 0);
    EXPECT_EQ(conns[0].ranges, [&] {
      std::vector<std::string> headers;
      for (const std::string &r : ranges) headers.push_back("bytes=" + r);
      return headers;
    }());
  }
}

// A target that does not pipeline answers the request in progress, leaves the one that came
// during it unanswered, keeps the connection a while and then closes it. A request sent after
// the whole answer is answered on the same connection.
TEST_F(FakeServiceTest, RefusedPipeliningLeavesTheNextRequestUnanswered) {
  // 200000 bytes at this pace take 100 ms, the time in which a second request counts as pipelined.
  TargetBehaviour b = fakesvc::paced(2e6);
  b.refuse_pipelining = true;
  b.refuse_linger_ms = 400;
  svc_.set_target(0, b);

  RawConnection conn(svc_);
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.send(RawConnection::get("/t/0", "0-199999")));
  // Sent at once, it arrives while the first answer is being sent.
  ASSERT_TRUE(conn.send(RawConnection::get("/t/0", "0-99")));
  // The second answer does not come, so this call ends when the service closes the connection,
  // long before its ten seconds are over.
  conn.read(2, std::chrono::seconds(10));
  ASSERT_EQ(conn.answers.size(), 1u);
  EXPECT_TRUE(conn.answers[0].complete);
  EXPECT_TRUE(body_matches(conn.answers[0].body, 0));
  EXPECT_TRUE(conn.closed);

  // In the first one's TLS record, it is there from the answer's start.
  RawConnection together(svc_);
  ASSERT_TRUE(together.connected());
  ASSERT_TRUE(together.send(RawConnection::get("/t/0", "0-199999") +
                            RawConnection::get("/t/0", "200000-200099")));
  together.read(2, std::chrono::seconds(10));
  ASSERT_EQ(together.answers.size(), 1u);
  EXPECT_TRUE(together.answers[0].complete);
  EXPECT_TRUE(together.closed);

  RawConnection later(svc_);
  ASSERT_TRUE(later.connected());
  ASSERT_TRUE(later.send(RawConnection::get("/t/0", "0-199999")));
  const auto sent = Clock::now();
  // Here the second request goes out at a known moment, with the first body bytes of the first
  // answer, so the time after the answer can be measured.
  later.read(1, std::chrono::seconds(10), 0,
             [&] { EXPECT_TRUE(later.send(RawConnection::get("/t/0", "200000-200099"))); });
  ASSERT_EQ(later.complete(), 1u);
  const auto answered = Clock::now();
  // Open for the linger after the answer, then closed, with nothing more sent.
  EXPECT_FALSE(later.wait_for_close(std::chrono::milliseconds(200)));
  // The linger is set to 400 ms. The connection must still be open 200 ms after the answer and
  // close later, and the check below asks for at least 300 ms in total, which leaves room for
  // timing. `drained` at 0 shows that the ignored request got no bytes at all.
  EXPECT_TRUE(later.wait_for_close(std::chrono::seconds(5)));
  EXPECT_EQ(later.drained, 0u);
  EXPECT_EQ(later.complete(), 1u);
  EXPECT_GE(Clock::now() - answered, std::chrono::milliseconds(300));
  // The answer is paced to last 100 ms. At least half of that shows that it was still being sent
  // when the second request left.
  EXPECT_GE(answered - sent, std::chrono::milliseconds(50));

  RawConnection serial(svc_);
  ASSERT_TRUE(serial.connected());
  for (int i = 0; i < 2; i++) {
    // The next request leaves after the previous answer is complete, so it is not pipelining and
    // the same target answers it.
    ASSERT_TRUE(serial.send(RawConnection::get("/t/0", range_of(i * 1000, 1000))));
    serial.read(i + 1, std::chrono::seconds(10));
  }
  ASSERT_EQ(serial.complete(), 2u);
  EXPECT_TRUE(body_matches(serial.answers[1].body, 1000));
  EXPECT_FALSE(serial.closed);

  ASSERT_TRUE(svc_.wait_until_finished("/t/", std::chrono::seconds(2)));
  const auto conns = svc_.connections("/t/");
  ASSERT_EQ(conns.size(), 4u);
  // In the order the connections were opened: `conn`, `together`, `later`, `serial`. The first
  // three answered one request and ignored one; the last answered both.
  const int answered_per_conn[] = {1, 1, 1, 2};
  const int ignored_per_conn[] = {1, 1, 1, 0};
  for (size_t i = 0; i < conns.size(); i++) {
    EXPECT_EQ(conns[i].answered, answered_per_conn[i]) << i;
    EXPECT_EQ(conns[i].ignored, ignored_per_conn[i]) << i;
  }
}

// The framings a pipelining client must refuse, while a plain HTTP client reads them whole.
TEST_F(FakeServiceTest, ChunkedAndCloseDelimitedTargets) {
  struct Case {
    const char *name;
    bool chunked, close_delimited;
    velomet::Http1Error refusal;
  } const cases[] = {
      {"chunked", true, false, velomet::Http1Error::TransferCoding},
      {"close-delimited", false, true, velomet::Http1Error::CloseDelimited},
  };
  int id = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TargetBehaviour b;
    b.chunked = c.chunked;
    b.close_delimited = c.close_delimited;
    // Each framing gets a target id of its own, 1 and then 2.
    svc_.set_target(++id, b);
    const std::string path = "/t/" + std::to_string(id);

    const Reply r = get(path, "5000-104999");
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body.size(), 100000u);
    EXPECT_TRUE(body_matches(r.body, 5000));

    RawConnection conn(svc_);
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send(RawConnection::get(path, "0-99999")));
    // The reader refuses the framing and read returns at once, with the rest of the body unread.
    // For the close-delimited target wait_for_close then drains that rest up to the end of the
    // connection.
    conn.read(1, std::chrono::seconds(10));
    EXPECT_EQ(conn.error, c.refusal) << velomet::vl_http1_error_name(conn.error);
    // A close-delimited answer ends with the connection; a chunked one leaves it open.
    EXPECT_EQ(conn.wait_for_close(std::chrono::seconds(c.close_delimited ? 5 : 0)),
              c.close_delimited);
  }
}
