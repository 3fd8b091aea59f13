// Inside HTTPServer: the event loop, the connections it serves and the
// shares of the budget and of the connection cap that their clients hold.
//
// The loop lives in five files by concern: http_server.cpp (the loop's
// turn, the server's life), http_listener.cpp (listening, accepting, the
// connection caps), http_conn.cpp (a connection's states: reading requests,
// handing them to workers, writing replies), http_budget.cpp (the budget of
// buffered bytes and the clients' shares of it) and http_shutdown.cpp (the
// stop).
//
// ---- A connection's states --------------------------------------------------
//
// A connection is in exactly one state. Engine::enter is the one place that
// moves it: it keeps the connection's charge on the budget, its place among
// its client's heads and bodies, and its time limit in step with the state
// it enters, so that every way out of a state leaves nothing set behind.
// Each state makes progress on the bytes it holds or waits for the socket or
// a timer; none loops.
//
//  state      waits for                         moves on
//  ---------  --------------------------------  ------------------------------------------------
//  kHead      readable; timer: the head's       a whole head: admission refuses it, or it is
//             deadline, one for the whole       OPTIONS * (answered by the server) -> kWriting;
//             head from when the connection     admitted without a body -> kHandling, with
//             was ready for it (accepted, or    one -> kBody. A malformed or oversized head ->
//             its last reply sent); on a kept-  kWriting (its error, then close). Timer with
//             alive connection with nothing     nothing yet -> closed, with part of a head ->
//             yet, the idle time-out from when  kWriting (400). End of stream -> closed. Evicted
//             the client took the last reply    for room (the connection cap, the heads' share
//             out of the send buffer (looked    of the budget) -> closed. Stop -> closed.
//             at every kDrainLook)
//  kBody      readable; timer: the body's       the whole body -> kHandling; a broken framing ->
//             deadline (the read time-out from  kWriting (400, close); past the limit ->
//             the whole head, or the length at  kHandling (the handler finds it too large).
//             the minimum rate when longer),
//             and the end of its rate window
//                                               Deadline, or slower than the minimum rate ->
//                                               kHandling (the handler finds an i/o time-out).
//                                               End of stream -> closed. Evicted for a client
//                                               that holds less -> kWriting (503, close).
//                                               Stop -> closed.
//  kHandling  its handler's end on a worker;    the handler's end -> kWriting (its reply, or the
//             room on the socket while          rest of its stream). Streamed bytes -> sent as
//             streamed bytes wait; a hang-up;   the socket takes them. The client shuts its
//             timer: the write time-out while   sending side -> stays (no request follows; the
//             streamed bytes wait               reply closes the connection). Hang-up, error,
//                                               write time-out -> closed (the request's context
//                                               ends). Stop -> its reply closes the connection;
//                                               a stop out of time -> closed when it streams.
//  kWriting   room on the socket; timer: the    all sent -> kHead (kept alive: bytes sent behind
//             write time-out since the last     the request are parsed at once) or kLinger; a
//             progress                          stream that could not end as framed -> reset.
//                                               Error, time-out, a stop out of time -> closed
//                                               (reset when an HTTP/1.0 reply is cut short).
//  kLinger    readable (bytes dropped); timer:  end of stream, error, timer -> closed; a stop
//             kLinger                           with nothing more from the client -> closed.
//  kClosed    nothing: the descriptor is closed and the connection dropped at the end of
//             the loop's turn.
#pragma once

#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/platform/client_log.h"
#include "internal/platform/http_reply_stream.h"
#include "internal/platform/http_server.h"
#include "internal/platform/http_wire.h"
#include "internal/platform/http_worker_pool.h"
#include "internal/platform/thread_annotations.h"

