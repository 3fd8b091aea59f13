// A connection's states (written down in http_engine.h): reading a request,
// handing it to a worker, writing its reply, lingering before the close.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>

#include "internal/platform/http_engine.h"

namespace platform {

using namespace httpengine;

namespace {

std::chrono::steady_clock::duration steady(Duration d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// How long a body of `bytes` may take: the read time-out, or what the bytes
// need at the minimum rate when that is longer (at most a year, so that no
// sum overflows).
std::chrono::steady_clock::duration bodyTime(const HTTPServerOptions& o, size_t bytes) {
  auto t = steady(o.read_timeout);
  if (o.min_body_rate == 0) return t;
  constexpr uint64_t kYear = uint64_t{365} * 24 * 3600;
  const uint64_t secs = std::min<uint64_t>(bytes / o.min_body_rate + 1, kYear);
  return std::max(t, std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(secs)));
}

// The close of `fd` resets the connection (SO_LINGER 0).
void resetOnClose(int fd) {
  struct ::linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

}  // namespace

// ---- Moving between states ---------------------------------------------------------

void HTTPServer::Engine::enter(Conn& c, Conn::Phase phase) {
  const Conn::Phase from = c.phase;
  changeClient(*c.client, [&](Client& cl) {
    if (from == Conn::Phase::kHead) {
      cl.heads.erase({c.since, c.id});
      heads_.erase({c.since, c.id});
    }
    if (from == Conn::Phase::kBody) cl.bodies.erase({c.since, c.id});
    if (phase == Conn::Phase::kHead) {
      cl.heads.emplace(c.since, c.id);
      heads_.emplace(c.since, c.id);
    }
    if (phase == Conn::Phase::kBody) cl.bodies.emplace(c.since, c.id);
  });
  if (from == Conn::Phase::kLinger && lingering_.erase(c.id) > 0) c.client->lingering--;
  if (phase == Conn::Phase::kLinger && lingering_.insert(c.id).second) c.client->lingering++;
  c.phase = phase;
  recharge(c);
  clearTimer(c);
  switch (phase) {
    case Conn::Phase::kHead:
      setEvents(c, EPOLLIN);
      // A kept-alive connection waits for its next request no longer than
      // the idle time-out; once it has begun, the whole head has the read
      // time-out from the moment the connection was ready for it.
      // The idle time-out counts from when the client has taken the last
      // reply out of the socket's send buffer.
      // With the next request's bytes already here (pipelined) it is not
      // idle: its head has the read time-out, and the send buffer need not
      // be looked at.
      if (c.served > 0 && !c.reader.Started() && c.in.empty()) {
        c.draining = true;
        c.outq = std::numeric_limits<size_t>::max();
        c.drained_progress = std::chrono::steady_clock::now();
        if (stillDraining(c)) return;
        setTimerAt(c, std::chrono::steady_clock::now() + steady(opts().idle_timeout));
      } else {
        c.draining = false;
        setTimerAt(c, c.since + std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts().read_timeout));
      }
      return;
    case Conn::Phase::kBody:
      setEvents(c, EPOLLIN);
      c.body_in = 0;
      c.window_start_bytes = 0;
      c.window_end = std::chrono::steady_clock::now() + kBodyRateWindow;
      bodyTimer(c);
      return;
    case Conn::Phase::kHandling:
      handlingEvents(c);
      return;
    case Conn::Phase::kWriting:  // flush watches the socket and keeps the time-out
    case Conn::Phase::kNew:
    case Conn::Phase::kClosed:
      return;
    case Conn::Phase::kLinger:
      setEvents(c, EPOLLIN);
      setTimer(c, kLinger);
      return;
  }
}

void HTTPServer::Engine::setEvents(Conn& c, uint32_t events) {
  if (c.events == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = c.id;
  ::epoll_ctl(setOf(c.watched), EPOLL_CTL_MOD, c.fd, &ev);
  c.events = events;
}

int HTTPServer::Engine::setOf(Conn::Watched w) const {
  switch (w) {
    case Conn::Watched::kStrangers:
      return stranger_ep_;
    case Conn::Watched::kFlooders:
      return flood_ep_;
    case Conn::Watched::kLoop:
      break;
  }
  return ep_;
}

HTTPServer::Engine::Conn::Watched HTTPServer::Engine::setFor(const std::string& key) const {
  return known(key) || stranger_ep_ < 0 ? Conn::Watched::kLoop : Conn::Watched::kStrangers;
}

void HTTPServer::Engine::watchIn(Conn& c, Conn::Watched to) {
  // Without a set of its own (it could not be made) a socket stays where it
  // is.
  if (c.watched == to || setOf(to) < 0) return;
  epoll_event ev{};
  ev.events = c.events;
  ev.data.u64 = c.id;
  if (::epoll_ctl(setOf(to), EPOLL_CTL_ADD, c.fd, &ev) != 0) return;
  ::epoll_ctl(setOf(c.watched), EPOLL_CTL_DEL, c.fd, nullptr);
  c.watched = to;
}

void HTTPServer::Engine::clearTimer(Conn& c) {
  if (c.has_timer) timers_.erase(c.timer);
  c.has_timer = false;
}

void HTTPServer::Engine::setTimerAt(Conn& c, SteadyTime when) {
  clearTimer(c);
  c.timer = timers_.emplace(when, c.id);
  c.has_timer = true;
}

void HTTPServer::Engine::setTimer(Conn& c, Duration after) {
  setTimerAt(c, std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(after));
}

void HTTPServer::Engine::bodyTimer(Conn& c) {
  SteadyTime deadline = c.body_deadline;
  if (opts().min_body_rate > 0) deadline = std::min(deadline, c.window_end);
  setTimerAt(c, deadline);
}

// ---- Events and timers ------------------------------------------------------------

void HTTPServer::Engine::onEvent(Conn& c, uint32_t ev) {
  switch (c.phase) {
    case Conn::Phase::kHead:
    case Conn::Phase::kBody:
    case Conn::Phase::kLinger:
      // A flooder's requests are answered a few a turn: more read would only
      // wait in its buffer.
      readSocket(c, c.watched == Conn::Watched::kFlooders ? loop().min_read_per_turn : turn_quota_);
      return;
    case Conn::Phase::kHandling:
      if ((ev & (EPOLLHUP | EPOLLERR)) != 0) {
        closeConn(c);  // cancels the request's context
        return;
      }
      if ((ev & EPOLLRDHUP) != 0) {
        // The client shut down its sending side: no request follows this
        // one, whose reply still goes out. Only a hang-up, an error or a
        // failed write ends the request's context.
        c.half_closed = true;
      }
      if ((ev & EPOLLOUT) != 0) {
        flush(c);
      } else {
        handlingEvents(c);
      }
      return;
    case Conn::Phase::kWriting:
      if ((ev & EPOLLERR) != 0) {
        closeConn(c);
      } else {
        flush(c);
      }
      return;
    case Conn::Phase::kNew:
    case Conn::Phase::kClosed:
      return;
  }
}

void HTTPServer::Engine::onTimeout(Conn& c) {
  switch (c.phase) {
    case Conn::Phase::kHead:
      if (c.reader.Started()) {
        replyError(c, 400, "request header read timeout");
      } else if (c.draining && stillDraining(c)) {
        return;
      } else if (c.draining) {
        // Taken whole: the idle time-out starts now.
        c.draining = false;
        setTimer(c, opts().idle_timeout);
      } else {
        closeConn(c);
      }
      return;
    case Conn::Phase::kBody: {
      const auto now = std::chrono::steady_clock::now();
      const auto deadline = c.body_deadline;
      const double window = std::chrono::duration<double>(kBodyRateWindow).count();
      const bool too_slow = now < deadline &&
                            static_cast<double>(c.body_in - c.window_start_bytes) <
                                static_cast<double>(opts().min_body_rate) * window;
      if (now < deadline && !too_slow) {
        // The window kept to the rate: the next one begins.
        c.window_start_bytes = c.body_in;
        c.window_end = now + kBodyRateWindow;
        bodyTimer(c);
        return;
      }
      // The handler still runs and finds its body read timed out.
      c.keep_alive = false;
      dispatch(c, Fail(timeoutError()));
      return;
    }
    case Conn::Phase::kHandling:
      // Streamed bytes that the client took nothing of for the write
      // time-out: the connection ends, the handler's context with it.
      if (c.out_pos < c.out.size()) closeConn(c);
      return;
    case Conn::Phase::kWriting:
    case Conn::Phase::kLinger:
      closeConn(c);
      return;
    case Conn::Phase::kNew:
    case Conn::Phase::kClosed:
      return;
  }
}

// ---- Reading requests -------------------------------------------------------------

void HTTPServer::Engine::readSocket(Conn& c, size_t quota) {
  size_t total = 0;
  char buf[kReadChunk];
  for (;;) {
    const bool reading = c.phase == Conn::Phase::kHead || c.phase == Conn::Phase::kBody;
    if ((!reading && c.phase != Conn::Phase::kLinger) || total >= quota) return;
    size_t want = std::min(sizeof(buf), quota - total);
    if (c.phase == Conn::Phase::kHead) {
      // A head's bytes come out of the budget as they arrive.
      if (!roomForHead(c)) return;
      want = std::min(want, headRoom());
    }
    if (c.phase == Conn::Phase::kBody && c.declared < 0) {
      // A chunked body is charged what it holds: its reservation grows a
      // step at a time ahead of the bytes read.
      const size_t held = c.in.size() + c.reader.BodyBytes() + want;
      if (held > c.reserved) {
        const size_t step = (held - c.reserved + kChunkedStep - 1) / kChunkedStep * kChunkedStep;
        if (!reserve(c, c.reserved + step)) {
          replyError(c, 503, "server busy");
          return;
        }
        recharge(c);
      }
    }
    ssize_t n = ::recv(c.fd, buf, want, 0);
    if (n > 0) {
      total += static_cast<size_t>(n);
      if (c.phase == Conn::Phase::kLinger) continue;  // dropped
      if (c.phase == Conn::Phase::kBody) c.body_in += static_cast<size_t>(n);
      const size_t need = c.in.size() + static_cast<size_t>(n);
      if (c.phase == Conn::Phase::kHead && c.in.capacity() < need) {
        // A head's buffer doubles while small and then grows a socket
        // read's worth at a time: a crowd of large heads, read a little a
        // turn, holds little more memory than the bytes it is charged for
        // on the budget. (A string's own growth would double it.)
        std::string grown;
        grown.reserve(need + std::min(need, kReadChunk));
        grown.append(c.in);
        c.in.swap(grown);
      }
      c.in.append(buf, static_cast<size_t>(n));
      advance(c);
      if (c.closed()) return;
      recharge(c);
      if (c.phase == Conn::Phase::kHead && !headShare(c)) return;
      // A short read took what the socket held: the next bytes come with
      // the next event.
      if (static_cast<size_t>(n) < want) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // End of stream or a reset: a request cut off part-way is dropped, as
    // nobody is left to answer.
    closeConn(c);
    return;
  }
}

void HTTPServer::Engine::advance(Conn& c) {
  for (;;) {
    // A deferred connection's requests wait for their turn (resumeDeferred),
    // also when its last answer went out from within this loop.
    if (c.closed() || c.in.empty() || c.deferred) return;
    if (c.phase == Conn::Phase::kHead) {
      const bool started = c.reader.Started();
      auto s = c.reader.FeedHead(c.in);
      if (s == httpwire::RequestReader::State::kError) {
        replyError(c, c.reader.ErrorStatus(), c.reader.ErrorText());
        return;
      }
      if (!started && c.reader.Started() && c.served > 0) {
        // The kept-alive connection's next request has begun: its head has
        // the read time-out from when the connection was ready for it.
        setTimerAt(c, c.since + std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts().read_timeout));
      }
      if (s == httpwire::RequestReader::State::kNeedMore) return;  // waits for the socket
      startRequest(c);
      continue;
    }
    if (c.phase == Conn::Phase::kBody) {
      feedBody(c);
      // Still in the body: the reader took all it could and waits for
      // more bytes from the socket.
      if (c.phase == Conn::Phase::kBody) return;
      continue;
    }
    return;
  }
}

void HTTPServer::Engine::startRequest(Conn& c) {
  httpwire::RequestHead& h = c.reader.Head();
  c.in.erase(0, c.reader.Consumed());
  auto req = std::make_shared<Request>(h.method, h.target);
  for (const auto& [k, v] : h.headers.All()) req->Header().Add(k, v);
  req->SetRemoteAddr(c.remote);
  c.req = req;
  c.http10 = h.minor == 0;
  c.keep_alive = c.http10 ? httpwire::HasToken(h.headers, "Connection", "keep-alive")
                          : !httpwire::HasToken(h.headers, "Connection", "close");
  // HTTP/1.0 knows no chunked coding: such a request is answered, and the
  // connection is not trusted past it.
  if (c.http10 && h.chunked) c.keep_alive = false;
  if (c.served + 1 >= std::max<size_t>(opts().max_requests_per_connection, 1)) c.keep_alive = false;
  c.head_method = h.method == "HEAD";
  c.half_closed = false;
  c.declared = h.chunked ? -1 : static_cast<int64_t>(h.content_length);
  const bool has_body = h.chunked || h.content_length > 0;
  req->SetBodySource(c.declared, nullptr);

  if (h.target == "*") {
    // OPTIONS * asks about the server, not a resource: the server answers
    // it, and like any route that reads none it takes no body.
    ResponseWriter w;
    if (has_body) {
      c.keep_alive = false;
      WritePlainError(w, 413, "request body too large");
    } else {
      w.WriteHeader(200);
    }
    refuse(c, w);
    return;
  }
  if (opts().admit) {
    ResponseWriter w;
    bool admitted = false;
    try {
      admitted = opts().admit(w, *req);
    } catch (const std::exception& e) {
      if (opts().error_log) opts().error_log->Error("http: admission failed", {Attr("err", e.what())});
      w = ResponseWriter();
      WritePlainError(w, 500, "Internal Server Error");
    }
    if (!admitted) {
      // The body is never read: a request that sent one cannot be followed.
      if (has_body) c.keep_alive = false;
      refuse(c, w);
      return;
    }
  }
  noteAdmitted(c);
  if (!has_body) {
    dispatch(c, std::string());
    return;
  }
  const size_t limit = std::min(opts().max_body_bytes, req->BodyLimit().value_or(opts().max_body_bytes));
  if (!h.chunked && h.content_length > limit) {
    replyError(c, 413, "request body too large");
    return;
  }
  // An admitted body holds its place in the budget before it is read: the
  // declared length, or for a chunked one a first step that grows as its
  // bytes arrive.
  if (!reserve(c, h.chunked ? std::min(limit, kChunkedStep) : static_cast<size_t>(h.content_length))) {
    replyError(c, 503, "server busy");
    return;
  }
  c.reader.StartBody(limit);
  // The head had its deadline; the body has the read time-out, or what its
  // length (a chunked one's limit) needs at the minimum rate.
  c.body_deadline = std::chrono::steady_clock::now() + bodyTime(opts(), h.chunked ? limit : h.content_length);
  enter(c, Conn::Phase::kBody);
  if (!c.http10 && h.expect_continue && c.in.empty()) {
    // Tells the client to send the body it holds back. The few bytes fit
    // into any fresh socket buffer; a client that cannot take them is gone.
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kContinue.size())) {
      closeConn(c);
    }
  }
}

