// velomet_run_ex against the fake service: option checks, options reaching the transfers, the
// headline rate, the stable stop, latency under load, servers, and the exits it shares with
// velomet_run.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "download.h"
#include "last_error.h"
#include "log_filter.h"
#include "options.h"
#include "probe.h"
#include "responsiveness.h"
#include "result.h"
#include "result_doc.h"
#include "service_fixture.h"

using namespace velomet;
using fakesvc::FakeService;
using fakesvc::LogEntry;
using fakesvc::paced;
using fakesvc::TargetBehaviour;
using vltest::Recorder;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kPace = fakesvc::kTestPace;
// The stored document as read back by a JSON parser; a default one (and a failure) when it
// does not read back.
vltest::ResultDoc read_ex() {
  std::optional<vltest::ResultDoc> d = vltest::read_result();
  EXPECT_TRUE(d) << velomet_result_json();
  return d.value_or(vltest::ResultDoc{});
}

velomet_options defaults() {
  velomet_options o;
  EXPECT_EQ(velomet_options_init(&o, VELOMET_OPTIONS_VERSION), 0);
  return o;
}

using vltest::fixed;  // a short fixed download phase without latency under load

std::set<int> ports(const std::vector<LogEntry> &log) {
  std::set<int> out;
  for (const LogEntry &e : log) out.insert(e.remote_port);
  return out;
}

class RunEx : public vltest::ServiceTest {
 protected:
  void serve(int n, const TargetBehaviour &b = paced()) {
    for (int i = 0; i < n; i++) svc().set_target(i, b);
    svc().set_api_answer(fakesvc::kDefaultToken, svc().accept_answer(n));
  }
  // Most download transfers in flight at once, from the service's side.
  int max_downloads() { return fakesvc::max_concurrent(vltest::downloads(svc())); }
};

TEST_F(RunEx, OptionsInitGivesTheDefaults) {
  velomet_options o;
  memset(&o, 0x5a, sizeof o);
  ASSERT_EQ(velomet_options_init(&o, VELOMET_OPTIONS_VERSION), 0);
  EXPECT_EQ(o.version, 3u);
  EXPECT_EQ(o.min_seconds, 5);
  EXPECT_EQ(o.max_seconds, 30);
  EXPECT_EQ(o.connections, 5);
  EXPECT_EQ(o.ip_family, 0);
  EXPECT_EQ(o.interface, nullptr);
  EXPECT_EQ(o.ca_file, nullptr);
  EXPECT_EQ(o.loaded_latency, 1);
  EXPECT_EQ(o.stable_stop, 1);
  EXPECT_EQ(o.max_bytes, 0);
  EXPECT_EQ(o.progress, nullptr);
  EXPECT_EQ(o.progress_user, nullptr);
  EXPECT_EQ(o.ca_path, nullptr);
  EXPECT_EQ(o.responsiveness, 0);
  EXPECT_EQ(o.threads, 1);
  velomet_options untouched;
  memset(&untouched, 0x5a, sizeof untouched);
  EXPECT_EQ(velomet_options_init(&untouched, VELOMET_OPTIONS_VERSION + 1), -1);
  EXPECT_EQ(velomet_options_init(&untouched, 0), -1);
  EXPECT_EQ(untouched.min_seconds, 0x5a5a5a5a);
  EXPECT_EQ(velomet_options_init(nullptr, VELOMET_OPTIONS_VERSION), -1);
}

// The fixture's CA file, as a test case's lambda can name it.
const char *kCaFile(const std::string &dir) {
  static std::string path;
  path = dir + "/ca.pem";
  return path.c_str();
}

