#include "internal/platform/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>

#include "internal/platform/http_reply_stream.h"
#include "internal/platform/http_wire.h"
#include "internal/platform/ip.h"
#include "internal/platform/net_errors.h"

namespace platform {

// ---- Query values -------------------------------------------------------------

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return "";
}

std::vector<std::string> Values::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Values::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

void Values::Add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Values ParseQuery(std::string_view raw) {
  Values out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    out.Add(std::move(*key), std::move(*value));
  }
  return out;
}

// ---- Request -------------------------------------------------------------------

Request::Request(std::string method, std::string_view target) : method_(std::move(method)) {
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  // (Not `= "/"` on the empty string: g++ 12 warns a false -Wrestrict on
  // that in Release, GCC bug 105329.)
  raw_path_ = path.empty() ? std::string(1, '/') : std::string(path);
  if (q != std::string_view::npos) raw_query_ = std::string(target.substr(q + 1));
  auto decoded = PercentDecode(raw_path_);
  path_ = decoded ? std::move(*decoded) : raw_path_;
  query_ = ParseQuery(raw_query_);
  ctx_ = Context::Background();
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return "";
}

void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

Result<std::string> Request::ReadBody() {
  if (!body_) {
    if (source_) {
      body_ = source_();
    } else {
      body_ = std::string();
    }
  }
  return *body_;
}

void Request::SetBody(std::string body) {
  content_length_ = static_cast<int64_t>(body.size());
  source_ = [b = std::move(body)]() -> Result<std::string> { return b; };
  body_.reset();
}

void Request::SetChunkedBody(std::string body) {
  SetBody(std::move(body));
  content_length_ = -1;
}

void Request::SetBodySource(int64_t content_length, BodySource source) {
  content_length_ = content_length;
  source_ = std::move(source);
  body_.reset();
}

// ---- Reply ---------------------------------------------------------------------

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

void WritePlainError(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

// ---- Server internals ------------------------------------------------------------

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr int kListenBacklog = 1024;
// Bytes taken from the socket per read call.
constexpr size_t kReadChunk = 16 << 10;
// Bytes read from one connection per turn of the event loop, so that one
// fast sender cannot keep the loop from the others.
constexpr size_t kReadPerTurn = 256 << 10;
// After a reply that ends its connection the server stops sending and reads
// (and drops) whatever the client still sends for up to this long, so that
// closing does not reset the connection before the client has read the
// reply.
constexpr auto kLinger = std::chrono::seconds(1);
// How long accepting pauses when the process runs out of descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr uint64_t kListenerID = 0;
constexpr uint64_t kWakeID = 1;

Error timeoutError() { return Error::OfKind("i/o timeout", ErrNetwork); }

std::string hostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

void addressOf(const sockaddr_storage& ss, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof(buf));
    port = ntohs(a.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&a.sin6_addr) + 12, buf, sizeof(buf));
    } else {
      inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof(buf));
    }
    port = ntohs(a.sin6_port);
  } else {
    port = 0;
  }
  ip = buf;
}

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Splits the listen address "host:port" into its host and its port number.
Status splitHostPort(std::string_view addr, std::string& host, int& port) {
  PLATFORM_ASSIGN_OR_RETURN(auto parts, SplitHostPort(addr));
  const std::string& p = parts.second;
  if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(Errorf("address {}: invalid port", addr));
  }
  port = std::stoi(p);
  if (port > 65535) return Fail(Errorf("address {}: invalid port", addr));
  host = std::move(parts.first);
  return OK();
}

// A listening socket for host:port with SO_REUSEADDR only: a restarted
// daemon can bind while old connections linger in TIME_WAIT, but a second
// daemon never shares a live port. -1 with errno set on failure (0 when the
// host does not resolve).
int bindListener(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) {
    errno = 0;
    return -1;
  }
  int err = 0;
  int fd = -1;
  for (addrinfo* rp = res; rp != nullptr; rp = rp->ai_next) {
    fd = ::socket(rp->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (rp->ai_family == AF_INET6) {
      int no = 0;  // "::" takes IPv4 too
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
    }
    if (::bind(fd, rp->ai_addr, rp->ai_addrlen) == 0) break;
    err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) errno = err;
  return fd;
}

// Runs handlers: a thread starts only when every thread is busy, up to the
// bound; jobs beyond that wait in order.
class WorkerPool {
 public:
  explicit WorkerPool(size_t max) : max_(std::max<size_t>(max, 1)) {}
  ~WorkerPool() { shutdown(); }

  void enqueue(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { run(); });
    } else {
      cv_.notify_one();
    }
  }

  // Runs the jobs still queued, then joins every thread. Nothing may be
  // enqueued once this has been called.
  void shutdown() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      idle_++;
      cv_.wait(lk, [&] { return !jobs_.empty() || stopped_; });
      idle_--;
      if (jobs_.empty()) return;  // stopped with nothing left to do
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::vector<std::thread> threads_;        // guarded by mu_
  size_t idle_ = 0;                         // guarded by mu_
  bool stopped_ = false;                    // guarded by mu_
};

}  // namespace

