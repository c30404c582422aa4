// velomet-fake-service: runs the fake speed-test service on 127.0.0.1 or ::1 for demos,
// benchmarks and checks of an installed system. With --service-names its certificate also names
// the service's own hosts and its answer lists targets by host name, so an unmodified client
// reaches it once /etc/hosts points those names at the loopback address (port 443).
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_service.h"

namespace {

int usage(const char *msg) {
  std::cerr
      << "velomet-fake-service: " << msg << "\n"
      << "usage: velomet-fake-service --listen 127.0.0.1:PORT|[::1]:PORT --dir DIR [--scenario "
         "demo|bench]\n"
         "         [--targets N] [--pace-mbps-per-conn X] [--token-refused] [--max-seconds N]\n"
         "         [--api accept|refuse|garbage] [--target-status HTTP_STATUS]\n"
         "         [--client-isp TEXT] [--client-city TEXT] [--targets-at 127.0.0.1:PORT]\n"
         "         [--service-names]\n";
  return 2;
}

bool parse_int(const std::string &s, long lo, long hi, long *out) {
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || end == s.c_str() || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::string listen, dir, scenario = "demo";
  std::vector<std::string> targets_at;  // other services whose targets the answer lists
  long targets = 5, max_seconds = 600, target_status = 0;
  std::string api = "accept";
  double pace_mbps = -1;  // -1: scenario default
  bool token_refused = false;
  bool service_names = false;
  fakesvc::ClientInfo client;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--token-refused") {
      token_refused = true;
    } else if (arg == "--service-names") {
      service_names = true;
    } else if (!has_value) {
      return usage(("missing value or unknown flag: " + arg).c_str());
    } else if (arg == "--listen") {
      listen = argv[++i];
    } else if (arg == "--dir") {
      dir = argv[++i];
    } else if (arg == "--scenario") {
      scenario = argv[++i];
    } else if (arg == "--targets") {
      if (!parse_int(argv[++i], 1, 100, &targets)) return usage("--targets must be 1..100");
    } else if (arg == "--max-seconds") {
      if (!parse_int(argv[++i], 1, 86400, &max_seconds)) return usage("bad --max-seconds");
    } else if (arg == "--api") {
      api = argv[++i];
      if (api != "accept" && api != "refuse" && api != "garbage") return usage("bad --api");
    } else if (arg == "--client-isp") {
      client.isp = argv[++i];
    } else if (arg == "--client-city") {
      client.city = argv[++i];
    } else if (arg == "--targets-at") {
      // Target i is at the (i mod n)th of n services, so each can have a server of its own.
      const std::string list = argv[++i];
      size_t from = 0;
      while (from <= list.size()) {
        const size_t comma = std::min(list.find(',', from), list.size());
        const std::string at = list.substr(from, comma - from);
        long p = 0;
        if (at.rfind("127.0.0.1:", 0) != 0 || !parse_int(at.substr(10), 1, 65535, &p))
          return usage("--targets-at takes 127.0.0.1:PORT, comma-separated");
        targets_at.push_back(at);
        from = comma + 1;
      }
    } else if (arg == "--target-status") {
      if (!parse_int(argv[++i], 100, 599, &target_status)) return usage("bad --target-status");
    } else if (arg == "--pace-mbps-per-conn") {
      char *end = nullptr;
      pace_mbps = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(pace_mbps >= 0) || pace_mbps > 1e6) return usage("bad pace");
    } else {
      return usage(("unknown flag: " + arg).c_str());
    }
  }
  // Loopback only, by design: never serve on another address.
  const std::string kPrefix4 = "127.0.0.1:", kPrefix6 = "[::1]:";
  const bool ipv6 = listen.compare(0, kPrefix6.size(), kPrefix6) == 0;
  const std::string &prefix = ipv6 ? kPrefix6 : kPrefix4;
  long port = -1;
  if (listen.compare(0, prefix.size(), prefix) != 0 ||
      !parse_int(listen.substr(prefix.size()), 0, 65535, &port)) {
    return usage("--listen must be 127.0.0.1:PORT or [::1]:PORT");
  }
  if (dir.empty()) return usage("--dir is required");
  if (scenario != "demo" && scenario != "bench") return usage("unknown scenario");

  // Block before any thread starts, so only the signalfd below sees these.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  // The web and API hosts, then one host name per target, all served by this one listener.
  std::vector<std::string> names;
  if (service_names) {
    if (!targets_at.empty()) return usage("--service-names names this service's own targets");
    names = {FAKESVC_WEB_HOST, FAKESVC_API_HOST};
    for (int i = 0; i < targets; ++i)
      names.push_back("ipv4-c" + std::to_string(100 + i) + "-test001.oca.nflxvideo.net");
  }

  try {
    const fakesvc::Pki pki = fakesvc::make_pki(dir, fakesvc::LeafKind::kLocal, names);
    fakesvc::Options opts;
    opts.port = static_cast<int>(port);
    opts.ipv6 = ipv6;
    fakesvc::FakeService svc(pki, opts);

    const bool demo = scenario == "demo";
    if (pace_mbps < 0) pace_mbps = demo ? 60 : 0;
    fakesvc::TargetBehaviour t;
    t.pace_bytes_per_sec = pace_mbps * 1e6 / 8;
    t.status = static_cast<int>(target_status);
    for (int i = 0; i < targets; ++i) svc.set_target(i, t);

    // --api: every token accepted (as the scenario says), every token refused, or an answer
    // that is not JSON.
    fakesvc::ApiAnswer accept = svc.accept_answer(static_cast<int>(targets), client);
    if (!targets_at.empty()) {
      std::vector<std::string> urls;
      for (int i = 0; i < targets; ++i)
        urls.push_back("https://" + targets_at[static_cast<size_t>(i) % targets_at.size()] + "/t/" +
                       std::to_string(i));
      accept = fakesvc::FakeService::accept_answer(urls, client);
    }
    if (service_names) {
      const std::string port_part = port == 443 ? "" : ":" + std::to_string(svc.port());
      std::vector<std::string> urls;
      for (int i = 0; i < targets; ++i)
        urls.push_back("https://" + names[2 + i] + port_part + "/t/" + std::to_string(i));
      accept = fakesvc::FakeService::accept_answer(urls, client);
    }
    if (api == "refuse") accept = fakesvc::FakeService::refuse_answer(403);
    if (api == "garbage") accept.body = "<html>not json</html>";
    svc.set_api_answer(fakesvc::kScrapedToken, accept);
    // The demo makes the client fall back to scraping the token from the web bundle.
    svc.set_api_answer(fakesvc::kDefaultToken,
                       demo || token_refused ? fakesvc::FakeService::refuse_answer(403) : accept);

    std::cout << "listening " << svc.host_port() << " ca=" << pki.ca_file;
    if (service_names) {
      std::cout << " names=";
      for (size_t i = 0; i < names.size(); ++i) std::cout << (i ? "," : "") << names[i];
    }
    std::cout << std::endl;

    // The signals are blocked, so they queue on this fd; poll keeps the wait bounded.
    sigdelset(&sigs, SIGPIPE);
    const int sfd = signalfd(-1, &sigs, SFD_CLOEXEC);
    if (sfd < 0) throw std::runtime_error("signalfd failed");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(max_seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{sfd, POLLIN, 0};
      if (poll(&pfd, 1, 1000) > 0) break;
    }
    close(sfd);
    svc.stop();
  } catch (const std::exception &e) {
    std::cerr << "velomet-fake-service: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
