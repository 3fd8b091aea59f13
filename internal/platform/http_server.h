// The HTTP/1.1 server of the project and the request and reply types its
// handlers see. Handlers get a Request (method, raw and decoded path, path
// values, query, headers, the body, the remote address, a context) and write
// into a ResponseWriter (status, headers, body). The router (router.h) is one
// such handler.
//
// HTTPServer is event-driven: one thread (the one that calls Serve) accepts
// connections and reads requests and writes replies for all of them with
// epoll; a request goes to a worker only once it has fully arrived, head and
// body. So a connection that is idle between requests, sends slowly or never
// finishes its request costs a descriptor and its buffers, never a worker.
// Once a head has arrived, the admission (HTTPServerOptions::admit) decides on
// it before a byte of the body is read: a refused request is answered at
// once and its body never read. A large reply streams to the client while
// its handler writes it, and a client that reads slowly holds the handler
// back (see ResponseWriter).
// Limits: TCP_NODELAY, SO_REUSEADDR without port sharing and a listen backlog
// of 1024; per request a request line of at most 8 KiB (414), a header block
// of at most 32 KiB and 100 fields (431), a capped body (413, chunked bodies
// included), all checked while the bytes arrive (the framing: http_wire.h);
// one budget of buffered request bytes across connections and caps on open
// connections, both shared out per client address so that no address can
// hold the others out; time limits for reading a request (one for its whole
// head), writing a reply and idle keep-alive connections, and a minimum rate
// for bodies; a worker pool that grows on demand up to its bound; a graceful
// Shutdown within a caller-given bound. The states a connection goes through
// are written down in http_engine.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/http_headers.h"
#include "internal/platform/log.h"

namespace platform {

// ---- Query values ------------------------------------------------

// Decoded key/value pairs of a query string or a form body, in order. Keys
// match exactly; a key may carry several values.
class Values {
 public:
  // The first value of `key`; empty when there is none.
  std::string Get(std::string_view key) const;
  std::vector<std::string> All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value);
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Parses `a=1&b=x+y&c=%2F` (the query form, also used by form bodies): '+'
// is a blank, %XX a byte. A pair whose key or value holds an invalid escape,
// or that holds a ';', is skipped; a pair without '=' has an empty value.
Values ParseQuery(std::string_view raw);

// Decodes %XX escapes (and '+' as a blank when `plus_is_space`). Empty on an
// invalid escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space = false);

// ---- Request ---------------------------------------------------------------

// The body is larger than the server's cap ("http: request body too large").
inline constexpr ErrorKind ErrBodyTooLarge{"http: request body too large"};

class Request {
 public:
  // Gives the whole body. The server reads it before the handler runs, and
  // the handler finds what went wrong: ErrBodyTooLarge past the body limit
  // (chunked bodies), an "i/o timeout" of kind ErrNetwork when the read
  // time-out passed. (A broken chunked framing is answered 400 by the server,
  // and a request whose client leaves part-way is not handled at all.)
  using BodySource = std::function<Result<std::string>()>;

  // A request for `target`: the raw path, optionally followed by '?' and the
  // raw query, as it stands in the request line. No body; remote address
  // "192.0.2.1:1234"; the background context.
  Request(std::string method, std::string_view target);

  const std::string& Method() const { return method_; }
  // The path exactly as sent, escapes kept. Routes match on it segment by
  // segment.
  const std::string& RawPath() const { return raw_path_; }
  // The path with its escapes decoded (the raw path when an escape is
  // invalid). This is the path that logs show.
  const std::string& Path() const { return path_; }
  const std::string& RawQuery() const { return raw_query_; }
  // The query, parsed once.
  const Values& Query() const { return query_; }

  Headers& Header() { return headers_; }
  const Headers& Header() const { return headers_; }

  // The peer's address as "host:port" ("[::1]:5000" for IPv6).
  const std::string& RemoteAddr() const { return remote_; }
  void SetRemoteAddr(std::string addr) { remote_ = std::move(addr); }

  // The context of the request: it ends when the connection fails while
  // the handler runs (a hang-up, a reset, a write that fails or times out),
  // when the handler returns, and when the server gives up waiting for its
  // handlers at shut-down. A client that only shuts down its sending side
  // after the request still gets the reply (no further request is read).
  const ContextPtr& Context() const { return ctx_; }
  void SetContext(ContextPtr ctx) { ctx_ = std::move(ctx); }

