/*
 * Runs an in-process HTTP imitation of OpenStack's identity and floating IP APIs on two loopback
 * addresses, so that a client can be driven through normal and broken exchanges. A request passes
 * from the accepted socket to Impl::handle, which logs it, takes at most one matching fault, and
 * then either answers from that fault or lets route build a reply from the stored tokens,
 * endpoints and records. FakeCloud's methods set up and inspect that same state, and one mutex
 * guards all of it that changes after construction. Destruction has to wake delayed handlers and
 * polling connections before the listeners stop.
 */
#include "internal/openstack/fakecloud/fake_cloud.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "internal/platform/httplib_testutil.h"
#include "internal/platform/json.h"
#include "internal/platform/mutex.h"
#include "internal/platform/url.h"

namespace openstack::fakecloud {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The nesting of these two lists fixes the order of the default endpoints and the numbering of the
// catalog's endpoint ids.
const std::vector<std::string> kInterfaces = {"admin", "internal", "public"};
const std::vector<std::string> kRegions = {"RegionOne", "RegionTwo"};

// The longest delay a fault waits; longer ones end only with the fake.
constexpr Duration kMaxDelay = std::chrono::hours(24);

// ---------------------------------------------------------------------------
// Connections. cpp-httplib cannot close a connection without a reply, so the
// fake serves its sockets itself: a handler running on the connection's
// thread may take the connection over ("hijack" it), write raw bytes or
// nothing, and the connection is closed once the handler returns.

struct Connection {
  int fd = -1;
  bool hijacked = false;  // a handler took the connection: nothing more is written
};

// Lets a handler, which is given no socket by cpp-httplib, reach the connection its thread is
// serving. It points at a local of process_and_close_socket and is null outside that call.
thread_local Connection* tl_connection = nullptr;

// Waits until fd is ready for `events` or timeout_ms passes. A readable
// stop_fd (when not -1) ends the wait as a failure.
bool waitFd(int fd, short events, int timeout_ms, int stop_fd) {
  // With no stop_fd the second entry is left out of the poll by passing a count of 1.
  pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  nfds_t n = stop_fd >= 0 ? 2 : 1;
  for (;;) {
    int r = ::poll(fds, n, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // The stop signal is checked first, so it wins even when fd is ready too.
    if (n == 2 && (fds[1].revents & POLLIN)) return false;
    // Any event counts as ready, including an error or hang-up that was not asked for; the recv or
    // send that follows then reports the failure.
    return fds[0].revents != 0;
  }
}

// Loops because send may accept just part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of a SIGPIPE that would end the process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Leaves ip and port as they were when the lookup fails or the address is not IPv4.
void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0 || ss.ss_family != AF_INET) return;
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
  ip = buf;
  port = ntohs(in->sin_port);
}

