// Whole runs against the fake service: the progress sequence, the result document, every exit,
// cancellation and callback changes during a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "download.h"
#include "log_filter.h"
#include "result_doc.h"
#include "seam.h"
#include "service_fixture.h"

using namespace velomet;
using fakesvc::FakeService;
using fakesvc::paced;
using fakesvc::TargetBehaviour;
using vltest::Recorder;
using vltest::Report;

namespace {

// The stored document as read back by a JSON parser; a default one (and a failure) when it
// does not read back.
vltest::ResultDoc read_doc() {
  std::optional<vltest::ResultDoc> d = vltest::read_result();
  EXPECT_TRUE(d) << velomet_result_json();
  return d.value_or(vltest::ResultDoc{});
}

constexpr double kPace = fakesvc::kTestPace;

class Run : public vltest::ServiceTest {
 protected:
  // The default token is accepted with `n` targets; ids in `refused` point at a closed port.
  void serve(int n, const TargetBehaviour &behaviour = paced(), std::vector<int> refused = {}) {
    for (int i = 0; i < n; i++) svc().set_target(i, behaviour);
    for (int i : refused) {
      TargetBehaviour r;
      r.refuse = true;
      svc().set_target(i, r);
    }
    svc().set_api_answer(fakesvc::kDefaultToken, svc().accept_answer(n));
  }
  // Most download transfers in flight at once. The probes are left out: the server may log the
  // end of the last one after the client has moved on to the download.
  int max_downloads() { return fakesvc::max_concurrent(vltest::downloads(svc())); }
  // Target ids requested during the download phase (the probe asks for 1 KiB).
  std::vector<int> download_ids() {
    std::vector<int> ids;
    for (const fakesvc::LogEntry &e : vltest::downloads(svc())) {
      int id = std::stoi(e.path.substr(3));
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(Run, CompleteRunReportsEveryPhaseInOrder) {
  serve(3);
  ASSERT_EQ(velomet_run(2), 0) << velomet_last_error();
  EXPECT_STREQ(velomet_last_error(), "");

  std::vector<Report> reports = Recorder::get().reports();
  ASSERT_GE(reports.size(), 10u);
  std::vector<std::string> head;
  for (size_t i = 0; i < 9; i++)
    head.push_back(reports[i].phase + " " + std::to_string(reports[i].percent));
  EXPECT_EQ(head,
            (std::vector<std::string>{"resolving 0", "resolving 15", "resolving 20", "ping 20",
                                      "ping 22", "ping 24", "ping 26", "ping 28", "download 30"}));
  for (size_t i = 0; i < 9; i++) EXPECT_EQ(reports[i].mbps, 0.0) << i;
  int last = 30;
  size_t live = 0;
  for (size_t i = 9; i + 1 < reports.size(); i++) {
    EXPECT_EQ(reports[i].phase, "download");
    EXPECT_GE(reports[i].percent, last);
    EXPECT_LE(reports[i].percent, 99);
    last = reports[i].percent;
    live++;
  }
  EXPECT_GE(live, 5u);  // about every 100 ms over a download phase of at least a second
  // The live rate follows the bytes as they arrive: non-zero before any 25 MB range finishes.
  EXPECT_GT(reports[reports.size() - 2].mbps, 0.0);

  const Report &final = reports.back();
  vltest::ResultDoc d = read_doc();
  EXPECT_EQ(final.phase, "complete");
  EXPECT_EQ(final.percent, 100);
  EXPECT_EQ(final.mbps, d.download);
  EXPECT_EQ(d.status, "complete");
  EXPECT_EQ(d.targets, 3);
  EXPECT_EQ(d.ip, "203.0.113.7");
  EXPECT_GT(d.ping, 0.0);
  EXPECT_GE(d.jitter, 0.0);
  EXPECT_GE(d.duration, 2000);
  EXPECT_LT(d.duration, 3500);
  // Three connections at 8 MB/s each: 192 Mbit/s over the download phase.
  EXPECT_GT(d.download, 0.6 * 3 * kPace * 8 / 1e6);
  EXPECT_LT(d.download, 1.2 * 3 * kPace * 8 / 1e6);

  // The five probes ask for one KiB each on one connection.
  std::vector<fakesvc::LogEntry> probes = vltest::with_range(svc().log("/t/0"), kProbeRange);
  ASSERT_EQ(probes.size(), 5u);
  for (const fakesvc::LogEntry &e : probes) {
    EXPECT_EQ(e.bytes_sent, 1024u);
    EXPECT_EQ(e.remote_port, probes[0].remote_port);
  }
}

TEST_F(Run, ParallelTransfersFollowTheTargetCount) {
  struct Case {
    int targets, concurrent;
    std::vector<int> ids;
  } const cases[] = {{1, 1, {0}}, {3, 3, {0, 1, 2}}, {8, 5, {0, 1, 2, 3, 4}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.targets);
    svc().clear_log();
    serve(c.targets);
    ASSERT_EQ(velomet_run(1), 0) << velomet_last_error();
    ASSERT_TRUE(svc().wait_until_finished("/t/", std::chrono::seconds(5)));
    EXPECT_EQ(read_doc().targets, c.targets);
    EXPECT_EQ(max_downloads(), c.concurrent);
    EXPECT_EQ(download_ids(), c.ids);
  }
}

struct ExitCase {
  const char *name;
  int targets;
  TargetBehaviour behaviour;
  std::vector<int> refused;
  int result;
  const char *status;
  const char *error;
  bool measured_ping;
  bool measured_rate;
};

TEST_F(Run, Exits) {
  TargetBehaviour not_found = paced();
  not_found.status = 404;
  TargetBehaviour whole = paced();
  whole.ignore_range = true;
  whole.size = 64 * 1024;
  const ExitCase cases[] = {
      {"a refused target among working ones", 3, paced(), {1}, 0, "complete", "", true, true},
      {"every probe fails",
       2,
       paced(),
       {0, 1},
       -1,
       "error",
       "Ping phase: all 5 probe requests failed [Couldn't connect to server]",
       false,
       false},
      {"error pages give no probe sample",
       2,
       not_found,
       {},
       -1,
       "error",
       "Ping phase: all 5 probe requests failed [HTTP 404]",
       false,
       false},
      {"a target that ignores the range", 1, whole, {}, 0, "complete", "", true, true},
  };
  for (const ExitCase &c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.targets, c.behaviour, c.refused);
    Recorder::get().clear();
    EXPECT_EQ(velomet_run(1), c.result);
    EXPECT_STREQ(velomet_last_error(), c.error);
    vltest::ResultDoc d = read_doc();
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.targets, c.targets);
    EXPECT_EQ(d.ping > 0.0, c.measured_ping);
    EXPECT_EQ(d.download > 0.0, c.measured_rate);
    if (!c.measured_ping) {
      EXPECT_EQ(d.jitter, 0.0);
    }
    std::vector<Report> reports = Recorder::get().reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().phase, c.status);
    EXPECT_EQ(reports.back().percent, c.result == 0 ? 100 : 0);
    if (c.result != 0) {
      EXPECT_EQ(reports.back().mbps, 0.0);
    }
  }
}

TEST_F(Run, AnIgnoredRangeDoesNotStallTheProbe) {
  TargetBehaviour whole = paced();  // a gigabyte at 8 MB/s would take two minutes
  whole.ignore_range = true;
  serve(1, whole);
  ASSERT_EQ(velomet_run(1), 0) << velomet_last_error();
  vltest::ResultDoc d = read_doc();
  EXPECT_LT(d.duration, 3000);
  EXPECT_GT(d.ping, 0.0);
  EXPECT_LT(d.ping, 500.0);
  EXPECT_GT(d.download, 0.0);
}

TEST_F(Run, FailedResolutionReportsNoTargets) {
  serve(3);
  ASSERT_EQ(velomet_run(1), 0);
  ASSERT_EQ(read_doc().targets, 3);
  svc().set_api_answer(fakesvc::kDefaultToken, FakeService::refuse_answer(403));
  Recorder::get().clear();
  EXPECT_EQ(velomet_run(1), -1);
  EXPECT_STREQ(velomet_last_error(), "Open Connect API rejected both default and scraped token");
  vltest::ResultDoc d = read_doc();
  EXPECT_EQ(d.status, "error");
  EXPECT_EQ(d.targets, 0);
  EXPECT_EQ(d.download, 0.0);
  EXPECT_EQ(d.ping, 0.0);
  EXPECT_EQ(d.jitter, 0.0);
  EXPECT_EQ(Recorder::get().steps(),
            (std::vector<std::string>{"resolving 0", "resolving 8", "error 0"}));
}

TEST_F(Run, CancelFromAnotherThreadDuringDownload) {
  serve(2);
  std::thread canceller([&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      std::vector<std::string> d = Recorder::get().steps("download");
      if (d.size() >= 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    velomet_cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(velomet_run(10), -1);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_STREQ(velomet_last_error(), "Cancelled by user");
  vltest::ResultDoc d = read_doc();
  EXPECT_EQ(d.status, "cancelled");
  EXPECT_GT(d.ping, 0.0);
  EXPECT_GT(d.download, 0.0);  // what was received before the cancel
  EXPECT_EQ(d.targets, 2);
  const Report final = Recorder::get().reports().back();
  EXPECT_EQ(final.phase, "cancelled");
  EXPECT_EQ(final.percent, 0);
  EXPECT_EQ(final.mbps, 0.0);
}

std::atomic<int> g_cancel_at_percent{-1};
std::atomic<int> g_cancel_phase{0};  // 0 resolving, 1 download
void cancelling_tick(const char *phase, int percent, double mbps) {
  Recorder::tick(phase, percent, mbps);
  const char *want = g_cancel_phase == 0 ? "resolving" : "download";
  if (strcmp(phase, want) == 0 && percent == g_cancel_at_percent) velomet_cancel();
}

TEST_F(Run, CancelFromInsideTheCallback) {
  struct Case {
    const char *name;
    int phase, percent;
    std::vector<std::string> pings;
    bool ping_measured;
    int targets;
  } const cases[] = {
      // The API request in flight is aborted: resolution fails.
      {"at the start of resolution", 0, 0, {}, false, 0},
      // The answer is in: the cancel takes effect before the first probe.
      {"at the end of resolution", 0, 20, {}, false, 2},
      {"at the start of the download",
       1,
       30,
       {"ping 20", "ping 22", "ping 24", "ping 26", "ping 28"},
       true,
       2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    serve(2);
    Recorder::get().clear();
    g_cancel_phase = c.phase;
    g_cancel_at_percent = c.percent;
    velomet_set_tick(cancelling_tick);
    EXPECT_EQ(velomet_run(5), -1);
    EXPECT_STREQ(velomet_last_error(), "Cancelled by user");
    EXPECT_EQ(Recorder::get().steps("ping"), c.pings);
    vltest::ResultDoc d = read_doc();
    EXPECT_EQ(d.status, "cancelled");
    EXPECT_EQ(d.targets, c.targets);
    EXPECT_EQ(d.ping > 0.0, c.ping_measured);
    if (!c.ping_measured) {
      EXPECT_EQ(d.download, 0.0);
    }
    EXPECT_EQ(Recorder::get().steps().back(), "cancelled 0");
  }
}

TEST_F(Run, CancelBeforeTheRunHasNoEffect) {
  serve(1);
  velomet_cancel();
  EXPECT_EQ(velomet_run(1), 0) << velomet_last_error();
  EXPECT_EQ(read_doc().status, "complete");
}

void unset_on_first_ping(const char *phase, int percent, double mbps) {
  Recorder::tick(phase, percent, mbps);
  if (strcmp(phase, "ping") == 0) velomet_set_tick(nullptr);
}

TEST_F(Run, RemovingTheCallbackKeepsTheFinalReport) {
  serve(1);
  velomet_set_tick(unset_on_first_ping);
  EXPECT_EQ(velomet_run(1), 0);
  EXPECT_EQ(Recorder::get().steps(),
            (std::vector<std::string>{"resolving 0", "resolving 15", "resolving 20", "ping 20",
                                      "complete 100"}));
}

CURLcode failing_global_init(long) { return CURLE_FAILED_INIT; }

TEST_F(Run, FailedImplicitInitialisationEndsTheRun) {
  serve(1);
  velomet_cleanup();
  g_curl_global_init = failing_global_init;
  int rc = velomet_run(1);
  g_curl_global_init = curl_global_init;
  EXPECT_EQ(rc, -1);
  EXPECT_STREQ(velomet_last_error(), "curl_global_init failed");
  EXPECT_EQ(read_doc().status, "error");
  EXPECT_EQ(Recorder::get().steps(), std::vector<std::string>{"error 0"});
  EXPECT_TRUE(svc().log().empty());

  // The next run initialises again and works.
  Recorder::get().clear();
  EXPECT_EQ(velomet_run(1), 0) << velomet_last_error();
  EXPECT_EQ(g_initialized, 1);
}

// Other threads cancel, swap the callback and read the texts while a run goes on. The readers
// start from the run's first report, after the run has cleared the last error, and stop before
// it writes its document: a reader sees a whole text only while the run does not write it.
std::atomic<bool> g_readers_started{false};
std::atomic<bool> g_stop_readers{false};
std::vector<std::thread> g_readers;
std::function<void()> g_start_readers;
void on_report(const char *phase, int percent) {
  if (!g_readers_started.exchange(true)) g_start_readers();
  if (strcmp(phase, "download") == 0 && percent >= 40 && !g_stop_readers.exchange(true)) {
    for (std::thread &t : g_readers) t.join();
  }
}
std::atomic<int> g_seen_a{0}, g_seen_b{0};
void tick_a(const char *phase, int percent, double) {
  g_seen_a++;
  on_report(phase, percent);
}
void tick_b(const char *phase, int percent, double) {
  g_seen_b++;
  on_report(phase, percent);
}

TEST_F(Run, ConcurrentCallsDuringARun) {
  serve(2);
  velomet_set_tick(tick_a);
  std::atomic<size_t> read_bytes{0};
  g_start_readers = [&] {
    g_readers.emplace_back([&] {
      while (!g_stop_readers) {
        read_bytes += strlen(velomet_result_json()) + strlen(velomet_last_error()) +
                      strlen(velomet_version());
      }
    });
    g_readers.emplace_back([&] {
      for (int i = 0; !g_stop_readers; i++) {
        velomet_set_tick(i % 2 ? tick_a : tick_b);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      velomet_set_tick(tick_a);
    });
  };
  std::thread canceller([&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!g_stop_readers && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    velomet_cancel();
  });
  EXPECT_EQ(velomet_run(3), -1);
  canceller.join();
  EXPECT_TRUE(g_stop_readers);
  EXPECT_EQ(g_readers.size(), 2u);
  g_readers.clear();
  EXPECT_GT(read_bytes.load(), 0u);
  EXPECT_GT(g_seen_a + g_seen_b, 10);
  EXPECT_EQ(read_doc().status, "cancelled");
}

// A second run while one is in progress is refused at once and leaves the running one alone,
// whether it comes from another thread or from inside the progress callback.
std::atomic<int> g_nested_rc{1};
std::atomic<int> g_nested_code{-1};
void nesting_tick(const char *phase, int percent, double mbps) {
  Recorder::tick(phase, percent, mbps);
  if (strcmp(phase, "download") == 0 && percent == 30) {
    g_nested_rc = velomet_run(1);
    g_nested_code = velomet_last_error_code();
  }
}

TEST_F(Run, OneRunAtATime) {
  serve(2);
  std::atomic<int> other_rc{1}, other_ex_rc{1}, other_code{-1};
  std::thread other([&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until && Recorder::get().steps("ping").empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    other_rc = velomet_run(1);
    other_ex_rc = velomet_run_ex(nullptr);
    other_code = velomet_last_error_code();
  });
  EXPECT_EQ(velomet_run(2), 0) << velomet_last_error();
  other.join();
  EXPECT_EQ(other_rc, -1);
  EXPECT_EQ(other_ex_rc, -1);
  EXPECT_EQ(other_code, VELOMET_ERR_BUSY);
  // The running run finished as if nothing happened: its own document, no stale message.
  EXPECT_STREQ(velomet_last_error(), "");
  EXPECT_EQ(read_doc().status, "complete");
  EXPECT_EQ(Recorder::get().steps("complete").size(), 1u);

  Recorder::get().clear();
  velomet_set_tick(nesting_tick);
  EXPECT_EQ(velomet_run(1), 0) << velomet_last_error();
  EXPECT_EQ(g_nested_rc, -1);
  EXPECT_EQ(g_nested_code, VELOMET_ERR_BUSY);
  EXPECT_EQ(read_doc().status, "complete");
  EXPECT_EQ(Recorder::get().steps().back(), "complete 100");
}

TEST_F(Run, ARunThatCompletesLeavesNoError) {
  // The default answer fails to parse, the scrape then succeeds.
  serve(2);
  fakesvc::ApiAnswer garbage;
  garbage.body = "<html>maintenance</html>";
  svc().set_api_answer(fakesvc::kDefaultToken, garbage);
  svc().set_api_answer(fakesvc::kScrapedToken, svc().accept_answer(2));
  ASSERT_EQ(velomet_run(1), 0) << velomet_last_error();
  EXPECT_EQ(
      Recorder::get().steps("resolving"),
      (std::vector<std::string>{"resolving 0", "resolving 8", "resolving 15", "resolving 20"}));
  EXPECT_STREQ(velomet_last_error(), "");
  EXPECT_EQ(velomet_last_error_code(), VELOMET_ERR_NONE);
}

// Fails the multi handle after a few turns of the download loop, once bytes have arrived.
std::atomic<int> g_perform_calls{0};
CURLMcode failing_perform(CURLM *multi, int *running) {
  if (++g_perform_calls > 200) return CURLM_OUT_OF_MEMORY;
  return curl_multi_perform(multi, running);
}

TEST_F(Run, AMultiInterfaceErrorFailsTheRun) {
  serve(2);
  g_perform_calls = 0;
  g_multi_perform = failing_perform;
  int rc = velomet_run(3);
  g_multi_perform = curl_multi_perform;
  EXPECT_EQ(rc, -1);
  EXPECT_STREQ(velomet_last_error(), "curl_multi_perform: Out of memory");
  EXPECT_EQ(velomet_last_error_code(), VELOMET_ERR_INTERNAL);
  vltest::ResultDoc d = read_doc();
  EXPECT_EQ(d.status, "error");
  // Transfers in flight when the multi handle failed are not credited, and no 25 MB range
  // finished yet: the multi error stays the message, not the zero-bytes one.
  EXPECT_EQ(d.download, 0.0);
  EXPECT_EQ(Recorder::get().steps().back(), "error 0");
}

// A cancel aborts the request in flight in every phase, also a stalled one.
TEST_F(Run, CancelReachesTheRequestInFlight) {
  struct Case {
    const char *name;
    const char *stalled_path;  // the request to wait for before cancelling
    void (*setup)(FakeService &);
    int targets;
  } const cases[] = {
      {"stalled API", "/netflix/",
       [](FakeService &s) {
         fakesvc::ApiAnswer a = s.accept_answer(2);
         a.stall = true;
         s.set_api_answer(fakesvc::kDefaultToken, a);
       },
       0},
      {"stalled landing page", "/",
       [](FakeService &s) {
         fakesvc::PageQuirks q;
         q.stall = true;
         s.set_landing(200, FakeService::default_landing(), q);
       },
       0},
      {"stalled probe", "/t/0",
       [](FakeService &s) {
         TargetBehaviour b;
         b.stall_after_headers = true;
         s.set_target(0, b);
         s.set_api_answer(fakesvc::kDefaultToken, s.accept_answer(2));
       },
       2},
      {"stalled download", "/t/1",
       [](FakeService &s) {
         TargetBehaviour b;
         b.stall_after_headers = true;
         s.set_target(1, b);
         s.set_api_answer(fakesvc::kDefaultToken, s.accept_answer(2));
       },
       2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    svc().clear_log();
    svc().set_target(0, TargetBehaviour{});
    svc().set_target(1, TargetBehaviour{});
    svc().set_landing(200, FakeService::default_landing());
    svc().set_api_answer(fakesvc::kDefaultToken, FakeService::refuse_answer(403));
    c.setup(svc());
    std::atomic<int64_t> cancelled_at{0};
    std::thread canceller([&] {
      svc().wait_for_requests(c.stalled_path, 1, std::chrono::seconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
      velomet_cancel();
    });
    EXPECT_EQ(velomet_run(30), -1);
    auto returned = std::chrono::steady_clock::now().time_since_epoch().count();
    canceller.join();
    EXPECT_LT(returned - cancelled_at, std::chrono::nanoseconds(std::chrono::seconds(1)).count());
    EXPECT_STREQ(velomet_last_error(), "Cancelled by user");
    EXPECT_EQ(velomet_last_error_code(), VELOMET_ERR_CANCELLED);
    vltest::ResultDoc d = read_doc();
    EXPECT_EQ(d.status, "cancelled");
    EXPECT_EQ(d.targets, c.targets);
    EXPECT_EQ(Recorder::get().steps().back(), "cancelled 0");
  }
}

// One multi handle for the whole run: the API connection is reused by the probe, the probe's
// by a download slot (as libcurl transfers; pipelining slots make connections of their own),
// and a later run in the process resumes the TLS session. A server that takes the place of
// the first one, at the same address, with a certificate for another name, is offered that
// session and still refused.
TEST_F(Run, ConnectionsCarryAcrossPhasesAndRuns) {
  std::optional<vltest::Pipelining> libcurl_transfers(std::in_place, false);
  // One trust file for every run: libcurl offers a kept session only under the same settings.
  fakesvc::TempDir other_dir;
  fakesvc::Pki bad = fakesvc::make_pki(other_dir.path(), fakesvc::LeafKind::kWrongHost);
  const std::string both = other_dir.path() + "/both.pem";
  std::ofstream trust(both);
  trust << std::ifstream(pki_.ca_file).rdbuf() << std::ifstream(bad.ca_file).rdbuf();
  trust.close();
  use(svc(), both);

  serve(5);
  ASSERT_EQ(velomet_run(1), 0) << velomet_last_error();
  ASSERT_TRUE(svc().wait_until_finished("", std::chrono::seconds(5)));
  std::vector<fakesvc::LogEntry> log = svc().log();
  std::set<int> all, api, probe, download;
  for (const fakesvc::LogEntry &e : log) {
    all.insert(e.remote_port);
    if (e.path.rfind("/netflix/", 0) == 0) api.insert(e.remote_port);
    if (e.range == std::string("bytes=") + kProbeRange) probe.insert(e.remote_port);
    if (e.range == std::string("bytes=") + kDownloadRange) download.insert(e.remote_port);
  }
  EXPECT_EQ(api.size(), 1u);
  EXPECT_EQ(probe, api);  // every host here is 127.0.0.1:PORT
  EXPECT_EQ(download.count(*probe.begin()), 1u);
  EXPECT_EQ(all.size(), 5u);  // one connection per download slot, nothing else
  EXPECT_FALSE(log.front().resumed);

  svc().clear_log();
  ASSERT_EQ(velomet_run(1), 0) << velomet_last_error();
  ASSERT_TRUE(svc().wait_until_finished("", std::chrono::seconds(5)));
  log = svc().log();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.front().resumed);
  std::set<int> second;
  for (const fakesvc::LogEntry &e : log) second.insert(e.remote_port);
  EXPECT_LE(second.size(), all.size());

  // Pipelining slots: each its own new connection, the probe's left alone, still five.
  libcurl_transfers.reset();
  svc().clear_log();
  ASSERT_EQ(velomet_run(1), 0) << velomet_last_error();
  ASSERT_TRUE(svc().wait_until_finished("", std::chrono::seconds(5)));
  std::set<int> own_probe, own_download, own_all;
  for (const fakesvc::LogEntry &e : svc().log()) {
    own_all.insert(e.remote_port);
    if (e.range == std::string("bytes=") + kProbeRange) own_probe.insert(e.remote_port);
    if (e.range == std::string("bytes=") + kDownloadRange) own_download.insert(e.remote_port);
  }
  EXPECT_EQ(own_download.size(), 5u);
  EXPECT_EQ(own_download.count(*own_probe.begin()), 0u);
  EXPECT_EQ(own_all.size(), 6u);

  // The same host and port, now served with a certificate for another name.
  const int port = svc().port();
  svc().stop();
  fakesvc::Options at_same_port;
  at_same_port.port = port;
  FakeService wrong(bad, at_same_port);
  ASSERT_EQ(wrong.host_port(), svc().host_port());
  EXPECT_EQ(velomet_run(1), -1);
  EXPECT_EQ(velomet_last_error_code(), VELOMET_ERR_TLS) << velomet_last_error();
  EXPECT_GE(wrong.handshakes(), 1);
  EXPECT_GE(wrong.sessions_offered(), 1);  // a real resumption attempt, refused all the same
  EXPECT_TRUE(wrong.log().empty());
}

}  // namespace
