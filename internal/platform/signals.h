// Turning process signals (interrupt, terminate) into the cancellation of a
// context, so that a daemon shuts down through its ordinary paths instead of
// dying where it stands.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

#include <signal.h>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"

namespace platform {

// Makes a write to a pipe or socket whose reader has gone fail with EPIPE
// instead of ending the process, so that a program whose output pipe closes
// (a `| tee` stopped first) goes on and stops cleanly; a log line that
// cannot be written is dropped. Called first by every program. Children
// started through the process runner get the default action back.
void IgnoreBrokenPipe();

// While installed, each of its signals cancels its context instead of taking
// the signal's own action; repeated signals are absorbed. Stop (or the
// destructor) puts the previous actions back. At most one capture is
// installed in a process at a time.
//
// Thread safety: Context and Received may be called from any thread; Stop
// from one thread, not from the context's callbacks.
class SignalCapture {
 public:
  // Installs the capture of `signals` (SIGINT, SIGTERM, ...). The context is
  // a child of `parent`. Fails when another capture is installed or a
  // signal's action cannot be changed (nothing is left changed then).
  static Result<std::unique_ptr<SignalCapture>> Install(const ContextPtr& parent, std::initializer_list<int> signals);
  // Installs the capture of the signals that stop every program cleanly:
  // SIGINT, SIGTERM and SIGHUP (its terminal closed). A SIGHUP the program
  // was started with ignored (under nohup) stays ignored.
  static Result<std::unique_ptr<SignalCapture>> InstallStop(const ContextPtr& parent);

  ~SignalCapture();
  SignalCapture(const SignalCapture&) = delete;
  SignalCapture& operator=(const SignalCapture&) = delete;

  // Cancelled on the first captured signal (or when the parent ends).
  const ContextPtr& Context() const { return ctx_; }
  // The first captured signal; 0 while none has come.
  int Received() const { return received_.load(); }
  // Restores the previous actions and stops watching. A signal that arrives
  // afterwards acts as it did before Install. Stopping twice is harmless.
  void Stop();

 private:
  struct Private {};

 public:
  SignalCapture(Private, ContextPtr ctx);

 private:
  void watch();

  ContextPtr ctx_;
  std::atomic<int> received_{0};
  std::atomic<bool> stopping_{false};
  std::vector<std::pair<int, struct sigaction>> previous_;
  std::thread watcher_;
  bool stopped_ = false;
};

}  // namespace platform