// ---- HTTPServer ------------------------------------------------------------------

struct HTTPServer::State {
  Handler handler;
  HTTPServerOptions opts;
  ContextPtr ctx;    // parent of every request context; cancelled when a shut-down gives up
  int wake_fd = -1;  // wakes the event loop: a stop, a finished handler

  // A handler's reply, handed from its worker to the event loop.
  struct Finished {
    uint64_t conn = 0;
    ResponseWriter w;
    bool close = false;     // the connection ends after the reply (a failed handler, an unfinished stream)
    bool streamed = false;  // the reply went out as a stream: the rest of it waits on the connection's stream
  };

  std::mutex mu;
  std::condition_variable_any cv;
  enum class Phase { kNew, kBound, kServing, kDone };
  Phase phase = Phase::kNew;        // guarded by mu
  bool stopping = false;            // guarded by mu
  bool abort = false;               // the stop ran out of time; guarded by mu
  std::string addr;                 // the listen address as given; guarded by mu
  int listen_fd = -1;               // guarded by mu until Serve runs, then the loop's
  size_t in_flight = 0;             // requests handed to workers and not finished; guarded by mu
  // Of those, the ones whose reply has started to stream: at a stop that
  // runs out of time they are replies being sent, not requests still
  // running. Raised by the stream, lowered under mu with in_flight.
  std::shared_ptr<std::atomic<size_t>> streaming = std::make_shared<std::atomic<size_t>>(0);
  std::vector<Finished> finished;   // guarded by mu
  std::vector<uint64_t> stream_ready;  // connections whose reply stream has news; guarded by mu

  void wake() const {
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof(one));
  }

  ~State() {
    if (wake_fd >= 0) ::close(wake_fd);
    if (listen_fd >= 0) ::close(listen_fd);
  }
};

// The event loop: one thread (Serve's) accepts, reads requests, writes
// replies and keeps every time limit for all connections; only complete
// requests go to the worker pool. A connection that is idle, slow or
// half-sent costs a descriptor and its buffers, never a worker.
class HTTPServer::Engine {
 public:
  explicit Engine(std::shared_ptr<State> st) : st_(std::move(st)), pool_(st_->opts.max_workers) {}
  ~Engine() {
    pool_.shutdown();
    if (ep_ >= 0) ::close(ep_);
  }

  // Serves until the server stops and every connection has ended. Returns an
  // error when accepting failed for good.
  Status run();

 private:
  struct Conn {
    enum class Phase { kHead, kBody, kHandling, kWriting, kLinger };
    uint64_t id = 0;
    int fd = -1;
    std::string remote;
    Phase phase = Phase::kHead;
    bool closed = false;
    std::string client;  // the peer's address without the port
    std::string in;  // bytes read and not yet taken by a request
    httpwire::RequestReader reader;
    size_t served = 0;  // replies sent

    // The request being read or handled.
    std::shared_ptr<Request> req;
    bool head_method = false;
    bool keep_alive = true;
    bool http10 = false;
    int64_t declared = 0;  // the declared length; -1 chunked
    ContextPtr ctx;
    // Bytes of the shared budget: reserved for the body of the admitted
    // request (until its reply), and charged in all (what the connection
    // holds, at least the reservation).
    size_t reserved = 0;
    size_t charged = 0;
    bool paused = false;  // not read while heads fill the budget
    bool half_closed = false;  // the client shut down its side while its request ran

    std::string out;  // the reply being written
    size_t out_pos = 0;
    bool close_after = false;
    // The reply of the running handler, once it streams.
    std::shared_ptr<ReplyStream> stream;
    bool streaming = false;  // bytes of it have been taken

    uint32_t events = 0;
    bool has_timer = false;
    std::multimap<SteadyTime, uint64_t>::iterator timer;
  };

  const HTTPServerOptions& opts() const { return st_->opts; }