void HTTPServer::Engine::feedBody(Conn& c) {
  size_t used = 0;
  auto s = c.reader.FeedBody(c.in, &used);
  c.in.erase(0, used);
  if (s == httpwire::RequestReader::State::kNeedMore) return;
  if (s == httpwire::RequestReader::State::kError) {
    if (c.reader.TooLarge() && c.req->BodyLimit() == size_t{0}) {
      // A chunked body on a route that reads none: refused as a declared one is.
      replyError(c, 413, "request body too large");
      return;
    }
    if (c.reader.TooLarge()) {
      // The handler finds the body too large when it reads it.
      c.keep_alive = false;
      c.in.clear();
      dispatch(c, Fail(Error(ErrBodyTooLarge)));
      return;
    }
    replyError(c, c.reader.ErrorStatus(), c.reader.ErrorText());
    return;
  }
  dispatch(c, c.reader.TakeBody());
}

// ---- Handing requests to workers --------------------------------------------------

void HTTPServer::Engine::dispatch(Conn& c, Result<std::string> body) {
  c.ctx = Context::WithCancel(st_->ctx);
  c.req->SetContext(c.ctx);
  int64_t length = c.declared;
  if (length != 0) {
    auto held = std::make_shared<Result<std::string>>(std::move(body));
    c.req->SetBodySource(length, [held]() -> Result<std::string> { return std::move(*held); });
  }
  auto stream = std::make_shared<ReplyStream>();
  stream->head = c.head_method;
  stream->http10 = c.http10;
  stream->keep_alive = c.keep_alive && !stopped_;
  stream->write_timeout = opts().write_timeout;
  stream->min_send_rate = opts().min_send_rate;
  stream->ctx = c.ctx;
  stream->slots = st_->streams;
  stream->client = c.client->key;
  stream->notify = [weak = std::weak_ptr<State>(st_), id = c.id] {
    if (auto st = weak.lock()) {
      {
        std::lock_guard lk(st->mu);
        st->stream_ready.push_back(id);
        st->handed.store(true, std::memory_order_release);
      }
      st->wake();
    }
  };
  c.stream = stream;
  c.streaming = false;
  // Only a hang-up is watched while the handler runs; pipelined bytes wait.
  enter(c, Conn::Phase::kHandling);
  {
    std::lock_guard lk(st_->mu);
    st_->in_flight++;
  }
  pool_.enqueue([st = st_, id = c.id, req = c.req, stream] { runHandler(st, id, req, stream); });
}

