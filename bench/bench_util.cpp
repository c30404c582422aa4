/*
 * Runs fake services in a child process and measures the library against them. fork_services and
 * the child talk in newline-ended lines over two pipes: the child reports its ports and CA once,
 * then answers questions until the control pipe closes. spawn_program instead runs a separate
 * program and reads one listening line from its stdout. A benchmark takes an endpoint from either,
 * passes it to use, and calls run_once, which combines the library's result document with times
 * that record_tick stores in one shared, mutex-guarded record. The rest is option parsing, small
 * statistics and a description of the machine.
 */
#include "bench_util.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "velomet.h"

// src/seam_shim.cpp, linked in: it reaches the seam of the current and of a baseline engine.
extern "C" void velomet_testing_use_service(const char *web_host, const char *api_host,
                                            const char *ca_file);

namespace vbench {

namespace {

// Reads lines from `fd` until `done` says stop or `timeout_s` passes; false on timeout or EOF.
bool read_lines(int fd, double timeout_s, const std::function<bool(const std::string &)> &done) {
  // Bytes can arrive split or joined, so they collect here until a newline completes a line.
  // Anything buffered after the accepted line is dropped on return.
  std::string pending;
  const double deadline = now_s() + timeout_s;
  for (;;) {
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (done(line)) return true;
    }
    const double left = deadline - now_s();
    if (left <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    // The extra millisecond rounds up: with 0.4 ms left the cast gives 0, and poll would return at
    // once instead of waiting.
    const int r = poll(&pfd, 1, static_cast<int>(left * 1000) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
  }
}

// Continues after partial writes and interrupts. Any other error ends it silently, so callers
// learn of a lost peer only from a missing answer.
void write_all(int fd, const std::string &s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// The child hosts the services until the parent closes the control pipe or time runs out;
// each line the parent sends on it is a question for `ask`, answered on `answer_fd`.
[[noreturn]] void child_main(const BuildFn &build, const AskFn &ask, const std::string &dir,
                             int answer_fd, int control_fd, int max_seconds) {
  // The kernel kills this child when its parent dies, even if it is busy inside `ask`. Ignoring
  // SIGPIPE turns a write to a closed answer pipe into an error that write_all absorbs.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  signal(SIGPIPE, SIG_IGN);
  Services services;
  try {
    const fakesvc::Pki pki = fakesvc::make_pki(dir);
    services = build(pki);
    std::string msg;
    // The service lines must come before the ready line, because the parent stops reading at ready
    // and would miss later ports.
    for (const auto &s : services) msg += "service " + s->host_port() + "\n";
    msg += "ready " + pki.ca_file + "\n";
    write_all(answer_fd, msg);
  } catch (const std::exception &e) {
    write_all(answer_fd, std::string("error ") + e.what() + "\n");
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be flushed a second time.
    _exit(1);
  }
  const double deadline = now_s() + max_seconds;
  std::string pending;
  for (;;) {
    const double left = deadline - now_s();
    if (left <= 0) break;
    pollfd pfd{control_fd, POLLIN, 0};
    // Waits at most about one second at a time. A timeout or an interrupt just goes round again,
    // and the check above ends the loop at the deadline.
    const int r = poll(&pfd, 1, static_cast<int>(std::min(left, 1.0) * 1000) + 1);
    if (r <= 0) continue;
    char buf[512];
    const ssize_t n = read(control_fd, buf, sizeof buf);
    if (n <= 0) break;  // parent closed the pipe or died
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      const std::string question = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      std::string answer = ask ? ask(services, question) : "";
      // A newline inside an answer would look like the end of it and leave the remainder to be
      // taken for the next answer.
      for (char &c : answer)
        if (c == '\n') c = ' ';
      write_all(answer_fd, answer + "\n");
    }
  }
  for (auto &s : services) s->stop();
  services.clear();
  _exit(0);
}

// Times are now_s() values and CPU figures are seconds; -1 means the event has not been seen in
// the current run.
struct Recorded {
  std::mutex mu;
  double first_download = -1;
  double final_report = -1;
  double cpu_first_download = -1;
  double cpu_final = -1;
};

// The tick callback is a plain function without a context argument, so it and run_once meet
// through this single static.
Recorded &recorded() {
  static Recorded r;
  return r;
}

// Keeps the first "download" report but the latest final one, and samples CPU time at the same
// moments, so both spans cover the same phase.
void record_tick(const char *phase, int, double) {
  Recorded &r = recorded();
  const double t = now_s();
  std::lock_guard<std::mutex> hold(r.mu);
  if (std::strcmp(phase, "download") == 0) {
    if (r.first_download < 0) {
      r.first_download = t;
      r.cpu_first_download = process_cpu_s();
    }
  } else if (std::strcmp(phase, "complete") == 0 || std::strcmp(phase, "error") == 0 ||
             std::strcmp(phase, "cancelled") == 0) {
    r.final_report = t;
    r.cpu_final = process_cpu_s();
  }
}

}  // namespace

FakeChild::~FakeChild() { stop(); }

void FakeChild::fork_services(const BuildFn &build, int max_seconds, const AskFn &ask) {
  dir_ = std::make_unique<fakesvc::TempDir>("velomet-bench-");
  int ready[2], control[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(control, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // From here two processes run this code: the child enters child_main and never returns, while
  // the parent carries on below.
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(ready[0]);
    close(control[1]);
    child_main(build, ask, dir_->path(), ready[1], control[0], max_seconds);
  }
  // The parent must drop its copy of the write end, or read_lines would never see end of file when
  // the child dies early.
  close(ready[1]);
  close(control[0]);
  pid_ = pid;
  control_fd_ = control[1];
  std::vector<std::string> ports;
  std::string ca, error;
  const bool ok = read_lines(ready[0], 60, [&](const std::string &line) {
    if (line.rfind("service ", 0) == 0) ports.push_back(line.substr(8));
    if (line.rfind("ready ", 0) == 0) ca = line.substr(6);
    if (line.rfind("error ", 0) == 0) error = line.substr(6);
    return !ca.empty() || !error.empty();
  });
  // Stored before the check so that stop() also closes this descriptor when start-up failed.
  answer_fd_ = ready[0];
  if (!ok || ca.empty()) {
    stop();
    throw std::runtime_error("fake service child did not start: " + error);
  }
  for (const std::string &p : ports) endpoints_.push_back({p, ca});
}

void FakeChild::spawn_program(const std::string &program, const std::vector<std::string> &args,
                              int max_seconds) {
  dir_ = std::make_unique<fakesvc::TempDir>("velomet-bench-");
  std::vector<std::string> all = {program,
                                  "--listen",
                                  "127.0.0.1:0",
                                  "--dir",
                                  dir_->path(),
                                  "--max-seconds",
                                  std::to_string(max_seconds)};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // These pointers refer into the strings of `all`, which must stay unchanged until execv has used
  // them.
  for (std::string &a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The duplicate on stdout does not inherit close-on-exec, so it survives execv while the
    // original pipe descriptors close.
    dup2(out[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    // Reached only if execv failed. The exit closes the pipe, so the parent gets end of file
    // rather than waiting out its 60 s.
    _exit(127);
  }
  close(out[1]);
  pid_ = pid;
  std::string host_port, ca;
  const bool ok = read_lines(out[0], 60, [&](const std::string &line) {
    // "listening 127.0.0.1:PORT ca=PATH"
    std::istringstream in(line);
    std::string word, hp, cafield;
    in >> word >> hp >> cafield;
    if (word != "listening" || cafield.rfind("ca=", 0) != 0) return false;
    host_port = hp;
    ca = cafield.substr(3);
    return true;
  });
  close(out[0]);
  if (!ok) {
    stop();
    throw std::runtime_error("could not start " + program);
  }
  endpoints_.push_back({host_port, ca});
}

std::string FakeChild::ask(const std::string &question) {
  // A child from spawn_program has no control pipe, so asking it gives an empty answer.
  if (control_fd_ < 0 || answer_fd_ < 0) return "";
  // The question must not hold a newline, since the child would treat it as two questions and send
  // two answers.
  write_all(control_fd_, question + "\n");
  std::string answer;
  read_lines(answer_fd_, 30, [&](const std::string &line) {
    answer = line;
    return true;
  });
  return answer;
}

// Can be called repeatedly, as each descriptor and the pid are reset once released. The child gets
// SIGTERM and 10 s to end, then SIGKILL; waitpid reaps it either way, so no zombie is left.
void FakeChild::stop() {
  if (control_fd_ >= 0) {
    close(control_fd_);
    control_fd_ = -1;
  }
  if (answer_fd_ >= 0) {
    close(answer_fd_);
    answer_fd_ = -1;
  }
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    const double deadline = now_s() + 10;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (now_s() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }
  endpoints_.clear();
}

void use(const Endpoint &ep) { set_service(ep.host_port, ep.host_port, ep.ca_file); }

CURL *raw_range_transfer(const std::string &url, const std::string &ca_file,
                         const std::string &range, curl_write_callback write, void *data) {
  // libcurl copies the string options but keeps only the `data` pointer, so `data` must outlive
  // the transfer.
  CURL *h = curl_easy_init();
  if (!h) return nullptr;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, data);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  // Clears the default CA directory, which would otherwise add to the trust given by `ca_file`.
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  return h;
}

CURL *raw_range_transfer(const Endpoint &ep, int target, curl_write_callback write, void *data) {
  // Range ends are inclusive, so 0-24999999 is exactly 25,000,000 bytes.
  CURL *h = raw_range_transfer("https://" + ep.host_port + "/t/" + std::to_string(target),
                               ep.ca_file, "0-24999999", write, data);
  if (h) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
  return h;
}

void set_service(const std::string &web, const std::string &api, const std::string &ca_file) {
  velomet_testing_use_service(web.c_str(), api.c_str(), ca_file.c_str());
}

RunResult run_once(int seconds) {
  {
    // The lock ends with this block, before velomet_run, because record_tick takes the same mutex.
    std::lock_guard<std::mutex> hold(recorded().mu);
    recorded().first_download = recorded().final_report = -1;
    recorded().cpu_first_download = recorded().cpu_final = -1;
  }
  velomet_set_tick(&record_tick);
  RunResult r;
  const double t0 = now_s();
  r.rc = velomet_run(seconds);
  r.wall_s = now_s() - t0;
  velomet_set_tick(nullptr);
  r.error = velomet_last_error();
  {
    std::lock_guard<std::mutex> hold(recorded().mu);
    r.download_start = recorded().first_download;
    // Without both reports the span stays 0. A first report at 100.2 and a final one at 110.3 give
    // 10.1 s.
    if (recorded().first_download > 0 && recorded().final_report > 0)
      r.download_s = recorded().final_report - recorded().first_download;
    if (recorded().cpu_first_download >= 0 && recorded().cpu_final >= 0)
      r.download_cpu_s = recorded().cpu_final - recorded().cpu_first_download;
  }
  const char *text = velomet_result_json();
  // If the text does not parse, the figures keep their zero defaults and only rc and error
  // describe the run.
  yyjson_doc *doc = yyjson_read(text, std::strlen(text), 0);
  if (doc) {
    yyjson_val *root = yyjson_doc_get_root(doc);
    const char *status = yyjson_get_str(yyjson_obj_get(root, "status"));
    r.status = status ? status : "";
    r.download_mbps = yyjson_get_num(yyjson_obj_get(root, "download_mbps"));
    r.ping_ms = yyjson_get_num(yyjson_obj_get(root, "ping_ms"));
    r.jitter_ms = yyjson_get_num(yyjson_obj_get(root, "jitter_ms"));
    yyjson_doc_free(doc);
  }
  return r;
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// User plus system time of the whole process (the fake, when used, is another process).
double process_cpu_s() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const auto secs = [](const timeval &tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Takes a copy because it sorts. {3, 1, 2} gives 2, {1, 2, 3, 10} gives 2.5, and an empty list
// gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double min_of(const std::vector<double> &v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

double max_of(const std::vector<double> &v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

Args::Args(int argc, char **argv) : argv_(argv + 1, argv + argc) {
  quick = std::find(argv_.begin(), argv_.end(), "--quick") != argv_.end();
}

std::string Args::get(const std::string &name, const std::string &fallback) const {
  // The first match wins. The bound leaves room for a value, so a name that is the last argument
  // falls back.
  for (size_t i = 0; i + 1 < argv_.size(); i++)
    if (argv_[i] == "--" + name) return argv_[i + 1];
  return fallback;
}

int Args::get_int(const std::string &name, int fallback) const {
  const std::string v = get(name, "");
  // atoi yields 0 for text that does not start with a number, not the fallback.
  return v.empty() ? fallback : std::atoi(v.c_str());
}

int cores() {
  // The CPUs this process may run on (taskset, cgroup cpusets), not all that are online.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

std::string machine_note() {
  std::string model = "unknown CPU";
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      // Skips the colon and the space after it.
      if (colon != std::string::npos) model = line.substr(colon + 2);
      break;
    }
  }
  utsname u{};
  uname(&u);
  char date[32];
  const std::time_t t = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&t));
  // libcurl and its TLS library; the rest of curl_version() does not matter here.
  std::string curl = curl_version();
  // Finds the second space, so "libcurl/A TLS/B zlib/C" becomes "libcurl/A TLS/B". With no space
  // at all, npos + 1 wraps to 0 and nothing is cut.
  const size_t cut = curl.find(' ', curl.find(' ') + 1);
  if (cut != std::string::npos) curl.resize(cut);
  return std::string("# ") + date + ", " + std::to_string(cores()) + " cores (" + model +
         "), Linux " + u.release + ", " + curl;
}

}  // namespace vbench