  // The signed-in user, set by a login guard for the handlers behind it;
  // empty when nobody is signed in.
  const std::string& User() const { return user_; }
  void SetUser(std::string user) { user_ = std::move(user); }

  // The decoded value of the path segment named `name` by the matched route
  // ("{name}"); empty when there is none.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // The declared body length: 0 when the request has no body, -1 when its
  // length is not declared in advance (chunked transfer coding).
  int64_t ContentLength() const { return content_length_; }
  // Reads the whole body on the first call; later calls return the same
  // result. A request without a body reads as empty.
  Result<std::string> ReadBody();
  // Whether ReadBody has been called.
  bool BodyRead() const { return body_.has_value(); }

  // The largest body the server reads for this request: admission (see
  // Admitter) may lower the server's cap for its route; nullopt while only
  // the server's cap applies. LimitBody keeps the smaller of two limits.
  std::optional<size_t> BodyLimit() const { return body_limit_; }
  void LimitBody(size_t max_bytes) {
    if (!body_limit_ || max_bytes < *body_limit_) body_limit_ = max_bytes;
  }

  // The body of a request built by hand: `body` with a declared length...
  void SetBody(std::string body);
  // ... or the same bytes without one, as a chunked upload would arrive.
  void SetChunkedBody(std::string body);
  // The body as the server reads it from the connection.
  void SetBodySource(int64_t content_length, BodySource source);

 private:
  std::string method_;
  std::string raw_path_;
  std::string path_;
  std::string raw_query_;
  Values query_;
  Headers headers_;
  std::string remote_ = "192.0.2.1:1234";
  ContextPtr ctx_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::string user_;
  int64_t content_length_ = 0;
  BodySource source_;
  std::optional<Result<std::string>> body_;
  std::optional<size_t> body_limit_;
};

// ---- Reply -----------------------------------------------------------------

struct ReplyStream;

// Collects a reply: headers, then a status, then the body. Headers changed
// after the status is written no longer count, as on the wire.
//
// A writer standing alone (a test, a handler called directly) keeps the
// whole body: Body() gives it back, Sent() stays false.
//
// Under HTTPServer a reply is sent once the handler returns, exactly as
// written, with a Content-Length the server sets, as long as its body stays
// within kStreamThreshold. Past that the reply streams: the status and the
// headers go out, then the body in pieces as the handler writes it, framed
// by the handler's own Content-Length when it set one (a body that then
// turns out longer is cut there, one that ends shorter ends the
// connection), else by chunked coding, or on HTTP/1.0 by closing the
// connection after it. While the connection holds more than
// kStreamBacklog bytes that the client has not taken, Write waits for it
// to drain, at most the server's write time-out and no longer than the
// request's context runs. When the client goes away or the write times
// out, the request's context is cancelled and every later Write is
// dropped at once. A streamed reply holds at most about
// 2 * kStreamThreshold + kStreamBacklog bytes (384 KiB) in the server's
// memory: the piece being gathered, and those queued or being sent (the
// socket's kernel buffers and the handler's own aside). How many stream at
// once is bounded
// (HTTPServerOptions::max_streams). HEAD replies, and
// replies whose status carries no body, keep no body bytes at all: only
// their length counts, for the Content-Length a HEAD reply announces.
class ResponseWriter {
 public:
  // Body bytes buffered before a reply under the server starts to stream.
  static constexpr size_t kStreamThreshold = size_t{64} << 10;
  // Unsent bytes a streaming connection may hold before Write waits.
  static constexpr size_t kStreamBacklog = size_t{256} << 10;

  // The headers to send; change them before WriteHeader or the first Write.
  Headers& Header() { return header_; }
  // Writes the status line; only the first call counts. A status outside
  // 100..999 is a programming error and is sent as 500.
  void WriteHeader(int status);
  // Appends to the body, writing status 200 first when no status was written.
  void Write(std::string_view data);

  // Ends the reply as failed. Before anything has been sent it discards
  // the reply (status, headers and body) so that the handler can write
  // another one, an error reply say. Once the reply has started to go out
  // the connection is closed after what has been handed over, the body left
  // unfinished (a chunked body gets no last chunk), and every later Write
  // is dropped.
  void Abort();
  // Whether the status and headers have been handed to the connection (and
  // the reply can no longer be replaced). Always false standing alone.
  bool Sent() const;
  // Whether Abort was called after the reply had started to go out.
  bool Aborted() const { return aborted_; }

