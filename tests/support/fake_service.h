// HTTPS fake of the speed-test service (web page, API and download targets) for velomet's tests,
// demo and benchmarks. Listens on 127.0.0.1 or ::1 only.
#ifndef VELOMET_TESTS_SUPPORT_FAKE_SERVICE_H_
#define VELOMET_TESTS_SUPPORT_FAKE_SERVICE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#ifndef FAKESVC_DEFAULT_TOKEN
#error "FAKESVC_DEFAULT_TOKEN comes from the velomet_fake_service target (VELOMET_DEFAULT_TOKEN)"
#endif

namespace fakesvc {

// Token the library sends before it has scraped one from the web bundle.
inline constexpr char kDefaultToken[] = FAKESVC_DEFAULT_TOKEN;
// Where the service answers API requests.
inline constexpr char kApiPath[] = "/netflix/speedtest/v2";
// Token embedded in the default web bundle.
inline constexpr char kScrapedToken[] = "c2NyYXBlZHRva2VuZm9yZmFrZXN2Yw";
inline constexpr char kDefaultBundleName[] = "5f3a9c1e";
// Virtual size of a target body; large so probe ranges never hit the end by accident.
inline constexpr uint64_t kDefaultTargetSize = 1ull << 30;

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string &prefix = "velomet-");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

enum class LeafKind {
  kLocal,      // SAN IP:127.0.0.1, IP:::1, DNS:localhost
  kWrongHost,  // SAN DNS:wrong.invalid only
  kExpired,    // local SANs, notAfter in the past
};

// Files written by make_pki: ca.pem, ca-key.pem, server.pem, server-key.pem.
struct Pki {
  std::string dir, ca_file, ca_key_file, cert_file, key_file;
};

// Creates a new test CA and a server certificate signed by it, for the kind's names plus
// `dns_names` (host names the fake answers for through /etc/hosts). Throws on failure.
Pki make_pki(const std::string &dir, LeafKind kind = LeafKind::kLocal,
             const std::vector<std::string> &dns_names = {});
// Creates an unrelated CA (other-ca.pem) and returns its certificate path.
std::string make_other_ca(const std::string &dir);
// Writes the certificates of `ca_file` into `dir` in OpenSSL's hashed layout (as `openssl
// rehash` does), for clients that trust a CA directory; returns `dir`.
std::string make_hashed_dir(const std::string &ca_file, const std::string &dir);

// A CA store laid out as the system keeps one: the PEM files of `in_dir` copied into
// ROOT/certs and hashed by openssl's own tool (`openssl rehash`), those of `in_bundle`
// concatenated into ROOT/ca-certificates.crt. A null list leaves that part out, its path
// empty. Throws on failure.
struct SystemStore {
  std::string dir, bundle;
};
SystemStore make_system_store(const std::string &root, const std::vector<std::string> *in_dir,
                              const std::vector<std::string> *in_bundle);

// Deterministic content of every target body, so clients can check what offset they got.
void fill_body(uint64_t offset, char *out, size_t n);

// https URL on 127.0.0.1 where nothing listens (port bound, then released).
std::string closed_port_url(const std::string &path);

struct ApiAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  int delay_ms = 0;             // before the headers
  bool close_mid_body = false;  // send half the body, then drop the connection
  bool stall = false;           // send the headers, then nothing until stop or max_stall_ms
  std::string location{};       // Location header, if set
  bool chunked = false;         // no Content-Length: chunked encoding
};

// Misbehaviour of the landing page or the bundle.
struct PageQuirks {
  std::string location{};  // Location header, if set
  bool stall = false;      // send the headers, then nothing until stop or max_stall_ms
  bool chunked = false;    // no Content-Length: chunked encoding
  int delay_ms = 0;        // before the headers
  double pace = 0;         // body bytes per second (a trickle when small); 0 = unpaced
};

struct ClientInfo {
  std::string ip = "203.0.113.7";
  std::string asn = "64500";
  std::string isp = "Example Fibre";
  std::string city = "Lisbon";
  std::string country = "PT";
};

struct TargetBehaviour {
  uint64_t size = kDefaultTargetSize;  // virtual body size
  int status = 0;                      // non-zero: answer every request with it and error_body
  std::string error_body = "<html><body>error</body></html>";
  std::string location;  // Location header sent with `status`, if set
  bool ignore_range = false;
  int first_byte_delay_ms = 0;
  double pace_bytes_per_sec = 0;   // per connection; 0 = unpaced
  int64_t close_after_bytes = -1;  // drop the connection after this many body bytes
  bool stall_after_headers = false;
  int64_t stall_after_bytes = -1;  // send this many body bytes, then nothing (as a stall)
  bool refuse = false;             // target_url() points at a closed port
  int drop_first = 0;  // the first this many requests to the target: connection closed unanswered
  // Pace changes on the service's clock (with pace_bytes_per_sec set): slow_pace until
  // slow_until, then, with wobble_ms > 0, pace_bytes_per_sec and wobble_pace alternating every
  // wobble_ms.
  std::chrono::steady_clock::time_point slow_until{};
  double slow_pace = 0;
  int wobble_ms = 0;
  double wobble_pace = 0;
  // Framing of the answers (both off: Content-Length). chunked: Transfer-Encoding: chunked.
  // close_delimited: no length; the body ends where the service closes the connection.
  bool chunked = false;
  bool close_delimited = false;
  // Requests on a keep-alive connection are read one after another and answered in order,
  // also those that arrived while the previous answer was still being sent (pipelining).
  // refuse_pipelining serves like the servers that do not pipeline: they read a request, send
  // its answer, and drop whatever else they had received meanwhile. A request that arrives
  // while an answer is still being sent (seen before one of the answer's writes) is never
  // answered; the connection stays open until that answer ends and refuse_linger_ms longer,
  // reading and dropping what comes, and then the service closes it. A request sent after
  // the whole answer arrived is answered as usual.
  bool refuse_pipelining = false;
  int refuse_linger_ms = 1000;
};

