// Process state and the control functions: load-time defaults, init, cleanup, last error and
// its code.
#include "state.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "seam.h"
#include "velomet_version.h"

using namespace velomet;

namespace {

const char kIdle[] =
    "{\"engine\":\"" VELOMET_WEB_HOST
    "\",\"download_mbps\":0.00,\"ping_ms\":0.00,\"jitter_ms\":0.00,"
    "\"duration_ms\":0,\"client\":{\"ip\":\"\",\"isp\":\"\",\"asn\":\"\",\"city\":\"\","
    "\"country\":\"\"},\"target_count\":0,\"status\":\"idle\"}";

CURLcode failing_global_init(long) { return CURLE_FAILED_INIT; }

// Declared first: gtest runs the tests of a file in order, so this sees the load-time state.
TEST(State, BeforeAnyCall) {
  EXPECT_STREQ(velomet_result_json(), kIdle);
  EXPECT_STREQ(velomet_last_error(), "");
  EXPECT_EQ(velomet_last_error_code(), VELOMET_ERR_NONE);
  EXPECT_STREQ(velomet_version(), VELOMET_VERSION_STRING);
  EXPECT_EQ(g_initialized, 0);
  EXPECT_EQ(g_tick_cb, nullptr);
  EXPECT_EQ(g_cancel_flag.load(), 0);
}

TEST(State, InitClearsCancelAndErrorAndCleanupKeepsTexts) {
  velomet_cancel();
  set_last_error(VELOMET_ERR_NETWORK, "old %d", 1);
  ASSERT_EQ(velomet_init(), 0);
  EXPECT_EQ(g_initialized, 1);
  EXPECT_EQ(g_cancel_flag.load(), 0);
  EXPECT_STREQ(velomet_last_error(), "");
  EXPECT_EQ(velomet_last_error_code(), VELOMET_ERR_NONE);
  EXPECT_STREQ(velomet_version(), VELOMET_VERSION_STRING);

  set_last_error(VELOMET_ERR_ANSWER, "kept");
  velomet_cleanup();
  EXPECT_EQ(g_initialized, 0);
  EXPECT_STREQ(velomet_last_error(), "kept");
  EXPECT_EQ(velomet_last_error_code(), VELOMET_ERR_ANSWER);
  EXPECT_STREQ(velomet_result_json(), kIdle);
  EXPECT_STREQ(velomet_version(), VELOMET_VERSION_STRING);
}

TEST(State, FailedGlobalInitLeavesFlags) {
  ASSERT_EQ(velomet_init(), 0);
  velomet_cancel();
  g_curl_global_init = failing_global_init;
  EXPECT_EQ(velomet_init(), -1);
  g_curl_global_init = curl_global_init;
  EXPECT_STREQ(velomet_last_error(), "curl_global_init failed");
  EXPECT_EQ(velomet_last_error_code(), VELOMET_ERR_INIT);
  // The failure is this thread's alone: another reads the process's last run (none yet).
  std::string other = "unset";
  std::thread([&] { other = velomet_last_error(); }).join();
  EXPECT_EQ(other, "");
  EXPECT_STREQ(velomet_result_json(), kIdle);
  EXPECT_EQ(g_initialized, 1);
  EXPECT_EQ(g_cancel_flag.load(), 1);
  velomet_cleanup();
  g_cancel_flag = 0;
}

// Each step writes the last error and reads back the message and code; an empty message is
// always VELOMET_ERR_NONE, whatever code it was written with.
TEST(State, LastErrorIsCutAndTheLastMessageWins) {
  const std::string longer(700, 'x');
  struct Step {
    const char *name;
    int code;
    const char *format;
    const char *arg;  // null: clear_last_error()
    std::string message;
    int want_code;
  } const steps[] = {
      {"cut to 511 bytes", VELOMET_ERR_ANSWER, "%s", longer.c_str(), std::string(511, 'x'),
       VELOMET_ERR_ANSWER},
      {"formatted", VELOMET_ERR_TLS, "second %s", "message", "second message", VELOMET_ERR_TLS},
      {"empty text", VELOMET_ERR_NETWORK, "%s", "", "", VELOMET_ERR_NONE},
      {"written again", VELOMET_ERR_REFUSED, "%s", "refused", "refused", VELOMET_ERR_REFUSED},
      {"cleared", 0, nullptr, nullptr, "", VELOMET_ERR_NONE},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    if (s.arg) {
      set_last_error(s.code, s.format, s.arg);
    } else {
      clear_last_error();
    }
    EXPECT_EQ(std::string(velomet_last_error()), s.message);
    EXPECT_EQ(velomet_last_error_code(), s.want_code);
    EXPECT_EQ(vl_last_error_code(), s.want_code);
  }
}

// A thread's texts stay after it exits, unchanged while up to 16 later threads come and go, and
// threads made one after another share a bounded set of records.
TEST(State, ThreadRecordsOutliveTheirThreadsAndAreReusedLate) {
  const char *first = nullptr;
  std::thread([&] {
    set_last_error(VELOMET_ERR_ANSWER, "thread %d", 0);
    first = velomet_last_error();
  }).join();
  std::set<const char *> records{first};
  for (int i = 1; i <= 16; i++) {
    std::thread([&] {
      set_last_error(VELOMET_ERR_ANSWER, "thread %d", i);
      records.insert(velomet_last_error());
    }).join();
    ASSERT_STREQ(first, "thread 0") << "after thread " << i;
  }
  for (int i = 17; i < 100; i++) {
    std::thread([&] {
      const char *mine = velomet_last_error();
      EXPECT_STREQ(mine, "");  // a reused record starts afresh: the process's last run (none)
      records.insert(mine);
    }).join();
  }
  EXPECT_EQ(records.size(), size_t{17});
}

void tick_a(const char *, int, double) {}

TEST(State, SetTickStoresAndRemoves) {
  velomet_set_tick(tick_a);
  EXPECT_EQ(vl_current_tick(), &tick_a);
  velomet_set_tick(nullptr);
  EXPECT_EQ(vl_current_tick(), nullptr);
}

}  // namespace