  // What has been written so far (as a test or the server reads it back).
  bool WroteHeader() const { return status_ != 0; }
  // The status written; 200 when nothing has been written yet.
  int Status() const { return status_ != 0 ? status_ : 200; }
  // The headers as they were when the status was written (the current
  // headers while it has not been).
  const Headers& SentHeader() const { return status_ != 0 ? sent_header_ : header_; }
  // The body written and not yet sent: all of it standing alone.
  const std::string& Body() const { return body_; }
  // Body bytes written in all, sent, kept or dropped.
  uint64_t Written() const { return written_; }

 private:
  friend struct ReplyStream;

  Headers header_;
  Headers sent_header_;
  int status_ = 0;
  std::string body_;
  uint64_t written_ = 0;
  bool aborted_ = false;
  // Set by the server for the reply it sends; null standing alone.
  std::shared_ptr<ReplyStream> stream_;
};

using Handler = std::function<void(ResponseWriter& w, Request& r)>;

// Decides on a request as soon as its head has arrived, before a byte of its
// body is read: true admits it (the body is then read and the handler runs);
// false refuses it, and the reply written into `w` is sent at once, the body
// left unread and the connection closed. An admitter sees the method, path,
// query, headers, remote address and ContentLength, never the body, and may
// lower the body limit (Request::LimitBody). It runs on the server's event
// loop: it must be quick and never block (no store calls, no waiting).
using Admitter = std::function<bool(ResponseWriter& w, Request& r)>;

// The reason phrase of a status code ("Not Found"); empty when unknown.
std::string_view StatusText(int status);

// A plain-text error reply: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the status, then `text` and a newline.
void WritePlainError(ResponseWriter& w, int status, std::string_view text);

// ---- Server ----------------------------------------------------------------

// Serve's result after Shutdown or Close ("http: Server closed").
inline constexpr ErrorKind ErrServerClosed{"http: Server closed"};

// How the event loop shares out one turn's work, so that a request that
// arrives while a crowd sends waits behind little of it. The loop tells
// apart the clients it knows (a request of theirs was admitted: the
// server's own clients, agents, the console) from strangers (nothing of
// theirs admitted yet), and works on the known ones first wherever
// newcomers queue: new connections, sockets with bytes to read, newcomers
// waiting past the connection cap. A turn takes at most events_per_turn
// ready sockets of known clients and strangers_per_turn of strangers'; the
// bytes it reads are shared out among them (read_per_turn, and at least
// min_read_per_turn each, so none waits for ever behind the others); a
// connection just taken in, or whose first request came, from a client
// that holds few reads at most accept_read (a small request whole); and a
// turn accepts, runs timers and closes heads to make room for others at
// most so many times. So one turn reads at most
//   max(read_per_turn, (events_per_turn + strangers_per_turn) * min_read_per_turn)
//   + events_per_turn / 4 * min_read_per_turn (the flood share, below)
//   + (accepts_per_turn + arrivals_per_turn + 2 * strangers_per_turn
//      + waiters_per_turn) * accept_read
// bytes. What is left over waits for the next turn: the sockets stay
// readable and the timers due. Between two sockets, and between two
// newcomers, a reply that a worker finished goes out. The defaults are the
// server's; tests read them from here rather than copy them.
struct HTTPLoopPolicy {
  size_t events_per_turn = 16;
  // The ready sockets looked at per turn to choose the events_per_turn
  // worked on: the first events_in_order in the kernel's order (so that
  // every ready socket comes up in time), then those of the clients that
  // hold the fewest connections (so that a lone client's request is not
  // queued behind every socket of a crowd). Strangers' sockets are chosen
  // the same way, strangers_per_turn among strangers_looked_at.
  size_t events_looked_at = 1024;
  size_t events_in_order = 4;
  size_t strangers_per_turn = 16;
  size_t strangers_looked_at = 256;
  size_t read_per_turn = 64 << 10;
  size_t min_read_per_turn = 4 << 10;
  size_t accept_read = 2 << 10;
  // The kernel's queue of new connections is first come first served: a
  // turn takes up to accepts_per_turn of them out of it (which costs little)
  // into the server's own queue of arrivals (at most max_connections long)
  // and takes in up to arrivals_per_turn of known clients' arrivals, then
  // up to strangers_per_turn of strangers'. Taken out faster than strangers
  // are taken in, a crowd dialing at once waits in the server's queue, not
  // ahead of a known client in the kernel's.
  size_t accepts_per_turn = 256;
  size_t arrivals_per_turn = 64;
  // Newcomers that waited past the connection cap for their whole head and
  // whose bytes came, taken in (or closed) a turn, known clients' first.
  size_t waiters_per_turn = 4;
  // A connection just accepted is read at once only while its client holds
  // at most this many; a crowd's new connections wait for their socket's
  // turn.
  size_t few_connections = 8;
  size_t timers_per_turn = 64;
  // Requests a connection may have answered by the server itself (refused on
  // the head, OPTIONS *) in one turn: such answers cost the loop alone, so a
  // crowd pipelining them would fill every turn. One in the turn of a
  // connection's first such answer (a crowd's newcomers would otherwise fill
  // the turns that take them in). The requests behind wait in the
  // connection's buffer for a later turn; those connections and the sockets
  // of flooding clients (below) share a quarter of events_per_turn in a turn
  // at most every flood_pace, and the loop waits for other work between
  // (it does not spin on theirs).
  size_t answers_per_turn = 4;
  Duration flood_pace = std::chrono::milliseconds(1);
  size_t room_closes_per_turn = 16;
  // How far the choice of a connection to close for room past the
  // connection cap looks (each look asks the socket whether bytes wait): the
  // oldest lingering connections; the oldest heads of all, then the oldest
  // heads of so many of the clients that hold the most.
  size_t room_heads_looked_at = 32;
  size_t room_clients_looked_at = 8;
  size_t room_heads_per_client = 4;
  size_t room_lingering_looked_at = 4;
  // A client whose requests earn nothing but answers of the server's own
  // (refused on the head, OPTIONS *), at least flood_answers of them within
  // flood_window and none admitted, or more of them sent on one connection
  // before the first was answered than a turn answers, floods: for
  // flood_window from then its sockets are worked on only in the share
  // above, and past the connection cap its new connections are held open,
  // unread, for flood_window and then reset (a flooder closed at once dials
  // again at once, and its comebacks fill the listen queue ahead of everyone
  // else's connections), and its open ones are the first to make room for
  // another client's. At most max_connections are held, the oldest closed
  // first, and they are closed first when descriptors run short. An admitted
  // request ends it. The clients watched are at most
  // flood_clients_per_connection times max_connections, the least recently
  // answered forgotten first; a room search looks at most at flood_looked_at
  // of the flooders' connections.
  size_t flood_answers = 4;
  Duration flood_window = std::chrono::seconds(10);
  size_t flood_clients_per_connection = 4;
  size_t flood_looked_at = 8;
  // The clients known (a request of theirs admitted) are at most
  // known_clients_per_connection times max_connections, the least recently
  // admitted forgotten first (a stranger again until its next admitted
  // request).
  size_t known_clients_per_connection = 4;
};

struct HTTPServerOptions {
  // Largest request body accepted, chunked bodies included. A larger declared
  // length is answered with 413 before any handler runs; a chunked body that
  // grows past it fails to read with ErrBodyTooLarge. Admission may lower it
  // per request.
  size_t max_body_bytes = 8 << 20;
  // Decides on every request on its head (see Admitter); every request is
  // admitted when empty.
  Admitter admit;
  // Request bytes held in memory across all connections: heads being read
  // and the bodies of admitted requests, from the first byte until the reply
  // has been written. An admitted body reserves its whole length before it
  // is read, a chunked one what it holds as it arrives (in steps of 64 KiB);
  // a request whose body does not fit gets 503 with "Connection: close" and
  // its body is not read (a chunked one that outgrows the room left, when
  // it does). Shares keep any
  // one client address from holding the others out: bodies may fill seven
  // eighths of the budget, one address an eighth of that (or two bodies of
  // max_body_bytes, whichever is more), and an address that holds more
  // arriving body bytes than a newcomer would loses its oldest arriving body
  // (503) when the newcomer's does not fit. Heads take what bodies leave;
  // when they fill it, the address with the most head bytes loses its oldest
  // head, and one address holds at most an eighth of the budget in heads.
  size_t max_buffered_bytes = size_t{64} << 20;
  // Connections open at once. Past the bound, the address that holds the
  // most connections loses its oldest one that is reading a head (or idle
  // between requests), unless the new connection's address holds more: it
  // then gets 503 with "Connection: close". Room is made for a whole first
  // head only: a new connection whose head has not all come waits open,
  // its bytes unread, until it has (then it is taken in as above), or until
  // there is room again and more of its bytes come; it is closed after the
  // read time-out from its accept, and at most max_connections wait, the
  // oldest closed for a newer one. While no connection reads a head, new
  // connections wait in the listen backlog until one does or ends.
  size_t max_connections = 4096;
  // Connections open at once from one client address. A client past it gets
  // 503 with "Connection: close" on its new connection.
  size_t max_connections_per_client = 512;
  // Time allowed to read a request's head, from the moment the connection
  // is ready for it: accepted, or its previous reply sent. A body has as
  // long again from the end of its head, or longer where its declared length
  // (a chunked one's limit) needs longer at min_body_rate.
  Duration read_timeout = std::chrono::seconds(30);
  // The slowest a body may arrive, in bytes per second over windows of five
  // seconds; a slower body ends as if its read had timed out. 0: no minimum.
  size_t min_body_rate = 1024;
  // Time allowed for each write of a reply to make progress.
  Duration write_timeout = std::chrono::seconds(30);
  // The slowest a client may take a streamed reply while its handler waits
  // for it, in bytes per second over windows of write_timeout: a client that
  // takes less ends as if the write had timed out, so that no slow reader
  // holds a worker for ever. 0: no minimum.
  size_t min_send_rate = 1024;
  // Replies streaming at the same time (each holds its handler's worker
  // while the client takes it), in all and from one client address; 0 is
  // half of max_workers, and an eighth of that (at least 1) per address.
  // A reply that would stream past either bound is answered 503 with
  // "Connection: close" instead, its handler's context cancelled, so that
  // slow readers always leave workers for the others.
  size_t max_streams = 0;
  size_t max_streams_per_client = 0;
  // How long a kept-alive connection may sit idle between requests, counted
  // from when the client has taken the whole reply (the socket's send buffer
  // has drained).
  Duration idle_timeout = std::chrono::seconds(5);
  // Requests served on one connection before it is closed.
  size_t max_requests_per_connection = 1000;
  // Handlers running at the same time; complete requests beyond that wait
  // for a free worker in arrival order. Connections do not hold workers:
  // only requests that have fully arrived do, while their handler runs.
  size_t max_workers = 128;
  // Parent of every request's context; its end also ends theirs.
  ContextPtr base_context;
  // Where failures inside the server are logged (a handler that threw);
  // nothing is logged when null.
  std::shared_ptr<Logger> error_log;
  // How the event loop shares out one turn's work.
  HTTPLoopPolicy loop;
};

// An HTTP/1.1 server for one handler. Listen binds, Serve runs the event loop
// until Shutdown or Close on a thread of the caller's choosing; handlers run
// on workers of the server's own pool.
//
// Thread safety: Listen, Serve, Shutdown and Close may be called from
// different threads; Serve at most once.
class HTTPServer {
 public:
  HTTPServer(Handler handler, HTTPServerOptions options = {});
  // Closes the server and waits for every handler that still runs.
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Binds and listens on `addr`, "host:port": "127.0.0.1:8080", "[::1]:0",
  // ":8080" (every interface). Port 0 picks a free port (see Port). A port
  // already taken fails: "listen tcp 127.0.0.1:8080: bind: address already
  // in use".
  Status Listen(std::string_view addr);
  // The bound port; 0 before Listen.
  int Port() const { return port_.load(); }
  // Accepts and serves connections until Shutdown or Close, then returns
  // ErrServerClosed; fails at once when Listen has not succeeded, and with
  // another error when accepting fails.
  Status Serve();
  // Listen, then Serve.
  Status ListenAndServe(std::string_view addr);

  // Graceful stop: closes the listener at once, closes idle connections and
  // those whose request has not fully arrived, lets running requests finish
  // (each connection closes after its reply), and waits until every
  // connection is done or `ctx` ends. When `ctx` ends first, the request
  // contexts are cancelled, replies still being sent are dropped, and the
  // stop fails with `ctx`'s error: a request had not finished within the
  // bound, be it a handler still running (waited for by Close or the
  // destructor) or a reply its client did not take.
  Status Shutdown(const ContextPtr& ctx);
  // Shutdown without a bound.
  void Close();

  // What the event loop holds, as of its latest turn (for tests and
  // benchmarks).
  struct Stats {
    size_t connections = 0;     // open connections
    size_t buffered_bytes = 0;  // bytes charged on the budget
    uint64_t loop_turns = 0;    // times the event loop has woken up
    size_t waiting = 0;         // newcomers past the cap waiting for their whole first head
  };
  Stats GetStats() const;

 private:
  class Engine;
  struct State;

  std::shared_ptr<State> state_;
  std::unique_ptr<Engine> engine_;
  std::atomic<int> port_{0};
};

}  // namespace platform
