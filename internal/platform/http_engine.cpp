// The event loop: accepting and the caps, a connection's coroutine, the
// budget's room and the buckets, and the stop. The states of a connection
// are written down in http_engine.h, the policy in http_server.h.
#include "internal/platform/http_engine.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "internal/platform/duration.h"
#include "internal/platform/ip.h"
#include "internal/platform/net_errors.h"
#include "internal/platform/process.h"
#include "internal/platform/rate_limit.h"

namespace platform {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace httpengine;

namespace httpengine {

Error timeoutError() { return Error::OfKind("i/o timeout", ErrNetwork); }

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// ---- Deadlines ------------------------------------------------------------------

Deadlines::Deadlines(Clock& clock, std::function<void(std::function<void()>)> post, Fire fire)
    : clock_(clock), post_(std::move(post)), fire_(std::move(fire)) {}

Deadlines::~Deadlines() { Stop(); }

void Deadlines::Stop() {
  stopped_ = true;
  generation_->fetch_add(1);
  if (timer_) timer_->Stop();
  timer_.reset();
}

void Deadlines::Set(uint64_t id, MonoTime when) {
  Clear(id);
  order_.emplace(when, id);
  when_.emplace(id, when);
  arm();
}

void Deadlines::Clear(uint64_t id) {
  auto it = when_.find(id);
  if (it == when_.end()) return;
  order_.erase({it->second, id});
  when_.erase(it);
  // The armed timer stays: when it fires early it finds nothing due and
  // arms again for what is left.
}

void Deadlines::arm() {
  if (stopped_ || order_.empty()) return;
  const MonoTime when = order_.begin()->first;
  if (armed_ && *armed_ <= when) return;
  if (timer_) timer_->Stop();
  armed_ = when;
  const uint64_t gen = generation_->fetch_add(1) + 1;
  auto g = generation_;
  timer_ = clock_.AfterFunc(when - clock_.Mono(), [this, g, gen] {
    if (g->load() != gen) return;
    post_([this, g, gen] {
      if (g->load() == gen) due();
    });
  });
}

void Deadlines::due() {
  armed_.reset();
  const MonoTime now = clock_.Mono();
  while (!order_.empty() && order_.begin()->first <= now) {
    const uint64_t id = order_.begin()->second;
    order_.erase(order_.begin());
    when_.erase(id);
    fire_(id);
  }
  arm();
}

}  // namespace httpengine

namespace {

std::string hostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

void addressOf(const sockaddr_storage& ss, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  port = 0;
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
  }
  ip = buf;
}

// The close of `fd` resets the connection (SO_LINGER 0).
void resetOnClose(int fd) {
  struct ::linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

// The options with their time-outs as the engine keeps them (see
// HTTPServerOptions): a deadline set from one always lies ahead of the
// moment it is set, and adding one to a time point cannot overflow.
HTTPServerOptions withTimeLimits(HTTPServerOptions o) {
  auto limit = [](Duration d) {
    return std::clamp<Duration>(d, kMinTimeLimit, CappedSeconds(kMaxCappedSeconds));
  };
  o.read_timeout = limit(o.read_timeout);
  o.write_timeout = limit(o.write_timeout);
  o.idle_timeout = limit(o.idle_timeout);
  return o;
}

Duration clampLook(Duration idle) {
  return std::clamp<Duration>(idle / 5, kDrainLookMin, kDrainLookMax);
}

}  // namespace

HTTPServer::State::~State() {
  if (listen_fd >= 0) ::close(listen_fd);
}

HTTPServer::Engine::Conn::Conn(asio::io_context& ioc, tcp::socket s)
    : sock(std::move(s)), wake(ioc, asio::steady_timer::time_point::max()) {}

HTTPServer::Engine::Engine(std::shared_ptr<State> st, Handler handler, HTTPServerOptions opts)
    : st_(std::move(st)),
      handler_(std::move(handler)),
      opts_(withTimeLimits(std::move(opts))),
      clock_(opts_.clock != nullptr ? *opts_.clock : RealClock()),
      budget_(opts_.max_buffered_bytes,
              std::min(opts_.max_buffered_bytes,
                       std::max(opts_.max_buffered_bytes / 8,
                                opts_.max_body_bytes > std::numeric_limits<size_t>::max() / 2
                                    ? std::numeric_limits<size_t>::max()
                                    : 2 * opts_.max_body_bytes))),
      pool_(opts_.max_workers) {
  // Made now, not when descriptors run out: that is no moment to start a
  // thread.
  if (opts_.error_log) accept_log_ = std::make_unique<ClientLog>(opts_.error_log, clock_);
  deadlines_ = std::make_unique<Deadlines>(
      clock_, [this](std::function<void()> fn) { asio::post(ioc_, std::move(fn)); },
      [this](uint64_t id) { onDue(id); });
}

HTTPServer::Engine::~Engine() {
  deadlines_->Stop();
  pool_.shutdown();
#ifdef HALVORN_CHECK_INVARIANTS
  // Every connection ended and every handler done: every byte charged to
  // the budget has been given back.
  if (conns_.empty() && budget_.Used() != 0) {
    fmt::print(stderr, "http: {} bytes still charged to the budget after the last connection\n", budget_.Used());
    std::abort();
  }
#endif
  // Serve has ended every connection when it returns; what is left (Serve
  // never ran) ends here, before the io_context goes.
  acceptor_.reset();
  accept_wake_.reset();
  work_.reset();
  for (auto& [id, c] : conns_) {
    c->gone = true;
    boost::system::error_code ec;
    c->sock.close(ec);
    c->wake.cancel();
  }
  ioc_.restart();
  ioc_.poll();
  for (const Arrival& a : arrivals_) ::close(a.fd);
  arrivals_.clear();
  // Steps still waiting in the lane end with their coroutines, while the
  // io_context stands.
  lane_.clear();
  conns_.clear();
}

void HTTPServer::Engine::stop() {
  asio::post(ioc_, [this] { beginStop(); });
}

void HTTPServer::Engine::abort() {
  asio::post(ioc_, [this] { abortWrites(); });
}

Status HTTPServer::Engine::run(int listen_fd) {
  listen_fd_ = listen_fd;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  boost::system::error_code ec;
  acceptor_.emplace(ioc_);
  acceptor_->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listen_fd_, ec);
  if (ec) {
    acceptor_.reset();
    return Fail(Errorf("http: listener: {}", ec.message()));
  }
  accept_wake_.emplace(ioc_, asio::steady_timer::time_point::max());
  work_.emplace(ioc_.get_executor());
  // Room in the descriptor table for every connection the cap lets the
  // server hold, grown now rather than a doubling at a time while a crowd
  // arrives.
  ReserveDescriptors(std::min(opts().max_connections, std::numeric_limits<size_t>::max() / 8) * 2 +
                     opts().max_connections / 4 + maxArrivals() + 256);
  asio::co_spawn(ioc_, acceptLoop(), asio::detached);
  for (;;) {
    ioc_.run(ec);
    if (!ec) break;
  }
  if (accept_error_) return Fail(*accept_error_);
  return OK();
}

