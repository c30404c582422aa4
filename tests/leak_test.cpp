// Dozens of runs in one process, good ones and every kind of failure mixed: each returns and
// stores its document, and neither resident memory nor open descriptors grow from run to run.
// The sanitizer build runs this under the leak checker, which reports at exit.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "last_error.h"
#include "proc_self.h"
#include "result_doc.h"
#include "seam.h"
#include "service_fixture.h"

using namespace velomet;
using fakesvc::FakeService;
using fakesvc::paced;
using fakesvc::TargetBehaviour;
using vltest::Recorder;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer keeps freed memory in quarantine, so resident size says nothing there.
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif

void cancel_at_download(const char *phase, int percent, double mbps) {
  Recorder::tick(phase, percent, mbps);
  if (strcmp(phase, "download") == 0) velomet_cancel();
}

struct Scenario {
  const char *name;
  std::function<void(FakeService &)> setup;
  velomet_tick_fn tick;
  int result;
  const char *status;
  int targets;
  const char *error;  // exact, or a prefix when it ends in a space
};

std::vector<Scenario> scenarios() {
  auto serve = [](FakeService &s, int n, const TargetBehaviour &b) {
    for (int i = 0; i < n; i++) s.set_target(i, b);
    s.set_api_answer(fakesvc::kDefaultToken, s.accept_answer(n));
  };
  TargetBehaviour not_found = paced();
  not_found.status = 404;
  TargetBehaviour refused;
  refused.refuse = true;
  TargetBehaviour cut = paced();
  cut.close_after_bytes = 512 * 1024;
  return {
      {"good", [=](FakeService &s) { serve(s, 2, paced()); }, Recorder::tick, 0, "complete", 2, ""},
      {"refused tokens",
       [](FakeService &s) {
         s.set_api_answer(fakesvc::kScrapedToken, FakeService::refuse_answer(401));
       },
       Recorder::tick, -1, "error", 0, "Open Connect API rejected both default and scraped token"},
      {"error pages", [=](FakeService &s) { serve(s, 2, not_found); }, Recorder::tick, -1, "error",
       2, "Ping phase: all 5 probe requests failed [HTTP 404]"},
      {"refused targets", [=](FakeService &s) { serve(s, 3, refused); }, Recorder::tick, -1,
       "error", 3, "Ping phase: all 5 probe requests failed [Couldn't connect to server]"},
      {"cancel mid-run", [=](FakeService &s) { serve(s, 2, paced()); }, cancel_at_download, -1,
       "cancelled", 2, "Cancelled by user"},
      {"answer cut mid-body",
       [](FakeService &s) {
         fakesvc::ApiAnswer a = s.accept_answer(2);
         a.close_mid_body = true;
         s.set_api_answer(fakesvc::kDefaultToken, a);
       },
       Recorder::tick, -1, "error", 0, "HTTP fetch of "},
      {"target bodies cut mid-body", [=](FakeService &s) { serve(s, 1, cut); }, Recorder::tick, 0,
       "complete", 1, ""},
  };
}

class Leak : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = fakesvc::make_pki(dir_.path());
    ASSERT_EQ(velomet_init(), 0);
  }
  void TearDown() override {
    velomet_set_tick(nullptr);
    vl_set_service_override(nullptr, nullptr, nullptr);
    velomet_cleanup();
  }

  // One run against a service of its own, stopped before returning so that none of its
  // connections or threads remain.
  void run(const Scenario &sc) {
    SCOPED_TRACE(sc.name);
    const std::string before = velomet_result_json();
    {
      FakeService svc(pki_);
      sc.setup(svc);
      vl_set_service_override(svc.host_port().c_str(), svc.host_port().c_str(),
                              pki_.ca_file.c_str());
      Recorder::get().clear();
      velomet_set_tick(sc.tick);
      EXPECT_EQ(velomet_run(1), sc.result);
      velomet_set_tick(nullptr);
      svc.stop();
    }
    const std::string error = velomet_last_error();
    const size_t n = strlen(sc.error);
    if (n > 0 && sc.error[n - 1] == ' ') {
      EXPECT_TRUE(vltest::LastErrorStartsWith(sc.error));
    } else {
      EXPECT_EQ(error, sc.error);
    }
    EXPECT_NE(before, velomet_result_json());
    const std::optional<vltest::ResultDoc> d = vltest::read_result();
    ASSERT_TRUE(d) << velomet_result_json();
    EXPECT_EQ(d->status, sc.status);
    EXPECT_EQ(d->targets, sc.targets);
    const std::vector<std::string> steps = Recorder::get().steps();
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), std::string(sc.status) + (sc.result == 0 ? " 100" : " 0"));
    runs_++;
  }

  fakesvc::TempDir dir_;
  fakesvc::Pki pki_;
  int runs_ = 0;
};

TEST_F(Leak, RepeatedRunsKeepMemoryAndDescriptors) {
  const std::vector<Scenario> all = scenarios();
  for (const Scenario &sc : all) run(sc);  // warm-up: caches and allocator pools fill up
  for (const Scenario &sc : all) run(sc);
  const long rss_start = vltest::proc_status_kib("VmRSS");
  const int fds_start = vltest::open_fds();

  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; round++) {
    // Rotated, so that each scenario follows a different one in every round.
    for (size_t i = 0; i < all.size(); i++) run(all[(i + round) % all.size()]);
  }
  const long rss_end = vltest::proc_status_kib("VmRSS");
  const int fds_end = vltest::open_fds();

  EXPECT_EQ(runs_, static_cast<int>(all.size()) * (kRounds + 2));
  EXPECT_LE(fds_end, fds_start + 2) << fds_start << " descriptors before, " << fds_end << " after";
  const long growth_kib = rss_end - rss_start;
  RecordProperty("rss_growth_kib", std::to_string(growth_kib));
  if (kMeasureMemory) {
    EXPECT_LT(growth_kib, 8 * 1024) << rss_start << " KiB before, " << rss_end << " KiB after";
  }
}

}  // namespace