// A buffered stream over one accepted socket.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(Connection* conn, int stop_fd, int read_ms, int write_ms)
      : conn_(conn), stop_fd_(stop_fd), read_ms_(read_ms), write_ms_(write_ms) {}

  using httplib::Stream::write;

  // Bytes already buffered count as readable without a poll: the socket itself may stay silent
  // after a whole request has been received in one recv.
  bool is_readable() const override {
    return off_ < len_ || waitFd(conn_->fd, POLLIN, read_ms_, stop_fd_);
  }
  bool is_writable() const override {
    return !conn_->hijacked && waitFd(conn_->fd, POLLOUT, write_ms_, -1);
  }
  // Serves from buf_ and refills it only once it is used up, so a call may return fewer bytes than
  // asked for. Returns 0 when the peer has closed and -1 on timeout, stop or error.
  ssize_t read(char* ptr, size_t size) override {
    if (off_ == len_) {
      if (!waitFd(conn_->fd, POLLIN, read_ms_, stop_fd_)) return -1;
      ssize_t n;
      do {
        n = ::recv(conn_->fd, buf_, sizeof(buf_), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t k = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, k);
    off_ += k;
    return static_cast<ssize_t>(k);
  }
  ssize_t write(const char* ptr, size_t size) override {
    // Refusing here is what keeps cpp-httplib from sending its own response after a handler has
    // hijacked the connection.
    if (conn_->hijacked) return -1;
    // The stop descriptor is not watched for writes, so a reply already under way is not cut short
    // by shutdown.
    if (!waitFd(conn_->fd, POLLOUT, write_ms_, -1)) return -1;
    ssize_t n;
    do {
      n = ::send(conn_->fd, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    addressOf(conn_->fd, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    addressOf(conn_->fd, false, ip, port);
  }
  socket_t socket() const override { return conn_->fd; }

  // Waits for the next request of a kept-alive connection.
  bool WaitForRequest(int timeout_ms) const {
    return off_ < len_ || waitFd(conn_->fd, POLLIN, timeout_ms, stop_fd_);
  }

 private:
  Connection* conn_;
  int stop_fd_;
  int read_ms_;
  int write_ms_;
  char buf_[4096];
  // Unread bytes are buf_[off_, len_); equal values mean the buffer is empty.
  size_t off_ = 0;
  size_t len_ = 0;
};

// Replaces cpp-httplib's per-connection loop so that requests are read through ConnectionStream
// and a hijacked connection ends without a reply.
class FakeServer : public httplib::Server {
 public:
  explicit FakeServer(int stop_fd) : stop_fd_(stop_fd) {}

  // Widens the listen backlog that cpp-httplib fixes at 5.
  bool WidenBacklog() { return ::listen(svr_sock_, 1024) == 0; }

 private:
  // Runs on one pool thread for the whole life of the connection, so a kept-alive or delayed
  // connection occupies that thread. It owns sock and closes it on every normal way out of the
  // loop.
  bool process_and_close_socket(socket_t sock) override {
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    Connection conn{sock};
    ConnectionStream strm(&conn, stop_fd_, static_cast<int>(read_timeout_sec_ * 1000),
                          static_cast<int>(write_timeout_sec_ * 1000));
    tl_connection = &conn;
    bool ret = true;
    // Counts down so that the last permitted request is processed with count == 1, which tells
    // cpp-httplib to close the connection after it.
    for (size_t count = keep_alive_max_count_; count > 0; --count) {
      // cpp-httplib invalidates the listening socket when the server stops, so no further request
      // is taken up then.
      if (svr_sock_ == INVALID_SOCKET) break;
      if (!strm.WaitForRequest(static_cast<int>(keep_alive_timeout_sec_ * 1000))) break;
      bool closed = false;
      ret = process_request(strm, count == 1, closed, nullptr);
      if (!ret || closed || conn.hijacked) break;
    }
    // conn is about to go out of scope while the pool thread lives on, so the pointer must not
    // survive it.
    tl_connection = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
  }

  int stop_fd_;
};

// ---------------------------------------------------------------------------
// Text helpers.

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass: "%2F" gives 2 * 16 + 15 = 47, a slash. A malformed or cut-off escape such
// as "%zz" or a final "%4" is copied unchanged. plus_is_space is for query strings; in a path a
// plus is just a plus.
std::string percentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast to unsigned char is required: std::tolower is undefined for negative values
           // other than EOF, which a plain char above 127 may give.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

struct Param {
  std::string raw;  // "key=value" as sent
  std::string key;
  std::string value;
};

// Splits before decoding, so an encoded "%26" stays inside its value. Empty pieces are skipped and
// a key without "=" gets an empty value: "a=1&&b" yields a with "1" and b with "". Just the first
// "=" separates, so "a=b=c" has the value "b=c".
std::vector<Param> parseQuery(std::string_view query) {
  std::vector<Param> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    Param p;
    p.raw = std::string(piece);
    p.key = percentDecode(piece.substr(0, eq), true);
    p.value = eq == std::string_view::npos ? "" : percentDecode(piece.substr(eq + 1), true);
    out.push_back(std::move(p));
  }
  return out;
}

// The query with `marker` set to the new value: the first marker parameter
// replaced in place, others dropped, or one appended when there was none.
std::string withMarker(const std::vector<Param>& params, std::string_view marker) {
  std::string out;
  bool placed = false;
  auto add = [&](std::string_view piece) {
    if (!out.empty()) out += '&';
    out += piece;
  };
  for (const Param& p : params) {
    if (p.key == "marker") {
      if (!placed) add("marker=" + platform::PercentEncode(marker));
      placed = true;
      continue;
    }
    add(p.raw);
  }
  if (!placed) add("marker=" + platform::PercentEncode(marker));
  return out;
}

// Keystone's time form: UTC with six fraction digits.
std::string keystoneTime(WallTime t) {
  // Rounding down rather than towards zero keeps the fraction non-negative before 1970 as well:
  // half a second before the epoch becomes second -1 plus 500000 microseconds.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// Supplies the title of identity errors and the status line of truncated replies, which are
// written by hand.
const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

// The path of a URL ("http://host:port/a/b" -> "/a/b"; none -> "").
std::string_view urlPath(std::string_view url) {
  size_t scheme = url.find("://");
  size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t slash = url.find('/', from);
  return slash == std::string_view::npos ? std::string_view() : url.substr(slash);
}

// The prefix that the Networking routes of an endpoint answer under: its
// path with exactly one trailing slash.
std::string routePrefix(std::string_view url) {
  std::string_view path = urlPath(url);
  size_t q = path.find_first_of("?#");
  if (q != std::string_view::npos) path = path.substr(0, q);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path) + "/";
}

// Returns null when j is not an object or lacks the key, so a request body of any shape can be
// walked step by step without exceptions. The pointer refers into j and is valid while j is.
const json* child(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// Accepts the null that child returns, so callers can compare an optional member in one
// expression.
bool stringIs(const json* j, std::string_view want) {
  return j != nullptr && j->is_string() && j->get_ref<const std::string&>() == want;
}

// An answer kept apart from httplib::Response so that handle can still cut the body short or write
// the whole reply to the socket itself.
struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

Reply jsonReply(int status, const ojson& body) {
  Reply r;
  r.status = status;
  r.body = platform::DumpJSON(body);
  return r;
}

Reply neutronError(int status, std::string_view type, std::string_view message) {
  ojson e;
  e["NeutronError"]["type"] = type;
  e["NeutronError"]["message"] = message;
  e["NeutronError"]["detail"] = "";
  return jsonReply(status, e);
}

// The numeric status is repeated inside the body as "code", next to the HTTP status line.
Reply keystoneError(int status, std::string_view message) {
  ojson e;
  e["error"]["code"] = status;
  e["error"]["title"] = reasonOf(status);
  e["error"]["message"] = message;
  return jsonReply(status, e);
}

Reply notFoundPath() {
  Reply r;
  r.status = 404;
  r.content_type = "text/plain";
  r.body = "404 page not found";
  return r;
}

// The project a record belongs to: project_id, or tenant_id when that is
// absent or empty.
std::string effectiveProject(const FloatingIPRecord& r) {
  if (r.project_id && !r.project_id->empty()) return *r.project_id;
  return r.tenant_id.value_or("");
}

// The mirror image of effectiveProject: tenant_id comes first and project_id fills in. A record
// with just one of the two thus matches filters on either name.
std::string effectiveTenant(const FloatingIPRecord& r) {
  if (r.tenant_id && !r.tenant_id->empty()) return *r.tenant_id;
  return r.project_id.value_or("");
}

// Builds the full object first and then keeps the requested fields, in the object's own order. An
// empty list means all fields; unknown or repeated names have no effect.
ojson recordJSON(const FloatingIPRecord& r, const std::vector<std::string>& fields) {
  ojson full;
  full["id"] = r.id;
  full["floating_ip_address"] = r.floating_ip_address;
  // An unassociated address is sent as an explicit null, whereas unset project and tenant ids are
  // left out altogether.
  full["port_id"] = r.port_id ? ojson(*r.port_id) : ojson(nullptr);
  if (r.project_id) full["project_id"] = *r.project_id;
  if (r.tenant_id) full["tenant_id"] = *r.tenant_id;
  // Status is derived from the association and not stored, so it changes as soon as an update sets
  // or clears the port.
  full["status"] = r.port_id ? "ACTIVE" : "DOWN";
  full["floating_network_id"] = "fake-external-network";
  full["fixed_ip_address"] = nullptr;
  full["router_id"] = nullptr;
  full["description"] = "";
  if (fields.empty()) return full;
  ojson out = ojson::object();
  for (auto& [key, value] : full.items()) {
    if (std::find(fields.begin(), fields.end(), key) != fields.end()) out[key] = value;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string LoggedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

bool LoggedRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.first, name)) return true;
  }
  return false;
}

class FakeCloud::Impl {
 public:
  struct Listener {
    std::unique_ptr<FakeServer> server;
    // Declared after server and built from it, so it is destroyed first.
    std::optional<platform::HttplibServing> serving;
    std::string host;  // "127.0.0.1:<port>"
    std::string url;   // "http://" + host
  };

  // Filled by position in several places, so the order of the first three members matters. method
  // is a bare pointer and must be given a string literal or other text that outlives the token.
  struct Token {
    WallTime issued_at;
    WallTime expires_at;
    const char* method;
    bool unscoped = false;  // no project and no catalog
    std::string project{};  // empty: the configured project
  };

  // Works in three steps: bind both listeners to learn their ports, build the default endpoints
  // from main_.url, then start serving. Starting last means endpoints_ is complete before a
  // handler can read it. A clock passed in options is held by reference and must outlive the fake.
  explicit Impl(Options options)
      : options_(std::move(options)),
        clock_(options_.clock != nullptr ? *options_.clock : platform::RealClock()),
        rng_(std::random_device{}()) {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) throw std::runtime_error("fake cloud: eventfd failed");
    // The destructor does not run for a constructor that throws, so the descriptor has to be
    // closed here if a bind fails.
    try {
      bindListener(main_, "127.0.0.1", 64);
      // The second listener runs the same handler on another loopback address, giving next links a
      // different host to point to.
      bindListener(other_, "127.0.0.2", 8);
    } catch (...) {
      ::close(stop_fd_);
      throw;
    }
    for (const auto& region : kRegions) {
      for (const auto& iface : kInterfaces) {
        // Two regions times three interfaces make six endpoints, the first ending in
        // "/net/admin/RegionOne".
        endpoints_.push_back({iface, region, region, main_.url + "/net/" + iface + "/" + region});
      }
    }
    startListener(main_);
    startListener(other_);
  }

  // The order matters. stopping_ and the notification release handlers waiting in a fault's delay,
  // the eventfd write releases threads polling for input, and only then are the listeners torn
  // down. stop_fd_ is closed last because connection threads still poll it until then.
  ~Impl() {
    {
      platform::MutexLock lk(mu_);
      stopping_ = true;
    }
    cv_.NotifyAll();
    uint64_t one = 1;
    // The counter is never read back, so the descriptor stays readable and every present and later
    // poll on it returns at once.
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof(one));
    main_.serving.reset();
    other_.serving.reset();
    ::close(stop_fd_);
  }

  // Leaves the port bound and listening but not yet served, with host and url filled in. The
  // handler keeps the address of l, so a Listener must stay where it is; both are members of Impl.
  void bindListener(Listener& l, const char* address, size_t threads) {
    l.server = std::make_unique<FakeServer>(stop_fd_);
    FakeServer& s = *l.server;
    s.set_tcp_nodelay(true);
    // SO_REUSEADDR only: no port sharing.
    s.set_socket_options([](socket_t fd) {
      int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // Each connection holds a thread until it closes, so the thread count limits how many
    // connections are served at the same time.
    s.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    s.set_keep_alive_max_count(1000);
    s.set_keep_alive_timeout(5);
    s.set_read_timeout(10);
    s.set_write_timeout(10);
    s.set_payload_max_length(4 << 20);
    Listener* lp = &l;
    auto handler = [this, lp](const httplib::Request& req, httplib::Response& res) {
      handle(*lp, req, res);
    };
    // Matches every target, including one with line breaks, which "." would not match. Routing is
    // left to route so that unknown paths are logged and can be given faults too.
    const std::string any = R"([\s\S]*)";
    s.Get(any, handler);
    s.Post(any, handler);
    s.Put(any, handler);
    s.Patch(any, handler);
    s.Delete(any, handler);
    s.Options(any, handler);
    int port = s.bind_to_any_port(address);
    // Widening has to follow the bind, because it calls listen again on the socket that the bind
    // created.
    if (port <= 0 || !s.WidenBacklog()) {
      throw std::runtime_error(fmt::format("fake cloud: cannot listen on {}", address));
    }
    l.host = fmt::format("{}:{}", address, port);
    l.url = "http://" + l.host;
  }

  static void startListener(Listener& l) { l.serving.emplace(*l.server, "the fake cloud on " + l.host); }

  // ---- request handling ----

  void handle(const Listener& l, const httplib::Request& req, httplib::Response& res) {
    LoggedRequest entry;
    entry.host = l.host;
    entry.method = req.method;
    // Path and query are cut from the raw target, so the log and the route matching see percent
    // escapes exactly as sent.
    size_t q = req.target.find('?');
    entry.path = req.target.substr(0, q);
    if (q != std::string::npos) entry.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // cpp-httplib's own entries, not sent by the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      entry.headers.emplace_back(k, v);
    }
    entry.body = req.body;

    std::optional<Fault> fault;
    {
      // Logging and taking the fault under one lock means that faults are used up in the same
      // order as requests appear in the log.
      platform::MutexLock lk(mu_);
      log_.push_back(entry);
      fault = takeFault(entry.method, entry.path);
    }
    cv_.NotifyAll();

    FaultKind kind = fault ? fault->kind : FaultKind::kPass;
    if (fault && fault->delay > Duration::zero()) {
      platform::MutexLock lk(mu_);
      // The wait ends early only for shutdown, and the request is then abandoned without a reply.
      // New log entries also signal cv_, but the predicate ignores them.
      if (cv_.WaitFor(mu_, std::min(fault->delay, kMaxDelay), [&]() REQUIRES(mu_) { return stopping_; })) {
        hijack(res);
        return;
      }
    }
    if (kind == FaultKind::kDrop) {
      hijack(res);
      return;
    }
    if (kind == FaultKind::kStatus) {
      res.status = fault->status;
      for (const auto& [k, v] : fault->headers) res.set_header(k, v);
      res.set_content(fault->body, fault->content_type);
      return;
    }

    Reply reply;
    {
      // The lock is taken afresh here and held while the whole reply is built, so each request
      // sees and changes the state as one step.
      platform::MutexLock lk(mu_);
      reply = route(l, entry, kind);
    }
    if (kind == FaultKind::kTruncate && tl_connection != nullptr) {
      std::string raw = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n", reply.status,
                                    reasonOf(reply.status), reply.content_type);
      for (const auto& [k, v] : reply.headers) raw += fmt::format("{}: {}\r\n", k, v);
      // Announces the full length and then sends half: a 100-byte body is declared as 100 but just
      // 50 bytes follow before the close, so the client sees an incomplete transfer.
      raw += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", reply.body.size());
      raw += reply.body.substr(0, reply.body.size() / 2);
      sendAll(tl_connection->fd, raw);
      hijack(res);
      return;
    }
    // Unlike truncation, this is a complete HTTP message: the length is computed from the
    // shortened body, and just the JSON inside breaks off.
    if (kind == FaultKind::kBadJSON) reply.body.resize(reply.body.size() / 2);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    res.set_content(reply.body, reply.content_type);
  }

  // Marks the connection so that the stream refuses further writes and the serving loop closes it.
  // Without a current connection it falls back to a plain 500.
  static void hijack(httplib::Response& res) {
    if (tl_connection != nullptr) {
      tl_connection->hijacked = true;
    } else {
      res.status = 500;
    }
  }

  // The earliest added match wins. An empty method fits any method, and the suffix is compared
  // with the path without its query.
  std::optional<Fault> takeFault(const std::string& method, const std::string& path) REQUIRES(mu_) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (!it->method.empty() && it->method != method) continue;
      if (!path.ends_with(it->path_suffix)) continue;
      // Copied before the erase below, which would destroy the original. A positive times counts
      // down, so 2 serves two requests and is then removed; a negative one stays until
      // ClearFaults.
      Fault f = *it;
      if (it->times > 0 && --it->times == 0) faults_.erase(it);
      return f;
    }
    return std::nullopt;
  }

  // Token paths are checked first, then the floating IP routes of each endpoint in list order. The
  // listener that received the request plays no part in matching, so both hosts answer the same
  // paths.
  Reply route(const Listener& l, const LoggedRequest& r, FaultKind kind) REQUIRES(mu_) {
    if (r.path == "/v3/auth/tokens" || r.path == "/identity/v3/auth/tokens") {
      if (r.method == "POST") return passwordAuth(r);
      if (r.method == "GET") return validateToken(r);
      return keystoneError(405, "The method is not allowed for the requested URL.");
    }
    for (const auto& ep : endpoints_) {
      // Computed anew for each request, because SetNetworkEndpoints may replace the list at any
      // time.
      std::string base = routePrefix(ep.url) + "v2.0/floatingips";
      if (!r.path.starts_with(base)) continue;
      std::string_view rest = std::string_view(r.path).substr(base.size());
      bool list = rest.empty();
      // An item is a slash followed by one non-empty segment: "/abc" qualifies, "/" and "/abc/x"
      // do not. A path that is neither form may still match a later endpoint.
      bool item = rest.size() > 1 && rest[0] == '/' && rest.find('/', 1) == std::string_view::npos;
      if (!list && !item) continue;
      // Comes before the token check, so even a live token is refused. Token requests returned
      // earlier and do not use up the count.
      if (reject_next_ > 0) {
        --reject_next_;
        return unauthorized();
      }
      if (!live(r.Header("X-Auth-Token"))) return unauthorized();
      if (list) {
        if (r.method != "GET") return neutronError(405, "HTTPMethodNotAllowed", "method not allowed");
        return listFloatingIPs(l, r, kind);
      }
      // Decoded only after the segment check, so an encoded slash belongs to the id and does not
      // split the path.
      std::string id = percentDecode(rest.substr(1), false);
      if (r.method == "GET") return getFloatingIP(r, id);
      if (r.method == "PUT") return updateFloatingIP(r, id);
      return neutronError(405, "HTTPMethodNotAllowed", "method not allowed");
    }
    return notFoundPath();
  }

  Reply unauthorized() {
    Reply r = keystoneError(401, "The request you have made requires authentication.");
    r.headers.emplace_back("WWW-Authenticate", fmt::format("Keystone uri=\"{}/v3\"", main_.url));
    return r;
  }

  // The expiry moment itself already counts as expired, which is why setting expires_at to the
  // current time ends a token at once.
  bool live(const std::string& token) const REQUIRES(mu_) {
    if (token.empty()) return false;
    auto it = tokens_.find(token);
    return it != tokens_.end() && clock_.Now() < it->second.expires_at;
  }

  // The sequence number makes each generated value unique within this fake; the random part makes
  // values from separate fakes differ.
  std::string newTokenValue() REQUIRES(mu_) { return fmt::format("fake-token-{:04d}-{:016x}", ++token_seq_, rng_()); }

  // Network entries come from endpoints_, while compute and identity are always generated. It is
  // built for each reply, so validating an old token shows the endpoints as they are now.
  ojson catalogJSON() const REQUIRES(mu_) {
    auto endpointJSON = [](const std::string& id, const CatalogEndpoint& e) {
      ojson j;
      j["id"] = id;
      j["interface"] = e.interface;
      if (e.region_id) j["region_id"] = *e.region_id;
      if (e.region) j["region"] = *e.region;
      j["url"] = e.url;
      return j;
    };
    auto service = [](std::string_view type, std::string_view name) {
      ojson s;
      s["type"] = type;
      s["name"] = name;
      s["id"] = fmt::format("service-{}", type);
      s["endpoints"] = ojson::array();
      return s;
    };
    ojson compute = service("compute", "nova");
    ojson network = service("network", "neutron");
    ojson identity = service("identity", "keystone");
    // One counter runs through all services: the six region and interface pairs use two ids each,
    // so network endpoints start at endpoint-13.
    int n = 0;
    for (const auto& region : kRegions) {
      for (const auto& iface : kInterfaces) {
        compute["endpoints"].push_back(endpointJSON(
            fmt::format("endpoint-{}", ++n),
            {iface, region, region, fmt::format("{}/compute/{}/{}/v2.1", main_.url, iface, region)}));
        identity["endpoints"].push_back(
            endpointJSON(fmt::format("endpoint-{}", ++n), {iface, region, region, main_.url + "/v3"}));
      }
    }
    for (const auto& e : endpoints_) {
      network["endpoints"].push_back(endpointJSON(fmt::format("endpoint-{}", ++n), e));
    }
    return ojson::array({compute, network, identity});
  }

  // Shared by authentication (201) and validation (200). The token value itself travels in the
  // X-Subject-Token header, not in the body. An unscoped token gets no project, roles or catalog.
  Reply tokenReply(int status, const std::string& value, const Token& t) const REQUIRES(mu_) {
    ojson domain;
    domain["id"] = "default";
    domain["name"] = options_.user_domain_name;
    ojson body;
    ojson& tok = body["token"];
    tok["methods"] = ojson::array({t.method});
    tok["user"]["id"] = "fake-user-id";
    tok["user"]["name"] = options_.username;
    tok["user"]["domain"] = domain;
    if (!t.unscoped) {
      tok["project"]["id"] = t.project.empty() ? options_.project_id : t.project;
      tok["project"]["name"] = "fake-project-name";
      tok["project"]["domain"] = domain;
      tok["roles"] = ojson::array({ojson{{"id", "role-member"}, {"name", "member"}}});
    }
    tok["issued_at"] = keystoneTime(t.issued_at);
    tok["expires_at"] = keystoneTime(t.expires_at);
    if (!t.unscoped) tok["catalog"] = catalogJSON();
    Reply r = jsonReply(status, body);
    r.headers.emplace_back("X-Subject-Token", value);
    return r;
  }

  // Unreadable JSON gives 400; any other mismatch gives the same 401, whichever part was wrong.
  // Each lookup tolerates a null from the one before, so a half-filled body simply fails the
  // check.
  Reply passwordAuth(const LoggedRequest& r) REQUIRES(mu_) {
    auto parsed = platform::ParseJSON(r.body);
    if (!parsed) return keystoneError(400, "The request body is not valid JSON.");
    const json& body = *parsed;
    const json* auth = child(body, "auth");
    const json* identity = auth ? child(*auth, "identity") : nullptr;
    const json* methods = identity ? child(*identity, "methods") : nullptr;
    bool password_method = methods && methods->is_array() &&
                           std::find(methods->begin(), methods->end(), json("password")) != methods->end();
    const json* password = identity ? child(*identity, "password") : nullptr;
    const json* user = password ? child(*password, "user") : nullptr;
    bool ok = password_method && user && stringIs(child(*user, "name"), options_.username) &&
              stringIs(child(*user, "password"), options_.password);
    if (ok) {
      const json* domain = child(*user, "domain");
      // With no configured domain name, the request must not carry a domain at all; a superfluous
      // one is refused.
      if (options_.user_domain_name.empty()) {
        ok = domain == nullptr;
      } else {
        ok = domain && stringIs(child(*domain, "name"), options_.user_domain_name);
      }
    }
    if (ok) {
      const json* scope = child(*auth, "scope");
      const json* project = scope ? child(*scope, "project") : nullptr;
      // Scope is mandatory and must name the configured project by id.
      ok = project && stringIs(child(*project, "id"), options_.project_id);
    }
    if (!ok) return keystoneError(401, "The request you have made requires authentication.");
    std::string value = newTokenValue();
    WallTime now = clock_.Now();
    Token t{now, now + lifetime_, "password"};
    tokens_[value] = t;
    // Just tokens obtained by password are recorded and counted here; those made through
    // IssueToken, IssueTokenFor or AddToken are not.
    issued_.push_back(value);
    ++password_auths_;
    return tokenReply(201, value, t);
  }

  // Two tokens are involved: the caller's own, whose failure is a 401, and the subject being asked
  // about, whose failure is a 404. They may be the same token. Failed validations are not counted.
  Reply validateToken(const LoggedRequest& r) REQUIRES(mu_) {
    if (!live(r.Header("X-Auth-Token"))) return unauthorized();
    std::string subject = r.Header("X-Subject-Token");
    if (!live(subject)) return keystoneError(404, "Could not find token.");
    ++validations_;
    return tokenReply(200, subject, tokens_.at(subject));
  }

  // Splits the list query; an unknown parameter or a bad limit is an error reply.
  struct ListQuery {
    std::vector<std::pair<std::string, std::string>> filters;
    std::vector<std::string> fields;
    // 0 means that the client set no limit.
    int limit = 0;
    // Optional so that "marker=" with an empty value still differs from no marker, which decides
    // whether a previous link is sent.
    std::optional<std::string> marker;
  };

  // Returns an error reply, or nullopt with out filled in. allow_paging is false for a single
  // item, where "fields" is then the one accepted parameter. A repeated limit or marker keeps its
  // last value.
  static std::optional<Reply> parseListQuery(const std::vector<Param>& params, bool allow_paging,
                                             ListQuery& out) {
    static const std::vector<std::string> kFilters = {"floating_ip_address", "port_id", "project_id",
                                                      "tenant_id", "id"};
    for (const Param& p : params) {
      if (p.key == "fields") {
        if (!p.value.empty()) out.fields.push_back(p.value);
      } else if (allow_paging && p.key == "limit") {
        // Nine digits at most keep std::stoi within int: 999999999 is below 2147483647.
        bool digits = !p.value.empty() && p.value.size() <= 9 &&
                      std::all_of(p.value.begin(), p.value.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) return neutronError(400, "BadRequest", fmt::format("Bad limit request: {}", p.value));
        out.limit = std::stoi(p.value);
      } else if (allow_paging && p.key == "marker") {
        out.marker = p.value;
      } else if (allow_paging && std::find(kFilters.begin(), kFilters.end(), p.key) != kFilters.end()) {
        out.filters.emplace_back(p.key, p.value);
      } else {
        return neutronError(400, "HTTPBadRequest", fmt::format("Unsupported query parameter: {}", p.key));
      }
    }
    return std::nullopt;
  }

  // Values of the same name are alternatives, and different names must all hold:
  // "port_id=a&port_id=b&project_id=p" needs project p and either port. Without filters every
  // record matches.
  static bool matches(const FloatingIPRecord& rec, const ListQuery& q) {
    // A filter named more than once matches any of its values.
    std::vector<std::string> keys;
    for (const auto& f : q.filters) {
      if (std::find(keys.begin(), keys.end(), f.first) == keys.end()) keys.push_back(f.first);
    }
    for (const auto& key : keys) {
      bool any = false;
      for (const auto& [k, v] : q.filters) {
        if (k != key) continue;
        if (key == "id") any = any || rec.id == v;
        if (key == "floating_ip_address") any = any || rec.floating_ip_address == v;
        if (key == "port_id") any = any || (rec.port_id && *rec.port_id == v);
        // An empty value matches nothing; otherwise it would select the records that have no
        // project.
        if (key == "project_id") any = any || (!v.empty() && effectiveProject(rec) == v);
        if (key == "tenant_id") any = any || (!v.empty() && effectiveTenant(rec) == v);
      }
      if (!any) return false;
    }
    return true;
  }

  Reply listFloatingIPs(const Listener& l, const LoggedRequest& r, FaultKind kind) REQUIRES(mu_) {
    std::vector<Param> params = parseQuery(r.query);
    ListQuery q;
    if (auto err = parseListQuery(params, true, q)) return *err;
    std::vector<const FloatingIPRecord*> page;
    size_t limit = static_cast<size_t>(q.limit);
    // The cap replaces a limit that is absent or larger: with a cap of 2, limits 0 and 5 become 2
    // while 1 stays 1. A cap of 0 leaves the client's limit alone.
    if (page_cap_ > 0 && (limit == 0 || limit > static_cast<size_t>(page_cap_))) {
      limit = static_cast<size_t>(page_cap_);
    }
    for (const auto& rec : records_) {
      if (limit > 0 && page.size() == limit) break;
      // Compares ids instead of looking the marker up, so paging goes on even when no record has
      // the marker's id. It relies on records_ being sorted by id.
      if (q.marker && !(rec.id > *q.marker)) continue;
      if (matches(rec, q)) page.push_back(&rec);
    }
    ojson body;
    body["floatingips"] = ojson::array();
    for (const auto* rec : page) body["floatingips"].push_back(recordJSON(*rec, q.fields));
    // An empty page has no last record, so the incoming marker is reused; the other-host link
    // needs some value even then.
    std::string last = page.empty() ? q.marker.value_or("") : page.back()->id;
    ojson links = ojson::array();
    if (q.marker) {
      std::string first = page.empty() ? *q.marker : page.front()->id;
      links.push_back({{"rel", "previous"},
                       {"href", l.url + r.path + "?" + withMarker(params, first) + "&page_reverse=True"}});
    }
    // Repeats the request's own query, so a client that follows the link gets the same page again.
    if (kind == FaultKind::kSelfNextLink) {
      links.push_back({{"rel", "next"}, {"href", l.url + r.path + (r.query.empty() ? "" : "?" + r.query)}});
    } else if (kind == FaultKind::kOtherHostNextLink) {
      links.push_back({{"rel", "next"}, {"href", other_.url + r.path + "?" + withMarker(params, last)}});
    } else if (limit > 0 && page.size() == limit) {
      links.push_back({{"rel", "next"}, {"href", l.url + r.path + "?" + withMarker(params, last)}});
    }
    if (!links.empty()) body["floatingips_links"] = links;
    return jsonReply(200, body);
  }

  // Ids are not required to be unique; with duplicates the first one inserted is returned. The
  // pointer is valid while mu_ is held and records_ is not changed.
  const FloatingIPRecord* find(const std::string& id) const REQUIRES(mu_) {
    for (const auto& rec : records_) {
      if (rec.id == id) return &rec;
    }
    return nullptr;
  }

  Reply notFoundIP(const std::string& id) {
    return neutronError(404, "FloatingIPNotFound", fmt::format("Floating IP {} could not be found.", id));
  }

  Reply getFloatingIP(const LoggedRequest& r, const std::string& id) REQUIRES(mu_) {
    ListQuery q;
    if (auto err = parseListQuery(parseQuery(r.query), false, q)) return *err;
    const FloatingIPRecord* rec = find(id);
    if (rec == nullptr) return notFoundIP(id);
    ojson body;
    body["floatingip"] = recordJSON(*rec, q.fields);
    return jsonReply(200, body);
  }

  // All checks come before the first change, so a refused update leaves every record as it was.
  Reply updateFloatingIP(const LoggedRequest& r, const std::string& id) REQUIRES(mu_) {
    if (!r.query.empty()) return neutronError(400, "HTTPBadRequest", "Unsupported query parameters");
    std::string ct = r.Header("Content-Type");
    // A prefix test, so that "application/json; charset=utf-8" passes as well.
    if (!ct.starts_with("application/json")) {
      return neutronError(415, "HTTPUnsupportedMediaType", "The request body must be JSON.");
    }
    auto parsed = platform::ParseJSON(r.body);
    const json* fip = parsed ? child(*parsed, "floatingip") : nullptr;
    const json* port = fip ? child(*fip, "port_id") : nullptr;
    // A missing port_id is an error, while an explicit JSON null is the request to disassociate.
    if (port == nullptr || !(port->is_null() || port->is_string())) {
      return neutronError(400, "HTTPBadRequest", "Expected {\"floatingip\": {\"port_id\": ...}}.");
    }
    const FloatingIPRecord* target = find(id);
    if (target == nullptr) return notFoundIP(id);
    if (one_per_port_ && port->is_string()) {
      const std::string want = port->get<std::string>();
      for (const auto& rec : records_) {
        // The record itself is skipped, so setting the port it already has succeeds. The first
        // other holder in id order decides between the two error replies.
        if (rec.id != id && rec.port_id && *rec.port_id == want) {
          // Networking finds the other floating IP only among those the
          // caller's project sees; another project's one trips the
          // database's own constraint, which it answers with its internal
          // error (after retrying for minutes).
          if (effectiveProject(rec) != effectiveProject(*target)) {
            return neutronError(500, "HTTPInternalServerError",
                                "Request Failed: internal server error while processing your request.");
          }
          return neutronError(409, "FloatingIPPortAlreadyAssociated",
                              fmt::format("Cannot associate floating IP {} ({}) with port {}, as that fixed IP "
                                          "already has a floating IP on external network ext.",
                                          target->floating_ip_address, id, want));
        }
      }
    }
    for (auto& rec : records_) {
      if (rec.id != id) continue;
      if (port->is_null()) {
        rec.port_id.reset();
      } else {
        rec.port_id = port->get<std::string>();
      }
    }
    ojson body;
    body["floatingip"] = recordJSON(*find(id), {});
    return jsonReply(200, body);
  }

  // upper_bound places a record after those with an equal id, which keeps insertion order among
  // duplicates and the sorted order that paging depends on.
  void insertRecord(FloatingIPRecord rec) REQUIRES(mu_) {
    auto pos = std::upper_bound(records_.begin(), records_.end(), rec,
                                [](const FloatingIPRecord& a, const FloatingIPRecord& b) { return a.id < b.id; });
    records_.insert(pos, std::move(rec));
  }

  // ---- state ----

  const Options options_;
  platform::Clock& clock_;
  int stop_fd_ = -1;
  // The host and url of both listeners are set in the constructor and not changed afterwards, so
  // they are read without the lock.
  Listener main_;
  Listener other_;

  mutable platform::Mutex mu_;
  mutable platform::CondVar cv_;  // the log grew, or the fake is stopping
  bool stopping_ GUARDED_BY(mu_) = false;
  Duration lifetime_ GUARDED_BY(mu_) = options_.token_lifetime;
  // The transparent comparator lets ExpireToken search with a string_view without building a
  // string.
  std::map<std::string, Token, std::less<>> tokens_ GUARDED_BY(mu_);
  std::vector<std::string> issued_ GUARDED_BY(mu_);
  uint64_t token_seq_ GUARDED_BY(mu_) = 0;
  std::mt19937_64 rng_ GUARDED_BY(mu_);
  int password_auths_ GUARDED_BY(mu_) = 0;
  int validations_ GUARDED_BY(mu_) = 0;
  int reject_next_ GUARDED_BY(mu_) = 0;
  std::vector<CatalogEndpoint> endpoints_ GUARDED_BY(mu_);
  std::vector<FloatingIPRecord> records_ GUARDED_BY(mu_);  // sorted by id, stable
  int page_cap_ GUARDED_BY(mu_) = options_.page_cap;
  bool one_per_port_ GUARDED_BY(mu_) = false;
  std::vector<Fault> faults_ GUARDED_BY(mu_);
  std::vector<LoggedRequest> log_ GUARDED_BY(mu_);

  friend class FakeCloud;
};