  void setEvents(Conn& c, uint32_t events) {
    if (c.events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.id;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    c.events = events;
  }
  void clearTimer(Conn& c) {
    if (c.has_timer) timers_.erase(c.timer);
    c.has_timer = false;
  }
  void setTimer(Conn& c, Duration after) {
    clearTimer(c);
    auto when = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(after);
    c.timer = timers_.emplace(when, c.id);
    c.has_timer = true;
  }

  void accept();
  void onEvent(Conn& c, uint32_t ev);
  void onTimeout(Conn& c);
  // Reads what the socket holds (a bounded amount per turn): into the
  // request buffer while a request arrives, into nothing while lingering.
  void readSocket(Conn& c);
  void advance(Conn& c);
  void startRequest(Conn& c);
  void feedBody(Conn& c);
  void dispatch(Conn& c, Result<std::string> body);
  void finish(Conn& c, State::Finished& f);
  void replyError(Conn& c, int status, std::string_view text);
  // Sends what an admitter wrote for a request it refused.
  void refuse(Conn& c, const ResponseWriter& w);
  // Brings the connection's charge on the budget up to date.
  void recharge(Conn& c);
  // Reserves `bytes` of the budget for a body; false when they do not fit.
  bool reserve(Conn& c, size_t bytes);
  void resumePaused();
  // At the connection bound: closes one kept-alive connection idle between
  // requests; false when there is none.
  bool closeIdle();
  void startWrite(Conn& c, std::string bytes, bool close);
  void flush(Conn& c);
  void nextRequest(Conn& c);
  void linger(Conn& c);
  void closeConn(Conn& c);
  void beginStop();
  void abortWrites();
  // Takes what the handler's stream has queued and sends what the socket
  // takes; closes the connection when the stream failed.
  void pullStream(Conn& c);
  // The events watched while a handler runs: a hang-up, and the socket's
  // room while streamed bytes wait.
  void handlingEvents(Conn& c);
  static void runHandler(const std::shared_ptr<State>& st, uint64_t id, const std::shared_ptr<Request>& req,
                         const std::shared_ptr<ReplyStream>& stream);

  std::shared_ptr<State> st_;
  WorkerPool pool_;
  int ep_ = -1;
  int listen_fd_ = -1;
  uint64_t next_id_ = 2;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::vector<uint64_t> dead_;
  std::multimap<SteadyTime, uint64_t> timers_;
  std::optional<SteadyTime> accept_paused_until_;
  bool stopped_ = false;
  bool aborted_ = false;
  std::optional<Error> accept_error_;
  size_t open_ = 0;                                       // connections not closed
  std::unordered_map<std::string, size_t> per_client_;   // open connections per client address
  bool accept_full_ = false;                              // accepting waits for a connection to end
  size_t buffered_ = 0;                                   // bytes charged on the budget
  std::deque<uint64_t> paused_;                           // connections waiting for the budget
};

Status HTTPServer::Engine::run() {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) return Fail(Errorf("http: epoll: {}", errnoText(errno)));
  {
    std::lock_guard lk(st_->mu);
    listen_fd_ = st_->listen_fd;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenerID;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, listen_fd_, &ev);
  ev.data.u64 = kWakeID;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, st_->wake_fd, &ev);

  epoll_event events[256];
  for (;;) {
    bool stopping, abort;
    size_t in_flight;
    std::vector<State::Finished> finished;
    std::vector<uint64_t> stream_ready;
    {
      std::lock_guard lk(st_->mu);
      stopping = st_->stopping;
      abort = st_->abort;
      in_flight = st_->in_flight;
      finished.swap(st_->finished);
      stream_ready.swap(st_->stream_ready);
    }
    for (uint64_t id : stream_ready) {
      auto it = conns_.find(id);
      if (it != conns_.end() && !it->second->closed && it->second->stream) pullStream(*it->second);
    }
    for (auto& f : finished) {
      auto it = conns_.find(f.conn);
      if (it != conns_.end() && !it->second->closed) finish(*it->second, f);
    }
    if ((stopping || accept_error_) && !stopped_) beginStop();
    if (abort && !aborted_) abortWrites();

    auto now = std::chrono::steady_clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      uint64_t id = timers_.begin()->second;
      Conn& c = *conns_.at(id);
      clearTimer(c);
      onTimeout(c);
    }
    resumePaused();
    if (accept_full_ && open_ < opts().max_connections && !stopped_ && !accept_paused_until_) {
      accept_full_ = false;
      epoll_event lev{};
      lev.events = EPOLLIN;
      lev.data.u64 = kListenerID;
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, listen_fd_, &lev);
    }
    if (accept_paused_until_ && *accept_paused_until_ <= now && !stopped_) {
      accept_paused_until_.reset();
      epoll_event lev{};
      lev.events = accept_full_ ? 0u : static_cast<uint32_t>(EPOLLIN);
      lev.data.u64 = kListenerID;
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, listen_fd_, &lev);
    }
    for (uint64_t id : dead_) conns_.erase(id);
    dead_.clear();
    if (stopped_ && conns_.empty() && in_flight == 0) break;

    int timeout = -1;
    std::optional<SteadyTime> next;
    if (!timers_.empty()) next = timers_.begin()->first;
    if (accept_paused_until_ && (!next || *accept_paused_until_ < *next)) next = accept_paused_until_;
    if (next) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
    }
    int n = ::epoll_wait(ep_, events, std::size(events), timeout);
    if (n < 0 && errno != EINTR) return Fail(Errorf("http: epoll_wait: {}", errnoText(errno)));
    for (int i = 0; i < n; i++) {
      uint64_t id = events[i].data.u64;
      if (id == kListenerID) {
        if (!stopped_) accept();
      } else if (id == kWakeID) {
        uint64_t count;
        (void)!::read(st_->wake_fd, &count, sizeof(count));
      } else if (auto it = conns_.find(id); it != conns_.end() && !it->second->closed) {
        onEvent(*it->second, events[i].events);
      }
    }
    for (uint64_t id : dead_) conns_.erase(id);
    dead_.clear();
  }
  pool_.shutdown();
  if (accept_error_) return Fail(*accept_error_);
  return OK();
}

