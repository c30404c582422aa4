// Fast start: how long a run takes to reach its first download byte, with a CA store the size
// of the system bundle, and what it spends on the way: resolution, the idle probe, TLS
// handshakes and CA bundle parses.
//
//   fast_start [--runs 10] [--ca FILE] [--capath DIR] [--quick]
//
// The fake runs in a child process as four services on their own ports, as the real service
// has its own hosts: the web front end, an API that accepts the built-in token, an API that
// refuses it (so the run scrapes the web front end for one), and the targets. Two CA stores,
// each the system's plus the test CA:
// - "bundle": FILE (default: the system bundle) as one CA file, as with a caller's ca_file (and
//   as every run without one read it before the hashed directory was used);
// - "dir": a copy of the system's layout, DIR (default /etc/ssl/certs: hashed names plus the
//   bundle), given to the library in place of the system's directory.
// Then the system store as a run without ca_file reads it, its directory and its bundle both
// replaced through the seam, with the test CA in one or both of them:
// - "both": the copy of DIR with the test CA hashed, and FILE plus the test CA (what
//   update-ca-certificates leaves);
// - "in-dir": the same directory, and FILE alone;
// - "in-bundle": the copy of DIR without the test CA (a stale directory), and FILE plus the test
//   CA: the first handshake fails on the directory and is made again on the bundle, which the
//   process then keeps. Each trial forgets that, so "first" is a new process's first run.
// Last, "file+dir": FILE plus the test CA as ca_file and the copy of DIR with it as ca_path,
// both given by the caller (velomet_run_ex, one-second fixed phase), as the tool passes
// SSL_CERT_FILE and SSL_CERT_DIR set to the system's own paths.
// Each trial restarts the library (velomet_cleanup, velomet_init), then makes a first run and a
// second one in the same process, which may resume TLS sessions of the first. Last, the demo
// tool as a new process: exec to its first download request.
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.h"
#ifdef VELOMET_BENCH_SYSTEM_TRUST
#include "seam.h"
#include "state.h"
#endif

namespace {

std::atomic<long> g_file_loads{0};
std::atomic<long> g_path_loads{0};
std::atomic<long long> g_file_load_ns{0};  // time spent inside X509_STORE_load_file

}  // namespace

// libcurl (7.88, OpenSSL 3) loads CURLOPT_CAINFO with X509_STORE_load_file and CURLOPT_CAPATH
// with X509_STORE_load_path; these definitions in the executable count its calls and forward.
extern "C" int X509_STORE_load_file(X509_STORE *store, const char *file) {
  using Fn = int (*)(X509_STORE *, const char *);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "X509_STORE_load_file"));
  g_file_loads++;
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = real(store, file);
  g_file_load_ns +=
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  return rc;
}

extern "C" int X509_STORE_load_path(X509_STORE *store, const char *path) {
  using Fn = int (*)(X509_STORE *, const char *);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "X509_STORE_load_path"));
  g_path_loads++;
  return real(store, path);
}