namespace platform {

using SteadyTime = std::chrono::steady_clock::time_point;

namespace httpengine {

// Deep enough for a crowd that dials all at once: a handshake the kernel
// drops for want of room is tried again a second later. (The kernel caps
// it at net.core.somaxconn.)
inline constexpr int kListenBacklog = 4096;
// Bytes taken from the socket per read call.
inline constexpr size_t kReadChunk = 16 << 10;
// After a reply that ends its connection the server stops sending and reads
// (and drops) whatever the client still sends for up to this long, so that
// closing does not reset the connection before the client has read the
// reply.
inline constexpr auto kLinger = std::chrono::seconds(1);
// How long accepting pauses when the process runs out of descriptors.
inline constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// While accepting keeps failing, how often the log is told how many times.
inline constexpr auto kAcceptFailureEvery = std::chrono::seconds(10);
// A chunked body's reservation on the budget grows by this much at a time.
inline constexpr size_t kChunkedStep = size_t{64} << 10;
// The window over which a body must keep to the minimum rate.
inline constexpr auto kBodyRateWindow = std::chrono::seconds(5);
// How often a kept-alive connection looks whether the client has taken the
// last reply out of the socket's send buffer (the idle time-out counts from
// then): a fifth of the idle time-out, within these bounds.
inline constexpr auto kDrainLookMin = std::chrono::milliseconds(10);
inline constexpr auto kDrainLookMax = std::chrono::seconds(1);
inline constexpr uint64_t kListenerID = 0;
inline constexpr uint64_t kWakeID = 1;
// The set of flooders' sockets, watched within the loop's own set.
inline constexpr uint64_t kFloodSetID = UINT64_MAX;
// The set of strangers' sockets (clients with no request admitted, see
// HTTPLoopPolicy), watched likewise.
inline constexpr uint64_t kStrangerSetID = UINT64_MAX - 1;
// Newcomers waiting past the cap for their whole first head (see
// Engine::wait) are watched with this bit set on their number; connections'
// numbers never reach it.
inline constexpr uint64_t kWaiterBit = uint64_t{1} << 62;
// How much of a waiting newcomer's first bytes is looked at for the end of
// its head: a head that long is taken as it is.
inline constexpr size_t kWaiterPeek = 4 << 10;

Error timeoutError();

std::string errnoText(int err);

// What the loop keeps of so many clients at most (keyed by ClientKey), the
// least recently touched forgotten first; every step O(1).
template <typename V>
class RecentClients {
 public:
  // The value of `key`, the most recent from now; made when new, and then
  // the least recent goes past `most` (at least 1). `fresh` tells which.
  V& touch(const std::string& key, size_t most, bool* fresh = nullptr) {
    auto [it, made] = map_.try_emplace(key);
    if (made) {
      order_.push_front(it->first);
      it->second.place = order_.begin();
      if (map_.size() > std::max<size_t>(most, 1)) {
        map_.erase(order_.back());
        order_.pop_back();
      }
    } else {
      order_.splice(order_.begin(), order_, it->second.place);
    }
    if (fresh != nullptr) *fresh = made;
    return it->second.value;
  }
  // Without a look at the table while it is empty (no hash of the key).
  const V* find(const std::string& key) const {
    if (map_.empty()) return nullptr;
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.value;
  }
  void erase(const std::string& key) {
    if (map_.empty()) return;
    auto it = map_.find(key);
    if (it == map_.end()) return;
    order_.erase(it->second.place);
    map_.erase(it);
  }
  size_t size() const { return map_.size(); }

 private:
  struct Entry {
    V value{};
    std::list<std::string>::iterator place;  // in order_
  };
  std::unordered_map<std::string, Entry> map_;
  std::list<std::string> order_;  // the most recent first
};

}  // namespace httpengine

struct HTTPServer::State {
  Handler handler;
  HTTPServerOptions opts;
  ContextPtr ctx;    // parent of every request context; cancelled when a shut-down gives up
  std::shared_ptr<StreamSlots> streams;  // the replies streaming at once
  int wake_fd = -1;  // wakes the event loop: a stop, a finished handler, streamed bytes

