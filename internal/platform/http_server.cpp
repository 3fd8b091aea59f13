// The server's life and the event loop's turn. The rest of the loop lives in
// http_listener.cpp, http_conn.cpp, http_budget.cpp and http_shutdown.cpp;
// the states of a connection are written down in http_engine.h.
#include "internal/platform/http_server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <tuple>

#include "internal/platform/duration.h"
#include "internal/platform/http_engine.h"
#include "internal/platform/process.h"
#include "internal/platform/net_errors.h"

namespace platform {

using namespace httpengine;

namespace httpengine {

Error timeoutError() { return Error::OfKind("i/o timeout", ErrNetwork); }

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace httpengine

void HTTPServer::State::wake() const {
  uint64_t one = 1;
  (void)!::write(wake_fd, &one, sizeof(one));
}

HTTPServer::State::~State() {
  if (wake_fd >= 0) ::close(wake_fd);
  if (listen_fd >= 0) ::close(listen_fd);
}

HTTPServer::Engine::~Engine() {
  closeHeld({}, 0);
  closeWaiters({}, 0);
  closeArrivals();
  pool_.shutdown();
  if (ep_ >= 0) ::close(ep_);
  if (flood_ep_ >= 0) ::close(flood_ep_);
  if (stranger_ep_ >= 0) ::close(stranger_ep_);
}

// One turn: what workers handed over (streamed bytes, finished handlers),
// the stop, the timers that are due, the listener, then a wait for the
// sockets until the next timer.
Status HTTPServer::Engine::run() {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) return Fail(Errorf("http: epoll: {}", errnoText(errno)));
  // Made now, not when descriptors run out: that is no moment to start a
  // thread.
  if (opts().error_log) accept_log_ = std::make_unique<ClientLog>(opts().error_log);
  {
    std::lock_guard lk(st_->mu);
    listen_fd_ = st_->listen_fd;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenerID;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, listen_fd_, &ev);
  ev.data.u64 = kWakeID;
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, st_->wake_fd, &ev);
  // Room in the descriptor table for every connection the caps let the
  // server hold (open, held for flooders, waiting for a head, arrived and
  // not yet taken in), grown now rather than a doubling at a time while a
  // crowd arrives.
  ReserveDescriptors(std::min(opts().max_connections, std::numeric_limits<size_t>::max() / 8) * 4 + 256);
  // The sets of flooders' and of strangers' sockets, watched within the
  // loop's own; without one (it could not be made) their sockets stay with
  // the rest.
  auto nestedSet = [this](uint64_t id) {
    int fd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event nev{};
    nev.events = EPOLLIN;
    nev.data.u64 = id;
    if (fd >= 0 && ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &nev) != 0) {
      ::close(fd);
      fd = -1;
    }
    return fd;
  };
  flood_ep_ = nestedSet(kFloodSetID);
  stranger_ep_ = nestedSet(kStrangerSetID);

  // Many ready sockets are looked at per turn, few are worked on: a burst
  // of ready connections is worked through in small turns, so that finished
  // handlers, due timers and new connections are seen between them, and the
  // sockets of clients that hold few connections go first, so that a new
  // request does not wait for a crowd's turns to come round. The sockets
  // left are ready again at the next wait (level-triggered).
  std::vector<epoll_event> events(loop().events_looked_at);
  std::vector<std::pair<size_t, Conn*>> ready;
  ready.reserve(loop().events_looked_at);
  std::vector<Conn*> first_reads;  // the turn's new connections with their first request
  std::vector<epoll_event> flood_events(std::max<size_t>(loop().events_per_turn, 1));
  std::vector<epoll_event> stranger_events(std::max<size_t>(loop().strangers_looked_at, 1));
  std::vector<std::pair<size_t, Conn*>> strangers;
  strangers.reserve(stranger_events.size());
  // Puts the `worked` sockets of `among` that a turn works on first: the
  // first few in the kernel's order, so that every ready socket comes up in
  // time, then those of the clients holding the fewest connections, and
  // among clients that hold as many a connection that has had no answer yet
  // (a new request) before those that have had some.
  auto choose = [this](std::vector<std::pair<size_t, Conn*>>& among, size_t worked) {
    if (among.size() <= worked) return;
    auto byFew = [](const std::pair<size_t, Conn*>& a, const std::pair<size_t, Conn*>& b) {
      auto key = [](const std::pair<size_t, Conn*>& e) {
        return std::tuple(e.second->client ? e.second->client->conns : 0, e.second->served > 0, e.first);
      };
      return key(a) < key(b);
    };
    const auto rest = among.begin() + static_cast<std::ptrdiff_t>(std::min(worked, loop().events_in_order));
    std::partial_sort(rest, among.begin() + static_cast<std::ptrdiff_t>(worked), among.end(), byFew);
  };
  for (;;) {
    bool stopping, abort;
    size_t in_flight;
    {
      std::lock_guard lk(st_->mu);
      stopping = st_->stopping;
      abort = st_->abort;
      in_flight = st_->in_flight;
    }
    takeHandedOver();
    if ((stopping || accept_error_) && !stopped_) beginStop();
    if (abort && !aborted_) abortWrites();

    // A bounded number of due timers per turn; the rest are still due when
    // the wait below comes, so it does not wait.
    auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < loop().timers_per_turn && !timers_.empty() && timers_.begin()->first <= now; i++) {
      Conn& c = *conns_.at(timers_.begin()->second);
      clearTimer(c);
      onTimeout(c);
    }
    closeHeld(now, loop().timers_per_turn);
    closeWaiters(now, loop().timers_per_turn);
    resumeAccepting();
    for (uint64_t id : dead_) conns_.erase(id);
    dead_.clear();
    if (stopped_ && conns_.empty() && in_flight == 0) break;

    // The share of deferred connections and flooders' sockets comes at most
    // once a flood_pace: between shares the flooders' set does not wake the
    // loop, which waits for other work (or the next share) instead of
    // spinning on theirs.
    const bool flood_due = now >= next_flood_turn_;
    watchFloodSet(flood_due);
    int timeout = -1;
    std::optional<SteadyTime> next;
    if (waiterEvents()) timeout = 0;
    // Arrivals still to be taken in (while the connections are all busy,
    // accepting waits, see pauseAccepting, and a connection that ends or
    // reads a head again resumes it above).
    if (taking() && arrivals() > 0) timeout = 0;
    if (!deferred_.empty() || !flood_watched_) {
      if (flood_due) {
        timeout = 0;
      } else if (timeout != 0) {
        next = next_flood_turn_;
      }
    }
    if (!timers_.empty() && (!next || timers_.begin()->first < *next)) next = timers_.begin()->first;
    if (!held_.empty() && (!next || held_.front().until < *next)) next = held_.front().until;
    if (!waiters_.empty()) {
      const auto until = AddCapped(waiters_.begin()->second.since, opts().read_timeout);
      if (!next || until < *next) next = until;
    }
    if (accept_paused_until_ && (!next || *accept_paused_until_ < *next)) next = accept_paused_until_;
    if (next) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      if (timeout != 0) timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
    }
    int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) return Fail(Errorf("http: epoll_wait: {}", errnoText(errno)));
    ready.clear();
    bool flooders_ready = false;
    bool strangers_ready = false;
    for (int i = 0; i < n; i++) {
      const uint64_t id = events[i].data.u64;
      if (id == kListenerID) {
        continue;  // accepted below, every turn
      } else if (id == kFloodSetID) {
        flooders_ready = true;
      } else if (id == kStrangerSetID) {
        strangers_ready = true;
      } else if (id == kWakeID) {
        uint64_t count;
        (void)!::read(st_->wake_fd, &count, sizeof(count));
      } else if ((id & kWaiterBit) != 0) {
        noteWaiterEvent(id & ~kWaiterBit, events[i].events);
      } else if (Conn* c = live(id)) {
        ready.emplace_back(static_cast<size_t>(i), c);
      }
    }
    // A new connection's first request is read in the turn it shows up, as
    // one that is there at accept is (and within the same bound): a client
    // that connects and then sends is not left waiting behind a crowd's
    // pipelined requests, and a crowd of such connections does not pile up
    // unread (a connection whose first request waits unread is never closed
    // for room, so that pile would hold the connection cap). Strangers'
    // come up in their own set, strangers_per_turn a turn, those of clients
    // that hold the fewest first, so that their pile is read within a few
    // turns.
    auto firstRequest = [this](const Conn& c) {
      return c.phase == Conn::Phase::kHead && c.served == 0 && !c.reader.Started() &&
             c.client->conns <= loop().few_connections;
    };
    const auto firsts_end = std::stable_partition(
        ready.begin(), ready.end(), [&](const std::pair<size_t, Conn*>& e) { return firstRequest(*e.second); });
    const size_t firsts =
        std::min(static_cast<size_t>(firsts_end - ready.begin()), loop().accepts_per_turn);
    first_reads.clear();
    for (size_t i = 0; i < firsts; i++) first_reads.push_back(ready[i].second);
    ready.erase(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(firsts));
    // The turn's sockets of known clients, and its share of strangers'.
    // (Requests that the server answers itself are bounded per connection
    // and turn, see answers_per_turn, so that a turn stays short however
    // many a crowd pipelines.)
    const size_t worked = std::min(ready.size(), loop().events_per_turn);
    choose(ready, worked);
    strangers.clear();
    if (strangers_ready) {
      const int m = ::epoll_wait(stranger_ep_, stranger_events.data(), static_cast<int>(stranger_events.size()), 0);
      for (int i = 0; i < m; i++) {
        if (Conn* c = live(stranger_events[i].data.u64)) strangers.emplace_back(static_cast<size_t>(i), c);
      }
    }
    const size_t strangers_worked = std::min(strangers.size(), std::max<size_t>(loop().strangers_per_turn, 1));
    choose(strangers, strangers_worked);
    // The turn's share of reading for each socket it works on; a connection
    // with more to send is ready again in the next turn.
    turn_quota_ = std::clamp<size_t>(loop().read_per_turn / std::max<size_t>(worked + strangers_worked, 1),
                                     loop().min_read_per_turn, loop().read_per_turn);
    accepts_left_ = std::max<size_t>(loop().accepts_per_turn, 1);
    // Connections that pipeline the server's own answers, and flooders, get
    // a quarter of a turn's sockets whatever the rest, in a turn at most
    // every flood_pace: a turn that they fill would keep every new request
    // waiting, and a loop that spun on their requests would be busy whenever
    // a new one came.
    const auto turn_start = std::chrono::steady_clock::now();
    const size_t flood_share = turn_start >= next_flood_turn_ ? std::max<size_t>(loop().events_per_turn / 4, 1) : 0;
    flood_left_ = flood_share;
    // Not watched, the flooders' set is looked at when its share is due.
    if (flood_share > 0 && !flood_watched_) flooders_ready = true;
    room_closes_left_ = loop().room_closes_per_turn;
    // New connections first, every turn, not only when the listener's turn
    // comes up behind a burst of others (and those that arrived before and
    // are still to be taken in).
    if (taking() && (n > 0 || arrivals() > 0)) accept();
    // Then waiting newcomers whose bytes came, known clients' first: what is
    // left waits for the next turn (their events come once, edge-triggered).
    for (size_t looked = 0; waiterEvents() && looked < std::max<size_t>(loop().waiters_per_turn, 1); looked++) {
      auto& from = waiter_events_known_.empty() ? waiter_events_ : waiter_events_known_;
      const uint64_t id = from.front();
      from.pop_front();
      onWaiter(id);
      takeHandedOverIfAny();
    }
    for (Conn* c : first_reads) {
      // An earlier socket of this turn may have closed this one.
      if (Conn* l = live(c->id)) readSocket(*l, loop().accept_read);
      takeHandedOverIfAny();
    }
    resumeDeferred();
    for (size_t i = 0; i < worked; i++) {
      const size_t at = ready[i].first;
      // An earlier socket of this turn may have closed this one.
      if (Conn* c = live(events[at].data.u64)) onEvent(*c, events[at].events);
      // A reply that a worker finished meanwhile goes out now, not once
      // the rest of the turn is done.
      takeHandedOverIfAny();
    }
    // Strangers' sockets after the known clients': a stranger's first
    // request is read as one at accept is.
    for (size_t i = 0; i < strangers_worked; i++) {
      const size_t at = strangers[i].first;
      if (Conn* c = live(stranger_events[at].data.u64)) {
        if (firstRequest(*c)) {
          readSocket(*c, loop().accept_read);
        } else {
          onEvent(*c, stranger_events[at].events);
        }
      }
      takeHandedOverIfAny();
    }
    if (flooders_ready && flood_left_ > 0) {
      const size_t take = std::min(flood_left_, flood_events.size());
      const int m = ::epoll_wait(flood_ep_, flood_events.data(), static_cast<int>(take), 0);
      if (m > 0) flood_left_ -= static_cast<size_t>(m);
      for (int i = 0; i < m; i++) {
        if (Conn* c = live(flood_events[i].data.u64)) onEvent(*c, flood_events[i].events);
        takeHandedOverIfAny();
      }
    }
    if (flood_left_ < flood_share) next_flood_turn_ = AddCapped(turn_start, loop().flood_pace);
    takeHandedOverIfAny();
    for (uint64_t id : dead_) conns_.erase(id);
    dead_.clear();
