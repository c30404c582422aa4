// Download slots over HTTP/2: each must get a connection of its own, or the run would measure
// one TCP flow, and asks for its next range as a new stream on it before the current one ends.
// Targets are served by nghttpd (HTTP/2 only; it answers a range with the whole file) on
// 127.0.0.1 with the test CA's certificate; the API answer comes from the fake service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http2_pipe.h"
#include "result_doc.h"
#include "service_fixture.h"
#include "state.h"
#include "util.h"

namespace {

constexpr const char *kNghttpd = "/usr/sbin/nghttpd";
constexpr uint64_t kBigFile = 32ull << 20;

// nghttpd on a free port of 127.0.0.1, logging its sessions to a file; stopped on destruction.
class Http2Server {
 public:
  // `max_streams` > 0: the concurrent streams a session allows (nghttpd's default is 100).
  Http2Server(const fakesvc::Pki &pki, const std::string &dir, int max_streams = 0)
      : log_(dir + "/nghttpd.log") {
    const std::string docroot = dir + "/h2";
    mkdir(docroot.c_str(), 0700);
    std::ofstream(docroot + "/big").close();
    truncate((docroot + "/big").c_str(), static_cast<off_t>(kBigFile));
    // A port that was free a moment ago.
    const std::string closed = fakesvc::closed_port_url("/");
    port_ = std::stoi(closed.substr(closed.rfind(':') + 1));
    pid_ = fork();
    if (pid_ == 0) {
      FILE *out = freopen(log_.c_str(), "w", stdout);
      (void)out;
      const std::string streams = std::to_string(max_streams > 0 ? max_streams : 100);
      execl(kNghttpd, kNghttpd, "-v", "-m", streams.c_str(), "-a", "127.0.0.1", "-d",
            docroot.c_str(), std::to_string(port_).c_str(), pki.key_file.c_str(),
            pki.cert_file.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    // Listening once its log shows it; bounded.
    for (int i = 0; i < 200 && !listening(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Http2Server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/big"; }
  // HTTP/2 sessions the server saw, from the "[id=N]" its log's lines begin with.
  size_t sessions() const {
    std::set<std::string> ids;
    each_line("]", [&](const std::string &id, const std::string &) { ids.insert(id); });
    return ids.size();
  }
  // The ranges each HTTP/2 session was asked for, one per stream, from the "range:" header
  // fields of the requests its log shows.
  std::map<std::string, std::vector<std::string>> ranges() const {
    std::map<std::string, std::vector<std::string>> out;
    each_line(") range: ",
              [&](const std::string &id, const std::string &rest) { out[id].push_back(rest); });
    return out;
  }
  // The DATA payload each session sent, from the frames its log shows.
  std::map<std::string, uint64_t> sent() const {
    std::map<std::string, uint64_t> out;
    each_line("] send DATA frame <length=", [&](const std::string &id, const std::string &rest) {
      out[id] += std::stoull(rest);
    });
    return out;
  }
  std::string read_log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  // Calls `take(session, rest)` for each line of the log that begins with a session's "[id=N]"
  // and holds `marker`, `rest` being what follows the marker.
  template <typename Take>
  void each_line(const std::string &marker, Take take) const {
    std::istringstream in(read_log());
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(marker);
      if (line.rfind("[id=", 0) != 0 || at == std::string::npos) continue;
      take(line.substr(4, line.find(']') - 4), line.substr(at + marker.size()));
    }
  }
  bool listening() const {
    return system(("ss -Hltn 'sport = :" + std::to_string(port_) + "' | grep -q LISTEN").c_str()) ==
           0;
  }
  std::string log_;
  int port_ = 0;
  pid_t pid_ = -1;
};

class Http2 : public vltest::ServiceTest {
 protected:
  void TearDown() override {
    velomet::vl_set_system_trust(nullptr, nullptr);
    velomet::g_system_bundle = false;
    velomet::g_pipelining = true;
    velomet::g_pipeline_hook = nullptr;
    vltest::ServiceTest::TearDown();
  }
  // A fixed-length run of `connections` slots, `seconds` long, without latency under load.
  static velomet_options fixed_run(int connections, int seconds = 2) {
    velomet_options o = vltest::fixed(seconds);
    o.connections = connections;
    return o;
  }
  // What the phase's pipes reported at its end.
  static int ahead_;
  static std::optional<std::string> gave_up_;
  static void watch_pipes() {
    ahead_ = 0;
    gave_up_.reset();
    velomet::g_pipeline_hook = [](int ahead, const char *why) {
      ahead_ = ahead;
      if (why) gave_up_ = why;
    };
  }
};
int Http2::ahead_ = 0;
std::optional<std::string> Http2::gave_up_;

// The download's sessions: those asked for download ranges, each with its streams' count. A
// session asked for download ranges and anything else (the probe's small ranges) counts as
// mixed.
struct Sessions {
  std::vector<size_t> download;
  uint64_t sent = 0;  // the DATA payload of the download's sessions
  int mixed = 0;
};
Sessions download_sessions(const Http2Server &h2) {
  Sessions out;
  const std::map<std::string, uint64_t> sent = h2.sent();
  for (const auto &session : h2.ranges()) {
    size_t big = 0;
    for (const std::string &r : session.second) big += r == "bytes=0-24999999";
    if (big > 0) out.download.push_back(big);
    if (big > 0 && sent.count(session.first)) out.sent += sent.at(session.first);
    if (big > 0 && big < session.second.size()) out.mixed++;
  }
  return out;
}

// velomet_run's slots (three targets: three slots) each on a connection of their own. With the
// ranges asked ahead as streams, the probe's connection stays the probe's; with libcurl's
// transfers alone, one slot reuses it.
TEST_F(Http2, EachDownloadSlotHasItsOwnConnection) {
  // scripts/install-deps.sh installs nghttp2-server: a missing server fails the test.
  ASSERT_EQ(access(kNghttpd, X_OK), 0) << "nghttpd (nghttp2-server) is not installed";
  for (const bool ahead : {true, false}) {
    SCOPED_TRACE(ahead ? "streams asked ahead" : "libcurl's transfers");
    const std::string dir = dir_.path() + (ahead ? "/ahead" : "/plain");
    mkdir(dir.c_str(), 0700);
    Http2Server h2(pki_, dir);
    svc().set_api_answer(fakesvc::kDefaultToken,
                         fakesvc::FakeService::accept_answer({h2.url(), h2.url(), h2.url()}));
    velomet::g_pipelining = ahead;
    ASSERT_EQ(velomet_run(1), 0) << velomet_last_error();
    const Sessions s = download_sessions(h2);
    EXPECT_EQ(s.download.size(), 3u) << h2.read_log().substr(0, 2000);
    // nghttpd speaks nothing but HTTP/2, so the run went over it.
    EXPECT_EQ(h2.sessions(), ahead ? 4u : 3u);
    EXPECT_EQ(s.mixed, ahead ? 0 : 1);
  }
}

// Each slot asks for its next range as a stream on its own connection before the current
// range ends: every range it was asked for is counted once, none twice, whatever carries the
// slots; latency under load keeps a connection of its own; a server that allows one stream
// at a time still sees one connection per slot.
struct StreamCase {
  const char *name;
  int threads;
  int max_streams;     // the server's concurrent streams per session; 0: nghttpd's 100
  uint64_t max_bytes;  // the options' data cap
};

TEST_F(Http2, SlotsAskTheNextRangeAsAStreamOnTheirOwnConnection) {
  ASSERT_EQ(access(kNghttpd, X_OK), 0) << "nghttpd (nghttp2-server) is not installed";
  constexpr int kSlots = 3;
  const StreamCase cases[] = {
      {"the calling thread's loop", 1, 0, 0},
      {"three worker threads", 3, 0, 0},
      {"one stream at a time", 1, 1, 0},
      {"a data cap on worker threads", 3, 0, 400ull << 20},
  };
  int row = 0;
  for (const StreamCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_.path() + "/streams" + std::to_string(row++);
    mkdir(dir.c_str(), 0700);
    Http2Server h2(pki_, dir, c.max_streams);
    svc().set_api_answer(fakesvc::kDefaultToken,
                         fakesvc::FakeService::accept_answer({h2.url(), h2.url(), h2.url()}));
    watch_pipes();
    // A cap stops the phase once reached; the time is only its bound.
    velomet_options o = fixed_run(kSlots, c.max_bytes ? 8 : 2);
    o.loaded_latency = 1;
    o.threads = c.threads;
    o.max_bytes = c.max_bytes;
    ASSERT_EQ(velomet_run_ex(&o), 0) << velomet_last_error();
    EXPECT_FALSE(gave_up_.has_value()) << *gave_up_;
    EXPECT_GT(ahead_, 0);
    const vltest::ResultDoc d = vltest::read_result().value_or(vltest::ResultDoc{});
    EXPECT_EQ(d.connections, kSlots);
    EXPECT_GT(d.loaded_samples, 0);
    const Sessions s = download_sessions(h2);
    ASSERT_EQ(s.download.size(), static_cast<size_t>(kSlots)) << h2.read_log().substr(0, 2000);
    EXPECT_EQ(s.mixed, 0);  // the probe and the latency prober kept off the slots' connections
    // Nothing counted that the server did not send; a slot has at most two ranges out, so all
    // but its last two ended, and count whole.
    uint64_t ended = 0;
    for (const size_t n : s.download) {
      EXPECT_GE(n, 2u) << "a slot's connection carried one range";
      ended += n > 2 ? n - 2 : 0;
    }
    EXPECT_LE(d.bytes, s.sent);
    EXPECT_GE(d.bytes, ended * kBigFile);
    if (c.max_bytes) {
      EXPECT_EQ(d.stop, "bytes");
      EXPECT_GE(d.bytes, c.max_bytes);
      EXPECT_LE(d.bytes, c.max_bytes + (1u << 20));
    }
  }
}

// Past the cap a pipe's streams hold still, each with the chunk it was handed; a pipe let go
// of with both streams held leaves nothing behind (the ASan build's leak check looks) and
// counts nothing past the cap.
TEST_F(Http2, APipeHeldAtTheCapIsLetGoWhole) {
  ASSERT_EQ(access(kNghttpd, X_OK), 0) << "nghttpd (nghttp2-server) is not installed";
  Http2Server h2(pki_, dir_.path());
  velomet::Run run;
  velomet::ByteCap cap;
  {
    velomet::Http2Pipe pipe;
    ASSERT_TRUE(pipe.open(run, h2.url().c_str(), false));
    // Served for `seconds`, or until `done` says so.
    const auto serve = [&](double seconds, auto done) {
      const double end = velomet::vl_now() + seconds;
      while (!done() && velomet::vl_now() < end) {
        const velomet::PipeTurn t = pipe.service(velomet::vl_now(), &cap, nullptr);
        ASSERT_FALSE(t.connect_failed) << curl_easy_strerror(t.rc);
        ASSERT_EQ(t.trouble, velomet::PipeTrouble::kNone)
            << velomet::vl_pipe_trouble_name(t.trouble);
        if (!pipe.busy()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    serve(10.0, [&] { return pipe.ahead() > 0; });
    ASSERT_GT(pipe.ahead(), 0) << "no range was asked ahead";
    // Capped where the count stands, while the range in progress has about two round trips to
    // go: its next chunk is held, and so is the first of the range asked ahead.
    cap.limit = cap.seen.load();
    const uint64_t held = pipe.in_flight();
    serve(0.5, [] { return false; });
    EXPECT_EQ(pipe.in_flight(), held);
  }
  // The range asked ahead was answered before the pipe went.
  size_t streams = 0;
  for (const auto &session : h2.ranges()) streams += session.second.size();
  EXPECT_EQ(streams, 2u);
  EXPECT_GT(h2.sent().begin()->second, cap.limit);
}

// A cancel reaches every slot's streams, on the calling thread's loop and on worker threads,
// and what they received still counts.
TEST_F(Http2, ACancelEndsTheStreams) {
  ASSERT_EQ(access(kNghttpd, X_OK), 0) << "nghttpd (nghttp2-server) is not installed";
  int row = 0;
  for (const int threads : {1, 3}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const std::string dir = dir_.path() + "/cancel" + std::to_string(row++);
    mkdir(dir.c_str(), 0700);
    Http2Server h2(pki_, dir);
    svc().set_api_answer(fakesvc::kDefaultToken,
                         fakesvc::FakeService::accept_answer({h2.url(), h2.url(), h2.url()}));
    velomet_options o;
    ASSERT_EQ(velomet_options_init(&o, VELOMET_OPTIONS_VERSION), 0);
    o.connections = 3;
    o.threads = threads;
    vltest::Recorder::get().clear();
    std::thread canceller([] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < until &&
             vltest::Recorder::get().steps("download").size() < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      velomet_cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(velomet_run_ex(&o), -1);
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(velomet_last_error_code(), VELOMET_ERR_CANCELLED) << velomet_last_error();
    const vltest::ResultDoc d = vltest::read_result().value_or(vltest::ResultDoc{});
    EXPECT_EQ(d.stop, "cancelled");
    EXPECT_GT(d.bytes, 0u);
  }
}

// The probe met the HTTP/2 target first, so the slots ask ahead as streams; the other slot is
// aimed at a target that does not speak HTTP/2 or does not answer at all. A target answering
// over HTTP/1.1 sends the phase back to libcurl's transfers; one that cannot be reached is a
// failed transfer as ever, and its slot moves to the target that delivers. Every slot carries
// data.
TEST_F(Http2, StreamsMeetingATargetThatDoesNotPlayAlong) {
  ASSERT_EQ(access(kNghttpd, X_OK), 0) << "nghttpd (nghttp2-server) is not installed";
  struct Case {
    const char *name;
    std::string url;
    const char *gave_up;  // null: the phase keeps its streams
  } const cases[] = {
      {"a target answering over HTTP/1.1", svc().target_url(0), "not HTTP/2"},
      {"a target nobody listens on", fakesvc::closed_port_url("/t/1"), nullptr},
  };
  int row = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_.path() + "/other" + std::to_string(row++);
    mkdir(dir.c_str(), 0700);
    Http2Server h2(pki_, dir);
    svc().set_api_answer(fakesvc::kDefaultToken,
                         fakesvc::FakeService::accept_answer({h2.url(), c.url}));
    watch_pipes();
    const velomet_options o = fixed_run(2);
    ASSERT_EQ(velomet_run_ex(&o), 0) << velomet_last_error();
    EXPECT_EQ(gave_up_.value_or(""), c.gave_up ? c.gave_up : "");
    const vltest::ResultDoc d = vltest::read_result().value_or(vltest::ResultDoc{});
    EXPECT_EQ(d.connections, 2);
  }
}

// A target whose CA the system's hashed directory lacks and its bundle has: the slot's
// handshake fails on the directory, the slot makes its connection again on the bundle and
// carries its ranges as streams there.
TEST_F(Http2, StreamsRetryOnTheSystemBundle) {
  ASSERT_EQ(access(kNghttpd, X_OK), 0) << "nghttpd (nghttp2-server) is not installed";
  const std::string a_dir = dir_.path() + "/a", b_dir = dir_.path() + "/b";
  for (const std::string &d : {a_dir, b_dir}) mkdir(d.c_str(), 0700);
  const fakesvc::Pki a = fakesvc::make_pki(a_dir), b = fakesvc::make_pki(b_dir);
  Http2Server probed(a, a_dir), other(b, b_dir);
  svc().set_api_answer(fakesvc::kDefaultToken,
                       fakesvc::FakeService::accept_answer({probed.url(), other.url()}));
  // The system's store: the fake's and the probed target's CAs in its directory, every CA in
  // its bundle.
  const std::vector<std::string> in_dir{pki_.ca_file, a.ca_file},
      in_bundle{pki_.ca_file, a.ca_file, b.ca_file};
  const fakesvc::SystemStore store =
      fakesvc::make_system_store(dir_.path() + "/system", &in_dir, &in_bundle);
  velomet::vl_set_service_override(svc().host_port().c_str(), svc().host_port().c_str(), nullptr);
  velomet::vl_set_system_trust(store.dir.c_str(), store.bundle.c_str());
  velomet::g_system_bundle = false;
  watch_pipes();
  const velomet_options o = fixed_run(2);
  ASSERT_EQ(velomet_run_ex(&o), 0) << velomet_last_error();
  EXPECT_TRUE(velomet::g_system_bundle);
  EXPECT_FALSE(gave_up_.has_value()) << *gave_up_;
  const vltest::ResultDoc d = vltest::read_result().value_or(vltest::ResultDoc{});
  EXPECT_EQ(d.connections, 2);
  EXPECT_EQ(d.targets, 2);
  const Sessions s = download_sessions(other);
  ASSERT_EQ(s.download.size(), 1u) << other.read_log().substr(0, 2000);
  EXPECT_GE(s.download[0], 2u);
}

// The probe met only an HTTP/1.1 target, so the slots start pipelining; two of them are aimed
// at a target that speaks nothing but HTTP/2. The phase goes back to libcurl's transfers, which
// reach it over HTTP/2, and every slot carries data.
TEST_F(Http2, PipelinedSlotsMeetingAnHttp2OnlyTargetGoBackToLibcurl) {
  ASSERT_EQ(access(kNghttpd, X_OK), 0) << "nghttpd (nghttp2-server) is not installed";
  Http2Server h2(pki_, dir_.path());
  svc().set_target(0, fakesvc::paced());
  svc().set_api_answer(fakesvc::kDefaultToken, fakesvc::FakeService::accept_answer(
                                                   {svc().target_url(0), h2.url(), h2.url()}));
  watch_pipes();
  const velomet_options o = fixed_run(3, 3);
  ASSERT_EQ(velomet_run_ex(&o), 0) << velomet_last_error();
  EXPECT_TRUE(gave_up_.has_value());
  const vltest::ResultDoc d = vltest::read_result().value_or(vltest::ResultDoc{});
  EXPECT_EQ(d.connections, 3);
  EXPECT_EQ(d.targets, 3);
  EXPECT_GE(h2.sessions(), 2u) << h2.read_log().substr(0, 2000);
}

}  // namespace