void HTTPServer::Engine::accept() {
  for (int i = 0; i < 64; i++) {
    if (open_ >= opts().max_connections && !closeIdle()) {
      // Full: new connections wait in the backlog until one ends.
      accept_full_ = true;
      epoll_event lev{};
      lev.data.u64 = kListenerID;
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, listen_fd_, &lev);
      return;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors: the waiting connections stay queued in the
        // backlog and accepting resumes shortly.
        if (opts().error_log) {
          opts().error_log->Error("http: accept failed, retrying", {Attr("err", errnoText(err))});
        }
        epoll_event lev{};
        lev.data.u64 = kListenerID;
        ::epoll_ctl(ep_, EPOLL_CTL_MOD, listen_fd_, &lev);
        accept_paused_until_ = std::chrono::steady_clock::now() + kAcceptPause;
        return;
      }
      std::string addr;
      {
        std::lock_guard lk(st_->mu);
        addr = st_->addr;
      }
      accept_error_ = Errorf("accept tcp {}: {}", addr, errnoText(err));
      return;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    auto c = std::make_unique<Conn>();
    c->id = next_id_++;
    c->fd = fd;
    std::string ip;
    int port = 0;
    addressOf(ss, ip, port);
    c->remote = hostPort(ip, port);
    c->client = ip;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = c->id;
    c->events = EPOLLIN;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      continue;
    }
    open_++;
    size_t& mine = per_client_[c->client];
    mine++;
    Conn& conn = *c;
    conns_.emplace(c->id, std::move(c));
    if (mine > std::max<size_t>(opts().max_connections_per_client, 1)) {
      // The few bytes fit into any fresh socket buffer.
      replyError(conn, 503, "too many connections");
      continue;
    }
    setTimer(conn, opts().read_timeout);  // the first request must start within the read time-out
  }
}

bool HTTPServer::Engine::closeIdle() {
  for (auto& [id, c] : conns_) {
    if (!c->closed && c->phase == Conn::Phase::kHead && c->served > 0 && !c->reader.Started() && c->in.empty()) {
      closeConn(*c);
      return true;
    }
  }
  return false;
}

void HTTPServer::Engine::recharge(Conn& c) {
  size_t held = c.in.size();
  if (c.phase == Conn::Phase::kBody) held += c.reader.BodyBytes();
  size_t want = c.closed ? 0 : std::max(c.reserved, held);
  buffered_ = buffered_ - c.charged + want;
  c.charged = want;
}

bool HTTPServer::Engine::reserve(Conn& c, size_t bytes) {
  // Bodies leave an eighth of the budget to heads, so that a new request
  // can always arrive while admitted bodies fill the rest.
  const size_t budget = opts().max_buffered_bytes;
  const size_t for_bodies = budget - budget / 8;
  const size_t others = buffered_ - c.charged;
  if (bytes > for_bodies || others + bytes > for_bodies) return false;
  c.reserved = bytes;
  recharge(c);
  return true;
}

void HTTPServer::Engine::resumePaused() {
  while (!paused_.empty() && buffered_ < opts().max_buffered_bytes) {
    auto it = conns_.find(paused_.front());
    paused_.pop_front();
    if (it == conns_.end() || it->second->closed || !it->second->paused) continue;
    it->second->paused = false;
    setEvents(*it->second, EPOLLIN);
  }
}

