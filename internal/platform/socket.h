// Sockets that a cancellation context can stop: a TCP connect with a time-out,
// reads under a deadline, IPv4 name lookups and a raw ICMP socket.
//
// Every wait is a poll() on the socket together with an eventfd that the
// context's stop callback signals, so a blocked connect or read wakes at once
// when the context ends (closing a socket from another thread does not wake
// a thread blocked on it).
//
// Failure texts name the operation and the address, then the cause in fixed
// words: "connection refused", "no route to host", "network is unreachable",
// "i/o timeout" (an own deadline or the kernel's time-out), "EOF",
// "no such host", "context deadline exceeded", "context canceled". For
// example `dial tcp 10.0.0.1:22: connect: no route to host` or
// `read tcp 127.0.0.1:40000->127.0.0.1:22: i/o timeout`.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/ip.h"

namespace platform {

// An own deadline or time-out of a socket operation passed.
inline constexpr ErrorKind ErrTimeout{"i/o timeout"};

// The cause text of a socket errno: the system's wording with a lower-case
// first letter ("connection refused", "no route to host"), except ETIMEDOUT,
// which reads "i/o timeout" like every other time-out.
std::string ErrnoText(int err);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), `deadline` passes
// (on the real monotonic clock) or the context ends. Readiness includes an
// error or hang-up of the socket, which the following call then reports.
// Fails with ErrTimeout or with the context's error. A deadline that has
// already passed fails at once, without looking at the socket.
Status WaitFd(const ContextPtr& ctx, int fd, short events, std::optional<MonoTime> deadline);

// Looks up the IPv4 addresses of a host name. An empty list is a valid answer
// from a replaced resolver; the system resolver fails instead.
using IPv4Resolver = std::function<Result<std::vector<IPAddr>>(const ContextPtr& ctx, const std::string& host)>;

// The system's IPv4 lookup (getaddrinfo). The lookup runs on a helper thread
// so that the context can end the wait; a lookup that is left behind finishes
// on its own. Fails with `lookup <host>: no such host` for an unknown name.
Result<std::vector<IPAddr>> LookupIPv4(const ContextPtr& ctx, const std::string& host);

// The addresses to use for `host`: an IP literal as it is (an IPv4-mapped IPv6
// literal in its IPv4 form), else the IPv4 addresses from `resolver`, or from
// LookupIPv4 when it is empty.
Result<std::vector<IPAddr>> ResolveHost(const ContextPtr& ctx, const std::string& host, const IPv4Resolver& resolver);

// "host:port", with a host that holds a colon (IPv6) in square brackets.
std::string JoinHostPort(std::string_view host, int port);

// An owned file descriptor, closed with the object.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes the descriptor; the errno of a failed close, else 0.
  int Close();

 private:
  int fd_ = -1;
};

// A connected TCP socket (non-blocking underneath).
class TCPConn {
 public:
  TCPConn(UniqueFd fd, std::string local, std::string remote)
      : fd_(std::move(fd)), local_(std::move(local)), remote_(std::move(remote)) {}
  TCPConn(TCPConn&&) = default;
  TCPConn& operator=(TCPConn&&) = default;

  // The deadline of the reads that follow; none by default.
  void SetReadDeadline(MonoTime deadline) { read_deadline_ = deadline; }
  // One read of at most buf.size() bytes: what the first arriving segment
  // holds, not a loop. The peer closing gives ErrEOF with the bare text "EOF".
  Result<size_t> Read(const ContextPtr& ctx, std::span<char> buf);
  // Closes the socket; fails with `close tcp <local>->...` when close fails.
  Status Close();

  int fd() const { return fd_.get(); }
  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }

 private:
  UniqueFd fd_;
  std::string local_;
  std::string remote_;
  std::optional<MonoTime> read_deadline_;
};

// Connects over TCP to host:port. A host name is looked up for IPv4 addresses
// through `resolver` (the system's when empty) and they are tried in order.
// The whole connect, lookup included, ends `timeout` from now: a time-out of
// zero or less fails at once, never means "no limit".
Result<TCPConn> DialTCP(const ContextPtr& ctx, const std::string& host, int port, Duration timeout,
                        const IPv4Resolver& resolver = {});

// A raw IPv4 ICMP socket bound to 0.0.0.0 (needs CAP_NET_RAW). Reads return
// whole IPv4 datagrams, IPv4 header included.
class ICMPSocket {
 public:
  static Result<ICMPSocket> Open();

  // Sends one ICMP message (header and data) to `dst`.
  Status SendTo(const ContextPtr& ctx, std::string_view message, const IPAddr& dst);

  struct Datagram {
    size_t size = 0;  // bytes read into the buffer
    IPAddr from;      // the sender
  };
  // Reads one datagram, waiting until `deadline` at most.
  Result<Datagram> ReadFrom(const ContextPtr& ctx, std::span<char> buf, MonoTime deadline);

  Status Close();

 private:
  explicit ICMPSocket(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace platform