void HTTPServer::Engine::runHandler(const std::shared_ptr<State>& st, uint64_t id, const std::shared_ptr<Request>& req,
                                    const std::shared_ptr<ReplyStream>& stream) {
  State::Finished f;
  f.conn = id;
  ReplyStream::Attach(f.w, stream);
  Request& r = *req;
  bool threw = false;
  auto failed = [&](const char* what) {
    if (st->opts.error_log) {
      st->opts.error_log->Error("http: handler failed", {Attr("method", r.Method()), Attr("path", r.Path()),
                                                         Attr("remote", r.RemoteAddr()), Attr("err", what)});
    }
    f.close = true;
    threw = true;
    if (!f.w.WroteHeader()) {
      f.w = ResponseWriter();
      WritePlainError(f.w, 500, "Internal Server Error");
    }
  };
  try {
    st->handler(f.w, r);
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed("unknown exception");
  }
  // The rest of a streamed reply is queued before the loop hears that the
  // handler is done.
  if (stream->Finish(f.w, threw)) f.close = true;
  f.broken = stream->Broken();
  if (stream->Refused()) {
    f.w = ResponseWriter();
    WritePlainError(f.w, 503, "server busy");
  }
  f.streamed = stream->Started();
  r.Context()->Cancel();
  {
    std::lock_guard lk(st->mu);
    st->finished.push_back(std::move(f));
    st->handed.store(true, std::memory_order_release);
    st->in_flight--;
    st->cv.notify_all();
  }
  st->wake();
}