void HTTPServer::Engine::onEvent(Conn& c, uint32_t ev) {
  switch (c.phase) {
    case Conn::Phase::kHead:
    case Conn::Phase::kBody:
    case Conn::Phase::kLinger:
      if (c.paused) {
        if ((ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) closeConn(c);
        return;
      }
      readSocket(c);
      return;
    case Conn::Phase::kHandling:
      if ((ev & (EPOLLHUP | EPOLLERR)) != 0) {
        closeConn(c);  // cancels the request's context
        return;
      }
      if ((ev & EPOLLRDHUP) != 0) {
        // The client shut down its side while its request ran: the
        // request's context ends, so that waits inside the handler end.
        if (c.ctx) c.ctx->Cancel();
        c.half_closed = true;
      }
      if ((ev & EPOLLOUT) != 0) {
        flush(c);
      } else {
        handlingEvents(c);
      }
      return;
    case Conn::Phase::kWriting:
      if ((ev & EPOLLERR) != 0) {
        closeConn(c);
      } else {
        flush(c);
      }
      return;
  }
}

void HTTPServer::Engine::onTimeout(Conn& c) {
  switch (c.phase) {
    case Conn::Phase::kHead:
      if (c.reader.Started()) {
        replyError(c, 400, "request header read timeout");
      } else {
        closeConn(c);
      }
      return;
    case Conn::Phase::kBody:
      // The handler still runs and finds its body read timed out.
      c.keep_alive = false;
      dispatch(c, Fail(timeoutError()));
      return;
    case Conn::Phase::kHandling:
      // Streamed bytes that the client took nothing of for the write
      // time-out: the connection ends, the handler's context with it.
      if (c.out_pos < c.out.size()) closeConn(c);
      return;
    case Conn::Phase::kWriting:
    case Conn::Phase::kLinger:
      closeConn(c);
      return;
  }
}

void HTTPServer::Engine::readSocket(Conn& c) {
  size_t total = 0;
  char buf[kReadChunk];
  while (c.phase != Conn::Phase::kHandling && c.phase != Conn::Phase::kWriting && !c.closed && total < kReadPerTurn) {
    if (c.phase == Conn::Phase::kHead && buffered_ >= opts().max_buffered_bytes) {
      // Heads fill the budget: this one waits until bytes are freed.
      // Only a hang-up is watched, so that a client that leaves frees its
      // bytes at once.
      c.paused = true;
      paused_.push_back(c.id);
      setEvents(c, EPOLLRDHUP);
      return;
    }
    ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
    if (n > 0) {
      total += static_cast<size_t>(n);
      if (c.phase != Conn::Phase::kLinger) {
        c.in.append(buf, static_cast<size_t>(n));
        advance(c);
        recharge(c);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // End of stream or a reset: a request cut off part-way is dropped, as
    // nobody is left to answer.
    closeConn(c);
    return;
  }
}

void HTTPServer::Engine::advance(Conn& c) {
  for (;;) {
    if (c.closed || c.in.empty()) return;
    if (c.phase == Conn::Phase::kHead) {
      bool started = c.reader.Started();
      auto s = c.reader.FeedHead(c.in);
      if (s == httpwire::RequestReader::State::kError) {
        replyError(c, c.reader.ErrorStatus(), c.reader.ErrorText());
        return;
      }
      if (!started && c.reader.Started()) setTimer(c, opts().read_timeout);
      if (s == httpwire::RequestReader::State::kNeedMore) return;
      startRequest(c);
      continue;
    }
    if (c.phase == Conn::Phase::kBody) {
      feedBody(c);
      continue;
    }
    return;
  }
}

void HTTPServer::Engine::startRequest(Conn& c) {
  httpwire::RequestHead& h = c.reader.Head();
  c.in.erase(0, c.reader.Consumed());
  auto req = std::make_shared<Request>(h.method, h.target);
  for (const auto& [k, v] : h.headers.All()) req->Header().Add(k, v);
  req->SetRemoteAddr(c.remote);
  c.req = req;
  c.http10 = h.minor == 0;
  c.keep_alive = c.http10 ? httpwire::HasToken(h.headers, "Connection", "keep-alive")
                          : !httpwire::HasToken(h.headers, "Connection", "close");
  // HTTP/1.0 knows no chunked coding: such a request is answered, and the
  // connection is not trusted past it.
  if (c.http10 && h.chunked) c.keep_alive = false;
  if (c.served + 1 >= std::max<size_t>(opts().max_requests_per_connection, 1)) c.keep_alive = false;
  c.head_method = h.method == "HEAD";
  c.half_closed = false;
  c.declared = h.chunked ? -1 : static_cast<int64_t>(h.content_length);
  const bool has_body = h.chunked || h.content_length > 0;
  req->SetBodySource(c.declared, nullptr);

  if (opts().admit) {
    ResponseWriter w;
    bool admitted = false;
    try {
      admitted = opts().admit(w, *req);
    } catch (const std::exception& e) {
      if (opts().error_log) opts().error_log->Error("http: admission failed", {Attr("err", e.what())});
      w = ResponseWriter();
      WritePlainError(w, 500, "Internal Server Error");
    }
    if (!admitted) {
      // The body is never read: a request that sent one cannot be followed.
      if (has_body) c.keep_alive = false;
      refuse(c, w);
      return;
    }
  }
  if (!has_body) {
    dispatch(c, std::string());
    return;
  }
  const size_t limit = std::min(opts().max_body_bytes, req->BodyLimit().value_or(opts().max_body_bytes));
  if (!h.chunked && h.content_length > limit) {
    replyError(c, 413, "request body too large");
    return;
  }
  // An admitted body holds its place in the budget before it is read: the
  // declared length, or the limit of a chunked one.
  if (!reserve(c, h.chunked ? limit : static_cast<size_t>(h.content_length))) {
    replyError(c, 503, "server busy");
    return;
  }
  c.reader.StartBody(limit);
  c.phase = Conn::Phase::kBody;
  if (!c.http10 && h.expect_continue && c.in.empty()) {
    // Tells the client to send the body it holds back. The few bytes fit
    // into any fresh socket buffer; a client that cannot take them is gone.
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kContinue.size())) {
      closeConn(c);
    }
  }
}

void HTTPServer::Engine::feedBody(Conn& c) {
  size_t used = 0;
  auto s = c.reader.FeedBody(c.in, &used);
  c.in.erase(0, used);
  if (s == httpwire::RequestReader::State::kNeedMore) return;
  if (s == httpwire::RequestReader::State::kError) {
    if (c.reader.TooLarge()) {
      // The handler finds the body too large when it reads it.
      c.keep_alive = false;
      c.in.clear();
      dispatch(c, Fail(Error(ErrBodyTooLarge)));
      return;
    }
    replyError(c, c.reader.ErrorStatus(), c.reader.ErrorText());
    return;
  }
  dispatch(c, c.reader.TakeBody());
}

void HTTPServer::Engine::dispatch(Conn& c, Result<std::string> body) {
  c.phase = Conn::Phase::kHandling;
  clearTimer(c);
  // Only a hang-up is watched while the handler runs; pipelined bytes wait.
  setEvents(c, EPOLLRDHUP);
  c.ctx = Context::WithCancel(st_->ctx);
  c.req->SetContext(c.ctx);
  int64_t length = c.declared;
  if (length != 0) {
    auto held = std::make_shared<Result<std::string>>(std::move(body));
    c.req->SetBodySource(length, [held]() -> Result<std::string> { return std::move(*held); });
  }
  auto stream = std::make_shared<ReplyStream>();
  stream->head = c.head_method;
  stream->http10 = c.http10;
  stream->keep_alive = c.keep_alive && !stopped_;
  stream->write_timeout = opts().write_timeout;
  stream->ctx = c.ctx;
  stream->streaming = st_->streaming;
  stream->notify = [weak = std::weak_ptr<State>(st_), id = c.id] {
    if (auto st = weak.lock()) {
      {
        std::lock_guard lk(st->mu);
        st->stream_ready.push_back(id);
      }
      st->wake();
    }
  };
  c.stream = stream;
  c.streaming = false;
  {
    std::lock_guard lk(st_->mu);
    st_->in_flight++;
  }
  pool_.enqueue([st = st_, id = c.id, req = c.req, stream] { runHandler(st, id, req, stream); });
}

void HTTPServer::Engine::pullStream(Conn& c) {
  bool failed = false;
  std::string bytes = c.stream->Take(failed);
  if (failed) {
    closeConn(c);
    return;
  }
  if (bytes.empty()) return;
  c.streaming = true;
  if (c.out_pos == c.out.size()) {
    c.out = std::move(bytes);
    c.out_pos = 0;
  } else {
    c.out.erase(0, c.out_pos);
    c.out_pos = 0;
    c.out += bytes;
  }
  if (c.phase == Conn::Phase::kHandling) flush(c);
}

void HTTPServer::Engine::handlingEvents(Conn& c) {
  uint32_t ev = c.half_closed ? 0u : static_cast<uint32_t>(EPOLLRDHUP);
  if (c.out_pos < c.out.size()) ev |= EPOLLOUT;
  setEvents(c, ev);
}

void HTTPServer::Engine::runHandler(const std::shared_ptr<State>& st, uint64_t id, const std::shared_ptr<Request>& req,
                                    const std::shared_ptr<ReplyStream>& stream) {
  State::Finished f;
  f.conn = id;
  ReplyStream::Attach(f.w, stream);
  Request& r = *req;
  bool threw = false;
  auto failed = [&](const char* what) {
    if (st->opts.error_log) {
      st->opts.error_log->Error("http: handler failed", {Attr("method", r.Method()), Attr("path", r.Path()),
                                                         Attr("remote", r.RemoteAddr()), Attr("err", what)});
    }
    f.close = true;
    threw = true;
    if (!f.w.WroteHeader()) {
      f.w = ResponseWriter();
      WritePlainError(f.w, 500, "Internal Server Error");
    }
  };
  try {
    st->handler(f.w, r);
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed("unknown exception");
  }
  // The rest of a streamed reply is queued before the loop hears that the
  // handler is done.
  if (stream->Finish(f.w, threw)) f.close = true;
  f.streamed = stream->Started();
  r.Context()->Cancel();
  {
    std::lock_guard lk(st->mu);
    st->finished.push_back(std::move(f));
    if (stream->Started()) st->streaming->fetch_sub(1);
    st->in_flight--;
    st->cv.notify_all();
  }
  st->wake();
}

void HTTPServer::Engine::finish(Conn& c, State::Finished& f) {
  // The body was read before the handler ran, whether it read it or not:
  // the connection is in step for the next request.
  c.req.reset();
  c.ctx.reset();
  c.served++;
  c.reserved = 0;
  recharge(c);
  bool close = !c.keep_alive || f.close || stopped_ || c.half_closed;
  if (auto stream = std::exchange(c.stream, nullptr)) {
    bool failed = false;
    std::string rest = stream->Take(failed);
    if (failed) {
      closeConn(c);
      return;
    }
    if (f.streamed) {
      // The head went out with the stream: what is left of the body follows
      // what the socket has not taken yet.
      c.out.erase(0, c.out_pos);
      c.out_pos = 0;
      c.out += rest;
      c.phase = Conn::Phase::kWriting;
      c.close_after = close;
      c.streaming = false;
      clearTimer(c);
      flush(c);
      return;
    }
  }
  startWrite(c, SerializeReply(f.w, c.head_method, close, c.http10 && !close), close);
}

void HTTPServer::Engine::replyError(Conn& c, int status, std::string_view text) {
  ResponseWriter w;
  WritePlainError(w, status, text);
  c.in.clear();
  c.reserved = 0;
  recharge(c);
  startWrite(c, SerializeReply(w, false, true, false), true);
}

void HTTPServer::Engine::refuse(Conn& c, const ResponseWriter& w) {
  c.req.reset();
  c.served++;
  bool close = !c.keep_alive || stopped_;
  if (close) c.in.clear();
  recharge(c);
  startWrite(c, SerializeReply(w, c.head_method, close, c.http10 && !close), close);
}

void HTTPServer::Engine::startWrite(Conn& c, std::string bytes, bool close) {
  c.phase = Conn::Phase::kWriting;
  c.out = std::move(bytes);
  c.out_pos = 0;
  c.close_after = close;
  clearTimer(c);
  flush(c);
}

void HTTPServer::Engine::flush(Conn& c) {
  const bool handling = c.phase == Conn::Phase::kHandling;
  const size_t from = c.out_pos;
  // The handler's stream hears of what the socket took, so that a Write
  // waiting for room goes on.
  auto report = [&] {
    if (handling && c.stream && c.out_pos > from) c.stream->Sent(c.out_pos - from);
  };
  while (c.out_pos < c.out.size()) {
    ssize_t n = ::send(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_NOSIGNAL);
    if (n > 0) {
      c.out_pos += static_cast<size_t>(n);
      if (c.out_pos < c.out.size()) setTimer(c, opts().write_timeout);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      report();
      if (handling) {
        handlingEvents(c);
      } else {
        setEvents(c, EPOLLOUT);
      }
      if (!c.has_timer) setTimer(c, opts().write_timeout);
      return;
    }
    closeConn(c);
    return;
  }
  report();
  std::string().swap(c.out);
  c.out_pos = 0;
  clearTimer(c);
  if (handling) {
    // Everything streamed so far is out; the handler goes on.
    handlingEvents(c);
    return;
  }
  if (c.close_after || stopped_) {
    linger(c);
  } else {
    nextRequest(c);
  }
}

void HTTPServer::Engine::nextRequest(Conn& c) {
  c.phase = Conn::Phase::kHead;
  c.reader = httpwire::RequestReader();
  setEvents(c, EPOLLIN);
  setTimer(c, opts().idle_timeout);
  advance(c);  // a request sent behind the last one
}

void HTTPServer::Engine::linger(Conn& c) {
  ::shutdown(c.fd, SHUT_WR);
  int pending = 0;
  if (stopped_ && ::ioctl(c.fd, FIONREAD, &pending) == 0 && pending == 0) {
    // Stopping, and the client has sent nothing more: closing cannot reset
    // the reply away.
    closeConn(c);
    return;
  }
  c.phase = Conn::Phase::kLinger;
  c.in.clear();
  recharge(c);
  setEvents(c, EPOLLIN);
  setTimer(c, kLinger);
}

void HTTPServer::Engine::closeConn(Conn& c) {
  if (c.closed) return;
  c.closed = true;
  clearTimer(c);
  if (c.ctx) c.ctx->Cancel();
  if (auto stream = std::exchange(c.stream, nullptr)) stream->Fail();
  ::close(c.fd);
  dead_.push_back(c.id);
  recharge(c);
  open_--;
  if (auto it = per_client_.find(c.client); it != per_client_.end() && --it->second == 0) per_client_.erase(it);
}

void HTTPServer::Engine::beginStop() {
  stopped_ = true;
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, listen_fd_, nullptr);
  {
    std::lock_guard lk(st_->mu);
    if (st_->listen_fd >= 0) ::close(st_->listen_fd);
    st_->listen_fd = -1;
  }
  listen_fd_ = -1;
  accept_paused_until_.reset();
  // Requests that are still arriving, idle connections and closing ones end
  // now; requests being handled get their reply, which ends the connection.
  for (auto& [id, c] : conns_) {
    if (c->closed) continue;
    switch (c->phase) {
      case Conn::Phase::kHead:
      case Conn::Phase::kBody:
      case Conn::Phase::kLinger:
        closeConn(*c);
        break;
      case Conn::Phase::kHandling:
      case Conn::Phase::kWriting:
        c->keep_alive = false;
        break;
    }
  }
}

