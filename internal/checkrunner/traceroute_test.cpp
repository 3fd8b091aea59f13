#include "internal/checkrunner/traceroute.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/checkrunner/check_testutil.h"
#include "internal/platform/fake_clock.h"
#include "internal/platform/net_errors.h"
#include "internal/platform/wait_testutil.h"

namespace checkrunner {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::ContextPtr;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

TEST(HostFromTargetTest, URLsHostsAndHostPorts) {
  struct Case {
    const char* target;
    const char* host;
  };
  const Case cases[] = {
      {"https://h.example:8443/health", "h.example"},
      {"https://198.18.0.10:8443/x", "198.18.0.10"},
      {"http://user:secret@10.1.2.3/x?y=1", "10.1.2.3"},
      {"https://[2001:db8::1]:443/", "2001:db8::1"},
      {"h.example", "h.example"},
      {"10.0.0.7:80", "10.0.0.7"},
      {"host:2222", "host"},
      {"192.0.2.10", "192.0.2.10"},
      {"::1", "::1"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HostFromTarget(c.target), c.host) << c.target;
}

// Fake traceroute programs: shell scripts in a temporary directory.
class TracerouteTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "traceroute_test_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A config that runs `body` as the program, with a short poll.
  TraceConfig script(const std::string& body, platform::Duration timeout = 10s) {
    std::string path = dir_ + "/prog" + std::to_string(n_++);
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    TraceConfig cfg;
    cfg.Program = path;
    cfg.Timeout = timeout;
    cfg.PollInterval = 50ms;
    return cfg;
  }

  std::string dir_;
  int n_ = 0;
  ContextPtr ctx_ = Context::Background();
};

TEST_F(TracerouteTest, ArgumentsAreFixedAndEndWithTheDottedAddress) {
  struct Case {
    std::string target;
    int max_hops;
    std::string host;
    std::string args;
  };
  const Case cases[] = {
      {"https://198.18.0.10:8443/x", 0, "198.18.0.10", "-4 -n -q 1 -w 2 -m 30 198.18.0.10"},
      {"198.18.0.11", 5, "198.18.0.11", "-4 -n -q 1 -w 2 -m 5 198.18.0.11"},
      {"::ffff:198.18.0.12", -1, "::ffff:198.18.0.12", "-4 -n -q 1 -w 2 -m 30 198.18.0.12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    TraceConfig cfg = script(R"(printf '%s\n' "$*")");
    cfg.MaxHops = c.max_hops;
    TraceResult r = Traceroute(ctx_, c.target, cfg);
    EXPECT_EQ(r.Target, c.target);
    EXPECT_EQ(r.Host, c.host);
    EXPECT_EQ(r.Status, "completed");
    EXPECT_EQ(r.Error, "");
    EXPECT_EQ(r.Output, c.args + "\n");
  }
}

// The agent's token stands in its environment; the program never sees it.
TEST_F(TracerouteTest, TheProgramGetsNoneOfTheAgentsEnvironment) {
  ASSERT_EQ(::setenv("TOLVANE_AGENT_TOKEN", "agent-token-1234", 1), 0);
  TraceResult r = Traceroute(ctx_, "198.18.0.10", script("env"));
  ::unsetenv("TOLVANE_AGENT_TOKEN");
  EXPECT_EQ(r.Status, "completed");
  EXPECT_THAT(r.Output, Not(HasSubstr("agent-token-1234")));
  EXPECT_THAT(r.Output, HasSubstr("LC_ALL=C"));
}

TEST_F(TracerouteTest, NamesAreLookedUpForIPv4) {
  std::vector<std::string> asked;
  TraceConfig cfg = script(R"(printf '%s\n' "$*")");
  cfg.Resolver = [&](const ContextPtr& c, const std::string& host) -> platform::Result<std::vector<platform::IPAddr>> {
    asked.push_back(host);
    // The lookup has its own limit of 10 seconds.
    EXPECT_TRUE(c->Deadline().has_value());
    return std::vector<platform::IPAddr>{*platform::IPAddr::Parse("198.18.0.20"), *platform::IPAddr::Parse("198.18.0.21")};
  };
  TraceResult r = Traceroute(ctx_, "https://box.test/x", cfg);
  EXPECT_THAT(asked, testing::ElementsAre("box.test"));
  EXPECT_EQ(r.IP, "198.18.0.20");
  EXPECT_EQ(r.Output, "-4 -n -q 1 -w 2 -m 30 198.18.0.20\n");

  struct Case {
    std::string name;
    platform::IPv4Resolver resolver;
    std::string error;
  };
  const Case failures[] = {
      {"lookup fails",
       [](const ContextPtr&, const std::string&) -> platform::Result<std::vector<platform::IPAddr>> {
         return platform::Fail(platform::Error::OfKind("lookup gone.test: no such host", platform::ErrNetwork));
       },
       "dns: lookup gone.test: no such host"},
      {"no addresses",
       [](const ContextPtr&, const std::string&) { return platform::Result<std::vector<platform::IPAddr>>{}; },
       "dns: no A records"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    // Started, the program would leave a mark.
    TraceConfig f = script("touch " + dir_ + "/spawned");
    f.Resolver = c.resolver;
    TraceResult fr = Traceroute(ctx_, "gone.test", f);
    EXPECT_EQ(fr.Status, "error");
    EXPECT_EQ(fr.Error, c.error);
    EXPECT_EQ(fr.IP, "");
    EXPECT_EQ(fr.Output, "");
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/spawned"));
  }
}

TEST_F(TracerouteTest, OutcomesOfTheCommand) {
  struct Case {
    std::string body;
    std::string status;
    std::string error;
    std::string output;
  };
  const Case cases[] = {
      // One pipe for both streams keeps the order of writes.
      {"echo a; echo b >&2; echo c", "completed", "", "a\nb\nc\n"},
      {"echo partial; exit 3", "error", "exit status 3", "partial\n"},
      {"kill -9 $$", "error", "signal: killed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    TraceResult r = Traceroute(ctx_, "198.18.0.10", script(c.body));
    EXPECT_EQ(r.IP, "198.18.0.10");
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.Output, c.output);
  }

  TraceConfig missing;
  missing.Program = dir_ + "/no-such-traceroute";
  TraceResult r = Traceroute(ctx_, "198.18.0.10", missing);
  EXPECT_EQ(r.Status, "error");
  EXPECT_THAT(r.Error, StartsWith("start traceroute: "));
  EXPECT_EQ(r.Output, "");
}

TEST_F(TracerouteTest, ARunPastTheTimeOutIsKilledWithItsHelpers) {
  auto t0 = std::chrono::steady_clock::now();
  // The shell waits for its sleep, which holds the output pipe as well:
  // killing only the shell would leave the run waiting out the 30 s.
  TraceResult r = Traceroute(ctx_, "198.18.0.10", script("echo start; sleep 30", 1s));
  EXPECT_LT(testutil::SecondsSince(t0), 10.0);
  EXPECT_EQ(r.Status, "timeout");
  EXPECT_EQ(r.Error, "traceroute exceeded 1s");
  EXPECT_EQ(r.Output, "start\n");
  EXPECT_GE(r.DurationMS, 1000);
}

TEST_F(TracerouteTest, ACancelStopsTheRun) {
  auto ctx = Context::WithCancel(ctx_);
  testutil::CancelAfter stopper(ctx, 300ms);
  auto t0 = std::chrono::steady_clock::now();
  TraceResult r = Traceroute(ctx, "198.18.0.10", script("echo start; sleep 30"));
  EXPECT_LT(testutil::SecondsSince(t0), 10.0);
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Error, "cancelled: context canceled");
  EXPECT_EQ(r.Output, "start\n");
}

// A command that has already ended is reported as it ended, even when the
// time limit or a stop comes before the tick that would have seen it.
TEST_F(TracerouteTest, AnEndedCommandWinsOverTheTimerAndTheStop) {
  TraceConfig quick = script("echo done", 300ms);
  quick.PollInterval = 30s;
  TraceResult r = Traceroute(ctx_, "198.18.0.10", quick);
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Output, "done\n");

  TraceConfig failing = script("exit 1", 30s);
  failing.PollInterval = 30s;
  auto ctx = Context::WithCancel(ctx_);
  testutil::CancelAfter stopper(ctx, 300ms);
  r = Traceroute(ctx, "198.18.0.10", failing);
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Error, "exit status 1");
}

