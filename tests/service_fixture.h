// A fake service on loopback with a fresh test CA, the library pointed at it, and a recorder
// for progress reports. Shared by the tests that go over the network.
#ifndef VELOMET_TESTS_SERVICE_FIXTURE_H
#define VELOMET_TESTS_SERVICE_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "endpoints.h"
#include "fake_service.h"
#include "seam.h"
#include "state.h"
#include "velomet.h"

namespace vltest {

// velomet_run_ex's options for a download phase of `seconds` fixed: no stable stop, no latency
// under load.
inline velomet_options fixed(int seconds) {
  velomet_options o;
  EXPECT_EQ(velomet_options_init(&o, VELOMET_OPTIONS_VERSION), 0);
  o.min_seconds = o.max_seconds = seconds;
  o.stable_stop = 0;
  o.loaded_latency = 0;
  return o;
}

struct Report {
  std::string phase;
  int percent;
  double mbps;
};

// Progress reports of the current test; the callback type has no user data, so one global.
class Recorder {
 public:
  static Recorder &get() {
    static Recorder r;
    return r;
  }
  static void tick(const char *phase, int percent, double mbps) {
    Recorder &r = get();
    std::lock_guard<std::mutex> hold(r.mu_);
    r.reports_.push_back({phase, percent, mbps});
  }
  std::vector<Report> reports() {
    std::lock_guard<std::mutex> hold(mu_);
    return reports_;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mu_);
    reports_.clear();
  }
  // "phase percent" of every report, for comparing whole sequences.
  std::vector<std::string> steps(const std::string &phase = "") {
    std::vector<std::string> out;
    for (const Report &r : reports()) {
      if (phase.empty() || r.phase == phase)
        out.push_back(r.phase + " " + std::to_string(r.percent));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Report> reports_;
};

// Whether the download phase pipelines its ranges (velomet::g_pipelining), for the guard's life.
class Pipelining {
 public:
  explicit Pipelining(bool on) : was_(velomet::g_pipelining) { velomet::g_pipelining = on; }
  ~Pipelining() { velomet::g_pipelining = was_; }
  Pipelining(const Pipelining &) = delete;
  Pipelining &operator=(const Pipelining &) = delete;

 private:
  bool was_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = fakesvc::make_pki(dir_.path());
    svc_ = std::make_unique<fakesvc::FakeService>(pki_);
    use(*svc_, pki_.ca_file);
    ASSERT_EQ(velomet_init(), 0);
    Recorder::get().clear();
    velomet_set_tick(&Recorder::tick);
  }
  void TearDown() override {
    velomet_set_tick(nullptr);
    if (svc_) svc_->stop();
    velomet::vl_set_service_override(nullptr, nullptr, nullptr);
    velomet_cleanup();
  }
  static void use(const fakesvc::FakeService &svc, const std::string &ca) {
    velomet::vl_set_service_override(svc.host_port().c_str(), svc.host_port().c_str(), ca.c_str());
  }
  std::string api_url(const std::string &token) const {
    return svc_->base_url() + fakesvc::kApiPath + "?https=true&token=" + token + "&urlCount=5";
  }
  fakesvc::FakeService &svc() { return *svc_; }

  fakesvc::TempDir dir_;
  fakesvc::Pki pki_;
  std::unique_ptr<fakesvc::FakeService> svc_;
};

}  // namespace vltest

#endif  // VELOMET_TESTS_SERVICE_FIXTURE_H