// ---- Accepting and the caps ----------------------------------------------------------

asio::awaitable<void> HTTPServer::Engine::acceptLoop() {
  // A turn takes in at most kAcceptBatch newcomers, and looks at up to
  // kAcceptBatch × kAcceptBatchLine more, putting them in line: taking one
  // in costs its first read, a look costs an accept. So the kernel's queue
  // is emptied into the server's own at once, and a newcomer with priority
  // behind a crowd there is taken in within a turn or two (rule 5).
  size_t taken = 0, lined = 0;
  for (;;) {
    if (stopped_) co_return;
    // Newcomers in line go in first, oldest first, as room is made for
    // them (rule 6); one that has lapsed is closed, and no room is made
    // for it.
    while (!arrivals_.empty() && taken < kAcceptBatch && lined < kAcceptBatch * kAcceptBatchLine &&
           (open_ < opts().max_connections || roomVictim() != nullptr)) {
      Arrival a = arrivals_.front();
      arrivals_.pop_front();
      if (lapsed(a)) {
        ::close(a.fd);
        lined++;
        continue;
      }
      makeRoom();
      take(a.fd, a.ss, a.at);
      taken++;
    }
    if (arrivals_.size() >= maxArrivals()) {
      if (taken >= kAcceptBatch) {
        // The line is full and this turn has taken in its share: the
        // line's next turn.
        co_await asio::post(ioc_, asio::use_awaitable);
        taken = lined = 0;
        turn();
        continue;
      }
      // Past the cap with the server's own queue full, accepting waits
      // until rule 6 can make room; the kernel's backlog holds newcomers
      // meanwhile.
      co_await waitForRoom();
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        if (!arrivals_.empty() && (open_ < opts().max_connections || roomVictim() != nullptr)) {
          // The kernel's queue is empty, the line is not, and there is
          // room: the line's next turn.
          co_await asio::post(ioc_, asio::use_awaitable);
          taken = lined = 0;
          turn();
          continue;
        }
        taken = lined = 0;
        boost::system::error_code ec;
        // Woken also when room is made for a waiting newcomer (wakeAccept).
        accept_polling_ = true;
        co_await acceptor_->async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        accept_polling_ = false;
        turn();
        if (stopped_) co_return;
        continue;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: the waiting connections stay queued
        // in the backlog and accepting resumes shortly.
        acceptFailed(err);
        auto pause = clock_.AfterFunc(kAcceptPause, [this, g = std::weak_ptr<State>(st_)] {
          if (auto st = g.lock()) asio::post(ioc_, [this] { wakeAccept(); });
        });
        co_await waitForRoom();
        pause->Stop();
        continue;
      }
      std::string addr;
      bool stopping = false;
      {
        MutexLock lk(st_->mu);
        addr = st_->addr;
        stopping = st_->stopping;
      }
      // A stop under way shut the listener down (Shutdown): no failure.
      if (stopping) co_return;
      accept_error_ = Errorf("accept tcp {}: {}", addr, errnoText(err));
      beginStop();
      co_return;
    }
    if (accept_failing_) acceptRecovered();
    const MonoTime at = now();
    const bool first = arrivals_.empty() && taken < kAcceptBatch;
    if (first && open_ < opts().max_connections) {
      take(fd, ss, at);
      taken++;
    } else if (vouched(fd, ss)) {
      // Rule 5: a newcomer with priority goes in at once, in the place of
      // a connection rule 6 closes, or past the cap by at most a quarter of
      // it; beyond that it waits first in line.
      if (makeRoom() || open_ < opts().max_connections + opts().max_connections / 4) {
        take(fd, ss, at);
        taken++;
      } else {
        arrivals_.push_front(Arrival{fd, ss, at});
      }
    } else if (first && makeRoom()) {
      take(fd, ss, at);
      taken++;
    } else if (arrivals_.size() < maxArrivals()) {
      arrivals_.push_back(Arrival{fd, ss, at});
      lined++;
    } else {
      // The server's queue is full of newcomers (and the kernel's backlog
      // behind it): this one is closed unread.
      ::close(fd);
      lined++;
    }
    if (lined >= kAcceptBatch * kAcceptBatchLine) {
      // Others' work between batches of newcomers.
      co_await asio::post(ioc_, asio::use_awaitable);
      taken = lined = 0;
      turn();
    }
  }
}

asio::awaitable<void> HTTPServer::Engine::waitForRoom() {
  accept_waiting_ = true;
  boost::system::error_code ec;
  accept_wake_->expires_at(asio::steady_timer::time_point::max());
  co_await accept_wake_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  accept_waiting_ = false;
  turn();
}

bool HTTPServer::Engine::makeRoom() {
  if (open_ < opts().max_connections) return true;
  Conn* victim = roomVictim();
  if (victim == nullptr) return false;
  drop(*victim);
  return true;
}