void HTTPServer::Engine::abortWrites() {
  aborted_ = true;
  // The stop ran out of time: replies that clients do not take are dropped,
  // streamed ones too; a handler that has sent nothing may still answer.
  for (auto& [id, c] : conns_) {
    if (!c->closed && (c->phase != Conn::Phase::kHandling || c->streaming)) closeConn(*c);
  }
}

HTTPServer::HTTPServer(Handler handler, HTTPServerOptions options) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->opts = std::move(options);
  ContextPtr base = state_->opts.base_context ? state_->opts.base_context : Context::Background();
  state_->ctx = Context::WithCancel(base);
  state_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  engine_ = std::make_unique<Engine>(state_);
}

HTTPServer::~HTTPServer() {
  Close();
  state_->ctx->Cancel();
}

Status HTTPServer::Listen(std::string_view addr) {
  std::string host;
  int port = 0;
  auto bad = splitHostPort(addr, host, port);
  if (!bad) return Fail(Wrapf(bad.error(), "listen tcp"));
  std::lock_guard lk(state_->mu);
  if (state_->stopping) return Fail(Error(ErrServerClosed));
  if (state_->phase != State::Phase::kNew) return Fail(Errorf("listen tcp {}: server already listening", addr));

  // An empty host is every interface: IPv6 and IPv4 on one socket where the
  // machine has IPv6, IPv4 alone otherwise.
  std::vector<std::string> hosts = host.empty() ? std::vector<std::string>{"::", "0.0.0.0"} : std::vector{host};
  int fd = -1;
  int err = 0;
  for (size_t i = 0; i < hosts.size(); i++) {
    fd = bindListener(hosts[i], port);
    if (fd >= 0) break;
    err = errno;
    bool retry = i + 1 < hosts.size() && (err == EAFNOSUPPORT || err == EADDRNOTAVAIL || err == 0);
    if (!retry) break;
  }
  if (fd < 0) {
    if (err == 0) return Fail(Errorf("listen tcp {}: lookup {}: no such host", addr, host));
    return Fail(Errorf("listen tcp {}: bind: {}", addr, errnoText(err)));
  }
  if (::listen(fd, kListenBacklog) != 0) {
    err = errno;
    ::close(fd);
    return Fail(Errorf("listen tcp {}: listen: {}", addr, errnoText(err)));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  std::string ip;
  int bound_port = 0;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) addressOf(ss, ip, bound_port);
  port_.store(bound_port);
  state_->listen_fd = fd;
  state_->addr = std::string(addr);
  state_->phase = State::Phase::kBound;
  return OK();
}

