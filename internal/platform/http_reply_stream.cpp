/*
 * Turns a handler's writes into HTTP/1.1 bytes, as one string after the handler returns or in
 * pieces while it runs. ResponseWriter fixes status and headers at the first write and counts the
 * bytes. With a stream attached it passes them to ReplyStream, where sendPiece picks the framing
 * once the body outgrows the threshold and push queues each framed piece. The worker's own fields
 * are used without a lock, while the queue, unsent_ and failed_ are shared with the event loop
 * under mu_. Finish comes after the last write and leaves a reply that never streamed to
 * SerializeReply.
 */
#include "internal/platform/http_reply_stream.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace platform {

namespace {

// The handler's Content-Length, when it is plain digits that fit.
std::optional<uint64_t> declaredLength(const Headers& h) {
  std::string v = h.Get("Content-Length");
  // At most 18 digits keeps the value below 10^18, so stoull can neither overflow nor throw. A
  // sign, space or comma makes the length count as not declared.
  if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoull(v);
}

}  // namespace

// ---- Wire form -----------------------------------------------------------------

bool BodylessStatus(int status) { return status < 200 || status == 204 || status == 304; }

std::string SerializeHead(const ResponseWriter& w, ReplyFraming framing, uint64_t length, bool close,
                          bool keep_alive_10) {
  int status = w.Status();
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
  bool has_type = false;
  for (const auto& [k, v] : w.SentHeader().All()) {
    // These three follow from the arguments alone; a handler's copy could contradict the framing
    // chosen below.
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection")) continue;
    if (k.empty() || k.find_first_of(":\r\n \t") != std::string::npos) continue;
    if (EqualFold(k, "Content-Type")) has_type = true;
    out += k;
    out += ": ";
    for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);  // no header splitting
    out += "\r\n";
  }
  if (!BodylessStatus(status)) {
    // Written also counts bytes the stream dropped, so a HEAD reply gets the same default type as
    // its GET.
    if (!has_type && w.Written() > 0) out += "Content-Type: text/plain; charset=utf-8\r\n";
    switch (framing) {
      case ReplyFraming::kLength:
        out += fmt::format("Content-Length: {}\r\n", length);
        break;
      case ReplyFraming::kChunked:
        out += "Transfer-Encoding: chunked\r\n";
        break;
      case ReplyFraming::kUntilClose:
        break;
    }
  }
  if (close) {
    out += "Connection: close\r\n";
  } else if (keep_alive_10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

std::string SerializeReply(const ResponseWriter& w, bool head, bool close, bool keep_alive_10) {
  // The length is the count of bytes written, not the size of the body held: a HEAD handler that
  // wrote 12 bytes announces 12 and sends none.
  std::string out = SerializeHead(w, ReplyFraming::kLength, w.Written(), close, keep_alive_10);
  if (!head && !BodylessStatus(w.Status())) out += w.Body();
  return out;
}

// ---- ResponseWriter ------------------------------------------------------------

void ResponseWriter::WriteHeader(int status) {
  // The first status wins. The headers are copied at that moment, so later changes to header_ do
  // not reach the reply.
  if (status_ != 0) return;
  status_ = (status >= 100 && status <= 999) ? status : 500;
  sent_header_ = header_;
}

void ResponseWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (aborted_) return;
  // Counted before the stream may drop the bytes, because SerializeReply takes its Content-Length
  // from here.
  written_ += data.size();
  if (stream_) {
    stream_->Write(*this, data);
  } else {
    body_.append(data);
  }
}

void ResponseWriter::Abort() {
  if (Sent()) {
    stream_->Abort(*this);
    return;
  }
  // Nothing has gone out yet, so the writer returns to its initial state, and with status_ at 0 a
  // different reply can be written from scratch.
  header_ = Headers();
  sent_header_ = Headers();
  status_ = 0;
  std::string().swap(body_);
  written_ = 0;
}

bool ResponseWriter::Sent() const { return stream_ && stream_->Started(); }

bool ResponseWriter::Reserve(size_t held) { return !stream_ || stream_->Reserve(held); }

// ---- ReplyStream: the worker's side -------------------------------------------------

void ReplyStream::Attach(ResponseWriter& w, std::shared_ptr<ReplyStream> stream) { w.stream_ = std::move(stream); }

void ReplyStream::Write(ResponseWriter& w, std::string_view data) {
  if (dead_ || head || BodylessStatus(w.status_)) return;  // only the length counts
  while (!data.empty()) {
    // The body grows to one byte past the threshold at most before it goes
    // out, however large one write is.
    const size_t n = std::min(ResponseWriter::kStreamThreshold + 1 - w.body_.size(), data.size());
    // With a threshold of 10 and 8 bytes held, a write of 20 adds 3 and sends 11, then sends
    // another 11 and keeps 6. Each piece sent empties body_, so the subtraction above cannot wrap.
    w.body_.append(data.substr(0, n));
    data.remove_prefix(n);
    if (w.body_.size() > ResponseWriter::kStreamThreshold && !sendPiece(w, false)) {
      dead_ = true;
      std::string().swap(w.body_);
      return;
    }
  }
}

void ReplyStream::Abort(ResponseWriter& w) {
  w.aborted_ = true;
  dead_ = true;
  std::string().swap(w.body_);
}

ReplyStream::~ReplyStream() {
  if (charged_ > 0 && unreserve) unreserve(charged_);
}

