// The velomet tool as a user runs it: velomet-demo is spawned against the fake service, and
// its exit status, stdout and stderr are checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// A spawned program with its stdout and stderr captured; stderr may be a terminal of
// `tty_columns` columns instead (0: a pipe). The fds in `closed` (of 0, 1, 2) start closed.
class Child {
 public:
  explicit Child(const std::vector<std::string> &args, int tty_columns = 0,
                 const std::vector<int> &closed = {}) {
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe(out) != 0) return;
    if (tty_columns > 0) {
      err[0] = posix_openpt(O_RDWR | O_NOCTTY);
      if (err[0] < 0 || grantpt(err[0]) != 0 || unlockpt(err[0]) != 0) return;
      err[1] = open(ptsname(err[0]), O_RDWR | O_NOCTTY);
      // Raw, so that every '\r' read back was written by the tool, none by the line discipline.
      termios tio;
      if (err[1] < 0 || tcgetattr(err[1], &tio) != 0) return;
      cfmakeraw(&tio);
      tcsetattr(err[1], TCSANOW, &tio);
      winsize ws{};
      ws.ws_col = static_cast<unsigned short>(tty_columns);
      ws.ws_row = 24;
      ioctl(err[1], TIOCSWINSZ, &ws);
    } else if (pipe(err) != 0) {
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    for (int fd : closed) posix_spawn_file_actions_addclose(&fa, fd);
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
  // The reader of stdout goes away, as `head -1` does.
  void close_stdout() {
    close(out_fd_);
    out_fd_ = -1;
  }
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

  Outcome run(const std::vector<std::string> &args, int tty_columns = 0) {
    Child child(args, tty_columns);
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
  Outcome o = run(demo({"--json", "-t", "1", "--progress", "yes"}));
  ASSERT_EQ(o.status, 0) << o.err;
  Json doc = one_line_document(o.out);
  EXPECT_EQ(doc.str("status"), "complete");
  EXPECT_EQ(yyjson_get_int(doc.get("target_count")), kTargets);
  EXPECT_GT(yyjson_get_num(doc.get("download_mbps")), 0.0);
  EXPECT_EQ(doc.client("isp"), client_.isp);
  EXPECT_EQ(doc.client("city"), client_.city);
  // The demo says what it measures with the progress, on stderr so the document stays alone.
  EXPECT_NE(o.err.find("local simulation"), std::string::npos) << o.err;
}

TEST_F(ToolTest, SummaryNamesTheDocumentValues) {
  Outcome o = run(demo({"-t", "1"}));
  ASSERT_EQ(o.status, 0) << o.err;
  for (const std::string &want :
       {"ISP:       " + client_.isp + " (AS" + client_.asn + ")",
        "Location:  " + client_.city + ", " + client_.country, "Client IP: " + client_.ip,
        "Servers:   " + std::to_string(kTargets) + " in Lisbon PT, Porto PT, Madrid ES\n",
        "Local simulation on " + svc_->host_port() + " (not your internet connection)\n"}) {
    EXPECT_NE(o.out.find(want), std::string::npos) << want << "\n" << o.out;
  }
  double mbps = 0, phase = 0, ping = -1, loaded = -1, growth = -1, jitter = -1, loaded_jitter = -1,
         megabytes = 0, seconds = 0, download = 0, increase = -1;
  char grade[3] = "";
  const char *at = strstr(o.out.c_str(), "Download:");
  ASSERT_NE(at, nullptr) << o.out;
  ASSERT_EQ(sscanf(at,
                   "Download: %lf Mbit/s (whole phase %lf Mbit/s)\n"
                   " Latency: %lf ms idle, %lf ms loaded (%lf ms)\n"
                   " Jitter: %lf ms idle, %lf ms loaded\n"
                   " Bufferbloat: %2s (%lf ms under load)\n"
                   " Data used: %lf MB",
                   &mbps, &phase, &ping, &loaded, &growth, &jitter, &loaded_jitter, grade,
                   &increase, &megabytes),
            10)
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
  EXPECT_NEAR(increase, loaded - ping, 0.51);
  // Loopback adds next to nothing under load, unless the machine is busy.
  const std::vector<std::string> grades = {"A+", "A", "B", "C", "D", "F"};
  EXPECT_NE(std::find(grades.begin(), grades.end(), grade), grades.end()) << o.out;
  if (loaded - ping < 4.9) {
    EXPECT_STREQ(grade, "A+") << o.out;
  }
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
  EXPECT_EQ(o.out.find("Bufferbloat:"), std::string::npos) << o.out;
}

// --responsiveness adds its line; the run then stops once the RPM is stable, or at --max.
TEST_F(ToolTest, SummaryWithResponsiveness) {
  Outcome o = run(demo({"--responsiveness", "--min", "1", "--max", "6"}));
  ASSERT_EQ(o.status, 0) << o.err;
  const char *at = strstr(o.out.c_str(), "Responsiveness:");
  ASSERT_NE(at, nullptr) << o.out;
  double rpm = 0;
  char cls[16] = "", confidence[16] = "";
  ASSERT_EQ(
      sscanf(at, "Responsiveness: %lf RPM (%15[A-Za-z], %15s confidence)", &rpm, cls, confidence),
      3)
      << o.out;
  EXPECT_GT(rpm, 0.0);
  const std::vector<std::string> classes = {"Poor", "Fair", "Good", "Excellent"};
  EXPECT_NE(std::find(classes.begin(), classes.end(), cls), classes.end()) << o.out;
  const std::vector<std::string> levels = {"low", "medium", "high"};
  EXPECT_NE(std::find(levels.begin(), levels.end(), confidence), levels.end()) << o.out;
  Outcome plain = run(demo({"-t", "1"}));
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out.find("Responsiveness:"), std::string::npos) << plain.out;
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
  bool phase_lines;  // stderr names the phases; otherwise a complete run leaves it empty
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
  if (!GetParam().phase_lines) {
    EXPECT_EQ(o.err, "");
  }
}

// Progress is on stderr, and by default only on a terminal: nothing for cron to mail.
INSTANTIATE_TEST_SUITE_P(
    ToolFlags, ProgressTest,
    ::testing::Values(ProgressCase{"Summary", {}, false},
                      ProgressCase{"SummaryProgressYes", {"--progress", "yes"}, true},
                      ProgressCase{"SummaryProgressAuto", {"--progress=auto"}, false},
                      ProgressCase{"NoProgress", {"--no-progress"}, false},
                      ProgressCase{"ProgressNo", {"--progress", "yes", "--progress", "no"}, false},
                      ProgressCase{"Json", {"--json"}, false},
                      ProgressCase{"JsonProgressYes", {"--json", "--progress", "yes"}, true},
                      ProgressCase{"Prometheus", {"--format", "prometheus"}, false},
                      ProgressCase{"Csv", {"--format", "csv", "--header"}, false}),
    case_name<ProgressCase>);

// Lines drawn in place: the texts between carriage returns.
std::vector<std::string> live_lines(const std::string &err) {
  std::vector<std::string> lines;
  size_t at = err.find('\r');
  while (at != std::string::npos) {
    size_t next = err.find_first_of("\r\n", at + 1);
    lines.push_back(err.substr(at + 1, next == std::string::npos ? next : next - at - 1));
    at = next == std::string::npos || err[next] == '\n' ? err.find('\r', next) : next;
  }
  return lines;
}

// The live line is on stderr and fits the terminal; the summary on stdout has no redraws.
TEST_F(ToolTest, TerminalGetsALiveDisplayThenTheSummary) {
  for (int columns : {80, 40}) {
    Outcome o = run(demo({"-t", "2"}), columns);
    ASSERT_EQ(o.status, 0) << o.err;
    size_t live = o.err.find("\rdownload ");
    ASSERT_NE(live, std::string::npos) << o.err;
    EXPECT_NE(o.err.find("Mbit/s", live), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("\rresolving "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("local simulation"), std::string::npos) << o.err;
    if (columns == 80) {
      EXPECT_NE(o.err.find("\rdownload  ["), std::string::npos) << o.err;
    }
    for (const std::string &line : live_lines(o.err)) {
      EXPECT_LT(line.size(), static_cast<size_t>(columns)) << columns << ": " << line;
    }
    // Blanked at the end, so a shell prompt starts on a clean line.
    ASSERT_GE(o.err.size(), 2u);
    EXPECT_EQ(o.err.back(), '\r');
    const std::string last = live_lines(o.err).back();
    EXPECT_TRUE(last.empty() || last.find_first_not_of(' ') == std::string::npos) << last;
    EXPECT_EQ(o.out.find('\r'), std::string::npos) << o.out;
    EXPECT_EQ(o.out.rfind("Local simulation on", 0), 0u) << o.out;
  }
}

// Files that are not what a flag needs, made in the test's folder.
std::string write_file(const std::string &path, const std::string &content) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f) {
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
  }
  return path;
}