TEST_F(RunEx, InvalidOptionsFailAtOnceWithoutARun) {
  const std::string dir = dir_.path() + "/plain";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(pki_.ca_file, dir + "/ca.pem");
  struct Case {
    const char *field;
    void (*change)(velomet_options &, const std::string &dir);
  } const cases[] = {
      {"version", [](velomet_options &o, const std::string &) { o.version = 4; }},
      {"version", [](velomet_options &o, const std::string &) { o.version = 0; }},
      {"max_bytes", [](velomet_options &o, const std::string &) { o.max_bytes = -1; }},
      {"min_seconds", [](velomet_options &o, const std::string &) { o.min_seconds = 0; }},
      {"min_seconds",
       [](velomet_options &o, const std::string &) { o.min_seconds = VELOMET_MAX_SECONDS + 1; }},
      {"max_seconds", [](velomet_options &o, const std::string &) { o.max_seconds = 4; }},
      {"max_seconds",
       [](velomet_options &o, const std::string &) { o.max_seconds = VELOMET_MAX_SECONDS + 1; }},
      {"connections", [](velomet_options &o, const std::string &) { o.connections = 0; }},
      {"connections", [](velomet_options &o,
                         const std::string &) { o.connections = VELOMET_MAX_CONNECTIONS + 1; }},
      {"ip_family", [](velomet_options &o, const std::string &) { o.ip_family = 5; }},
      {"interface", [](velomet_options &o, const std::string &) { o.interface = ""; }},
      {"ca_file",
       [](velomet_options &o, const std::string &) { o.ca_file = "/nonexistent/ca.pem"; }},
      {"ca_file", [](velomet_options &o, const std::string &) { o.ca_file = "/"; }},
      {"ca_path", [](velomet_options &o, const std::string &) { o.ca_path = "/nonexistent"; }},
      {"ca_path", [](velomet_options &o, const std::string &) { o.ca_path = ""; }},
      // A PEM file, and a directory without hashed names: neither is a CA directory.
      {"ca_path", [](velomet_options &o, const std::string &d) { o.ca_path = kCaFile(d); }},
      {"ca_path", [](velomet_options &o, const std::string &d) { o.ca_path = d.c_str(); }},
      {"threads", [](velomet_options &o, const std::string &) { o.threads = -1; }},
      {"threads", [](velomet_options &o, const std::string &) { o.threads = kMaxThreads + 1; }},
  };
  serve(2);
  const std::string before = velomet_result_json();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.field);
    velomet_options o = defaults();
    c.change(o, dir);
    Recorder::get().clear();
    EXPECT_EQ(velomet_run_ex(&o), -1);
    EXPECT_TRUE(vltest::LastErrorStartsWith("Invalid options: ", VELOMET_ERR_INVALID_OPTIONS));
    EXPECT_NE(std::string(velomet_last_error()).find(c.field), std::string::npos)
        << velomet_last_error();
    EXPECT_EQ(velomet_result_json(), before);
    EXPECT_TRUE(Recorder::get().reports().empty());
  }
  EXPECT_TRUE(svc().log().empty());
}

// The run's start on the wall clock, as the document writes it: RFC 3339 UTC with milliseconds.
std::string utc_ms(std::chrono::system_clock::time_point t) {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  char out[kTimestampSize];
  vl_format_timestamp(ms, out);
  return out;
}

// What `threads` becomes in the run's settings: 0 by the cores the process may use, at most
// kMaxThreads; a version-2 struct, which has no such member, the single loop.
TEST(RunExOptions, ThreadsReachTheRunSettings) {
  const int auto_threads = std::min(vl_usable_cores(), kMaxThreads);
  struct Case {
    unsigned int version;
    int threads;
    int expected;  // -1: refused
  } const cases[] = {{3, 1, 1},  {3, 0, auto_threads}, {3, 2, 2},  {3, 4, 4},
                     {3, 5, -1}, {3, -1, -1},          {2, 77, 1}, {2, -1, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + ": " + std::to_string(c.threads));
    velomet_options o;
    ASSERT_EQ(velomet_options_init(&o, VELOMET_OPTIONS_VERSION), 0);
    o.version = c.version;
    o.threads = c.threads;  // past a version-2 struct's end: never read
    RunConfig cfg;
    cfg.threads = 99;
    const int rc = vl_check_options(&o, &cfg);
    if (c.expected < 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_TRUE(vltest::LastErrorStartsWith("Invalid options: threads must be between 0 and 4",
                                              VELOMET_ERR_INVALID_OPTIONS));
    } else {
      EXPECT_EQ(rc, 0) << velomet_last_error();
      EXPECT_EQ(cfg.threads, c.expected);
    }
  }
}