  // A handler's reply, handed from its worker to the event loop.
  struct Finished {
    uint64_t conn = 0;
    ResponseWriter w;
    bool close = false;     // the connection ends after the reply (a failed handler, an unfinished stream)
    bool broken = false;    // the streamed reply could not be finished: the connection is reset after it
    bool streamed = false;  // the reply went out as a stream: the rest of it waits on the connection's stream
  };

  std::mutex mu;
  std::condition_variable_any cv;
  enum class Phase { kNew, kBound, kServing, kDone };
  Phase phase GUARDED_BY(mu) = Phase::kNew;
  bool stopping GUARDED_BY(mu) = false;
  bool abort GUARDED_BY(mu) = false;  // the stop ran out of time
  std::string addr GUARDED_BY(mu);  // the listen address as given
  int listen_fd = -1;               // guarded by mu until Serve runs, then the loop's
  size_t in_flight GUARDED_BY(mu) = 0;  // requests handed to workers and not finished
  std::vector<Finished> finished GUARDED_BY(mu);
  std::vector<uint64_t> stream_ready GUARDED_BY(mu);  // connections whose reply stream has news
  // Set (under mu) when `finished` or `stream_ready` got something, so that
  // the loop can look between two sockets of a turn without the lock.
  std::atomic<bool> handed{false};
  // Published by the event loop at the end of each turn.
  std::atomic<size_t> stat_connections{0};
  std::atomic<size_t> stat_buffered{0};
  std::atomic<size_t> stat_waiting{0};
  std::atomic<uint64_t> stat_turns{0};

  void wake() const;
  ~State();
};

// The event loop: one thread (Serve's) accepts, reads requests, writes
// replies and keeps every time limit for all connections; only complete
// requests go to the worker pool. A connection that is idle, slow or
// half-sent costs a descriptor and its buffers, never a worker.
class HTTPServer::Engine {
 public:
  explicit Engine(std::shared_ptr<State> st) : st_(std::move(st)), pool_(st_->opts.max_workers) {}
  ~Engine();

  // Serves until the server stops and every connection has ended. Returns an
  // error when accepting failed for good.
  Status run();

 private:
  struct Client;

  struct Conn {
    // kNew only until accept puts the connection into kHead.
    enum class Phase { kNew, kHead, kBody, kHandling, kWriting, kLinger, kClosed };
    uint64_t id = 0;
    int fd = -1;
    std::string remote;
    Client* client = nullptr;
    Phase phase = Phase::kNew;
    bool closed() const { return phase == Phase::kClosed; }
    // When the connection became ready for the request it reads (accepted,
    // or its last reply sent): the head's and the request's deadline count
    // from here, and its client's oldest heads go first.
    SteadyTime since{};
    // The loop's turn that accepted it: a connection is never closed to
    // make room in the turn that took it in.
    uint64_t accepted_turn = 0;
    std::string in;  // bytes read and not yet taken by a request
    httpwire::RequestReader reader;
    size_t served = 0;  // replies sent
    // The turn of its last answer from the server itself, and how many it
    // had in that turn; whether requests it holds wait for a later turn.
    uint64_t answered_turn = 0;
    size_t answered = 0;
    bool deferred = false;
    // In flood_conns_: its client floods (see HTTPLoopPolicy::flood_answers).
    bool flood_listed = false;
    // The set its socket is watched in: the loop's own (its client is
    // known), the strangers' (stranger_ep_) or the flooders' (flood_ep_).
    enum class Watched { kLoop, kStrangers, kFlooders };
    Watched watched = Watched::kLoop;

