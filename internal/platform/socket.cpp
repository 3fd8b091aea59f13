/*
 * Implements cancellable TCP dialing and reading, IPv4 lookup and raw ICMP traffic over
 * non-blocking descriptors. DialTCP resolves the host, then hands the addresses one by one to
 * dialOne, which starts a connect and waits for its outcome. TCPConn and ICMPSocket each own a
 * UniqueFd and loop around WaitFd, the one place where readiness, deadline and the end of the
 * context meet. getaddrinfo cannot be polled that way, so the lookup runs on a detached thread and
 * reports through a shared LookupState.
 */
#include "internal/platform/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <stop_token>
#include <system_error>
#include <thread>

#include "internal/platform/mutex.h"
#include "internal/platform/net_errors.h"
#include "internal/platform/thread_annotations.h"

namespace platform {

namespace {

// A failure with a cause from errno: "<op>: <cause>".
Error errnoError(std::string_view op, int err) {
  std::string text = fmt::format("{}: {}", op, ErrnoText(err));
  // ETIMEDOUT alone maps to ErrTimeout, so a caller that tests the kind sees the kernel's time-out
  // and an own deadline as the same thing.
  if (err == ETIMEDOUT) return Error::OfKind(std::move(text), ErrTimeout);
  return Error::OfKind(std::move(text), ErrNetwork);
}

// Room for either address family; len says how much of it is in use, because connect and sendto
// take the size of the concrete type.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The port is swapped to network order (22 becomes the bytes 0x00 0x16), while the address bytes
// are copied as they stand.
SockAddr toSockAddr(const IPAddr& ip, int port) {
  SockAddr out;
  if (ip.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    auto b = ip.As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    out.len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sin6->sin6_addr, ip.As16().data(), 16);
    out.len = sizeof(sockaddr_in6);
  }
  return out;
}

// The inverse of toSockAddr. A null port means that the caller wants just the address. For any
// other family the port stays untouched and a default IPAddr comes back.
IPAddr fromSockAddr(const sockaddr_storage& ss, int* port) {
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &sin->sin_addr, 4);
    if (port != nullptr) *port = ntohs(sin->sin_port);
    return IPAddr::From4(b);
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    if (port != nullptr) *port = ntohs(sin6->sin6_port);
    return IPAddr::From16(b);
  }
  return IPAddr();
}

// Asks the kernel which local address and port it chose, so it must run after the connect. A
// failure gives "?" instead of an error, so that a working connection is not lost over a label.
std::string localAddrText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  int port = 0;
  IPAddr ip = fromSockAddr(ss, &port);
  return JoinHostPort(ip.String(), port);
}

Result<TCPConn> dialOne(const ContextPtr& ctx, const IPAddr& ip, int port, MonoTime deadline) {
  const std::string remote = JoinHostPort(ip.String(), port);
  const std::string op = "dial tcp " + remote;
  // Checked before a socket exists: with a time-out of zero the clock has already reached the
  // deadline here, so nothing is sent.
  if (RealClock().Mono() >= deadline) return Fail(Wrap(op, ErrTimeout));
  UniqueFd fd(::socket(ip.Is4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(errnoError(op + ": socket", errno));
  SockAddr sa = toSockAddr(ip, port);
  if (::connect(fd.get(), sa.get(), sa.len) != 0) {
    if (errno != EINPROGRESS) return Fail(errnoError(op + ": connect", errno));
    if (auto w = WaitFd(ctx, fd.get(), POLLOUT, deadline); !w) return Fail(Wrap(op, w.error()));
    // Writable means that the attempt is over, not that it succeeded; a refused connect wakes the
    // poll as well. SO_ERROR holds the outcome: 0, or a cause such as ECONNREFUSED.
    int soerr = 0;
    socklen_t len = sizeof(soerr);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) return Fail(errnoError(op + ": connect", soerr));
  }
  // Must come before the return: once fd is moved into the connection, fd.get() gives -1.
  std::string local = localAddrText(fd.get());
  return TCPConn(std::move(fd), std::move(local), remote);
}

// What a lookup thread hands back; shared, because the waiter may leave first.
struct LookupState {
  Mutex mu;
  CondVar cv;
  // Set last, in the same locked section as the fields below; the waiter reads those only after
  // seeing true.
  bool done GUARDED_BY(mu) = false;
  int rc = 0;
  int sys_errno = 0;
  std::vector<IPAddr> addrs;
};

// Body of the lookup thread. It resolves into locals without holding the mutex, so a waiter whose
// context ends can leave while getaddrinfo still blocks, and takes the lock just to publish.
void runLookup(const std::shared_ptr<LookupState>& st, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // With one socket type given, getaddrinfo does not repeat each address for stream, datagram and
  // raw.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // Saved at once, before later calls can overwrite errno.
  int sys_errno = errno;
  std::vector<IPAddr> addrs;
  if (rc == 0) {
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
      sockaddr_storage ss{};
      std::memcpy(&ss, a->ai_addr, sizeof(sockaddr_in));
      IPAddr ip = fromSockAddr(ss, nullptr);
      if (std::find(addrs.begin(), addrs.end(), ip) == addrs.end()) addrs.push_back(ip);
    }
    ::freeaddrinfo(res);
  }
  {
    MutexLock lk(st->mu);
    st->rc = rc;
    st->sys_errno = sys_errno;
    st->addrs = std::move(addrs);
    st->done = true;
  }
  st->cv.NotifyAll();
}

}  // namespace