TEST(RunExOptions, ThreadsByTheCores) {
  const int cases[][3] = {{0, 1, 1}, {0, 3, 3},  {0, 4, 4},  {0, 64, 4},
                          {0, 0, 1}, {2, 64, 2}, {1, 64, 1}, {4, 1, 4}};
  for (const auto &c : cases) {
    EXPECT_EQ(vl_threads_for(c[0], c[1]), c[2]) << c[0] << " on " << c[1] << " cores";
  }
  // A thread held to two CPUs (or the one it has) picks that many.
  std::thread([] {
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; cpu++) {
      if (CPU_ISSET(cpu, &set)) {
        CPU_SET(cpu, &two);
        kept++;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    EXPECT_EQ(vl_usable_cores(), CPU_COUNT(&two));
    velomet_options o;
    ASSERT_EQ(velomet_options_init(&o, VELOMET_OPTIONS_VERSION), 0);
    o.threads = 0;
    RunConfig cfg;
    ASSERT_EQ(vl_check_options(&o, &cfg), 0);
    EXPECT_EQ(cfg.threads, CPU_COUNT(&two));
  }).join();
}

TEST_F(RunEx, CompleteRunDocument) {
  // The calling thread's loop, then the slots on worker threads: the same document, the same
  // latency under load.
  for (const int threads : {1, 3}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    svc().clear_log();
    serve(3);
    velomet_options o = fixed(2);
    o.loaded_latency = 1;
    o.threads = threads;
    const auto called = std::chrono::system_clock::now();
    const Clock::time_point started = Clock::now();
    ASSERT_EQ(velomet_run_ex(&o), 0) << velomet_last_error();
    EXPECT_STREQ(velomet_last_error(), "");
    EXPECT_EQ(velomet_last_error_code(), VELOMET_ERR_NONE);
    vltest::ResultDoc d = read_ex();
    std::vector<std::string> keys = vltest::kRunKeys;
    keys.insert(keys.end(), vltest::kExtendedKeys.begin(), vltest::kExtendedKeys.end());
    keys.push_back("bufferbloat_grade");  // latency under load was measured
    EXPECT_EQ(d.keys, keys);
    // The run's start, not its end (the run takes more than two seconds).
    EXPECT_GE(d.timestamp, utc_ms(called));
    EXPECT_LE(d.timestamp, utc_ms(called + std::chrono::milliseconds(500)));
    EXPECT_EQ(d.timestamp.size(), 24u);
    EXPECT_FALSE(d.error);
    EXPECT_EQ(d.status, "complete");
    EXPECT_EQ(d.stop, "max");
    EXPECT_FALSE(d.client_limited);  // paced targets leave the client's loop mostly idle
    EXPECT_EQ(d.connections, 5);
    EXPECT_EQ(d.targets, 3);
    EXPECT_GE(d.download_ms, 2000);
    EXPECT_LT(d.download_ms, 2300);
    EXPECT_GT(d.bytes, 0u);
    // Five connections at 8 MB/s.
    EXPECT_GT(d.download_phase, 0.7 * 5 * kPace * 8 / 1e6);
    EXPECT_GT(d.download, 0.7 * 5 * kPace * 8 / 1e6);
    // The download used all three targets (five slots over them).
    EXPECT_EQ(d.servers, (std::vector<vltest::ResultServer>{
                             {"Lisbon", "PT"}, {"Porto", "PT"}, {"Madrid", "ES"}}));

    // Latency under load: one request at a time, at most four a second, never on a download
    // connection.
    EXPECT_GE(d.loaded_samples, 3);
    EXPECT_LE(d.loaded_samples, 4 * 2 + 1);
    EXPECT_GT(d.loaded_ping, 0.0);
    EXPECT_GE(d.loaded_jitter, 0.0);
    const std::vector<LogEntry> downloads = vltest::downloads(svc());
    // The idle probe's requests come first; the rest were taken under the load. (Not told by
    // the service's clock against the first download's: on two busy cores the service may
    // start handling a download request after a probe request sent later on another
    // connection. That each was sent within the phase is checked below.)
    const std::vector<LogEntry> small = vltest::probes(svc());
    ASSERT_GE(small.size(), static_cast<size_t>(velomet::kProbeCount));
    const std::vector<LogEntry> loaded(small.begin() + velomet::kProbeCount, small.end());
    EXPECT_EQ(static_cast<int>(loaded.size()), d.loaded_samples);
    // Every sample is listed, with when its request went out: the service saw each one arrive
    // within a moment of that (the first after its connection's handshake, which under a thread
    // sanitizer on two busy cores took 160 ms).
    ASSERT_EQ(d.listed.size(), loaded.size());
    for (size_t i = 0; i < loaded.size(); i++) {
      SCOPED_TRACE(i);
      const int64_t seen_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(loaded[i].start - started).count();
      EXPECT_GE(d.listed[i].first, d.duration - d.download_ms - 50);
      EXPECT_LE(d.listed[i].first, seen_ms + 1);
      EXPECT_GT(d.listed[i].first, seen_ms - (i == 0 ? 249 : 50));
      EXPECT_GT(d.listed[i].second, 0.0);
      if (i > 0) {
        EXPECT_GE(d.listed[i].first - d.listed[i - 1].first, 249);  // four a second at most
      }
    }
    std::set<int> download_ports = ports(downloads);
    std::set<int> loaded_ports;
    for (const LogEntry &e : loaded) {
      loaded_ports.insert(e.remote_port);
      EXPECT_EQ(download_ports.count(e.remote_port), 0u) << e.remote_port;
    }
    EXPECT_EQ(loaded_ports.size(), 1u);  // and they keep one connection of their own
    EXPECT_EQ(svc().max_concurrent("/t/"), 5 + 1);
  }
}

TEST_F(RunEx, OptionsReachTheTransfers) {
  const std::string other_ca = fakesvc::make_other_ca(dir_.path());
  const std::string own_ca = pki_.ca_file;
  const std::string own_dir = fakesvc::make_hashed_dir(own_ca, dir_.path() + "/own");
  const std::string other_dir = fakesvc::make_hashed_dir(other_ca, dir_.path() + "/other");
  const char *const no = nullptr;
  struct Case {
    const char *name;
    int family;
    const char *interface;
    const char *ca_file, *ca_path;
    int rc, code;
  } const cases[] = {
      {"IPv4 only", 4, no, no, no, 0, VELOMET_ERR_NONE},
      {"IPv6 only cannot reach 127.0.0.1", 6, no, no, no, -1, VELOMET_ERR_NETWORK},
      {"local address", 0, "127.0.0.1", no, no, 0, VELOMET_ERR_NONE},
      {"loopback interface", 0, "lo", no, no, 0, VELOMET_ERR_NONE},
      {"address not on this host", 0, "192.0.2.1", no, no, -1, VELOMET_ERR_NETWORK},
      {"the service's own CA", 0, no, own_ca.c_str(), no, 0, VELOMET_ERR_NONE},
      {"a CA that did not sign the service", 0, no, other_ca.c_str(), no, -1, VELOMET_ERR_TLS},
      {"the service's CA in a directory", 0, no, no, own_dir.c_str(), 0, VELOMET_ERR_NONE},
      {"a directory of another CA", 0, no, no, other_dir.c_str(), -1, VELOMET_ERR_TLS},
      {"a file and a directory: both", 0, no, other_ca.c_str(), own_dir.c_str(), 0,
       VELOMET_ERR_NONE},
  };
  serve(2);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    velomet_options o = fixed(1);
    o.ip_family = c.family;
    o.interface = c.interface;
    o.ca_file = c.ca_file;
    o.ca_path = c.ca_path;
    EXPECT_EQ(velomet_run_ex(&o), c.rc) << velomet_last_error();
    EXPECT_EQ(velomet_last_error_code(), c.code) << velomet_last_error();
    EXPECT_EQ(read_ex().status, c.rc == 0 ? "complete" : "error");
  }
}

