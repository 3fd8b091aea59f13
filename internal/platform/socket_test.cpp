/*
 * Exercises dialing, reading, waiting, lookups and error wording against real loopback sockets and
 * a pipe, largely by comparing exact failure texts. Listener plays the server: a plain connect
 * completes in its backlog, and the read tests accept the connection to control what the peer
 * does. Resolvers written as lambdas replace the system lookup where a test needs a chosen answer,
 * a failure or a hang. The upper time bounds are wide, so they tell a prompt wake-up from a hang
 * without depending on the machine's speed.
 */
#include "internal/platform/free_port_testutil.h"
#include "internal/platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/net_errors.h"
#include "internal/platform/wait_testutil.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

// A listener on 127.0.0.1 at a port of the kernel's choice. It never accepts:
// connections complete in the kernel's backlog and stay silent.
class Listener {
 public:
  // The zeroed address asks for port 0, which makes the kernel pick a free one; getsockname then
  // writes the choice back into `a`. If any step fails, port_ stays 0.
  Listener() {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd_.get(), 16) == 0 &&
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  int port() const { return port_; }
  // Accepts one connection (blocking).
  UniqueFd Accept() { return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
  void Close() { fd_.Close(); }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(SocketTextTest, ErrnoCausesUseTheClassifiedWords) {
  struct Case {
    int err;
    const char* text;
  };
  const Case cases[] = {
      {ECONNREFUSED, "connection refused"},
      {EHOSTUNREACH, "no route to host"},
      {ENETUNREACH, "network is unreachable"},
      // strerror would say "Connection timed out", which no class matches.
      {ETIMEDOUT, "i/o timeout"},
      {ECONNRESET, "connection reset by peer"},
      // A prohibit route and a local blackhole have texts of their own,
      // not "connection refused".
      {EACCES, "permission denied"},
      {EINVAL, "invalid argument"},
      {EPERM, "operation not permitted"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrnoText(c.err), c.text) << c.err;
}

// The colon in the host decides, so a name and an IPv4 address stay bare.
TEST(SocketTextTest, JoinHostPortBracketsIPv6) {
  EXPECT_EQ(JoinHostPort("10.0.0.1", 22), "10.0.0.1:22");
  EXPECT_EQ(JoinHostPort("h.example", 443), "h.example:443");
  EXPECT_EQ(JoinHostPort("::1", 22), "[::1]:22");
  EXPECT_EQ(JoinHostPort("2001:db8::1", 8443), "[2001:db8::1]:8443");
}

// The counter shows who answered: it stays 0 over both literals and reaches 1 with the first name.
// The dial to gone.test then checks that DialTCP puts just "dial tcp" before the resolver's own
// text.
TEST(ResolveHostTest, LiteralsNeedNoLookupAndNamesGoToTheResolver) {
  ContextPtr ctx = Context::Background();
  int calls = 0;
  IPv4Resolver fake = [&](const ContextPtr&, const std::string& host) -> Result<std::vector<IPAddr>> {
    ++calls;
    if (host == "gone.test") return Fail(Error::OfKind("lookup gone.test: no such host", ErrNetwork));
    return std::vector<IPAddr>{*IPAddr::Parse("10.77.0.9")};
  };
  auto lit = ResolveHost(ctx, "10.77.0.5", fake);
  ASSERT_TRUE(lit);
  EXPECT_EQ(lit->front().String(), "10.77.0.5");
  auto mapped = ResolveHost(ctx, "::ffff:10.77.0.6", fake);
  ASSERT_TRUE(mapped);
  // The mapped form must turn into real IPv4, not merely print like it, because the dial chooses
  // its socket family by Is4.
  EXPECT_TRUE(mapped->front().Is4());
  EXPECT_EQ(mapped->front().String(), "10.77.0.6");
  EXPECT_EQ(calls, 0);
  auto name = ResolveHost(ctx, "box.test", fake);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->front().String(), "10.77.0.9");
  EXPECT_EQ(calls, 1);

  // The dial names the lookup failure; nothing is connected.
  auto conn = DialTCP(ctx, "gone.test", 22, 1s, fake);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "dial tcp: lookup gone.test: no such host");
  // Succeeds with an empty list, so there is no resolver error to pass on and DialTCP has to
  // supply the failure itself.
  IPv4Resolver empty = [](const ContextPtr&, const std::string&) { return Result<std::vector<IPAddr>>{}; };
  conn = DialTCP(ctx, "none.test", 22, 1s, empty);
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().text(), HasSubstr("no such host"));
}