std::string ErrnoText(int err) {
  if (err == ETIMEDOUT) return "i/o timeout";
  // This variant ignores the locale, so the wording stays fixed. It returns null for an unknown
  // number, which then reads like "errno 9999".
  const char* desc = ::strerrordesc_np(err);
  if (desc == nullptr) return fmt::format("errno {}", err);
  std::string out(desc);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

Status WaitFd(const ContextPtr& ctx, int fd, short events, std::optional<MonoTime> deadline) {
  if (auto err = ctx->Err()) return Fail(*err);
  if (deadline && RealClock().Mono() >= *deadline) return Fail(ErrTimeout);
  // Makes a stop request visible to poll. The counter is never read back, so once written the
  // eventfd stays readable, and a stop that arrives between the check of the context and the poll
  // is not lost.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Fail(errnoError("eventfd", errno));
  const int wake_fd = wake.get();
  // Declared after `wake`, so it is gone before the descriptor closes; its
  // destructor waits for a callback that is running on another thread.
  std::stop_callback on_stop(ctx->Token(), [wake_fd] {
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd, &one, sizeof(one));
    (void)n;
  });
  while (true) {
    if (auto err = ctx->Err()) return Fail(*err);
    int timeout_ms = -1;
    if (deadline) {
      Duration left = *deadline - RealClock().Mono();
      if (left <= Duration::zero()) return Fail(ErrTimeout);
      // Rounded up: 0.4 ms cut down to 0 would make poll return at once and spin until the
      // deadline. A wait beyond INT_MAX milliseconds is capped, and the loop then polls again for
      // the rest.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
    }
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoError("poll", errno));
    }
    if (fds[1].revents != 0) continue;  // the context ended: reported at the top
    // When poll times out, both revents are 0 and the loop goes round; the check at the top then
    // reports the deadline.
    if (fds[0].revents != 0) return OK();
  }
}

Result<std::vector<IPAddr>> LookupIPv4(const ContextPtr& ctx, const std::string& host) {
  const std::string op = "lookup " + host;
  if (auto err = ctx->Err()) return Fail(Wrap(op, *err));
  auto st = std::make_shared<LookupState>();
  try {
    // Both captures are copies, since the detached thread may outlive this call and the caller's
    // string.
    std::thread([st, host] { runLookup(st, host); }).detach();
  } catch (const std::system_error& e) {
    return Fail(Errorf("{}: cannot start the lookup: {}", op, e.what()));
  }
  MutexLock lk(st->mu);
  if (!st->cv.Wait(st->mu, ctx->Token(), [&]() REQUIRES(st->mu) { return st->done; })) return Fail(Wrap(op, *ctx->Err()));
  switch (st->rc) {
    case 0:
      return st->addrs;
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return Fail(Error::OfKind(op + ": no such host", ErrNetwork));
    // The real cause is in errno, which is per thread; hence the value saved by the lookup thread,
    // not this thread's own.
    case EAI_SYSTEM:
      return Fail(errnoError(op, st->sys_errno));
    default: {
      std::string text = ::gai_strerror(st->rc);
      if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
      return Fail(Error::OfKind(op + ": " + text, ErrNetwork));
    }
  }
}

Result<std::vector<IPAddr>> ResolveHost(const ContextPtr& ctx, const std::string& host, const IPv4Resolver& resolver) {
  if (auto ip = IPAddr::Parse(host)) return std::vector<IPAddr>{ip->Unmap()};
  if (resolver) return resolver(ctx, host);
  return LookupIPv4(ctx, host);
}