    // The request being read or handled.
    std::shared_ptr<Request> req;
    bool head_method = false;
    bool keep_alive = true;
    bool http10 = false;
    int64_t declared = 0;  // the declared length; -1 chunked
    ContextPtr ctx;
    // The body's rate window: its end, and the bytes read from the socket
    // for the body in all and before the window began.
    SteadyTime window_end{};
    // The body's own deadline, from when its head was whole: the read
    // time-out, or longer for a body that needs longer at the minimum rate.
    SteadyTime body_deadline{};
    size_t body_in = 0;
    size_t window_start_bytes = 0;
    // Bytes of the shared budget: reserved for the body of the admitted
    // request (until its reply), and charged in all (what the connection
    // holds, at least the reservation), as head or body bytes of its client.
    enum class Charge { kHead, kArriving, kBody };
    size_t reserved = 0;
    size_t charged = 0;
    Charge charged_as = Charge::kBody;
    // The client shut down its sending side while its request ran: no
    // further request follows, but the reply still goes out.
    bool half_closed = false;

    std::string out;  // the reply being written
    size_t out_pos = 0;
    bool close_after = false;
    // Answers of the server's own to pipelined requests were sent with
    // MSG_MORE: the kernel holds them to go out with the next ones, in as
    // few segments as they fill, until a plain send or a push.
    bool corked = false;
    // The reply of the running handler, once it streams.
    std::shared_ptr<ReplyStream> stream;
    bool streaming = false;  // bytes of it have been taken
    // The reply cannot end as its framing says (a stream cut short): once
    // what was handed over is out, the connection is reset, not closed, so
    // that the client cannot take the rest for a whole reply.
    bool broken = false;
    // Kept alive after a reply whose last bytes are still in the socket's
    // send buffer: the idle time-out counts from when the client has taken
    // them. What the buffer held at the last look, and when the client last
    // took some of it.
    bool draining = false;
    size_t outq = 0;
    SteadyTime drained_progress{};

    uint32_t events = 0;
    bool has_timer = false;
    std::multimap<SteadyTime, uint64_t>::iterator timer;
  };

  // What one client address holds.
  struct Client {
    std::string key;
    size_t conns = 0;       // open connections
    size_t lingering = 0;   // of those, lingering after their last reply
    size_t head_bytes = 0;  // budget charged by its connections reading a head
    size_t body_bytes = 0;  // budget charged by its other connections (bodies, reserved or arriving)
    size_t arriving = 0;    // of those, by connections whose body still arrives
    // Its connections reading a head, and those reading a body, oldest first.
    std::set<std::pair<SteadyTime, uint64_t>> heads;
    std::set<std::pair<SteadyTime, uint64_t>> bodies;
  };

  // Clients ordered by one of their counts, the largest first; a client
  // whose count is 0 is not in it.
  class Ranking {
   public:
    void update(Client* c, size_t before, size_t after);
    // Clients from the largest count down, while `f` returns false; the
    // client `f` accepted, or nullptr.
    template <typename F>
    Client* find(F f) const {
      for (const auto& [n, c] : set_) {
        if (f(*c, n)) return c;
      }
      return nullptr;
    }

   private:
    std::set<std::pair<size_t, Client*>, std::greater<>> set_;
  };

  const HTTPServerOptions& opts() const { return st_->opts; }
  const HTTPLoopPolicy& loop() const { return st_->opts.loop; }
  // The connection `id` unless it is gone or closed.
  Conn* live(uint64_t id);
  // Streamed bytes and finished handlers that workers handed over.
  void takeHandedOver();
  // The same, when there is any: between two sockets or two newcomers of a
  // turn, so that a reply goes out as soon as its handler is done.
  void takeHandedOverIfAny() {
    if (st_->handed.load(std::memory_order_acquire)) takeHandedOver();
  }