namespace {

constexpr int kTargets = 5;
enum { kWeb, kApiDirect, kApiScrape, kTargetSvc };
constexpr char kDownloadRange[] = "0-24999999";

int64_t ns(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Child side. "clear": empties every log. "stats": the start of the first download request
// (steady clock, ns), then the connections every service saw before it and how many of them
// resumed a TLS session.
std::string answer(vbench::Services &svcs, const std::string &question) {
  if (question == "clear") {
    for (auto &s : svcs) s->clear_log();
    return "ok";
  }
  if (question != "stats") return "bad";
  int64_t first = -1;
  for (const fakesvc::LogEntry &e : svcs[kTargetSvc]->log("/t/"))
    if (e.range.find(kDownloadRange) != std::string::npos && (first < 0 || ns(e.start) < first))
      first = ns(e.start);
  std::map<std::pair<size_t, int>, bool> conns;  // (service, client port) -> resumed
  for (size_t i = 0; i < svcs.size(); i++)
    for (const fakesvc::LogEntry &e : svcs[i]->log())
      if (first < 0 || ns(e.start) < first) conns[{i, e.remote_port}] = e.resumed;
  int resumed = 0;
  for (const auto &c : conns) resumed += c.second ? 1 : 0;
  return std::to_string(first) + " " + std::to_string(conns.size()) + " " + std::to_string(resumed);
}

struct Marks {
  double res0 = -1, res20 = -1, ping20 = -1, dl = -1;
};
Marks g_marks;

void tick(const char *phase, int percent, double) {
  const double t = vbench::now_s();
  if (std::strcmp(phase, "resolving") == 0 && percent == 0 && g_marks.res0 < 0) g_marks.res0 = t;
  if (std::strcmp(phase, "resolving") == 0 && percent == 20 && g_marks.res20 < 0) g_marks.res20 = t;
  if (std::strcmp(phase, "ping") == 0 && percent == 20 && g_marks.ping20 < 0) g_marks.ping20 = t;
  if (std::strcmp(phase, "download") == 0 && g_marks.dl < 0) g_marks.dl = t;
}

struct Sample {
  double first_ms = -1, resolve_ms = -1, probe_ms = -1;
  double conns = 0, resumed = 0, full = 0, file_loads = 0, path_loads = 0, parse_ms = 0;
  std::string status;
};

// velomet_run(1), or velomet_run_ex with `opts` (a one-second fixed phase) when given.
Sample one_run(vbench::FakeChild &child, const velomet_options *opts = nullptr) {
  child.ask("clear");
  g_marks = Marks{};
  const long files0 = g_file_loads.load(), paths0 = g_path_loads.load();
  const long long parse0 = g_file_load_ns.load();
  velomet_set_tick(&tick);
  const double t0 = vbench::now_s();
  const int rc = opts ? velomet_run_ex(opts) : velomet_run(1);
  velomet_set_tick(nullptr);
  Sample s;
  s.status = rc == 0 ? "complete" : std::string("failed: ") + velomet_last_error();
  s.file_loads = static_cast<double>(g_file_loads.load() - files0);
  s.path_loads = static_cast<double>(g_path_loads.load() - paths0);
  s.parse_ms = static_cast<double>(g_file_load_ns.load() - parse0) * 1e-6;
  long long first_ns = -1;
  int conns = 0, resumed = 0;
  std::istringstream(child.ask("stats")) >> first_ns >> conns >> resumed;
  if (first_ns > 0) s.first_ms = (static_cast<double>(first_ns) * 1e-9 - t0) * 1000.0;
  if (g_marks.res0 > 0 && g_marks.res20 > 0) s.resolve_ms = (g_marks.res20 - g_marks.res0) * 1e3;
  if (g_marks.ping20 > 0 && g_marks.dl > 0) s.probe_ms = (g_marks.dl - g_marks.ping20) * 1e3;
  s.conns = conns;
  s.resumed = resumed;
  s.full = conns - resumed;
  return s;
}

// The demo tool as a new process: exec to the first download request reaching the fake, ms.
double tool_run(vbench::FakeChild &child, const std::string &service, const std::string &ca) {
  child.ask("clear");
  const double t0 = vbench::now_s();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execl(VELOMET_DEMO_PROGRAM, VELOMET_DEMO_PROGRAM, "--service", service.c_str(), "--ca",
          ca.c_str(), "--seconds", "1", "--no-progress", "--json", static_cast<char *>(nullptr));
    _exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  long long first_ns = -1;
  std::istringstream(child.ask("stats")) >> first_ns;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || first_ns <= 0) return -1;
  return (static_cast<double>(first_ns) * 1e-9 - t0) * 1000.0;
}

void report(const char *store, const char *path, const char *which, const std::vector<Sample> &v) {
  const auto med = [&](double Sample::*field) {
    std::vector<double> x;
    for (const Sample &s : v) x.push_back(s.*field);
    return vbench::median(x);
  };
  const auto most = [&](double Sample::*field) {
    std::vector<double> x;
    for (const Sample &s : v) x.push_back(s.*field);
    return vbench::max_of(x);
  };
  std::string failures;
  for (const Sample &s : v)
    if (s.status != "complete") failures = s.status;
  std::printf("%-9s %-6s %-6s %4zu %9.1f %9.1f %10.1f %8.1f %8.0f %9.0f %7.0f %9.0f %8.1f %6.0f",
              store, path, which, v.size(), med(&Sample::first_ms), most(&Sample::first_ms),
              med(&Sample::resolve_ms), med(&Sample::probe_ms), med(&Sample::conns),
              most(&Sample::full), med(&Sample::resumed), med(&Sample::file_loads),
              med(&Sample::parse_ms), med(&Sample::path_loads));
  if (!failures.empty()) std::printf("  (%s)", failures.c_str());
  std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
  vbench::Args args(argc, argv);
  const int runs = args.get_int("runs", args.quick ? 1 : 10);
  const std::string system_ca = args.get("ca", "/etc/ssl/certs/ca-certificates.crt");
  const std::string system_dir = args.get("capath", "/etc/ssl/certs");

  std::printf("== fast_start: run start to first download byte, CA store of system size\n");
  std::printf("%s\n", vbench::machine_note().c_str());

  vbench::FakeChild child;
  child.fork_services(
      [](const fakesvc::Pki &pki) {
        vbench::Services svcs;
        for (int i = 0; i < 4; i++) svcs.push_back(std::make_unique<fakesvc::FakeService>(pki));
        fakesvc::TargetBehaviour paced;
        paced.pace_bytes_per_sec = 100e6 / 8;
        std::vector<std::string> urls;
        for (int t = 0; t < kTargets; t++) {
          svcs[kTargetSvc]->set_target(t, paced);
          urls.push_back(svcs[kTargetSvc]->target_url(t));
        }
        const fakesvc::ApiAnswer accept = fakesvc::FakeService::accept_answer(urls);
        svcs[kApiDirect]->set_api_answer(fakesvc::kDefaultToken, accept);
        svcs[kApiScrape]->set_api_answer(fakesvc::kDefaultToken,
                                         fakesvc::FakeService::refuse_answer());
        svcs[kApiScrape]->set_api_answer(fakesvc::kScrapedToken, accept);
        return svcs;
      },
      900, answer);

  // The system bundle plus the test CA, so that every connection verifies against a store of
  // the usual size.
  fakesvc::TempDir dir("velomet-bench-");
  const std::string ca = dir.path() + "/bundle.pem";
  size_t ca_bytes = 0;
  {
    std::ofstream out(ca, std::ios::binary);
    for (const std::string &f : {system_ca, child.endpoint(0).ca_file}) {
      std::ifstream in(f, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", f.c_str());
        return 1;
      }
      std::stringstream text;
      text << in.rdbuf();
      out << text.str() << "\n";
      ca_bytes += text.str().size();
    }
  }
  std::printf("# CA file: %s + test CA, %zu KiB\n", system_ca.c_str(), ca_bytes / 1024);
  // The system's directory as it is (hashed links and the bundle), plus the test CA hashed.
  const std::string capath = dir.path() + "/certs";
  const std::string stale = dir.path() + "/stale";  // the same without the test CA
  size_t entries = 0;
  for (const std::string &d : {capath, stale}) {
    std::filesystem::create_directories(d);
    entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(system_dir)) {
      std::filesystem::create_symlink(e.path(), d + "/" + e.path().filename().string());
      entries++;
    }
  }
  fakesvc::make_hashed_dir(child.endpoint(0).ca_file, capath);
  std::printf("# CA directory: %s (%zu entries) + test CA\n", system_dir.c_str(), entries);