TEST_F(RunEx, ConnectionsSetTheParallelTransfers) {
  const int cases[][3] = {{5, 2, 2}, {3, 7, 7}, {1, 1, 1}};  // targets, connections, expected
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c[0]) + " targets, " + std::to_string(c[1]) + " connections");
    svc().clear_log();
    serve(c[0]);
    // Two seconds: seven slots each make a connection of their own before their first byte,
    // which on a 32-bit chroot with every core busy took one slot past a one-second phase.
    velomet_options o = fixed(2);
    o.connections = c[1];
    ASSERT_EQ(velomet_run_ex(&o), 0) << velomet_last_error();
    ASSERT_TRUE(svc().wait_until_finished("/t/", std::chrono::seconds(5)));
    EXPECT_EQ(max_downloads(), c[2]);
    vltest::ResultDoc d = read_ex();
    EXPECT_EQ(d.connections, c[1]);
    EXPECT_EQ(static_cast<int>(d.servers.size()), std::min(c[0], c[1]));
  }
}

TEST_F(RunEx, HeadlineLeavesOutASlowStart) {
  TargetBehaviour b = paced();
  b.slow_pace = kPace / 4;
  b.slow_until = Clock::now() + std::chrono::milliseconds(1500);
  serve(2, b);
  velomet_options o = fixed(4);
  o.connections = 2;
  ASSERT_EQ(velomet_run_ex(&o), 0) << velomet_last_error();
  vltest::ResultDoc d = read_ex();
  const double fast = 2 * kPace * 8 / 1e6;
  EXPECT_GT(d.download, 0.9 * fast);
  EXPECT_LT(d.download, 1.05 * fast);
  EXPECT_LT(d.download_phase, 0.85 * d.download);
}

TEST_F(RunEx, StableStop) {
  struct Case {
    const char *name;
    int wobble_ms;
    const char *stop;
  } const cases[] = {{"steady pace stops early", 0, "stable"},
                     {"a pace that keeps changing runs to the end", 400, "max"}};
  // The same with the slots on worker threads: the calling thread keeps the stop rule.
  for (const int threads : {1, 2, 4})
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      TargetBehaviour b = paced();
      b.wobble_ms = c.wobble_ms;
      b.wobble_pace = kPace / 3;
      serve(2, b);
      velomet_options o = defaults();
      o.min_seconds = 1;
      o.max_seconds = 5;
      o.loaded_latency = 0;
      o.threads = threads;
      Recorder::get().clear();
      ASSERT_EQ(velomet_run_ex(&o), 0) << velomet_last_error();
      vltest::ResultDoc d = read_ex();
      EXPECT_EQ(d.stop, c.stop);
      if (std::string(c.stop) == "stable") {
        EXPECT_GE(d.download_ms, 1000);
        EXPECT_LT(d.download_ms, 4500);
      } else {
        EXPECT_GE(d.download_ms, 4900);
      }
      // Percent climbs towards 99 at max_seconds and jumps to the end at a stable stop.
      std::vector<vltest::Report> r = Recorder::get().reports();
      ASSERT_GE(r.size(), 2u);
      EXPECT_EQ(r.back().phase, "complete");
      EXPECT_EQ(r.back().percent, 100);
      EXPECT_LE(r[r.size() - 2].percent, 99);
    }
}

