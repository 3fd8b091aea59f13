// Inside HTTPServer: the event loop (one Boost.Asio io_context), the
// connections it serves and what it keeps per client. The policy it keeps
// is the one written beside HTTPServerOptions (http_server.h); this file
// says how.
//
// The engine lives in two files: http_engine.cpp (accepting, a connection's
// coroutine, the caps and the budget's room, the stop) and http_server.cpp
// (the server's life: listening, Serve, Shutdown). A connection is one
// coroutine that reads a head, admits it, reserves the body, reads it,
// hands the request to a worker, writes the reply, and starts over; it
// waits on its socket (Asio's reactor) and on one deadline (on the
// server's Clock, see Deadlines), never loops.
//
// ---- A connection's states --------------------------------------------------
//
// A connection is in exactly one state. Engine::enter is the one place that
// moves it: it keeps the connection's place among its client's closable and
// arriving connections (rules 6 and 3) in step with the state it enters.
//
//  state      waits for                         moves on
//  ---------  --------------------------------  ------------------------------------------------
//  kHead      readable; deadline: the head's    a whole head: priority checked, then OPTIONS *
//             (read_timeout from the accept,    or a refusal -> kWriting (the server's answer,
//             or from the first byte of a       a token of its client's bucket); admitted
//             kept-alive connection's next      without a body -> kHandling, with one (room
//             request), or, idle with nothing   reserved) -> kBody. A malformed head, or the
//             yet, idle_timeout from when the   deadline with part of one -> kWriting (its
//             client took the last reply (the   error, then close). The deadline with nothing,
//             send queue looked at until then)  the end of the stream, closed for room (rules
//                                               3, 6), a stop -> closed.
//  kBody      readable; deadline: the end of    the whole body -> kHandling; a broken framing
//             the body's rate window            -> kWriting (400, close); past the limit ->
//                                               kHandling (the handler finds it too large); a
//                                               window short of the minimum rate -> kHandling
//                                               (the handler finds an i/o time-out). End of
//                                               stream, a stop -> closed; room taken for
//                                               another client's -> kWriting (503, close).
//  kHandling  its worker's news (a streamed     the handler's end -> kWriting (its reply, or
//             piece, the handler's end); a      the rest of its stream). A streamed piece ->
//             reset (wait_error); writable      written as the socket takes it. A reset, a
//             while a piece waits; deadline:    failed write, the write deadline -> closed (the
//             write progress while it waits     request's context ends). A half-close -> stays.
//                                               A stop -> its reply closes the connection.
//  kWriting   writable; deadline: write         all sent -> kHead (kept alive) or kLinger (a
//             progress                          stop that began meanwhile too); a stream that
//                                               could not end as framed -> reset. Error,
//                                               deadline, a stop out of time -> closed.
//  kSlowed    deadline: its answer's token      the deadline -> kWriting (the answer). A stop
//             (rule 4: the server's own answer  -> closed. Rule 6 does not close it: a
//             over its client's bucket)         flooder closed for room comes back at once.
//  kLinger    readable (bytes dropped);         end of stream, error, deadline, closed for
//             deadline: kLinger                 room, a stop -> closed.
//  kClosed    nothing: the coroutine has ended or ends at its next step.
//
// Before its first state a newcomer may wait in the server's own queue of
// arrivals (Engine::arrivals_): past the cap until rule 6 makes room, or
// until a later turn of accepting when this one has taken in its
// kAcceptBatch. There it is accepted, not read but for a look at its head
// (rule 5), in the order it came; it enters kHead when taken in, and is
// closed at a stop. Its head's deadline is set when it is taken in,
// counted from its accept. In kHead it is
// not one rule 6 closes until its coroutine first reads (Conn::looked):
// its head may be whole in the socket already.
//
// Every step of a connection whose client has no priority (its socket
// ready, news from its worker) first waits its turn in the lane
// (Engine::laneTurn): a queue the loop works through kLaneBatch steps at a
// time between its other work, so that connections of clients with
// priority, accepting and timers never wait behind a crowd's. A new
// connection's first read does not wait there: it is what tells a whole
// head (which rule 6 does not close) from one still to come.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <tuple>
#include <utility>