TEST(ResolveHostTest, TheLookupCountsAgainstTheDialTimeOut) {
  // A resolver that answers only when its context ends.
  IPv4Resolver hangs = [](const ContextPtr& c, const std::string& host) -> Result<std::vector<IPAddr>> {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // The predicate is never true, so only the stop token can end this wait.
    cv.wait(lk, c->Token(), [] { return false; });
    return Fail(Wrap("lookup " + host, *c->Err()));
  };
  auto t0 = std::chrono::steady_clock::now();
  // The background context sets no limit here; the end has to come from the context that DialTCP
  // derives from the 200 ms.
  auto conn = DialTCP(Context::Background(), "slow.test", 22, 200ms, hangs);
  ASSERT_FALSE(conn);
  // The context's wording, not "i/o timeout": the time ran out during the lookup, before dialOne
  // compared the clock with the deadline.
  EXPECT_EQ(conn.error().text(), "dial tcp: lookup slow.test: context deadline exceeded");
  EXPECT_LT(secondsSince(t0), 5.0);
}

TEST(ResolveHostTest, SystemLookupOfLocalhost) {
  // localhost comes from the hosts file, never from a name server.
  auto r = LookupIPv4(Context::Background(), "localhost");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_FALSE(r->empty());
  EXPECT_TRUE(r->front().Is4());

  // Cancelled before the call, so LookupIPv4 returns at its first check and starts no thread.
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  auto ended = LookupIPv4(ctx, "localhost");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "lookup localhost: context canceled");
}