TEST_F(RunEx, ServerLocationsAreCutOnACharacterBoundary) {
  std::string city;
  for (int i = 0; i < 100; i++) city += "\xc3\xa9";  // 200 bytes of two-byte characters
  const std::string body = "{\"client\":{\"ip\":\"203.0.113.7\"},\"targets\":[{\"url\":\"" +
                           svc().target_url(0) + "\",\"location\":{\"city\":\"" + city +
                           "\",\"country\":\"PT\"}},{\"url\":\"" + svc().target_url(1) +
                           "\"},{\"url\":\"" + svc().target_url(2) +
                           "\",\"location\":{\"city\":7,\"country\":\"ES\"}}]}";
  for (int i = 0; i < 3; i++) svc().set_target(i, paced());
  fakesvc::ApiAnswer a;
  a.body = body;
  svc().set_api_answer(fakesvc::kDefaultToken, a);
  velomet_options o = fixed(1);
  ASSERT_EQ(velomet_run_ex(&o), 0) << velomet_last_error();
  vltest::ResultDoc d = read_ex();
  ASSERT_EQ(d.servers.size(), 3u);
  EXPECT_EQ(d.servers[0].city, city.substr(0, 126));
  EXPECT_EQ(d.servers[0].country, "PT");
  EXPECT_EQ(d.servers[1], (vltest::ResultServer{"", ""}));
  EXPECT_EQ(d.servers[2], (vltest::ResultServer{"", "ES"}));
}

// max_bytes ends the download phase once that many payload bytes arrived, before min_seconds,
// with "stop":"bytes"; the cap is checked as bytes arrive, so the overshoot stays within a
// write or two per connection. A cap the phase does not reach changes nothing.
TEST_F(RunEx, MaxBytesStopsTheDownloadAsBytesArrive) {
  struct Case {
    const char *name;
    long long cap;
    int connections;
    bool paced;  // paced targets cannot reach the cap within max_seconds
    const char *stop;
  } const cases[] = {
      {"one connection", 8'000'000, 1, false, "bytes"},
      {"five connections", 20'000'000, 5, false, "bytes"},
      {"cap not reached", 1'000'000'000, 2, true, "max"},
  };
  // Every worker thread counts into the one cap.
  for (const int threads : {1, 2, 4})
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      serve(c.connections, c.paced ? paced() : TargetBehaviour{});
      velomet_options o = defaults();
      o.loaded_latency = 0;
      o.connections = c.connections;
      if (c.paced) o.min_seconds = o.max_seconds = 1;
      o.max_bytes = c.cap;
      o.threads = threads;
      ASSERT_EQ(velomet_run_ex(&o), 0) << velomet_last_error();
      vltest::ResultDoc d = read_ex();
      EXPECT_EQ(d.status, "complete");
      EXPECT_EQ(d.stop, c.stop);
      if (std::string(c.stop) == "bytes") {
        EXPECT_GE(d.bytes, static_cast<uint64_t>(c.cap));
        EXPECT_LT(d.bytes - static_cast<uint64_t>(c.cap), c.connections * 64u * 1024u);
        EXPECT_LT(d.download_ms, o.min_seconds * 1000);
      } else {
        EXPECT_LT(d.bytes, static_cast<uint64_t>(c.cap));
      }
    }
}

