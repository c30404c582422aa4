// Server side of the fake: routes, scripted answers, paced range bodies and the request log.
#include "fake_service.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace fakesvc {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPatternPeriod = 65521;  // prime, so the pattern never lines up with range sizes
constexpr size_t kChunk = 64 * 1024;

const std::vector<unsigned char> &pattern() {
  static const std::vector<unsigned char> table = [] {
    std::vector<unsigned char> t(kPatternPeriod + kChunk);
    uint32_t x = 0x9e3779b9u;
    for (size_t i = 0; i < kPatternPeriod; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      t[i] = static_cast<unsigned char>(x >> 24);
    }
    for (size_t i = kPatternPeriod; i < t.size(); ++i) t[i] = t[i - kPatternPeriod];
    return t;
  }();
  return table;
}

std::string json_escape(const std::string &s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string json_location(const std::string &city, const std::string &country) {
  return "{\"city\":\"" + json_escape(city) + "\",\"country\":\"" + json_escape(country) + "\"}";
}

struct Range {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive; UINT64_MAX when open-ended
  bool suffix = false;
};

// Single "bytes=a-b", "bytes=a-" or "bytes=-n"; anything else is ignored as RFC 9110 allows.
bool parse_range(const std::string &value, Range *r) {
  std::string v;
  for (const char c : value)
    if (c != ' ' && c != '\t') v += c;
  if (v.compare(0, 6, "bytes=") != 0) return false;
  v = v.substr(6);
  const size_t dash = v.find('-');
  if (dash == std::string::npos || v.find(',') != std::string::npos) return false;
  const std::string a = v.substr(0, dash), b = v.substr(dash + 1);
  const auto digits = [](const std::string &s) {
    return !s.empty() && s.size() < 20 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  if (a.empty()) {
    if (!digits(b)) return false;
    r->suffix = true;
    r->last = std::stoull(b);  // suffix length
    return true;
  }
  if (!digits(a) || (!b.empty() && !digits(b))) return false;
  r->first = std::stoull(a);
  r->last = b.empty() ? UINT64_MAX : std::stoull(b);
  return r->first <= r->last;
}

// How one response body is produced.
struct Plan {
  int status = 200;
  std::string content_type = "application/octet-stream";
  std::shared_ptr<const std::string> text;  // null: the virtual target body
  uint64_t offset = 0;
  uint64_t length = 0;
  double pace = 0;
  Clock::time_point slow_until{};
  double slow_pace = 0;
  int wobble_ms = 0;
  double wobble_pace = 0;
  int64_t close_after = -1;
  int64_t stall_after = -1;  // body bytes before a stall; 0 stalls right after the headers
  bool chunked = false;
  bool close_delimited = false;  // no length: the connection closes after the body
  bool refuse_pipelining = false;
  int linger_ms = 0;
  SSL *ssl = nullptr;  // the connection, for refuse_pipelining
  std::string location;
};

// A byte of a request the client sent while an answer is still on its way out: the next,
// pipelined request.
bool input_waiting(SSL *ssl) {
  if (SSL_pending(ssl) > 0) return true;
  struct pollfd p = {SSL_get_fd(ssl), POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// Marks requests answered by our handlers, so the logger only records the rest.
thread_local bool tl_handled = false;
// Set while answer_held answers the requests OpenSSL held, so that their answers' releasers
// leave the next ones to its loop.
thread_local bool tl_in_held = false;

const char *reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    default:
      return status >= 500 ? "Server Error" : "Status";
  }
}

bool write_all(SSL *ssl, const char *data, size_t n) {
  while (n > 0) {
    const int w = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(n, 1 << 20)));
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
bool write_all(SSL *ssl, const std::string &s) { return write_all(ssl, s.data(), s.size()); }

// One request head from `ssl`, read a byte at a time as httplib does (the rest stays in
// OpenSSL); waits at most 5 s for a byte the socket has not delivered yet.
bool read_head(SSL *ssl, std::string *head) {
  while (head->size() < 16384) {
    if (SSL_pending(ssl) == 0) {
      struct pollfd p = {SSL_get_fd(ssl), POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return false;
    }
    char c;
    if (SSL_read(ssl, &c, 1) != 1) return false;
    *head += c;
    const size_t n = head->size();
    if ((n >= 4 && head->compare(n - 4, 4, "\r\n\r\n") == 0) ||
        (n >= 2 && head->compare(n - 2, 2, "\n\n") == 0)) {
      return true;
    }
  }
  return false;
}

// The request line and headers of `head` into `req` (method, target, path, headers).
bool parse_request(const std::string &head, httplib::Request *req) {
  size_t eol = head.find('\n');
  const std::string line = head.substr(0, eol > 0 && head[eol - 1] == '\r' ? eol - 1 : eol);
  const size_t a = line.find(' '), b = line.rfind(' ');
  if (a == std::string::npos || b <= a || line.compare(b + 1, 7, "HTTP/1.") != 0) return false;
  req->method = line.substr(0, a);
  req->target = line.substr(a + 1, b - a - 1);
  req->path = req->target.substr(0, req->target.find('?'));
  req->version = line.substr(b + 1);
  for (size_t at = eol + 1; at < head.size();) {
    size_t end = head.find('\n', at);
    if (end == std::string::npos) break;
    std::string h = head.substr(at, end - at);
    if (!h.empty() && h.back() == '\r') h.pop_back();
    at = end + 1;
    if (h.empty()) break;
    const size_t colon = h.find(':');
    if (colon == std::string::npos) return false;
    const size_t v = h.find_first_not_of(" \t", colon + 1);
    req->headers.emplace(h.substr(0, colon), v == std::string::npos ? "" : h.substr(v));
  }
  return true;
}

struct Page {
  int status = 200;
  std::shared_ptr<const std::string> body;
  PageQuirks quirks;
};

}  // namespace

struct FakeService::State {
  Pki pki;
  Options opts;
  int port = 0;
  int listen_fd = -1;                    // the server's listening socket, owned by httplib
  std::unique_ptr<httplib::Server> svr;  // an SSLServer unless plain_http
  std::thread thread;
  std::once_flag stop_once;

  std::atomic<bool> stopping{false};
  std::mutex stop_mu;
  std::condition_variable stop_cv;

  mutable std::mutex mu;  // configuration and log
  std::map<std::string, std::shared_ptr<const ApiAnswer>> api;
  std::shared_ptr<const ApiAnswer> api_default;
  Page landing;
  std::string bundle_name = kDefaultBundleName;
  Page bundle;
  std::map<int, TargetBehaviour> targets;
  std::map<int, std::string> refused_urls;
  std::map<int, int> dropped;  // requests seen by targets with drop_first
  std::vector<std::shared_ptr<LogEntry>> entries;
  mutable std::condition_variable log_cv;

  std::atomic<int> hellos{0}, offered{0};

  std::mutex conn_mu;  // open TLS connections, so stop() can cut idle keep-alive ones
  struct Conn {
    int fd = -1;
    int id = 0;
  };
  std::map<SSL *, Conn> conns;
  int last_conn = 0;                   // under conn_mu
  std::map<int, int> ignored_by_conn;  // under mu: requests refuse_pipelining left unanswered

  // Sleeps until `until` or stop; false when stopping.
  bool sleep_until(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(stop_mu);
    stop_cv.wait_until(lock, until, [this] { return stopping.load(); });
    return !stopping;
  }
  bool sleep_ms(int ms) {
    return ms <= 0 || sleep_until(Clock::now() + std::chrono::milliseconds(ms));
  }

  static int ssl_index();
  static int on_client_hello(SSL *ssl, int *, void *arg) {
    auto *st = static_cast<State *>(arg);
    const unsigned char *ext = nullptr;
    size_t len = 0;
    const bool psk = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, &ext, &len) == 1;
    const bool ticket =
        SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_session_ticket, &ext, &len) == 1 && len > 0;
    st->hellos++;
    if (psk || ticket) st->offered++;
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  static void on_ssl_free(void *parent, void *ptr, CRYPTO_EX_DATA *, int, long, void *);

  // The connection's number, counted from 1 at its first request.
  int track(const SSL *cssl) {
    if (cssl == nullptr) return 0;
    SSL *ssl = const_cast<SSL *>(cssl);  // httplib hands out const; ex data needs non-const
    std::lock_guard<std::mutex> lock(conn_mu);
    if (SSL_get_ex_data(ssl, ssl_index()) != nullptr) return conns[ssl].id;
    SSL_set_ex_data(ssl, ssl_index(), this);
    conns[ssl] = {SSL_get_fd(ssl), ++last_conn};
    if (stopping) ::shutdown(SSL_get_fd(ssl), SHUT_RDWR);
    return last_conn;
  }

  // refuse_pipelining, once the answer is out: reads and drops what the client sends for
  // linger_ms (or until it hangs up), then closes the connection. Counts the request heads
  // it dropped.
  void drop_pipelined(SSL *ssl, int connection, int linger_ms) {
    const int fd = SSL_get_fd(ssl);
    const auto until = Clock::now() + std::chrono::milliseconds(linger_ms);
    const char kEnd[] = "\r\n\r\n";
    int matched = 0, heads = 0;
    char buf[16384];
    while (!stopping && Clock::now() < until) {
      if (SSL_pending(ssl) == 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 50))) <= 0) continue;
      }
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;  // the client hung up, or the connection failed
      for (int i = 0; i < n; i++) {
        matched = buf[i] == kEnd[matched] ? matched + 1 : (buf[i] == '\r' ? 1 : 0);
        if (matched == 4) {
          heads++;
          matched = 0;
        }
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      ignored_by_conn[connection] += heads;
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  // How long the connection's last answer by keep_alive_max_count waits for the client to
  // hang up.
  static constexpr int kCloseLingerMs = 1000;

  // The connection's answers reached keep_alive_max_count: the last one says it closes.
  bool last_by_count(int connection) {
    if (connection == 0) return false;
    int answered = 0;
    std::lock_guard<std::mutex> lock(mu);
    for (const auto &x : entries) answered += x->connection == connection && x->status > 0;
    return answered >= opts.keep_alive_max_count;
  }

  std::shared_ptr<LogEntry> begin(const httplib::Request &req) {
    tl_handled = true;
    const int connection = track(req.ssl);
    // We own Range handling; httplib's would rewrite our answers.
    const_cast<httplib::Request &>(req).ranges.clear();
    auto e = std::make_shared<LogEntry>();
    e->method = req.method;
    e->path = req.path;
    const size_t q = req.target.find('?');
    if (q != std::string::npos) e->query = req.target.substr(q + 1);
    e->range = req.get_header_value("Range");
    e->user_agent = req.get_header_value("User-Agent");
    e->remote_port = req.remote_port;
    e->remote_addr = req.remote_addr;
    e->connection = connection;
    if (req.ssl) e->resumed = SSL_session_reused(const_cast<SSL *>(req.ssl)) == 1;
    e->start = Clock::now();
    std::lock_guard<std::mutex> lock(mu);
    entries.push_back(e);
    log_cv.notify_all();
    return e;
  }

  void finish(const std::shared_ptr<LogEntry> &e, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mu);
    e->bytes_sent = bytes;
    e->end = Clock::now();
    e->finished = true;
    log_cv.notify_all();
  }

  void add_sent(const std::shared_ptr<LogEntry> &e, int64_t n) {
    std::lock_guard<std::mutex> lock(mu);
    e->bytes_sent = static_cast<uint64_t>(static_cast<int64_t>(e->bytes_sent) + n);
  }

  static double pace_at(const Plan &p, Clock::time_point t) {
    if (p.slow_pace > 0 && t < p.slow_until) return p.slow_pace;
    if (p.wobble_ms > 0 && p.wobble_pace > 0) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
      if ((ms / p.wobble_ms) % 2) return p.wobble_pace;
    }
    return p.pace;
  }

  void respond(httplib::Response &res, const std::shared_ptr<LogEntry> &e, const Plan &p) {
    res.status = p.status;
    if (!p.location.empty()) res.set_header("Location", p.location);
    {
      std::lock_guard<std::mutex> lock(mu);
      e->status = p.status;
    }
    if (p.length == 0) {
      res.set_content("", p.content_type);
      finish(e, 0);
      return;
    }
    struct Progress {
      uint64_t sent = 0;
      bool started = false;
      bool pipelined = false;  // a request came in while the answer was on its way
      Clock::time_point due;   // when the bytes sent so far are due
    };
    auto prog = std::make_shared<Progress>();
    const bool chunked = p.chunked;
    size_t chunk = kChunk;
    if (p.pace > 0) {
      // Small chunks keep the paced stream smooth; a trickle sends a few bytes at a time.
      const double least = std::clamp(p.pace / 10.0, 1.0, 1024.0);
      chunk = static_cast<size_t>(std::clamp(p.pace / 200.0, least, 16384.0));
    }
    const int max_stall_ms = opts.max_stall_ms;
    auto provide = [this, e, p, prog, chunk, max_stall_ms, chunked](size_t off, size_t len,
                                                                    httplib::DataSink &sink) {
      if (chunked && off >= p.length) {
        sink.done();
        return true;
      }
      if (!prog->started) {
        prog->started = true;
        prog->due = Clock::now();
      }
      if (p.stall_after >= 0 && prog->sent >= static_cast<uint64_t>(p.stall_after)) {
        sleep_ms(max_stall_ms);
        return false;
      }
      if (stopping) return false;
      if (p.refuse_pipelining && p.ssl && !prog->pipelined && input_waiting(p.ssl)) {
        prog->pipelined = true;
      }
      uint64_t n = std::min<uint64_t>(len, chunk);
      if (p.stall_after >= 0) n = std::min<uint64_t>(n, p.stall_after - prog->sent);
      if (p.close_after >= 0) {
        const int64_t left = p.close_after - static_cast<int64_t>(prog->sent);
        if (left <= 0) return false;
        n = std::min<uint64_t>(n, static_cast<uint64_t>(left));
      }
      if (p.pace > 0) {
        // Absolute schedule: sleep overshoot never accumulates.
        prog->due += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(n / pace_at(p, prog->due)));
        if (!sleep_until(prog->due)) return false;
      }
      // Counted before the write: a client that has read the bytes must find them in the
      // log already.
      add_sent(e, static_cast<int64_t>(n));
      bool ok;
      if (p.text) {
        ok = sink.write(p.text->data() + p.offset + off, static_cast<size_t>(n));
      } else {
        thread_local std::vector<char> buf(kChunk);
        fill_body(p.offset + off, buf.data(), static_cast<size_t>(n));
        ok = sink.write(buf.data(), static_cast<size_t>(n));
      }
      if (!ok) {
        add_sent(e, -static_cast<int64_t>(n));
        return false;
      }
      prog->sent += n;
      return true;
    };
    auto release = [this, e, prog, p](bool) {
      finish(e, prog->sent);
      if (prog->pipelined) {
        drop_pipelined(p.ssl, e->connection, p.linger_ms);
      } else if (p.close_delimited && p.ssl) {
        // httplib would keep the connection; the body ends with it (and TLS's close_notify).
        SSL_shutdown(p.ssl);
        ::shutdown(SSL_get_fd(p.ssl), SHUT_RDWR);
      } else if (p.ssl && !tl_in_held && last_by_count(e->connection)) {
        // httplib says Connection: close in this answer and closes next; a request the client
        // still sends is counted as ignored. Read, it does not make the close a reset.
        drop_pipelined(p.ssl, e->connection, kCloseLingerMs);
      } else if (p.ssl && !tl_in_held) {
        answer_held(p.ssl, e->remote_addr, e->remote_port);
      }
    };
    if (p.close_delimited) {
      res.set_header("Connection", "close");
      const uint64_t total = p.length;
      res.set_content_provider(
          p.content_type,
          [provide, total](size_t off, httplib::DataSink &sink) {
            if (off >= total) {
              sink.done();
              return true;
            }
            return provide(off, static_cast<size_t>(total - off), sink);
          },
          release);
    } else if (chunked) {
      const uint64_t total = p.length;
      res.set_chunked_content_provider(
          p.content_type,
          [provide, total](size_t off, httplib::DataSink &sink) {
            return provide(off, static_cast<size_t>(total - std::min<uint64_t>(off, total)), sink);
          },
          release);
    } else {
      res.set_content_provider(static_cast<size_t>(p.length), p.content_type, provide, release);
    }
  }

  void serve_text(httplib::Response &res, const std::shared_ptr<LogEntry> &e, int status,
                  std::shared_ptr<const std::string> body, const std::string &type) {
    Plan p;
    p.status = status;
    p.content_type = type;
    p.length = body->size();
    p.text = std::move(body);
    respond(res, e, p);
  }

  void serve_text(httplib::Response &res, const std::shared_ptr<LogEntry> &e, int status,
                  const std::string &body, const std::string &type) {
    serve_text(res, e, status, std::make_shared<const std::string>(body), type);
  }

  void handle_api(const httplib::Request &req, httplib::Response &res) {
    auto e = begin(req);
    std::shared_ptr<const ApiAnswer> a;
    {
      std::lock_guard<std::mutex> lock(mu);
      const auto it = api.find(req.get_param_value("token"));
      a = it != api.end() ? it->second : api_default;
    }
    sleep_ms(a->delay_ms);
    Plan p;
    p.status = a->status;
    p.content_type = a->content_type;
    p.text = std::make_shared<const std::string>(a->body);
    p.length = a->body.size();
    if (a->stall) p.stall_after = 0;
    p.location = a->location;
    p.chunked = a->chunked;
    if (a->close_mid_body) p.close_after = static_cast<int64_t>(a->body.size() / 2);
    respond(res, e, p);
  }

  void handle_page(const httplib::Request &req, httplib::Response &res, bool is_bundle) {
    auto e = begin(req);
    Page page;
    bool known = true;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (is_bundle) known = req.matches[1].str() == bundle_name;
      page = is_bundle ? bundle : landing;
    }
    if (!known) return serve_text(res, e, 404, "not found\n", "text/plain");
    sleep_ms(page.quirks.delay_ms);
    Plan p;
    p.pace = page.quirks.pace;
    p.status = page.status;
    p.content_type = is_bundle ? "application/javascript" : "text/html; charset=utf-8";
    p.length = page.body->size();
    p.text = page.body;
    p.location = page.quirks.location;
    p.chunked = page.quirks.chunked;
    if (page.quirks.stall) p.stall_after = 0;
    respond(res, e, p);
  }

  void handle_target(const httplib::Request &req, httplib::Response &res) {
    auto e = begin(req);
    int id = -1;
    try {
      id = std::stoi(req.path.substr(3));  // "/t/<id>", as the route or answer_held matched it
    } catch (const std::exception &) {
      return serve_text(res, e, 404, "not found\n", "text/plain");
    }
    TargetBehaviour b = target_of(id);
    if (b.drop_first > 0 && dropped_now(id, b.drop_first) && req.ssl) {
      // Closed unanswered: the client reads the end of the connection instead of an answer.
      ::shutdown(SSL_get_fd(const_cast<SSL *>(req.ssl)), SHUT_RDWR);
      finish(e, 0);
      return;
    }
    sleep_ms(b.first_byte_delay_ms);
    if (b.status != 0) {
      if (!b.location.empty()) res.set_header("Location", b.location);
      return serve_text(res, e, b.status, b.error_body, "text/html");
    }
    Plan p;
    p.pace = b.pace_bytes_per_sec;
    p.slow_until = b.slow_until;
    p.slow_pace = b.slow_pace;
    p.wobble_ms = b.wobble_ms;
    p.wobble_pace = b.wobble_pace;
    p.close_after = b.close_after_bytes;
    p.stall_after = b.stall_after_headers ? 0 : b.stall_after_bytes;
    p.chunked = b.chunked;
    p.close_delimited = b.close_delimited;
    p.refuse_pipelining = b.refuse_pipelining;
    p.linger_ms = b.refuse_linger_ms;
    p.ssl = const_cast<SSL *>(req.ssl);
    p.length = b.size;
    res.set_header("Accept-Ranges", "bytes");
    Range r;
    if (!b.ignore_range && parse_range(req.get_header_value("Range"), &r)) {
      if (r.suffix) {
        if (r.last == 0 || b.size == 0)
          r.first = b.size;  // unsatisfiable
        else
          r.first = b.size - std::min(r.last, b.size);
        r.last = b.size - 1;
      }
      if (r.first >= b.size) {
        res.set_header("Content-Range", "bytes */" + std::to_string(b.size));
        p.status = 416;
        p.length = 0;
      } else {
        const uint64_t last = std::min(r.last, b.size - 1);
        res.set_header("Content-Range", "bytes " + std::to_string(r.first) + "-" +
                                            std::to_string(last) + "/" + std::to_string(b.size));
        p.status = 206;
        p.offset = r.first;
        p.length = last - r.first + 1;
      }
    }
    respond(res, e, p);
  }

  // httplib reads a request a byte at a time and, between requests, waits for the socket to
  // turn readable. A client may send its next request in the TLS record that carried the
  // previous one, or several requests at once; OpenSSL then holds them decrypted while the
  // socket stays quiet, and httplib would wait out its keep-alive timeout and close the
  // connection with them unanswered. So once a target's answer is out, the requests OpenSSL
  // holds are read here and answered in order, by the same handler, before httplib reads on.
  void answer_held(SSL *ssl, const std::string &addr, int port) {
    tl_in_held = true;
    // A client cannot hold more than a few hundred requests in flight: the bound only keeps
    // a broken one from holding the worker.
    for (int n = 0; n < 10000 && !stopping && SSL_pending(ssl) > 0; n++) {
      std::string head;
      httplib::Request req;
      if (!read_head(ssl, &head) || !parse_request(head, &req)) {
        ::shutdown(SSL_get_fd(ssl), SHUT_RDWR);
        break;
      }
      req.remote_addr = addr;
      req.remote_port = port;
      req.ssl = ssl;
      httplib::Response res;
      const bool target = req.path.size() > 3 && req.path.compare(0, 3, "/t/") == 0 &&
                          req.path.find_first_not_of("0123456789", 3) == std::string::npos;
      if (req.method == "GET" && target) {
        handle_target(req, res);
      } else {
        serve_text(res, begin(req), 404, "not found\n", "text/plain");
      }
      tl_handled = false;  // httplib's logger does not see these
      const bool closing = req.get_header_value("Connection") == "close";
      if (!write_answer(ssl, &res) || closing) {
        ::shutdown(SSL_get_fd(ssl), SHUT_RDWR);
        break;
      }
    }
    tl_in_held = false;
  }

  // Writes a Response our handlers filled, as httplib would, and runs its releaser. False when
  // the connection ends with it (a write failed, or the body is close-delimited).
  static bool write_answer(SSL *ssl, httplib::Response *res) {
    const bool provider = static_cast<bool>(res->content_provider_);
    const bool chunked = provider && res->is_chunked_content_provider_;
    const bool unframed = provider && !chunked && res->content_length_ == 0;
    std::string head =
        "HTTP/1.1 " + std::to_string(res->status) + " " + reason(res->status) + "\r\n";
    for (const auto &h : res->headers) head += h.first + ": " + h.second + "\r\n";
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!unframed) {
      const size_t length = provider ? res->content_length_ : res->body.size();
      head += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    head += "\r\n";
    bool ok = write_all(ssl, head);
    if (ok && !provider) ok = write_all(ssl, res->body);
    if (ok && provider) {
      bool done = false;
      size_t off = 0;
      httplib::DataSink sink;
      sink.write = [&](const char *d, size_t n) {
        if (chunked) {
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", n);
          ok = write_all(ssl, size) && write_all(ssl, d, n) && write_all(ssl, "\r\n");
        } else {
          ok = write_all(ssl, d, n);
        }
        off += n;
        return ok;
      };
      sink.done = [&] { done = true; };
      sink.is_writable = [&] { return ok; };
      while (ok && !done && (chunked || unframed || off < res->content_length_)) {
        const size_t left = chunked || unframed ? 0 : res->content_length_ - off;
        if (!res->content_provider_(off, left, sink)) ok = false;
      }
      if (ok && chunked) ok = write_all(ssl, "0\r\n\r\n");
    }
    res->content_provider_success_ = ok;
    auto release = std::move(res->content_provider_resource_releaser_);
    res->content_provider_resource_releaser_ = nullptr;
    if (release) release(ok);
    return ok && !unframed;
  }

  // Whether this request is one of the first `n` to target `id`, which are dropped.
  bool dropped_now(int id, int n) {
    std::lock_guard<std::mutex> lock(mu);
    return dropped[id]++ < n;
  }

  TargetBehaviour target_of(int id) const {
    std::lock_guard<std::mutex> lock(mu);
    const auto it = targets.find(id);
    return it != targets.end() ? it->second : TargetBehaviour{};
  }

  void routes() {
    httplib::Server &s = *svr;
    s.Get(kApiPath, [this](const httplib::Request &q, httplib::Response &r) { handle_api(q, r); });
    s.Get("/",
          [this](const httplib::Request &q, httplib::Response &r) { handle_page(q, r, false); });
    s.Get(R"(/app-([^/]+)\.js)",
          [this](const httplib::Request &q, httplib::Response &r) { handle_page(q, r, true); });
    s.Get(R"(/t/([0-9]+))",
          [this](const httplib::Request &q, httplib::Response &r) { handle_target(q, r); });
    s.Get(R"(/redirect/([0-9]+))", [this](const httplib::Request &q, httplib::Response &r) {
      auto e = begin(q);
      const int n = std::atoi(q.matches[1].str().c_str());
      if (n <= 0) return serve_text(r, e, 200, "ok", "text/plain");
      r.set_header("Location", "/redirect/" + std::to_string(n - 1));
      serve_text(r, e, 302, "redirect\n", "text/plain");
    });
    s.Get("/redirect-http", [this](const httplib::Request &q, httplib::Response &r) {
      auto e = begin(q);
      r.set_header("Location", "http://127.0.0.1:" + std::to_string(port) + "/redirect/0");
      serve_text(r, e, 302, "redirect\n", "text/plain");
    });
    s.Get("/redirect-loop", [this](const httplib::Request &q, httplib::Response &r) {
      auto e = begin(q);
      r.set_header("Location", "/redirect-loop");
      serve_text(r, e, 302, "redirect\n", "text/plain");
    });
    s.Get(".*", [this](const httplib::Request &q, httplib::Response &r) {
      serve_text(r, begin(q), 404, "not found\n", "text/plain");
    });
    // Requests httplib answers itself (bad Range syntax, other methods) still get logged.
    s.set_logger([this](const httplib::Request &q, const httplib::Response &r) {
      if (tl_handled) {
        tl_handled = false;
        return;
      }
      auto e = std::make_shared<LogEntry>();
      e->method = q.method;
      e->path = q.path;
      e->range = q.get_header_value("Range");
      e->user_agent = q.get_header_value("User-Agent");
      e->remote_port = q.remote_port;
      e->remote_addr = q.remote_addr;
      e->status = r.status;
      e->bytes_sent = r.body.size();
      e->start = e->end = Clock::now();
      e->finished = true;
      std::lock_guard<std::mutex> lock(mu);
      entries.push_back(e);
      log_cv.notify_all();
    });
  }
};

