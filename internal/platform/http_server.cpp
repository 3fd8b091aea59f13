#include "internal/platform/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <set>
#include <thread>

#include <httplib.h>

#include "internal/platform/net_errors.h"

namespace platform {

// ---- Headers and values -------------------------------------------------------

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return equalFold(f.first, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) { fields_.emplace_back(std::string(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFold(f.first, name); });
}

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
  raw_path_ = std::string(target.substr(0, q));
  if (q != std::string_view::npos) raw_query_ = std::string(target.substr(q + 1));
  if (raw_path_.empty()) raw_path_ = "/";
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

void ResponseWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = (status >= 100 && status <= 999) ? status : 500;
  sent_header_ = header_;
}

void ResponseWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
}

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
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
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

// Unread bodies up to this size are read and dropped after the handler so
// that the connection can serve its next request; larger ones close it.
constexpr uint64_t kMaxDrainBytes = 256 << 10;
constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kMaxTrailerBytes = 16 << 10;
constexpr int kListenBacklog = 1024;

Error timeoutError() { return Error::OfKind("i/o timeout", ErrNetwork); }
Error eofError() { return Error(ErrUnexpectedEOF); }

int pollMillis(SteadyTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // Round up so that a wait never ends just before its deadline.
  return static_cast<int>(std::min<int64_t>(left.count() + 1, INT32_MAX));
}

int durationMillis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 1, INT32_MAX));
}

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

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// One accepted connection: buffered reads under the current request's
// deadline, writes that must make progress within the write time-out.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(int fd, Duration write_timeout) : fd_(fd), write_ms_(durationMillis(write_timeout)) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) addressOf(ss, remote_ip_, remote_port_);
    len = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) addressOf(ss, local_ip_, local_port_);
  }

  void setDeadline(SteadyTime t) { deadline_ = t; }
  size_t buffered() const { return len_ - pos_; }
  bool timedOut() const { return timed_out_; }

  bool is_readable() const override { return buffered() > 0 || waitIn(pollMillis(deadline_)); }

  bool is_writable() const override {
    pollfd p{fd_, POLLOUT, 0};
    return ::poll(&p, 1, write_ms_) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (buffered() == 0) {
      ssize_t n = fill();
      if (n <= 0) return n;
    }
    size_t n = std::min(size, buffered());
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_ip_;
    port = remote_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_ip_;
    port = local_port_;
  }
  socket_t socket() const override { return fd_; }

  // Appends exactly n bytes to out.
  Status readExact(uint64_t n, std::string& out) {
    while (n > 0) {
      if (buffered() == 0) {
        ssize_t r = fill();
        if (r <= 0) return Fail(timed_out_ ? timeoutError() : eofError());
      }
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, buffered()));
      out.append(buf_ + pos_, take);
      pos_ += take;
      n -= take;
    }
    return OK();
  }

  // Reads one line ending in LF (CR before it dropped), without the ending.
  Result<std::string> readLine(size_t max) {
    std::string line;
    for (;;) {
      if (buffered() == 0) {
        ssize_t r = fill();
        if (r <= 0) return Fail(timed_out_ ? timeoutError() : eofError());
      }
      char c = buf_[pos_++];
      if (c == '\n') break;
      line.push_back(c);
      if (line.size() > max) return Fail(Error::OfKind("malformed chunked encoding", ErrUnexpectedEOF));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  // Waits until the connection has something to read, the server stops
  // (`wake` becomes readable) or `timeout_ms` passes.
  enum class Wait { kData, kStop, kTimeout };
  Wait waitRequest(int wake, int timeout_ms) const {
    if (buffered() > 0) return Wait::kData;
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      int n = ::poll(p, 2, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Wait::kTimeout;
      if (p[1].revents != 0) return Wait::kStop;
      return Wait::kData;
    }
  }
  bool readableNow() const { return buffered() > 0 || waitIn(0); }

 private:
  bool waitIn(int ms) const {
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
      int n = ::poll(&p, 1, ms);
      if (n < 0 && errno == EINTR) continue;
      return n > 0;
    }
  }

  ssize_t fill() {
    pos_ = len_ = 0;
    if (!waitIn(pollMillis(deadline_))) {
      timed_out_ = true;
      return -1;
    }
    for (;;) {
      ssize_t n = ::recv(fd_, buf_, sizeof(buf_), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) len_ = static_cast<size_t>(n);
      return n;
    }
  }

  int fd_;
  int write_ms_;
  SteadyTime deadline_ = std::chrono::steady_clock::now();
  bool timed_out_ = false;
  char buf_[16 << 10];
  size_t pos_ = 0;
  size_t len_ = 0;
  std::string remote_ip_, local_ip_;
  int remote_port_ = 0, local_port_ = 0;
};