TEST_F(RunEx, FailuresAndCancelEndLikeVelometRun) {
  serve(2);
  svc().set_api_answer(fakesvc::kDefaultToken, FakeService::refuse_answer(401));
  Recorder::get().clear();
  EXPECT_EQ(velomet_run_ex(nullptr), -1);
  EXPECT_EQ(velomet_last_error_code(), VELOMET_ERR_REFUSED);
  vltest::ResultDoc d = read_ex();
  EXPECT_EQ(d.status, "error");
  EXPECT_EQ(d.stop, "error");
  EXPECT_EQ(d.targets, 0);
  EXPECT_TRUE(d.servers.empty());
  EXPECT_TRUE(d.error);
  EXPECT_EQ(d.error_code, "refused");
  EXPECT_EQ(d.error_message, velomet_last_error());
  EXPECT_EQ(Recorder::get().steps().back(), "error 0");

  // The default options, then the slots on worker threads: a cancel reaches them all.
  for (const int threads : {1, 2, 4}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    velomet_options o = defaults();
    o.threads = threads;
    serve(2);
    Recorder::get().clear();
    std::thread canceller([] {
      auto until = Clock::now() + std::chrono::seconds(10);
      while (Clock::now() < until && Recorder::get().steps("download").size() < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      velomet_cancel();
    });
    auto start = Clock::now();
    EXPECT_EQ(velomet_run_ex(threads == 1 ? nullptr : &o), -1);
    auto took = Clock::now() - start;
    canceller.join();
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(velomet_last_error_code(), VELOMET_ERR_CANCELLED);
    EXPECT_STREQ(velomet_last_error(), "Cancelled by user");
    d = read_ex();
    EXPECT_EQ(d.status, "cancelled");
    EXPECT_EQ(d.stop, "cancelled");
    EXPECT_EQ(d.error_code, "cancelled");
    EXPECT_EQ(d.error_message, "Cancelled by user");
    EXPECT_GT(d.bytes, 0u);
    EXPECT_GT(d.ping, 0.0);
    EXPECT_EQ(Recorder::get().steps().back(), "cancelled 0");
  }
}

// Fails the multi handle once the download phase has run for two seconds, past its ramp-up.
std::atomic<int64_t> g_fail_after_ns{0};
CURLMcode perform_then_fail(CURLM *multi, int *running) {
  const int64_t now = Clock::now().time_since_epoch().count();
  int64_t expected = 0;
  g_fail_after_ns.compare_exchange_strong(
      expected, now + std::chrono::nanoseconds(std::chrono::seconds(2)).count());
  if (now >= g_fail_after_ns.load()) return CURLM_OUT_OF_MEMORY;
  return curl_multi_perform(multi, running);
}

// No rate of a document outruns its bytes: after a multi error, the bytes of transfers in
// flight are not credited, so the rates must not count them either.
TEST_F(RunEx, RatesNeverOutrunTheBytes) {
  struct Case {
    const char *name;
    TargetBehaviour target;
    bool credited;  // whether transfers finished before the error
  } cases[] = {
      {"no transfer finished", paced(), false},  // 25 MB at 8 MB/s takes 3 s
      {"2 MB objects", paced(), true},
  };
  cases[1].target.size = 2u << 20;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    serve(2, c.target);
    g_fail_after_ns = 0;
    g_multi_perform = perform_then_fail;
    velomet_options o = fixed(4);
    const int rc = velomet_run_ex(&o);
    g_multi_perform = curl_multi_perform;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(velomet_last_error_code(), VELOMET_ERR_INTERNAL);
    vltest::ResultDoc d = read_ex();
    EXPECT_EQ(d.status, "error");
    EXPECT_EQ(d.bytes > 0, c.credited) << d.bytes;
    ASSERT_GT(d.download_ms, 0);
    const double bound = static_cast<double>(d.bytes) * 8 / (d.download_ms * 1000.0);
    EXPECT_LE(d.download, bound * (1 + 1e-9)) << velomet_result_json();
    EXPECT_LE(d.download_phase, bound * (1 + 1e-9)) << velomet_result_json();
  }
}

// `size` bytes that end where an inaccessible page begins; `at` is null when mapping failed.
struct GuardedTail {
  explicit GuardedTail(size_t size) : page(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void *m = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    map = static_cast<char *>(m);
    if (mprotect(map + page, page, PROT_NONE) == 0) at = map + page - size;
  }
  ~GuardedTail() {
    if (map) munmap(map, 2 * page);
  }
  GuardedTail(const GuardedTail &) = delete;
  GuardedTail &operator=(const GuardedTail &) = delete;
  size_t page;
  char *map = nullptr;
  char *at = nullptr;
};

}  // namespace