bool HTTPServer::Engine::vouched(int fd, const sockaddr_storage& ss) {
  std::string ip;
  int port = 0;
  addressOf(ss, ip, port);
  const std::string key = ClientKey(ip);
  if (priority_.find(key) != nullptr) return true;
  if (!opts().priority) return false;
  // A look at the head the newcomer has sent so far, if it is whole.
  if (!peek_) peek_ = std::make_unique<char[]>(kMaxHead);
  const ssize_t n = ::recv(fd, peek_.get(), kMaxHead, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return false;
  const std::string_view head(peek_.get(), static_cast<size_t>(n));
  if (head.find("\r\n\r\n") == std::string_view::npos) return false;
  httpwire::RequestReader reader;
  if (reader.FeedHead(head) != httpwire::RequestReader::State::kDone) return false;
  const httpwire::RequestHead& h = reader.Head();
  Request req(h.method, h.target);
  for (const auto& [k, v] : h.headers.All()) req.Header().Add(k, v);
  req.SetRemoteAddr(hostPort(ip, port));
  bool yes = false;
  try {
    yes = opts().priority(req);
  } catch (const std::exception&) {
    yes = false;
  }
  if (yes) priority_.touch(key, std::max<size_t>(opts().max_connections, 1));
  return yes;
}

bool HTTPServer::Engine::lapsed(const Arrival& a) {
  if (!peek_) peek_ = std::make_unique<char[]>(kMaxHead);
  const ssize_t n = ::recv(a.fd, peek_.get(), kMaxHead, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;  // its client hung up before sending anything
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;  // reset
  if (now() < AddCapped(a.at, opts().read_timeout)) return false;
  // Its head's time has run out: taken in only if the head is whole.
  return n < 0 || std::string_view(peek_.get(), static_cast<size_t>(n)).find("\r\n\r\n") == std::string_view::npos;
}

size_t HTTPServer::Engine::maxArrivals() const { return std::max<size_t>(opts().max_connections, 1); }

void HTTPServer::Engine::take(int fd, const sockaddr_storage& ss, MonoTime at) {
  std::string ip;
  int port = 0;
  addressOf(ss, ip, port);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  boost::system::error_code ec;
  tcp::socket sock(ioc_);
  sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  auto c = std::make_shared<Conn>(ioc_, std::move(sock));
  c->id = next_id_++;
  c->fd = fd;
  c->remote = hostPort(ip, port);
  // Every address of an IPv6 /64 is one client: a host is given a /64.
  const std::string key = ClientKey(ip);
  auto [it, made] = clients_.try_emplace(key);
  Client& cl = it->second;
  if (made) {
    cl.key = key;
    cl.priority = priority_.find(key) != nullptr;
  }
  c->client = &cl;
  c->since = now();
  cl.conns++;
  cl.refs++;
  open_++;
  st_->connections.store(open_, std::memory_order_relaxed);
  c->refused = cl.conns > std::max<size_t>(opts().max_connections_per_client, 1);
  conns_.emplace(c->id, c);
  c->phase = Phase::kClosed;  // enter moves it from nowhere
  enter(*c, Phase::kHead);
  // The head's time counts from the accept, however long the newcomer
  // waited for room.
  setDue(*c, Due::kHead, AddCapped(at, opts().read_timeout));
  asio::co_spawn(ioc_, serve(c), asio::detached);
}

HTTPServer::Engine::Conn* HTTPServer::Engine::roomVictim() {
  if (by_conns_.empty()) return nullptr;
  Client* cl = std::get<3>(*by_conns_.begin());
  if (cl->closable.empty()) return nullptr;
  return live(std::get<2>(*cl->closable.begin()));
}

void HTTPServer::Engine::wakeAccept() {
  if (accept_waiting_ && accept_wake_) accept_wake_->cancel();
  // Room, perhaps, for a newcomer that waits past the cap.
  if (accept_polling_ && !arrivals_.empty() && acceptor_) {
    boost::system::error_code ec;
    acceptor_->cancel(ec);
  }
}

void HTTPServer::Engine::acceptFailed(int err) {
  const MonoTime t = now();
  accept_failures_++;
  if (!accept_log_) {
    accept_failing_ = true;
    return;
  }
  const bool descriptors = err == EMFILE || err == ENFILE;
  if (!accept_failing_) {
    accept_failing_ = true;
    accept_failing_since_ = t;
    accept_failure_told_ = t;
    accept_log_->Record(
        Level::Error, "http: accept failed, retrying",
        {Attr("err", errnoText(err)),
         Attr("todo", descriptors ? "raise the open-file limit (ulimit -n, LimitNOFILE) above twice max_connections "
                                    "and what the process holds besides, or lower max_connections"
                                  : "the machine is short of memory for sockets: free some, or lower max_connections")});
    return;
  }
  if (t - accept_failure_told_ < kAcceptFailureEvery) return;
  accept_failure_told_ = t;
  accept_log_->Record(Level::Warn, "http: accept still failing",
                      {Attr("err", errnoText(err)), Attr("failures", accept_failures_),
                       Attr("for", Duration(t - accept_failing_since_))});
}

void HTTPServer::Engine::acceptRecovered() {
  if (accept_log_) {
    accept_log_->Record(Level::Info, "http: accepting again",
                        {Attr("failures", accept_failures_), Attr("for", Duration(now() - accept_failing_since_))});
  }
  accept_failing_ = false;
  accept_failures_ = 0;
}

// ---- States, rankings, deadlines ---------------------------------------------------------

void HTTPServer::Engine::enter(Conn& c, Phase phase) {
  Client& cl = *c.client;
  const Phase from = c.phase;
  // A new connection is not closable before its first read: its head may
  // be whole in the socket already.
  auto closable = [&c](Phase p) { return (p == Phase::kHead && c.looked) || p == Phase::kLinger; };
  if (closable(from)) cl.closable.erase({c.rank, c.since, c.id});
  cl.arriving.erase({c.since, c.id});
  if ((from == Phase::kSlowed) != (phase == Phase::kSlowed)) {
    if (phase == Phase::kSlowed) {
      st_->slowed.fetch_add(1, std::memory_order_relaxed);
    } else {
      st_->slowed.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  c.phase = phase;
  c.since = now();
  // Idle: lingering after its last reply, or waiting for the next request
  // after one; a new connection's head is an incomplete one.
  c.rank = phase == Phase::kLinger || c.served > 0 ? 0 : 1;
  if (closable(phase)) cl.closable.emplace(c.rank, c.since, c.id);
  if ((phase == Phase::kHead || phase == Phase::kBody) && c.arriving > 0) cl.arriving.emplace(c.since, c.id);
  rerank(cl);
  // A connection that becomes closable may be the room a newcomer waits for.
  if (closable(phase) && !cl.priority) wakeAccept();
}

void HTTPServer::Engine::rerank(Client& cl) {
  if (cl.by_conns_key) by_conns_.erase(*cl.by_conns_key);
  cl.by_conns_key.reset();
  if (!cl.priority && !cl.closable.empty()) {
    const auto& [rank, since, id] = *cl.closable.begin();
    cl.by_conns_key = std::make_tuple(std::numeric_limits<size_t>::max() - cl.conns, since, id, &cl);
    by_conns_.insert(*cl.by_conns_key);
  }
  if (cl.by_arriving_key) by_arriving_.erase(*cl.by_arriving_key);
  cl.by_arriving_key.reset();
  if (!cl.priority && cl.arriving_bytes > 0 && !cl.arriving.empty()) {
    cl.by_arriving_key = std::make_pair(std::numeric_limits<size_t>::max() - cl.arriving_bytes, &cl);
    by_arriving_.insert(*cl.by_arriving_key);
  }
}

void HTTPServer::Engine::setDue(Conn& c, Due due, MonoTime when) {
  c.due = due;
  deadlines_->Set(c.id, when);
}

void HTTPServer::Engine::clearDue(Conn& c) {
  if (c.due == Due::kNone) return;
  c.due = Due::kNone;
  deadlines_->Clear(c.id);
}

HTTPServer::Engine::Conn* HTTPServer::Engine::live(uint64_t id) {
  auto it = conns_.find(id);
  return it != conns_.end() && !it->second->gone ? it->second.get() : nullptr;
}

void HTTPServer::Engine::onDue(uint64_t id) {
  Conn* cp = live(id);
  if (cp == nullptr) return;
  Conn& c = *cp;
  turn();
  const Due due = std::exchange(c.due, Due::kNone);
  const MonoTime t = now();
  switch (due) {
    case Due::kNone:
      return;
    case Due::kDrain:
      // Kept alive: the idle time-out counts once the client has taken the
      // last reply; meanwhile the send queue is looked at now and then.
      if (stillDraining(c)) {
        setDue(c, Due::kDrain, t + clampLook(opts().idle_timeout));
      } else if (t - c.drained_at >= opts().write_timeout && c.outq > 0) {
        cut(c, Cut::kDeadline);  // a client that takes nothing of it is not reading
      } else {
        setDue(c, Due::kIdle, AddCapped(t, opts().idle_timeout));
      }
      return;
    case Due::kBodyWindow: {
      const size_t window_bytes = c.body_in - c.window_start_bytes;
      const double need = static_cast<double>(opts().min_body_rate) *
                          std::chrono::duration<double>(opts().read_timeout).count();
      if (opts().min_body_rate > 0 && static_cast<double>(window_bytes) < need) {
        cut(c, Cut::kDeadline);
        return;
      }
      if (opts().min_body_rate == 0 && window_bytes == 0) {
        // No minimum rate: only a window with nothing at all ends it.
        cut(c, Cut::kDeadline);
        return;
      }
      c.window_start_bytes = c.body_in;
      setDue(c, Due::kBodyWindow, AddCapped(t, opts().read_timeout));
      return;
    }
    case Due::kWrite: {
      if (t - c.progress_at >= opts().write_timeout) {
        cut(c, Cut::kDeadline);
        return;
      }
      const double need = static_cast<double>(opts().min_send_rate) *
                          std::chrono::duration<double>(opts().write_timeout).count();
      if (t - c.send_window >= opts().write_timeout) {
        if (opts().min_send_rate > 0 && static_cast<double>(c.send_window_bytes) < need) {
          cut(c, Cut::kDeadline);
          return;
        }
        c.send_window = t;
        c.send_window_bytes = 0;
      }
      setDue(c, Due::kWrite,
             std::min(AddCapped(c.progress_at, opts().write_timeout), AddCapped(c.send_window, opts().write_timeout)));
      return;
    }
    case Due::kSlowed:
      wakeConn(c);
      return;
    case Due::kHead:
    case Due::kIdle:
    case Due::kLinger:
      cut(c, Cut::kDeadline);
      return;
  }
}

void HTTPServer::Engine::idle(Conn& c) {
  // With the next request's bytes here already it is not idle: its head
  // has the read time-out from now.
  if (!c.in.empty()) {
    setDue(c, Due::kHead, AddCapped(now(), opts().read_timeout));
    return;
  }
  c.outq = std::numeric_limits<size_t>::max();
  c.drained_at = now();
  if (stillDraining(c)) {
    setDue(c, Due::kDrain, now() + clampLook(opts().idle_timeout));
  } else {
    setDue(c, Due::kIdle, AddCapped(now(), opts().idle_timeout));
  }
}

bool HTTPServer::Engine::stillDraining(Conn& c) {
  int queued = 0;
  if (::ioctl(c.fd, SIOCOUTQ, &queued) != 0 || queued <= 0) {
    c.outq = 0;
    return false;
  }
  if (static_cast<size_t>(queued) < c.outq) c.drained_at = now();
  c.outq = static_cast<size_t>(queued);
  return now() - c.drained_at < opts().write_timeout;
}

void HTTPServer::Engine::cut(Conn& c, Cut why) {
  if (c.cut == Cut::kNone) c.cut = why;
  boost::system::error_code ec;
  c.sock.cancel(ec);
  c.wake.cancel();
}

void HTTPServer::Engine::wakeConn(Conn& c) {
  c.news = true;
  c.wake.cancel();
}

void HTTPServer::Engine::drop(Conn& c, bool reset) {
  if (c.gone) return;
  c.gone = true;
  clearDue(c);
  Client& cl = *c.client;
  // A reply to an HTTP/1.0 client without a length ends with the
  // connection: cut short, it must not end as if whole.
  if (reset || c.broken || (c.http10 && c.streaming)) resetOnClose(c.fd);
  if (c.ctx) c.ctx->Cancel();
  if (auto stream = std::exchange(c.stream, nullptr)) stream->Fail();
  cl.closable.erase({c.rank, c.since, c.id});
  cl.arriving.erase({c.since, c.id});
  releaseArriving(c, c.arriving);
  releaseHeld(c);
  std::string().swap(c.in);
  if (c.phase == Phase::kSlowed) st_->slowed.fetch_sub(1, std::memory_order_relaxed);
  c.phase = Phase::kClosed;
  boost::system::error_code ec;
  c.sock.close(ec);
  c.wake.cancel();
  open_--;
  st_->connections.store(open_, std::memory_order_relaxed);
  cl.conns--;
  rerank(cl);
  // Below the cap again: a newcomer may be waiting.
  wakeAccept();
}

// ---- The budget and the bucket ------------------------------------------------------------

bool HTTPServer::Engine::chargeArriving(Conn& c, size_t n) {
  Client& cl = *c.client;
  bool within_share = true;
  for (;;) {
    const auto fit = budget_.TryCharge(cl.key, n, within_share);
    if (fit == Budget::Fit::kFits) break;
    // Room from the client's own oldest incomplete head (over its share),
    // or from the client that holds the most arriving bytes (over the
    // budget), when it holds more than this one would, or this one has
    // priority; never from a client with priority.
    Client* from = nullptr;
    if (fit == Budget::Fit::kOverShare) {
      from = &cl;
    } else if (!by_arriving_.empty()) {
      Client* top = by_arriving_.begin()->second;
      if (top == &cl || cl.priority || top->arriving_bytes > cl.arriving_bytes + n) from = top;
    }
    if (from == nullptr || from->priority) return false;
    // A client's own admitted bodies never give way to its later requests:
    // only its incomplete heads do.
    if (from == &cl && c.phase == Phase::kBody) return false;
    Conn* victim = nullptr;
    for (const auto& [since, id] : from->arriving) {
      if (id == c.id) continue;
      Conn* v = live(id);
      if (v == nullptr || (from == &cl && v->phase == Phase::kBody)) continue;
      victim = v;
      break;
    }
    if (victim == nullptr) {
      // A client's only head is read all the same, past its share but
      // within the budget: a client at its share is still answered.
      if (fit == Budget::Fit::kOverShare && c.phase == Phase::kHead && within_share) {
        within_share = false;
        continue;
      }
      return false;
    }
    if (victim->phase == Phase::kBody) {
      // Answered 503 by its coroutine; its room is free now.
      releaseArriving(*victim, victim->arriving);
      cut(*victim, Cut::kBodyRoom);
    } else {
      drop(*victim, /*reset=*/true);
    }
  }
  c.arriving += n;
  cl.arriving_bytes += n;
  if (c.phase == Phase::kHead || c.phase == Phase::kBody) cl.arriving.emplace(c.since, c.id);
  rerank(cl);
  return true;
}

void HTTPServer::Engine::releaseArriving(Conn& c, size_t n) {
  n = std::min(n, c.arriving);
  if (n == 0) return;
  Client& cl = *c.client;
  budget_.Release(cl.key, n);
  c.arriving -= n;
  cl.arriving_bytes -= std::min(n, cl.arriving_bytes);
  if (c.arriving == 0) cl.arriving.erase({c.since, c.id});
  rerank(cl);
}

void HTTPServer::Engine::setArriving(Conn& c, size_t n) {
  if (n < c.arriving) releaseArriving(c, c.arriving - n);
}

void HTTPServer::Engine::releaseHeld(Conn& c) {
  if (c.held == 0) return;
  budget_.Release(c.client->key, c.held);
  c.held = 0;
}

std::optional<Duration> HTTPServer::Engine::takeToken(const Client& cl) {
  const MonoTime t = now();
  bool fresh = false;
  Bucket& b = buckets_.touch(cl.key, std::max<size_t>(opts().max_connections, 1) * 4, &fresh);
  const double burst = static_cast<double>(std::max<size_t>(opts().answer_burst, 1));
  if (fresh) {
    b.tokens = burst;
  } else {
    const double refill = std::chrono::duration<double>(t - b.at).count() * opts().answers_per_second;
    b.tokens = std::min(burst, b.tokens + std::max(0.0, refill));
  }
  b.at = t;
  if (b.tokens >= 1) {
    b.tokens -= 1;
    b.dry = false;
    return Duration::zero();
  }
  // Over the bucket: the answer waits for its token (taken ahead, so that
  // the client's answers come one by one at the rate), unless that is
  // longer than a head may take.
  if (!b.dry && accept_log_) {
    // Once a dry spell.
    accept_log_->Warn(cl.key,
                      "http: a client's refused requests are over their rate; its answers are slowed, "
                      "and its connections reset when they would wait past the read time-out",
                      {Attr("client", cl.key), Attr("burst", static_cast<int64_t>(opts().answer_burst)),
                       Attr("per_second", fmt::format("{:g}", opts().answers_per_second))});
  }
  b.dry = true;
  const double rate = opts().answers_per_second;
  const double wait_s = rate > 0 ? (1 - b.tokens) / rate : std::numeric_limits<double>::infinity();
  if (!(wait_s <= std::chrono::duration<double>(opts().read_timeout).count())) return std::nullopt;
  b.tokens -= 1;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(wait_s));
}

void HTTPServer::Engine::earnPriority(Client& cl) {
  priority_.touch(cl.key, std::max<size_t>(opts().max_connections, 1));
  if (cl.priority) return;
  cl.priority = true;
  rerank(cl);
}

// ---- A connection ----------------------------------------------------------------------

asio::awaitable<bool> HTTPServer::Engine::wait(Conn& c, asio::socket_base::wait_type what) {
  if (c.gone || c.cut != Cut::kNone) co_return false;
  boost::system::error_code ec;
  co_await c.sock.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
  turn();
  co_await laneTurn(c);
  co_return !ec && !c.gone && c.cut == Cut::kNone;
}

asio::awaitable<void> HTTPServer::Engine::waitNews(Conn& c) {
  if (c.news || c.gone || c.cut != Cut::kNone) co_return;
  boost::system::error_code ec;
  c.wake.expires_at(asio::steady_timer::time_point::max());
  co_await c.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  turn();
  co_await laneTurn(c);
}

asio::awaitable<void> HTTPServer::Engine::laneTurn(Conn& c) {
  if (c.client->priority || stopped_ || c.gone) co_return;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        lane_.emplace_back(std::move(handler));
        if (!lane_posted_) {
          lane_posted_ = true;
          asio::post(ioc_, [this] { pumpLane(); });
        }
      },
      asio::use_awaitable);
}

void HTTPServer::Engine::pumpLane() {
  lane_posted_ = false;
  turn();
  for (size_t i = 0; i < kLaneBatch && !lane_.empty(); i++) {
    auto step = std::move(lane_.front());
    lane_.pop_front();
    std::move(step)();  // the coroutine runs on to its next wait
  }
  if (!lane_.empty() && !lane_posted_) {
    lane_posted_ = true;
    asio::post(ioc_, [this] { pumpLane(); });
  }
}

asio::awaitable<ssize_t> HTTPServer::Engine::readSome(Conn& c, size_t most, bool charge) {
  char buf[kReadChunk];
  for (;;) {
    if (c.gone || c.cut != Cut::kNone) co_return -1;
    int avail = 0;
    if (::ioctl(c.fd, FIONREAD, &avail) != 0) avail = 0;
    size_t want = std::clamp<size_t>(static_cast<size_t>(std::max(avail, 1)), 1, std::min(most, sizeof(buf)));
    if (charge && !chargeArriving(c, want)) {
      // No room could be made: the head gives way.
      drop(c, /*reset=*/true);
      co_return -1;
    }
    const ssize_t n = ::recv(c.fd, buf, want, MSG_DONTWAIT);
    if (n > 0) {
      if (charge) releaseArriving(c, want - static_cast<size_t>(n));
      c.in.append(buf, static_cast<size_t>(n));
      co_return n;
    }
    const int err = errno;
    if (charge) releaseArriving(c, want);
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      const bool ok = co_await wait(c, asio::socket_base::wait_read);
      if (!ok) co_return -1;
      continue;
    }
    co_return n == 0 ? 0 : -1;
  }
}

