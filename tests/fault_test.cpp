// Whole runs against a misbehaving fake service, one row per fault: every run returns, stores
// the document of that run, sends exactly one final report, and the next run against a healthy
// service completes. Each row is its own ctest entry, so the slow stall rows run in parallel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "last_error.h"
#include "log_filter.h"
#include "proc_self.h"
#include "result_doc.h"
#include "seam.h"
#include "service_fixture.h"

using namespace velomet;
using fakesvc::ApiAnswer;
using fakesvc::FakeService;
using fakesvc::LeafKind;
using fakesvc::paced;
using fakesvc::PageQuirks;
using fakesvc::TargetBehaviour;
using vltest::Recorder;
using vltest::Report;

namespace {

const std::string kApi = fakesvc::kApiPath;
const std::string kBundlePath = std::string("/app-") + fakesvc::kDefaultBundleName + ".js";

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer keeps freed memory in quarantine, so resident size says nothing there.
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string curl_text(CURLcode code) { return curl_easy_strerror(code); }

// What one row expects of its run. Errors may name "@main" (the service of the fixture) and
// "@other" (the second service, for bad certificates).
struct Expect {
  int result;
  const char *status;
  std::string error;
  bool error_is_prefix;  // libcurl's part of the message differs between versions
  int targets;
  bool ping;      // ping_ms > 0
  bool rate;      // download_mbps > 0
  int code = -1;  // velomet_last_error_code(), unless negative
};

class FaultMatrix;

struct Outcome {
  vltest::ResultDoc doc;
  int64_t wall_ms;
  long peak_growth_kib;  // peak resident size over the run minus the size before it
};

struct Row {
  std::string name;
  int seconds;
  std::function<void(FaultMatrix &)> setup;
  Expect expect;
  int64_t min_ms = 0;  // bounds of duration_ms, 0 for none
  int64_t max_ms = 0;
  std::function<void(FaultMatrix &, const Outcome &)> check = nullptr;
  int connections = 0;  // velomet_run_ex with this many and a download of `seconds`; 0: velomet_run
  int threads = 1;      // the download's worker threads (velomet_run: through the seam)
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

class FaultMatrix : public vltest::ServiceTest, public ::testing::WithParamInterface<Row> {
 public:
  FakeService &main() { return svc(); }
  FakeService &other() { return *other_; }
  // A plain HTTP service, started on first use.
  FakeService &plain() {
    if (!plain_) {
      fakesvc::Options opts;
      opts.plain_http = true;
      plain_ = std::make_unique<FakeService>(pki_, opts);
    }
    return *plain_;
  }

  // The default token is accepted with `n` targets of `behaviour`.
  void serve(int n, const TargetBehaviour &behaviour = paced()) {
    for (int i = 0; i < n; i++) main().set_target(i, behaviour);
    main().set_api_answer(fakesvc::kDefaultToken, main().accept_answer(n));
  }
  void answer_default(const ApiAnswer &a) { main().set_api_answer(fakesvc::kDefaultToken, a); }
  void answer_scraped(const ApiAnswer &a) { main().set_api_answer(fakesvc::kScrapedToken, a); }
  void answer_urls(const std::vector<std::string> &urls) {
    answer_default(FakeService::accept_answer(urls));
  }

  // A second service whose certificate is `kind`, signed by a CA that is trusted along with the
  // main one unless `trusted` is false, in a CA file or (`as_dir`) a hashed CA directory. The
  // library is pointed at `web` and `api`, where an empty name stands for the main service and
  // "other" for this one.
  void bad_service(LeafKind kind, bool trusted, const std::string &web, const std::string &api,
                   bool as_dir) {
    other_pki_ = fakesvc::make_pki(other_dir_.path(), kind);
    other_ = std::make_unique<FakeService>(other_pki_);
    trust_ = dir_.path() + "/trusted.pem";
    std::ofstream out(trust_);
    out << read_file(pki_.ca_file);
    if (trusted) out << read_file(other_pki_.ca_file);
    out.close();
    if (as_dir) trust_ = fakesvc::make_hashed_dir(trust_, dir_.path() + "/hashed");
    auto host = [&](const std::string &which) {
      return which == "other" ? other_->host_port() : main().host_port();
    };
    vl_set_service_override(host(web).c_str(), host(api).c_str(), trust_.c_str());
  }

  std::string expand(std::string text) {
    const std::pair<const char *, std::string> names[] = {
        {"@main", main().host_port()},
        {"@other", other_ ? other_->host_port() : "(none)"},
        {"@silent", silent_api_}};
    for (const auto &n : names) {
      for (size_t at; (at = text.find(n.first)) != std::string::npos;) {
        text.replace(at, strlen(n.first), n.second);
      }
    }
    return text;
  }