TEST(DialTCPTest, ConnectOutcomes) {
  Listener open;
  const RefusedPort closed;
  const int closed_port = closed.port();
  ContextPtr ctx = Context::Background();

  auto ok = DialTCP(ctx, "127.0.0.1", open.port(), 2s);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->RemoteAddr(), fmt::format("127.0.0.1:{}", open.port()));
  // The kernel picks the local port, so only the address part can be checked.
  EXPECT_THAT(ok->LocalAddr(), StartsWith("127.0.0.1:"));
  EXPECT_TRUE(ok->Close());

  struct Case {
    std::string name;
    int port;
    Duration timeout;
    std::string want;
  };
  // The last two rows dial the open port on purpose: a connect would succeed there, so the failure
  // shows that the deadline is checked first.
  const Case cases[] = {
      {"refused", closed_port, 2s, fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", closed_port)},
      // A time-out of zero or less fails at once instead of waiting for ever.
      {"zero time-out", open.port(), 0s, fmt::format("dial tcp 127.0.0.1:{}: i/o timeout", open.port())},
      {"negative time-out", open.port(), -1s, fmt::format("dial tcp 127.0.0.1:{}: i/o timeout", open.port())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DialTCP(ctx, "127.0.0.1", c.port, c.timeout);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  // The same failure by kind instead of by text: ErrTimeout must still be found under the "dial
  // tcp" wrapping.
  auto timed_out = DialTCP(ctx, "127.0.0.1", open.port(), 0s);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(Is(timed_out.error(), ErrTimeout));

  auto cancelled = Context::WithCancel(ctx);
  cancelled->Cancel();
  // Nothing has to listen on ::1, since DialTCP checks the context before it resolves or connects.
  // The address is IPv6 to show the brackets in the text.
  auto r = DialTCP(cancelled, "::1", open.port(), 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), fmt::format("dial tcp [::1]:{}: context canceled", open.port()));
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

// Three connections to one listener, each accepted in its own scope, so that Accept returns the
// connection just dialed and not one left over from an earlier scope.
TEST(TCPConnReadTest, DeadlineEOFAndCancel) {
  Listener l;
  ContextPtr ctx = Context::Background();

  {
    SCOPED_TRACE("data, then EOF");
    auto conn = DialTCP(ctx, "127.0.0.1", l.port(), 2s);
    ASSERT_TRUE(conn);
    UniqueFd peer = l.Accept();
    ASSERT_EQ(::send(peer.get(), "hello", 5, 0), 5);
    // Closing after the send does not discard the five bytes: the first read returns them, and
    // only the second meets the end of the stream.
    peer.Close();
    char buf[8];
    auto n = conn->Read(ctx, buf);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(std::string(buf, *n), "hello");
    auto eof = conn->Read(ctx, buf);
    ASSERT_FALSE(eof);
    EXPECT_EQ(eof.error().text(), "EOF");
    EXPECT_TRUE(Is(eof.error(), ErrEOF));
  }
  {
    SCOPED_TRACE("own deadline");
    auto conn = DialTCP(ctx, "127.0.0.1", l.port(), 2s);
    ASSERT_TRUE(conn);
    // The peer stays open and silent, so neither data nor EOF can end the read before the deadline
    // does.
    UniqueFd peer = l.Accept();
    conn->SetReadDeadline(RealClock().Mono() + 200ms);
    auto t0 = std::chrono::steady_clock::now();
    char buf[8];
    auto n = conn->Read(ctx, buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), fmt::format("read tcp {}->127.0.0.1:{}: i/o timeout", conn->LocalAddr(), l.port()));
    // Slightly under 200 ms, because t0 is taken after the deadline was computed and so misses the
    // first moments of the wait.
    EXPECT_GE(secondsSince(t0), 0.19);
    EXPECT_LT(secondsSince(t0), 5.0);
  }
  {
    SCOPED_TRACE("the context ends a read that has no deadline");
    auto conn = DialTCP(ctx, "127.0.0.1", l.port(), 2s);
    ASSERT_TRUE(conn);
    UniqueFd peer = l.Accept();
    auto child = Context::WithCancel(ctx);
    // Cancels from another thread after 100 ms, when the read should already be blocked in poll;
    // this tests the wake-up through the eventfd, not the check on entry.
    TestThread stopper([&] {
      std::this_thread::sleep_for(100ms);
      child->Cancel();
    });
    auto t0 = std::chrono::steady_clock::now();
    char buf[8];
    auto n = conn->Read(child, buf);
    // Joined before the ASSERT, which would leave the scope while the thread may still be using
    // `child`.
    stopper.join("the thread that cancels the read");
    ASSERT_FALSE(n);
    EXPECT_THAT(n.error().text(), EndsWith(": context canceled"));
    EXPECT_LT(secondsSince(t0), 5.0);
    // A context deadline is its own text.
    auto short_ctx = Context::WithTimeout(ctx, 100ms);
    // Reads on the same connection again: a cancelled read leaves it open and usable.
    auto d = conn->Read(short_ctx, buf);
    ASSERT_FALSE(d);
    EXPECT_THAT(d.error().text(), EndsWith(": context deadline exceeded"));
  }
}

TEST(WaitFdTest, AlreadyPassedDeadlineFailsWithoutLooking) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  // The byte is never read, so the pipe stays readable for both calls. The second could therefore
  // succeed if it polled; its failure shows that the passed deadline wins over readiness.
  ASSERT_EQ(::write(w.get(), "x", 1), 1);
  ContextPtr ctx = Context::Background();
  EXPECT_TRUE(WaitFd(ctx, r.get(), POLLIN, std::nullopt));
  auto late = WaitFd(ctx, r.get(), POLLIN, RealClock().Mono() - 1ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "i/o timeout");
}

// Both outcomes are checked, whichever user runs the test. Without the privilege the socket call
// itself fails with EPERM, so the text names the "socket" step and not "bind".
TEST(ICMPSocketTest, OpenNeedsTheRawPrivilege) {
  auto s = ICMPSocket::Open();
  if (::geteuid() == 0) {
    EXPECT_TRUE(s) << s.error().text();
  } else {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "listen ip4:icmp 0.0.0.0: socket: operation not permitted");
  }
}

}  // namespace
}  // namespace platform