// Options version 2: the call's own callback gets every report with its user pointer, and the
// callback of velomet_set_tick gets none; a version-1 struct (it ends with stable_stop) and a
// version-2 one (it ends at progress_user) still run as before.
TEST_F(RunEx, ProgressBelongsToTheCall) {
  struct Own {
    std::vector<std::string> steps;
    static void cb(void *user, const char *phase, int percent, double) {
      static_cast<Own *>(user)->steps.push_back(std::string(phase) + " " + std::to_string(percent));
    }
  } own;
  serve(2);
  velomet_options o = fixed(1);
  o.progress = &Own::cb;
  o.progress_user = &own;
  Recorder::get().clear();
  ASSERT_EQ(velomet_run_ex(&o), 0) << velomet_last_error();
  EXPECT_TRUE(Recorder::get().reports().empty());
  ASSERT_FALSE(own.steps.empty());
  EXPECT_EQ(own.steps.front(), "resolving 0");
  EXPECT_EQ(own.steps.back(), "complete 100");

  // A version-1 caller's struct ends with stable_stop, wherever the ABI puts it. It sits at
  // the end of a page followed by one that cannot be touched, so a read or write past it
  // faults in every build, sanitized or not.
  constexpr size_t kV1End = offsetof(velomet_options, stable_stop) + sizeof(int);
  GuardedTail tail(kV1End);
  ASSERT_TRUE(tail.at) << strerror(errno);
  auto *v1 = reinterpret_cast<velomet_options *>(tail.at);
  memset(tail.at, 0x5a, kV1End);
  ASSERT_EQ(velomet_options_init(v1, 1), 0);
  EXPECT_EQ(v1->version, 1u);
  EXPECT_EQ(v1->connections, VELOMET_DEFAULT_CONNECTIONS);
  EXPECT_EQ(v1->stable_stop, 1);
  velomet_options full = fixed(1);
  full.version = 1;
  memcpy(tail.at, &full, kV1End);
  serve(2);
  Recorder::get().clear();
  EXPECT_EQ(velomet_run_ex(v1), 0) << velomet_last_error();
  EXPECT_EQ(Recorder::get().steps().back(), "complete 100");

  // A version-2 caller's struct ends at progress_user: init writes no byte past it, and a run
  // reads none (ASan's build sees a read past the buffer).
  const size_t v2_size = offsetof(velomet_options, progress_user) + sizeof(void *);
  static_assert(offsetof(velomet_options, ca_path) >= v2_size, "version 2 layout");
  std::vector<unsigned char> v2(v2_size + 8, 0xa5);
  ASSERT_EQ(velomet_options_init(reinterpret_cast<velomet_options *>(v2.data()), 2), 0);
  EXPECT_EQ(std::vector<unsigned char>(v2.begin() + v2_size, v2.end()),
            std::vector<unsigned char>(8, 0xa5));
  v2.resize(v2_size);
  velomet_options v2_full = fixed(1);
  v2_full.version = 2;
  own.steps.clear();
  v2_full.progress = &Own::cb;
  v2_full.progress_user = &own;
  memcpy(v2.data(), &v2_full, v2.size());
  serve(2);
  Recorder::get().clear();
  EXPECT_EQ(velomet_run_ex(reinterpret_cast<const velomet_options *>(v2.data())), 0)
      << velomet_last_error();
  EXPECT_TRUE(Recorder::get().reports().empty());
  ASSERT_FALSE(own.steps.empty());
  EXPECT_EQ(own.steps.back(), "complete 100");
  // It ends before responsiveness, which stays off: no member of it.
  for (const std::string &k : read_ex().keys)
    EXPECT_EQ(k.rfind("responsiveness", 0), std::string::npos) << k;
}

namespace {

const std::vector<std::string> kResponsivenessKeys = {
    "responsiveness_rpm",    "responsiveness_foreign_rpm", "responsiveness_loaded_rpm",
    "responsiveness_class",  "responsiveness_confidence",  "responsiveness_tcp_ms",
    "responsiveness_tls_ms", "responsiveness_http_ms",     "responsiveness_self_ms",
    "responsiveness_probes"};

bool has_key(const vltest::ResultDoc &d, const std::string &k) {
  return std::find(d.keys.begin(), d.keys.end(), k) != d.keys.end();
}

// The grade is there exactly when latency under load was measured, and is that of loaded
// minus idle latency. Responsiveness off (the default, or 0 set by hand) adds no request and no
// member: the service sees only the idle probe's five small requests.
TEST_F(RunEx, GradeWithLoadedLatencyAndNothingOfResponsivenessWhenOff) {
  struct Case {
    const char *name;
    bool loaded_latency;
    int responsiveness;
  };
  for (const Case &c : {Case{"loaded, default", true, -1}, Case{"idle only, off", false, 0}}) {
    SCOPED_TRACE(c.name);
    serve(3);
    svc().clear_log();
    velomet_options o = fixed(2);
    o.loaded_latency = c.loaded_latency;
    if (c.responsiveness >= 0) o.responsiveness = c.responsiveness;
    ASSERT_EQ(velomet_run_ex(&o), 0) << velomet_last_error();
    vltest::ResultDoc d = read_ex();
    EXPECT_EQ(has_key(d, "bufferbloat_grade"), c.loaded_latency);
    if (c.loaded_latency) {
      ASSERT_GT(d.loaded_samples, 0);
      velomet::JsonDoc doc(yyjson_read(velomet_result_json(), strlen(velomet_result_json()), 0));
      const char *grade =
          yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(doc.get()), "bufferbloat_grade"));
      ASSERT_NE(grade, nullptr);
      EXPECT_STREQ(grade, vl_grade_name(vl_bufferbloat_grade(d.loaded_ping - d.ping)));
    }
    for (const std::string &k : kResponsivenessKeys) EXPECT_FALSE(has_key(d, k)) << k;
    // Small requests on the loaded prober's connection come on top of the idle five; none on a
    // connection of their own each.
    const std::vector<LogEntry> small = vltest::probes(svc());
    if (!c.loaded_latency) {
      EXPECT_EQ(small.size(), static_cast<size_t>(velomet::kProbeCount));
    }
    EXPECT_LE(ports(small).size(), 2u) << small.size();
  }
}