int FakeService::State::ssl_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &on_ssl_free);
  return index;
}

// Runs inside SSL_free, before httplib closes the socket, so a tracked fd is always still ours.
void FakeService::State::on_ssl_free(void *parent, void *ptr, CRYPTO_EX_DATA *, int, long, void *) {
  if (ptr == nullptr) return;
  auto *st = static_cast<State *>(ptr);
  std::lock_guard<std::mutex> lock(st->conn_mu);
  st->conns.erase(static_cast<SSL *>(parent));
}

FakeService::FakeService(const Pki &pki, const Options &opts) : s_(new State) {
  s_->pki = pki;
  s_->opts = opts;
  s_->api_default = std::make_shared<const ApiAnswer>(refuse_answer(403));
  s_->landing = {200, std::make_shared<const std::string>(default_landing()), {}};
  s_->bundle = {200, std::make_shared<const std::string>(default_bundle()), {}};
  State::ssl_index();

  if (opts.plain_http) {
    s_->svr = std::make_unique<httplib::Server>();
  } else {
    s_->svr = std::make_unique<httplib::SSLServer>(pki.cert_file.c_str(), pki.key_file.c_str());
  }
  if (!s_->svr->is_valid()) throw std::runtime_error("fake service: bad certificate or key");
  if (!opts.plain_http) {
    SSL_CTX *ctx = static_cast<httplib::SSLServer *>(s_->svr.get())->ssl_context();
    SSL_CTX_set_client_hello_cb(ctx, &State::on_client_hello, s_.get());
  }
  const int threads = opts.threads;
  s_->svr->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  s_->svr->set_tcp_nodelay(true);  // headers and body go out in separate writes
  s_->svr->set_keep_alive_max_count(static_cast<size_t>(opts.keep_alive_max_count));
  s_->svr->set_keep_alive_timeout(opts.keep_alive_timeout_s);
  s_->svr->set_read_timeout(5, 0);
  s_->svr->set_write_timeout(5, 0);
  s_->routes();

  // httplib listens with a backlog of 5. A burst of connections (several runs starting their
  // slots at once) while its accept thread waits for a CPU overflows that, and the kernel drops
  // the SYNs past it: those clients connect only after their 1 s SYN retransmission, which a
  // 1 s download phase never sees. The listening socket's backlog is raised after the bind.
  State *st = s_.get();
  s_->svr->set_socket_options([st](socket_t sock) {
    httplib::default_socket_options(sock);
    st->listen_fd = sock;
  });
  const char *host = opts.ipv6 ? "::1" : "127.0.0.1";
  if (opts.port == 0) {
    s_->port = s_->svr->bind_to_any_port(host);
  } else if (s_->svr->bind_to_port(host, opts.port)) {
    s_->port = opts.port;
  }
  if (s_->port <= 0) throw std::runtime_error(std::string("fake service: cannot bind ") + host);
  // Listening again on a listening socket only sets its backlog (capped at somaxconn).
  if (s_->listen_fd < 0 || listen(s_->listen_fd, SOMAXCONN) != 0)
    throw std::runtime_error("fake service: cannot raise the listen backlog");

  httplib::Server *svr = s_->svr.get();
  s_->thread = std::thread([svr] {
    // Workers inherit this mask: a peer that hangs up must not raise SIGPIPE.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    svr->listen_after_bind();
  });
  // stop() is a no-op until the server runs, so wait for it (bounded).
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!svr->is_running() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!svr->is_running()) {
    stop();
    throw std::runtime_error("fake service: server did not start");
  }
}

