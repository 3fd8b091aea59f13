// The server's life: listening, serving, the stop. The event loop itself is
// in http_engine.cpp.
#include "internal/platform/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/platform/http_engine.h"
#include "internal/platform/ip.h"

namespace platform {

using namespace httpengine;

namespace {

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

}  // namespace

HTTPServer::HTTPServer(Handler handler, HTTPServerOptions options) : state_(std::make_shared<State>()) {
  ContextPtr base = options.base_context ? options.base_context : Context::Background();
  state_->ctx = Context::WithCancel(base);
  engine_ = std::make_unique<Engine>(state_, std::move(handler), std::move(options));
}

HTTPServer::~HTTPServer() {
  Close();
  state_->ctx->Cancel();
  engine_.reset();
}

Status HTTPServer::Listen(std::string_view addr) {
  std::string host;
  int port = 0;
  auto bad = splitHostPort(addr, host, port);
  if (!bad) return Fail(Wrapf(bad.error(), "listen tcp"));
  MutexLock lk(state_->mu);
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
  int bound_port = 0;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    if (ss.ss_family == AF_INET) bound_port = ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
    if (ss.ss_family == AF_INET6) bound_port = ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  }
  port_.store(bound_port);
  state_->listen_fd = fd;
  state_->addr = std::string(addr);
  state_->phase = State::Phase::kBound;
  return OK();
}

Status HTTPServer::Serve() {
  int fd = -1;
  {
    MutexLock lk(state_->mu);
    if (state_->stopping) return Fail(Error(ErrServerClosed));
    if (state_->phase == State::Phase::kNew) return Fail(Error("http: Serve called before Listen"));
    if (state_->phase != State::Phase::kBound) return Fail(Error("http: Serve called twice"));
    state_->phase = State::Phase::kServing;
    // Kept in the state while serving: Shutdown shuts it down from its own
    // thread; the loop gives it up (under the lock) before closing it.
    fd = state_->listen_fd;
  }
  Status served = engine_->run(fd);
  MutexLock lk(state_->mu);
  if (state_->listen_fd >= 0) {
    // The loop never took it (it failed at once).
    ::close(state_->listen_fd);
    state_->listen_fd = -1;
  }
  state_->phase = State::Phase::kDone;
  const bool stopping = state_->stopping;
  // Notified under the lock: once a waiter sees kDone it may destroy the
  // server, so nothing here may touch it after the lock is released.
  state_->cv.NotifyAll();
  if (!served) return served;
  if (stopping) return Fail(Error(ErrServerClosed));
  return Fail(Errorf("accept tcp {}: listener closed", state_->addr));
}

Status HTTPServer::ListenAndServe(std::string_view addr) {
  PLATFORM_RETURN_IF_ERROR(Listen(addr));
  return Serve();
}

Status HTTPServer::Shutdown(const ContextPtr& ctx) {
  MutexLock lk(state_->mu);
  if (!state_->stopping) {
    state_->stopping = true;
    if (state_->phase == State::Phase::kServing) {
      // The listener stops at once, whatever the loop is doing: the
      // connections in its backlog end (the kernel resets them) and no
      // newcomer is queued behind them.
      if (state_->listen_fd >= 0) ::shutdown(state_->listen_fd, SHUT_RDWR);
      engine_->stop();
    }
  }
  if (state_->phase == State::Phase::kNew || state_->phase == State::Phase::kBound) {
    if (state_->listen_fd >= 0) ::close(state_->listen_fd);
    state_->listen_fd = -1;
    state_->phase = State::Phase::kDone;
    return OK();
  }
  auto done = [&]() REQUIRES(state_->mu) { return state_->phase == State::Phase::kDone; };
  state_->cv.Wait(state_->mu, ctx->Token(), done);
  if (done()) return OK();

  // Out of time: the stop has failed, whatever is still held (a handler
  // that runs, a reply that its client does not take). Request contexts
  // end and the loop drops the replies still being sent; a handler that
  // still runs is waited for by Close or the destructor.
  Error err = ctx->Err().value_or(Error(ErrCanceled));
  if (!state_->abort) {
    state_->abort = true;
    engine_->abort();
  }
  lk.Unlock();
  state_->ctx->Cancel();
  return Fail(err);
}

void HTTPServer::Close() { (void)Shutdown(Context::Background()); }

HTTPServer::Stats HTTPServer::GetStats() const {
  return Stats{state_->connections.load(), engine_->buffered(), state_->turns.load(), state_->slowed.load(),
               state_->handlers.load()};
}

}  // namespace platform
