// The download phase's pipelined ranges against the fake service, over TLS with verification
// on: what the service sees, what the run counts, and the way back to libcurl's transfers at
// the first sign that a target does not play along.
#include "pipeline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "endpoints.h"
#include "log_filter.h"
#include "result_doc.h"
#include "seam.h"
#include "service_fixture.h"

namespace {

using fakesvc::LogEntry;
using fakesvc::TargetBehaviour;

// What the phase's end told of pipelining.
struct Seen {
  int ahead = -1;
  std::optional<std::string> gave_up;
};
Seen g_seen;
void see(int ahead, const char *gave_up) {
  g_seen.ahead = ahead;
  g_seen.gave_up = gave_up ? std::optional<std::string>(gave_up) : std::nullopt;
}

constexpr uint64_t kRange = 25000000;  // kDownloadRange's length

class RunPipelined : public vltest::ServiceTest {
 protected:
  void SetUp() override {
    vltest::ServiceTest::SetUp();
    g_seen = Seen{};
    velomet::g_pipeline_hook = see;
  }
  void TearDown() override {
    velomet::g_pipeline_hook = nullptr;
    vltest::ServiceTest::TearDown();
  }
  void serve(int n, const TargetBehaviour &b) {
    for (int i = 0; i < n; i++) svc().set_target(i, b);
    svc().set_api_answer(fakesvc::kDefaultToken, svc().accept_answer(n));
  }
  // A fixed download phase with latency under load.
  static velomet_options fixed(int seconds) {
    velomet_options o = vltest::fixed(seconds);
    o.loaded_latency = 1;
    return o;
  }
};

// Fast enough for several ranges per connection in the run, slow enough that a range lasts
// many of the loop's turns.
constexpr double kQuickPace = 40e6;

// When both pipes ask for the next range: two round trips of the rest or less at the rate so
// far, plus what may come in one read; never before a rate is known.
TEST(NextRangeDue, TwoRoundTripsOfTheRestAtTheRate) {
  struct Row {
    const char *name;
    double left;
    uint64_t body;
    double elapsed, rtt, coming;
    bool due;
  } const rows[] = {
      // 10 MB/s, 40 ms: two round trips are 800 kB.
      {"more than two round trips left", 900e3, 10'000'000, 1.0, 0.04, 0, false},
      {"exactly two round trips left", 800e3, 10'000'000, 1.0, 0.04, 0, true},
      {"less left", 100e3, 10'000'000, 1.0, 0.04, 0, true},
      {"one read may bring the rest", 900e3, 10'000'000, 1.0, 0.04, 200e3, true},
      {"a longer round trip", 900e3, 10'000'000, 1.0, 0.05, 0, true},
      {"nothing received yet", 100, 0, 1.0, 0.04, 0, false},
      {"no time elapsed", 100, 1000, 0.0, 0.04, 0, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(velomet::vl_next_range_due(r.left, r.body, r.elapsed, r.rtt, r.coming), r.due);
  }
}

TEST_F(RunPipelined, AsksAheadOnFiveConnectionsAndCountsWhatTheServiceSent) {
  // The calling thread's loop, then worker threads with their own multi handles.
  for (const int threads : {1, 3}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    g_seen = Seen{};
    svc().clear_log();
    serve(3, fakesvc::paced(kQuickPace));
    velomet_options o = fixed(3);
    o.threads = threads;
    ASSERT_EQ(velomet_run_ex(&o), 0) << velomet_last_error();
    ASSERT_TRUE(svc().wait_until_finished("", std::chrono::seconds(5)));
    const vltest::ResultDoc d = vltest::read_result().value_or(vltest::ResultDoc{});
    EXPECT_EQ(d.status, "complete");
    EXPECT_EQ(d.connections, 5);
    EXPECT_FALSE(g_seen.gave_up) << *g_seen.gave_up;
    EXPECT_GT(g_seen.ahead, 0);

    // The service sees five connections and nothing but whole 25 MB ranges, several on each.
    std::map<int, std::vector<LogEntry>> by_port;
    uint64_t sent = 0, read = 0;
    for (const LogEntry &e : vltest::downloads(svc())) {
      EXPECT_EQ(e.range, std::string("bytes=") + velomet::kDownloadRange);
      EXPECT_EQ(e.user_agent, velomet::kUserAgent);
      EXPECT_EQ(e.status, 206);
      by_port[e.remote_port].push_back(e);
      sent += e.bytes_sent;
    }
    EXPECT_EQ(by_port.size(), 5u);
    for (const auto &[port, entries] : by_port) {
      EXPECT_GE(entries.size(), 2u) << port;
      // A range the service sent whole before it sent another whole one was read whole: the
      // socket buffers between hold far less than a range. The last one may not have been.
      int whole = 0;
      for (const LogEntry &e : entries) whole += e.finished && e.bytes_sent == kRange;
      if (whole > 1) read += (whole - 1) * kRange;
    }
    // Every byte counted was sent, none twice; what was still on its way at the stop is the
    // most the count falls short by (at this pace, well under a range per connection).
    EXPECT_LE(d.bytes, sent);
    EXPECT_GE(d.bytes, read);
    EXPECT_GT(d.bytes + 5 * kRange / 4, sent);
    // Latency under load kept its own connection and began after the download.
    EXPECT_GE(d.loaded_samples, 3);
  }
}

// A server that closes each connection after some requests (as servers do) says so in the
// last answer: the pipe reads it whole, asks nothing more on that connection, and connects
// anew, still pipelining.
TEST_F(RunPipelined, ConnectsAnewWhereTheServerClosesAfterSomeRequests) {
  for (const int count : {3, 2}) {
    SCOPED_TRACE("requests per connection " + std::to_string(count));
    g_seen = Seen{};
    fakesvc::Options few;
    few.keep_alive_max_count = count;
    fakesvc::FakeService short_lived(pki_, few);
    use(short_lived, pki_.ca_file);
    for (int i = 0; i < 2; i++) short_lived.set_target(i, fakesvc::paced(kQuickPace));
    short_lived.set_api_answer(fakesvc::kDefaultToken, short_lived.accept_answer(2));
    velomet_options o = fixed(3);
    o.loaded_latency = 0;
    o.connections = 2;
    ASSERT_EQ(velomet_run_ex(&o), 0) << velomet_last_error();
    ASSERT_TRUE(short_lived.wait_until_finished("", std::chrono::seconds(5)));
    const vltest::ResultDoc d = vltest::read_result().value_or(vltest::ResultDoc{});
    EXPECT_FALSE(g_seen.gave_up) << *g_seen.gave_up;
    EXPECT_GT(g_seen.ahead, 0);
    const std::vector<fakesvc::ConnectionLog> conns = short_lived.connections("/t/");
    EXPECT_GE(conns.size(), 4u);  // two slots, each past at least one close
    uint64_t sent = 0;
    for (const LogEntry &e : vltest::downloads(short_lived)) sent += e.bytes_sent;
    for (const fakesvc::ConnectionLog &c : conns) {
      EXPECT_LE(c.answered, count) << c.remote_port;
      // Nothing asked past the close: a server that closes with a request unread resets the
      // connection, and the last answer's unsent end is lost.
      EXPECT_EQ(c.ignored, 0) << c.remote_port;
    }
    EXPECT_LE(d.bytes, sent);
    EXPECT_GT(d.bytes + 2 * kRange / 4, sent);
    short_lived.stop();
    use(svc(), pki_.ca_file);
  }
}

// A target that does not play along: the phase goes back to libcurl's transfers for the rest of
// the run and the run ends as it does without pipelining.
struct Refusal {
  const char *name;
  TargetBehaviour behaviour;
  const char *gave_up;  // vl_pipe_trouble_name
  bool complete;        // the run completes (with pipelining off too)
};

TargetBehaviour with(void (*change)(TargetBehaviour &)) {
  TargetBehaviour b = fakesvc::paced(kQuickPace);
  change(b);
  return b;
}

TEST_F(RunPipelined, GoesBackToLibcurlTransfersWhereATargetDoesNotPlayAlong) {
  const Refusal table[] = {
      {"whole body, not the range", with([](TargetBehaviour &b) { b.ignore_range = true; }),
       "body length", true},
      {"short body", with([](TargetBehaviour &b) { b.size = 4096; }), "body length", true},
      {"closes mid-range", with([](TargetBehaviour &b) { b.close_after_bytes = 3000000; }),
       "closed", true},
      {"chunked", with([](TargetBehaviour &b) { b.chunked = true; }), "answer refused", true},
      {"close-delimited", with([](TargetBehaviour &b) { b.close_delimited = true; }),
       "answer refused", true},
      // Files of 2 MiB: a range nears its end, and the next is asked, within the run also
      // where a loaded machine moves little a slot (two ThreadSanitizer runs on two cores).
      {"refuses pipelining", with([](TargetBehaviour &b) {
         b.refuse_pipelining = true;
         b.size = 2u << 20;
       }),
       "unanswered", true},
  };
  for (const Refusal &r : table) {
    SCOPED_TRACE(r.name);
    // Without pipelining; with it, on the calling thread and on three worker threads (where
    // one worker's sign brings every worker's slots back).
    std::string outcome[3];
    for (int k = 0; k < 3; k++) {
      const int pipelining = k > 0;
      vltest::Pipelining on(pipelining == 1);
      g_seen = Seen{};
      svc().clear_log();
      serve(2, r.behaviour);
      velomet_options o = fixed(2);
      o.loaded_latency = 0;
      o.threads = k == 2 ? 3 : 1;
      const int rc = velomet_run_ex(&o);
      EXPECT_EQ(rc == 0, r.complete) << velomet_last_error();
      outcome[k] = std::to_string(velomet_last_error_code()) + " " + velomet_last_error();
      const vltest::ResultDoc d = vltest::read_result().value_or(vltest::ResultDoc{});
      if (pipelining == 1) {
        ASSERT_TRUE(g_seen.gave_up);
        EXPECT_EQ(*g_seen.gave_up, r.gave_up);
      } else {
        EXPECT_FALSE(g_seen.gave_up);
      }
      if (!r.complete) continue;
      // Whatever each answer carried was counted once: never more than the service sent.
      ASSERT_TRUE(svc().wait_until_finished("", std::chrono::seconds(5)));
      uint64_t sent = 0;
      for (const LogEntry &e : vltest::downloads(svc())) sent += e.bytes_sent;
      EXPECT_GT(d.bytes, 0u);
      EXPECT_LE(d.bytes, sent);
    }
    // The same error, code and message, with pipelining as without.
    EXPECT_EQ(outcome[0], outcome[1]);
    EXPECT_EQ(outcome[0], outcome[2]);
  }
}

}  // namespace
