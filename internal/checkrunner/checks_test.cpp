/*
 * Runs the network checks against peers on loopback and compares the fields of each Result, above
 * all the Detail text, with what the peer's behaviour should produce. A test starts a scripted,
 * HTTP or TLS server on a port the kernel picks, builds a CheckFunc for that port and calls it
 * with a context, which carries the clock, the deadline and any stop. Tests of an answer use a
 * long limit so that a slow machine cannot turn them into time-outs, while tests of a limit use a
 * short one and bound the elapsed time. Peers must be listening before a check runs and must
 * outlive it.
 */
#include "internal/checkrunner/checks.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/checkrunner/check_testutil.h"
#include "internal/platform/fake_clock.h"
#include "internal/platform/free_port_testutil.h"
#include "internal/platform/httplib_testutil.h"
#include "internal/platform/wait_testutil.h"

namespace checkrunner {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::ContextPtr;
using testing::AllOf;
using testing::AnyOf;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testutil::Linger;
using testutil::ScriptServer;
using testutil::SendAll;

// The time-out of a check whose peer answers (or refuses, or closes) at
// once: far longer than that takes on loopback even for a sanitized build on
// a busy machine, where a TLS handshake took over 3 s; these checks test the
// answer, not the time.
constexpr platform::Duration kAnswers = 30s;

// SSHBanner takes no port argument and reads it from Options, so this is how a test points it at a
// scripted server instead of port 22.
Options onPort(int ssh_port) {
  Options o;
  o.ssh_port = ssh_port;
  return o;
}

// ---- run ----

TEST(RunTest, TimesTheProbeAndTakesItsError) {
  ContextPtr ctx = Context::Background();
  Result ok = checkrunner::Run(ctx, "tcp-1", "h:1", [](const ContextPtr&) -> platform::Status {
    // sleep_for waits at least the time asked for, so 30 ms stays a sound lower bound even though
    // LatencyMS is cut down to whole milliseconds. An upper bound would depend on the machine's
    // load.
    std::this_thread::sleep_for(30ms);
    return platform::OK();
  });
  EXPECT_EQ(ok.CheckType, "tcp-1");
  EXPECT_EQ(ok.Target, "h:1");
  EXPECT_TRUE(ok.Success);
  EXPECT_EQ(ok.Detail, "ok");
  EXPECT_GE(ok.LatencyMS, 30);
  // Run takes CheckedAt after the probe and before it returns, so a clock read made here cannot be
  // earlier.
  EXPECT_LE(ok.CheckedAt, platform::RealClock().Now());
  // The explicit Status gives the lambda the return type of a Probe; the bare result of Fail would
  // leave the deduced type to whatever Fail returns.
  Result bad = checkrunner::Run(ctx, "ssh", "h:22", [](const ContextPtr&) { return platform::Status(platform::Fail(platform::Error("boom"))); });
  EXPECT_FALSE(bad.Success);
  EXPECT_EQ(bad.Detail, "boom");
}

// ---- SSH banner and TCP connect ----

TEST(SSHBannerTest, OneReadOfEightBytes) {
  // A row sets either an exact detail or a matcher. Both are applied in the loop: an empty detail
  // skips the exact comparison, and testing::_ accepts any text.
  struct Case {
    std::string name;
    ScriptServer::Script script;
    platform::Duration timeout;
    bool success;
    std::string detail;  // exact; "" when checked by the matcher below
    testing::Matcher<std::string> matches;
  };
  // The quoted prefix is what one read into an eight-byte buffer can hold. "Not allowed at this
  // time" is therefore reported as "Not allo", and the ten bytes of the non-text row as the two
  // odd bytes plus "SSH-2.", with the odd bytes escaped by the quoting.
  const Case cases[] = {
      {"banner", [](int fd, auto&) { SendAll(fd, "SSH-2.0-OpenSSH_9.2\r\n"); }, kAnswers, true, "ok", testing::_},
      {"old protocol", [](int fd, auto&) { SendAll(fd, "SSH-1.99-x\r\n"); }, kAnswers, false,
       "unexpected banner prefix \"SSH-1.99\"", testing::_},
      {"short first segment",
       [](int fd, auto& stop) {
         // The connection stays open after these five bytes. A check that waited for all eight
         // would get neither more data nor an end of file for up to 3 s, and would not report the
         // short prefix.
         SendAll(fd, "SSH-1");
         Linger(stop, 3000);
       },
       kAnswers, false, "unexpected banner prefix \"SSH-1\"", testing::_},
      // Exactly one read: the rest of a split banner is never waited for.
      {"split banner",
       [](int fd, auto& stop) {
         // The pause keeps the two sends apart, so the single read finds only "SSH-". Sent back to
         // back, both parts could arrive together and the check would see a whole banner.
         SendAll(fd, "SSH-");
         Linger(stop, 300);
         SendAll(fd, "2.0-x\r\n");
       },
       kAnswers, false, "unexpected banner prefix \"SSH-\"", testing::_},
      {"refusal text", [](int fd, auto&) { SendAll(fd, "Not allowed at this time\r\n"); }, kAnswers, false,
       "unexpected banner prefix \"Not allo\"", testing::_},
      {"bytes that are not text", [](int fd, auto&) { SendAll(fd, "\xff\xfeSSH-2.0"); }, kAnswers, false,
       "unexpected banner prefix \"\\xff\\xfeSSH-2.\"", testing::_},
      {"accept and close", [](int, auto&) {}, kAnswers, false, "read banner: EOF", testing::_},
      {"accept and silence", [](int, auto& stop) { Linger(stop, 5000); }, 300ms, false, "",
       AllOf(StartsWith("read banner: read tcp 127.0.0.1:"), EndsWith(": i/o timeout"))},
  };
  ContextPtr ctx = Context::Background();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(c.script);
    ASSERT_TRUE(server.ok());
    auto t0 = std::chrono::steady_clock::now();
    Result r = SSHBanner("127.0.0.1", c.timeout, onPort(server.port()))(ctx);
    EXPECT_EQ(r.CheckType, "ssh");
    EXPECT_EQ(r.Target, fmt::format("127.0.0.1:{}", server.port()));
    EXPECT_EQ(r.Success, c.success);
    // The time-out text has a part that varies from run to run, so the silent row leaves detail
    // empty and fixes only the start and the end of the text.
    if (!c.detail.empty()) {
      EXPECT_EQ(r.Detail, c.detail);
    }
    EXPECT_THAT(r.Detail, c.matches);
    // The limit is 300 ms and the peer stays silent for up to 5 s, so a finish within 1.5 s shows
    // that the read deadline ended the check and not the peer's close.
    if (c.name == "accept and silence") {
      EXPECT_LT(testutil::SecondsSince(t0), 1.5);
    }
  }
}

