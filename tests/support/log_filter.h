// Filters over the fake service's request log: target requests by the range they asked for.
#ifndef VELOMET_TESTS_SUPPORT_LOG_FILTER_H_
#define VELOMET_TESTS_SUPPORT_LOG_FILTER_H_

#include <string>
#include <vector>

#include "endpoints.h"
#include "fake_service.h"

namespace vltest {

// Entries of `log` whose Range header is "bytes=" + `range`.
inline std::vector<fakesvc::LogEntry> with_range(const std::vector<fakesvc::LogEntry> &log,
                                                 const std::string &range) {
  std::vector<fakesvc::LogEntry> out;
  for (const fakesvc::LogEntry &e : log) {
    if (e.range == "bytes=" + range) out.push_back(e);
  }
  return out;
}

// Download transfers and latency probes the service saw, told apart by their ranges.
inline std::vector<fakesvc::LogEntry> downloads(const fakesvc::FakeService &svc) {
  return with_range(svc.log("/t/"), velomet::kDownloadRange);
}
inline std::vector<fakesvc::LogEntry> probes(const fakesvc::FakeService &svc) {
  return with_range(svc.log("/t/"), velomet::kProbeRange);
}

}  // namespace vltest

#endif  // VELOMET_TESTS_SUPPORT_LOG_FILTER_H_