  // Makes a FIFO and serves 1 KiB to every reader that opens it until TearDown; returns its path.
  std::string watch_fifo() {
    const std::string path = dir_.path() + "/target.fifo";
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    fifo_ = std::thread([this, path] {
      const std::string data(1024, 'f');
      while (!fifo_stop_) {
        // Opening for writing without blocking succeeds only while a reader has it open.
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
          fifo_opened_++;
          EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
          close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    return path;
  }
  int fifo_opened() const { return fifo_opened_; }
  // Runs `fn` on a thread of its own while the run goes on; joined at TearDown.
  void meanwhile(std::function<void()> fn) { meanwhile_ = std::thread(std::move(fn)); }

  // "127.0.0.1:PORT" of a new socket that accepts connections (the kernel completes them) and
  // never says a word: a silent TLS peer.
  std::string silent_host() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    silent_fds_.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 64), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  std::string silent_url() { return "https://" + silent_host() + "/t/0"; }
  // The API host becomes a silent one ("@silent" in errors).
  void silent_api() {
    silent_api_ = silent_host();
    vl_set_service_override(main().host_port().c_str(), silent_api_.c_str(), pki_.ca_file.c_str());
  }

 protected:
  void TearDown() override {
    if (other_) other_->stop();
    if (plain_) plain_->stop();
    fifo_stop_ = true;
    if (fifo_.joinable()) fifo_.join();
    for (const int fd : silent_fds_) close(fd);
    if (meanwhile_.joinable()) meanwhile_.join();
    vltest::ServiceTest::TearDown();
  }

  fakesvc::TempDir other_dir_;
  fakesvc::Pki other_pki_;
  std::unique_ptr<FakeService> other_;
  std::unique_ptr<FakeService> plain_;
  std::thread fifo_;
  std::atomic<bool> fifo_stop_{false};
  std::atomic<int> fifo_opened_{0};
  std::vector<int> silent_fds_;
  std::string silent_api_ = "(none)";
  std::thread meanwhile_;
  std::string trust_;
};

const char *final_word(const std::string &phase) {
  for (const char *w : {"complete", "error", "cancelled"})
    if (phase == w) return w;
  return nullptr;
}

// The reports of one run: exactly one final report, the last one, matching the document.
void expect_one_final_report(const std::vector<Report> &reports, int result,
                             const vltest::ResultDoc &doc) {
  ASSERT_FALSE(reports.empty());
  int finals = 0;
  for (const Report &r : reports) finals += final_word(r.phase) != nullptr;
  EXPECT_EQ(finals, 1);
  const Report &last = reports.back();
  EXPECT_EQ(last.phase, doc.status);
  EXPECT_EQ(last.percent, result == 0 ? 100 : 0);
  EXPECT_EQ(last.mbps, result == 0 ? doc.download : 0.0);
}

TEST_P(FaultMatrix, Run) {
  const Row &row = GetParam();
  row.setup(*this);
  Recorder::get().clear();
  velomet_set_tick(&Recorder::tick);
  const std::string before = velomet_result_json();
  const long rss_before = vltest::proc_status_kib("VmRSS");
  vltest::reset_peak_rss();

  velomet::g_download_threads = row.threads;
  const auto t0 = std::chrono::steady_clock::now();
  int rc;
  if (row.connections) {
    velomet_options o;
    velomet_options_init(&o, VELOMET_OPTIONS_VERSION);
    o.min_seconds = o.max_seconds = row.seconds;
    o.connections = row.connections;
    o.threads = row.threads;
    rc = velomet_run_ex(&o);
  } else {
    rc = velomet_run(row.seconds);
  }
  velomet::g_download_threads = 0;
  const int64_t wall_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  const long peak = vltest::proc_status_kib("VmHWM");
  // The figure docs/benchmarks.md takes the worst of; never judged here beyond the row's bounds.
  std::cout << "[ WALL     ] " << row.name << " " << wall_ms << " ms" << std::endl;
  const std::string error = velomet_last_error();
  const std::string text = velomet_result_json();

  const Expect &x = row.expect;
  EXPECT_EQ(rc, x.result);
  const std::string want = expand(x.error);
  if (x.error_is_prefix) {
    EXPECT_TRUE(vltest::LastErrorStartsWith(want));
    EXPECT_GT(error.size(), want.size()) << error;
  } else {
    EXPECT_EQ(error, want);
  }
  if (x.code >= 0) {
    EXPECT_EQ(velomet_last_error_code(), x.code) << error;
  }
  EXPECT_EQ(error.find(fakesvc::kDefaultToken), std::string::npos);
  EXPECT_EQ(error.find(fakesvc::kScrapedToken), std::string::npos);

  std::optional<vltest::ResultDoc> doc = vltest::parse_result(text);
  ASSERT_TRUE(doc) << text;
  EXPECT_NE(text, before);
  EXPECT_EQ(doc->status, x.status);
  EXPECT_EQ(doc->targets, x.targets);
  EXPECT_EQ(doc->ping > 0.0, x.ping) << doc->ping;
  EXPECT_EQ(doc->download > 0.0, x.rate) << doc->download;
  if (!x.ping) {
    EXPECT_EQ(doc->ping, 0.0);
    EXPECT_EQ(doc->jitter, 0.0);
  }
  if (!x.rate) {
    EXPECT_EQ(doc->download, 0.0);
  }
  // The document is this run's: its duration is the time the call took, less the writing.
  EXPECT_LE(doc->duration, wall_ms);
  EXPECT_GE(doc->duration, wall_ms - 1000);
  if (row.min_ms) {
    EXPECT_GE(doc->duration, row.min_ms);
  }
  if (row.max_ms) {
    EXPECT_LE(doc->duration, row.max_ms);
  }
  expect_one_final_report(Recorder::get().reports(), rc, *doc);
  if (row.check) row.check(*this, Outcome{*doc, wall_ms, peak - rss_before});

  // Whatever the fault left behind, a healthy service gets a normal run.
  FakeService healthy(pki_);
  for (int i = 0; i < 2; i++) healthy.set_target(i, paced());
  healthy.set_api_answer(fakesvc::kDefaultToken, healthy.accept_answer(2));
  use(healthy, pki_.ca_file);
  Recorder::get().clear();
  velomet_set_tick(&Recorder::tick);
  EXPECT_EQ(velomet_run(1), 0) << velomet_last_error();
  EXPECT_STREQ(velomet_last_error(), "");
  const std::string next_text = velomet_result_json();
  std::optional<vltest::ResultDoc> next = vltest::parse_result(next_text);
  ASSERT_TRUE(next) << next_text;
  EXPECT_NE(next_text, text);
  EXPECT_EQ(next->status, "complete");
  EXPECT_EQ(next->targets, 2);
  EXPECT_GT(next->ping, 0.0);
  EXPECT_GT(next->download, 0.0);
  expect_one_final_report(Recorder::get().reports(), 0, *next);
  healthy.stop();
}

// ---- Rows ---------------------------------------------------------------------------------

const Expect kComplete1{0, "complete", "", false, 1, true, true};
const Expect kComplete2{0, "complete", "", false, 2, true, true};

Expect resolve_error(const std::string &error, bool prefix = false) {
  return {-1, "error", error, prefix, 0, false, false};
}
// None of the five probe requests gave a sample. When all failed the same way, the message ends
// with that way and the code is its own.
Expect probe_error(int targets, const std::string &reason = "", int code = VELOMET_ERR_NO_DATA) {
  return {-1,
          "error",
          "Ping phase: all 5 probe requests failed" + (reason.empty() ? "" : " [" + reason + "]"),
          false,
          targets,
          false,
          false,
          code};
}
Expect probe_error(int targets, CURLcode rc) {
  return probe_error(targets, curl_text(rc),
                     rc == CURLE_PEER_FAILED_VERIFICATION ? VELOMET_ERR_TLS : VELOMET_ERR_NETWORK);
}
// The probe measured, the download got nothing; `reason` as for probe_error.
Expect download_error(int targets, const std::string &reason) {
  return {-1,
          "error",
          "Download phase: zero bytes received from OCA targets" +
              (reason.empty() ? "" : " [" + reason + "]"),
          false,
          targets,
          true,
          false,
          VELOMET_ERR_NO_DATA};
}

std::string api_failed(const std::string &host, CURLcode code) {
  return "HTTP fetch of https://" + host + kApi + " failed: " + curl_text(code);
}
// A scrape fetch that failed names the page and keeps libcurl's reason.
std::string no_page(const std::string &page, CURLcode code) {
  return "Token scrape: could not fetch " + page + " [" + curl_text(code) + "]";
}
std::string no_landing(CURLcode code) { return no_page("@main", code); }
std::string no_bundle(CURLcode code) { return no_page("https://@main" + kBundlePath, code); }

// A body of `size` bytes of filler with `tail` at its very end.
std::string big_text(size_t size, const std::string &tail) {
  std::string s(size - tail.size(), 'x');
  for (size_t i = 79; i < s.size(); i += 80) s[i] = '\n';
  return s + tail;
}

// `depth` arrays, one inside the other.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

PageQuirks stalling() {
  PageQuirks q;
  q.stall = true;
  return q;
}
PageQuirks chunked() {
  PageQuirks q;
  q.chunked = true;
  return q;
}
PageQuirks redirect(const std::string &location) {
  PageQuirks q;
  q.location = location;
  return q;
}
ApiAnswer redirect_answer(const std::string &location) {
  ApiAnswer a;
  a.status = 302;
  a.body = "moved\n";
  a.content_type = "text/plain";
  a.location = location;
  return a;
}

// The client gave up on a page before the whole of it was sent.
void expect_cut_short(const FakeService &svc, const std::string &path, size_t size) {
  std::vector<fakesvc::LogEntry> log = svc.log(path);
  ASSERT_FALSE(log.empty());
  EXPECT_LT(log[0].bytes_sent, size);
}

bool token_sent(const FakeService &svc, const std::string &token) {
  for (const fakesvc::LogEntry &e : svc.log(kApi))
    if (e.query.find("token=" + token) != std::string::npos) return true;
  return false;
}

constexpr size_t kBig = 40u << 20;  // well above the 16 MiB cap on pages and answers

// Certificate faults on one of the three roles, for each kind of bad certificate.
struct CertFault {
  const char *name;
  LeafKind kind;
  bool trusted;
};
const CertFault kCertFaults[] = {{"UntrustedCa", LeafKind::kLocal, false},
                                 {"WrongHost", LeafKind::kWrongHost, true},
                                 {"Expired", LeafKind::kExpired, true}};

void expect_no_request(const FakeService &svc) { EXPECT_TRUE(svc.log().empty()); }

std::vector<Row> rows() {
  std::vector<Row> r;

  // Stalls: resolution's deadline, 10 s after the run's start, ends them (before the transfers'
  // own limits of 15 and 20 s).
  r.push_back({"ApiStalls", 1,
               [](FaultMatrix &f) {
                 ApiAnswer a = f.main().accept_answer(2);
                 a.stall = true;
                 f.answer_default(a);
               },
               resolve_error(api_failed("@main", CURLE_OPERATION_TIMEDOUT)), 9500, 12000});
  r.push_back({"LandingPageStalls", 1,
               [](FaultMatrix &f) {
                 f.main().set_landing(200, FakeService::default_landing(), stalling());
               },
               resolve_error(no_landing(CURLE_OPERATION_TIMEDOUT)), 9500, 12000});
  r.push_back({"BundleStalls", 1,
               [](FaultMatrix &f) {
                 f.main().set_bundle(fakesvc::kDefaultBundleName, 200,
                                     FakeService::default_bundle(), stalling());
               },
               resolve_error(no_bundle(CURLE_OPERATION_TIMEDOUT)), 9500, 12000});

  // Connections dropped in the middle of a body.
  r.push_back({"ApiAnswerCutMidBody", 1,
               [](FaultMatrix &f) {
                 ApiAnswer a = f.main().accept_answer(3);
                 a.close_mid_body = true;
                 f.answer_default(a);
               },
               resolve_error("HTTP fetch of https://@main" + kApi + " failed: ", true), 0, 0,
               [](FaultMatrix &f, const Outcome &) {
                 EXPECT_FALSE(token_sent(f.main(), fakesvc::kScrapedToken));  // no scrape
               }});
  r.push_back({"ScrapedAnswerCutMidBody", 1,
               [](FaultMatrix &f) {
                 ApiAnswer a = f.main().accept_answer(3);
                 a.close_mid_body = true;
                 f.answer_scraped(a);
               },
               resolve_error("HTTP fetch of https://@main" + kApi + " failed: ", true)});
  r.push_back({"TargetBodyCutAfterOneMiB", 1,
               [](FaultMatrix &f) {
                 TargetBehaviour b = paced();
                 b.close_after_bytes = 1 << 20;
                 f.serve(2, b);
               },
               kComplete2, 0, 0,
               [](FaultMatrix &f, const Outcome &) {
                 // Cut transfers are restarted; what they received counts.
                 EXPECT_GT(vltest::downloads(f.main()).size(), 2u);
               }});
  r.push_back({"TargetBodyCutInsideTheProbe", 1,
               [](FaultMatrix &f) {
                 TargetBehaviour b = paced();
                 b.close_after_bytes = 100;
                 f.serve(1, b);
               },
               probe_error(1, CURLE_PARTIAL_FILE)});

  // Targets that stall: the download transfers are cut at the deadline, not at their 30 s limit.
  r.push_back({"TargetStallsAfterHeaders", 2,
               [](FaultMatrix &f) {
                 f.serve(2);
                 TargetBehaviour b = paced();
                 b.stall_after_headers = true;
                 f.main().set_target(1, b);
               },
               kComplete2, 0, 6000,
               [](FaultMatrix &f, const Outcome &) {
                 bool stalled_asked = false;
                 for (const fakesvc::LogEntry &e : vltest::downloads(f.main()))
                   stalled_asked |= e.path == "/t/1";
                 EXPECT_TRUE(stalled_asked);
               }});
  r.push_back({"DownloadsStallAfterFirstBytes", 1,
               [](FaultMatrix &f) {
                 TargetBehaviour b;
                 b.stall_after_bytes = 64 * 1024;  // the 1 KiB probes finish
                 f.serve(2, b);
               },
               kComplete2, 0, 5000,
               [](FaultMatrix &f, const Outcome &o) {
                 // Two transfers of 64 KiB each, over a download phase of about a second.
                 EXPECT_EQ(vltest::downloads(f.main()).size(), 2u);
                 EXPECT_LT(o.doc.download, 2.0);
               }});

  // Refused connections: the probes go to the first target that answers.
  r.push_back({"OneOfThreeTargetsRefused",
               1,
               [](FaultMatrix &f) {
                 f.serve(3);
                 TargetBehaviour b;
                 b.refuse = true;
                 f.main().set_target(1, b);
                 f.main().set_api_answer(fakesvc::kDefaultToken, f.main().accept_answer(3));
               },
               {0, "complete", "", false, 3, true, true}});
  // A dead first target: the probe asks the next one as soon as the first request fails, or
  // after half a second without an answer, and measures it, so the run completes; the download
  // still asks every target.
  enum class Dead { kRefused, kSilent, kStallsAfterHeaders, kAnswers404 };
  auto dead_first_row = [](const char *name, Dead dead, int64_t max_ms) {
    return Row{name,
               1,
               [dead](FaultMatrix &f) {
                 f.serve(3);
                 TargetBehaviour b = paced();
                 if (dead == Dead::kRefused) b.refuse = true;
                 if (dead == Dead::kStallsAfterHeaders) b.stall_after_headers = true;
                 if (dead == Dead::kAnswers404) b.status = 404;
                 f.main().set_target(0, b);
                 std::vector<std::string> urls;
                 for (int i = 0; i < 3; i++) urls.push_back(f.main().target_url(i));
                 if (dead == Dead::kSilent) urls[0] = f.silent_url();
                 f.answer_urls(urls);
               },
               {0, "complete", "", false, 3, true, true},
               0,
               max_ms,
               [dead](FaultMatrix &f, const Outcome &) {
                 int first = 0, second = 0, third = 0;
                 for (const fakesvc::LogEntry &e : vltest::probes(f.main())) {
                   first += e.path == "/t/0";
                   second += e.path == "/t/1";
                   third += e.path == "/t/2";
                 }
                 EXPECT_LE(first, 1);
                 EXPECT_EQ(second, 5);
                 EXPECT_EQ(third, 0);
                 std::set<std::string> asked;
                 for (const fakesvc::LogEntry &e : vltest::downloads(f.main()))
                   asked.insert(e.path);
                 EXPECT_EQ(asked.count("/t/1") + asked.count("/t/2"), 2u);
                 if (dead == Dead::kStallsAfterHeaders || dead == Dead::kAnswers404) {
                   EXPECT_EQ(asked.count("/t/0"), 1u);
                 }
               }};
  };
  r.push_back(dead_first_row("FirstTargetRefused", Dead::kRefused, 3000));
  r.push_back(dead_first_row("FirstTargetSilent", Dead::kSilent, 8000));  // 4 s to connect
  r.push_back(dead_first_row("FirstTargetStallsAfterHeaders", Dead::kStallsAfterHeaders, 9000));
  r.push_back(dead_first_row("FirstTargetAnswers404", Dead::kAnswers404, 3000));
  // Every run ends within its length plus 15 s, whatever the network does: resolution has 10 s
  // in all, the idle probe 8 s of its own (13 s after the start at the latest), then the
  // download phase its length.
  auto bounded_probe_row = [](const char *name, std::function<TargetBehaviour()> dead,
                              int dead_count, bool good_last) {
    return Row{name,
               2,
               [dead, dead_count, good_last](FaultMatrix &f) {
                 std::vector<std::string> urls;
                 for (int i = 0; i < dead_count; i++) {
                   if (dead) {
                     f.main().set_target(i, dead());
                     urls.push_back(f.main().target_url(i));
                   } else {
                     urls.push_back(f.silent_url());
                   }
                 }
                 if (good_last) {
                   f.main().set_target(dead_count, paced());
                   urls.push_back(f.main().target_url(dead_count));
                 }
                 f.answer_urls(urls);
               },
               good_last ? Expect{0, "complete", "", false, dead_count + 1, true, true}
                         : probe_error(dead_count, CURLE_OPERATION_TIMEDOUT),
               0,
               17000,
               [dead_count, good_last](FaultMatrix &f, const Outcome &o) {
                 EXPECT_LE(o.wall_ms, 17000);
                 if (!good_last) return;
                 const std::string good = "/t/" + std::to_string(dead_count);
                 size_t probes = 0, downloads = 0;
                 for (const fakesvc::LogEntry &e : vltest::probes(f.main()))
                   probes += e.path == good;
                 for (const fakesvc::LogEntry &e : vltest::downloads(f.main()))
                   downloads += e.path == good;
                 EXPECT_EQ(probes, 5u);
                 EXPECT_GE(downloads, 1u);
               }};
  };
  r.push_back(bounded_probe_row("SevenSilentTargetsAndAGoodOne", nullptr, 7, true));
  r.push_back(bounded_probe_row("AllTargetsSilent", nullptr, 8, false));
  r.push_back(bounded_probe_row(
      "AllTargetsStallAfterTheRequest",
      [] {
        TargetBehaviour b = paced();
        b.first_byte_delay_ms = 60000;
        return b;
      },
      8, false));
  r.push_back(bounded_probe_row(
      "SevenStallingTargetsAndAGoodOne",
      [] {
        TargetBehaviour b = paced();
        b.first_byte_delay_ms = 60000;
        return b;
      },
      7, true));
  // Slots leave a target that failed twice with nothing for one that delivers: five transfers
  // stay busy on the three live targets.
  r.push_back({"FiveDeadOfEight",
               2,
               [](FaultMatrix &f) {
                 f.serve(8);
                 TargetBehaviour b;
                 b.refuse = true;
                 for (int i = 0; i < 5; i++) f.main().set_target(i, b);
                 f.answer_default(f.main().accept_answer(8));
               },
               {0, "complete", "", false, 8, true, true},
               0,
               17000,
               [](FaultMatrix &f, const Outcome &) {
                 EXPECT_EQ(fakesvc::max_concurrent(vltest::downloads(f.main())), 5);
               }});
  // An API host silent from the start (no TLS answer: the 8 s connect limit), and one that
  // takes the request and never answers (resolution's deadline).
  r.push_back({"SilentApiHost", 1, [](FaultMatrix &f) { f.silent_api(); },
               resolve_error("HTTP fetch of https://@silent" + kApi +
                             " failed: " + curl_text(CURLE_OPERATION_TIMEDOUT)),
               0, 12000});
  r.push_back({"ApiSilentAfterTheRequest", 1,
               [](FaultMatrix &f) {
                 ApiAnswer a = f.main().accept_answer(2);
                 a.delay_ms = 60000;
                 f.answer_default(a);
               },
               resolve_error(api_failed("@main", CURLE_OPERATION_TIMEDOUT)), 9500, 12000});
  // Each step answers well inside its own limit, but together they outlast resolution's 10 s.
  r.push_back({"SlowResolutionChain", 1,
               [](FaultMatrix &f) {
                 ApiAnswer refused = FakeService::refuse_answer(403);
                 refused.delay_ms = 3500;
                 f.answer_default(refused);
                 PageQuirks slow;
                 slow.delay_ms = 3500;
                 f.main().set_landing(200, FakeService::default_landing(), slow);
                 f.main().set_bundle(fakesvc::kDefaultBundleName, 200,
                                     FakeService::default_bundle(), slow);
                 ApiAnswer a = f.main().accept_answer(2);
                 a.delay_ms = 3500;
                 f.answer_scraped(a);
               },
               resolve_error(no_bundle(CURLE_OPERATION_TIMEDOUT)), 9500, 12000});
  PageQuirks trickle;
  trickle.pace = 50;  // bytes a second
  r.push_back({"LandingPageTrickles", 1,
               [trickle](FaultMatrix &f) {
                 f.main().set_landing(200, big_text(64 * 1024, FakeService::default_landing()),
                                      trickle);
               },
               resolve_error(no_landing(CURLE_OPERATION_TIMEDOUT)), 9500, 12000,
               [](FaultMatrix &f, const Outcome &) {
                 uint64_t sent = 0;
                 for (const fakesvc::LogEntry &e : f.main().log("/"))
                   if (e.path == "/") sent = e.bytes_sent;
                 EXPECT_GT(sent, 100u);  // it did trickle
                 EXPECT_LT(sent, 64u * 1024);
               }});
  r.push_back({"BundleTrickles", 1,
               [trickle](FaultMatrix &f) {
                 f.main().set_bundle(fakesvc::kDefaultBundleName, 200,
                                     big_text(64 * 1024, FakeService::default_bundle()), trickle);
               },
               resolve_error(no_bundle(CURLE_OPERATION_TIMEDOUT)), 9500, 12000});
  // A transient fault on the only target: the probe's five requests ride it out. libcurl asks
  // once more by itself when a reused connection (the API answer's) turns out closed, so two
  // drops make one failed probe request.
  r.push_back({"OneTargetFirstProbeDropped", 1,
               [](FaultMatrix &f) {
                 TargetBehaviour b = paced();
                 b.drop_first = 2;
                 f.serve(1, b);
               },
               kComplete1, 0, 0,
               [](FaultMatrix &f, const Outcome &) {
                 const size_t probes = vltest::probes(f.main()).size();
                 EXPECT_GE(probes, 5u);
                 EXPECT_LE(probes, 6u);
               }});
  // velomet_run_ex with one connection: the slot starts on the target the probe measured.
  r.push_back({"OneConnectionDeadFirstTarget", 1,
               [](FaultMatrix &f) {
                 f.serve(2);
                 TargetBehaviour b;
                 b.refuse = true;
                 f.main().set_target(0, b);
                 f.answer_default(f.main().accept_answer(2));
               },
               kComplete2, 0, 0,
               [](FaultMatrix &f, const Outcome &o) {
                 EXPECT_EQ(o.doc.connections, 1);
                 ASSERT_EQ(o.doc.servers.size(), 1u);
                 EXPECT_EQ(o.doc.servers[0].city, "Porto");  // the second target's place
                 for (const fakesvc::LogEntry &e : vltest::downloads(f.main()))
                   EXPECT_EQ(e.path, "/t/1");
               },
               1});
  // Five connections, one target of five dead: its slot moves, five transfers stay busy, and
  // "connections" counts the five slots that carried data.
  r.push_back({"FiveConnectionsOneDeadTarget",
               2,
               [](FaultMatrix &f) {
                 f.serve(5);
                 TargetBehaviour b;
                 b.refuse = true;
                 f.main().set_target(2, b);
                 f.answer_default(f.main().accept_answer(5));
               },
               {0, "complete", "", false, 5, true, true},
               0,
               0,
               [](FaultMatrix &f, const Outcome &o) {
                 EXPECT_EQ(fakesvc::max_concurrent(vltest::downloads(f.main())), 5);
                 EXPECT_EQ(o.doc.connections, 5);
                 EXPECT_EQ(o.doc.servers.size(), 4u);
               },
               5});
  // A failing slot, and one whose 2xx answers carry almost nothing, backs off (100 ms doubling
  // to 1 s) instead of asking again at once: at most 12 requests a second, while the good slots
  // keep the run complete.
  auto backoff_row = [](const char *name, TargetBehaviour bad) {
    return Row{name,
               3,
               [bad](FaultMatrix &f) {
                 f.serve(3);
                 f.main().set_target(1, bad);
               },
               {0, "complete", "", false, 3, true, true},
               0,
               0,
               [](FaultMatrix &f, const Outcome &o) {
                 size_t failing = 0;
                 for (const auto &e : vltest::downloads(f.main()))
                   if (e.path == "/t/1") failing++;
                 EXPECT_GE(failing, 2u);
                 EXPECT_LE(failing, static_cast<size_t>(12 * o.doc.duration / 1000 + 1));
               }};
  };
  TargetBehaviour not_found = paced();
  not_found.status = 404;
  r.push_back(backoff_row("OneOfThreeTargetsAnswers404", not_found));
  TargetBehaviour empty_200;  // 200 with an empty body to every range
  empty_200.ignore_range = true;
  empty_200.size = 0;
  r.push_back(backoff_row("OneOfThreeTargetsAnswersEmpty200", empty_200));
  TargetBehaviour one_byte;  // 206 with the object's one byte
  one_byte.size = 1;
  r.push_back(backoff_row("OneOfThreeTargetsHoldsOneByte", one_byte));
  r.push_back({"AllTargetsRefused", 1,
               [](FaultMatrix &f) {
                 TargetBehaviour b;
                 b.refuse = true;
                 f.serve(2, b);
               },
               probe_error(2, CURLE_COULDNT_CONNECT)});

  // Error answers from the targets give no probe sample (each of the five requests asks both
  // targets), and nothing follows a redirect.
  auto status_row = [](const char *name, int status, bool with_location) {
    return Row{name,
               1,
               [status, with_location](FaultMatrix &f) {
                 TargetBehaviour b = paced();
                 b.status = status;
                 if (with_location) b.location = f.main().base_url() + "/t/7";
                 f.serve(2, b);
               },
               probe_error(2, "HTTP " + std::to_string(status)),
               0,
               0,
               [](FaultMatrix &f, const Outcome &) {
                 EXPECT_TRUE(f.main().log("/t/7").empty());
                 EXPECT_EQ(vltest::probes(f.main()).size(), 10u);
               }};
  };
  r.push_back(status_row("TargetRedirects", 302, true));
  r.push_back(status_row("TargetRedirectsPermanently", 308, true));
  r.push_back(status_row("TargetNotFound", 404, false));
  r.push_back(status_row("TargetServerError", 503, false));
  // Targets that turn to error pages once the probe is done: the download says what it got.
  r.push_back({"TargetsAnswer503AfterTheProbe", 1,
               [](FaultMatrix &f) {
                 TargetBehaviour b = paced();
                 // Time to turn them between probe and download, well inside the probe's head
                 // start, so the five probes stay on the first target.
                 b.first_byte_delay_ms = 200;
                 f.serve(2, b);
                 f.meanwhile([&f, b]() mutable {
                   f.main().wait_for_requests("/t/0", 5, std::chrono::seconds(10));
                   b.status = 503;
                   for (int i = 0; i < 2; i++) f.main().set_target(i, b);
                 });
               },
               download_error(2, "HTTP 503"), 0, 0,
               [](FaultMatrix &f, const Outcome &) {
                 EXPECT_EQ(vltest::with_range(f.main().log("/t/0"), kProbeRange).size(), 5u);
                 EXPECT_GE(vltest::downloads(f.main()).size(), 2u);
               }});

  // A target that ignores the range: the probe bodies are counted, never stored.
  r.push_back({"ProbeGetsA200MBBody", 1,
               [](FaultMatrix &f) {
                 TargetBehaviour b;
                 b.ignore_range = true;
                 b.size = 200u * 1000 * 1000;
                 f.serve(1, b);
               },
               kComplete1, 0, 0,
               [](FaultMatrix &f, const Outcome &o) {
                 std::vector<fakesvc::LogEntry> probes =
                     vltest::with_range(f.main().log("/t/0"), kProbeRange);
                 ASSERT_EQ(probes.size(), 5u);
                 EXPECT_EQ(probes[0].status, 200);
                 if (kMeasureMemory) {
                   EXPECT_LT(o.peak_growth_kib, 64 * 1024) << "KiB";
                 }
               }});

  // Answers of unusual shape.
  r.push_back({"FiveThousandTargets",
               1,
               [](FaultMatrix &f) {
                 for (int i = 0; i < 8; i++) f.main().set_target(i, paced());
                 f.answer_default(f.main().accept_answer(5000));
               },
               {0, "complete", "", false, 8, true, true},
               0,
               0,
               [](FaultMatrix &f, const Outcome &) {
                 for (const fakesvc::LogEntry &e : f.main().log("/t/")) {
                   const int id = std::stoi(e.path.substr(3));
                   EXPECT_LT(id, 5) << e.path;  // five slots over the first eight targets
                   if (e.range == std::string("bytes=") + kProbeRange) {
                     EXPECT_EQ(id, 0);
                   }
                 }
               }});
  r.push_back({"TargetsNested100000Deep", 1,
               [](FaultMatrix &f) {
                 ApiAnswer a;
                 a.body = "{\"targets\":" + nested(100000) + "}";
                 f.answer_default(a);
                 f.answer_scraped(a);
               },
               resolve_error("API JSON: no usable OCA targets"), 0, 0,
               [](FaultMatrix &f, const Outcome &) {
                 EXPECT_TRUE(token_sent(f.main(), fakesvc::kScrapedToken));
               }});
  r.push_back({"DeepNestingAfterAUsableTarget", 1,
               [](FaultMatrix &f) {
                 f.main().set_target(0, paced());
                 ApiAnswer a;
                 a.body = "{\"targets\":[{\"url\":\"" + f.main().target_url(0) + "\"}," +
                          nested(100000) + "]}";
                 f.answer_default(a);
               },
               kComplete1});

  // The 16 MiB cap on pages and answers, announced by Content-Length or found while reading.
  auto big_answer = [](bool is_chunked) {
    return [is_chunked](FaultMatrix &f) {
      ApiAnswer a = f.main().accept_answer(2);
      a.body.insert(a.body.size() - 1, ",\"padding\":\"" + big_text(kBig, "") + "\"");
      a.chunked = is_chunked;
      f.answer_default(a);
    };
  };
  r.push_back({"ApiAnswerOf40MB", 1, big_answer(false),
               resolve_error(api_failed("@main", CURLE_FILESIZE_EXCEEDED))});
  r.push_back({"ApiAnswerOf40MBChunked", 1, big_answer(true),
               resolve_error(api_failed("@main", CURLE_WRITE_ERROR))});
  auto big_landing = [](bool is_chunked) {
    return [is_chunked](FaultMatrix &f) {
      f.main().set_landing(200, big_text(kBig, FakeService::default_landing()),
                           is_chunked ? chunked() : PageQuirks{});
      f.answer_scraped(f.main().accept_answer(2));
    };
  };
  auto landing_cut = [](FaultMatrix &f, const Outcome &) {
    expect_cut_short(f.main(), "/", kBig);
    EXPECT_TRUE(f.main().log(kBundlePath).empty());
  };
  r.push_back({"LandingPageOf40MB", 1, big_landing(false),
               resolve_error(no_landing(CURLE_FILESIZE_EXCEEDED)), 0, 0, landing_cut});
  r.push_back({"LandingPageOf40MBChunked", 1, big_landing(true),
               resolve_error(no_landing(CURLE_WRITE_ERROR)), 0, 0, landing_cut});
  auto big_bundle = [](bool is_chunked) {
    return [is_chunked](FaultMatrix &f) {
      f.main().set_bundle(fakesvc::kDefaultBundleName, 200,
                          big_text(kBig, FakeService::default_bundle()),
                          is_chunked ? chunked() : PageQuirks{});
      f.answer_scraped(f.main().accept_answer(2));
    };
  };
  auto bundle_cut = [](FaultMatrix &f, const Outcome &) {
    expect_cut_short(f.main(), kBundlePath, kBig);
    EXPECT_FALSE(token_sent(f.main(), fakesvc::kScrapedToken));
  };
  r.push_back({"BundleOf40MB", 1, big_bundle(false),
               resolve_error(no_bundle(CURLE_FILESIZE_EXCEEDED)), 0, 0, bundle_cut});
  r.push_back({"BundleOf40MBChunked", 1, big_bundle(true),
               resolve_error(no_bundle(CURLE_WRITE_ERROR)), 0, 0, bundle_cut});
  // Just under the cap: the whole page is read, so the cap is not set lower.
  r.push_back({"LandingPageOf15MiB", 1,
               [](FaultMatrix &f) {
                 for (int i = 0; i < 2; i++) f.main().set_target(i, paced());
                 f.main().set_landing(200, big_text(15u << 20, FakeService::default_landing()),
                                      chunked());
                 f.answer_scraped(f.main().accept_answer(2));
               },
               kComplete2});

  // Certificates: the API fails at the default request, the web host on the scrape path, a
  // target at every probe. The bad host sees no request. Trust as a CA file, and as a hashed
  // directory ("...Dir").
  for (const bool dir : {false, true})
    for (const CertFault &c : kCertFaults) {
      r.push_back({std::string("Api") + c.name + (dir ? "Dir" : ""), 1,
                   [c, dir](FaultMatrix &f) {
                     f.bad_service(c.kind, c.trusted, "", "other", dir);
                     f.serve(2);
                   },
                   resolve_error(api_failed("@other", CURLE_PEER_FAILED_VERIFICATION)), 0, 0,
                   [](FaultMatrix &f, const Outcome &) { expect_no_request(f.other()); }});
    }
  for (const bool dir : {false, true})
    for (const CertFault &c : kCertFaults) {
      r.push_back({std::string("WebHost") + c.name + (dir ? "Dir" : ""), 1,
                   [c, dir](FaultMatrix &f) {
                     f.bad_service(c.kind, c.trusted, "other", "", dir);
                     f.answer_scraped(f.main().accept_answer(2));
                   },
                   resolve_error(no_page("@other", CURLE_PEER_FAILED_VERIFICATION)), 0, 0,
                   [](FaultMatrix &f, const Outcome &) {
                     expect_no_request(f.other());
                     EXPECT_FALSE(token_sent(f.main(), fakesvc::kScrapedToken));
                   }});
    }
  for (const bool dir : {false, true})
    for (const CertFault &c : kCertFaults) {
      r.push_back({std::string("Target") + c.name + (dir ? "Dir" : ""), 1,
                   [c, dir](FaultMatrix &f) {
                     f.bad_service(c.kind, c.trusted, "", "", dir);
                     for (int i = 0; i < 2; i++) f.other().set_target(i, paced());
                     f.answer_urls({f.other().target_url(0), f.other().target_url(1)});
                   },
                   probe_error(2, CURLE_PEER_FAILED_VERIFICATION), 0, 0,
                   [](FaultMatrix &f, const Outcome &) { expect_no_request(f.other()); }});
    }

  // Redirects: followed for the service's pages and answers, but only to https and not forever.
  r.push_back({"ApiRedirectIsFollowed", 1,
               [](FaultMatrix &f) {
                 for (int i = 0; i < 2; i++) f.main().set_target(i, paced());
                 f.answer_default(redirect_answer(
                     kApi + "?https=true&token=" + fakesvc::kScrapedToken + "&urlCount=5"));
                 f.answer_scraped(f.main().accept_answer(2));
               },
               kComplete2, 0, 0,
               [](FaultMatrix &f, const Outcome &) {
                 EXPECT_EQ(f.main().log(kApi).size(), 2u);
                 EXPECT_TRUE(f.main().log(kBundlePath).empty());  // no scrape
               }});
  r.push_back({"ApiRedirectLoop", 1,
               [](FaultMatrix &f) { f.answer_default(redirect_answer("/redirect-loop")); },
               resolve_error(api_failed("@main", CURLE_TOO_MANY_REDIRECTS))});
  r.push_back({"ApiRedirectToHttp", 1,
               [](FaultMatrix &f) {
                 f.answer_default(redirect_answer("http://" + f.main().host_port() + kApi +
                                                  "?https=true&token=x&urlCount=5"));
               },
               resolve_error(api_failed("@main", CURLE_UNSUPPORTED_PROTOCOL))});
  r.push_back(
      {"LandingPageRedirectLoop", 1,
       [](FaultMatrix &f) { f.main().set_landing(302, "moved\n", redirect("/redirect-loop")); },
       resolve_error(no_landing(CURLE_TOO_MANY_REDIRECTS))});
  r.push_back(
      {"LandingPageRedirectToHttp", 1,
       [](FaultMatrix &f) {
         f.main().set_landing(302, "moved\n", redirect("http://" + f.main().host_port() + "/"));
       },
       resolve_error(no_landing(CURLE_UNSUPPORTED_PROTOCOL)), 0, 0,
       [](FaultMatrix &f, const Outcome &) { EXPECT_TRUE(f.main().log(kBundlePath).empty()); }});

  // Target URLs of other schemes are dropped from the answer and never fetched, even where
  // something would answer: a plain HTTP service with data, or a FIFO. An answer of only such
  // targets has none (both tokens get it); good targets after them carry the run.
  auto other_scheme_only = [](const char *name, std::function<std::string(FaultMatrix &)> url,
                              std::function<void(FaultMatrix &, const Outcome &)> check) {
    return Row{name,
               1,
               [url](FaultMatrix &f) {
                 const ApiAnswer a = FakeService::accept_answer({url(f)});
                 f.answer_default(a);
                 f.answer_scraped(a);
               },
               resolve_error("API JSON: no usable OCA targets"),
               0,
               0,
               [check](FaultMatrix &f, const Outcome &o) {
                 EXPECT_TRUE(f.main().log("/t/").empty());
                 check(f, o);
               }};
  };
  r.push_back(other_scheme_only(
      "TargetUrlHttp",
      [](FaultMatrix &f) {
        f.plain().set_target(0, paced());
        return f.plain().target_url(0);
      },
      [](FaultMatrix &f, const Outcome &) { EXPECT_TRUE(f.plain().log().empty()); }));
  r.push_back(other_scheme_only(
      "TargetUrlFtp", [](FaultMatrix &f) { return "ftp://" + f.main().host_port() + "/t/0"; },
      [](FaultMatrix &, const Outcome &) {}));
  // A file target: a FIFO that gets data whenever someone opens it, which nobody may.
  r.push_back(other_scheme_only(
      "TargetUrlFile", [](FaultMatrix &f) { return "file://" + f.watch_fifo(); },
      [](FaultMatrix &f, const Outcome &) { EXPECT_EQ(f.fifo_opened(), 0); }));
  r.push_back({"HttpTargetGivesNoData", 1,
               [](FaultMatrix &f) {
                 TargetBehaviour b = paced();
                 b.status = 404;
                 f.main().set_target(0, b);
                 f.plain().set_target(1, paced());
                 f.answer_urls({f.main().target_url(0), f.plain().target_url(1)});
               },
               probe_error(1, "HTTP 404"), 0, 0,
               [](FaultMatrix &f, const Outcome &) { EXPECT_TRUE(f.plain().log().empty()); }});
  r.push_back({"OtherSchemesBeforeAGoodTarget", 1,
               [](FaultMatrix &f) {
                 f.main().set_target(0, paced());
                 f.plain().set_target(0, paced());
                 f.answer_urls({f.plain().target_url(0), "file://" + f.watch_fifo(),
                                "ftp://" + f.main().host_port() + "/t/1", f.main().target_url(0)});
               },
               kComplete1, 0, 0,
               [](FaultMatrix &f, const Outcome &) {
                 EXPECT_TRUE(f.plain().log().empty());
                 EXPECT_EQ(f.fifo_opened(), 0);
                 EXPECT_TRUE(f.main().log("/t/1").empty());
               }});
  return r;
}

// Every row whose run reaches the download once more with its slots on three worker threads:
// the faults end the run as they do on the calling thread's loop.
std::vector<Row> with_threads(std::vector<Row> r) {
  const size_t n = r.size();
  for (size_t i = 0; i < n; i++) {
    if (!r[i].expect.ping) continue;
    Row t = r[i];
    t.name += "Threads3";
    t.threads = 3;
    r.push_back(t);
  }
  return r;
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(with_threads(rows())),
                         [](const ::testing::TestParamInfo<Row> &info) { return info.param.name; });

}  // namespace