void HTTPServer::Engine::pullStream(Conn& c) {
  // The next piece once the socket has taken the one before it (flush
  // comes back here when it has).
  if (c.phase != Conn::Phase::kHandling || c.out_pos < c.out.size()) return;
  bool failed = false;
  std::string bytes = c.stream->Take(failed);
  if (failed) {
    closeConn(c);
    return;
  }
  if (bytes.empty()) return;
  c.streaming = true;
  c.out = std::move(bytes);
  c.out_pos = 0;
  flush(c);
}

void HTTPServer::Engine::handlingEvents(Conn& c) {
  uint32_t ev = c.half_closed ? 0u : static_cast<uint32_t>(EPOLLRDHUP);
  if (c.out_pos < c.out.size()) ev |= EPOLLOUT;
  setEvents(c, ev);
}

// ---- Writing replies --------------------------------------------------------------

void HTTPServer::Engine::finish(Conn& c, State::Finished& f) {
  // The body was read before the handler ran, whether it read it or not:
  // the connection is in step for the next request.
  c.req.reset();
  c.ctx.reset();
  c.served++;
  c.reserved = 0;
  bool close = !c.keep_alive || f.close || stopped_ || c.half_closed;
  c.broken = f.broken;
  if (auto stream = std::exchange(c.stream, nullptr)) {
    bool failed = false;
    std::string rest = stream->Take(failed, /*all=*/true);
    if (failed) {
      closeConn(c);
      return;
    }
    if (f.streamed) {
      // The head went out with the stream: what is left of the body follows
      // what the socket has not taken yet.
      c.out.erase(0, c.out_pos);
      c.out_pos = 0;
      c.out += rest;
      c.close_after = close;
      c.streaming = false;
      enter(c, Conn::Phase::kWriting);
      flush(c);
      return;
    }
  }
  startWrite(c, SerializeReply(f.w, c.head_method, close, c.http10 && !close), close);
}