asio::awaitable<bool> HTTPServer::Engine::writeAll(Conn& c, const std::string& bytes, size_t& pos,
                                                    ReplyStream* stream) {
  bool waited = false;
  while (pos < bytes.size()) {
    if (c.gone || c.cut != Cut::kNone) co_return false;
    const ssize_t n = ::send(c.fd, bytes.data() + pos, bytes.size() - pos, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      pos += static_cast<size_t>(n);
      c.progress_at = now();
      c.send_window_bytes += static_cast<size_t>(n);
      if (stream != nullptr) stream->Sent(static_cast<size_t>(n));
      continue;
    }
    const int err = errno;
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      // After a stop that ran out of time a late reply goes out only as far
      // as the socket takes it at once: nothing waits for its client.
      if (aborted_) co_return false;
      if (!waited) {
        // The client takes less than the socket holds: the write's
        // progress and minimum rate count from now.
        waited = true;
        c.progress_at = now();
        c.send_window = c.progress_at;
        c.send_window_bytes = 0;
        setDue(c, Due::kWrite, AddCapped(c.progress_at, opts().write_timeout));
      }
      const bool ok = co_await wait(c, asio::socket_base::wait_write);
      if (!ok) co_return false;
      continue;
    }
    co_return false;
  }
  if (waited) clearDue(c);
  co_return true;
}