Status HTTPServer::Serve() {
  std::shared_ptr<State> st = state_;
  {
    std::lock_guard lk(st->mu);
    if (st->stopping) return Fail(Error(ErrServerClosed));
    if (st->phase == State::Phase::kNew) return Fail(Error("http: Serve called before Listen"));
    if (st->phase != State::Phase::kBound) return Fail(Error("http: Serve called twice"));
    st->phase = State::Phase::kServing;
  }
  Status served = engine_->run();
  std::lock_guard lk(st->mu);
  st->phase = State::Phase::kDone;
  bool stopping = st->stopping;
  // Notified under the lock: once a waiter sees kDone it may destroy the
  // server, so nothing here may touch it after the lock is released.
  st->cv.notify_all();
  if (!served) return served;
  if (stopping) return Fail(Error(ErrServerClosed));
  return Fail(Errorf("accept tcp {}: listener closed", st->addr));
}

Status HTTPServer::ListenAndServe(std::string_view addr) {
  PLATFORM_RETURN_IF_ERROR(Listen(addr));
  return Serve();
}

Status HTTPServer::Shutdown(const ContextPtr& ctx) {
  std::unique_lock lk(state_->mu);
  if (!state_->stopping) {
    state_->stopping = true;
    state_->wake();
  }
  if (state_->phase == State::Phase::kNew || state_->phase == State::Phase::kBound) {
    if (state_->listen_fd >= 0) ::close(state_->listen_fd);
    state_->listen_fd = -1;
    state_->phase = State::Phase::kDone;
    return OK();
  }
  auto done = [&] { return state_->phase == State::Phase::kDone; };
  state_->cv.wait(lk, ctx->Token(), done);
  if (done()) return OK();

  // Out of time: request contexts end, replies that clients do not take are
  // dropped. Only a handler that still runs makes the stop fail; it is then
  // waited for by Close or the destructor.
  Error err = ctx->Err().value_or(Error(ErrCanceled));
  state_->abort = true;
  state_->wake();
  // Decided before the cancellation below lets the handlers return, so the
  // outcome does not hang on how fast they do.
  const bool running = state_->in_flight > state_->streaming->load();
  lk.unlock();
  state_->ctx->Cancel();
  if (running) return Fail(err);
  // Nothing the stop waits for still runs: the loop drops what is left,
  // handlers that stream return as their writes are dropped, and Serve
  // returns once they have; the stop does not wait for that.
  return OK();
}

void HTTPServer::Close() { (void)Shutdown(Context::Background()); }

}  // namespace platform