  // ---- States (http_conn.cpp) ----
  // Moves `c` to `phase`: its charge, its client's lists and its timer.
  void enter(Conn& c, Conn::Phase phase);
  void setEvents(Conn& c, uint32_t events);
  void clearTimer(Conn& c);
  void setTimerAt(Conn& c, SteadyTime when);
  void setTimer(Conn& c, Duration after);
  void onEvent(Conn& c, uint32_t ev);
  void onTimeout(Conn& c);
  // Reads what the socket holds, at most `quota` bytes: into the request
  // buffer while a request arrives, into nothing while lingering.
  void readSocket(Conn& c, size_t quota);
  // Parses what the request buffer holds: progress, or a wait for bytes.
  void advance(Conn& c);
  void startRequest(Conn& c);
  void feedBody(Conn& c);
  // The body's deadline: the request's, or the end of its rate window.
  void bodyTimer(Conn& c);
  void dispatch(Conn& c, Result<std::string> body);
  static void runHandler(const std::shared_ptr<State>& st, uint64_t id, const std::shared_ptr<Request>& req,
                         const std::shared_ptr<ReplyStream>& stream);
  // Takes the next piece the handler's stream has queued once the one
  // before is out, and sends what the socket takes; closes the connection
  // when the stream failed.
  void pullStream(Conn& c);
  // The events watched while a handler runs: a hang-up, and the socket's
  // room while streamed bytes wait.
  void handlingEvents(Conn& c);
  void finish(Conn& c, State::Finished& f);
  void replyError(Conn& c, int status, std::string_view text);
  // Sends what an admitter wrote for a request it refused (or the server's
  // own answer to a request that no handler sees: OPTIONS *).
  void refuse(Conn& c, const ResponseWriter& w);
  // With `more`, the bytes are held back by the kernel for what follows at
  // once (see Conn::corked); pushed at the latest once nextRequest stops.
  void startWrite(Conn& c, std::string bytes, bool close, bool more = false);
  void flush(Conn& c, bool more = false);
  void nextRequest(Conn& c);
  // Goes on with the requests of up to events_per_turn deferred connections.
  void resumeDeferred();
  void linger(Conn& c);
  // On a kept-alive connection waiting for its next request: whether the
  // last reply still waits in the socket's send buffer (then the timer looks
  // again soon).
  bool stillDraining(Conn& c);
  void closeConn(Conn& c);
  // Closes with a reset (SO_LINGER 0): the client sees an error instead of
  // an end that could pass for a whole reply.
  void resetConn(Conn& c);

  // ---- Budget and shares (http_budget.cpp) ----
  // Runs `change` on `cl` and keeps the rankings in step with it.
  template <typename F>
  void changeClient(Client& cl, F&& change);
  // Brings the connection's charge on the budget up to date.
  void recharge(Conn& c);
  // Reserves `bytes` of the bodies' budget for the body of `c`'s request,
  // evicting arriving bodies of clients that hold more; false when they do
  // not fit.
  bool reserve(Conn& c, size_t bytes);
  // Room for one more read into a head of `c`: closes the oldest heads of
  // the clients that hold the most head bytes. False when `c` itself went,
  // or when this turn may close no more (the read waits for the next turn).
  bool roomForHead(Conn& c);
  // After a read: a client over its share of head bytes loses its oldest
  // heads. False when `c` itself went, or when this turn may close no more
  // (the client's next read goes on with it).
  bool headShare(Conn& c);
  // The oldest of `among` but `except`; with `holding`, the oldest that
  // holds bytes of the budget.
  Conn* oldest(const std::set<std::pair<SteadyTime, uint64_t>>& among, const Conn* except, bool holding);
  // Bytes of the budget not charged to anyone.
  size_t headRoom() const;
  size_t headShareBytes() const;
  size_t bodyBudget() const;
  size_t bodyShareBytes() const;
  // Aborts with a message when the budget's books disagree with the
  // connections: head_bytes_ and body_bytes_ are the sums of what the
  // connections reading a head, and all others, are charged; each client's
  // counts are the sums over its connections; heads_ holds exactly the
  // connections reading a head. Run at the end of every loop turn in builds
  // with HALVORN_CHECK_INVARIANTS (the sanitized ones); it costs a walk over
  // every connection.
  void checkInvariants() const;

