// raw_curl: the plainest client of a range server, for bench/nginx_loopback.sh to compare the
// library with. N threads, each with its own easy handle (so its own connection, kept alive),
// loop ranged GETs of 25 MB over HTTPS with verification on (bench_util's raw_range_transfer),
// for a fixed time; libcurl's defaults otherwise (buffer size, HTTP version by ALPN), as the
// library leaves them. Prints one JSON line: bytes, seconds, Gbit/s and the process's CPU
// seconds (user + system) per GB.
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL *h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct Loop {
  std::string url;
  Clock::time_point end;
  uint64_t bytes = 0;  // body bytes received before `end`
  long requests = 0;
  long failures = 0;
  std::string last_error;
};

size_t on_body(char *, size_t size, size_t nmemb, void *userdata) {
  Loop *l = static_cast<Loop *>(userdata);
  if (Clock::now() >= l->end) return 0;  // ends the transfer in progress at the deadline
  l->bytes += size * nmemb;
  return size * nmemb;
}

void run_loop(Loop *l, const char *ca, const char *range) {
  Easy h(vbench::raw_range_transfer(l->url, ca, range, on_body, l));
  if (!h) {
    l->last_error = "curl_easy_init failed";
    return;
  }
  char err[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, 4000L);
  // Every request is bounded as well as the loop: a stalled server cannot hold the thread.
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, 5L);
  while (Clock::now() < l->end) {
    err[0] = '\0';
    const CURLcode rc = curl_easy_perform(h.get());
    ++l->requests;
    if (rc == CURLE_WRITE_ERROR && Clock::now() >= l->end) break;  // our own deadline
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 206) {
      ++l->failures;
      l->last_error = rc != CURLE_OK ? std::string(err[0] ? err : curl_easy_strerror(rc))
                                     : "status " + std::to_string(status);
      if (l->failures > 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int usage(const char *msg) {
  std::fprintf(stderr,
               "raw_curl: %s\n"
               "usage: raw_curl --ca FILE [--threads N] [--seconds S] [--range A-B] URL...\n"
               "  thread i loops over URL i (modulo the URLs given)\n",
               msg);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  const char *ca = nullptr;
  const char *range = "0-24999999";
  int threads = 3;
  double seconds = 10;
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--ca" && has_value) {
      ca = argv[++i];
    } else if (arg == "--threads" && has_value) {
      threads = std::atoi(argv[++i]);
      if (threads < 1 || threads > 64) return usage("--threads must be 1..64");
    } else if (arg == "--seconds" && has_value) {
      seconds = std::atof(argv[++i]);
      if (!(seconds > 0 && seconds <= 600)) return usage("--seconds must be in (0, 600]");
    } else if (arg == "--range" && has_value) {
      range = argv[++i];
    } else if (arg.compare(0, 8, "https://") == 0) {
      urls.push_back(arg);
    } else {
      return usage(("unknown argument: " + arg).c_str());
    }
  }
  if (!ca || urls.empty()) return usage("--ca and at least one https:// URL are required");
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != 0) return 1;

  std::vector<Loop> loops(static_cast<size_t>(threads));
  const double cpu0 = cpu_seconds();
  const Clock::time_point t0 = Clock::now();
  const Clock::time_point end =
      t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  {
    std::vector<std::thread> pool;
    for (size_t i = 0; i < loops.size(); ++i) {
      loops[i].url = urls[i % urls.size()];
      loops[i].end = end;
      pool.emplace_back(run_loop, &loops[i], ca, range);
    }
    for (std::thread &t : pool) t.join();
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  uint64_t bytes = 0;
  long requests = 0, failures = 0;
  std::string error;
  for (const Loop &l : loops) {
    bytes += l.bytes;
    requests += l.requests;
    failures += l.failures;
    if (!l.last_error.empty()) error = l.last_error;
  }
  for (char &c : error) {  // kept inside the JSON string
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '\'';
  }
  const double counted = std::min(wall, seconds);
  std::printf(
      "{\"threads\":%d,\"bytes\":%llu,\"seconds\":%.3f,\"gbps\":%.3f,\"cpu_s\":%.3f,"
      "\"cpu_s_per_gb\":%.4f,\"requests\":%ld,\"failures\":%ld,\"error\":\"%s\"}\n",
      threads, static_cast<unsigned long long>(bytes), counted,
      static_cast<double>(bytes) * 8 / counted / 1e9, cpu,
      bytes ? cpu / (static_cast<double>(bytes) / 1e9) : 0.0, requests, failures, error.c_str());
  curl_global_cleanup();
  return bytes > 0 && failures == 0 ? 0 : 1;
}