#ifdef HALVORN_CHECK_INVARIANTS
    checkInvariants();
#endif
    st_->stat_connections = open_;
    st_->stat_buffered = head_bytes_ + body_bytes_;
    st_->stat_waiting = waiters_.size();
    st_->stat_turns++;
  }
  pool_.shutdown();
  if (accept_error_) return Fail(*accept_error_);
  return OK();
}

void HTTPServer::Engine::resumeDeferred() {
  const uint64_t turn = st_->stat_turns.load(std::memory_order_relaxed);
  // Half the turn's share, the rest for flooders' ready sockets. Of those
  // waiting at the start: one deferred in this very turn (after its answers
  // at accept) waits for the next, not for the next step here.
  const size_t most = (flood_left_ + 1) / 2;
  const size_t waiting = deferred_.size();
  size_t resumed = 0;
  for (size_t i = 0; i < waiting && resumed < most; i++) {
    const uint64_t id = deferred_.front();
    deferred_.pop_front();
    Conn* c = live(id);
    if (c == nullptr) continue;
    if (c->answered_turn == turn) {
      deferred_.push_back(id);
      continue;
    }
    resumed++;
    c->deferred = false;
    if (c->phase != Conn::Phase::kHead) continue;
    setEvents(*c, EPOLLIN);
    advance(*c);
  }
  flood_left_ -= resumed;
}