std::string JoinHostPort(std::string_view host, int port) {
  // Unbracketed, "::1" with port 22 would read "::1:22", which is itself a valid IPv6 address.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// ---- UniqueFd ----

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test a self-move would close the very descriptor it is meant to keep.
  if (this != &o) {
    Close();
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { Close(); }

// Passes ownership to the caller; the object is left with -1, so its destructor closes nothing.
int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  // Cleared even when close fails: Linux has freed the number by then, and a second close could
  // hit a descriptor opened since.
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

// ---- TCP ----

Result<size_t> TCPConn::Read(const ContextPtr& ctx, std::span<char> buf) {
  const std::string op = fmt::format("read tcp {}->{}", local_, remote_);
  if (!fd_.valid()) return Fail(Errorf("{}: use of closed network connection", op));
  // A recv into an empty buffer can return 0, which would be taken below for the peer's close.
  if (buf.empty()) return size_t{0};
  while (true) {
    if (auto w = WaitFd(ctx, fd_.get(), POLLIN, read_deadline_); !w) return Fail(Wrap(op, w.error()));
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(ErrEOF);
    // Readiness is just a hint, so an empty recv goes back to waiting. The deadline is a point in
    // time, so retries do not extend it.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return Fail(errnoError(op, errno));
  }
}

Status TCPConn::Close() {
  if (!fd_.valid()) return OK();
  int err = fd_.Close();
  if (err != 0) return Fail(errnoError(fmt::format("close tcp {}->{}", local_, remote_), err));
  return OK();
}

Result<TCPConn> DialTCP(const ContextPtr& ctx, const std::string& host, int port, Duration timeout,
                        const IPv4Resolver& resolver) {
  // The deadline is set before anything else, so that a time-out of zero or
  // less fails at once.
  const MonoTime deadline = RealClock().Mono() + timeout;
  if (auto err = ctx->Err()) return Fail(Wrap("dial tcp " + JoinHostPort(host, port), *err));
  // The lookup counts against the same time-out as the connect.
  ContextPtr lookup = Context::WithTimeout(ctx, timeout);
  // A literal address never looks at this context, which is why dialOne also checks the deadline
  // itself.
  auto addrs = ResolveHost(lookup, host, resolver);
  if (!addrs) return Fail(Wrap("dial tcp", addrs.error()));
  // Caught here because the loop below would not run and `first` would stay empty.
  if (addrs->empty()) return Fail(Error::OfKind(fmt::format("dial tcp: lookup {}: no such host", host), ErrNetwork));
  std::optional<Error> first;
  for (const IPAddr& ip : *addrs) {
    auto conn = dialOne(ctx, ip, port, deadline);
    if (conn) return conn;
    // The first address's failure is the one reported, whatever the later ones say.
    if (!first) first = conn.error();
    if (ctx->Done() || RealClock().Mono() >= deadline) break;
  }
  return Fail(*first);
}

// ---- ICMP ----

Result<ICMPSocket> ICMPSocket::Open() {
  constexpr std::string_view op = "listen ip4:icmp 0.0.0.0";
  UniqueFd fd(::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!fd.valid()) return Fail(errnoError(fmt::format("{}: socket", op), errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
    return Fail(errnoError(fmt::format("{}: bind", op), errno));
  }
  return ICMPSocket(std::move(fd));
}

Status ICMPSocket::SendTo(const ContextPtr& ctx, std::string_view message, const IPAddr& dst) {
  const std::string op = "write ip4 0.0.0.0->" + dst.String();
  if (!dst.Is4()) return Fail(Errorf("{}: not an IPv4 address", op));
  if (!fd_.valid()) return Fail(Errorf("{}: use of closed network connection", op));
  SockAddr sa = toSockAddr(dst, 0);
  while (true) {
    // Sends first and waits only when the socket's buffer is full. The context is consulted just
    // in that wait, and no deadline applies, so the context alone limits it.
    ssize_t n = ::sendto(fd_.get(), message.data(), message.size(), 0, sa.get(), sa.len);
    if (n >= 0) return OK();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errnoError(op, errno));
    if (auto w = WaitFd(ctx, fd_.get(), POLLOUT, std::nullopt); !w) return Fail(Wrap(op, w.error()));
  }
}

Result<ICMPSocket::Datagram> ICMPSocket::ReadFrom(const ContextPtr& ctx, std::span<char> buf, MonoTime deadline) {
  constexpr std::string_view op = "read ip4 0.0.0.0";
  if (!fd_.valid()) return Fail(Errorf("{}: use of closed network connection", op));
  while (true) {
    if (auto w = WaitFd(ctx, fd_.get(), POLLIN, deadline); !w) return Fail(Wrap(op, w.error()));
    sockaddr_storage from{};
    socklen_t len = sizeof(from);
    ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A size of 0 is a result here, not an end of stream. Bytes beyond the buffer are cut off by
    // the kernel.
    if (n >= 0) return Datagram{static_cast<size_t>(n), fromSockAddr(from, nullptr)};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return Fail(errnoError(op, errno));
  }
}

Status ICMPSocket::Close() {
  // UniqueFd::Close returns 0 for an empty descriptor, so a second Close gives OK.
  int err = fd_.Close();
  if (err != 0) return Fail(errnoError("close ip4 0.0.0.0", err));
  return OK();
}

}  // namespace platform
