// Process state and the control functions: load-time defaults, init, cleanup, last error.
#include <gtest/gtest.h>

#include <string>

#include "velomet_internal.h"

using namespace velomet;

namespace {

const char kIdle[] =
    "{\"engine\":\"fast.com\",\"download_mbps\":0.00,\"ping_ms\":0.00,\"jitter_ms\":0.00,"
    "\"duration_ms\":0,\"client\":{\"ip\":\"\",\"isp\":\"\",\"asn\":\"\",\"city\":\"\","
    "\"country\":\"\"},\"target_count\":0,\"status\":\"idle\"}";

CURLcode failing_global_init(long) { return CURLE_FAILED_INIT; }

// Declared first: gtest runs the tests of a file in order, so this sees the load-time state.
TEST(State, BeforeAnyCall) {
  EXPECT_STREQ(velomet_result_json(), kIdle);
  EXPECT_STREQ(velomet_last_error(), "");
  EXPECT_STREQ(velomet_version(), "1.0.0");
  EXPECT_EQ(g_initialized, 0);
  EXPECT_EQ(g_tick_cb, nullptr);
  EXPECT_EQ(g_cancel_flag.load(), 0);
}

TEST(State, InitClearsCancelAndErrorAndCleanupKeepsTexts) {
  velomet_cancel();
  set_last_error("old %d", 1);
  ASSERT_EQ(velomet_init(), 0);
  EXPECT_EQ(g_initialized, 1);
  EXPECT_EQ(g_cancel_flag.load(), 0);
  EXPECT_STREQ(velomet_last_error(), "");
  EXPECT_STREQ(velomet_version(), "1.0.0");

  set_last_error("kept");
  velomet_cleanup();
  EXPECT_EQ(g_initialized, 0);
  EXPECT_STREQ(velomet_last_error(), "kept");
  EXPECT_STREQ(velomet_result_json(), kIdle);
  EXPECT_STREQ(velomet_version(), "1.0.0");
}

TEST(State, FailedGlobalInitLeavesFlags) {
  ASSERT_EQ(velomet_init(), 0);
  velomet_cancel();
  g_curl_global_init = failing_global_init;
  EXPECT_EQ(velomet_init(), -1);
  g_curl_global_init = curl_global_init;
  EXPECT_STREQ(velomet_last_error(), "curl_global_init failed");
  EXPECT_EQ(g_initialized, 1);
  EXPECT_EQ(g_cancel_flag.load(), 1);
  velomet_cleanup();
  g_cancel_flag = 0;
}

TEST(State, LastErrorIsCutAndTheLastMessageWins) {
  std::string longer(700, 'x');
  set_last_error("%s", longer.c_str());
  EXPECT_EQ(std::string(velomet_last_error()), std::string(511, 'x'));
  set_last_error("second %s", "message");
  EXPECT_STREQ(velomet_last_error(), "second message");
  set_last_error("%s", "");
  EXPECT_STREQ(velomet_last_error(), "");
}

void tick_a(const char *, int, double) {}

TEST(State, SetTickStoresAndRemoves) {
  velomet_set_tick(tick_a);
  EXPECT_EQ(vl_current_tick(), &tick_a);
  velomet_set_tick(nullptr);
  EXPECT_EQ(vl_current_tick(), nullptr);
}

}  // namespace