void HTTPServer::Engine::replyError(Conn& c, int status, std::string_view text) {
  ResponseWriter w;
  WritePlainError(w, status, text);
  c.in.clear();
  c.reserved = 0;
  startWrite(c, SerializeReply(w, false, true, false), true);
}

size_t HTTPServer::Engine::answersThisTurn(const Conn& c) const {
  // A connection that has had nothing but these answers, all in this turn,
  // is new to them: one, the rest in the share of connections that pipeline
  // them (a crowd's newcomers would otherwise fill the turns that take
  // them in).
  return c.served == c.answered ? 1 : std::max<size_t>(loop().answers_per_turn, 1);
}

void HTTPServer::Engine::refuse(Conn& c, const ResponseWriter& w) {
  c.req.reset();
  c.served++;
  const uint64_t turn = st_->stat_turns.load(std::memory_order_relaxed);
  if (c.answered_turn != turn) c.answered = 0;
  c.answered_turn = turn;
  c.answered++;
  bool close = !c.keep_alive || stopped_;
  if (close) c.in.clear();
  // Another request waits behind this one and may be answered in this turn
  // too: the answers go out together, one segment for several.
  const bool more = !close && !c.in.empty() && c.answered < answersThisTurn(c);
  // More of them sent before this one was answered than a turn answers:
  // no client waiting on its answers does that.
  noteAnswered(c, !close && !c.in.empty() && !more);
  startWrite(c, SerializeReply(w, c.head_method, close, c.http10 && !close), close, more);
}