asio::awaitable<bool> HTTPServer::Engine::answer(Conn& c, const ResponseWriter& w, bool close) {
  const std::optional<Duration> wait = takeToken(*c.client);
  if (!wait) {
    // Far over its bucket: no answer, a reset.
    drop(c, /*reset=*/true);
    co_return false;
  }
  if (*wait > Duration::zero()) {
    // Slowed: the answer goes out when its token is due.
    enter(c, Phase::kSlowed);
    setDue(c, Due::kSlowed, AddCapped(now(), *wait));
    c.news = false;
    co_await waitNews(c);
    if (c.gone || c.cut != Cut::kNone) {
      drop(c);
      co_return false;
    }
  }
  if (close) c.keep_alive = false;
  close = close || !c.keep_alive || stopped_;
  c.served++;
  const std::string bytes = SerializeReply(w, c.head_method, close, c.http10 && !close);
  enter(c, Phase::kWriting);
  size_t pos = 0;
  const bool ok = co_await writeAll(c, bytes, pos, nullptr);
  if (!ok) {
    drop(c);
    co_return false;
  }
  // A stop that began while the answer was being written ends the
  // connection after it too.
  if (close || stopped_ || !c.keep_alive) {
    co_await linger(c);
    co_return false;
  }
  enter(c, Phase::kHead);
  idle(c);
  co_return true;
}