// Default Options supply port 22, and an IPv6 host must be put in brackets so that its own colons
// are not taken for the one before the port.
TEST(SSHBannerTest, TargetIsHostAndPort22) {
  ContextPtr ctx = Context::Background();
  // Nothing is dialled: the time-out of zero fails at once.
  Result r = SSHBanner("::1", 0s)(ctx);
  EXPECT_EQ(r.Target, "[::1]:22");
  EXPECT_EQ(r.Detail, "dial tcp [::1]:22: i/o timeout");
}

TEST(TCPConnectTest, ConnectOutcomes) {
  ContextPtr ctx = Context::Background();
  // The script returns at once, so the peer closes right after accepting. That still passes,
  // because TCPConnect never reads from the connection.
  ScriptServer closes([](int, auto&) {});
  ASSERT_TRUE(closes.ok());
  const platform::RefusedPort gone;
  const int gone_port = gone.port();
  Result ok = TCPConnect("127.0.0.1", closes.port(), kAnswers)(ctx);
  EXPECT_TRUE(ok.Success) << ok.Detail;
  EXPECT_EQ(ok.CheckType, fmt::format("tcp-{}", closes.port()));
  EXPECT_EQ(ok.Target, fmt::format("127.0.0.1:{}", closes.port()));
  EXPECT_EQ(ok.Detail, "ok");

  Result refused = TCPConnect("127.0.0.1", gone_port, kAnswers)(ctx);
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.Detail, fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", gone_port));

  // The context is cancelled before the check starts while the peer is still listening, so only
  // the cancellation can explain the failure. Its text keeps the dial prefix but ends in the
  // context's own words.
  auto cancelled = Context::WithCancel(ctx);
  cancelled->Cancel();
  Result c = TCPConnect("127.0.0.1", closes.port(), kAnswers)(cancelled);
  EXPECT_EQ(c.Detail, fmt::format("dial tcp 127.0.0.1:{}: context canceled", closes.port()));
}