  // ---- Listener and caps (http_listener.cpp) ----
  // Takes new connections out of the kernel's queue (first come first
  // served) into the server's own queue of arrivals, up to accepts_per_turn,
  // then takes arrivals in (takeArrivals).
  void accept();
  // Takes in up to arrivals_per_turn arrivals of known clients, then up to
  // strangers_per_turn of strangers', while there is room for them (or a
  // flooder's newcomer to hold, or a newcomer to wait for its head). What is
  // left waits for a later turn.
  void takeArrivals();
  // How many arrivals the server's queue holds at most: max_connections.
  size_t arrivalsMost() const;
  size_t arrivals() const { return arrivals_known_.size() + arrivals_.size(); }
  // Closes every arrival (a stop).
  void closeArrivals();
  // The head to close for room past the connection cap: of the clients that
  // hold the most connections (with a head to give up; `fresh`, the
  // connection just accepted, does not count) and at least as many as
  // `fresh`'s, the oldest head of all that roomRank lets go first, else the
  // oldest it lets go last; when those have none, the same among the clients
  // that hold fewer. nullptr when there is none.
  Conn* roomVictim(const Conn* fresh);
  // Past the connection cap with `fresh` just accepted: closes the head
  // roomVictim names (`spare`, when it named it just before the accept).
  // False when `fresh` is to be refused instead.
  bool makeRoom(Conn& fresh, uint64_t spare = 0);
  // Closes a connection that lingers after its last reply, for room past
  // the connection cap: one that sends nothing more if there is one; false
  // when none lingers.
  bool closeLingering();
  // How readily a head is closed to make room: never one taken in this turn,
  // nor a new connection whose first request waits on its socket unread;
  // first one with nothing waiting (idle between requests, or a head part-
  // way); last a kept-alive connection with its next request waiting.
  enum class RoomRank { kNever, kLast, kFirst };
  RoomRank roomRank(const Conn& c) const;
  // Whether a connection past the cap could make room (some connection
  // reads a head).
  bool anyHead() const { return !heads_.empty(); }
  void pauseAccepting(bool full);
  void resumeAccepting();
  // Watches the listener while accepting goes on and the queue of arrivals
  // has room.
  void watchListener();
  // Accepting failed for want of descriptors or memory (`err`), or a
  // connection was accepted after such failures. One episode in the error
  // log: a line when it starts, saying what to do, a count at most every
  // kAcceptFailureEvery while it lasts, a line when it ends. The lines are
  // written by a thread of their own (accept_log_): the loop only hands them
  // over.
  void acceptFailed(int err);
  void acceptRecovered();
  // A client that floods the server with requests it answers itself (see
  // HTTPLoopPolicy::flood_answers): what it earned lately.
  struct Flooder {
    SteadyTime start{};                      // the window's beginning
    size_t answers = 0;                      // the server's own answers since
    SteadyTime until{};                      // it floods until then
  };
  // After an answer of the server's own on `c`: counts it for its client,
  // and lists `c` among the flooders' connections when its client floods.
  void noteAnswered(Conn& c, bool piled);
  // How many answers of the server's own `c` may have in this turn.
  size_t answersThisTurn(const Conn& c) const;
  // After an admitted request on `c`: its client does not flood.
  void noteAdmitted(Conn& c);
  // Moves `c`'s socket into the set `to`: a flooder's sockets are worked on
  // in a turn's flood share and a stranger's in the strangers' share, so
  // that they neither fill the loop's turns nor the events a wait brings.
  void watchIn(Conn& c, Conn::Watched to);
  int setOf(Conn::Watched w) const;
  // Whether a request of client `key` was admitted (see known_).
  bool known(const std::string& key) const;
  // Where a new connection of client `key` is watched.
  Conn::Watched setFor(const std::string& key) const;
  bool flooding(const std::string& key, SteadyTime now) const;
  // Closes a connection of a flooding client for room past the connection
  // cap; false when none is at hand.
  bool closeFlooder();
  // Holds a flooding client's newcomer past the connection cap: open,
  // unread and unwatched until flood_window has passed, so that its client
  // waits on it rather than dialing again at once (a flood closed at once
  // is back in the listen queue at once, ahead of everyone else's
  // connections). At most max_connections are held, the oldest closed first.
  void hold(int fd, SteadyTime now);
  // Resets the connection held longest.
  void dropOldestHeld();
  // Closes the held connections whose time is up, at most `most`; all of
  // them when `most` is 0.
  void closeHeld(SteadyTime now, size_t most);
  // Past the connection cap, a newcomer whose first request head has not
  // all come yet waits for it, open, with its bytes left on its socket:
  // room is made for a whole head only. A client that never finishes its
  // head then closes nobody else's connection (at the cap every newcomer
  // would close the oldest head, whose client would dial again, and the
  // churn would keep every newcomer waiting behind it in the listen
  // queue). It is taken in as any newcomer is when its head is whole, or
  // when there is room again and more bytes come; it is closed when the
  // client hangs up, when the read time-out from its accept has passed, or
  // for a newer one when max_connections wait (the oldest first), and when
  // descriptors run short once held flooders are gone. A client with
  // max_connections_per_client waiting has its next newcomer closed at once.
  void wait(int fd, std::string ip, int port, std::string key, SteadyTime since);
  // What a waiting newcomer's socket holds: a whole head, or so long a one
  // that it is taken as it is; part of one; or the client is gone.
  enum class Peeked { kWhole, kPart, kGone };
  Peeked peekHead(int fd);
  // An event of waiter `id`: queued for onWaiter once, however many come.
  void noteWaiterEvent(uint64_t id, uint32_t events);
  // Bytes came to waiter `id` (or its client hung up): takes it in, or
  // closes it, or lets it wait on.
  void onWaiter(uint64_t id);
  // Closes the waiter that has waited longest.
  void dropOldestWaiter();
  // Forgets waiter `id` (its descriptor closed or taken in).
  void forgetWaiter(uint64_t id);
  // Closes the waiters whose read time-out has passed, at most `most`; all
  // of them when `most` is 0.
  void closeWaiters(SteadyTime now, size_t most);
  // Sets up a new connection on `fd` from client `key`, accepted at `since`
  // (already in the loop's set when `watched`), and sees to the caps: too
  // many from its client or no room to be made, its answer is 503.
  void take(int fd, const std::string& ip, int port, std::string key, SteadyTime since, bool watched,
            uint64_t spare);
  // Lets the flooders' set wake the loop, or not.
  void watchFloodSet(bool on);
  // Whether the listener is open and not paused.
  bool accepting() const { return !stopped_ && !accept_full_ && !accept_paused_until_; }
  // Arrivals can be taken in: not stopped and not full of busy connections
  // (a pause for descriptors only stops taking new ones out of the kernel's
  // queue: arrivals hold theirs).
  bool taking() const { return !stopped_ && !accept_full_; }

