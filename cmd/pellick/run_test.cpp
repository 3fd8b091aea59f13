// The command line, and whole runs of the built pellick binary against a
// fake tolvane on 127.0.0.1: start-up messages, the stop by signal and the
// exit status.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/pellick/run.h"
#include "internal/apiclient/faketolvane/fake_tolvane.h"
#include "internal/platform/process_testutil.h"
#include "internal/platform/wait_testutil.h"

namespace pellick {
namespace {

using namespace std::chrono_literals;
using apiclient::faketolvane::FakeTolvane;
using testing::HasSubstr;
using testing::Not;

// Covers both spellings of a flag, one or two dashes with the value after a space or an equals
// sign, and checks that help and an unknown flag leave the defaults in place.
TEST(CommandLineTest, Options) {
  struct Case {
    std::vector<std::string> args;
    platform::FlagOutcome outcome;
    std::string config;
    std::string stubs;
  };
  // The value "80, 443" comes back with its space: parsing keeps the port list as one text and
  // does not split it.
  const std::vector<Case> cases = {
      {{}, platform::FlagOutcome::Run, "configs/pellick.yaml", ""},
      {{"-config", "x.yaml", "--stub-ports=80, 443"}, platform::FlagOutcome::Run, "x.yaml", "80, 443"},
      {{"-h"}, platform::FlagOutcome::Help, "configs/pellick.yaml", ""},
      {{"-port", "1"}, platform::FlagOutcome::Bad, "configs/pellick.yaml", ""},
  };
  for (const Case& tc : cases) {
    // A fresh CommandLine for each case, so a value set by one case cannot pass for the default in
    // the next.
    CommandLine cmd;
    std::string message;
    EXPECT_EQ(parseCommandLine(tc.args, cmd, message), tc.outcome) << message;
    EXPECT_EQ(cmd.ConfigPath, tc.config);
    EXPECT_EQ(cmd.StubPorts, tc.stubs);
  }
  const std::string usage = usageText("pellick");
  EXPECT_THAT(usage, HasSubstr("  -config string\n    \tpath to pellick config file (default \"configs/pellick.yaml\")\n"));
  EXPECT_THAT(usage, HasSubstr("  -stub-ports string\n    \tTEST ONLY: comma-separated TCP ports to accept-and-close on, "
                               "standing in for the validator's real listening services in the offline end-to-end "
                               "harness (see docs/LOCAL_E2E.md)\n"));
}

// One run of the binary with its output collected.
class Child : public platform::TestProgram {
 public:
  explicit Child(const std::vector<std::string>& args) : TestProgram("pellick", PELLICK_BINARY, args) {}
};

// Gives each test an empty directory named after the process id, so test processes running side by
// side do not write over each other's configuration.
class BinaryTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir() + "pellick_cmd_test_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A configuration for tolvane at `url`; the echo service is never asked.
  std::string Config(const std::string& url) {
    const std::string path = dir_ + "/pellick.yaml";
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before a child reads it. A second call in the same test overwrites the first file.
    std::ofstream(path) << "validator_id: v1\ntolvane_url: " << url
                        << "\ntolvane_token_env: PELLICK_TEST_TOKEN_THAT_IS_NOT_SET\npoll_interval_seconds: 1\n"
                           "self_check:\n  ip_echo_urls: [http://127.0.0.1:9/]\n";
    return path;
  }
  std::string dir_;
};

TEST_F(BinaryTest, BadConfigExitsOne) {
  const std::string path = dir_ + "/bad.yaml";
  // Leaves out tolvane_url, so loading fails before any signal capture, client or agent exists.
  std::ofstream(path) << "validator_id: v1\n";
  Child child({"-config", path});
  platform::ExitStatus st = child.Wait();
  EXPECT_EQ(st.code, 1);
  EXPECT_THAT(child.Output(), HasSubstr(R"(level=ERROR msg="load config" err="tolvane_url is required")"));
}

// A terminate, or a hang-up (the terminal closed), while registration
// retries: a clean stop.
TEST_F(BinaryTest, TerminateOrHangUpWhileRegistrationRetries) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Child child({"-config", Config("http://127.0.0.1:9")});
    // This line comes from the running agent, and run installs its signal capture before that.
    // Without the wait, the signal could arrive early and kill the child by its default action.
    ASSERT_TRUE(child.WaitForOutput("registration failed, will retry"));
    child.Signal(sig);
    platform::ExitStatus st = child.Wait();
    EXPECT_EQ(st.code, 0) << st.Text();
    EXPECT_THAT(child.Output(), HasSubstr("retry_in=3s"));
    // run logs "agent stopped" for errors other than cancellation, so its absence shows that the
    // stop was taken as a clean one.
    EXPECT_THAT(child.Output(), Not(HasSubstr("agent stopped")));
  }
}

TEST_F(BinaryTest, RunsUntilInterrupted) {
  FakeTolvane tolvane;
  // In the paths below, the second v1 is the validator_id from the configuration, not the API
  // version. The 204 gives the agent no assignment, so it goes on polling.
  tolvane.Reply("POST", "/api/v1/agents/register", 200, R"({"ok":true,"poll_interval_seconds":1})");
  tolvane.Reply("POST", "/api/v1/agents/v1/heartbeat", 200, R"({"ok":true})");
  tolvane.Reply("GET", "/api/v1/agents/v1/assignment", 204);
  Child child({"-config", Config(tolvane.URL())});
  ASSERT_TRUE(child.WaitForOutput("msg=registered validator_id=v1"));
  auto polls = [&] {
    int n = 0;
    // ends_with yields a bool, which adds 1 for each assignment request and 0 for the registration
    // and heartbeats.
    for (const auto& r : tolvane.Requests()) n += r.path.ends_with("/assignment");
    return n;
  };
  // One poll could be a single call at start; the second shows that the loop repeats, about a
  // second later with the interval of 1.
  EXPECT_TRUE(platform::WaitUntil([&] { return polls() >= 2; }, "a second poll for an assignment"));
  child.Signal(SIGINT);
  platform::ExitStatus st = child.Wait();
  EXPECT_EQ(st.code, 0);
  const std::string out = child.Output();
  EXPECT_THAT(out, HasSubstr("level=WARN msg=\"agent token is not set: result/event/complete calls will be rejected by "
                             "an authenticated tolvane\" env=PELLICK_TEST_TOKEN_THAT_IS_NOT_SET"));
  // Warnings are allowed here, since the missing token causes one; errors are not.
  EXPECT_THAT(out, Not(HasSubstr("level=ERROR")));
}

}  // namespace
}  // namespace pellick