void HTTPServer::Engine::startWrite(Conn& c, std::string bytes, bool close, bool more) {
  c.out = std::move(bytes);
  c.out_pos = 0;
  c.close_after = close;
  enter(c, Conn::Phase::kWriting);
  flush(c, more);
}

void HTTPServer::Engine::flush(Conn& c, bool more) {
  const bool handling = c.phase == Conn::Phase::kHandling;
  const size_t from = c.out_pos;
  // The handler's stream hears of what the socket took, so that a Write
  // waiting for room goes on.
  auto report = [&] {
    if (handling && c.stream && c.out_pos > from) c.stream->Sent(c.out_pos - from);
  };
  while (c.out_pos < c.out.size()) {
    ssize_t n = ::send(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n > 0) {
      // A plain send pushes whatever the kernel held back before it.
      c.corked = more;
      c.out_pos += static_cast<size_t>(n);
      if (c.out_pos < c.out.size()) setTimer(c, opts().write_timeout);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      report();
      if (handling) {
        handlingEvents(c);
      } else {
        setEvents(c, EPOLLOUT);
      }
      if (!c.has_timer) setTimer(c, opts().write_timeout);
      return;
    }
    closeConn(c);
    return;
  }
  report();
  std::string().swap(c.out);
  c.out_pos = 0;
  clearTimer(c);
  if (handling) {
    // The piece is out: the next one, if the handler has queued it.
    handlingEvents(c);
    if (c.stream) pullStream(c);
    return;
  }
  if (c.broken) {
    resetConn(c);
  } else if (c.close_after || stopped_) {
    linger(c);
  } else {
    nextRequest(c);
  }
}