// A time-out of zero or less fails every check at once, against peers that
// would otherwise pass.
TEST(ChecksTest, ZeroOrNegativeTimeoutFailsAtOnce) {
  ScriptServer banner([](int fd, auto&) { SendAll(fd, "SSH-2.0-x\r\n"); });
  ASSERT_TRUE(banner.ok());
  httplib::Server http;
  http.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  int http_port = http.bind_to_any_port("127.0.0.1");
  // Serving before the checks run: with no time to spend they return at
  // once, and a stop() before the accept loop began would be lost.
  platform::HttplibServing serving(http);
  ContextPtr ctx = Context::Background();
  for (platform::Duration t : {platform::Duration(0s), platform::Duration(-3s)}) {
    SCOPED_TRACE(t.count());
    // All four checks are built with the same limit, first 0 and then -3 s. The negative value
    // matters because a limit passed on unchecked could be taken to mean no limit.
    const CheckFunc checks[] = {
        SSHBanner("127.0.0.1", t, onPort(banner.port())),
        TCPConnect("127.0.0.1", banner.port(), t),
        TLSHandshake("127.0.0.1", banner.port(), "", t),
        HTTPSWithRetry(fmt::format("http://127.0.0.1:{}/", http_port), t, 1, 0s),
    };
    for (const CheckFunc& check : checks) {
      auto t0 = std::chrono::steady_clock::now();
      Result r = check(ctx);
      EXPECT_FALSE(r.Success) << r.CheckType;
      // The time-out wording is required as well as the failure. The TLS check would fail against
      // this plain-text peer under any limit, so Success alone would prove nothing about the
      // time-out.
      EXPECT_THAT(r.Detail, AnyOf(HasSubstr("i/o timeout"), HasSubstr("context deadline exceeded"))) << r.CheckType;
      EXPECT_LT(testutil::SecondsSince(t0), 1.0) << r.CheckType;
    }
  }
}

// One CheckFunc run on several threads at once: no state is shared between runs.
TEST(ChecksTest, OneCheckOnManyThreads) {
  ScriptServer banner([](int fd, auto&) { SendAll(fd, "SSH-2.0-x\r\n"); });
  testutil::TestPKI pki;
  ASSERT_TRUE(pki.ok);
  testutil::TLSServer tls(pki, TLS1_2_VERSION, TLS1_3_VERSION);
  const CheckFunc ssh = SSHBanner("127.0.0.1", kAnswers, onPort(banner.port()));
  const CheckFunc pinned = TLSHandshake("127.0.0.1", tls.port(), "1.3", kAnswers);
  // The peer answers with an SSH banner, which is no TLS record, so this handshake must fail. It
  // puts a failing path next to the passing ones on the same threads.
  const CheckFunc refused = TLSHandshake("127.0.0.1", banner.port(), "1.2", kAnswers);
  std::atomic<int> ok{0};
  std::vector<platform::TestThread> threads;
  for (int i = 0; i < 8; ++i) {
    // The lambda captures the checks and the counter by reference, so the threads have to be
    // joined before these locals go out of scope. Each thread has its own context; only the
    // CheckFuncs and their peers are shared.
    threads.emplace_back([&] {
      ContextPtr ctx = Context::Background();
      for (int j = 0; j < 5; ++j) {
        // A round counts only when all three outcomes are right, so one wrong result on any thread
        // leaves the total short of 8 threads times 5 rounds, which is 40.
        if (ssh(ctx).Success && pinned(ctx).Success && !refused(ctx).Success) ok++;
      }
    });
  }
  for (auto& t : threads) t.join("a thread running the checks");
  EXPECT_EQ(ok.load(), 40);
}

// ---- HTTPS ----