  std::printf("%-9s %-6s %-6s %4s %9s %9s %10s %8s %8s %9s %7s %9s %8s %6s\n", "store", "path",
              "run", "n", "first_ms", "first_max", "resolve_ms", "probe_ms", "conns", "full_max",
              "resumed", "ca_parses", "parse_ms", "ca_dir");
  bool ok = true;
  struct Store {
    const char *name;
    std::string ca;                   // the seam's CA file or directory; empty: the system store
    std::string sys_dir, sys_bundle;  // the system store's stand-ins
    bool given = false;               // sys_dir and sys_bundle as the caller's ca_path and ca_file
  };
  std::vector<Store> stores = {{"bundle", ca, "", ""}, {"dir", capath, "", ""}};
#ifdef VELOMET_BENCH_SYSTEM_TRUST
  stores.push_back({"both", "", capath, ca});
  stores.push_back({"in-dir", "", capath, system_ca});
  stores.push_back({"in-bundle", "", stale, ca});
  stores.push_back({"file+dir", ca, capath, ca, true});  // options version 3
#endif
  for (const Store &store : stores) {
    for (const int api : {kApiDirect, kApiScrape}) {
      vbench::set_service(child.endpoint(kWeb).host_port, child.endpoint(api).host_port, store.ca);
#ifdef VELOMET_BENCH_SYSTEM_TRUST
      if (store.ca.empty() && !store.given) {
        velomet::vl_set_system_trust(store.sys_dir.c_str(), store.sys_bundle.c_str());
      } else {
        velomet::vl_set_system_trust(nullptr, nullptr);
      }
#endif
      velomet_options opts;
      velomet_options_init(&opts, VELOMET_OPTIONS_VERSION);
      opts.min_seconds = opts.max_seconds = 1;
      opts.stable_stop = 0;
      opts.ca_file = store.sys_bundle.c_str();
      opts.ca_path = store.sys_dir.c_str();
      const velomet_options *given = store.given ? &opts : nullptr;
      std::vector<Sample> first, second;
      for (int i = 0; i < runs; i++) {
        velomet_cleanup();
        if (velomet_init() != 0) return 1;
#ifdef VELOMET_BENCH_SYSTEM_TRUST
        velomet::g_system_bundle = false;  // as in a new process
#endif
        first.push_back(one_run(child, given));
        second.push_back(one_run(child, given));
        ok = ok && first.back().first_ms > 0 && second.back().first_ms > 0;
      }
      const char *name = api == kApiDirect ? "direct" : "scrape";
      report(store.name, name, "first", first);
      report(store.name, name, "second", second);
    }
  }
  velomet_cleanup();
  std::printf("%-9s %4s %9s %9s %9s\n", "tool", "n", "exec_ms", "exec_min", "exec_max");
  for (const Store &store : stores) {
    // The demo tool is given its CA store on the command line.
    if (store.ca.empty() || store.given) continue;
    std::vector<double> ms;
    for (int i = 0; i < runs; i++) {
      const double t = tool_run(child, child.endpoint(kApiDirect).host_port, store.ca);
      ok = ok && t > 0;
      if (t > 0) ms.push_back(t);
    }
    std::printf("%-9s %4zu %9.1f %9.1f %9.1f\n", store.name, ms.size(), vbench::median(ms),
                vbench::min_of(ms), vbench::max_of(ms));
  }
  std::printf(
      "# first_ms: velomet_run called to the first download request reaching the fake (its\n"
      "# body follows at once), median and max; resolve_ms: \"resolving\" 0 to 20; probe_ms:\n"
      "# \"ping\" 20 to the first \"download\" report. conns: TLS connections the fake saw before\n"
      "# the first download request, full_max: most of them without a resumed session, resumed:\n"
      "# resumed ones. ca_parses: X509_STORE_load_file calls (the CA file parsed), ca_dir:\n"
      "# X509_STORE_load_path calls (a CA directory set up), per run; parse_ms: time inside\n"
      "# X509_STORE_load_file per run. first: after velomet_cleanup and velomet_init; second:\n"
      "# the next run in the same process. tool: the demo tool (--seconds 1) from fork and exec\n"
      "# to its first download request, median, min and max.\n");
  child.stop();
  return ok ? 0 : 1;
}