#include "internal/platform/client_log.h"
#include "internal/platform/clock.h"
#include "internal/platform/http_budget.h"
#include "internal/platform/http_recent_clients.h"
#include "internal/platform/http_reply_stream.h"
#include "internal/platform/http_server.h"
#include "internal/platform/http_wire.h"
#include "internal/platform/http_worker_pool.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"

namespace platform {

namespace httpengine {

// Deep enough for a crowd that dials all at once: a handshake the kernel
// drops for want of room is tried again a second later. (The kernel caps
// it at net.core.somaxconn.)
inline constexpr int kListenBacklog = 4096;
// The most bytes taken from a socket per read.
inline constexpr size_t kReadChunk = 16 << 10;
// The longest head the reader can be fed before it refuses it (the request
// line, the header block and their line ends).
inline constexpr size_t kMaxHead = httpwire::kMaxRequestLine + httpwire::kMaxHeaderBytes + 4096;
// After a reply that ends its connection the server stops sending and reads
// (and drops) whatever the client still sends for up to this long, so that
// closing does not reset the connection before the client has read the
// reply.
inline constexpr auto kLinger = std::chrono::seconds(1);
// How long accepting pauses when the process runs out of descriptors.
inline constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// While accepting keeps failing, how often the log is told how many times.
inline constexpr auto kAcceptFailureEvery = std::chrono::seconds(10);
// Newcomers taken in (their first read begun) in one turn of accepting,
// before the loop lets other work run (Engine::acceptLoop).
inline constexpr size_t kAcceptBatch = 64;
// And newcomers only looked at and put in line, per one taken in.
inline constexpr size_t kAcceptBatchLine = 16;
// Steps of connections without priority the loop runs at a time, between
// its other work (see Engine::laneTurn).
inline constexpr size_t kLaneBatch = 32;
// How often a reset watch that woke without a reset is set again (Engine::watchReset).
inline constexpr int kSpuriousWatches = 8;
// A chunked body's reservation on the budget grows by this much at a time.
inline constexpr size_t kChunkedStep = size_t{64} << 10;
// How often a kept-alive connection looks whether the client has taken the
// last reply out of the socket's send buffer (the idle time-out counts from
// then): a fifth of the idle time-out, within these bounds.
inline constexpr auto kDrainLookMin = std::chrono::milliseconds(10);
inline constexpr auto kDrainLookMax = std::chrono::seconds(1);
// The shortest time-out the engine keeps (HTTPServerOptions).
inline constexpr auto kMinTimeLimit = std::chrono::milliseconds(1);

Error timeoutError();

std::string errnoText(int err);

// One deadline per connection (and a few of the engine's own), kept on the
// server's Clock: the earliest of them is the one Clock timer armed, whose
// call is posted to the event loop. So a fake clock drives every time limit
// of the server. Loop-only, but for the timer's call.
class Deadlines {
 public:
  using Fire = std::function<void(uint64_t id)>;
  // `post` runs a function on the event loop; `fire` is called there for
  // every deadline that is due, in due order.
  Deadlines(Clock& clock, std::function<void(std::function<void()>)> post, Fire fire);
  ~Deadlines();
  void Set(uint64_t id, MonoTime when);
  void Clear(uint64_t id);
  // Stops the Clock timer for good (no call after it returns).
  void Stop();

 private:
  void arm();
  void due();

  Clock& clock_;
  std::function<void(std::function<void()>)> post_;
  Fire fire_;
  std::set<std::pair<MonoTime, uint64_t>> order_;
  std::unordered_map<uint64_t, MonoTime> when_;
  std::unique_ptr<Timer> timer_;
  std::optional<MonoTime> armed_;  // when timer_ fires
  bool stopped_ = false;
  // Counts the arms, so that the call of a timer that was replaced does
  // nothing.
  std::shared_ptr<std::atomic<uint64_t>> generation_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace httpengine

// What the server's public face shares with the engine and the workers.
struct HTTPServer::State {
  Mutex mu;
  CondVar cv;
  enum class Phase { kNew, kBound, kServing, kDone };
  Phase phase GUARDED_BY(mu) = Phase::kNew;
  bool stopping GUARDED_BY(mu) = false;
  bool abort GUARDED_BY(mu) = false;   // the stop ran out of time
  std::string addr GUARDED_BY(mu);     // the listen address as given
  int listen_fd GUARDED_BY(mu) = -1;   // the listener; -1 once closed
  ContextPtr ctx;  // parent of every request context; cancelled when a shut-down gives up
  std::atomic<size_t> connections{0};
  std::atomic<uint64_t> turns{0};
  std::atomic<size_t> slowed{0};
  std::atomic<size_t> handlers{0};
  ~State();
};

class HTTPServer::Engine {
 public:
  Engine(std::shared_ptr<State> st, Handler handler, HTTPServerOptions opts);
  ~Engine();