class HTTPSCheckTest : public testing::Test {
 protected:
  // Routes are registered before serving starts, so no request can meet a half-built table. The
  // port is bound before that too, since url() needs it.
  void SetUp() override {
    // The reply's status comes from the path, so /status/399 answers 399 and one route covers
    // every status the tests need.
    server_.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("status page", "text/plain");
    });
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/status/200", 302);
    });
    // The counter makes the first two requests answer 503 and the third and later ones 200. gtest
    // builds a new fixture for each test, so the count starts from zero every time.
    server_.Get("/flaky", [this](const httplib::Request&, httplib::Response& res) {
      res.status = ++flaky_ < 3 ? 503 : 200;
    });
    server_.Get("/slow-first", [this](const httplib::Request&, httplib::Response& res) {
      if (++slow_ == 1) std::this_thread::sleep_for(800ms);
      // The counter is read again after the sleep, so the first request answers 500 only if no
      // second one has arrived meanwhile. A test using this route needs an attempt limit well
      // above 800 ms, so that the retry starts after the first reply.
      res.status = slow_ == 1 ? 500 : 200;
    });
    // The delay is longer than the 300 ms limit of the test that uses this route, yet short enough
    // for the handler to finish soon after the client has gone.
    server_.Get("/hang", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1500ms);
      res.status = 200;
    });
    server_.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      // The provider is called again for as long as its write succeeds, 1 MiB a time, so the body
      // ends only when the client drops the connection.
      res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        static const std::string block(1 << 20, 'x');
        return sink.write(block.data(), block.size());
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // Serving is built here and not with the fixture, because it must not start before the routes
    // and the port are in place.
    serving_.emplace(server_);
  }
  // Members are destroyed in reverse order, so the counters would go before serving_. Resetting it
  // here ends its life while the handlers' captures are still valid; if SetUp stopped early,
  // resetting the empty optional does nothing.
  void TearDown() override { serving_.reset(); }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  httplib::Server server_;
  std::optional<platform::HttplibServing> serving_;
  int port_ = 0;
  std::atomic<int> flaky_{0};
  std::atomic<int> slow_{0};
  ContextPtr ctx_ = Context::Background();
};

TEST_F(HTTPSCheckTest, StatusesAfterRedirects) {
  struct Case {
    std::string path;
    bool success;
    std::string detail;
  };
  // 399 and 400 lie on either side of the limit, since only a status of 400 or more counts as a
  // failure. One attempt per row keeps retries out of the text.
  const Case cases[] = {
      {"/status/200", true, "ok (attempt 1/1)"},
      {"/redirect", true, "ok (attempt 1/1)"},
      {"/status/399", true, "ok (attempt 1/1)"},
      {"/status/400", false, "unexpected status 400 (1/1 attempts failed)"},
      {"/status/503", false, "unexpected status 503 (1/1 attempts failed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result r = HTTPSWithRetry(url(c.path), kAnswers, 1, 0s)(ctx_);
    EXPECT_EQ(r.CheckType, "https");
    // Target is the URL the check was given, also for /redirect, where the final reply comes from
    // another path.
    EXPECT_EQ(r.Target, url(c.path));
    EXPECT_EQ(r.Success, c.success);
    EXPECT_EQ(r.Detail, c.detail);
  }
}

TEST_F(HTTPSCheckTest, AttemptsAndDelays) {
  auto t0 = std::chrono::steady_clock::now();
  // Attempts 1 and 2 get 503 and are each followed by a 200 ms delay, and attempt 3 gets 200. The
  // whole run therefore takes at least 0.4 s.
  Result r = HTTPSWithRetry(url("/flaky"), kAnswers, 3, 200ms)(ctx_);
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Detail, "ok (attempt 3/3)");
  EXPECT_GE(testutil::SecondsSince(t0), 0.4);  // two delays

  r = HTTPSWithRetry(url("/status/500"), kAnswers, 3, 10ms)(ctx_);
  EXPECT_EQ(r.Detail, "unexpected status 500 (3/3 attempts failed)");

  // Fewer than one attempt counts as one.
  for (int attempts : {0, -2}) {
    r = HTTPSWithRetry(url("/status/500"), kAnswers, attempts, 10ms)(ctx_);
    EXPECT_EQ(r.Detail, "unexpected status 500 (1/1 attempts failed)");
  }

  // Latency and time are the last attempt's, not the sum.
  r = HTTPSWithRetry(url("/slow-first"), 5s, 2, 0s)(ctx_);
  EXPECT_EQ(r.Detail, "ok (attempt 2/2)");
  // The first attempt alone takes at least 800 ms. Every attempt goes through Run and replaces the
  // earlier Result, so a smaller latency shows that only the second one was measured.
  EXPECT_LT(r.LatencyMS, 800);
}

TEST_F(HTTPSCheckTest, AStopDuringTheDelayEndsAtOnce) {
  auto ctx = Context::WithCancel(ctx_);
  testutil::CancelAfter stopper(ctx, 300ms);
  auto t0 = std::chrono::steady_clock::now();
  // The first attempt fails at once with status 500, so the stop at 300 ms falls into the 20 s
  // delay. The sleep then reports failure and the loop ends with one attempt made: the text keeps
  // the 500 and counts 1/3, with no mention of the stop.
  Result r = HTTPSWithRetry(url("/status/500"), 2s, 3, 20s)(ctx);
  EXPECT_EQ(r.Detail, "unexpected status 500 (1/3 attempts failed)");
  EXPECT_LT(testutil::SecondsSince(t0), 5.0);
}