void HTTPServer::Engine::watchFloodSet(bool on) {
  if (flood_ep_ < 0 || on == flood_watched_) return;
  epoll_event ev{};
  ev.events = on ? static_cast<uint32_t>(EPOLLIN) : 0u;
  ev.data.u64 = kFloodSetID;
  if (::epoll_ctl(ep_, EPOLL_CTL_MOD, flood_ep_, &ev) == 0) flood_watched_ = on;
}

HTTPServer::Engine::Conn* HTTPServer::Engine::live(uint64_t id) {
  auto it = conns_.find(id);
  return it != conns_.end() && !it->second->closed() ? it->second.get() : nullptr;
}

void HTTPServer::Engine::takeHandedOver() {
  std::vector<State::Finished> finished;
  std::vector<uint64_t> stream_ready;
  {
    std::lock_guard lk(st_->mu);
    finished.swap(st_->finished);
    stream_ready.swap(st_->stream_ready);
    st_->handed.store(false, std::memory_order_relaxed);
  }
  for (uint64_t id : stream_ready) {
    if (Conn* c = live(id); c && c->stream) pullStream(*c);
  }
  for (auto& f : finished) {
    if (Conn* c = live(f.conn)) finish(*c, f);
  }
}

HTTPServer::HTTPServer(Handler handler, HTTPServerOptions options) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->opts = std::move(options);
  ContextPtr base = state_->opts.base_context ? state_->opts.base_context : Context::Background();
  state_->ctx = Context::WithCancel(base);
  state_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const size_t streams = state_->opts.max_streams > 0 ? state_->opts.max_streams
                                                      : std::max<size_t>(state_->opts.max_workers / 2, 1);
  const size_t per_client = state_->opts.max_streams_per_client > 0 ? state_->opts.max_streams_per_client
                                                                    : std::max<size_t>(streams / 8, 1);
  state_->streams = std::make_shared<StreamSlots>(streams, per_client);
  engine_ = std::make_unique<Engine>(state_);
}

