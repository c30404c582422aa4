// Shared pieces of the benchmarks: the fake service in a child process, run results, clocks and
// small statistics. Benchmarks print figures; none of them asserts a timing.
#ifndef VELOMET_BENCH_UTIL_H
#define VELOMET_BENCH_UTIL_H

#include <curl/curl.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_service.h"
#include "velomet.h"

namespace vbench {

// One fake service as the client sees it.
struct Endpoint {
  std::string host_port;  // "127.0.0.1:PORT"
  std::string ca_file;
};

// Builds the services a child process hosts, all with the one test CA in `pki`.
using Services = std::vector<std::unique_ptr<fakesvc::FakeService>>;
using BuildFn = std::function<Services(const fakesvc::Pki &pki)>;
// Answers one question line of the parent in the child (which holds the services and their
// logs) with one line.
using AskFn = std::function<std::string(Services &services, const std::string &question)>;

// A fake service in its own process, so its CPU time and memory are not the client's. Stopped
// on destruction; the child also ends on its own after `max_seconds` or when this process dies.
class FakeChild {
 public:
  FakeChild() = default;
  ~FakeChild();
  FakeChild(const FakeChild &) = delete;
  FakeChild &operator=(const FakeChild &) = delete;

  // Forks; the child builds its services with `build`. Call while this process has no other
  // threads. Throws on failure.
  void fork_services(const BuildFn &build, int max_seconds, const AskFn &ask = nullptr);
  // Sends `question` to the child's AskFn and returns its answer ("" on failure, bounded).
  std::string ask(const std::string &question);
  // Runs the velomet-fake-service program with `args` (after --listen and --dir). Throws on
  // failure.
  void spawn_program(const std::string &program, const std::vector<std::string> &args,
                     int max_seconds);
  void stop();

  const std::vector<Endpoint> &endpoints() const { return endpoints_; }
  const Endpoint &endpoint(size_t i = 0) const { return endpoints_.at(i); }
  pid_t pid() const { return pid_; }

 private:
  std::unique_ptr<fakesvc::TempDir> dir_;
  std::vector<Endpoint> endpoints_;
  pid_t pid_ = -1;
  int control_fd_ = -1;  // the child ends when this closes; also carries questions
  int answer_fd_ = -1;
};

// Points the library at `ep` (web host, API host and CA).
void use(const Endpoint &ep);

// A plain libcurl GET of `range` ("first-last") of `url`, verification on with `ca_file` the
// only trust, no proxy, its body handed to `write` with `data`; libcurl's defaults otherwise.
// The caller owns the handle and bounds the transfer as its loop needs.
CURL *raw_range_transfer(const std::string &url, const std::string &ca_file,
                         const std::string &range, curl_write_callback write, void *data);
// The same for target `target`'s 25 MB range at `ep`, each transfer bounded to 30 s: the
// reference loops' one transfer.
CURL *raw_range_transfer(const Endpoint &ep, int target, curl_write_callback write, void *data);
// The library's test seam, declared here so that the benchmarks also build against older
// engines whose internal headers differ.
void set_service(const std::string &web, const std::string &api, const std::string &ca_file);

// What one velomet_run gave, with the moments the progress reports showed.
struct RunResult {
  int rc = -1;
  std::string status;
  double download_mbps = 0, ping_ms = 0, jitter_ms = 0;
  double wall_s = 0;          // the whole velomet_run call
  double download_start = 0;  // now_s() of the first "download" report
  double download_s = 0;      // first "download" report to the final report
  double download_cpu_s = 0;  // process CPU time over the same span
  std::string error;
};

// One velomet_run(seconds) with a recording progress callback.
RunResult run_once(int seconds);

double now_s();  // monotonic
double process_cpu_s();

double median(std::vector<double> v);
double min_of(const std::vector<double> &v);
double max_of(const std::vector<double> &v);

// "--name VALUE" style options with defaults; "--quick" is a flag.
struct Args {
  Args(int argc, char **argv);
  bool quick = false;
  int get_int(const std::string &name, int fallback) const;
  std::string get(const std::string &name, const std::string &fallback) const;

 private:
  std::vector<std::string> argv_;
};

// Number of online CPUs and a one-line machine note for the output.
int cores();
std::string machine_note();

}  // namespace vbench

#endif  // VELOMET_BENCH_UTIL_H
