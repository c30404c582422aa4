// The stored result document read back by a JSON parser, for tests that check what a run or the
// result writer left behind.
#ifndef VELOMET_TESTS_SUPPORT_RESULT_DOC_H_
#define VELOMET_TESTS_SUPPORT_RESULT_DOC_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vltest {

struct ResultServer {
  std::string city, country;
};
inline bool operator==(const ResultServer &a, const ResultServer &b) {
  return a.city == b.city && a.country == b.country;
}

struct ResultDoc {
  std::vector<std::string> keys;  // top-level member names, in document order

  std::string engine, status;
  double download = -1, ping = -1, jitter = -1;
  int64_t duration = -1;
  std::string ip, isp, asn, city, country;
  int targets = -1;

  // velomet_run_ex's members; `extended` is false when the document has none of them.
  bool extended = false;
  double download_phase = -1;
  uint64_t bytes = 0;
  int64_t download_ms = -1;
  double loaded_ping = -1, loaded_jitter = -1;
  int loaded_samples = -1;
  std::string stop;
  int connections = -1;
  std::vector<ResultServer> servers;
  std::string timestamp;
  bool error = false;  // "error" is an object, not null
  std::string error_code, error_message;
  bool client_limited = false;
  // "loaded_samples_ms": [ms after the run's start, latency in ms] each.
  std::vector<std::pair<int64_t, double>> listed;
};

// Member names of velomet_run's document and of the ones velomet_run_ex adds, in order.
extern const std::vector<std::string> kRunKeys;
extern const std::vector<std::string> kExtendedKeys;

// Empty unless `text` is an object with every member of velomet_run's document, each of its
// type (reals written as reals), and either none or all of velomet_run_ex's members.
std::optional<ResultDoc> parse_result(const std::string &text);
// The document velomet_result_json() holds now.
std::optional<ResultDoc> read_result();

}  // namespace vltest

#endif  // VELOMET_TESTS_SUPPORT_RESULT_DOC_H_
