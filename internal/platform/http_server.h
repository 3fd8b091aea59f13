// The HTTP/1.1 server of the project and the request and reply types its
// handlers see. Handlers get a Request (method, raw and decoded path, path
// values, query, headers, the body, the remote address, a context) and write
// into a ResponseWriter (status, headers, body). The router (router.h) is one
// such handler.
//
// HTTPServer runs on Boost.Asio: one io_context, on the thread that calls
// Serve, accepts connections, reads requests and writes replies for all of
// them, one coroutine per connection; a request goes to a worker only once
// it has fully arrived, head and body. So a connection that is idle between
// requests, sends slowly or never finishes its request costs a descriptor
// and its buffers, never a worker. Once a head has arrived, the admission
// (HTTPServerOptions::admit) decides on it before a byte of the body is
// read: a refused request is answered at once and its body never read. A
// large reply streams to the client while its handler writes it, and a
// client that reads slowly holds the handler back (see ResponseWriter).
// Framing: TCP_NODELAY, SO_REUSEADDR without port sharing and a listen
// backlog of 4096; per request a request line of at most 8 KiB (414), a
// header block of at most 32 KiB and 100 fields (431), a capped body (413,
// chunked bodies included), all checked while the bytes arrive (the framing:
// http_wire.h). What the server admits, how long it waits and what it keeps
// in memory is the policy beside HTTPServerOptions; a connection's states
// are written down in http_engine.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/clock.h"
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
// to drain, as long as the server's write time-outs let it and no longer
// than the request's context runs. When the client goes away or the write
// times out, the request's context is cancelled and every later Write is
// dropped at once. A streamed reply holds at most kStreamMemory bytes in the
// server's memory: the piece being gathered, and those queued or being
// sent (the socket's kernel buffers and the handler's own aside). It
// reserves that much of the server's budget when it starts (see
// HTTPServerOptions, rule 3); a reply that cannot is answered 503 instead,
// before a byte of it went out, and its handler's context is cancelled.
// HEAD replies, and replies whose status carries no body, keep no body
// bytes at all: only their length counts, for the Content-Length a HEAD
// reply announces.
class ResponseWriter {
 public:
  // Body bytes buffered before a reply under the server starts to stream.
  static constexpr size_t kStreamThreshold = size_t{64} << 10;
  // Unsent bytes a streaming connection may hold before Write waits.
  static constexpr size_t kStreamBacklog = size_t{256} << 10;
  // The most a streamed reply holds in the server's memory (384 KiB).
  static constexpr size_t kStreamMemory = 2 * kStreamThreshold + kStreamBacklog;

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
  // For a handler that holds `held` bytes of its own while its reply
  // streams (what it has read and not yet written, say): before the reply
  // starts, takes the stream's place (kStreamMemory) and `held` bytes more
  // on the server's budget, until the stream ends, however it ends. Returns
  // false when they do not fit: then nothing of the reply goes out, the
  // server answers 503 in its place, the request's context is cancelled,
  // and the handler should return. False too once the reply has started.
  // Always true standing alone.
  bool Reserve(size_t held);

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

// Whether a request carries a credential that earns its client priority
// (rule 5 below): for tolvane a valid agent or admin token, for the console
// a valid session. Called on the server's event loop with the request's
// head (no body), for every request of every route: it must be quick and
// never block, and a request it does not vouch for is served all the same.
using PriorityCheck = std::function<bool(const Request& r)>;

// The policy of HTTPServer: six rules, and no others. A client is an IPv4
// address, or an IPv6 /64 (ClientKey); every share, cap and bucket below is
// kept per client.
//
// 1. Connections. At most max_connections are open, and at most
//    max_connections_per_client of one client: a connection past its
//    client's cap is answered 503 "too many connections" and closed.
// 2. Time. A request's head must be whole within read_timeout from when its
//    connection was ready for it: accepted, or, kept alive, the first byte
//    of its next request (else 400, or a close when nothing came). A body
//    must bring at least min_body_rate bytes a second over each read_timeout
//    from the end of its head, or finish within it (else the handler reads
//    an "i/o timeout"): a minimum rate, not a deadline for the whole
//    request. A kept-alive connection waits idle_timeout for its next
//    request, counted from when the client has taken the last reply out of
//    the socket. A reply must make progress: while bytes wait for the
//    client, it takes some within every write_timeout and at least
//    min_send_rate bytes a second over each (else the connection ends, and
//    a handler still streaming has its context cancelled).
// 3. Memory. Heads being read, bodies, and replies waiting for the socket
//    are charged to one budget of max_buffered_bytes, and no client holds
//    more than its share of it: an eighth of the budget, or two bodies of
//    max_body_bytes when that is more. An admitted body reserves its
//    declared length before it is read (a chunked one 64 KiB more at a time
//    as it arrives); a streamed reply reserves kStreamMemory when it starts,
//    or before, with what its handler holds while it streams (Reserve);
//    a buffered reply is charged when its handler hands it over, whatever
//    the room (it is made already, and the connection cap bounds it). A head
//    past its client's share closes that client's oldest incomplete head
//    (its only one is read all the same, within the budget). A
//    head or body past the budget takes room from the client that holds the
//    most bytes still arriving, when that client holds more than the
//    newcomer's would with it or the newcomer has priority: that client's
//    oldest arriving head is closed, or its oldest arriving body answered
//    503. Failing that, a head is closed, a body answered 503, and a
//    streamed reply answered 503 before any byte of it is written: never
//    half a reply. A client's admitted body never gives way to its own
//    later requests.
// 4. Floods. An answer the server makes itself (a refusal on the head, an
//    error of its own, OPTIONS *) takes a token from its client's bucket,
//    which holds answer_burst and refills at answers_per_second. An answer
//    that finds the bucket empty is slowed: it waits, holding its
//    connection, until its token comes; one that would wait longer than
//    read_timeout is a reset instead. The answers to admitted
//    requests take none: a neighbour behind the same address whose
//    requests are refused costs the others nothing.
// 5. Priority. A client earns one bit with a request that the priority check
//    (HTTPServerOptions::priority) vouches for, on any route, open routes
//    included, and only so. Nothing takes it away (a request the check does
//    not vouch for, a stale token say, leaves it as it was); the table of
//    clients with the bit holds max_connections of them, the least recently
//    vouched for forgotten first. A client with the bit has its new
//    connections taken in first (rule 6), its connections read and written
//    first (those of clients without it take their steps in turn, a few
//    dozen at a time between the loop's other work), its requests handed to
//    workers first, and is never chosen to make room (rules 3 and 6).
// 6. At the cap. A new connection past max_connections closes, of the
//    client that holds the most connections, its oldest idle connection
//    (kept alive between requests, or lingering after its last reply), else
//    its oldest incomplete head; if there is none, the newcomer waits in
//    the server's own backlog (max_connections newcomers, first come first
//    served, taken in as connections end or become idle), and past that
//    accepting stops and the kernel's backlog holds newcomers. The server's
//    backlog exists for rule 5: a newcomer is looked at there (its client,
//    the head it has sent), and one with priority goes in at once, past the
//    cap by at most a quarter of it. A head's read_timeout counts from the
//    accept, waiting included: a newcomer whose client has gone, or whose
//    head is not whole by then, is closed when its turn comes, and no room
//    is made for it.
//
// Workers: at most max_workers handlers run at once; complete requests
// beyond that wait, those of clients with priority first. A handler that
// waits for its client to take a streamed reply does not count: its memory
// is on the budget and rule 2 bounds its wait.
//
// What an unauthenticated newcomer is promised while a crowd holds the cap:
// it takes the place of an idle or incomplete-head connection of the client
// that holds the most, when there is one; else it waits its turn in the
// backlog, behind the newcomers that came before it, and is served if its
// head is whole within read_timeout of its accept. A place in line, not a
// time: a crowd of more addresses than the cap that keeps every connection
// busy makes it wait as long as the crowd's newcomers ahead of it take.
struct HTTPServerOptions {
  // Largest request body accepted, chunked bodies included. A larger declared
  // length is answered with 413 before any handler runs; a chunked body that
  // grows past it fails to read with ErrBodyTooLarge. Admission may lower it
  // per request. 8 MiB: the largest address lists an operator submits.
  size_t max_body_bytes = 8 << 20;
  // Decides on every request on its head (see Admitter); every request is
  // admitted when empty.
  Admitter admit;
  // Rule 5's check; when empty no client earns priority.
  PriorityCheck priority;
  // Rule 3: 64 MiB, eight of the largest bodies, or some 170 streamed
  // replies at once.
  size_t max_buffered_bytes = size_t{64} << 20;
  // Rules 1 and 6: 4096 connections, a descriptor and a few KiB each; 512 of
  // one client, room for a site of agents behind one address.
  size_t max_connections = 4096;
  size_t max_connections_per_client = 512;
  // The three time-outs of rule 2 are taken as at least 1 ms and at most
  // 200 years (kMaxCappedSeconds, duration.h): zero or less does not mean
  // no time-out, and a deadline stays within the clock's range.
  //
  // Rule 2. 10 s for a head: a client sends its head (40 KiB at most) at
  // once, and ten seconds cover a slow link's retransmissions. 1 KiB a
  // second for bodies (0: no minimum), a slow link's pace.
  Duration read_timeout = std::chrono::seconds(10);
  size_t min_body_rate = 1024;
  // Rule 2. 30 s without progress, and 1 KiB a second (0: no minimum): a
  // slow reader of a streamed reply holds a thread and kStreamMemory for
  // no longer.
  Duration write_timeout = std::chrono::seconds(30);
  size_t min_send_rate = 1024;
  // Rule 2. 15 s: three times the agents' default poll interval (5 s), so
  // that a polling agent finds its connection open even when a poll is late.
  Duration idle_timeout = std::chrono::seconds(15);
  // Rule 4: a burst of 16 answers, then 4 a second. A client that meets a
  // few refusals (a wrong path, a stale token) sees every one of them; one
  // that earns nothing else is held to a trickle.
  size_t answer_burst = 16;
  double answers_per_second = 4;
  // Requests served on one connection before it is closed.
  size_t max_requests_per_connection = 1000;
  // Handlers running at the same time (see Workers above).
  size_t max_workers = 128;
  // Parent of every request's context; its end also ends theirs.
  ContextPtr base_context;
  // Where failures inside the server are logged (a handler that threw,
  // accepting that fails); nothing is logged when null. Lines are written
  // off the event loop, and those a client's requests bring about within
  // ClientLog's limits (per client and overall, a count of the rest).
  std::shared_ptr<Logger> error_log;
  // The clock of every time limit above; the process's real clock when null.
  Clock* clock = nullptr;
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

  // What the event loop holds, for tests and benchmarks.
  struct Stats {
    size_t connections = 0;     // open connections
    size_t buffered_bytes = 0;  // bytes charged on the budget
    uint64_t loop_turns = 0;    // times the event loop took up a connection, a timer or a worker's news
    size_t slowed = 0;          // connections whose server-made answer waits for its client's token
    size_t handlers = 0;        // requests handed to the workers whose handlers have not finished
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
