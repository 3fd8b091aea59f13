/*
 * Starts a child with posix_spawn, its output on one pipe, and drains that pipe on a thread of the
 * Process object. Start prepares the pipe, attributes and argument arrays, then hands the pid and
 * the read end to Adopt, which constructs the object. Wait reaps the child, joins the reader and
 * only then sets finished_, which Kill checks under the same mutex before it signals the group.
 * The remaining functions manage descriptor limits and supply signal texts and a child
 * environment.
 */
#include "internal/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "internal/platform/quote.h"
#include "internal/platform/socket.h"

extern char** environ;

namespace platform {

uint64_t RaiseOpenFileLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  if (files.rlim_cur < files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  return static_cast<uint64_t>(files.rlim_cur);
}

void ReserveDescriptors(size_t count) {
  rlimit files{};
  if (count == 0 || ::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == 0) return;
  // A million slots at most (8 MiB of the kernel's), the kernel's own
  // default bound on descriptors.
  constexpr rlim_t kMost = (rlim_t{1} << 20) - 1;
  // Descriptors count from 0, so a soft limit of 1024 ends at number 1023: a count of 5000 then
  // gives top = 1023.
  const rlim_t top = std::min({static_cast<rlim_t>(count), files.rlim_cur - 1, kMost});
  if (top > static_cast<rlim_t>(std::numeric_limits<int>::max())) return;
  // A descriptor at the top number sizes the table for it; closed at once,
  // the table stays.
  const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (base < 0) return;
  // F_DUPFD_CLOEXEC takes the lowest free number from top upwards, so a descriptor already open
  // there is not replaced, as dup2 would do.
  const int fd = ::fcntl(base, F_DUPFD_CLOEXEC, static_cast<int>(top));
  if (fd >= 0) ::close(fd);
  ::close(base);
}

namespace {

// Frees the spawn attributes and file actions on every way out of Start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // Each flag records that its init succeeded, because the destructor may destroy only what was
  // initialised.
  bool actions_ok = false;
  bool attr_ok = false;
  SpawnSetup() {
    actions_ok = posix_spawn_file_actions_init(&actions) == 0;
    attr_ok = posix_spawnattr_init(&attr) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::string SignalName(int sig) {
  const char* desc = ::sigdescr_np(sig);
  if (desc == nullptr) return fmt::format("signal {}", sig);
  std::string out(desc);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

std::vector<std::string> ToolEnvironment() {
  const char* path = ::getenv("PATH");
  // An empty PATH counts as unset and gets the default too.
  return {std::string("PATH=") + (path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"),
          "LANG=C", "LC_ALL=C"};
}

std::string ExitStatus::Text() const {
  if (signal != 0) return "signal: " + SignalName(signal);
  return fmt::format("exit status {}", code);
}

Result<std::unique_ptr<Process>> Process::Start(const std::string& program, const std::vector<std::string>& args,
                                                OutputFn on_output, const std::optional<std::vector<std::string>>& env) {
  const bool searched = program.find('/') == std::string::npos;
  auto startError = [&](int err) {
    // ENOENT means a failed search only when PATH was searched; for a program with a slash the
    // system's own error text is reported.
    if (searched && err == ENOENT) {
      return Errorf("exec: {}: executable file not found in $PATH", Quote(program));
    }
    return Errorf("fork/exec {}: {}", program, ErrnoText(err));
  };
  if (program.empty()) return Fail(Error("exec: no command"));

  int fds[2];
  // Close-on-exec, so that children started at the same time by other
  // threads never hold this pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(startError(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  SpawnSetup s;
  if (!s.actions_ok || !s.attr_ok) return Fail(startError(ENOMEM));
  int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies at 1 and 2 do not inherit close-on-exec, so they survive the exec while the
  // original pipe ends close.
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, write_end.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, write_end.get(), 2);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child's own pid its group id, which Kill relies on when it signals -pid_.
  if (rc == 0) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  // A blocked mask and ignored signals would otherwise carry over through exec from the parent.
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc != 0) return Fail(startError(rc));

  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  // argv points into the strings of owned, so owned must not change or go away before the spawn.
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> ownedEnv;
  std::vector<char*> envp;
  if (env) {
    ownedEnv = *env;
    envp.reserve(ownedEnv.size() + 1);
    for (std::string& e : ownedEnv) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  // A given but empty env yields just the terminator, hence an empty environment and not the
  // parent's.
  char** childEnv = env ? envp.data() : environ;

  pid_t pid = -1;
  rc = searched ? posix_spawnp(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), childEnv)
                : posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), childEnv);
  if (rc != 0) return Fail(startError(rc));
  // A write end left open here would keep the reader from ever seeing end of file, and Wait would
  // block in its join.
  write_end.Close();  // the child holds its own copies now
  return Adopt(pid, read_end.release(), std::move(on_output));
}

Result<std::unique_ptr<Process>> Process::Adopt(pid_t pid, int out_fd, OutputFn on_output) {
  try {
    return std::unique_ptr<Process>(new Process(pid, out_fd, std::move(on_output)));
  } catch (const std::system_error&) {
    // No reader thread: the child is killed and reaped here.
    ::kill(-pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return Fail(Error("start process: cannot start the output reader"));
  }
}

Process::Process(pid_t pid, int out_fd, OutputFn on_output) : pid_(pid) {
  // Owns the descriptor before the thread exists, so it is closed if std::thread throws; otherwise
  // the thread's closure takes it over.
  UniqueFd guard(out_fd);
  reader_ = std::thread([fd = std::move(guard), fn = std::move(on_output)]() mutable {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fd.get(), buf, sizeof(buf));
      if (n > 0) {
        // Chunks follow read boundaries, not lines. Without a callback the output is still
        // drained, so the child cannot block on a full pipe.
        if (fn) fn(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return;  // end of file: every writer has closed the pipe
    }
  });
}

Process::~Process() {
  if (!waited_) {
    // Killing first keeps Wait from blocking on a running child; Wait also joins the reader, since
    // destroying a joinable std::thread terminates the program.
    Kill();
    Wait();
  }
}

bool Process::Kill() {
  MutexLock lk(mu_);
  // Until the output is drained some member of the group still holds the
  // pipe, so the group id cannot have been given to anyone else.
  if (finished_) return false;
  return ::kill(-pid_, SIGKILL) == 0;
}

ExitStatus Process::Wait() {
  waited_ = true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  // Helpers may hold the pipe after the child itself is reaped, so this can block. It runs without
  // mu_ and before finished_ is set, which lets another thread's Kill still end them.
  if (reader_.joinable()) reader_.join();
  {
    MutexLock lk(mu_);
    finished_ = true;
  }
  ExitStatus out;
  // Returns the defaults, code -1 and signal 0, which Text writes as "exit status -1".
  if (r < 0) return out;  // not our child any more (SIGCHLD ignored): unknown
  if (WIFEXITED(st)) {
    out.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    out.signal = WTERMSIG(st);
  }
  return out;
}

}  // namespace platform