FakeService::~FakeService() { stop(); }

void FakeService::stop() {
  std::call_once(s_->stop_once, [this] {
    {
      std::lock_guard<std::mutex> lock(s_->stop_mu);
      s_->stopping = true;
    }
    s_->stop_cv.notify_all();
    s_->svr->stop();
    {
      std::lock_guard<std::mutex> lock(s_->conn_mu);
      for (const auto &c : s_->conns) ::shutdown(c.second.fd, SHUT_RDWR);
    }
    if (s_->thread.joinable()) s_->thread.join();
  });
}

int FakeService::port() const { return s_->port; }
int FakeService::handshakes() const { return s_->hellos; }
int FakeService::sessions_offered() const { return s_->offered; }
std::string FakeService::host_port() const {
  return (s_->opts.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(s_->port);
}
std::string FakeService::base_url() const {
  return (s_->opts.plain_http ? "http://" : "https://") + host_port();
}
const std::string &FakeService::ca_file() const { return s_->pki.ca_file; }

std::string FakeService::target_url(int id) const {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    const auto it = s_->refused_urls.find(id);
    if (it != s_->refused_urls.end()) return it->second;
  }
  return base_url() + "/t/" + std::to_string(id);
}

void FakeService::set_api_answer(const std::string &token, const ApiAnswer &answer) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->api[token] = std::make_shared<const ApiAnswer>(answer);
}