asio::awaitable<bool> HTTPServer::Engine::refuse(Conn& c, const ResponseWriter& w, bool has_body) {
  c.req.reset();
  releaseHeld(c);
  // The body is never read: a request that sent one cannot be followed.
  if (has_body) c.in.clear();
  co_return co_await answer(c, w, has_body);
}

asio::awaitable<bool> HTTPServer::Engine::answerError(Conn& c, int status, std::string_view text) {
  ResponseWriter w;
  WritePlainError(w, status, text);
  c.in.clear();
  setArriving(c, 0);
  releaseHeld(c);
  co_return co_await answer(c, w, true);
}

asio::awaitable<void> HTTPServer::Engine::linger(Conn& c) {
  if (c.gone) co_return;
  ::shutdown(c.fd, SHUT_WR);
  releaseArriving(c, c.arriving);
  releaseHeld(c);
  std::string().swap(c.in);
  int pending = 0;
  if (stopped_ && ::ioctl(c.fd, FIONREAD, &pending) == 0 && pending == 0) {
    // Stopping, and the client has sent nothing more: closing cannot reset
    // the reply away.
    drop(c);
    co_return;
  }
  enter(c, Phase::kLinger);
  setDue(c, Due::kLinger, AddCapped(now(), kLinger));
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) continue;  // dropped
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const bool ok = co_await wait(c, asio::socket_base::wait_read);
      if (ok) continue;
    }
    break;
  }
  drop(c);
}

void HTTPServer::Engine::watchReset(const ConnPtr& c, int spurious) {
  // A reset (or a hang-up of both sides) while the handler runs ends the
  // request; a half-close or pipelined bytes do not. wait_error completes
  // on an error or a hang-up, and now and then without either (seen under
  // a crowd, the socket's error 0 and nothing to read): the socket is
  // asked again before the request is ended, and watched on if it is sound
  // (a few times; a reset is seen by the reply's write anyway).
  const uint64_t watch = ++c->watch;
  c->sock.async_wait(asio::socket_base::wait_error, [this, weak = std::weak_ptr<Conn>(c), watch, spurious](
                                                        const boost::system::error_code& ec) {
    auto conn = weak.lock();
    if (!conn || ec || conn->gone || conn->watch != watch || conn->phase != Phase::kHandling) return;
    turn();
    if (!resetOrHungUp(conn->fd)) {
      if (spurious < kSpuriousWatches) watchReset(conn, spurious + 1);
      return;
    }
    drop(*conn);
  });
}

bool HTTPServer::Engine::resetOrHungUp(int fd) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) return true;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
  char b = 0;
  const ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

asio::awaitable<void> HTTPServer::Engine::serve(ConnPtr cp) {
  Conn& c = *cp;
  try {
    // The first read is at once, whoever the client (a complete head is not
    // one rule 6 closes); later steps of a client without priority take
    // their turn in the lane. Closable from here on, while it waits for the
    // rest of its head (the coroutine reads before it waits).
    c.looked = true;
    enter(c, Phase::kHead);
    if (c.refused) {
      ResponseWriter w;
      WritePlainError(w, 503, "too many connections");
      (void)co_await answer(c, w, true);
    } else {
      for (;;) {
        const bool headed = co_await readHead(c);
        if (!headed) break;
        bool dispatch = false;
        const bool going = co_await startRequest(c, dispatch);
        if (!going) break;
        if (!dispatch) continue;
        Result<std::string> body = std::string();
        if (c.declared != 0) {
          const bool read = co_await readBody(c, body);
          if (!read) break;
        }
        const bool more = co_await handle(c, std::move(body));
        if (!more) break;
      }
    }
  } catch (const std::exception& e) {
    if (accept_log_) accept_log_->Log(Level::Error, c.client->key, "http: connection failed", {Attr("err", e.what())});
  }
  drop(c, c.broken);
  conns_.erase(c.id);
  // The client's record goes with its last connection's coroutine.
  Client* cl = c.client;
  if (--cl->refs == 0) {
    if (cl->by_conns_key) by_conns_.erase(*cl->by_conns_key);
    if (cl->by_arriving_key) by_arriving_.erase(*cl->by_arriving_key);
    clients_.erase(cl->key);
  }
  maybeEnd();
}

asio::awaitable<bool> HTTPServer::Engine::readHead(Conn& c) {
  c.reader = httpwire::RequestReader();
  for (;;) {
    if (!c.in.empty()) {
      const auto s = c.reader.FeedHead(c.in);
      if (s == httpwire::RequestReader::State::kError) {
        co_await answerError(c, c.reader.ErrorStatus(), c.reader.ErrorText());
        co_return false;
      }
      if (s == httpwire::RequestReader::State::kDone) co_return true;
    }
    const bool kept = c.served > 0 && c.in.empty();
    const ssize_t n = co_await readSome(c, kMaxHead - std::min(kMaxHead - 1, c.in.size()), true);
    if (n > 0) {
      if (kept) {
        // A kept-alive connection's next request has begun: its head has
        // the read time-out from its first byte.
        setDue(c, Due::kHead, AddCapped(now(), opts().read_timeout));
      }
      continue;
    }
    if (c.gone) co_return false;
    if (c.cut == Cut::kDeadline && c.reader.Started()) {
      c.cut = Cut::kNone;
      co_await answerError(c, 400, "request header read timeout");
      co_return false;
    }
    // The end of the stream, a reset, or nothing at all before the
    // deadline: nobody is left to answer.
    co_return false;
  }
}