  // Serves on the calling thread until the server stops and every
  // connection has ended. Returns an error when accepting failed for good.
  Status run(int listen_fd);
  // From any thread: the stop begins; the stop ran out of time.
  void stop();
  void abort();
  size_t buffered() const { return budget_.Used(); }

 private:
  struct Client;
  struct Conn;
  using ConnPtr = std::shared_ptr<Conn>;
  template <typename T>
  using Awaitable = boost::asio::awaitable<T>;
  enum class Phase { kHead, kBody, kHandling, kWriting, kSlowed, kLinger, kClosed };
  // Why a connection's wait was cut short.
  enum class Cut { kNone, kDeadline, kRoom, kBodyRoom, kGone };
  // What a connection's deadline is for.
  enum class Due { kNone, kHead, kDrain, kIdle, kBodyWindow, kWrite, kSlowed, kLinger };

  // A handler's reply, handed from its worker to the event loop.
  struct Finished {
    ResponseWriter w;
    bool close = false;     // the connection ends after the reply
    bool broken = false;    // the streamed reply could not be finished: reset after it
    bool streamed = false;  // the reply went out as a stream: the rest waits on the stream
  };

  // Everything the engine keeps of one client (ClientKey) while it has
  // connections.
  struct Client {
    std::string key;
    size_t conns = 0;  // open
    size_t refs = 0;   // connections whose coroutine has not ended (the record's lifetime)
    bool priority = false;
    // Its connections that rule 6 may close, the idle ones (between
    // requests, lingering after the last reply) before the incomplete heads
    // and each kind the oldest first: (rank, since, id); and those that hold
    // arriving bytes (heads, bodies), the oldest first: (since, id).
    std::set<std::tuple<int, MonoTime, uint64_t>> closable;
    std::set<std::pair<MonoTime, uint64_t>> arriving;
    size_t arriving_bytes = 0;
    // Its place in the rankings, when it has one.
    std::optional<std::tuple<size_t, MonoTime, uint64_t, Client*>> by_conns_key;
    std::optional<std::pair<size_t, Client*>> by_arriving_key;
  };

  struct Conn {
    uint64_t id = 0;
    boost::asio::ip::tcp::socket sock;
    int fd = -1;
    std::string remote;  // "host:port"
    Client* client = nullptr;
    Phase phase = Phase::kHead;
    // When it entered its state (closable and arriving connections are
    // ranked by it), and when it became ready for the head it reads.
    MonoTime since{};
    int rank = 1;  // among its client's closable ones: 0 idle, 1 an incomplete head
    bool refused = false;  // past its client's cap: answered 503 and closed
    bool looked = false;   // its first read has begun: closable while in kHead (rule 6)
    // Why a wait was cut short, and whether the engine has let it go
    // (closed its socket and given back what it held).
    Cut cut = Cut::kNone;
    bool gone = false;
    // Woken by a worker's news, a cut, the stop (a timer that never fires
    // on its own).
    boost::asio::steady_timer wake;
    bool news = false;
    // The one deadline and what it is for.
    Due due = Due::kNone;

    std::string in;  // bytes read and not yet taken by a request
    httpwire::RequestReader reader;
    size_t served = 0;
    // Budget bytes: arriving (the head being read and pipelined bytes, or
    // the body's reservation) and held (the body in hand, then the buffered reply).
    size_t arriving = 0;
    size_t held = 0;

    // The request being read or handled.
    std::shared_ptr<Request> req;
    bool head_method = false;
    bool keep_alive = true;
    bool http10 = false;
    int64_t declared = 0;  // the declared length; -1 chunked
    size_t body_limit = 0;
    ContextPtr ctx;
    // The body's rate window: its end and what had arrived when it began.
    MonoTime window_end{};
    size_t body_in = 0;
    size_t window_start_bytes = 0;
    // The reply's write progress: when the socket last took bytes, and the
    // window of the minimum rate (its start and what went out since).
    MonoTime progress_at{};
    MonoTime send_window{};
    size_t send_window_bytes = 0;
    // Kept alive after a reply whose last bytes are still in the socket's
    // send buffer: what it held when last looked at, and when it last shrank.
    size_t outq = 0;
    MonoTime drained_at{};

