/*
 * Opens a TCP listener for each usable port in a comma-separated list and gives it a thread that
 * accepts connections and closes them at once. The constructor parses each piece, binds it through
 * listenTCP and starts its thread; a bad piece is logged and skipped. Shutdown has two stages:
 * Stop shuts the sockets down, which wakes the threads, and the destructor joins them before the
 * descriptors close. Stop may come from the context's callback, a caller or the destructor, so a
 * flag under the mutex lets it act once.
 */
#include "internal/agentcore/stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/platform/ip.h"
#include "internal/platform/numbers.h"
#include "internal/platform/quote.h"
#include "internal/platform/socket.h"

namespace agentcore {

using platform::Attr;
using platform::Result;

namespace {

// The port text as a decimal whole number, or the error text of one.
Result<int64_t> parsePort(std::string_view text) {
  // Only the form is judged here: "70000" passes and is refused later by listenTCP. The scan below
  // just picks the error text: "x" is invalid syntax, a run of twenty nines is out of range.
  if (auto n = platform::ParseInt64(text)) return *n;
  bool digits = !text.empty();
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (i == 0 && (c == '+' || c == '-') && text.size() > 1))) digits = false;
  }
  return platform::Fail(platform::Errorf("strconv.Atoi: parsing {}: {}", platform::Quote(text),
                                         digits ? "value out of range" : "invalid syntax"));
}

// A listening socket on the port: on `host`, or on every address (IPv6 and
// IPv4 together where the system has IPv6, else IPv4).
Result<platform::UniqueFd> listenTCP(const std::string& host, int64_t port) {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // Checked before the casts to uint16_t below, which would wrap 70000 to 4464 and listen on the
  // wrong port.
  if (port < 0 || port > 65535) return platform::Fail(platform::Errorf("listen tcp: address {}: invalid port", port));
  const std::string where = fmt::format("listen tcp {}:{}", shown, port);
  auto fail = [&](const char* op, int err) {
    return platform::Fail(platform::Errorf("{}: {}: {}", where, op, platform::ErrnoText(err)));
  };

  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET6;
  if (host.empty()) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a6;
  } else {
    auto ip = platform::IPAddr::Parse(host);
    if (!ip) return platform::Fail(platform::Wrap(where, ip.error()));
    if (ip->Is4()) {
      family = AF_INET;
      auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
      a4->sin_family = AF_INET;
      std::array<uint8_t, 4> b = ip->As4();
      std::memcpy(&a4->sin_addr, b.data(), 4);
      a4->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof *a4;
    } else {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
      a6->sin6_family = AF_INET6;
      std::memcpy(&a6->sin6_addr, ip->As16().data(), 16);
      a6->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof *a6;
    }
  }

  platform::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() && host.empty() && errno == EAFNOSUPPORT) {
    // No IPv6 here: every IPv4 address instead.
    family = AF_INET;
    // Clears the IPv6 fields, since the same storage is refilled in the smaller IPv4 layout.
    addr = {};
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a4;
    fd = platform::UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  if (!fd.valid()) return fail("socket", errno);
  // For SO_REUSEADDR: the stub closes connections first, so they may linger in TIME_WAIT, which
  // would otherwise block a quick restart on the port. A port with a live listener still fails at
  // bind.
  int one = 1;
  int zero = 0;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set explicitly because the system default may be IPv6 only, which would leave IPv4 clients
  // out.
  if (family == AF_INET6 && host.empty()) (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return fail("bind", errno);
  if (::listen(fd.get(), 128) != 0) return fail("listen", errno);
  return fd;
}

// Asks the socket itself, so a configured port 0 yields the port the system picked. Returns 0 when
// the query fails.
int boundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

}  // namespace

// The thread must be joined before a Listener is destroyed: destroying a joinable std::thread ends
// the program.
struct StubListeners::Listener {
  platform::UniqueFd fd;
  int port = 0;
  std::thread accepting;
};

StubListeners::StubListeners(const platform::ContextPtr& ctx, std::string_view ports, platform::Logger& log,
                             std::string host) {
  size_t start = 0;
  // With "80,443" (size 6) start goes 0, 3, 7 and the loop ends. The "<=" admits an empty last
  // piece, which is skipped like any other.
  while (start <= ports.size()) {
    size_t comma = ports.find(',', start);
    if (comma == std::string_view::npos) comma = ports.size();
    const std::string_view piece = platform::TrimSpace(ports.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    auto port = parsePort(piece);
    if (!port) {
      log.Error("invalid stub port", {Attr("value", piece), platform::ErrAttr(port.error())});
      continue;
    }
    auto fd = listenTCP(host, *port);
    if (!fd) {
      log.Error("stub listener", {Attr("port", *port), platform::ErrAttr(fd.error())});
      continue;
    }
    auto l = std::make_unique<Listener>();
    l->fd = std::move(*fd);
    l->port = boundPort(l->fd.get());
    log.Info("stub listener up", {Attr("port", *port)});
    const int lfd = l->fd.get();
    // Accepts and closes, without reading or writing, until the listener is
    // shut down (shutdown, unlike close, wakes a blocked accept).
    l->accepting = std::thread([lfd] {
      for (;;) {
        int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ::close(c);
          continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
    });
    listeners_.push_back(std::move(l));
  }
  // Registered last: if the context has already ended, the callback runs right here, and Stop must
  // find every listener in place.
  on_done_ = std::make_unique<std::stop_callback<std::function<void()>>>(ctx->Token(), [this] { Stop(); });
}

StubListeners::~StubListeners() {
  // Goes first: it unregisters the callback and waits for one running on another thread, so no
  // Stop can reach a half-destroyed object.
  on_done_.reset();
  Stop();
  for (auto& l : listeners_) l->accepting.join();
}

void StubListeners::Stop() {
  platform::MutexLock lk(mu_);
  if (stopped_) return;
  stopped_ = true;
  // The descriptors stay open until destruction, so their numbers cannot be reused while a thread
  // may still pass one to accept4.
  for (auto& l : listeners_) ::shutdown(l->fd.get(), SHUT_RDWR);
}

// Needs no lock, as the list is not changed after construction; the ports stay listed after Stop.
std::vector<int> StubListeners::Ports() const {
  std::vector<int> out;
  for (const auto& l : listeners_) out.push_back(l->port);
  return out;
}

}  // namespace agentcore