HTTPServer::~HTTPServer() {
  Close();
  state_->ctx->Cancel();
}

Status HTTPServer::Serve() {
  std::shared_ptr<State> st = state_;
  {
    std::lock_guard lk(st->mu);
    if (st->stopping) return Fail(Error(ErrServerClosed));
    if (st->phase == State::Phase::kNew) return Fail(Error("http: Serve called before Listen"));
    if (st->phase != State::Phase::kBound) return Fail(Error("http: Serve called twice"));
    st->phase = State::Phase::kServing;
  }
  Status served = engine_->run();
  std::lock_guard lk(st->mu);
  st->phase = State::Phase::kDone;
  bool stopping = st->stopping;
  // Notified under the lock: once a waiter sees kDone it may destroy the
  // server, so nothing here may touch it after the lock is released.
  st->cv.notify_all();
  if (!served) return served;
  if (stopping) return Fail(Error(ErrServerClosed));
  return Fail(Errorf("accept tcp {}: listener closed", st->addr));
}

Status HTTPServer::ListenAndServe(std::string_view addr) {
  PLATFORM_RETURN_IF_ERROR(Listen(addr));
  return Serve();
}

HTTPServer::Stats HTTPServer::GetStats() const {
  return Stats{state_->stat_connections.load(), state_->stat_buffered.load(), state_->stat_turns.load(),
               state_->stat_waiting.load()};
}

}  // namespace platform