TEST_F(HTTPSCheckTest, TheBodyIsNeverRead) {
  auto t0 = std::chrono::steady_clock::now();
  Result r = HTTPSWithRetry(url("/endless"), 5s, 1, 0s)(ctx_);
  EXPECT_TRUE(r.Success) << r.Detail;
  // Reading the endless body would last until the 5 s limit, so finishing within 3 s shows that
  // the reply's headers were enough.
  EXPECT_LT(testutil::SecondsSince(t0), 3.0);
}

TEST_F(HTTPSCheckTest, AnAttemptTimeOutNamesTheClientTimeOut) {
  Result r = HTTPSWithRetry(url("/hang"), 300ms, 1, 0s)(ctx_);
  EXPECT_FALSE(r.Success);
  EXPECT_THAT(r.Detail, StartsWith(fmt::format("Get \"{}\": context deadline exceeded", url("/hang"))));
  EXPECT_THAT(r.Detail, EndsWith(" (1/1 attempts failed)"));
}

// Against a peer that accepts and never answers: the detail names the
// client's time-out whenever the attempt's own limit ends it, whichever of
// the request's time-out and the attempt's context sees it first, attempt
// after attempt; a stop of the caller, or an earlier deadline of its own,
// keeps its own words.
TEST(HTTPSTimeOutTextTest, DecidedByTheLimitThatEndedTheAttempt) {
  // The silence outlasts the longest limit used below, 10 s, so the peer cannot end an attempt by
  // closing. Linger returns early once the server is stopping.
  ScriptServer silent([](int, const std::atomic<bool>& stopping) { Linger(stopping, 30'000); });
  ASSERT_TRUE(silent.ok());
  const std::string url = fmt::format("http://127.0.0.1:{}/health", silent.port());
  const std::string client_timeout =
      fmt::format("Get \"{}\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)", url);
  struct Case {
    std::string name;
    platform::Duration timeout;
    int attempts;
    // A factory and not a context, because a deadline starts to run when its context is made. A
    // shared 300 ms deadline would already have passed by the second round.
    std::function<ContextPtr()> caller;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"the limit passes, attempt after attempt", 200ms, 3, [] { return Context::Background(); },
       client_timeout + " (3/3 attempts failed)"},
      {"no time at all", 0s, 2, [] { return Context::Background(); }, client_timeout + " (2/2 attempts failed)"},
      {"a negative limit", -1s, 1, [] { return Context::Background(); }, client_timeout + " (1/1 attempts failed)"},
      {"the caller's own earlier deadline", 10s, 2,
       [] { return Context::WithTimeout(Context::Background(), 300ms); },
       fmt::format("Get \"{}\": context deadline exceeded (1/2 attempts failed)", url)},
  };
  // Which of the two limits notices the end first depends on timing, so the rows are repeated to
  // give either order a chance to show a wrong text.
  for (int round = 0; round < 3; round++) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " #" + std::to_string(round));
      // With a 200 ms limit and no deadline of the caller, the attempt's own limit ends it, so the
      // text names the client and all three attempts are made. With a limit of 10 s and a caller's
      // deadline of 300 ms, the caller's context is over first: the transport's text stays and the
      // retry loop stops at 1/2.
      Result r = HTTPSWithRetry(url, c.timeout, c.attempts, 0s)(c.caller());
      EXPECT_FALSE(r.Success);
      EXPECT_EQ(r.Detail, c.detail);
    }
  }

  // The program stops during an attempt.
  auto stopping = Context::WithCancel(Context::Background());
  // The stop comes long before the 10 s limit and leaves the caller's context done, so the attempt
  // keeps the cancellation's words and no second one is made.
  testutil::CancelAfter stopper(stopping, 300ms);
  Result r = HTTPSWithRetry(url, 10s, 2, 0s)(stopping);
  EXPECT_EQ(r.Detail, fmt::format("Get \"{}\": context canceled (1/2 attempts failed)", url));
}