// The pace tests give their targets, per connection: parallel tests do not saturate the
// machine, and a 25 MB range does not finish within a second.
inline constexpr double kTestPace = 8e6;

// A target that sends at `bytes_per_sec` on each connection.
inline TargetBehaviour paced(double bytes_per_sec = kTestPace) {
  TargetBehaviour b;
  b.pace_bytes_per_sec = bytes_per_sec;
  return b;
}

struct LogEntry {
  std::string method, path, query, range, user_agent;
  int status = 0;
  uint64_t bytes_sent = 0;  // body bytes handed to TLS
  int remote_port = 0;      // identifies the connection
  std::string remote_addr;  // the client's address: "127.0.0.1" or "::1"
  int connection = 0;       // which TLS connection carried it: 1, 2... in order of their
                            // first requests (0 with plain_http)
  bool resumed = false;     // the TLS session was resumed
  std::chrono::steady_clock::time_point start, end;
  bool finished = false;
};

// What one connection carried, in the order the service read it.
struct ConnectionLog {
  int connection = 0;  // LogEntry::connection
  int remote_port = 0;
  int answered = 0;  // requests answered (a status line sent)
  int ignored = 0;   // requests left unanswered by refuse_pipelining, or sent after the answer
                     // that said the connection closes (keep_alive_max_count)
  std::vector<std::string> ranges;  // the Range headers of the answered requests, in order
};

// Most entries of `log` in flight at once; one not finished yet counts as in flight until now.
// Back-to-back requests (one ends when the next starts) do not overlap.
int max_concurrent(const std::vector<LogEntry> &log);

struct Options {
  int port = 0;  // 0 = ephemeral
  int threads = 48;
  int keep_alive_timeout_s = 5;
  // Requests per connection; the last says Connection: close, and the service then reads (and
  // counts as ignored) what the client still sends until it hangs up, at most a second.
  int keep_alive_max_count = 100000;
  int max_stall_ms = 60000;
  bool plain_http = false;  // no TLS, so tests can show that a client never speaks http://
  bool ipv6 = false;        // listen on ::1 instead of 127.0.0.1
};

class FakeService {
 public:
  // Starts serving on 127.0.0.1 with pki's server certificate. Throws on failure.
  explicit FakeService(const Pki &pki, const Options &opts = {});
  ~FakeService();
  FakeService(const FakeService &) = delete;
  FakeService &operator=(const FakeService &) = delete;

  int port() const;
  std::string host_port() const;  // "127.0.0.1:PORT", or "[::1]:PORT" with ipv6
  std::string base_url() const;   // "https://" + host_port() ("http://" with plain_http)
  std::string target_url(int id) const;
  const std::string &ca_file() const;
  // Idempotent; wakes stalls and drops open connections so it returns promptly.
  void stop();

  // API: GET /netflix/speedtest/v2?https=true&token=T&urlCount=N
  void set_api_answer(const std::string &token, const ApiAnswer &answer);
  void set_default_api_answer(const ApiAnswer &answer);  // unknown tokens; initially 403
  ApiAnswer accept_answer(int n_targets, const ClientInfo &client = {}) const;
  static ApiAnswer accept_answer(const std::vector<std::string> &urls,
                                 const ClientInfo &client = {});
  static ApiAnswer refuse_answer(int status = 403);

  // Web: GET / and GET /app-<name>.js
  void set_landing(int status, const std::string &body, const PageQuirks &quirks = {});
  void set_bundle(const std::string &name, int status, const std::string &body,
                  const PageQuirks &quirks = {});
  static std::string default_landing(const std::string &bundle_name = kDefaultBundleName);
  static std::string default_bundle(const std::string &token = kScrapedToken);

  // Targets: GET /t/<id>. Unconfigured ids serve data with default behaviour.
  void set_target(int id, const TargetBehaviour &behaviour);
  TargetBehaviour target(int id) const;

  // TLS handshakes begun, and those whose ClientHello offered a session to resume (a TLS 1.3
  // pre-shared key or a TLS 1.2 session ticket), whether or not it was taken.
  int handshakes() const;
  int sessions_offered() const;

  std::vector<LogEntry> log() const;
  std::vector<LogEntry> log(const std::string &path_prefix) const;
  void clear_log();
  // Most requests under path_prefix in flight at once (unfinished ones count as still running).
  int max_concurrent(const std::string &path_prefix) const;
  // The TLS connections that carried requests under path_prefix, in the order of their first
  // requests.
  std::vector<ConnectionLog> connections(const std::string &path_prefix) const;
  // Waits (bounded) until every logged request under path_prefix has ended on the server's
  // side, which can lag behind the client seeing its last byte.
  bool wait_until_finished(const std::string &path_prefix, std::chrono::milliseconds timeout) const;
  // Waits (bounded) until at least n requests under path_prefix have been seen.
  bool wait_for_requests(const std::string &path_prefix, size_t n,
                         std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace fakesvc

#endif  // VELOMET_TESTS_SUPPORT_FAKE_SERVICE_H_
