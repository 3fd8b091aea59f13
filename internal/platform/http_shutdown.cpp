// The stop: the listener closes, connections still arriving end at once,
// requests being handled get their reply, and a stop that runs out of time
// drops what is still being sent.
#include <sys/epoll.h>
#include <unistd.h>

#include "internal/platform/http_engine.h"

namespace platform {

using namespace httpengine;

void HTTPServer::Engine::beginStop() {
  stopped_ = true;
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, listen_fd_, nullptr);
  {
    std::lock_guard lk(st_->mu);
    if (st_->listen_fd >= 0) ::close(st_->listen_fd);
    st_->listen_fd = -1;
  }
  listen_fd_ = -1;
  accept_paused_until_.reset();
  closeHeld({}, 0);
  closeWaiters({}, 0);
  closeArrivals();
  // Requests that are still arriving, idle connections and closing ones end
  // now; requests being handled get their reply, which ends the connection.
  for (auto& [id, c] : conns_) {
    switch (c->phase) {
      case Conn::Phase::kHead:
      case Conn::Phase::kBody:
      case Conn::Phase::kLinger:
        closeConn(*c);
        break;
      case Conn::Phase::kHandling:
      case Conn::Phase::kWriting:
        c->keep_alive = false;
        break;
      case Conn::Phase::kNew:
      case Conn::Phase::kClosed:
        break;
    }
  }
}
void HTTPServer::Engine::abortWrites() {
  aborted_ = true;
  // The stop ran out of time: replies that clients do not take are dropped,
  // streamed ones too; a handler that has sent nothing may still answer.
  for (auto& [id, c] : conns_) {
    if (c->phase != Conn::Phase::kHandling || c->streaming) closeConn(*c);
  }
}
Status HTTPServer::Shutdown(const ContextPtr& ctx) {
  std::unique_lock lk(state_->mu);
  if (!state_->stopping) {
    state_->stopping = true;
    state_->wake();
  }
  if (state_->phase == State::Phase::kNew || state_->phase == State::Phase::kBound) {
    if (state_->listen_fd >= 0) ::close(state_->listen_fd);
    state_->listen_fd = -1;
    state_->phase = State::Phase::kDone;
    return OK();
  }
  auto done = [&] { return state_->phase == State::Phase::kDone; };
  state_->cv.wait(lk, ctx->Token(), done);
  if (done()) return OK();

  // Out of time: the stop has failed, whatever is still held (a handler
  // that runs, a reply that its client does not take). Request contexts
  // end and the loop drops the replies still being sent; a handler that
  // still runs is waited for by Close or the destructor.
  Error err = ctx->Err().value_or(Error(ErrCanceled));
  state_->abort = true;
  state_->wake();
  lk.unlock();
  state_->ctx->Cancel();
  return Fail(err);
}
void HTTPServer::Close() { (void)Shutdown(Context::Background()); }

}  // namespace platform