    std::shared_ptr<ReplyStream> stream;
    bool streaming = false;  // bytes of the stream have gone out
    std::optional<Finished> finished;
    // The reply cannot end as its framing says: reset, not closed.
    bool broken = false;
    uint64_t watch = 0;  // counts the reset watches, so that an old one's end does nothing

    Conn(boost::asio::io_context& ioc, boost::asio::ip::tcp::socket s);
  };

  const HTTPServerOptions& opts() const { return opts_; }
  MonoTime now() const { return clock_.Mono(); }
  void turn() { st_->turns.fetch_add(1, std::memory_order_relaxed); }

  // ---- Accepting and the caps (rules 1, 5, 6) ----
  Awaitable<void> acceptLoop();
  // Takes a newcomer accepted at `at` in.
  void take(int fd, const sockaddr_storage& ss, MonoTime at);
  Awaitable<void> waitForRoom();
  // Whether there is room for one more connection, once rule 6 has closed
  // one if it had to.
  bool makeRoom();
  // Whether a newcomer has priority: its client has the bit, or the head it
  // has sent so far is whole and the check vouches for it (rule 5).
  bool vouched(int fd, const sockaddr_storage& ss);
  // How many newcomers may wait past the cap in the server's own queue.
  size_t maxArrivals() const;
  // Rule 6's choice: of the client that holds the most, its oldest idle
  // connection, else its oldest incomplete head; nullptr when none may be
  // closed.
  Conn* roomVictim();
  // Accepting waits for room (or for a pause to end).
  void wakeAccept();
  void acceptFailed(int err);
  void acceptRecovered();

  // ---- A connection (its coroutine) ----
  Awaitable<void> serve(ConnPtr c);
  // Reads the next head; false when the connection ends (answered or not).
  Awaitable<bool> readHead(Conn& c);
  // Once a head is whole: priority, the server's own answers, admission,
  // the body's room. False when the connection ends; `dispatch` tells
  // whether a request goes to its handler, else the next head is read.
  Awaitable<bool> startRequest(Conn& c, bool& dispatch);
  Awaitable<bool> readBody(Conn& c, Result<std::string>& body);
  // Runs the handler and writes its reply; false when the connection ends.
  Awaitable<bool> handle(Conn& c, Result<std::string> body);
  // Bytes from the socket into c.in (at most `most`), charged as arriving
  // when `charge`: the count, 0 at the end of the stream, -1 when the
  // connection failed or its wait was cut short.
  Awaitable<ssize_t> readSome(Conn& c, size_t most, bool charge);
  // Writes `bytes` from `pos` under the write deadline; false when the
  // connection failed or the wait was cut short. `stream` hears of progress.
  Awaitable<bool> writeAll(Conn& c, const std::string& bytes, size_t& pos, ReplyStream* stream);
  // An answer the server makes itself: a token of the client's bucket, then
  // the bytes; the connection lingers and ends after it when `close`. False
  // when the connection ends.
  Awaitable<bool> answer(Conn& c, const ResponseWriter& w, bool close);
  Awaitable<bool> answerError(Conn& c, int status, std::string_view text);
  // A request the server answers itself (OPTIONS *, a refusal on its head).
  Awaitable<bool> refuse(Conn& c, const ResponseWriter& w, bool has_body);
  // Lingers after a reply that ends the connection, then closes it.
  Awaitable<void> linger(Conn& c);
  Awaitable<bool> wait(Conn& c, boost::asio::socket_base::wait_type what);
  Awaitable<void> waitNews(Conn& c);
  // Rule 5's "read first": a connection of a client without priority takes
  // each step (its start, a socket ready, news from a worker) in turn in
  // the lane, kLaneBatch steps at a time between the loop's other work; a
  // connection of a client with priority, and accepting, never wait there.
  // So however many connections of a crowd are ready, one of an agent is
  // taken up within a batch.
  Awaitable<void> laneTurn(Conn& c);
  void pumpLane();
  void watchReset(const ConnPtr& c, int spurious = 0);
  static bool resetOrHungUp(int fd);
  void wakeConn(Conn& c);
  static void runHandler(Engine* e, uint64_t id, const std::string& client, const std::shared_ptr<Request>& req,
                         const std::shared_ptr<ReplyStream>& stream, Handler* handler);

