#include "internal/platform/process.h"
#include "internal/platform/process_testutil.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

// The slots of this process's descriptor table, as the kernel reports them.
size_t descriptorSlots() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("FDSize:")) return std::stoul(line.substr(7));
  }
  return 0;
}

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// The table is grown to hold the count at once, as far as the soft limit on
// open files allows, and nothing is left open.
TEST(ReserveDescriptorsTest, TheTableHoldsTheCountWithinTheSoftLimit) {
  RaiseOpenFileLimit();
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const size_t want = std::min<size_t>(static_cast<size_t>(files.rlim_cur) - 1, size_t{1} << 15);
  const size_t open = openDescriptors();
  ReserveDescriptors(want);
  EXPECT_GT(descriptorSlots(), want);
  ReserveDescriptors(std::numeric_limits<size_t>::max());  // past the limit and the bound: up to them
  EXPECT_GE(descriptorSlots(), std::min<size_t>(static_cast<size_t>(files.rlim_cur), size_t{1} << 20));
  EXPECT_EQ(openDescriptors(), open);
}
using testing::HasSubstr;
using testing::Not;

// Runs `sh -c script` and collects what it writes.
struct ShellRun {
  std::mutex mu;
  std::string out;
  std::unique_ptr<Process> proc;

  explicit ShellRun(const std::string& script, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-c", script, "sh"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = Process::Start("sh", args, [this](std::string_view chunk) {
      std::lock_guard lk(mu);
      out.append(chunk);
    });
    if (p) proc = std::move(*p);
  }
  std::string Output() {
    std::lock_guard lk(mu);
    return out;
  }
};

TEST(ProcessTest, ExitOutcomesAndTheirTexts) {
  struct Case {
    std::string script;
    std::string text;
    bool success;
    std::string output;
  };
  const Case cases[] = {
      {"echo a; echo b >&2; echo c", "exit status 0", true, "a\nb\nc\n"},
      {"echo kept; exit 3", "exit status 3", false, "kept\n"},
      {"kill -9 $$", "signal: killed", false, ""},
      {"kill -TERM $$", "signal: terminated", false, ""},
      // Standard input is empty, never the test's own.
      {"cat; echo done", "exit status 0", true, "done\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ShellRun r(c.script);
    ASSERT_NE(r.proc, nullptr);
    ExitStatus st = WaitProcess(*r.proc, "the shell");
    EXPECT_EQ(st.Text(), c.text);
    EXPECT_EQ(st.Success(), c.success);
    EXPECT_EQ(r.Output(), c.output);
  }
}

TEST(ProcessTest, ArgumentsArePassedWithoutAShell) {
  ShellRun r("printf '%s|' \"$@\"", {"-m", "a b", "$(id)", ";echo x"});
  ASSERT_NE(r.proc, nullptr);
  EXPECT_TRUE(WaitProcess(*r.proc, "the shell").Success());
  EXPECT_EQ(r.Output(), "-m|a b|$(id)|;echo x|");
}

// A tool's child sees the tool environment and nothing else of the parent's;
// without one a child inherits the whole environment.
TEST(ProcessTest, AToolSeesOnlyItsOwnEnvironment) {
  ASSERT_EQ(::setenv("HALVORN_PROCESS_TEST_SECRET", "agent-token-1234", 1), 0);
  std::mutex mu;
  auto run = [&](const std::optional<std::vector<std::string>>& env) {
    std::string out;
    auto p = Process::Start(
        "sh", {"-c", "env"},
        [&](std::string_view chunk) {
          std::lock_guard lk(mu);
          out.append(chunk);
        },
        env);
    EXPECT_TRUE(p) << p.error().text();
    if (p) {
      EXPECT_TRUE(WaitProcess(**p, "the child").Success());
    }
    std::lock_guard lk(mu);
    return out;
  };
  const std::string tool = "\n" + run(ToolEnvironment());
  EXPECT_THAT(tool, Not(HasSubstr("HALVORN_PROCESS_TEST_SECRET"))) << tool;
  EXPECT_THAT(tool, Not(HasSubstr("agent-token-1234"))) << tool;
  EXPECT_THAT(tool, HasSubstr("\nLC_ALL=C\n")) << tool;
  EXPECT_THAT(tool, HasSubstr(std::string("\nPATH=") + ::getenv("PATH") + "\n")) << tool;
  EXPECT_THAT(run(std::nullopt), HasSubstr("HALVORN_PROCESS_TEST_SECRET=agent-token-1234\n"));
  ::unsetenv("HALVORN_PROCESS_TEST_SECRET");
}

// The tests' own start (StartTestProcess) fails as Process::Start does.
TEST(ProcessTest, StartFailures) {
  using StartFn = Result<std::unique_ptr<Process>> (*)(const std::string&, const std::vector<std::string>&,
                                                       Process::OutputFn, const std::optional<std::vector<std::string>>&);
  for (StartFn start : {StartFn{&Process::Start}, StartFn{&StartTestProcess}}) {
    auto missing = start("halvorn-no-such-program", {}, {}, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "exec: \"halvorn-no-such-program\": executable file not found in $PATH");
    auto path = start("/nonexistent/prog", {}, {}, std::nullopt);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text(), "fork/exec /nonexistent/prog: no such file or directory");
    auto notExecutable = start("/dev/null", {}, {}, std::nullopt);
    ASSERT_FALSE(notExecutable);
    EXPECT_EQ(notExecutable.error().text(), "fork/exec /dev/null: permission denied");
  }
}

// A test's child ends with the thread that started it, as it would with a
// test program killed on its time-out: nothing of the test keeps running.
TEST(ProcessTest, ATestChildEndsWithTheThreadThatStartedIt) {
  std::unique_ptr<Process> child;
  TestThread starter([&] {
    auto p = StartTestProcess("sleep", {"300"}, {});
    ASSERT_TRUE(p) << p.error().text();
    child = std::move(*p);
  });
  starter.join("the thread that starts the child");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(WaitProcess(*child, "the child of an ended thread").Text(), "signal: killed");
}

TEST(ProcessTest, KillEndsTheWholeGroupAndTheOutputReachesItsEnd) {
  // The shell's helper (sleep) holds the pipe open too: killing only the
  // shell would leave Wait blocked on the pipe for the helper's 30 s.
  ShellRun r("echo start; sleep 30 & wait");
  ASSERT_NE(r.proc, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return !r.Output().empty(); }, "the shell's first line"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(r.proc->Kill());
  ExitStatus st = WaitProcess(*r.proc, "the shell");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(st.Text(), "signal: killed");
  EXPECT_EQ(r.Output(), "start\n");
  // Once reaped and drained, the group is gone: no kill is sent.
  EXPECT_FALSE(r.proc->Kill());
}

TEST(ProcessTest, DroppingAnUnwaitedProcessKillsAndReapsIt) {
  pid_t pid = 0;
  {
    ShellRun r("sleep 30");
    ASSERT_NE(r.proc, nullptr);
    pid = r.proc->Pid();
  }
  // Reaped: it is no child of ours any more.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessTest, SignalNames) {
  EXPECT_EQ(SignalName(SIGKILL), "killed");
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGSEGV), "segmentation fault");
  EXPECT_THAT(SignalName(SIGRTMIN + 3), HasSubstr("signal"));
  EXPECT_EQ((ExitStatus{-1, SIGHUP}).Text(), "signal: hangup");
}

}  // namespace
}  // namespace platform
