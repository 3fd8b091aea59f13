// Whole runs of the built prober binary against a fake tolvane on 127.0.0.1:
// its start-up messages, its calls, and its exit status.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/apiclient/faketolvane/fake_tolvane.h"
#include "internal/platform/free_port_testutil.h"
#include "internal/platform/process_testutil.h"
#include "internal/platform/wait_testutil.h"

namespace {

using namespace std::chrono_literals;
using apiclient::faketolvane::FakeTolvane;
using testing::HasSubstr;
using testing::Not;

// One run of the binary, through env(1) so that the test chooses the
// environment without changing its own.
class ProberRun : public platform::TestProgram {
 public:
  // The program started is env, which in turn runs the prober with the arguments built below.
  ProberRun(const std::string& config_path, const std::vector<std::string>& env)
      : TestProgram("prober", "env", args(config_path, env)) {}

  bool WaitFor(const std::string& text) { return WaitForOutput(text); }

 private:
  // The order matters to env: its own option first, then NAME=value pairs, then the command. With
  // env {"A=1"} the list is -i, PATH=/usr/bin:/bin, A=1, the binary, -config and the path.
  static std::vector<std::string> args(const std::string& config_path, const std::vector<std::string>& env) {
    std::vector<std::string> args = {"-i", "PATH=/usr/bin:/bin"};
    args.insert(args.end(), env.begin(), env.end());
    args.insert(args.end(), {PROBER_BINARY, "-config", config_path});
    return args;
  }
};

// Holds a directory per test process and writes numbered configuration files into it; the teardown
// removes them all.
class ProberBinaryTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(testing::TempDir()) / ("prober_cmd_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& text) {
    // The counter gives prober0.yaml, prober1.yaml and so on, so one test can hold several
    // configurations at once, as the table of bad ones does.
    const std::string path = dir_ / ("prober" + std::to_string(files_++) + ".yaml");
    std::ofstream(path) << text;
    return path;
  }
  // The one-second poll interval keeps the wait for a second poll short. token_env is the name of
  // the variable, not the token itself.
  std::string config(const std::string& url, const std::string& token_env) {
    return write("site_id: site-1\ntolvane_url: " + url + "\ntolvane_token_env: " + token_env +
                 "\npoll_interval_seconds: 1\nchecks:\n  tcp_timeout_seconds: 1\n");
  }

  std::filesystem::path dir_;
  int files_ = 0;
};

TEST_F(ProberBinaryTest, RunsUntilTerminatedAndExitsZero) {
  const std::vector<int> signals = {SIGTERM, SIGINT, SIGHUP};
  // Each signal gets its own fake and its own process, so requests recorded in one round cannot
  // satisfy the next.
  for (int sig : signals) {
    SCOPED_TRACE(sig);
    FakeTolvane fake;
    fake.Reply("POST", "/api/v1/probers/register", 200, R"({"status":"registered"})");
    fake.Reply("POST", "/api/v1/probers/site-1/heartbeat", 200, R"({"ok":true})");
    // The one address has no ports, no ICMP and no TLS checks, so a poll has nothing to measure,
    // yet the test still expects its post.
    fake.Reply("GET", "/api/v1/probers/site-1/assignments", 200,
               R"([{"ip_id":3,"ip_address":"127.0.0.1","ports":[],"icmp":false,"tls_checks":null}])");
    fake.Reply("POST", "/api/v1/probers/site-1/results", 200, R"({"accepted":0,"ignored":0})");

    ProberRun run(config(fake.URL(), "HALVORN_PROBER_TEST_TOKEN"), {"HALVORN_PROBER_TEST_TOKEN=secret-1"});
    ASSERT_TRUE(run.WaitFor("level=INFO msg=registered site_id=site-1")) << run.Output();
    // The first poll's post, then a second poll a period later.
    std::vector<apiclient::faketolvane::Recorded> posts;
    ASSERT_TRUE(platform::WaitUntil(
        [&] {
          // The predicate runs repeatedly and reads the full request list each time; without the
          // clear, a single post seen twice would count as two.
          posts.clear();
          for (const auto& r : fake.Requests()) {
            if (r.path == "/api/v1/probers/site-1/results") posts.push_back(r);
          }
          return posts.size() >= 2;
        },
        "a second post of results"))
        << run.Output();
    // With nothing measured, the list of results is sent as null, not as an empty array. The index
    // is in range because the wait above asserted at least two posts.
    EXPECT_EQ(posts[0].body, R"({"results":null})");
    EXPECT_EQ(posts[0].headers.Get("Authorization"), "Bearer secret-1");
    run.Signal(sig);
    EXPECT_EQ(run.Wait().Text(), "exit status 0") << run.Output();
    EXPECT_THAT(run.Output(), Not(HasSubstr("level=ERROR")));
    // A missing token would log a warning, so this also shows that the variable was found in the
    // child's environment.
    EXPECT_THAT(run.Output(), Not(HasSubstr("level=WARN")));
  }
}