TEST_F(TracerouteTest, DefaultTimeOutOnTheContextsClock) {
  platform::FakeClock clock(platform::WallTime{} + 1000h);
  ContextPtr ctx = Context::Background(clock);
  const std::string written = dir_ + "/written";
  TraceConfig cfg = script("echo start; touch " + written + "; sleep 30", 0s);
  cfg.PollInterval = 0s;  // 5 s
  TraceResult r;
  platform::TestThread run([&] { r = Traceroute(ctx, "198.18.0.10", cfg); });
  ASSERT_TRUE(clock.WaitForTimers(2));  // the ticker and the time limit
  // Once the mark is there the line is in the pipe, which is read to its end
  // after the kill.
  ASSERT_TRUE(platform::WaitUntil([&] { return std::filesystem::exists(written); }, "the command's first line"));
  clock.Advance(89s);
  clock.Advance(1s);
  run.join("the traceroute");
  EXPECT_EQ(r.Status, "timeout");
  EXPECT_EQ(r.Error, "traceroute exceeded 1m30s");
  EXPECT_EQ(r.Output, "start\n");
  EXPECT_EQ(r.DurationMS, 90000);
}

TEST_F(TracerouteTest, BackgroundRunEndsWithNobodyReceiving) {
  auto job = StartTraceroute(ctx_, "198.18.0.10", script("echo x"));
  EXPECT_TRUE(platform::WaitUntil([&] { return job->Ready(); }, "the background traceroute's end"));
  job.reset();  // joins the finished thread

  auto received = StartTraceroute(ctx_, "198.18.0.10", script("echo y"));
  TraceResult r = received->Receive();
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.Output, "y\n");
}

}  // namespace
}  // namespace checkrunner