// The attempt's context on a fake clock ends the attempt long before the
// request's own time-out of the real clock would.
TEST(HTTPSTimeOutTextTest, TheAttemptContextFirst) {
  ScriptServer silent([](int, const std::atomic<bool>& stopping) { Linger(stopping, 30'000); });
  ASSERT_TRUE(silent.ok());
  const std::string url = fmt::format("http://127.0.0.1:{}/", silent.port());
  // The context takes its time from this clock, which moves only through Advance. It must live
  // until the check's thread has been joined.
  platform::FakeClock clock{platform::WallTime{}};
  ContextPtr ctx = Context::Background(clock);
  Result r;
  // The check blocks until the fake clock moves, so it needs its own thread while this one moves
  // the clock. That thread writes r, which may be read only after the join.
  platform::TestThread check([&] { r = HTTPSWithRetry(url, 60s, 2, 0s)(ctx); });
  for (int attempt = 1; attempt <= 2; attempt++) {
    // The attempt's deadline timer; the peer has the connection by then.
    ASSERT_TRUE(clock.WaitForTimers(1)) << "attempt " << attempt;
    // accepted() counts over the whole life of the server, so the second attempt waits for a count
    // of 2 and cannot be satisfied by the first connection.
    ASSERT_TRUE(platform::WaitUntil([&] { return silent.accepted() >= attempt; }, "the peer's accept"));
    // This reaches the attempt's deadline of 60 s in one step, while hardly any real time has
    // passed. The attempt's context is then over although its real time is not used up, and that
    // alone must select the client time-out text.
    clock.Advance(60s);
  }
  check.join("the check");
  EXPECT_EQ(r.Detail,
            fmt::format("Get \"{}\": context deadline exceeded (Client.Timeout exceeded while awaiting headers) "
                        "(2/2 attempts failed)",
                        url));
}

TEST(HTTPSCheckTLSTest, CertificatesAreVerifiedAgainstTheCAFile) {
  testutil::TestPKI pki;
  ASSERT_TRUE(pki.ok);
  httplib::SSLServer server(pki.cert, pki.key);
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  int port = server.bind_to_any_port("127.0.0.1");
  platform::HttplibServing serving(server);
  const std::string url = fmt::format("https://127.0.0.1:{}/", port);
  ContextPtr ctx = Context::Background();

  // Without a ca_file the system's store decides, and it does not hold the CA made for this test.
  // The same server and certificate pass below once that CA is named, so trust is the only
  // difference.
  Result untrusted = HTTPSWithRetry(url, kAnswers, 1, 0s)(ctx);
  EXPECT_FALSE(untrusted.Success);
  EXPECT_THAT(untrusted.Detail, HasSubstr("tls: failed to verify certificate: "));
  Options with_ca;
  with_ca.ca_file = pki.ca_file;
  Result trusted = HTTPSWithRetry(url, kAnswers, 1, 0s, with_ca)(ctx);
  EXPECT_TRUE(trusted.Success) << trusted.Detail;
  // The name in the certificate counts too.
  Result by_name = HTTPSWithRetry(fmt::format("https://localhost:{}/", port), kAnswers, 1, 0s, with_ca)(ctx);
  EXPECT_TRUE(by_name.Success) << by_name.Detail;
}

// ---- TLS handshake ----

TEST(TLSHandshakeTest, PinnedVersionsAgainstServersOfOneVersion) {
  testutil::TestPKI pki;
  ASSERT_TRUE(pki.ok);
  testutil::TLSServer only12(pki, TLS1_2_VERSION, TLS1_2_VERSION);
  testutil::TLSServer only13(pki, TLS1_3_VERSION, TLS1_3_VERSION);
  // This server speaks nothing newer than TLS 1.0, so even the check without a pinned version
  // finds no common one; leaving the version empty allows 1.2 and 1.3 only.
  testutil::TLSServer only10(pki, TLS1_VERSION, TLS1_VERSION);
  struct Case {
    std::string name;
    testutil::TLSServer* server;
    std::string version;
    bool success;
    // A plain string in a row becomes an equality matcher. Failures match by their start because
    // the reason after it comes from the TLS library. The unpinned failure must also not contain
    // "TLS ", the label that belongs to pinned checks.
    testing::Matcher<std::string> detail;
  };
  const Case cases[] = {
      {"1.2 server, pinned 1.2", &only12, "1.2", true, "TLS 1.2: ok"},
      {"1.2 server, pinned 1.3", &only12, "1.3", false, StartsWith("TLS 1.3: tls handshake 127.0.0.1:")},
      {"1.2 server, any", &only12, "", true, "ok"},
      {"1.3 server, pinned 1.2", &only13, "1.2", false, StartsWith("TLS 1.2: tls handshake 127.0.0.1:")},
      {"1.3 server, pinned 1.3", &only13, "1.3", true, "TLS 1.3: ok"},
      {"1.3 server, any", &only13, "", true, "ok"},
      {"1.0 server, pinned 1.2", &only10, "1.2", false, StartsWith("TLS 1.2: tls handshake ")},
      {"1.0 server, pinned 1.3", &only10, "1.3", false, StartsWith("TLS 1.3: tls handshake ")},
      {"1.0 server, any", &only10, "", false, AllOf(StartsWith("tls handshake "), Not(HasSubstr("TLS ")))},
  };
  ContextPtr ctx = Context::Background();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = TLSHandshake("127.0.0.1", c.server->port(), c.version, kAnswers)(ctx);
    EXPECT_EQ(r.CheckType, fmt::format("tls-{}", c.server->port()));
    EXPECT_EQ(r.Target, fmt::format("127.0.0.1:{}", c.server->port()));
    EXPECT_EQ(r.Success, c.success) << r.Detail;
    EXPECT_THAT(r.Detail, c.detail);
    // The failure names OpenSSL's reason, not its whole error line.
    EXPECT_THAT(r.Detail, Not(HasSubstr("error:0A")));
  }
}

TEST(TLSHandshakeTest, UnsupportedVersionMakesNoConnection) {
  testutil::TestPKI pki;
  ASSERT_TRUE(pki.ok);
  testutil::TLSServer server(pki, TLS1_2_VERSION, TLS1_3_VERSION);
  Result r = TLSHandshake("127.0.0.1", server.port(), "1.1", kAnswers)(Context::Background());
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Detail, "TLS 1.1: unsupported TLS version \"1.1\"");
  // The server would complete a handshake in 1.2 or 1.3, so an accept count of zero shows that the
  // version was rejected before anything was dialled.
  EXPECT_EQ(server.accepted(), 0);
}

TEST(TLSHandshakeTest, ServerNameOnlyForNames) {
  testutil::TestPKI pki;
  ASSERT_TRUE(pki.ok);
  testutil::TLSServer server(pki, TLS1_2_VERSION, TLS1_3_VERSION);
  ContextPtr ctx = Context::Background();
  // The server name extension carries DNS names and not literal addresses, so this handshake is
  // recorded as "" and the next one as "localhost".
  EXPECT_TRUE(TLSHandshake("127.0.0.1", server.port(), "1.3", kAnswers)(ctx).Success);
  EXPECT_TRUE(TLSHandshake("localhost", server.port(), "1.2", kAnswers)(ctx).Success);
  // The server records a name after its side of the handshake, which may end
  // after the client's.
  platform::WaitUntil([&] { return server.ServerNames().size() >= 2; }, "the server's record of both names");
  // Each connection is served on a thread of its own, so the order of the
  // records is not the order of the handshakes.
  EXPECT_THAT(server.ServerNames(), testing::UnorderedElementsAre("", "localhost"));
}

TEST(TLSHandshakeTest, SilentAndClosingPeers) {
  ContextPtr ctx = Context::Background();
  ScriptServer silent([](int, auto& stop) { Linger(stop, 5000); });
  auto t0 = std::chrono::steady_clock::now();
  Result r = TLSHandshake("127.0.0.1", silent.port(), "", 400ms)(ctx);
  EXPECT_FALSE(r.Success);
  EXPECT_THAT(r.Detail, EndsWith("context deadline exceeded"));
  // The lower bound sits a little under the 400 ms limit to allow for timer rounding, and shows
  // that the check really waited. The upper one stays well under the peer's 5 s of silence, so the
  // peer's close cannot have ended it.
  EXPECT_GE(testutil::SecondsSince(t0), 0.35);
  EXPECT_LT(testutil::SecondsSince(t0), 2.0);

  // A peer that closes fails the check (EOF or a reset, as timing has it).
  ScriptServer closes([](int, auto&) {});
  Result c = TLSHandshake("127.0.0.1", closes.port(), "1.3", kAnswers)(ctx);
  EXPECT_FALSE(c.Success);
  EXPECT_THAT(c.Detail, StartsWith("TLS 1.3: tls handshake 127.0.0.1:"));
}

}  // namespace
}  // namespace checkrunner