  // ---- States, rankings, deadlines ----
  void enter(Conn& c, Phase phase);
  void rerank(Client& cl);
  void setDue(Conn& c, Due due, MonoTime when);
  void clearDue(Conn& c);
  void onDue(uint64_t id);
  // Arms the head deadline and the idle one (after a reply).
  void idle(Conn& c);
  bool stillDraining(Conn& c);
  // Cuts the connection's wait short (the coroutine sees why).
  void cut(Conn& c, Cut why);
  // Lets the connection go now: its socket closed (reset when `reset`),
  // its bytes given back, its place freed, its request's context cancelled.
  void drop(Conn& c, bool reset = false);
  Conn* live(uint64_t id);

  // ---- The budget (rule 3) and the bucket (rule 4) ----
  // Charges `n` more arriving bytes to `c`, making room from others when it
  // does not fit; false when no room could be made.
  bool chargeArriving(Conn& c, size_t n);
  void releaseArriving(Conn& c, size_t n);
  void setArriving(Conn& c, size_t n);
  void releaseHeld(Conn& c);
  // Rule 4: a token for an answer of the server's own: none to wait (0),
  // the wait for the next one (taken ahead), or nothing when that wait
  // would be longer than read_timeout (the connection is reset).
  std::optional<Duration> takeToken(const Client& cl);
  void earnPriority(Client& cl);

  // ---- The stop ----
  void beginStop();
  void abortWrites();
  void maybeEnd();

  std::shared_ptr<State> st_;
  Handler handler_;
  HTTPServerOptions opts_;
  Clock& clock_;
  httpengine::Budget budget_;
  WorkerPool pool_;
  // With an error log: every line of the server's goes through it, off the
  // loop, and those a client can cause within its limits.
  std::unique_ptr<ClientLog> accept_log_;
  std::unique_ptr<char[]> peek_;  // vouched(): a look at a newcomer's head

  int listen_fd_ = -1;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, ConnPtr> conns_;
  std::unordered_map<std::string, Client> clients_;
  size_t open_ = 0;
  // Rule 6: non-priority clients with a closable connection, by
  // (SIZE_MAX - connections, their oldest closable connection); rule 3:
  // non-priority clients with arriving bytes, the most first.
  std::set<std::tuple<size_t, MonoTime, uint64_t, Client*>> by_conns_;
  std::set<std::pair<size_t, Client*>> by_arriving_;
  // Rule 5's clients with the bit, rule 4's buckets.
  httpengine::RecentClients<bool> priority_;
  struct Bucket {
    double tokens = 0;
    MonoTime at{};
    bool dry = false;  // ran out, and told the log; until it answers again
  };
  httpengine::RecentClients<Bucket> buckets_;
  size_t in_flight_ = 0;  // requests handed to workers and not finished
  bool stopped_ = false;
  bool aborted_ = false;  // the stop ran out of time: no write waits for its client
  bool ended_ = false;
  std::optional<Error> accept_error_;
  bool accept_failing_ = false;
  MonoTime accept_failing_since_{};
  MonoTime accept_failure_told_{};
  uint64_t accept_failures_ = 0;
  bool accept_waiting_ = false;  // acceptLoop waits on accept_wake_
  bool accept_polling_ = false;  // acceptLoop waits for the listener
  // Newcomers accepted past the cap, waiting for room in the order they
  // came (rule 6's backlog, the server's part of it).
  struct Arrival {
    int fd = -1;
    sockaddr_storage ss{};
    MonoTime at{};
  };
  std::deque<Arrival> arrivals_;
  // Whether a newcomer in line is to be closed when its turn comes: its
  // client has gone, or its head is not whole and its time has run out.
  bool lapsed(const Arrival& a);
  std::deque<boost::asio::any_completion_handler<void()>> lane_;
  bool lane_posted_ = false;  // a pumpLane is posted
  // Declared last, destroyed first: pending coroutines end (their frames
  // freed) while everything above still stands.
  boost::asio::io_context ioc_{1};
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::optional<boost::asio::steady_timer> accept_wake_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::unique_ptr<httpengine::Deadlines> deadlines_;
};

}  // namespace platform