// With responsiveness on: the members at the end, an RPM that is the mean of its parts and of
// the class it names, and foreign probes each on a new connection, counted, to every target,
// costing well under 5% of the download's bytes.
TEST_F(RunEx, ResponsivenessMeasuredWithItsProbes) {
  // Also with the load on worker threads: the self probes read the sockets they open.
  for (const int threads : {1, 3}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    serve(3);
    svc().clear_log();
    velomet_options o = defaults();
    o.min_seconds = 2;
    o.max_seconds = 8;
    o.loaded_latency = 0;
    o.responsiveness = 1;
    o.threads = threads;
    const int handshakes_before = svc().handshakes();
    ASSERT_EQ(velomet_run_ex(&o), 0) << velomet_last_error();
    vltest::ResultDoc d = read_ex();
    ASSERT_GE(d.keys.size(), kResponsivenessKeys.size());
    EXPECT_EQ(std::vector<std::string>(d.keys.end() - kResponsivenessKeys.size(), d.keys.end()),
              kResponsivenessKeys);
    velomet::JsonDoc doc(yyjson_read(velomet_result_json(), strlen(velomet_result_json()), 0));
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    auto real = [&](const char *k) { return yyjson_get_real(yyjson_obj_get(root, k)); };
    auto text = [&](const char *k) {
      const char *v = yyjson_get_str(yyjson_obj_get(root, k));
      return std::string(v ? v : "");
    };
    const double rpm = real("responsiveness_rpm"), foreign = real("responsiveness_foreign_rpm"),
                 loaded = real("responsiveness_loaded_rpm");
    EXPECT_GT(foreign, 0.0);
    EXPECT_GT(loaded, 0.0);
    EXPECT_NEAR(rpm, (foreign + loaded) / 2, 1e-6 * rpm);
    // Loopback: every time is well under a second, and the self RTT is the load's own.
    for (const char *k : {"responsiveness_tcp_ms", "responsiveness_tls_ms",
                          "responsiveness_http_ms", "responsiveness_self_ms"}) {
      EXPECT_GT(real(k), 0.0) << k;
      EXPECT_LT(real(k), 1000.0) << k;
    }
    EXPECT_NEAR(loaded, 60000.0 / real("responsiveness_self_ms"), 1e-6 * loaded);
    EXPECT_EQ(text("responsiveness_class"), vl_rpm_class_name(vl_rpm_class(rpm)));
    const std::string confidence = text("responsiveness_confidence");
    EXPECT_TRUE(confidence == "low" || confidence == "medium" || confidence == "high")
        << confidence;

    const int probes =
        static_cast<int>(yyjson_get_sint(yyjson_obj_get(root, "responsiveness_probes")));
    const std::vector<LogEntry> small = vltest::probes(svc());
    ASSERT_GT(small.size(), static_cast<size_t>(velomet::kProbeCount));
    const std::vector<LogEntry> foreign_log(small.begin() + velomet::kProbeCount, small.end());
    // A probe cut off by the phase's end may not have reached the service.
    EXPECT_GE(probes, static_cast<int>(foreign_log.size()));
    EXPECT_LE(probes, static_cast<int>(foreign_log.size()) + 1);
    // At most 10 a second over the phase.
    EXPECT_LE(probes, static_cast<int>(d.download_ms / 100) + 1);
    // Each on a connection of its own: no two share one, nor any with a download. (The
    // service's own count of TLS connections, not the client's port: a busy machine can give
    // a closed probe's port to the next one.)
    std::set<int> seen;
    for (const LogEntry &e : foreign_log) seen.insert(e.connection);
    EXPECT_EQ(seen.size(), foreign_log.size());
    for (const LogEntry &e : vltest::downloads(svc()))
      EXPECT_EQ(seen.count(e.connection), 0u) << e.connection;
    std::set<std::string> paths;
    for (const LogEntry &e : foreign_log) paths.insert(e.path);
    EXPECT_EQ(paths.size(), 3u) << "the targets in turn";
    EXPECT_GE(svc().handshakes() - handshakes_before, static_cast<int>(foreign_log.size()));
    // Each probe's cost on the wire: its answer and, generously, a full handshake.
    uint64_t cost = 0;
    for (const LogEntry &e : foreign_log) cost += e.bytes_sent + 8192;
    EXPECT_LT(static_cast<double>(cost), 0.05 * static_cast<double>(d.bytes));
  }
}

}  // namespace
