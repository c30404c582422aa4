// Parallel download transfers to one host name over HTTP/2: each must get a connection of its
// own, or the run would measure one TCP flow. Targets are served by nghttpd (HTTP/2 only) on
// 127.0.0.1 with the test CA's certificate; the API answer comes from the fake service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "result_doc.h"
#include "service_fixture.h"

namespace {

constexpr const char *kNghttpd = "/usr/sbin/nghttpd";

// nghttpd on a free port of 127.0.0.1, logging its sessions to a file; stopped on destruction.
class Http2Server {
 public:
  Http2Server(const fakesvc::Pki &pki, const std::string &dir) : log_(dir + "/nghttpd.log") {
    const std::string docroot = dir + "/h2";
    mkdir(docroot.c_str(), 0700);
    std::ofstream(docroot + "/big").close();
    truncate((docroot + "/big").c_str(), 64ll << 20);
    // A port that was free a moment ago.
    const std::string closed = fakesvc::closed_port_url("/");
    port_ = std::stoi(closed.substr(closed.rfind(':') + 1));
    pid_ = fork();
    if (pid_ == 0) {
      FILE *out = freopen(log_.c_str(), "w", stdout);
      (void)out;
      execl(kNghttpd, kNghttpd, "-v", "-a", "127.0.0.1", "-d", docroot.c_str(),
            std::to_string(port_).c_str(), pki.key_file.c_str(), pki.cert_file.c_str(),
            static_cast<char *>(nullptr));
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
  // HTTP/2 sessions the server saw, from the "[id=N]" of its log.
  size_t sessions() const {
    std::set<std::string> ids;
    const std::string text = read_log();
    for (size_t at = text.find("[id="); at != std::string::npos; at = text.find("[id=", at + 1)) {
      const size_t end = text.find(']', at);
      if (end != std::string::npos) ids.insert(text.substr(at + 4, end - at - 4));
    }
    return ids.size();
  }
  std::string read_log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  bool listening() const {
    return system(("ss -Hltn 'sport = :" + std::to_string(port_) + "' | grep -q LISTEN").c_str()) ==
           0;
  }
  std::string log_;
  int port_ = 0;
  pid_t pid_ = -1;
};

class Http2 : public vltest::ServiceTest {};

TEST_F(Http2, EachDownloadSlotHasItsOwnConnection) {
  // scripts/install-deps.sh installs nghttp2-server: a missing server fails the test.
  ASSERT_EQ(access(kNghttpd, X_OK), 0) << "nghttpd (nghttp2-server) is not installed";
  Http2Server h2(pki_, dir_.path());
  svc().set_api_answer(fakesvc::kDefaultToken,
                       fakesvc::FakeService::accept_answer({h2.url(), h2.url(), h2.url()}));
  ASSERT_EQ(velomet_run(1), 0) << velomet_last_error();
  // nghttpd speaks nothing but HTTP/2, so the run went over it; the probe's connection is
  // reused by one slot, the other two slots open their own.
  EXPECT_EQ(h2.sessions(), 3u) << h2.read_log().substr(0, 2000);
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
  static std::optional<std::string> gave_up;
  gave_up.reset();
  velomet::g_pipeline_hook = [](int, const char *why) {
    if (why) gave_up = why;
  };
  velomet_options o;
  ASSERT_EQ(velomet_options_init(&o, VELOMET_OPTIONS_VERSION), 0);
  o.min_seconds = o.max_seconds = 3;
  o.stable_stop = 0;
  o.loaded_latency = 0;
  o.connections = 3;
  const int rc = velomet_run_ex(&o);
  velomet::g_pipeline_hook = nullptr;
  ASSERT_EQ(rc, 0) << velomet_last_error();
  EXPECT_TRUE(gave_up.has_value());
  const vltest::ResultDoc d = vltest::read_result().value_or(vltest::ResultDoc{});
  EXPECT_EQ(d.connections, 3);
  EXPECT_EQ(d.targets, 3);
  EXPECT_GE(h2.sessions(), 2u) << h2.read_log().substr(0, 2000);
}

}  // namespace
