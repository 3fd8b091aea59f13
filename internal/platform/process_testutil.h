// Test helpers: bounded waits on a child process (platform::Process), and a
// program run by a test with its output collected.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/mutex.h"
#include "internal/platform/process.h"
#include "internal/platform/quote.h"
#include "internal/platform/socket.h"
#include "internal/platform/thread_annotations.h"
#include "internal/platform/wait_testutil.h"

extern "C" char** environ;

namespace platform {

// Starts `program` with `args` (argv[0] is the program; one without a "/"
// is searched on PATH) as Process::Start does: standard input /dev/null,
// standard output and error to `out_fd` and `err_fd`, a process group of
// its own, default signal actions, an empty signal mask, the environment
// `env` or the parent's whole one. Unlike it, the kernel kills the child
// (SIGKILL) as soon as the thread that started it ends, so that a test
// program killed on CTest's time-out, or aborted by a wait that ran out,
// leaves no tolvane or quessel serving on. Start children from the test's
// own thread, then: one started by a helper thread dies with that thread.
inline Result<pid_t> SpawnTestChild(const std::string& program, const std::vector<std::string>& args,
                                    const std::optional<std::vector<std::string>>& env, int out_fd, int err_fd) {
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    path.clear();
    const char* search = std::getenv("PATH");
    std::string_view dirs = search != nullptr && *search != '\0' ? search : "/usr/local/bin:/usr/bin:/bin";
    while (path.empty()) {
      const size_t colon = dirs.find(':');
      const std::string_view dir = dirs.substr(0, colon);
      const std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) path = candidate;
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
    if (path.empty()) return Fail(Errorf("exec: {}: executable file not found in $PATH", Quote(program)));
  }
  // Everything the child needs is made here: between fork and exec it may
  // only make async-signal-safe calls (other threads may hold the
  // allocator's locks).
  std::vector<std::string> owned{program};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> ownedEnv = env.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (std::string& e : ownedEnv) envp.push_back(e.data());
  envp.push_back(nullptr);
  char** childEnv = env ? envp.data() : environ;
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int report[2];  // the child's errno when exec fails; end of file once it ran
  if (devnull < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    const int err = errno;
    if (devnull >= 0) ::close(devnull);
    return Fail(Errorf("fork/exec {}: {}", program, ErrnoText(err)));
  }

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    int err = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
    // The parent may have ended before the line above took effect; then
    // nothing would kill this child any more.
    if (err == 0 && ::getppid() != parent) ::_exit(127);
    if (err == 0 && ::setpgid(0, 0) != 0) err = errno;
    if (err == 0 && (::dup2(devnull, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0)) err = errno;
    if (err == 0) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // SIGKILL's and the like's fail
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(path.c_str(), argv.data(), childEnv);
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  const int forkErr = errno;
  ::close(devnull);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return Fail(Errorf("fork/exec {}: {}", program, ErrnoText(forkErr)));
  }
  // Here too, so that the group exists before the parent can signal it;
  // once the child has run exec this fails, harmlessly.
  (void)::setpgid(pid, pid);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return Fail(Errorf("fork/exec {}: {}", program, ErrnoText(err)));
  }
  return pid;
}

// Process::Start for tests: the same child, killed when the thread that
// started it ends (see SpawnTestChild).
inline Result<std::unique_ptr<Process>> StartTestProcess(
    const std::string& program, const std::vector<std::string>& args, Process::OutputFn on_output,
    const std::optional<std::vector<std::string>>& env = std::nullopt) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Errorf("fork/exec {}: {}", program, ErrnoText(errno)));
  auto pid = SpawnTestChild(program, args, env, fds[1], fds[1]);
  ::close(fds[1]);  // the child holds its own copies now
  if (!pid) {
    ::close(fds[0]);
    return Fail(pid.error());
  }
  return Process::Adopt(*pid, fds[0], std::move(on_output));
}

// Waits for `p` to end as Process::Wait does, at most `bound`: past it the
// child's process group is killed (the wait then returns "signal: killed")
// and the test fails naming `what`.
inline ExitStatus WaitProcess(Process& p, std::string_view what, std::chrono::nanoseconds bound = kTestWaitBound,
                              std::source_location where = std::source_location::current()) {
  std::promise<void> ended;
  std::atomic<bool> killed{false};
  // Process::Wait blocks with no time-out of its own, so a second thread
  // kills the child once the bound has passed; Kill is safe during Wait.
  TestThread watchdog([&p, &killed, bound, f = ended.get_future()] {
    if (f.wait_for(bound) != std::future_status::ready) killed = p.Kill();
  });
  ExitStatus st = p.Wait();
  ended.set_value();
  watchdog.join("the watchdog of a child's wait");
  const bool late = killed.load();
  if (late) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
        << what << " did not end within " << BoundText(bound) << "; killed";
  }
  return st;
}

// A program run by a test (see StartTestProcess) with its standard output
// and error collected; waits on it are bounded. `what` names the program in the
// messages of a wait that runs out. The destructor kills a program that was
// never waited for.
class TestProgram {
 public:
  TestProgram(std::string what, const std::string& program, const std::vector<std::string>& args,
              const std::optional<std::vector<std::string>>& env = std::nullopt)
      : what_(std::move(what)) {
    auto p = StartTestProcess(
        program, args,
        [this](std::string_view chunk) {
          MutexLock lk(mu_);
          out_.append(chunk);
          cv_.NotifyAll();
        },
        env);
    EXPECT_TRUE(p) << what_ << ": " << (p ? "" : p.error().text());
    if (p) proc_ = std::move(*p);
  }
  TestProgram(const TestProgram&) = delete;
  TestProgram& operator=(const TestProgram&) = delete;

  bool started() const { return proc_ != nullptr; }
  pid_t Pid() const { return proc_ ? proc_->Pid() : -1; }

  // Waits until the output holds `text`, at most `bound`; false, with a test
  // failure that shows the output so far, when it never did.
  bool WaitForOutput(std::string_view text, std::chrono::nanoseconds bound = kTestWaitBound,
                     std::source_location where = std::source_location::current()) {
    MutexLock lk(mu_);
    if (cv_.WaitFor(mu_, bound, [&]() REQUIRES(mu_) { return out_.find(text) != std::string::npos; })) return true;
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
        << what_ << " did not write \"" << text << "\" within " << BoundText(bound) << "; its output:\n"
        << out_;
    return false;
  }

  std::string Output() {
    MutexLock lk(mu_);
    return out_;
  }

  // Sends `sig` to the program; false, failing the test, when it could not
  // be sent.
  bool Signal(int sig) {
    const bool sent = proc_ && ::kill(proc_->Pid(), sig) == 0;
    EXPECT_TRUE(sent) << "signal " << sig << " to " << what_;
    return sent;
  }

  // Waits for the program's end (see WaitProcess).
  ExitStatus Wait(std::chrono::nanoseconds bound = kTestWaitBound,
                  std::source_location where = std::source_location::current()) {
    if (!proc_) return ExitStatus{};
    return WaitProcess(*proc_, what_, bound, where);
  }

 private:
  std::string what_;
  Mutex mu_;
  CondVar cv_;
  std::string out_ GUARDED_BY(mu_);
  std::unique_ptr<Process> proc_;
};

}  // namespace platform
