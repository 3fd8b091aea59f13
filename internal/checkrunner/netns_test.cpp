// Checks against real kernels in network namespaces that the tests make:
//
//   [cli] 10.77.0.1 ═ 10.77.0.2 [rtr] 198.18.0.1 ═ 198.18.0.10 (.11) [tgt]
//
// cli routes 198.18.0.0/16 via rtr, has an unreachable route for
// 198.18.8.0/24 and a prohibit route for 198.18.7.0/24, and no route at all
// for 198.19.0.0/16. rtr forwards and blackholes 198.18.9.0/24. No packet
// leaves the namespaces; they are removed when each test ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/checkrunner/check_testutil.h"
#include "internal/checkrunner/checks.h"
#include "internal/checkrunner/icmp.h"
#include "internal/checkrunner/traceroute.h"
#include "internal/platform/mutex.h"
#include "internal/platform/process_testutil.h"
#include "internal/platform/thread_annotations.h"

namespace checkrunner {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::ContextPtr;
using testing::AllOf;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testutil::SecondsSince;

// Each test gets its own three namespaces. Where they can't be made, SetUp skips before `net_` is
// set, and TearDown resets a null pointer.
class NetnsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::CanMakeNamespaces()) GTEST_SKIP() << "needs root with CAP_NET_ADMIN to make network namespaces";
    net_ = std::make_unique<testutil::Netns>();
    cli_ = net_->Add("cli");
    rtr_ = net_->Add("rtr");
    tgt_ = net_->Add("tgt");
    ASSERT_FALSE(cli_.empty() || rtr_.empty() || tgt_.empty());
    ASSERT_TRUE(net_->Link(cli_, "10.77.0.1/24", rtr_, "10.77.0.2/24"));
    ASSERT_TRUE(net_->Link(rtr_, "198.18.0.1/24", tgt_, "198.18.0.10/24"));
    // The second address lets a test meet the same host under another sender. It relies on hv1b
    // being the name of the device at tgt's end of the link.
    ASSERT_TRUE(net_->IP("-n " + tgt_ + " addr add 198.18.0.11/24 dev hv1b"));
    ASSERT_TRUE(net_->IP("-n " + cli_ + " route add 198.18.0.0/16 via 10.77.0.2"));
    ASSERT_TRUE(net_->IP("-n " + cli_ + " route add unreachable 198.18.8.0/24"));
    ASSERT_TRUE(net_->IP("-n " + cli_ + " route add prohibit 198.18.7.0/24"));
    ASSERT_TRUE(net_->IP("-n " + rtr_ + " route add blackhole 198.18.9.0/24"));
    ASSERT_TRUE(net_->IP("-n " + tgt_ + " route add default via 198.18.0.1"));
    ASSERT_TRUE(net_->Sh("ip netns exec " + rtr_ + " sysctl -qw net.ipv4.ip_forward=1"));
  }
  void TearDown() override { net_.reset(); }

  // Runs a check from cli.
  Result fromClient(const CheckFunc& check, const ContextPtr& ctx = Context::Background()) {
    Result r;
    // The check runs inside the callback so that the sockets it opens belong to cli; its result
    // comes out through `r`.
    net_->In(cli_, [&] { r = check(ctx); });
    return r;
  }
  // The target's kernel stops answering echoes (a responder may answer).
  void silenceTarget() {
    // Raw sockets in tgt still receive the requests, so a Responder's scripted answer is then the
    // only one.
    ASSERT_TRUE(net_->Sh("ip netns exec " + tgt_ + " sysctl -qw net.ipv4.icmp_echo_ignore_all=1"));
  }

  std::unique_ptr<testutil::Netns> net_;
  std::string cli_, rtr_, tgt_;
};

// ---- TCP, SSH ----