void FakeService::set_default_api_answer(const ApiAnswer &answer) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->api_default = std::make_shared<const ApiAnswer>(answer);
}

ApiAnswer FakeService::accept_answer(int n_targets, const ClientInfo &client) const {
  std::vector<std::string> urls;
  for (int i = 0; i < n_targets; ++i) urls.push_back(target_url(i));
  return accept_answer(urls, client);
}

ApiAnswer FakeService::accept_answer(const std::vector<std::string> &urls,
                                     const ClientInfo &client) {
  static const char *const kPlaces[][2] = {
      {"Lisbon", "PT"}, {"Porto", "PT"}, {"Madrid", "ES"}, {"Paris", "FR"}, {"London", "GB"}};
  std::string body = "{\"client\":{\"ip\":\"" + json_escape(client.ip) + "\",\"asn\":\"" +
                     json_escape(client.asn) + "\",\"isp\":\"" + json_escape(client.isp) +
                     "\",\"location\":" + json_location(client.city, client.country) +
                     "},\"targets\":[";
  for (size_t i = 0; i < urls.size(); ++i) {
    const auto &place = kPlaces[i % (sizeof kPlaces / sizeof kPlaces[0])];
    if (i) body += ",";
    body += "{\"name\":\"" + json_escape(urls[i]) + "\",\"url\":\"" + json_escape(urls[i]) +
            "\",\"location\":" + json_location(place[0], place[1]) + "}";
  }
  body += "]}";
  ApiAnswer a;
  a.body = body;
  return a;
}