void HTTPServer::Engine::nextRequest(Conn& c) {
  c.reader = httpwire::RequestReader();
  c.since = std::chrono::steady_clock::now();
  enter(c, Conn::Phase::kHead);
  if (!c.in.empty() && c.answered >= answersThisTurn(c) &&
      c.answered_turn == st_->stat_turns.load(std::memory_order_relaxed)) {
    // Enough answers of its own for this turn: the rest waits for another,
    // and the socket is not read meanwhile (nor looked at among the ready
    // ones: a hang-up is still told).
    if (!c.deferred) deferred_.push_back(c.id);
    c.deferred = true;
    setEvents(c, 0);
  } else {
    advance(c);  // a request sent behind the last one
  }
  if (c.corked && !c.closed()) {
    // No answer follows at once: what the kernel holds back goes out now
    // (setting TCP_NODELAY pushes it).
    int yes = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    c.corked = false;
  }
}

void HTTPServer::Engine::linger(Conn& c) {
  ::shutdown(c.fd, SHUT_WR);
  int pending = 0;
  if (stopped_ && ::ioctl(c.fd, FIONREAD, &pending) == 0 && pending == 0) {
    // Stopping, and the client has sent nothing more: closing cannot reset
    // the reply away.
    closeConn(c);
    return;
  }
  c.in.clear();
  enter(c, Conn::Phase::kLinger);
}

bool HTTPServer::Engine::stillDraining(Conn& c) {
  int queued = 0;
  if (::ioctl(c.fd, SIOCOUTQ, &queued) != 0 || queued <= 0) return false;
  const auto now = std::chrono::steady_clock::now();
  if (static_cast<size_t>(queued) < c.outq) c.drained_progress = now;
  c.outq = static_cast<size_t>(queued);
  // A client that took nothing for the write time-out is not reading: the
  // connection ends (what the kernel holds still goes out before the close).
  if (now - c.drained_progress >= steady(opts().write_timeout)) return false;
  const auto look = std::clamp<std::chrono::steady_clock::duration>(steady(opts().idle_timeout) / 5, kDrainLookMin,
                                                                    kDrainLookMax);
  setTimerAt(c, now + look);
  return true;
}

void HTTPServer::Engine::resetConn(Conn& c) {
  resetOnClose(c.fd);
  closeConn(c);
}

void HTTPServer::Engine::closeConn(Conn& c) {
  if (c.closed()) return;
  // A reply to an HTTP/1.0 client without a length ends with the
  // connection: cut short, it must not end as if whole.
  const bool midReply = c.streaming || (c.out_pos < c.out.size() && c.phase != Conn::Phase::kLinger);
  if (midReply && c.http10) resetOnClose(c.fd);
  if (c.ctx) c.ctx->Cancel();
  if (auto stream = std::exchange(c.stream, nullptr)) stream->Fail();
  c.in.clear();
  c.reserved = 0;
  enter(c, Conn::Phase::kClosed);
  ::close(c.fd);
  dead_.push_back(c.id);
  open_--;
  Client& cl = *c.client;
  changeClient(cl, [](Client& k) { k.conns--; });
  c.client = nullptr;
  if (cl.conns == 0 && cl.head_bytes == 0 && cl.body_bytes == 0) clients_.erase(cl.key);
}

}  // namespace platform