  // ---- Shut-down (http_shutdown.cpp) ----
  void beginStop();
  void abortWrites();

  std::shared_ptr<State> st_;
  WorkerPool pool_;
  int ep_ = -1;
  int flood_ep_ = -1;
  int stranger_ep_ = -1;
  int listen_fd_ = -1;
  uint64_t next_id_ = 2;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::vector<uint64_t> dead_;
  // Connections whose buffered requests wait for a later turn, first come
  // first served.
  std::deque<uint64_t> deferred_;
  // What is left of this turn's share for connections that pipeline the
  // server's own answers: deferred ones and flooders' ready sockets.
  size_t flood_left_ = 0;
  // The next share is not before then; meanwhile the flooders' set is not
  // watched (see watchFloodSet).
  SteadyTime next_flood_turn_{};
  bool flood_watched_ = true;
  // Connections that linger after their last reply, oldest first.
  std::set<uint64_t> lingering_;
  std::multimap<SteadyTime, uint64_t> timers_;
  std::optional<SteadyTime> accept_paused_until_;
  bool accept_full_ = false;  // accepting waits for a connection to end or to read a head
  bool listener_watched_ = true;
  bool stopped_ = false;
  bool aborted_ = false;
  std::optional<Error> accept_error_;
  std::unique_ptr<ClientLog> accept_log_;  // with an error log, made as the loop starts
  bool accept_failing_ = false;
  SteadyTime accept_failing_since_{};
  SteadyTime accept_failure_told_{};
  uint64_t accept_failures_ = 0;
  size_t open_ = 0;   // connections not closed
  // Of those, the connections reading a head, oldest first.
  std::set<std::pair<SteadyTime, uint64_t>> heads_;
  // What is left of this turn's work: the bytes one ready connection may
  // read, accepts, and heads that may be closed to make room.
  size_t turn_quota_ = opts().loop.read_per_turn;
  size_t accepts_left_ = opts().loop.accepts_per_turn;
  size_t room_closes_left_ = opts().loop.room_closes_per_turn;
  std::unordered_map<std::string, Client> clients_;
  // Clients answered by the server itself lately (see
  // HTTPLoopPolicy::flood_clients_per_connection); connections of flooding
  // clients, first listed first.
  httpengine::RecentClients<Flooder> flooders_;
  std::deque<uint64_t> flood_conns_;
  // Clients that had a request admitted (see
  // HTTPLoopPolicy::known_clients_per_connection).
  struct Known {};
  httpengine::RecentClients<Known> known_;
  // Flooders' newcomers held past the cap (see hold), the oldest first.
  struct Held {
    int fd;
    SteadyTime until;
  };
  std::deque<Held> held_;
  // Newcomers waiting past the cap for their whole head (see wait), by
  // number: the oldest first, and the first whose time is up.
  struct Waiter {
    int fd;
    std::string ip;
    int port;
    std::string key;   // its client
    SteadyTime since;  // accepted then
    uint32_t events = 0;  // what its events told since onWaiter last looked
    bool queued = false;  // in waiter_events_
    uint64_t turn = 0;    // the loop's turn that took it
  };
  std::map<uint64_t, Waiter> waiters_;
  // New connections taken out of the kernel's queue and not yet taken in
  // (see accept): known clients' first, then strangers', each first come
  // first served.
  struct Arrival {
    int fd = -1;
    std::string ip;
    int port = 0;
    std::string key;   // its client
    SteadyTime since;  // accepted then
  };
  std::deque<Arrival> arrivals_known_, arrivals_;
  std::unordered_map<std::string, size_t> waiters_per_client_;
  // Waiters with events not yet looked at (see run), the first come first,
  // known clients' apart (looked at first); each at most once.
  std::deque<uint64_t> waiter_events_known_, waiter_events_;
  bool waiterEvents() const { return !waiter_events_known_.empty() || !waiter_events_.empty(); }
  uint64_t next_waiter_ = 0;
  std::vector<char> peek_;  // kWaiterPeek bytes, for peekHead
  size_t head_bytes_ = 0;  // budget charged by heads
  size_t body_bytes_ = 0;  // budget charged by everything else
  Ranking by_conns_;       // clients by open connections, those with a head only
  Ranking by_heads_;       // clients by head bytes
  Ranking by_arriving_;    // clients by the bytes of bodies still arriving
};

template <typename F>
void HTTPServer::Engine::changeClient(Client& cl, F&& change) {
  const size_t conns = cl.heads.empty() ? 0 : cl.conns;
  const size_t heads = cl.head_bytes;
  const size_t arriving = cl.arriving;
  change(cl);
  by_conns_.update(&cl, conns, cl.heads.empty() ? 0 : cl.conns);
  by_heads_.update(&cl, heads, cl.head_bytes);
  by_arriving_.update(&cl, arriving, cl.arriving);
}

}  // namespace platform