ApiAnswer FakeService::refuse_answer(int status) {
  ApiAnswer a;
  a.status = status;
  a.body = "{\"message\":\"invalid token\"}";
  return a;
}

void FakeService::set_landing(int status, const std::string &body, const PageQuirks &quirks) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->landing = {status, std::make_shared<const std::string>(body), quirks};
}

void FakeService::set_bundle(const std::string &name, int status, const std::string &body,
                             const PageQuirks &quirks) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->bundle_name = name;
  s_->bundle = {status, std::make_shared<const std::string>(body), quirks};
}

std::string FakeService::default_landing(const std::string &bundle_name) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<title>Internet Speed Test</title>"
         "<link rel=\"stylesheet\" href=\"/styles-0c1d2e.css\"></head>\n"
         "<body><div id=\"speed-value\">0</div><div id=\"speed-units\">Mbps</div>\n"
         "<script src=\"/app-" +
         bundle_name + ".js\"></script>\n</body></html>\n";
}

std::string FakeService::default_bundle(const std::string &token) {
  return "!function(e){var t={};function n(r){return t[r]}n.m=e}([]);"
         "var cfg={apiEndpoint:\"api.fast.com" +
         std::string(kApiPath) + "\",https:!0,token:\"" + token +
         "\",urlCount:5,minDuration:5,maxDuration:30};"
         "function start(){return cfg.token}\n";
}