// What the dispatcher of the current request knows about its connection.
struct ConnState {
  ConnStream* stream = nullptr;
  httplib::Request* req = nullptr;  // the request being routed, set up by httplib
  bool dispatched = false;          // our dispatcher ran for the current request
  bool close_after = false;         // close the connection after this reply
};

thread_local ConnState* currentConn = nullptr;

// A worker pool that starts a thread only when every thread is busy, up to
// its bound; jobs beyond that wait in order.
class WorkerPool : public httplib::TaskQueue {
 public:
  explicit WorkerPool(size_t max) : max_(std::max<size_t>(max, 1)) {}
  ~WorkerPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { run(); });
    } else {
      cv_.notify_one();
    }
  }

  void shutdown() override {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    // No enqueue happens once the accept loop has asked for shut-down, so
    // the thread list no longer changes.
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

// Splits "host:port" as the listen address gives it.
Status splitHostPort(std::string_view addr, std::string& host, int& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail(Errorf("address {}: missing port in address", addr));
  std::string_view h = addr.substr(0, colon);
  std::string_view p = addr.substr(colon + 1);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return Fail(Errorf("address {}: missing ']' in address", addr));
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return Fail(Errorf("address {}: too many colons in address", addr));
  }
  if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(Errorf("address {}: invalid port", addr));
  }
  port = std::stoi(std::string(p));
  if (port > 65535) return Fail(Errorf("address {}: invalid port", addr));
  host = std::string(h);
  return OK();
}

}  // namespace

// ---- HTTPServer ------------------------------------------------------------------

struct HTTPServer::State {
  Handler handler;
  HTTPServerOptions opts;
  ContextPtr ctx;   // parent of every request context; cancelled when a shut-down gives up
  int wake_fd = -1;  // readable once the server stops; wakes idle connections

  std::mutex mu;
  std::condition_variable_any cv;
  enum class Phase { kNew, kBound, kServing, kDone };
  Phase phase = Phase::kNew;  // guarded by mu
  bool stopping = false;      // guarded by mu
  std::string addr;           // the listen address as given; guarded by mu

  ~State() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

class HTTPServer::Engine : public httplib::Server {
 public:
  explicit Engine(std::shared_ptr<State> st) : st_(std::move(st)) {
    const auto& o = st_->opts;
    set_tcp_nodelay(true);
    // SO_REUSEADDR only: a restarted daemon can bind while old connections
    // linger in TIME_WAIT, but a second daemon never shares a live port.
    set_socket_options([this](socket_t fd) {
      int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      bound_fd_ = fd;
    });
    auto idle_s = std::chrono::ceil<std::chrono::seconds>(o.idle_timeout).count();
    set_keep_alive_timeout(std::max<time_t>(idle_s, 1));
    set_keep_alive_max_count(std::max<size_t>(o.max_requests_per_connection, 1));
    set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(o.read_timeout));
    set_write_timeout(std::chrono::duration_cast<std::chrono::microseconds>(o.write_timeout));
    set_payload_max_length(o.max_body_bytes);
    size_t workers = o.max_workers;
    new_task_queue = [workers] { return new WorkerPool(workers); };
    set_pre_routing_handler([this](const httplib::Request&, httplib::Response& res) {
      dispatch(res);
      return HandlerResponse::Handled;
    });
  }