TEST_F(NetnsTest, ConnectFailuresHaveTheClassifiedWords) {
  struct Case {
    std::string host;
    platform::Duration timeout;
    std::string detail;
  };
  // Each row takes another path: a closed port on a live host, the unreachable route, no route,
  // the prohibit route, and rtr's blackhole, which drops packets silently and leaves only the
  // time-out.
  const Case cases[] = {
      {"198.18.0.10", 3s, "dial tcp 198.18.0.10:9: connect: connection refused"},
      {"198.18.8.5", 3s, "dial tcp 198.18.8.5:9: connect: no route to host"},
      {"198.19.0.5", 3s, "dial tcp 198.19.0.5:9: connect: network is unreachable"},
      // Its own text, never another class's words.
      {"198.18.7.5", 3s, "dial tcp 198.18.7.5:9: connect: permission denied"},
      {"198.18.9.9", 700ms, "dial tcp 198.18.9.9:9: i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto t0 = std::chrono::steady_clock::now();
    Result r = fromClient(TCPConnect(c.host, 9, c.timeout));
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Detail, c.detail);
    // Only the blackhole row has a time-out under 1 s. It must really wait: 0.65 s is the 700 ms
    // less a little slack.
    if (c.timeout < 1s) {
      EXPECT_GE(SecondsSince(t0), 0.65);
    }
    EXPECT_LT(SecondsSince(t0), 3.0);
  }
}

