// Allocation failures during a run: whichever allocation of the run's thread fails, the run
// ends with status "error", code VELOMET_ERR_INTERNAL, one document and one final report, and
// the next run completes. The library's objects are linked into this program, so its
// operator new is the one below.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "result.h"
#include "result_doc.h"
#include "seam.h"
#include "service_fixture.h"

namespace {

// Only the thread that runs the measurement counts, outside the test's own progress callback:
// the fake service's threads and the recorder allocate as usual.
thread_local bool t_counting = false;
thread_local bool t_in_callback = false;
thread_local long t_count = 0;
thread_local long t_fail_at = 0;  // the allocation that fails, 0 for none
thread_local int t_failed = 0;
// The phase of the latest report (the library's static text), and the one at the failure.
thread_local const char *t_phase = "";
thread_local const char *t_failed_in = "";

bool fail_this_allocation() {
  if (!t_counting || t_in_callback) return false;
  if (++t_count != t_fail_at) return false;
  t_failed++;
  t_failed_in = t_phase;
  return true;
}

}  // namespace

void *operator new(size_t size) {
  if (fail_this_allocation()) throw std::bad_alloc();
  void *p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }

namespace {

using fakesvc::paced;
using vltest::Recorder;

void tick(const char *phase, int percent, double mbps) {
  t_in_callback = true;
  t_phase = phase;
  Recorder::tick(phase, percent, mbps);
  t_in_callback = false;
}

class OutOfMemory : public vltest::ServiceTest {
 protected:
  void SetUp() override {
    vltest::ServiceTest::SetUp();
    for (int i = 0; i < 2; i++) svc().set_target(i, paced());
    svc().set_api_answer(fakesvc::kDefaultToken, svc().accept_answer(2));
    velomet_set_tick(&tick);
  }
  // One run with the `fail_at`-th allocation of this thread failing (0: none).
  int run(bool extended, long fail_at) {
    velomet_options o;
    velomet_options_init(&o, VELOMET_OPTIONS_VERSION);
    o.min_seconds = o.max_seconds = 1;
    o.loaded_latency = 1;
    o.stable_stop = 1;
    t_phase = t_failed_in = "";
    t_count = 0;
    t_fail_at = fail_at;
    t_failed = 0;
    t_counting = true;
    const int rc = extended ? velomet_run_ex(&o) : velomet_run(1);
    t_counting = false;
    return rc;
  }
};

TEST_F(OutOfMemory, AnyFailedAllocationEndsTheRunWhole) {
  for (bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "velomet_run_ex" : "velomet_run");
    ASSERT_EQ(run(extended, 0), 0) << velomet_last_error();
    const long total = t_count;
    ASSERT_GT(total, 0);
    std::map<std::string, int> failed_in;  // phase of the last report before the failure
    // The download's allocations depend on its timing: a later run can make fewer.
    for (long n = 1; n <= total; n++) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      Recorder::get().clear();
      // A marker document: whatever the run stores replaces it.
      velomet::ResultFields marker;
      marker.duration_ms = -1;
      velomet::vl_emit_result(marker);
      const int rc = run(extended, n);
      if (t_failed == 0) continue;
      failed_in[t_failed_in]++;
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(velomet_last_error_code(), VELOMET_ERR_INTERNAL);
      EXPECT_STREQ(velomet_last_error(), "Out of memory");
      const std::string text = velomet_result_json();
      std::optional<vltest::ResultDoc> d = vltest::parse_result(text);
      ASSERT_TRUE(d) << text;
      EXPECT_GE(d->duration, 0);
      EXPECT_EQ(d->status, "error");
      EXPECT_EQ(d->extended, extended);
      if (extended) {
        EXPECT_EQ(d->error_code, "internal");
        EXPECT_EQ(d->error_message, "Out of memory");
      }
      int finals = 0;
      for (const vltest::Report &r : Recorder::get().reports()) {
        finals += r.phase == "error" || r.phase == "complete" || r.phase == "cancelled";
      }
      EXPECT_EQ(finals, 1);
      EXPECT_EQ(Recorder::get().steps().back(), "error 0");
    }
    // Allocations of the resolution (the answer's body) and of the download (its rate trace
    // and, with options, the latency prober) were reached; the probe makes none.
    EXPECT_GT(failed_in["resolving"], 0);
    EXPECT_GT(failed_in["download"] + failed_in["ping"], 0);
    // Nothing is left broken.
    Recorder::get().clear();
    EXPECT_EQ(run(extended, 0), 0) << velomet_last_error();
    EXPECT_EQ(Recorder::get().steps().back(), "complete 100");
  }
}

void *no_malloc(void *, size_t) { return nullptr; }
void *no_realloc(void *, void *, size_t, size_t) { return nullptr; }
void plain_free(void *, void *ptr) { std::free(ptr); }

// When yyjson cannot allocate while reading the service's answer, the run ends with "Out of
// memory" (not as an unusable answer, which would send it on to the token scrape), with one
// document and one final report.
TEST_F(OutOfMemory, AnAnswerThatCannotBeReadForWantOfMemory) {
  const yyjson_alc none = {no_malloc, no_realloc, plain_free, nullptr};
  for (bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "velomet_run_ex" : "velomet_run");
    Recorder::get().clear();
    velomet::g_parse_alc = &none;
    const int rc = run(extended, 0);
    velomet::g_parse_alc = nullptr;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(velomet_last_error_code(), VELOMET_ERR_INTERNAL);
    EXPECT_STREQ(velomet_last_error(), "Out of memory");
    std::optional<vltest::ResultDoc> d = vltest::read_result();
    ASSERT_TRUE(d) << velomet_result_json();
    EXPECT_EQ(d->status, "error");
    EXPECT_EQ(d->error_code, extended ? "internal" : "");
    EXPECT_EQ(Recorder::get().steps(), (std::vector<std::string>{"resolving 0", "error 0"}));
    // Only the API was asked: no scrape followed.
    for (const fakesvc::LogEntry &e : svc().log()) EXPECT_EQ(e.path, fakesvc::kApiPath);
  }
}

}  // namespace