bool ReplyStream::Reserve(size_t held) {
  if (refused_ || framing_started_) return false;
  // The stream's own place is charged once, with the first reservation: Reserve(100) then
  // Reserve(50) charges kStreamMemory + 100, then 50. sendPiece sees reserved_ and does not charge
  // it again.
  const size_t n = held + (reserved_ ? 0 : ResponseWriter::kStreamMemory);
  if (reserve) {
    if (!reserve(n)) {
      // As a stream that finds no room when it starts: nothing goes out,
      // the server answers 503, and the handler hears so through its context.
      refused_ = true;
      if (ctx) ctx->Cancel();
      return false;
    }
    charged_ += n;
  }
  reserved_ = true;
  return true;
}

bool ReplyStream::Finish(ResponseWriter& w, bool failed) {
  if (refused_) return true;
  if (!framing_started_) return false;
  // What was queued still goes out; the body stays unfinished.
  if (failed || w.aborted_ || dead_) {
    cut_ = true;
    return true;
  }
  (void)sendPiece(w, true);
  // broken_ means the bytes sent do not match the announced length, so the client could not tell
  // where a next reply begins.
  return broken_ || framing_ == ReplyFraming::kUntilClose || !keep_alive;
}

bool ReplyStream::sendPiece(ResponseWriter& w, bool last) {
  std::string bytes;
  if (!framing_started_) {
    // The charge comes before framing_started_ is set, so a refusal leaves no head queued and
    // Started stays false.
    if (reserve && !last && !reserved_) {
      if (!reserve(ResponseWriter::kStreamMemory)) {
        // No room on the budget: this stream never starts, and its handler
        // hears so through its context.
        refused_ = true;
        if (ctx) ctx->Cancel();
        return false;
      }
      reserved_ = true;
      charged_ += ResponseWriter::kStreamMemory;
    }
    framing_started_ = true;
    // A usable declared length is preferred for HTTP/1.0 too, since it lets the connection stay
    // open; without one, only the close can end such a body.
    if (auto n = declaredLength(w.sent_header_)) {
      framing_ = ReplyFraming::kLength;
      declared_ = *n;
    } else {
      framing_ = http10 ? ReplyFraming::kUntilClose : ReplyFraming::kChunked;
    }
    const bool close = !keep_alive || framing_ == ReplyFraming::kUntilClose;
    bytes = SerializeHead(w, framing_, declared_, close, http10 && !close);
  }
  std::string_view body = w.body_;
  switch (framing_) {
    case ReplyFraming::kLength:
      // body_sent_ never passes declared_, so the difference cannot wrap. With 10 declared and 8
      // sent, a piece of 5 is cut to 2 and the connection closes after the reply.
      if (body.size() > declared_ - body_sent_) {
        broken_ = true;  // longer than announced: cut where the length ends
        body = body.substr(0, declared_ - body_sent_);
      }
      bytes += body;
      if (last && body_sent_ + body.size() < declared_) broken_ = true;
      break;
    case ReplyFraming::kChunked:
      if (!body.empty()) {
        bytes += fmt::format("{:x}\r\n", body.size());
        bytes += body;
        bytes += "\r\n";
      }
      if (last) bytes += "0\r\n\r\n";
      break;
    case ReplyFraming::kUntilClose:
      bytes += body;
      break;
  }
  body_sent_ += body.size();
  // body is a view into w.body_, so clearing has to wait until its bytes are copied and its size
  // is counted.
  w.body_.clear();
  return push(std::move(bytes), !last);
}

bool ReplyStream::push(std::string bytes, bool wait) {
  MutexLock lk(mu_);
  if (failed_) return false;
  unsent_ += bytes.size();
  queued_.push_back(std::move(bytes));
  lk.Unlock();
  // Called without mu_, which the event loop needs in Take. The last piece returns right after
  // this, so Finish does not wait for a slow client.
  notify();
  if (!wait) return true;
  lk.Lock();
  if (unsent_ <= ResponseWriter::kStreamBacklog) return !failed_;
  // Waits for the client to take bytes: the loop's write time-outs end the
  // stream (Fail) when it takes too few, and the request's context may end
  // first. Meanwhile the worker does not count as running.
  const std::stop_token stop = ctx ? ctx->Token() : std::stop_token();
  lk.Unlock();
  if (waiting) waiting(true);
  lk.Lock();
  cv_.Wait(mu_, stop, [&]() REQUIRES(mu_) { return failed_ || unsent_ <= ResponseWriter::kStreamBacklog; });
  // Checked again because the context can end the wait while too much is still unsent; the false
  // result makes Write drop the rest.
  const bool ok = !failed_ && unsent_ <= ResponseWriter::kStreamBacklog;
  lk.Unlock();
  if (waiting) waiting(false);
  return ok;
}

// ---- ReplyStream: the event loop's side ----------------------------------------------

std::string ReplyStream::Take(bool& failed, bool all) {
  MutexLock lk(mu_);
  failed = failed_;
  std::string out;
  if (queued_.empty()) return out;
  // unsent_ stays as it is here: bytes taken still count against the backlog until Sent reports
  // them.
  out = std::move(queued_.front());
  queued_.pop_front();
  while (all && !queued_.empty()) {
    out += queued_.front();
    queued_.pop_front();
  }
  return out;
}

void ReplyStream::Sent(size_t n) {
  {
    MutexLock lk(mu_);
    // Clamped so that a report larger than the count gives 0 instead of wrapping to a huge
    // backlog.
    unsent_ -= std::min(n, unsent_);
  }
  cv_.NotifyAll();
}

void ReplyStream::Fail() {
  {
    MutexLock lk(mu_);
    // Stays set, so a waiting push returns false and later ones queue nothing; pieces already
    // queued remain for Take.
    failed_ = true;
  }
  cv_.NotifyAll();
}

size_t ReplyStream::Unsent() {
  MutexLock lk(mu_);
  return unsent_;
}

}  // namespace platform