// A stop ends a check that would wait long at once: the connect (dial) and
// the echo (bare context text, no further echo).
TEST_F(NetnsTest, ACancelEndsAHangingCheck) {
  struct Case {
    CheckFunc check;
    std::string detail;
  };
  const Case cases[] = {
      {TCPConnect("198.18.9.9", 443, 20s), "dial tcp 198.18.9.9:443: context canceled"},
      {ICMPEcho("198.18.9.9", 3, 30s), "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    auto ctx = Context::WithCancel(Context::Background());
    // The cancel comes long before any time-out: the echo's first share alone is 30 s / 3 = 10 s.
    // The interrupted read is stored as an error, then the context test at the top of ICMPEcho's
    // next round returns the bare text.
    testutil::CancelAfter stopper(ctx, 200ms);
    auto t0 = std::chrono::steady_clock::now();
    Result r = fromClient(c.check, ctx);
    EXPECT_EQ(r.Detail, c.detail);
    EXPECT_LT(SecondsSince(t0), 3.0);
  }
}

TEST_F(NetnsTest, SSHDialsPort22) {
  std::unique_ptr<testutil::ScriptServer> sshd;
  // The server is constructed inside tgt so that it listens there. A socket stays in the namespace
  // it was opened in, so it goes on serving after In returns.
  net_->In(tgt_, [&] {
    sshd = std::make_unique<testutil::ScriptServer>(
        [](int fd, auto&) { testutil::SendAll(fd, "SSH-2.0-OpenSSH_9.2\r\n"); }, "198.18.0.10", 22);
  });
  ASSERT_TRUE(sshd->ok());
  Result r = fromClient(SSHBanner("198.18.0.10", 2s));
  EXPECT_EQ(r.Target, "198.18.0.10:22");
  EXPECT_TRUE(r.Success) << r.Detail;
  // A second address of the target has no listener on 22.
  Result refused = fromClient(SSHBanner("198.18.0.11", 2s));
  EXPECT_EQ(refused.Detail, "dial tcp 198.18.0.11:22: connect: connection refused");
}

// ---- ICMP ----

// Answers echo requests that reach tgt by a script, one step per request;
// requests after the script's end go unanswered.
class Responder {
 public:
  Responder(const std::string& ns, std::vector<std::string> script) : script_(std::move(script)) {
    thread_ = testutil::Netns::Spawn(ns, [this] { serve(); });
    // Its sockets are open before the test sends anything, or a request
    // sent at once could come before them and be missed.
    platform::MutexLock lk(mu_);
    // The predicate is tested under the mutex, so a `ready_` set before this wait began is not
    // missed. The limit turns a stuck start into a test failure instead of a hang.
    if (!ready_cv_.WaitFor(mu_, std::chrono::seconds(30), [&]() REQUIRES(mu_) { return ready_; })) {
      ADD_FAILURE() << "the responder did not open its sockets within 30 s";
    }
  }
  ~Responder() {
    // The flag must be set before the join, or serve() would never leave its loop. Its poll lasts
    // at most 20 ms, so the join is short, and no member is destroyed while the thread still uses
    // it.
    stop_ = true;
    thread_.join("the echo responder");
  }
  int requests() const { return requests_.load(); }

 private:
  // The bound address is also the source of what is sent from the socket, which is how "other
  // sender" answers from 198.18.0.11.
  static int rawSocket(const char* bind_ip) {
    int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, bind_ip, &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
  }
  static std::string withChecksum(std::string m) {
    // The field must be zero while the sum is taken; a copied request still carries its old
    // checksum here.
    m[2] = m[3] = 0;
    uint16_t sum = icmp::Checksum(m);
    m[2] = static_cast<char>(sum >> 8);
    m[3] = static_cast<char>(sum & 0xff);
    return m;
  }
  // An error message of `type` quoting `datagram` (IPv4 header and 8 bytes).
  static std::string errorQuoting(int type, int code, std::string_view datagram, size_t ihl) {
    std::string m(8, '\0');
    m[0] = static_cast<char>(type);
    m[1] = static_cast<char>(code);
    // With a 20-byte header this quotes 28 bytes, just enough for Classify to find the echo's
    // identifier and sequence number.
    m.append(datagram.substr(0, ihl + 8));
    return withChecksum(m);
  }

  void serve() {
    int main_fd = rawSocket("0.0.0.0");
    int other_fd = rawSocket("198.18.0.11");
    {
      platform::MutexLock lk(mu_);
      ready_ = true;
    }
    ready_cv_.NotifyAll();
    char buf[1500];
    while (!stop_) {
      pollfd p{main_fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = ::recvfrom(main_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // 28 is a 20-byte IPv4 header plus the 8-byte ICMP header. A failed read returns -1 and also
      // stops here, before the cast to an unsigned size.
      if (n < 28) continue;
      std::string_view d(buf, static_cast<size_t>(n));
      size_t ihl = static_cast<size_t>(d[0] & 0x0f) * 4;
      if (d.size() < ihl + 8 || static_cast<uint8_t>(d[ihl]) != 8) continue;
      // The old value picks the step, so the first request gets step 0. Requests past the script's
      // end are counted too, which lets requests() show every echo that arrived.
      size_t step = static_cast<size_t>(requests_++);
      if (step >= script_.size()) continue;
      const std::string& what = script_[step];
      std::string echo(d.substr(ihl));
      std::string out;
      int fd = main_fd;
      if (what == "reply" || what == "other sender") {
        // Only the type changes from 8 to 0. Identifier, sequence number and data stay as sent, as
        // a real reply would have them.
        echo[0] = 0;
        out = withChecksum(echo);
        if (what == "other sender") fd = other_fd;
      } else if (what == "wrong id") {
        echo[0] = 0;
        // XOR with a non-zero value always changes the identifier, and the sequence number stays
        // valid, so the identifier alone decides that this is skipped.
        echo[4] = static_cast<char>(echo[4] ^ 0x55);
        out = withChecksum(echo);
      } else if (what == "extended echo") {
        echo[0] = 42;
        out = withChecksum(echo);
      } else if (what == "unreachable") {
        out = errorQuoting(3, 1, d, ihl);
      } else if (what == "time exceeded") {
        out = errorQuoting(11, 0, d, ihl);
      } else if (what == "unreachable for another request") {
        std::string other(d);
        // The change goes into a copy of the datagram, so the error is well formed and comes from
        // the target, but quotes an identifier the check never used.
        other[ihl + 4] = static_cast<char>(other[ihl + 4] ^ 0x55);
        out = errorQuoting(3, 1, other, ihl);
      }
      ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    ::close(main_fd);
    ::close(other_fd);
  }

  std::vector<std::string> script_;
  // `stop_` and `requests_` cross threads as atomics; `mu_` guards only `ready_`.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  platform::Mutex mu_;
  platform::CondVar ready_cv_;
  bool ready_ GUARDED_BY(mu_) = false;
  platform::TestThread thread_;
};

TEST_F(NetnsTest, EchoAgainstKernels) {
  // The raw socket also reads the check's own request on loopback.
  Result lo = fromClient(ICMPEcho("127.0.0.1", 1, 2s));
  // Classify skips the request because its type is 8, and the check reads on until the reply.
  EXPECT_TRUE(lo.Success) << lo.Detail;
  EXPECT_EQ(lo.CheckType, "icmp");
  EXPECT_EQ(lo.Target, "127.0.0.1");
  Result live = fromClient(ICMPEcho("198.18.0.10", 3, 3s));
  EXPECT_TRUE(live.Success) << live.Detail;

  auto t0 = std::chrono::steady_clock::now();
  // 900 ms over three echoes is 300 ms each. All three are lost, so the whole check takes about
  // 0.9 s.
  Result dark = fromClient(ICMPEcho("198.18.9.9", 3, 900ms));
  EXPECT_FALSE(dark.Success);
  EXPECT_EQ(dark.Detail, "read echo reply: read ip4 0.0.0.0: i/o timeout");
  EXPECT_GE(SecondsSince(t0), 0.85);  // each echo waited its share
  EXPECT_LT(SecondsSince(t0), 3.0);

  // The unreachable route answers at once, from the client's own kernel.
  Result unreachable = fromClient(ICMPEcho("198.18.8.5", 1, 2s));
  EXPECT_FALSE(unreachable.Success);
  // The send itself fails here, so the text starts with the write step and no time is spent
  // waiting for a reply.
  EXPECT_THAT(unreachable.Detail, StartsWith("write echo request: "));
}

TEST_F(NetnsTest, EchoRepliesAndErrorsAreMatchedToTheRequests) {
  silenceTarget();
  struct Case {
    std::vector<std::string> script;
    bool success;
    std::string detail;
  };
  // Three echoes are sent at most, one script step each. In the first row the error ends only echo
  // 1's wait, and the reply to echo 2 passes the check; rows without a reply report the last
  // echo's error.
  const Case cases[] = {
      {{"unreachable", "reply"}, true, "ok"},
      {{"time exceeded", "time exceeded", "time exceeded"}, false, "unexpected icmp type time exceeded"},
      {{"unreachable", "unreachable", "unreachable"}, false, "unexpected icmp type destination unreachable"},
      // Not answers to this check: skipped until each echo's deadline.
      {{"wrong id", "wrong id", "wrong id"}, false, "read echo reply: read ip4 0.0.0.0: i/o timeout"},
      {{"other sender", "other sender", "other sender"}, false, "read echo reply: read ip4 0.0.0.0: i/o timeout"},
      {{"extended echo", "extended echo", "extended echo"}, false, "read echo reply: read ip4 0.0.0.0: i/o timeout"},
      {{"unreachable for another request", "unreachable for another request", "unreachable for another request"},
       false, "read echo reply: read ip4 0.0.0.0: i/o timeout"},
      {{"wrong id", "reply"}, true, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.script));
    // A new responder for each case starts its script at step 0, and it is joined before the next
    // case begins.
    Responder responder(tgt_, c.script);
    Result r = fromClient(ICMPEcho("198.18.0.10", 3, 900ms));
    EXPECT_EQ(r.Success, c.success);
    EXPECT_EQ(r.Detail, c.detail);
  }
}

TEST_F(NetnsTest, EchoCountOfZeroOrLessSendsNothing) {
  silenceTarget();
  Responder responder(tgt_, {"reply", "reply"});
  // With these counts the send loop never runs, so neither an error nor a reply exists and the
  // fallback text is returned.
  for (int count : {0, -1}) {
    Result r = fromClient(ICMPEcho("198.18.0.10", count, 1s));
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Detail, "no reply received");
  }
  // A request that was sent would have reached the responder by now.
  Result sent = fromClient(ICMPEcho("198.18.0.10", 1, 1s));
  EXPECT_TRUE(sent.Success) << sent.Detail;
  // The one counted request is the last check's own. Its reply shows that the responder was
  // working, so the checks before it really sent nothing.
  EXPECT_EQ(responder.requests(), 1);
}

// A raw ICMP socket gets a copy of each reply that reaches cli, so this check also reads the
// pinger's replies. Identifier and sequence numbers match, and only the sender's address tells
// them apart.
TEST_F(NetnsTest, ASecondPingerDoesNotMakeADeadTargetPass) {
  silenceTarget();
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  // The same process: same identifier, same sequence numbers, another host.
  platform::TestThread pinger = testutil::Netns::Spawn(cli_, [&] {
    while (!stop) {
      if (ICMPEcho("10.77.0.2", 3, 300ms)(Context::Background()).Success) passes++;
    }
  });
  // Each echo waits 500 ms, time enough for the pinger's replies to arrive during the wait.
  Result r = fromClient(ICMPEcho("198.18.0.10", 3, 1500ms));
  // The pinger uses `stop` and `passes` by reference, so it is stopped and joined before the test
  // reads the count or returns.
  stop = true;
  pinger.join("the second pinger");
  // Without at least one pass there would have been no foreign replies to confuse the check, and
  // the test would prove nothing.
  EXPECT_GT(passes.load(), 0);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Detail, "read echo reply: read ip4 0.0.0.0: i/o timeout");
}

// ---- traceroute ----

bool haveTraceroute() {
  for (const char* p : {"/usr/sbin/traceroute", "/usr/bin/traceroute"}) {
    if (std::filesystem::exists(p)) return true;
  }
  return false;
}

TEST_F(NetnsTest, RealTraceroute) {
  if (!haveTraceroute()) GTEST_SKIP() << "the traceroute program is not installed (scripts/setup.sh installs it)";
  TraceConfig cfg;
  cfg.Program = std::filesystem::exists("/usr/sbin/traceroute") ? "/usr/sbin/traceroute" : "/usr/bin/traceroute";
  cfg.PollInterval = 100ms;
  cfg.Timeout = 20s;
  TraceResult done;
  // The target is given as a URL with port and path; the trace must go to its host part alone.
  net_->In(cli_, [&] { done = Traceroute(Context::Background(), "https://198.18.0.10:8443/x", cfg); });
  EXPECT_EQ(done.Status, "completed") << done.Output;
  EXPECT_EQ(done.IP, "198.18.0.10");
  // Hop 1 is rtr and hop 2 the target, which shows that the trace crossed the router.
  EXPECT_THAT(done.Output, AllOf(HasSubstr(" 1  10.77.0.2 "), HasSubstr(" 2  198.18.0.10 ")));

  TraceConfig short_cfg = cfg;
  // The blackholed trace has to run into its limit, so it gets a short one. The copy leaves `cfg`
  // at 20 s for the run after it.
  short_cfg.Timeout = 2s;
  TraceResult dark;
  net_->In(cli_, [&] { dark = Traceroute(Context::Background(), "198.18.9.9", short_cfg); });
  EXPECT_EQ(dark.Status, "timeout");
  EXPECT_EQ(dark.Error, "traceroute exceeded 2s");

  TraceResult noroute;
  net_->In(cli_, [&] { noroute = Traceroute(Context::Background(), "198.19.0.5", cfg); });
  EXPECT_EQ(noroute.Status, "error");
  EXPECT_EQ(noroute.Error, "exit status 1");
  EXPECT_THAT(noroute.Output, HasSubstr("connect: Network is unreachable"));
}

// ---- without the raw-socket privilege ----

// Run as it is when the tests run without privileges, and by the test
// below under an unprivileged user when they run as root.
TEST(ICMPPrivilegeTest, WithoutTheRawPrivilegeTheSocketFailsFirst) {
  if (::geteuid() == 0) GTEST_SKIP() << "runs without privileges (the next test runs it so when root)";
  Options opts;
  // Any lookup fails the test, which proves that the socket is opened before the host is resolved.
  opts.resolver = [](const ContextPtr&, const std::string& host) -> platform::Result<std::vector<platform::IPAddr>> {
    ADD_FAILURE() << "looked up " << host;
    return platform::Fail(platform::Error("no lookup expected"));
  };
  Result r = ICMPEcho("no-such-host.test", 3, 1s, opts)(Context::Background());
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Detail,
            "open icmp socket (needs CAP_NET_RAW or root): listen ip4:icmp 0.0.0.0: socket: operation not permitted");
}

TEST(ICMPPrivilegeTest, RootWithoutTheRawPrivilege) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  // The running test binary starts itself again through setpriv, as an unprivileged user and
  // filtered to the test above.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string out;
  std::mutex mu;
  auto p = platform::StartTestProcess(
      "setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all", self,
                  "--gtest_filter=ICMPPrivilegeTest.WithoutTheRawPrivilegeTheSocketFailsFirst"},
      [&](std::string_view chunk) {
        // The output callback may run on another thread than the test, so appends are made under
        // the lock.
        std::lock_guard lk(mu);
        out.append(chunk);
      });
  if (!p) GTEST_SKIP() << "setpriv cannot be started: " << p.error().text();
  platform::ExitStatus st = platform::WaitProcess(**p, "the test program without the raw privilege");
  EXPECT_TRUE(st.Success()) << st.Text() << "\n" << out;
  // A skipped test also exits with success, so the exit status is not enough; the output must show
  // that the test ran and passed.
  EXPECT_THAT(out, AllOf(HasSubstr("[  PASSED  ] 1 test"), Not(HasSubstr("SKIPPED"))));
}

}  // namespace
}  // namespace checkrunner
