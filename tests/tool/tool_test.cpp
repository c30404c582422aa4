// The velomet tool as a user runs it: velomet-demo is spawned against the fake service, and
// its exit status, stdout and stderr are checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fake_service.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;

constexpr int kTargets = 3;

// Exit status, or 1000 + signal number when the child was killed.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// A spawned program with its stdout and stderr captured; stdout may be a terminal instead.
class Child {
 public:
  Child(const std::vector<std::string> &args, bool tty_stdout) {
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (tty_stdout) {
      out[0] = posix_openpt(O_RDWR | O_NOCTTY);
      if (out[0] < 0 || grantpt(out[0]) != 0 || unlockpt(out[0]) != 0) return;
      out[1] = open(ptsname(out[0]), O_RDWR | O_NOCTTY);
      // Raw, so that every '\r' read back was written by the tool, none by the line discipline.
      termios tio;
      if (out[1] < 0 || tcgetattr(out[1], &tio) != 0) return;
      cfmakeraw(&tio);
      tcsetattr(out[1], TCSANOW, &tio);
    } else if (pipe(out) != 0) {
      return;
    }
    if (pipe(err) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  bool started() const { return pid_ > 0; }
  void signal(int sig) { kill(pid_, sig); }

  // Collects the output until the child exits; kills it after `limit`.
  Outcome finish(std::chrono::seconds limit = 60s) {
    Outcome o;
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool killed = false;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      if (std::chrono::steady_clock::now() > deadline && !killed) {
        kill(pid_, SIGKILL);
        killed = true;
      }
      pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      if (poll(fds, 2, 100) < 0) break;
      drain(fds[0], &out_fd_, &o.out);
      drain(fds[1], &err_fd_, &o.err);
    }
    int ws = 0;
    waitpid(pid_, &ws, 0);
    pid_ = -1;
    o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 1000 + WTERMSIG(ws);
    return o;
  }

 private:
  static void drain(const pollfd &p, int *fd, std::string *into) {
    if (*fd < 0 || p.revents == 0) return;
    char buf[4096];
    ssize_t n = read(*fd, buf, sizeof buf);
    if (n > 0) {
      into->append(buf, static_cast<size_t>(n));
    } else {
      // EOF on a pipe, EIO on a terminal whose other side has closed.
      close(*fd);
      *fd = -1;
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
};

struct Json {
  explicit Json(const std::string &text)
      : doc(yyjson_read(text.data(), text.size(), 0), yyjson_doc_free) {}
  yyjson_val *root() const { return yyjson_doc_get_root(doc.get()); }
  yyjson_val *get(const char *key) const { return yyjson_obj_get(root(), key); }
  std::string str(const char *key) const {
    const char *s = yyjson_get_str(get(key));
    return s ? s : "<missing>";
  }
  std::string client(const char *key) const {
    const char *s = yyjson_get_str(yyjson_obj_get(get("client"), key));
    return s ? s : "<missing>";
  }
  std::unique_ptr<yyjson_doc, void (*)(yyjson_doc *)> doc;
};

// The document alone on one line: nothing before, nothing after.
Json one_line_document(const std::string &out) {
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  Json doc(out);
  EXPECT_TRUE(yyjson_is_obj(doc.root())) << out;
  return doc;
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = fakesvc::make_pki(dir_.path());
    svc_ = std::make_unique<fakesvc::FakeService>(pki_);
    // Paced, so that runs measure a steady rate without spinning the CPU.
    fakesvc::TargetBehaviour t;
    t.pace_bytes_per_sec = 4e6;
    for (int i = 0; i < kTargets; ++i) svc_->set_target(i, t);
    client_.ip = "198.51.100.23";
    client_.isp = "Tarnwick Test Net";
    client_.asn = "64511";
    client_.city = "S\xc3\xa3o Miguel";
    client_.country = "PT";
    svc_->set_api_answer(fakesvc::kDefaultToken, svc_->accept_answer(kTargets, client_));
  }

  std::vector<std::string> demo(std::vector<std::string> extra) const {
    std::vector<std::string> args = {VELOMET_DEMO_PATH, "--service", svc_->host_port(), "--ca",
                                     pki_.ca_file};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  Outcome run(const std::vector<std::string> &args, bool tty_stdout = false) {
    Child child(args, tty_stdout);
    EXPECT_TRUE(child.started());
    return child.finish();
  }

  // Waits (bounded) for a download transfer, told from the probes by its range.
  bool download_started() const {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto &e : svc_->log("/t/"))
        if (e.range.find("24999999") != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  fakesvc::TempDir dir_;
  fakesvc::Pki pki_;
  fakesvc::ClientInfo client_;
  std::unique_ptr<fakesvc::FakeService> svc_;
};

TEST_F(ToolTest, JsonPrintsOnlyTheCompleteDocument) {
  Outcome o = run(demo({"--json", "-t", "1"}));
  ASSERT_EQ(o.status, 0) << o.err;
  Json doc = one_line_document(o.out);
  EXPECT_EQ(doc.str("status"), "complete");
  EXPECT_EQ(yyjson_get_int(doc.get("target_count")), kTargets);
  EXPECT_GT(yyjson_get_num(doc.get("download_mbps")), 0.0);
  EXPECT_EQ(doc.client("isp"), client_.isp);
  EXPECT_EQ(doc.client("city"), client_.city);
  // The demo says what it measures, on stderr so the document stays alone.
  EXPECT_NE(o.err.find("local simulation"), std::string::npos) << o.err;
}

TEST_F(ToolTest, SummaryNamesTheDocumentValues) {
  Outcome o = run(demo({"-t", "1"}));
  ASSERT_EQ(o.status, 0) << o.err;
  for (const std::string &want :
       {"ISP:       " + client_.isp + " (AS" + client_.asn + ")",
        "Location:  " + client_.city + ", " + client_.country, "Client IP: " + client_.ip,
        "Servers:   " + std::to_string(kTargets) + " in Lisbon PT, Porto PT, Madrid ES\n",
        std::string("local simulation")}) {
    EXPECT_NE(o.out.find(want), std::string::npos) << want << "\n" << o.out;
  }
  double mbps = 0, phase = 0, ping = -1, loaded = -1, growth = -1, jitter = -1, loaded_jitter = -1,
         megabytes = 0, seconds = 0, download = 0;
  const char *at = strstr(o.out.c_str(), "Download:");
  ASSERT_NE(at, nullptr) << o.out;
  ASSERT_EQ(sscanf(at,
                   "Download: %lf Mbit/s (whole phase %lf Mbit/s)\n"
                   " Latency: %lf ms idle, %lf ms loaded (%lf ms)\n"
                   " Jitter: %lf ms idle, %lf ms loaded\n"
                   " Data used: %lf MB",
                   &mbps, &phase, &ping, &loaded, &growth, &jitter, &loaded_jitter, &megabytes),
            8)
      << o.out;
  at = strstr(o.out.c_str(), "Duration:");
  ASSERT_NE(at, nullptr) << o.out;
  ASSERT_EQ(sscanf(at, "Duration: %lf s (download %lf s, stop: time limit)", &seconds, &download),
            2)
      << o.out;
  EXPECT_GT(mbps, 0.0);
  EXPECT_GT(phase, 0.0);
  EXPECT_GT(ping, 0.0);
  EXPECT_GT(loaded, 0.0);
  EXPECT_NEAR(growth, loaded - ping, 0.011);
  EXPECT_GE(jitter, 0.0);
  EXPECT_GE(loaded_jitter, 0.0);
  // Rate times time is the data: Mbit/s over the phase for `download` seconds, in MB.
  EXPECT_NEAR(megabytes, phase * download / 8, megabytes * 0.05 + 0.1);
  // A fixed phase of the requested second; the summary shows milliseconds as seconds.
  EXPECT_NEAR(download, 1.0, 0.1);
  EXPECT_GE(seconds, download);
}

TEST_F(ToolTest, SummaryWithoutLoadedLatency) {
  Outcome o = run(demo({"-t", "1", "--no-loaded-latency"}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find(" ms idle, not measured under load\n"), std::string::npos) << o.out;
  const char *at = strstr(o.out.c_str(), "Jitter:");
  ASSERT_NE(at, nullptr) << o.out;
  EXPECT_EQ(std::string(at, strcspn(at, "\n")).find("loaded"), std::string::npos) << o.out;
}

// Quotes and backslashes are escaped in the label values; UTF-8 passes through.
TEST_F(ToolTest, MetricsCarryTheClientAsEscapedLabels) {
  client_.isp = "Tarnwick \"Test\" \\ Net";
  svc_->set_api_answer(fakesvc::kDefaultToken, svc_->accept_answer(kTargets, client_));
  Outcome o = run(demo({"-t", "1", "--format", "openmetrics", "--no-progress"}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("\nvelomet_info{isp=\"Tarnwick \\\"Test\\\" \\\\ Net\",asn=\"64511\","
                       "country=\"PT\",city=\"S\xc3\xa3o Miguel\"} 1\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("\nvelomet_run_success 1\n"), std::string::npos) << o.out;
}

struct ProgressCase {
  const char *name;
  std::vector<std::string> flags;
  bool phase_lines;  // stderr names the phases
};

// Readable parameters in test names and failure messages.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case> &info) {
  return info.param.name;
}
template <typename Case>
void print_case(const Case &c, std::ostream *os) {
  *os << c.name;
}
void PrintTo(const ProgressCase &c, std::ostream *os) { print_case(c, os); }

class ProgressTest : public ToolTest, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(ProgressTest, NoRedrawsWithoutATerminal) {
  std::vector<std::string> flags = GetParam().flags;
  flags.insert(flags.end(), {"-t", "1"});
  Outcome o = run(demo(flags));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out.find('\r'), std::string::npos) << o.out;
  EXPECT_EQ(o.err.find('\r'), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("download:") != std::string::npos, GetParam().phase_lines) << o.err;
}

INSTANTIATE_TEST_SUITE_P(
    ToolFlags, ProgressTest,
    ::testing::Values(ProgressCase{"Summary", {}, true},
                      ProgressCase{"NoProgress", {"--no-progress"}, false},
                      ProgressCase{"Json", {"--json"}, true},
                      ProgressCase{"JsonNoProgress", {"--json", "--no-progress"}, false}),
    case_name<ProgressCase>);

TEST_F(ToolTest, TerminalGetsALiveDisplayThenTheSummary) {
  Outcome o = run(demo({"-t", "2"}), true);
  ASSERT_EQ(o.status, 0) << o.err;
  size_t live = o.out.find("\rdownload  [");
  ASSERT_NE(live, std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Mbit/s", live), std::string::npos);
  EXPECT_NE(o.out.find("\rresolving [", 0), std::string::npos);
  // The live line is blanked and the summary starts at the line's beginning, with no redraws.
  size_t summary = o.out.find("Local simulation on");
  ASSERT_NE(summary, std::string::npos) << o.out;
  ASSERT_GT(summary, live);
  ASSERT_EQ(o.out[summary - 1], '\r') << o.out;
  size_t blank = o.out.rfind('\r', summary - 2);
  ASSERT_NE(blank, std::string::npos);
  EXPECT_EQ(o.out.substr(blank + 1, summary - blank - 2).find_first_not_of(' '), std::string::npos)
      << o.out.substr(blank);
  EXPECT_EQ(o.out.find('\r', summary), std::string::npos);
}

TEST_F(ToolTest, BadArgumentsExitTwoWithUsage) {
  const std::string hp = svc_->host_port();
  const std::string missing = dir_.path() + "/missing.pem";
  struct BadCase {
    std::vector<std::string> args;
    std::string message;  // on stderr, after "velomet-demo: "
  };
  const std::vector<BadCase> cases = {
      {demo({"-t", "0"}), "-t/--seconds: must be a whole number of seconds from 1 to 60: 0"},
      {demo({"-t", "61"}), "-t/--seconds: must be"},
      {demo({"--seconds", "5x"}), "-t/--seconds: must be"},
      {demo({"-t"}), "-t/--seconds: missing value"},
      {demo({"--min", "0"}), "--min: must be"},
      {demo({"--min=61"}), "--min: must be"},
      {demo({"--max", ""}), "--max: must be"},
      {demo({"--max", "-3"}), "--max: must be"},
      {demo({"--min", "10", "--max", "5"}), "--min: must not be greater than --max"},
      {demo({"-t", "5", "--max", "10"}), "-t/--seconds: cannot be combined with --min or --max"},
      {demo({"-c", "0"}), "-c/--connections: must be a whole number from 1 to 8: 0"},
      {demo({"--connections", "9"}), "-c/--connections: must be"},
      {demo({"-c2.5"}), "-c/--connections: must be"},
      {demo({"-4", "-6"}), "-6: conflicts with the other of -4 and -6"},
      {demo({"-I", ""}), "-I/--interface: needs an interface name or address"},
      {demo({"--ca-file="}), "--ca-file: needs a file name"},
      // Only the library reads the file: its message, led by the flag.
      {demo({"--ca-file", missing}), "--ca-file: Invalid options: ca_file"},
      {demo({"--format", "xml"}), "--format: must be summary, json, jsonl, openmetrics or"},
      {demo({"--json", "--format", "openmetrics"}), "--format: conflicts with --json"},
      {demo({"--jsonl", "--json"}), "--json: conflicts with --jsonl"},
      {demo({"--output", dir_.path() + "/none/velomet.prom"}), "--output: cannot write in"},
      {demo({"--jsonl", "--output", dir_.path() + "/v.jsonl"}), "--output: cannot be used"},
      {demo({"--output", ""}), "--output: needs a file name"},
      {demo({"--bogus"}), "unknown argument: --bogus"},
      {demo({"extra"}), "unknown argument: extra"},
      {{VELOMET_DEMO_PATH, "--ca", pki_.ca_file}, "--service and --ca are required"},
      {{VELOMET_DEMO_PATH, "--service", hp}, "--service and --ca are required"},
      {{VELOMET_DEMO_PATH, "--service", "192.0.2.1:443", "--ca", pki_.ca_file},
       "--service: must be 127.x.x.x:PORT"},
      {{VELOMET_DEMO_PATH, "--service", "127.0.0.1", "--ca", pki_.ca_file}, "--service: must be"},
      {{VELOMET_DEMO_PATH, "--service", hp, "--ca", missing}, "--ca: cannot read CA file"},
  };
  for (const auto &c : cases) {
    std::string shown;
    for (const auto &a : c.args) shown += a + " ";
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, 2) << shown;
    EXPECT_TRUE(o.out.empty()) << shown << "\n" << o.out;
    EXPECT_NE(o.err.find("velomet-demo: " + c.message), std::string::npos) << shown << "\n"
                                                                           << o.err;
    EXPECT_NE(o.err.find("usage: velomet-demo"), std::string::npos) << shown << "\n" << o.err;
  }
  // Rejected before any measurement.
  EXPECT_TRUE(svc_->log().empty());
}

TEST_F(ToolTest, HelpAndVersionExitZero) {
  Outcome help = run({VELOMET_DEMO_PATH, "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char *flag :
       {"--min", "--max", "--seconds", "--connections", "-4", "-6", "--interface", "--ca-file",
        "--no-loaded-latency", "--json", "--jsonl", "--format", "openmetrics", "prometheus",
        "--output", "--no-progress", "local simulation"}) {
    EXPECT_NE(help.out.find(flag), std::string::npos) << flag << "\n" << help.out;
  }
  Outcome version = run({VELOMET_DEMO_PATH, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "velomet-demo " VELOMET_EXPECTED_VERSION "\n");
}

// Each flag reaches its option: seen in the document, or in what the service was asked.
struct FlagCase {
  const char *name;
  std::vector<std::string> flags;  // "{ca}" and "{other_ca}" stand for the test's CA files
  int status;
  void (*check)(const Json &doc, const std::vector<fakesvc::LogEntry> &log);
};

void PrintTo(const FlagCase &c, std::ostream *os) { print_case(c, os); }

int64_t member_int(const Json &doc, const char *key) { return yyjson_get_sint(doc.get(key)); }

bool is_download(const fakesvc::LogEntry &e) {
  return e.range.find("24999999") != std::string::npos;
}

// Requests to targets for a small range after the download phase began: latency under load.
int loaded_probes(const std::vector<fakesvc::LogEntry> &log) {
  auto first = std::chrono::steady_clock::time_point::max();
  for (const auto &e : log)
    if (is_download(e)) first = std::min(first, e.start);
  int n = 0;
  for (const auto &e : log) n += !is_download(e) && e.path.rfind("/t/", 0) == 0 && e.start > first;
  return n;
}

// Most download transfers in flight at once.
int most_downloads_at_once(const std::vector<fakesvc::LogEntry> &log) {
  std::vector<fakesvc::LogEntry> downloads;
  std::copy_if(log.begin(), log.end(), std::back_inserter(downloads), is_download);
  return fakesvc::max_concurrent(downloads);
}

// A complete run whose download phase lasted the one second asked for.
void expect_fixed_second(const Json &doc, const std::vector<fakesvc::LogEntry> & = {}) {
  EXPECT_EQ(doc.str("status"), "complete");
  EXPECT_NEAR(member_int(doc, "download_ms"), 1000, 150);
  EXPECT_EQ(doc.str("stop"), "max");
}

void expect_no_request(const Json &doc, const std::vector<fakesvc::LogEntry> &log) {
  EXPECT_EQ(doc.str("status"), "error");
  EXPECT_TRUE(log.empty()) << log.size() << " requests, first " << log.front().path;
}

class FlagTest : public ToolTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(FlagTest, ReachesItsOption) {
  const FlagCase &c = GetParam();
  std::vector<std::string> flags = {"--json", "--no-progress"};
  const std::string other_ca = fakesvc::make_other_ca(dir_.path());
  for (const std::string &f : c.flags) {
    flags.push_back(f == "{ca}" ? pki_.ca_file : f == "{other_ca}" ? other_ca : f);
  }
  Outcome o = run(demo(flags));
  ASSERT_EQ(o.status, c.status) << o.err;
  ASSERT_TRUE(svc_->wait_until_finished("/", 10s));
  c.check(one_line_document(o.out), svc_->log());
}

INSTANTIATE_TEST_SUITE_P(
    ToolOptions, FlagTest,
    ::testing::Values(
        FlagCase{"Defaults",
                 {"--min", "1", "--max", "2"},
                 0,
                 [](const Json &doc, const std::vector<fakesvc::LogEntry> &log) {
                   // Below the default minimum of 5 s and within the maximum.
                   EXPECT_GE(member_int(doc, "download_ms"), 900);
                   EXPECT_LE(member_int(doc, "download_ms"), 2300);
                   EXPECT_EQ(member_int(doc, "connections"), 5);
                   EXPECT_EQ(most_downloads_at_once(log), 5);
                   EXPECT_GT(member_int(doc, "loaded_samples"), 0);
                   EXPECT_GT(loaded_probes(log), 0);
                 }},
        FlagCase{"SecondsFixesThePhase", {"--seconds=1"}, 0, expect_fixed_second},
        FlagCase{"MaxAloneLowersTheMinimum",
                 {"--max", "1"},
                 0,
                 [](const Json &doc, const std::vector<fakesvc::LogEntry> &) {
                   EXPECT_NEAR(member_int(doc, "download_ms"), 1000, 150);
                 }},
        FlagCase{"Connections",
                 {"-c", "2", "-t", "1"},
                 0,
                 [](const Json &doc, const std::vector<fakesvc::LogEntry> &log) {
                   EXPECT_EQ(member_int(doc, "connections"), 2);
                   EXPECT_EQ(most_downloads_at_once(log), 2);
                 }},
        FlagCase{"ConnectionsLong",
                 {"--connections=1", "-t", "1"},
                 0,
                 [](const Json &doc, const std::vector<fakesvc::LogEntry> &log) {
                   EXPECT_EQ(member_int(doc, "connections"), 1);
                   EXPECT_EQ(most_downloads_at_once(log), 1);
                 }},
        FlagCase{"Ipv4", {"-4", "-t", "1"}, 0, expect_fixed_second},
        // The service listens on 127.0.0.1 only.
        FlagCase{"Ipv6", {"-6", "-t", "1"}, 1, expect_no_request},
        FlagCase{"InterfaceName", {"-I", "lo", "-t", "1"}, 0, expect_fixed_second},
        FlagCase{"InterfaceAddress", {"--interface=127.0.0.1", "-t", "1"}, 0, expect_fixed_second},
        FlagCase{"InterfaceMissing", {"-Ivelomet-none0", "-t", "1"}, 1, expect_no_request},
        FlagCase{"CaFileTrusted", {"--ca-file", "{ca}", "-t", "1"}, 0, expect_fixed_second},
        // The file replaces the CA the demo trusts otherwise, so verification fails.
        FlagCase{"CaFileOther", {"--ca-file", "{other_ca}", "-t", "1"}, 1, expect_no_request},
        FlagCase{"NoLoadedLatency",
                 {"--no-loaded-latency", "-t", "1"},
                 0,
                 [](const Json &doc, const std::vector<fakesvc::LogEntry> &log) {
                   expect_fixed_second(doc);
                   EXPECT_EQ(member_int(doc, "loaded_samples"), 0);
                   EXPECT_EQ(yyjson_get_num(doc.get("loaded_ping_ms")), 0.0);
                   EXPECT_EQ(loaded_probes(log), 0);
                 }}),
    case_name<FlagCase>);

struct FailureCase {
  const char *name;
  void (*arrange)(fakesvc::FakeService &svc);
  const char *error;  // part of the library's message on stderr
};

void PrintTo(const FailureCase &c, std::ostream *os) { print_case(c, os); }

class FailureTest : public ToolTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, ErrorExitsOneWithTheLibraryMessage) {
  GetParam().arrange(*svc_);
  Outcome o = run(demo({"--json", "-t", "1"}));
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(one_line_document(o.out).str("status"), "error");
  EXPECT_NE(o.err.find(std::string("velomet-demo: error: ") + GetParam().error), std::string::npos)
      << o.err;
}

INSTANTIATE_TEST_SUITE_P(
    ToolService, FailureTest,
    ::testing::Values(FailureCase{"UnusableAnswerNoBundle",
                                  [](fakesvc::FakeService &svc) {
                                    svc.set_api_answer(fakesvc::kDefaultToken, {200, "not json"});
                                    svc.set_landing(404, "<html>gone</html>");
                                  },
                                  "Token scrape: no app bundle found"},
                      FailureCase{"BothTokensRefused",
                                  [](fakesvc::FakeService &svc) {
                                    svc.set_api_answer(fakesvc::kDefaultToken,
                                                       svc.refuse_answer(403));
                                  },
                                  "Open Connect API rejected both"},
                      FailureCase{"TargetsServeErrors",
                                  [](fakesvc::FakeService &svc) {
                                    fakesvc::TargetBehaviour broken;
                                    broken.status = 500;
                                    for (int i = 0; i < kTargets; ++i) svc.set_target(i, broken);
                                  },
                                  "Ping phase: all 3 probe requests failed [HTTP 500]"}),
    case_name<FailureCase>);

struct SignalCase {
  const char *name;
  int sig;
  bool json;
  int status;
};

void PrintTo(const SignalCase &c, std::ostream *os) { print_case(c, os); }

class SignalTest : public ToolTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalTest, CancelsTheDownloadAndPrintsThePartialResult) {
  const SignalCase &c = GetParam();
  std::vector<std::string> flags = {"-t", "10"};
  if (c.json) flags.push_back("--json");
  Child child(demo(flags), false);
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(download_started());
  child.signal(c.sig);
  Outcome o = child.finish();
  EXPECT_EQ(o.status, c.status) << o.err;
  if (c.json) {
    Json doc = one_line_document(o.out);
    EXPECT_EQ(doc.str("status"), "cancelled");
    EXPECT_EQ(yyjson_get_int(doc.get("target_count")), kTargets);
  } else {
    EXPECT_NE(o.out.find("Result (cancelled, partial)"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Servers:   " + std::to_string(kTargets)), std::string::npos) << o.out;
  }
  EXPECT_NE(o.err.find("velomet-demo: cancelled"), std::string::npos) << o.err;
}

INSTANTIATE_TEST_SUITE_P(ToolSignals, SignalTest,
                         ::testing::Values(SignalCase{"Sigint", SIGINT, false, 130},
                                           SignalCase{"SigintJson", SIGINT, true, 130},
                                           SignalCase{"Sigterm", SIGTERM, true, 143}),
                         case_name<SignalCase>);

// Resolution has no cancel check point, so the tool is still running when a second Ctrl-C
// comes: it must repeat the request, not kill the tool before it prints.
TEST_F(ToolTest, SecondSigintDuringSlowResolutionDoesNotKill) {
  fakesvc::ApiAnswer slow = svc_->accept_answer(kTargets, client_);
  slow.delay_ms = 1500;
  svc_->set_api_answer(fakesvc::kDefaultToken, slow);
  Child child(demo({"--json", "-t", "10"}), false);
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(svc_->wait_for_requests("/netflix/", 1, 20s));
  child.signal(SIGINT);
  // Apart, so the kernel does not merge the two into one pending signal.
  std::this_thread::sleep_for(300ms);
  child.signal(SIGINT);
  Outcome o = child.finish();
  EXPECT_EQ(o.status, 130) << o.err;
  EXPECT_EQ(one_line_document(o.out).str("status"), "cancelled");
  // Cancelled before any download.
  EXPECT_TRUE(svc_->log("/t/").empty());
}

}  // namespace