FakeCloud::FakeCloud(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Defined here, where Impl is a complete type, as unique_ptr needs that to delete it.
FakeCloud::~FakeCloud() = default;

std::string FakeCloud::URL() const { return impl_->main_.url; }

std::string FakeCloud::IdentityURL() const { return impl_->main_.url + "/v3"; }

std::string FakeCloud::OtherHostURL() const { return impl_->other_.url; }

// Composes the default form of the URL. It does not consult the current list, so it is unaffected
// by SetNetworkEndpoints.
std::string FakeCloud::EndpointURL(std::string_view interface, std::string_view region) const {
  return fmt::format("{}/net/{}/{}", impl_->main_.url, interface, region);
}

std::string FakeCloud::PathPrefix(std::string_view interface, std::string_view region) {
  return fmt::format("/net/{}/{}/", interface, region);
}

std::vector<CatalogEndpoint> FakeCloud::NetworkEndpoints() const {
  platform::MutexLock lk(impl_->mu_);
  return impl_->endpoints_;
}

// Changes both the catalog in later token replies and the paths that route answers; paths of
// endpoints no longer listed give 404.
void FakeCloud::SetNetworkEndpoints(std::vector<CatalogEndpoint> endpoints) {
  platform::MutexLock lk(impl_->mu_);
  impl_->endpoints_ = std::move(endpoints);
}

// Makes a live token for the configured project without an HTTP request, so neither the log nor
// the password count changes.
std::string FakeCloud::IssueToken() {
  platform::MutexLock lk(impl_->mu_);
  std::string value = impl_->newTokenValue();
  WallTime now = impl_->clock_.Now();
  impl_->tokens_[value] = {now, now + impl_->lifetime_, "token"};
  return value;
}

// No value gives an unscoped token. An empty string still gives a scoped one, which tokenReply
// reports with the configured project.
std::string FakeCloud::IssueTokenFor(std::optional<std::string> project_id) {
  platform::MutexLock lk(impl_->mu_);
  std::string value = impl_->newTokenValue();
  WallTime now = impl_->clock_.Now();
  Impl::Token t{now, now + impl_->lifetime_, "token"};
  t.unscoped = !project_id.has_value();
  t.project = project_id.value_or("");
  impl_->tokens_[value] = std::move(t);
  return value;
}

// An existing token of the same value is overwritten, and an expiry in the past is accepted, which
// stores a token that is already dead.
void FakeCloud::AddToken(std::string token, WallTime expires_at) {
  platform::MutexLock lk(impl_->mu_);
  impl_->tokens_[std::move(token)] = {impl_->clock_.Now(), expires_at, "token"};
}

// An unknown token is ignored. The entry stays in the map, but live refuses it from now on.
void FakeCloud::ExpireToken(std::string_view token) {
  platform::MutexLock lk(impl_->mu_);
  auto it = impl_->tokens_.find(token);
  if (it != impl_->tokens_.end()) it->second.expires_at = impl_->clock_.Now();
}

void FakeCloud::ExpireAllTokens() {
  platform::MutexLock lk(impl_->mu_);
  WallTime now = impl_->clock_.Now();
  // Taking the earlier time leaves tokens that had already expired with their original expiry.
  for (auto& [value, t] : impl_->tokens_) t.expires_at = std::min(t.expires_at, now);
}

// Sets the count rather than adding to it, so 0 or a negative number cancels what is left.
void FakeCloud::RejectNextRequests(int n) {
  platform::MutexLock lk(impl_->mu_);
  impl_->reject_next_ = std::max(n, 0);
}

// Applies to tokens created afterwards; existing ones keep their expiry.
void FakeCloud::SetTokenLifetime(Duration lifetime) {
  platform::MutexLock lk(impl_->mu_);
  impl_->lifetime_ = lifetime;
}

int FakeCloud::PasswordAuthCount() const {
  platform::MutexLock lk(impl_->mu_);
  return impl_->password_auths_;
}

int FakeCloud::TokenValidationCount() const {
  platform::MutexLock lk(impl_->mu_);
  return impl_->validations_;
}

std::vector<std::string> FakeCloud::IssuedTokens() const {
  platform::MutexLock lk(impl_->mu_);
  return impl_->issued_;
}

void FakeCloud::AddFloatingIP(FloatingIPRecord record) {
  platform::MutexLock lk(impl_->mu_);
  impl_->insertRecord(std::move(record));
}

void FakeCloud::SetOneFloatingIPPerPort(bool on) {
  platform::MutexLock lk(impl_->mu_);
  impl_->one_per_port_ = on;
}

// Replaces everything under one lock, so no request sees a partly filled list. The input may be in
// any order, as each insert sorts.
void FakeCloud::SetFloatingIPs(std::vector<FloatingIPRecord> records) {
  platform::MutexLock lk(impl_->mu_);
  impl_->records_.clear();
  for (auto& rec : records) impl_->insertRecord(std::move(rec));
}

std::vector<FloatingIPRecord> FakeCloud::FloatingIPs() const {
  platform::MutexLock lk(impl_->mu_);
  return impl_->records_;
}

void FakeCloud::SetPageCap(int cap) {
  platform::MutexLock lk(impl_->mu_);
  impl_->page_cap_ = std::max(cap, 0);
}

void FakeCloud::AddFault(Fault fault) {
  // Dropped because takeFault counts down positive values alone, so a stored 0 would never run
  // out.
  if (fault.times == 0) return;
  platform::MutexLock lk(impl_->mu_);
  impl_->faults_.push_back(std::move(fault));
}

// A handler that has already taken its copy of a fault still carries it out, including any
// remaining delay.
void FakeCloud::ClearFaults() {
  platform::MutexLock lk(impl_->mu_);
  impl_->faults_.clear();
}

std::vector<LoggedRequest> FakeCloud::Requests() const {
  platform::MutexLock lk(impl_->mu_);
  return impl_->log_;
}

void FakeCloud::ClearRequests() {
  platform::MutexLock lk(impl_->mu_);
  impl_->log_.clear();
}

// Returns whether the log reached n entries in time, counted since the last ClearRequests.
// Requests are logged before they are answered, so true does not mean that their replies have been
// sent.
bool FakeCloud::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  platform::MutexLock lk(impl_->mu_);
  return impl_->cv_.WaitFor(impl_->mu_, limit, [&]() REQUIRES(impl_->mu_) { return impl_->log_.size() >= n; });
}

}  // namespace openstack::fakecloud