void FakeService::set_target(int id, const TargetBehaviour &behaviour) {
  std::string refused;
  if (behaviour.refuse) refused = closed_port_url("/t/" + std::to_string(id));
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->targets[id] = behaviour;
  if (behaviour.refuse) {
    if (!s_->refused_urls.count(id)) s_->refused_urls[id] = refused;
  } else {
    s_->refused_urls.erase(id);
  }
}

TargetBehaviour FakeService::target(int id) const { return s_->target_of(id); }

std::vector<LogEntry> FakeService::log() const { return log(""); }

std::vector<LogEntry> FakeService::log(const std::string &path_prefix) const {
  std::lock_guard<std::mutex> lock(s_->mu);
  std::vector<LogEntry> out;
  for (const auto &e : s_->entries)
    if (e->path.compare(0, path_prefix.size(), path_prefix) == 0) out.push_back(*e);
  return out;
}

void FakeService::clear_log() {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->entries.clear();
}

int max_concurrent(const std::vector<LogEntry> &log) {
  const auto now = Clock::now();
  std::vector<std::pair<Clock::time_point, int>> events;
  for (const auto &e : log) {
    events.emplace_back(e.start, 1);
    events.emplace_back(e.finished ? e.end : now, -1);
  }
  // Ends sort before starts at equal times: back-to-back requests do not overlap.
  std::sort(events.begin(), events.end());
  int cur = 0, best = 0;
  for (const auto &ev : events) best = std::max(best, cur += ev.second);
  return best;
}