  // Binds host:port with the options above; the fd bound, or -1 with errno.
  int bind(const std::string& host, int port) {
    bound_fd_ = -1;
    errno = 0;
    if (!bind_to_port(host, port)) return -1;
    return bound_fd_;
  }

  // Closes a listener that never served.
  void closeListener() {
    int fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) ::close(fd);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    try {
      serveConnection(sock);
    } catch (...) {
      // Nothing may escape a worker; the connection is closed below.
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  void serveConnection(int sock) {
    const auto& o = st_->opts;
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    ConnStream strm(sock, o.write_timeout);
    ConnState cs;
    cs.stream = &strm;
    currentConn = &cs;
    struct Reset {
      ~Reset() { currentConn = nullptr; }
    } reset;

    const size_t max_requests = std::max<size_t>(o.max_requests_per_connection, 1);
    for (size_t served = 0; served < max_requests; served++) {
      bool last = served + 1 == max_requests;
      int wait_ms = durationMillis(served == 0 ? o.read_timeout : o.idle_timeout);
      auto w = strm.waitRequest(st_->wake_fd, wait_ms);
      if (w == ConnStream::Wait::kTimeout) return;
      if (w == ConnStream::Wait::kStop) {
        // Stopping: a request that has already arrived still gets its reply.
        if (!strm.readableNow()) return;
        last = true;
      }
      strm.setDeadline(std::chrono::steady_clock::now() + o.read_timeout);
      cs.req = nullptr;
      cs.dispatched = false;
      cs.close_after = false;
      bool connection_closed = false;
      bool ok = process_request(strm, last, connection_closed, [&cs](httplib::Request& req) { cs.req = &req; });
      // httplib answers malformed requests itself (400, 414, 416); the
      // stream may then be out of step, so the connection ends.
      if (!ok || !cs.dispatched || connection_closed || cs.close_after || last) return;
    }
  }

  // Runs the handler for the request being processed on this thread.
  void dispatch(httplib::Response& res) {
    ConnState& cs = *currentConn;
    httplib::Request& hreq = *cs.req;
    cs.dispatched = true;

    // Replies are sent as the handler wrote them: no ranges, no compression.
    hreq.ranges.clear();
    std::string target = hreq.target;
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
      size_t slash = target.find('/', target.find("://") + 3);
      target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    Request r(hreq.method, target);
    // httplib adds the peer's and its own address as pseudo-headers after
    // the real ones (the last value of each name); they are not part of the
    // request. Fields come sorted by name, the values of a name in order.
    std::set<const void*> pseudo;
    for (const char* name : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
      auto range = hreq.headers.equal_range(name);
      if (range.first != range.second) pseudo.insert(&*std::prev(range.second));
    }
    for (const auto& f : hreq.headers) {
      if (!pseudo.contains(&f)) r.Header().Add(f.first, f.second);
    }
    hreq.headers.erase("Accept-Encoding");
    r.SetRemoteAddr(hostPort(hreq.remote_addr, hreq.remote_port));
    r.SetContext(st_->ctx);

    ResponseWriter w;
    if (frame(r, w, cs)) {
      try {
        st_->handler(w, r);
      } catch (const std::exception& e) {
        failed(w, cs, r, e.what());
      } catch (...) {
        failed(w, cs, r, "unknown exception");
      }
    }
    if (!r.BodyRead() && r.ContentLength() != 0) drain(r, cs);
    if (cs.close_after) {
      hreq.headers.erase("Connection");
      hreq.headers.emplace("Connection", "close");
    }

    res.status = w.Status();
    bool has_type = false;
    for (const auto& [k, v] : w.SentHeader().All()) {
      // The framing is the server's: it sets the length of the body it sends.
      if (equalFold(k, "Content-Length") || equalFold(k, "Transfer-Encoding") || equalFold(k, "Connection")) {
        continue;
      }
      if (equalFold(k, "Content-Type")) has_type = true;
      res.set_header(k, v);
    }
    if (!has_type && !w.Body().empty()) res.set_header("Content-Type", "text/plain; charset=utf-8");
    res.body = w.Body();
  }

  // Sets up the request body from its framing; false when the request was
  // refused here (the reply is in w).
  bool frame(Request& r, ResponseWriter& w, ConnState& cs) {
    const auto& o = st_->opts;
    auto te = r.Header().Values("Transfer-Encoding");
    auto cl = r.Header().Values("Content-Length");
    if (!te.empty()) {
      if (te.size() != 1 || !equalFold(trimBlanks(te[0]), "chunked")) {
        cs.close_after = true;
        WritePlainError(w, 501, "unsupported transfer encoding");
        return false;
      }
      // A length beside the chunked coding is ignored, and the connection
      // is not trusted past this request.
      if (!cl.empty()) cs.close_after = true;
      size_t limit = o.max_body_bytes;
      ConnState* c = &cs;
      r.SetBodySource(-1, [c, limit]() -> Result<std::string> {
        auto body = readChunked(*c->stream, limit);
        if (!body) c->close_after = true;
        return body;
      });
      return true;
    }
    if (cl.empty()) return true;
    uint64_t length = 0;
    for (size_t i = 0; i < cl.size(); i++) {
      const std::string& v = cl[i];
      bool digits = !v.empty() && v.size() <= 18 &&
                    std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
      if (!digits || (i > 0 && v != cl[0])) {
        cs.close_after = true;
        WritePlainError(w, 400, "invalid Content-Length");
        return false;
      }
      length = std::stoull(v);
    }
    if (length > o.max_body_bytes) {
      cs.close_after = true;
      WritePlainError(w, 413, "request body too large");
      return false;
    }
    ConnState* c = &cs;
    r.SetBodySource(static_cast<int64_t>(length), [c, length]() -> Result<std::string> {
      std::string body;
      body.reserve(static_cast<size_t>(length));
      auto st = c->stream->readExact(length, body);
      if (!st) {
        c->close_after = true;
        return Fail(std::move(st.error()));
      }
      return body;
    });
    return true;
  }

  static Result<std::string> readChunked(ConnStream& s, size_t limit) {
    std::string body;
    for (;;) {
      PLATFORM_ASSIGN_OR_RETURN(std::string line, s.readLine(kMaxChunkLine));
      std::string_view size_text = line;
      size_text = size_text.substr(0, size_text.find(';'));
      while (!size_text.empty() && (size_text.back() == ' ' || size_text.back() == '\t')) size_text.remove_suffix(1);
      if (size_text.empty() || size_text.size() > 15) {
        return Fail(Error::OfKind("malformed chunked encoding", ErrUnexpectedEOF));
      }
      uint64_t size = 0;
      for (char ch : size_text) {
        int v = hexValue(ch);
        if (v < 0) return Fail(Error::OfKind("malformed chunked encoding", ErrUnexpectedEOF));
        size = size * 16 + static_cast<uint64_t>(v);
      }
      if (size == 0) break;
      if (size > limit - body.size()) return Fail(Error(ErrBodyTooLarge));
      PLATFORM_RETURN_IF_ERROR(s.readExact(size, body));
      PLATFORM_ASSIGN_OR_RETURN(std::string end, s.readLine(kMaxChunkLine));
      if (!end.empty()) return Fail(Error::OfKind("malformed chunked encoding", ErrUnexpectedEOF));
    }
    // Trailer fields, up to the empty line; they are not kept.
    size_t trailer = 0;
    for (;;) {
      PLATFORM_ASSIGN_OR_RETURN(std::string line, s.readLine(kMaxChunkLine));
      if (line.empty()) break;
      trailer += line.size();
      if (trailer > kMaxTrailerBytes) return Fail(Error::OfKind("malformed chunked encoding", ErrUnexpectedEOF));
    }
    return body;
  }

  // The handler left the body unread: read and drop a small one so the
  // connection can go on, close the connection otherwise.
  void drain(Request& r, ConnState& cs) {
    if (cs.close_after) return;
    if (r.ContentLength() < 0 || static_cast<uint64_t>(r.ContentLength()) > kMaxDrainBytes) {
      cs.close_after = true;
      return;
    }
    (void)r.ReadBody();  // a failure sets close_after
  }

  void failed(ResponseWriter& w, ConnState& cs, const Request& r, const char* what) {
    if (st_->opts.error_log) {
      st_->opts.error_log->Error("http: handler failed",
                                 {Attr("method", r.Method()), Attr("path", r.Path()),
                                  Attr("remote", r.RemoteAddr()), Attr("err", what)});
    }
    cs.close_after = true;
    if (!w.WroteHeader()) {
      w = ResponseWriter();
      WritePlainError(w, 500, "Internal Server Error");
    }
  }

  std::shared_ptr<State> st_;
  int bound_fd_ = -1;
};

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
    fd = engine_->bind(hosts[i], port);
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
    engine_->closeListener();
    return Fail(Errorf("listen tcp {}: listen: {}", addr, errnoText(err)));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  std::string ip;
  int bound_port = 0;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) addressOf(ss, ip, bound_port);
  port_.store(bound_port);
  state_->addr = std::string(addr);
  state_->phase = State::Phase::kBound;
  return OK();
}

