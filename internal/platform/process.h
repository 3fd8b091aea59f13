// Child processes: started without a shell in a process group of their own,
// their standard output and standard error collected through one pipe (so
// the order of writes is kept), killed as a group and always reaped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/errors.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"

namespace platform {

// Raises this process's soft limit on open files to its hard limit (the soft
// one is often 1,024, the hard one far more): every connection a server holds
// takes a descriptor, and its connection cap is meant to be reachable.
// Returns the soft limit in force afterwards; 0 when it cannot be read.
uint64_t RaiseOpenFileLimit();

// Grows this process's descriptor table now to hold descriptors numbered up
// to `count` (within the soft limit on open files). The kernel grows the
// table by doubling as descriptors are taken, and in a process with threads
// each growth waits for every CPU to pass a quiescent point, milliseconds in
// which no thread of the process can take a descriptor: a server that meets
// that while a crowd arrives stalls each time. At most about a million (the
// kernel's default bound). Best effort: nothing happens where the table
// cannot grow.
void ReserveDescriptors(size_t count);

// How a child process ended.
struct ExitStatus {
  int code = -1;   // the exit code; -1 when a signal ended it
  int signal = 0;  // the signal that ended it; 0 when it exited
  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 3", "signal: killed".
  std::string Text() const;
};

// The name of a signal as exit texts write it: "killed", "terminated",
// "interrupt", "hangup", "aborted", "segmentation fault", "broken pipe";
// "signal 40" for one without a name.
std::string SignalName(int sig);

// The environment of a system tool run as a child: the parent's PATH (or a
// default one) and the C locale, so that its output reads as its parser
// expects. Nothing else of the parent's reaches it, its secrets least of all.
std::vector<std::string> ToolEnvironment();

class Process {
 public:
  // Called from the reader thread with each chunk the child writes.
  using OutputFn = std::function<void(std::string_view chunk)>;

  // Starts `program` with `args` (argv[0] is the program). A program without
  // a "/" is searched on PATH. Standard input is /dev/null; standard output
  // and standard error are one pipe, read by a thread of the process object.
  // The child gets default signal actions, an empty signal mask and its own
  // process group. Fails with `exec: "<program>": executable file not found
  // in $PATH` or `fork/exec <program>: <cause>`. The child's environment is
  // the parent's whole one, or exactly `env` ("NAME=value" entries) when
  // given.
  static Result<std::unique_ptr<Process>> Start(const std::string& program, const std::vector<std::string>& args,
                                                OutputFn on_output,
                                                const std::optional<std::vector<std::string>>& env = std::nullopt);

  // Takes over a child started by other means (a test's helper that needs
  // what posix_spawn cannot do): `pid` leads a process group of its own and
  // `out_fd` is the read end of the pipe its output goes to, owned from here
  // on. Fails only when the reader thread cannot start; the child is then
  // killed and reaped.
  static Result<std::unique_ptr<Process>> Adopt(pid_t pid, int out_fd, OutputFn on_output);

  // Kills and reaps a child that was never waited for.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // Sends SIGKILL to the child's whole process group, so that helpers it
  // started (and that hold the output pipe) go too. False when the group is
  // gone or the kill failed. Safe to call from any thread, also during Wait.
  bool Kill();

  // Waits for the child to end and for its output to reach end of file, and
  // reaps it. Call it once, from one thread.
  ExitStatus Wait();

 private:
  Process(pid_t pid, int out_fd, OutputFn on_output);

  const pid_t pid_;
  std::thread reader_;
  Mutex mu_;
  bool finished_ GUARDED_BY(mu_) = false;  // reaped and the output drained
  bool waited_ = false;    // Wait has been called
};

}  // namespace platform