TEST_F(ProberBinaryTest, StopsCleanlyWhileRegistrationRetriesAndWarnsWithoutAToken) {
  // Nobody listens here: registration keeps failing.
  const platform::RefusedPort gone;
  // The port object stays in scope until the test ends, so it outlives every registration attempt
  // of the run.
  const std::string url = "http://127.0.0.1:" + std::to_string(gone.port());
  ProberRun run(config(url, "HALVORN_PROBER_TEST_UNSET"), {});
  // The retry line appears only once the prober is running, after the signal capture is in place,
  // so the signal below stops it cleanly in the pause between attempts.
  ASSERT_TRUE(run.WaitFor("retry_in=3s")) << run.Output();
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait().Text(), "exit status 0") << run.Output();
  const std::string out = run.Output();
  EXPECT_THAT(out, HasSubstr("level=WARN msg=\"agent token is not set: result calls will be rejected by an "
                             "authenticated tolvane\" env=HALVORN_PROBER_TEST_UNSET\n"));
  // The error text contains quotes of its own, which the logger escapes inside err="..."; hence
  // the backslash before each quote around the URL.
  EXPECT_THAT(out, HasSubstr("level=WARN msg=\"registration failed, will retry\" err=\"POST /api/v1/probers/register: "
                             "Post \\\"" + url + "/api/v1/probers/register\\\": connection refused\" retry_in=3s\n"));
  EXPECT_THAT(out, Not(HasSubstr("prober stopped")));
}

TEST_F(ProberBinaryTest, AConfigurationThatDoesNotLoadExitsOne) {
  struct Case {
    std::string name;
    std::string path;
    std::string want;
  };
  // The files are written while this table is built, before the first run. The missing file is
  // named inside the existing directory, so only the file itself is absent.
  const std::vector<Case> cases = {
      {"missing file", (dir_ / "absent.yaml").string(), "read config " + (dir_ / "absent.yaml").string()},
      {"no site", write("tolvane_url: http://127.0.0.1:1\n"), "err=\"site_id is required\""},
      {"negative poll interval", write("site_id: s\ntolvane_url: http://127.0.0.1:1\npoll_interval_seconds: -1\n"),
       ": poll_interval_seconds: -1 is out of range [1, 3600]\""},
      {"an ICMP count beyond any use", write("site_id: s\ntolvane_url: http://127.0.0.1:1\nchecks: {icmp_count: 100000}\n"),
       ": checks.icmp_count: 100000 is above 100\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // No variables are passed, so the token is unset in these runs as well.
    ProberRun run(tc.path, {});
    EXPECT_EQ(run.Wait().Text(), "exit status 1");
    const std::string out = run.Output();
    EXPECT_THAT(out, HasSubstr("level=ERROR msg=\"load config\" err="));
    EXPECT_THAT(out, HasSubstr(tc.want));
    // Exactly one newline means that the prober stopped at the load error: the token warning,
    // which would come later in start-up, is not there.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "one line: " << out;
  }
}

TEST_F(ProberBinaryTest, CommandLineHelpAndMistakes) {
  // Starts the binary directly, because ProberRun adds a -config option of its own. The output is
  // read after Wait, when the process has ended.
  auto start = [](std::vector<std::string> args, std::string& out) {
    platform::TestProgram prober("prober", PROBER_BINARY, args);
    const std::string status = prober.Wait().Text();
    out = prober.Output();
    return status;
  };
  std::string help, bad;
  EXPECT_EQ(start({"-h"}, help), "exit status 0");
  EXPECT_THAT(help, HasSubstr("  -config string\n    \tpath to prober config file (default \"configs/prober.yaml\")\n"));
  // An unknown flag exits with 2, a configuration that does not load with 1, so a caller can tell
  // them apart.
  EXPECT_EQ(start({"-bogus"}, bad), "exit status 2");
  EXPECT_THAT(bad, HasSubstr("flag provided but not defined: -bogus\n"));
}

}  // namespace