int FakeService::max_concurrent(const std::string &path_prefix) const {
  return fakesvc::max_concurrent(log(path_prefix));
}

std::vector<ConnectionLog> FakeService::connections(const std::string &path_prefix) const {
  std::vector<ConnectionLog> out;
  std::lock_guard<std::mutex> lock(s_->mu);
  for (const auto &e : s_->entries) {
    if (e->connection == 0 || e->path.compare(0, path_prefix.size(), path_prefix) != 0) continue;
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const ConnectionLog &c) { return c.connection == e->connection; });
    if (it == out.end()) {
      ConnectionLog c;
      c.connection = e->connection;
      c.remote_port = e->remote_port;
      const auto ig = s_->ignored_by_conn.find(e->connection);
      if (ig != s_->ignored_by_conn.end()) c.ignored = ig->second;
      out.push_back(c);
      it = out.end() - 1;
    }
    if (e->status > 0) {
      it->answered++;
      it->ranges.push_back(e->range);
    }
  }
  return out;
}

bool FakeService::wait_until_finished(const std::string &path_prefix,
                                      std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(s_->mu);
  return s_->log_cv.wait_for(lock, timeout, [&] {
    for (const auto &e : s_->entries) {
      if (e->path.compare(0, path_prefix.size(), path_prefix) == 0 && !e->finished) return false;
    }
    return true;
  });
}

bool FakeService::wait_for_requests(const std::string &path_prefix, size_t n,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(s_->mu);
  return s_->log_cv.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto &e : s_->entries)
      if (e->path.compare(0, path_prefix.size(), path_prefix) == 0) ++count;
    return count >= n;
  });
}

void fill_body(uint64_t offset, char *out, size_t n) {
  const auto &t = pattern();
  while (n > 0) {
    const size_t k = std::min(n, kChunk);
    std::memcpy(out, t.data() + offset % kPatternPeriod, k);
    out += k;
    offset += k;
    n -= k;
  }
}

}  // namespace fakesvc