asio::awaitable<bool> HTTPServer::Engine::startRequest(Conn& c, bool& dispatch) {
  dispatch = false;
  httpwire::RequestHead& h = c.reader.Head();
  const size_t consumed = c.reader.Consumed();
  c.in.erase(0, consumed);
  // The head has arrived: its bytes leave the budget (its parsed fields
  // are the request's, bounded like a buffered reply by the connection
  // cap).
  releaseArriving(c, std::min(consumed, c.arriving));
  clearDue(c);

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
  if (stopped_) c.keep_alive = false;
  c.head_method = h.method == "HEAD";
  c.declared = h.chunked ? -1 : static_cast<int64_t>(h.content_length);
  const bool has_body = h.chunked || h.content_length > 0;
  req->SetBodySource(c.declared, nullptr);

  // Rule 5: a credential earns the client its bit, whatever the route.
  if (opts().priority) {
    bool vouched = false;
    try {
      vouched = opts().priority(*req);
    } catch (const std::exception&) {
      vouched = false;
    }
    if (vouched) earnPriority(*c.client);
  }

  if (h.target == "*") {
    // OPTIONS * asks about the server, not a resource: the server answers
    // it, and like any route that reads none it takes no body.
    ResponseWriter w;
    if (has_body) {
      WritePlainError(w, 413, "request body too large");
    } else {
      w.WriteHeader(200);
    }
    co_return co_await refuse(c, w, has_body);
  }
  if (opts().admit) {
    ResponseWriter w;
    bool admitted = false;
    try {
      admitted = opts().admit(w, *req);
    } catch (const std::exception& e) {
      if (accept_log_) {
        accept_log_->Log(Level::Error, c.client->key, "http: admission failed", {Attr("err", e.what())});
      }
      w = ResponseWriter();
      WritePlainError(w, 500, "Internal Server Error");
    }
    if (!admitted) co_return co_await refuse(c, w, has_body);
  }
  if (!has_body) {
    dispatch = true;
    co_return true;
  }
  c.body_limit = std::min(opts().max_body_bytes, req->BodyLimit().value_or(opts().max_body_bytes));
  if (!h.chunked && h.content_length > c.body_limit) {
    co_await answerError(c, 413, "request body too large");
    co_return false;
  }
  // Rule 3: the body holds its place on the budget before it is read: the
  // declared length, or a chunked one's first step. The bytes of it already
  // read are part of that place.
  enter(c, Phase::kBody);
  const size_t early = c.arriving;
  const size_t reserve = h.chunked ? std::min(c.body_limit, kChunkedStep) : static_cast<size_t>(h.content_length);
  if (reserve > early && !chargeArriving(c, reserve - early)) {
    if (c.gone) co_return false;
    co_await answerError(c, 503, "server busy");
    co_return false;
  }
  c.reader.StartBody(c.body_limit);
  c.body_in = c.in.size();
  c.window_start_bytes = 0;
  setDue(c, Due::kBodyWindow, AddCapped(now(), opts().read_timeout));
  if (!c.http10 && h.expect_continue && c.in.empty()) {
    // Tells the client to send the body it holds back. The few bytes fit
    // into any fresh socket buffer; a client that cannot take them is gone.
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(kContinue.size())) {
      co_return false;
    }
  }
  dispatch = true;
  co_return true;
}

asio::awaitable<bool> HTTPServer::Engine::readBody(Conn& c, Result<std::string>& body) {
  for (;;) {
    if (!c.in.empty()) {
      size_t used = 0;
      const auto s = c.reader.FeedBody(c.in, &used);
      c.in.erase(0, used);
      if (s == httpwire::RequestReader::State::kDone) {
        body = c.reader.TakeBody();
        break;
      }
      if (s == httpwire::RequestReader::State::kError) {
        if (c.reader.TooLarge() && c.req->BodyLimit() == size_t{0}) {
          // A chunked body on a route that reads none: refused as a
          // declared one is.
          clearDue(c);
          co_await answerError(c, 413, "request body too large");
          co_return false;
        }
        if (c.reader.TooLarge()) {
          // The handler finds the body too large when it reads it.
          c.keep_alive = false;
          c.in.clear();
          body = Fail(Error(ErrBodyTooLarge));
          break;
        }
        clearDue(c);
        co_await answerError(c, c.reader.ErrorStatus(), c.reader.ErrorText());
        co_return false;
      }
    }
    // More of the body: a declared one up to its end (what follows is the
    // next request's, left on the socket), a chunked one a read at a time,
    // its place grown ahead of the bytes.
    size_t most = kReadChunk;
    if (c.declared > 0) {
      const size_t left = static_cast<size_t>(c.declared) - std::min<size_t>(static_cast<size_t>(c.declared), c.body_in);
      most = std::max<size_t>(std::min(most, left), 1);
    } else {
      const size_t held = c.in.size() + c.reader.BodyBytes() + most;
      if (held > c.arriving) {
        const size_t step = (held - c.arriving + kChunkedStep - 1) / kChunkedStep * kChunkedStep;
        if (!chargeArriving(c, step)) {
          if (c.gone) co_return false;
          clearDue(c);
          co_await answerError(c, 503, "server busy");
          co_return false;
        }
      }
    }
    const ssize_t n = co_await readSome(c, most, false);
    if (n > 0) {
      c.body_in += static_cast<size_t>(n);
      continue;
    }
    if (c.gone) co_return false;
    if (c.cut == Cut::kBodyRoom) {
      // Its room went to another client's body.
      c.cut = Cut::kNone;
      clearDue(c);
      co_await answerError(c, 503, "server busy");
      co_return false;
    }
    if (c.cut == Cut::kDeadline) {
      // Slower than the minimum rate: the handler still runs and finds its
      // body read timed out.
      c.cut = Cut::kNone;
      c.keep_alive = false;
      c.in.clear();
      body = Fail(timeoutError());
      break;
    }
    // The end of the stream or a reset part-way: a request cut off is
    // dropped, as nobody is left to answer.
    co_return false;
  }
  clearDue(c);
  // The body is the request's now: held, not arriving.
  const size_t bytes = c.arriving;
  releaseArriving(c, bytes);
  budget_.Charge(c.client->key, bytes);
  c.held += bytes;
  co_return true;
}

void HTTPServer::Engine::runHandler(Engine* e, uint64_t id, const std::string& client,
                                    const std::shared_ptr<Request>& req, const std::shared_ptr<ReplyStream>& stream,
                                    Handler* handler) {
  Finished f;
  ReplyStream::Attach(f.w, stream);
  Request& r = *req;
  bool threw = false;
  auto failed = [&](const char* what) {
    if (e->accept_log_) {
      e->accept_log_->Log(Level::Error, client, "http: handler failed",
                          {Attr("method", r.Method()), Attr("path", r.Path()), Attr("remote", r.RemoteAddr()),
                           Attr("err", what)});
    }
    f.close = true;
    threw = true;
    // A reply that has not begun to go out is replaced, written status
    // and body or not: sent as written it would look whole.
    if (!f.w.Sent()) {
      f.w = ResponseWriter();
      WritePlainError(f.w, 500, "Internal Server Error");
    }
  };
  try {
    (*handler)(f.w, r);
  } catch (const std::exception& ex) {
    failed(ex.what());
  } catch (...) {
    failed("unknown exception");
  }
  // The rest of a streamed reply is queued before the loop hears that the
  // handler is done.
  if (stream->Finish(f.w, threw)) f.close = true;
  f.broken = stream->Broken();
  if (stream->Refused()) {
    f.w = ResponseWriter();
    WritePlainError(f.w, 503, "server busy");
  }
  f.streamed = stream->Started();
  r.Context()->Cancel();
  asio::post(e->ioc_, [e, id, f = std::move(f)]() mutable {
    e->in_flight_--;
    e->st_->handlers.store(e->in_flight_, std::memory_order_relaxed);
    if (Conn* c = e->live(id)) {
      c->finished = std::move(f);
      e->wakeConn(*c);
    }
    e->maybeEnd();
  });
}

