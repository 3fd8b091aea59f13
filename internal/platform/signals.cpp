#include "internal/platform/signals.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform {

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

namespace {

// The self-pipe between the signal handler and the watcher thread. It is
// made once and never closed, so a handler still running on another thread
// while a capture stops never writes into a descriptor that was reused.
// Byte 0 asks the watcher to stop; any other byte is a signal number.
std::once_flag pipeOnce;
int pipeRead = -1;
int pipeWrite = -1;
int pipeErr = 0;

// Whether the handler forwards signals; one capture at a time.
std::atomic<bool> forwarding{false};
Mutex installMu;
bool installed GUARDED_BY(installMu) = false;

void makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    pipeErr = errno;
    return;
  }
  pipeRead = fds[0];
  pipeWrite = fds[1];
}

extern "C" void onSignal(int sig) {
  const int saved = errno;
  if (forwarding.load()) {
    unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(pipeWrite, &b, 1);
  }
  errno = saved;
}

void drainPipe() {
  unsigned char buf[64];
  while (::read(pipeRead, buf, sizeof(buf)) > 0) {
  }
}

}  // namespace

SignalCapture::SignalCapture(Private, ContextPtr ctx) : ctx_(std::move(ctx)) {}

Result<std::unique_ptr<SignalCapture>> SignalCapture::Install(const ContextPtr& parent,
                                                              std::initializer_list<int> signals) {
  std::call_once(pipeOnce, makePipe);
  if (pipeRead < 0) return Fail(Errorf("signal capture: pipe: {}", std::strerror(pipeErr)));
  MutexLock lk(installMu);
  if (installed) return Fail(Error("signal capture: already installed"));

  auto cap = std::make_unique<SignalCapture>(Private{}, Context::WithCancel(parent));
  drainPipe();  // bytes left by an earlier capture belong to it
  forwarding.store(true);
  for (int sig : signals) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction old {};
    if (::sigaction(sig, &sa, &old) != 0) {
      const int err = errno;
      for (auto it = cap->previous_.rbegin(); it != cap->previous_.rend(); ++it) ::sigaction(it->first, &it->second, nullptr);
      forwarding.store(false);
      cap->stopped_ = true;  // nothing to stop: no watcher, actions restored
      return Fail(Errorf("signal capture: sigaction {}: {}", sig, std::strerror(err)));
    }
    cap->previous_.emplace_back(sig, old);
  }
  cap->watcher_ = std::thread([c = cap.get()] { c->watch(); });
  installed = true;
  return cap;
}

Result<std::unique_ptr<SignalCapture>> SignalCapture::InstallStop(const ContextPtr& parent) {
  struct sigaction hup {};
  if (::sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler == SIG_IGN) return Install(parent, {SIGINT, SIGTERM});
  return Install(parent, {SIGINT, SIGTERM, SIGHUP});
}

SignalCapture::~SignalCapture() { Stop(); }

void SignalCapture::Stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto it = previous_.rbegin(); it != previous_.rend(); ++it) ::sigaction(it->first, &it->second, nullptr);
  forwarding.store(false);
  // The flag covers a full pipe, where the byte cannot be written: the
  // watcher then has bytes to read, wakes, and sees the flag.
  stopping_.store(true);
  unsigned char stop = 0;
  while (::write(pipeWrite, &stop, 1) < 0 && errno == EINTR) {
  }
  if (watcher_.joinable()) watcher_.join();
  MutexLock lk(installMu);
  installed = false;
}

void SignalCapture::watch() {
  while (!stopping_.load()) {
    pollfd p{pipeRead, POLLIN, 0};
    int n = ::poll(&p, 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    unsigned char buf[64];
    ssize_t got = ::read(pipeRead, buf, sizeof(buf));
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    for (ssize_t i = 0; i < got; i++) {
      if (buf[i] == 0) return;
      int expected = 0;
      received_.compare_exchange_strong(expected, buf[i]);
      ctx_->Cancel();
    }
  }
}

}  // namespace platform