TEST_F(ToolTest, BadArgumentsExitTwoNamingTheFlag) {
  const std::string hp = svc_->host_port();
  const std::string d = dir_.path();
  const std::string missing = d + "/missing.pem";
  const std::string junk = write_file(d + "/junk.pem", "not a certificate\n");
  const std::string nuls = write_file(d + "/nuls.pem", std::string(64, '\0'));
  // A PEM block whose body is not a certificate.
  const std::string broken_block =
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
  const std::string fake_pem = write_file(d + "/fake.pem", broken_block);
  std::string good_block;
  {
    FILE *f = fopen(pki_.ca_file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) good_block.append(buf, n);
    fclose(f);
  }
  // Only the second certificate is broken; reading the first alone would pass the file.
  const std::string good_then_broken = write_file(d + "/mixed.pem", good_block + broken_block);
  const std::string good_then_key = write_file(
      d + "/key.pem",
      good_block + "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n");
  const std::string cut_short =
      write_file(d + "/cut.pem", good_block + "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n");
  const std::string ca_fifo = d + "/ca.fifo";
  ASSERT_EQ(mkfifo(ca_fifo.c_str(), 0644), 0);
  // The temporary file, ".NAME.tmp.XXXXXX", would pass NAME_MAX, though NAME fits.
  const std::string long_name = d + "/" + std::string(250, 'v') + ".prom";
  // A path within PATH_MAX whose temporary file's path is not.
  std::string long_path = d + "/";
  while (long_path.size() < PATH_MAX - 20) long_path += "./";
  long_path += std::string(PATH_MAX - 6 - long_path.size(), 'v');
  const std::string fifo = d + "/fifo.prom";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string link = d + "/link.prom";
  ASSERT_EQ(symlink(write_file(d + "/real.prom", "old\n").c_str(), link.c_str()), 0);
  struct BadCase {
    std::vector<std::string> args;
    std::string message;  // the first line on stderr, after "velomet-demo: "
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
      {demo({"--threads", "0"}), "--threads: must be auto or a whole number from 1 to 4: 0"},
      {demo({"--threads=5"}), "--threads: must be auto or a whole number from 1 to 4: 5"},
      {demo({"--threads", "Auto"}), "--threads: must be"},
      {demo({"--threads"}), "--threads: missing value"},
      {demo({"-4", "-6"}), "-6: conflicts with the other of -4 and -6"},
      {demo({"-46"}), "-6: conflicts with the other of -4 and -6"},
      {demo({"-I", ""}), "-I/--interface: needs an interface name or address"},
      // libcurl ignores a longer name and would send from the default route.
      {demo({"-I", std::string(255, 'e')}), "-I/--interface: longer than 254 characters"},
      // Checked before the run, not left to libcurl once it has started.
      {demo({"-I", "velomet-none0"}),
       "-I/--interface: no such interface or local address: velomet-none0"},
      {demo({"-Iif!velomet-none0"}), "-I/--interface: no such interface: if!velomet-none0"},
      {demo({"--interface", "192.0.2.1"}),
       "-I/--interface: not an address of this host: 192.0.2.1"},
      {demo({"-I", "2001:db8::1"}), "-I/--interface: not an address of this host: 2001:db8::1"},
      {demo({"-I", "host!192.0.2.1"}),
       "-I/--interface: not an address of this host: host!192.0.2.1"},
      {demo({"-I", "host!lo"}), "-I/--interface: not an address: host!lo"},
      {demo({"--ca-file="}), "--ca-file: needs a file name"},
      {demo({"--ca-file", missing}), "--ca-file: cannot read " + missing},
      {demo({"--ca-file", junk}), "--ca-file: no PEM certificate in " + junk},
      {demo({"--ca-file", nuls}), "--ca-file: no PEM certificate in " + nuls},
      {demo({"--ca-file", fake_pem}),
       "--ca-file: PEM block 1 of " + fake_pem + " is not a certificate OpenSSL can read"},
      {demo({"--ca-file", good_then_broken}),
       "--ca-file: PEM block 2 of " + good_then_broken + " is not a certificate OpenSSL can read"},
      {demo({"--ca-file", good_then_key}), "--ca-file: PEM block 2 of " + good_then_key},
      {demo({"--ca-file", cut_short}), "--ca-file: PEM block 2 of " + cut_short},
      // A FIFO would block the open until a writer came.
      {demo({"--ca-file", ca_fifo}), "--ca-file: not a regular file: " + ca_fifo},
      {demo({"--ca-file", "/dev/null"}), "--ca-file: not a regular file: /dev/null"},
      {demo({"--ca-file", d}), "--ca-file: cannot read " + d + ": Is a directory"},
      {demo({"--max-bytes", "5T"}), "--max-bytes: must be a number of bytes"},
      {demo({"--max-bytes", "-1"}), "--max-bytes: must be a number of bytes"},
      {demo({"--max-bytes", "99999999999G"}), "--max-bytes: must be a number of bytes"},
      {demo({"--format", "xml"}),
       "--format: must be summary, json, jsonl, csv, tsv, prometheus or openmetrics: xml"},
      {demo({"--json", "--format", "openmetrics"}), "--format: conflicts with --json"},
      {demo({"--jsonl", "--json"}), "--json: conflicts with --jsonl"},
      {demo({"--header"}), "--header: needs --format csv or --format tsv"},
      {demo({"--progress", "always"}), "--progress: must be auto, yes or no: always"},
      {demo({"--output", d + "/none/velomet.prom"}), "--output: cannot write in"},
      {demo({"--output", d}), "--output: is a directory: " + d},
      {demo({"--output", d + "/"}), "--output: is a directory"},
      {demo({"--output", fifo}), "--output: not a regular file: " + fifo},
      {demo({"--output", link}), "--output: not a regular file: " + link},
      {demo({"--output", "/dev/null"}), "--output: not a regular file: /dev/null"},
      {demo({"--jsonl", "--output", d + "/v.jsonl"}), "--output: cannot be used"},
      {demo({"--output", ""}), "--output: needs a file name"},
      {demo({"--output", long_name}),
       "--output: name too long for the temporary file written beside it: " + long_name},
      {demo({"--output", long_path}),
       "--output: name too long for the temporary file written beside it: " + long_path},
      {demo({"--bogus"}), "unknown option: --bogus"},
      {demo({"--json=yes"}), "--json: takes no value"},
      {demo({"-x"}), "unknown option: -x"},
      {demo({"extra"}), "unexpected argument: extra"},
      {demo({"--", "-t", "1"}), "unexpected argument: -t"},
      {{VELOMET_DEMO_PATH, "--ca", pki_.ca_file}, "--service and --ca are required"},
      {{VELOMET_DEMO_PATH, "--service", hp}, "--service and --ca are required"},
      {{VELOMET_DEMO_PATH, "--service", "192.0.2.1:443", "--ca", pki_.ca_file},
       "--service: must be 127.x.x.x:PORT"},
      {{VELOMET_DEMO_PATH, "--service", "127.0.0.1", "--ca", pki_.ca_file}, "--service: must be"},
      {{VELOMET_DEMO_PATH, "--service", hp, "--ca", missing}, "--ca: cannot read CA file"},
  };
  for (const auto &c : cases) {
    std::string shown;
    for (const auto &a : c.args) shown += a.substr(0, 40) + " ";
    Child child(c.args);
    ASSERT_TRUE(child.started());
    const auto began = std::chrono::steady_clock::now();
    Outcome o = child.finish(20s);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << shown;
    EXPECT_EQ(o.status, 2) << shown;
    EXPECT_TRUE(o.out.empty()) << shown << "\n" << o.out;
    // One line naming the flag, then where to look, as GNU tools do.
    EXPECT_EQ(o.err.rfind("velomet-demo: " + c.message, 0), 0u) << shown << "\n" << o.err;
    const size_t eol = o.err.find('\n');
    EXPECT_EQ(o.err.substr(eol + 1), "Try 'velomet-demo --help' for more information.\n")
        << shown << "\n"
        << o.err;
  }
  // Rejected before any measurement, and nothing at the --output paths was touched.
  EXPECT_TRUE(svc_->log().empty());
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(lstat(ca_fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The demo trusts the CA of its simulation alone: SSL_CERT_FILE and SSL_CERT_DIR, which the
// real tool reads (cli_env_test), would only make it fail.
TEST_F(ToolTest, DemoIgnoresTheEnvironmentsCaStore) {
  const std::string other_dir =
      fakesvc::make_hashed_dir(fakesvc::make_other_ca(dir_.path()), dir_.path() + "/other");
  setenv("SSL_CERT_FILE", (dir_.path() + "/other-ca.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", other_dir.c_str(), 1);
  Outcome o = run(demo({"--json", "--no-progress", "-t", "1"}));
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(one_line_document(o.out).str("status"), "complete");
}

TEST_F(ToolTest, HelpAndVersionExitZero) {
  Outcome help = run({VELOMET_DEMO_PATH, "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char *flag : {"--min",
                           "--max",
                           "--seconds",
                           "--connections",
                           "--threads",
                           "-4",
                           "-6",
                           "--interface",
                           "--ca-file",
                           "--no-loaded-latency",
                           "--json",
                           "--jsonl",
                           "--format",
                           "openmetrics",
                           "prometheus",
                           "csv",
                           "tsv",
                           "--header",
                           "--max-bytes",
                           "--progress",
                           "--output",
                           "--no-progress",
                           "local simulation"}) {
    EXPECT_NE(help.out.find(flag), std::string::npos) << flag << "\n" << help.out;
  }
  EXPECT_NE(help.out.find("  -V, --version "), std::string::npos) << help.out;
  for (const char *flag : {"--version", "-V"}) {
    Outcome version = run({VELOMET_DEMO_PATH, flag});
    EXPECT_EQ(version.status, 0) << flag;
    EXPECT_EQ(version.out, "velomet-demo " VELOMET_EXPECTED_VERSION "\n") << flag;
  }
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
        FlagCase{"Threads", {"--threads", "3", "-t", "1"}, 0, expect_fixed_second},
        FlagCase{"ThreadsAuto", {"--threads=auto", "-t", "1"}, 0, expect_fixed_second},
        FlagCase{"Ipv4", {"-4", "-t", "1"}, 0, expect_fixed_second},
        // Short flags combine, a value may follow its letter, and "--" ends the flags.
        FlagCase{"CombinedShortFlags",
                 {"-4c2", "-t1", "--"},
                 0,
                 [](const Json &doc, const std::vector<fakesvc::LogEntry> &log) {
                   expect_fixed_second(doc);
                   EXPECT_EQ(member_int(doc, "connections"), 2);
                   EXPECT_EQ(most_downloads_at_once(log), 2);
                 }},
        // The figure: a 50 MB cap on loopback ends under 55 MB.
        FlagCase{"MaxBytes50M",
                 {"--max-bytes", "50M", "--min", "20", "--max", "30"},
                 0,
                 [](const Json &doc, const std::vector<fakesvc::LogEntry> &) {
                   EXPECT_EQ(doc.str("stop"), "bytes");
                   EXPECT_GE(member_int(doc, "download_bytes"), 50000000);
                   EXPECT_LT(member_int(doc, "download_bytes"), 55000000);
                 }},
        // The cap ends the phase long before its minimum of 20 s.
        FlagCase{"MaxBytes",
                 {"--max-bytes", "3M", "--min", "20", "--max", "30"},
                 0,
                 [](const Json &doc, const std::vector<fakesvc::LogEntry> &) {
                   EXPECT_EQ(doc.str("status"), "complete");
                   EXPECT_EQ(doc.str("stop"), "bytes");
                   EXPECT_GE(member_int(doc, "download_bytes"), 3000000);
                   EXPECT_LT(member_int(doc, "download_bytes"), 3000000 + 5 * (1 << 20));
                   EXPECT_LT(member_int(doc, "download_ms"), 10000);
                 }},
        // The service listens on 127.0.0.1 only.
        FlagCase{"Ipv6", {"-6", "-t", "1"}, 1, expect_no_request},
        FlagCase{"InterfaceName", {"-I", "lo", "-t", "1"}, 0, expect_fixed_second},
        FlagCase{"InterfaceAddress", {"--interface=127.0.0.1", "-t", "1"}, 0, expect_fixed_second},
        // libcurl's own forms of a name and of an address.
        FlagCase{"InterfaceIfForm", {"-I", "if!lo", "-t", "1"}, 0, expect_fixed_second},
        FlagCase{"InterfaceHostForm", {"-Ihost!127.0.0.1", "-t", "1"}, 0, expect_fixed_second},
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
                                  "Ping phase: all 5 probe requests failed [HTTP 500]"}),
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
  Child child(demo(flags));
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
                                           SignalCase{"Sigterm", SIGTERM, true, 143},
                                           // The terminal closed: as SIGTERM, exit 129.
                                           SignalCase{"Sighup", SIGHUP, true, 129},
                                           SignalCase{"SighupSummary", SIGHUP, false, 129}),
                         case_name<SignalCase>);

// Resolution has no cancel check point, so the tool is still running when a second Ctrl-C
// comes: it must repeat the request, not kill the tool before it prints.
TEST_F(ToolTest, SecondSigintDuringSlowResolutionDoesNotKill) {
  fakesvc::ApiAnswer slow = svc_->accept_answer(kTargets, client_);
  slow.delay_ms = 1500;
  svc_->set_api_answer(fakesvc::kDefaultToken, slow);
  Child child(demo({"--json", "-t", "10"}));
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

TEST_F(ToolTest, SummaryNamesTheDataCap) {
  Outcome o = run(demo({"--max-bytes", "2M", "--min", "20", "--max", "30"}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find(", stop: data cap reached)\n"), std::string::npos) << o.out;
}

// A reader that goes away ends the run and the tool at once, by SIGPIPE, with nothing said.
TEST_F(ToolTest, ReaderGoneEndsTheRunQuietly) {
  Child child(demo({"--jsonl", "-t", "20"}));
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(download_started());
  const auto closed = std::chrono::steady_clock::now();
  child.close_stdout();
  Outcome o = child.finish(30s);
  const auto took = std::chrono::steady_clock::now() - closed;
  EXPECT_EQ(o.status, 1000 + SIGPIPE) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_LT(took, 3s);
}

// Bytes a terminal would act on: C0 controls but the line feed (and the tab, where it is the
// TSV separator), DEL, and C1 controls encoded in UTF-8 (C2 80..C2 9F) or alone.
std::string raw_controls(const std::string &text, bool tab_ok) {
  std::string found;
  for (size_t i = 0; i < text.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if ((c < 0x20 && c != '\n' && !(tab_ok && c == '\t')) || c == 0x7F || c1 ||
        (c >= 0x80 && c <= 0x9F && (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0xC2))) {
      char hex[32];
      snprintf(hex, sizeof hex, "@%zu:%02X ", i, c);
      found += hex;
    }
  }
  return found;
}

// Texts of the service that set a terminal's title and clear its screen reach the summary, the
// CSV and TSV records and the error line escaped; UTF-8 text stays as it is; the JSON document
// keeps the texts themselves.
TEST_F(ToolTest, HostileServiceTextIsShownEscaped) {
  client_.isp = "Evil\x1b]0;pwned\x07\x1b[2J Net";
  client_.city =
      "S\xc3\xa3o Paulo\r\n\t\xc2\x9b"
      "31m";
  client_.country = "P\x7fT";
  svc_->set_api_answer(fakesvc::kDefaultToken, svc_->accept_answer(kTargets, client_));
  const std::string isp = "Evil\\x1B]0;pwned\\x07\\x1B[2J Net";
  const std::string city = "S\xc3\xa3o Paulo\\x0D\\x0A\\x09\\xC2\\x9B31m";
  struct Case {
    std::vector<std::string> flags;
    bool tsv;
    std::vector<std::string> want;
  } const cases[] = {
      {{}, false, {"ISP:       " + isp + " (AS64511)\n", "Location:  " + city + ", P\\x7FT\n"}},
      {{"--format", "csv"}, false, {"," + isp + ",64511," + city + ",P\\x7FT,"}},
      {{"--format", "tsv"}, true, {"\t" + isp + "\t64511\t" + city + "\tP\\x7FT\t"}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> flags = c.flags;
    flags.insert(flags.end(), {"-t", "1"});
    Outcome o = run(demo(flags));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(raw_controls(o.out, c.tsv), "") << o.out;
    for (const std::string &want : c.want) EXPECT_NE(o.out.find(want), std::string::npos) << o.out;
    // One record, one line.
    if (!c.flags.empty()) {
      EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << o.out;
    }
  }
  Outcome o = run(demo({"--json", "-t", "1"}));
  ASSERT_EQ(o.status, 0) << o.err;
  Json doc = one_line_document(o.out);
  EXPECT_EQ(doc.client("isp"), client_.isp);
  EXPECT_EQ(doc.client("city"), client_.city);
  EXPECT_EQ(doc.client("country"), client_.country);
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos) << o.out;  // JSON escapes C0 itself
}

TEST_F(ToolTest, HostileBundleNameInTheErrorLineIsEscaped) {
  svc_->set_api_answer(fakesvc::kDefaultToken, svc_->refuse_answer(403));
  svc_->set_landing(200, fakesvc::FakeService::default_landing("\x1b]0;pwned\x07\x1b[2J"));
  for (const char *format : {"summary", "csv"}) {
    Outcome o = run(demo({"--format", format, "-t", "1"}));
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(raw_controls(o.err, false), "") << o.err;
    EXPECT_EQ(raw_controls(o.out, false), "") << o.out;
    EXPECT_NE(o.err.find("velomet-demo: error: Token scrape: "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("/app-\\x1B]0;pwned\\x07\\x1B[2J.js"), std::string::npos) << o.err;
  }
}

// A closed stdout, stderr or stdin is /dev/null for the tool: the progress and the result are
// not written into whatever libcurl opened next under that number, and the run completes.
TEST_F(ToolTest, ClosedStandardFdsLeaveTheRunAlone) {
  struct Case {
    const char *name;
    std::vector<std::string> flags;
    std::vector<int> closed;
  } const cases[] = {
      {"stdout, JSON lines", {"--jsonl"}, {1}},
      {"stdout, summary", {"--progress", "yes"}, {1}},
      {"stderr", {"--progress", "yes", "--json"}, {2}},
      {"stdin", {"--json"}, {0}},
      {"all three", {"--jsonl", "--progress", "yes"}, {0, 1, 2}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> flags = c.flags;
    flags.insert(flags.end(), {"-t", "1"});
    Child child(demo(flags), 0, c.closed);
    ASSERT_TRUE(child.started()) << c.name;
    Outcome o = child.finish();
    EXPECT_EQ(o.status, 0) << c.name << "\n" << o.err;
    const bool err_closed = std::count(c.closed.begin(), c.closed.end(), 2) > 0;
    const bool out_closed = std::count(c.closed.begin(), c.closed.end(), 1) > 0;
    if (out_closed) {
      EXPECT_EQ(o.out, "") << c.name;
    } else {
      EXPECT_EQ(one_line_document(o.out).str("status"), "complete") << c.name;
    }
    if (err_closed) {
      EXPECT_EQ(o.err, "") << c.name;
    } else {
      EXPECT_EQ(o.err.find("cannot write"), std::string::npos) << c.name << o.err;
    }
    ASSERT_TRUE(svc_->wait_until_finished("/", 10s));
    const auto log = svc_->log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), is_download)) << c.name;
    svc_->clear_log();
  }
}

// A process that only computes, pinned to one core until it is destroyed.
class CpuHog {
 public:
  explicit CpuHog(int cpu) {
    pid_ = fork();
    if (pid_ == 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      sched_setaffinity(0, sizeof set, &set);
      alarm(120);  // gone on its own, whatever happens to the test
      for (volatile unsigned long n = 0;; n++) {
      }
    }
  }
  ~CpuHog() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  CpuHog(const CpuHog &) = delete;
  CpuHog &operator=(const CpuHog &) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A client that shares its core with a CPU hog spends half the phase waiting for the core; its
// own CPU time alone stays near half the phase, yet the client, not the network, set the pace.
TEST_F(ToolTest, ClientStarvedOfItsCoreIsClientLimited) {
  if (access("/proc/thread-self/schedstat", R_OK) != 0) {
    GTEST_SKIP() << "this kernel keeps no schedstat (CONFIG_SCHED_INFO)";
  }
  // Unpaced targets: the client would take all the data a core can decrypt.
  for (int i = 0; i < kTargets; ++i) svc_->set_target(i, fakesvc::TargetBehaviour{});
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  // The fake needs a core of its own, or it is starved too and the client waits on it.
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one CPU only";
  int cpu = -1;
  for (int i = 0; i < CPU_SETSIZE; i++)
    if (CPU_ISSET(i, &allowed)) cpu = i;
  ASSERT_GE(cpu, 0);
  CpuHog hog(cpu), second_hog(cpu);
  ASSERT_TRUE(hog.started() && second_hog.started());
  // The child inherits the spawning thread's affinity: this thread's, for the spawn only.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  Child child(demo({"--json", "-t", "2", "--no-progress"}));
  ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
  ASSERT_TRUE(child.started());
  Outcome o = child.finish(60s);
  ASSERT_EQ(o.status, 0) << o.err;
  Json doc = one_line_document(o.out);
  EXPECT_TRUE(yyjson_get_bool(doc.get("client_limited"))) << o.out;
  EXPECT_GT(yyjson_get_num(doc.get("download_mbps")), 0.0);
}

class Ipv6ToolTest : public ToolTest {
 protected:
  void SetUp() override {
    if (!ipv6_loopback()) GTEST_SKIP() << "no ::1 on this machine";
    ToolTest::SetUp();
    fakesvc::Options opts;
    opts.ipv6 = true;
    svc_ = std::make_unique<fakesvc::FakeService>(pki_, opts);
    for (int i = 0; i < kTargets; ++i) svc_->set_target(i, fakesvc::paced(4e6));
    svc_->set_api_answer(fakesvc::kDefaultToken, svc_->accept_answer(kTargets, client_));
  }
  static bool ipv6_loopback() {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }
};

// -6, and no family flag at all, measure through a service that is on ::1 only.
TEST_F(Ipv6ToolTest, MeasuresOverIpv6) {
  for (const char *family : {"-6", ""}) {
    std::vector<std::string> flags = {"--json", "-t", "1"};
    if (family[0]) flags.push_back(family);
    Outcome o = run(demo(flags));
    ASSERT_EQ(o.status, 0) << family << o.err;
    Json doc = one_line_document(o.out);
    EXPECT_EQ(doc.str("status"), "complete");
    EXPECT_EQ(yyjson_get_int(doc.get("target_count")), kTargets);
    EXPECT_GT(yyjson_get_num(doc.get("download_mbps")), 0.0);
    EXPECT_GT(member_int(doc, "loaded_samples"), 0);
    EXPECT_EQ(doc.client("isp"), client_.isp);
    ASSERT_TRUE(svc_->wait_until_finished("/", 10s));
    const auto log = svc_->log();
    ASSERT_FALSE(log.empty());
    for (const auto &e : log) EXPECT_EQ(e.remote_addr, "::1") << e.path;
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), is_download));
    svc_->clear_log();
  }
  Outcome o = run(demo({"-6", "-t", "1"}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("Local simulation on [::1]:"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Servers:   3 in Lisbon PT, Porto PT, Madrid ES\n"), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("stop: time limit"), std::string::npos) << o.out;
  // IPv4 only cannot reach it.
  svc_->clear_log();
  EXPECT_EQ(run(demo({"-4", "-t", "1", "--json"})).status, 1);
  EXPECT_TRUE(svc_->log().empty());
}

}  // namespace