asio::awaitable<bool> HTTPServer::Engine::handle(Conn& c, Result<std::string> body) {
  c.ctx = Context::WithCancel(st_->ctx);
  c.req->SetContext(c.ctx);
  if (c.declared != 0) {
    auto kept = std::make_shared<Result<std::string>>(std::move(body));
    c.req->SetBodySource(c.declared, [kept]() -> Result<std::string> { return std::move(*kept); });
  }
  auto stream = std::make_shared<ReplyStream>();
  stream->head = c.head_method;
  stream->http10 = c.http10;
  stream->keep_alive = c.keep_alive && !stopped_;
  stream->ctx = c.ctx;
  Budget* budget = &budget_;
  const std::string key = c.client->key;
  stream->reserve = [budget, key](size_t n) { return budget->TryCharge(key, n) == Budget::Fit::kFits; };
  stream->unreserve = [budget, key](size_t n) { budget->Release(key, n); };
  WorkerPool* pool = &pool_;
  stream->waiting = [pool](bool on) {
    if (on) {
      pool->BeginWait();
    } else {
      pool->EndWait();
    }
  };
  stream->notify = [this, id = c.id] {
    asio::post(ioc_, [this, id] {
      if (Conn* conn = live(id)) wakeConn(*conn);
    });
  };
  c.stream = stream;
  c.streaming = false;
  c.finished.reset();
  c.news = false;
  enter(c, Phase::kHandling);
  ConnPtr self = conns_.at(c.id);
  // Only a reset is watched while the handler runs; pipelined bytes wait.
  int probe = 0;
  if (::recv(c.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EWOULDBLOCK &&
      errno != EINTR) {
    drop(c);
    co_return false;
  }
  watchReset(self);
  in_flight_++;
  pool_.enqueue(
      [e = this, id = c.id, key, req = c.req, stream, handler = &handler_] { runHandler(e, id, key, req, stream, handler); },
      c.client->priority);
  st_->handlers.store(in_flight_, std::memory_order_relaxed);
  // Streamed pieces go out as the socket takes them, until the handler is
  // done.
  std::string piece;
  size_t pos = 0;
  for (;;) {
    if (c.gone) co_return false;
    if (pos >= piece.size()) {
      bool failed = false;
      piece = stream->Take(failed);
      pos = 0;
      if (failed) {
        drop(c);
        co_return false;
      }
    }
    if (!piece.empty() && pos < piece.size()) {
      c.streaming = true;
      const bool ok = co_await writeAll(c, piece, pos, stream.get());
      if (!ok) {
        drop(c);
        co_return false;
      }
      continue;
    }
    if (c.finished) break;
    c.news = false;
    co_await waitNews(c);
    if (c.cut != Cut::kNone) {
      drop(c);
      co_return false;
    }
  }
  // The reset watch ends with the handler (nothing else waits on the
  // socket now).
  ++c.watch;
  {
    boost::system::error_code ec;
    c.sock.cancel(ec);
  }
  Finished f = std::move(*c.finished);
  c.finished.reset();
  // The body was read before the handler ran, whether it read it or not:
  // the connection is in step for the next request.
  c.req.reset();
  c.ctx.reset();
  c.served++;
  releaseHeld(c);
  const bool close = !c.keep_alive || f.close || stopped_;
  c.broken = f.broken;
  std::string rest;
  if (auto s = std::exchange(c.stream, nullptr)) {
    bool failed = false;
    rest = s->Take(failed, /*all=*/true);
    if (failed) {
      drop(c);
      co_return false;
    }
    if (!f.streamed) rest.clear();
  }
  std::string bytes = f.streamed ? std::move(rest) : SerializeReply(f.w, c.head_method, close, c.http10 && !close);
  // A buffered reply is charged as it is handed over, whatever the room.
  budget_.Charge(c.client->key, bytes.size());
  c.held = bytes.size();
  f.w = ResponseWriter();
  enter(c, Phase::kWriting);
  stream.reset();
  pos = 0;
  const bool ok = co_await writeAll(c, bytes, pos, nullptr);
  releaseHeld(c);
  if (!ok) {
    drop(c);
    co_return false;
  }
  // Whole: the close that ends it is a plain one.
  c.streaming = false;
  if (c.broken) {
    drop(c, /*reset=*/true);
    co_return false;
  }
  // A stop that began while the reply was being written (beginStop finds
  // it in kWriting) ends the connection after it too.
  if (close || c.gone || stopped_ || !c.keep_alive) {
    co_await linger(c);
    co_return false;
  }
  enter(c, Phase::kHead);
  idle(c);
  co_return true;
}

// ---- The stop -----------------------------------------------------------------------

void HTTPServer::Engine::beginStop() {
  if (stopped_) return;
  stopped_ = true;
  // Given up under the lock first: Shutdown shuts the listener down from
  // its own thread while the descriptor is still the listener's.
  {
    MutexLock lk(st_->mu);
    st_->listen_fd = -1;
  }
  if (acceptor_) {
    boost::system::error_code ec;
    acceptor_->close(ec);  // closes the listening socket
  }
  listen_fd_ = -1;
  // Newcomers that waited past the cap end unanswered, as the backlog's do.
  for (const Arrival& a : arrivals_) ::close(a.fd);
  arrivals_.clear();
  wakeAccept();
  // Requests still arriving, idle connections and closing ones end now;
  // requests being handled get their reply, which ends the connection.
  std::vector<Conn*> ending;
  for (auto& [id, c] : conns_) {
    if (c->gone) continue;
    switch (c->phase) {
      case Phase::kHead:
      case Phase::kBody:
      case Phase::kSlowed:
      case Phase::kLinger:
        ending.push_back(c.get());
        break;
      case Phase::kHandling:
      case Phase::kWriting:
        c->keep_alive = false;
        break;
      case Phase::kClosed:
        break;
    }
  }
  for (Conn* c : ending) drop(*c);
  maybeEnd();
}

void HTTPServer::Engine::abortWrites() {
  aborted_ = true;
  // The stop ran out of time: replies that clients do not take are dropped,
  // streamed ones too; a handler that has sent nothing may still answer,
  // as far as its client takes the reply at once (writeAll).
  std::vector<Conn*> ending;
  for (auto& [id, c] : conns_) {
    if (!c->gone && (c->phase != Phase::kHandling || c->streaming)) ending.push_back(c.get());
  }
  for (Conn* c : ending) drop(*c);
}

void HTTPServer::Engine::maybeEnd() {
  if (!stopped_ || ended_ || !conns_.empty() || in_flight_ > 0) return;
  ended_ = true;
  deadlines_->Stop();
  accept_wake_->cancel();
  work_.reset();
}

}  // namespace platform