Status HTTPServer::Serve() {
  std::shared_ptr<State> st = state_;
  std::string addr;
  {
    std::lock_guard lk(st->mu);
    if (st->stopping) return Fail(Error(ErrServerClosed));
    if (st->phase == State::Phase::kNew) return Fail(Error("http: Serve called before Listen"));
    if (st->phase != State::Phase::kBound) return Fail(Error("http: Serve called twice"));
    st->phase = State::Phase::kServing;
    addr = st->addr;
  }
  int err = 0;
  bool ok = engine_->listen_after_bind();
  if (!ok) err = errno;
  std::lock_guard lk(st->mu);
  st->phase = State::Phase::kDone;
  bool stopping = st->stopping;
  // Notified under the lock: once a waiter sees kDone it may destroy the
  // server, so nothing here may touch it after the lock is released.
  st->cv.notify_all();
  if (stopping) return Fail(Error(ErrServerClosed));
  return Fail(Errorf("accept tcp {}: {}", addr, err != 0 ? errnoText(err) : "listener closed"));
}

Status HTTPServer::ListenAndServe(std::string_view addr) {
  PLATFORM_RETURN_IF_ERROR(Listen(addr));
  return Serve();
}

Status HTTPServer::Shutdown(const ContextPtr& ctx) {
  std::unique_lock lk(state_->mu);
  if (!state_->stopping) {
    state_->stopping = true;
    uint64_t one = 1;
    (void)!::write(state_->wake_fd, &one, sizeof(one));
  }
  if (state_->phase == State::Phase::kNew || state_->phase == State::Phase::kBound) {
    if (state_->phase == State::Phase::kBound) engine_->closeListener();
    state_->phase = State::Phase::kDone;
    return OK();
  }
  bool stopped = false;
  while (state_->phase != State::Phase::kDone) {
    // Serve may have marked itself serving before httplib's accept loop
    // runs; stop() only takes effect once it does.
    if (!stopped && engine_->is_running()) {
      engine_->stop();
      stopped = true;
    }
    auto token = ctx->Token();
    if (stopped) {
      state_->cv.wait(lk, token, [&] { return state_->phase == State::Phase::kDone; });
    } else {
      state_->cv.wait_for(lk, token, std::chrono::milliseconds(1),
                          [&] { return state_->phase == State::Phase::kDone; });
    }
    if (state_->phase != State::Phase::kDone && ctx->Done()) {
      state_->ctx->Cancel();
      return Fail(ctx->Err().value_or(Error(ErrCanceled)));
    }
  }
  return OK();
}

void HTTPServer::Close() { (void)Shutdown(Context::Background()); }

}  // namespace platform
