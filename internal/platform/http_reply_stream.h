// Inside HTTPServer: the bytes of a reply on their way from the handler's
// worker to the event loop, and the reply's wire form.
//
// A buffered reply (the body within ResponseWriter::kStreamThreshold) is
// serialized whole by the event loop once its handler returns
// (SerializeReply). A reply that grows past the threshold streams: the
// worker serializes the head and each piece of the body itself and queues
// the bytes on the connection's ReplyStream; the event loop takes them
// (Take) as the socket can send them and reports what went out (Sent),
// which wakes a worker that waits because too much is queued. The loop
// keeps the write time-outs and ends the stream when the connection ends or
// a write times out (Fail); a worker's wait also ends with the request's
// context.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/http_server.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"

namespace platform {

// Whether a reply with this status carries no body (1xx, 204, 304).
bool BodylessStatus(int status);

// The head of a reply: the status line, the handler's headers (without the
// framing and connection fields, which are the server's), then the
// framing: Content-Length `length`, or Transfer-Encoding chunked, or
// neither (a body delimited by the connection's end); then Connection:
// close when `close`, Connection: keep-alive when `keep_alive_10` (an
// HTTP/1.0 client that asked to keep the connection).
enum class ReplyFraming { kLength, kChunked, kUntilClose };
std::string SerializeHead(const ResponseWriter& w, ReplyFraming framing, uint64_t length, bool close,
                          bool keep_alive_10);

// A buffered reply whole: the head with the length of what the handler
// wrote, then the body (none for HEAD or a bodyless status).
std::string SerializeReply(const ResponseWriter& w, bool head, bool close, bool keep_alive_10);

struct ReplyStream {
  // Fixed when the request is handed to its worker.
  bool head = false;        // a HEAD request: no body bytes go out
  bool http10 = false;      // no chunked coding: a body without a length ends with the connection
  bool keep_alive = true;   // whether the connection may serve another request after this reply
  ContextPtr ctx;           // the request's context: a wait ends with it
  // Charges bytes to the budget, on the worker: the stream's place
  // (kStreamMemory) when it starts, and what its handler reserves
  // (ResponseWriter::Reserve); false when there is no room. Unset: always
  // room.
  std::function<bool(size_t)> reserve;
  // Gives them back, once both sides are done with the stream.
  std::function<void(size_t)> unreserve;
  // Tells the pool that the worker waits for its client (true) or goes on
  // (false); unset when there is none.
  std::function<void(bool)> waiting;

  ~ReplyStream();
  // Tells the event loop to look at the stream (bytes queued, or failed).
  std::function<void()> notify;

  // ---- The worker's side (the handler's thread) ----

  // ResponseWriter::Write under the server: keeps the body while it is
  // within the threshold, streams it past that.
  void Write(ResponseWriter& w, std::string_view data);
  // ResponseWriter::Abort once the reply has started to go out.
  void Abort(ResponseWriter& w);
  // ResponseWriter::Reserve.
  bool Reserve(size_t held);
  // Whether the head has been queued.
  bool Started() const { return framing_started_; }
  // After the handler returned (or threw: `failed`): the rest of a streamed
  // body and its end. Returns whether the connection must close after the
  // reply (an aborted, cut or short body, or one delimited by the close).
  // Does nothing for a reply that never started to stream.
  bool Finish(ResponseWriter& w, bool failed);
  // After Finish: a body delimited by the connection's end that was not
  // finished (aborted, failed, its writes dropped). The connection must end
  // with a reset, as a plain close would pass for the end of a whole body.
  // A chunked body without its last chunk or one short of its length shows
  // the cut by its framing.
  bool Broken() const { return cut_ && framing_ == ReplyFraming::kUntilClose; }
  // The reply would have streamed without room on the budget: nothing of it
  // went out, and the server answers 503 instead.
  bool Refused() const { return refused_; }

  // ---- The event loop's side ----

  // Takes the oldest piece queued (with `all`, every piece queued so far);
  // `failed` tells whether the stream ended (the worker gave up waiting for
  // the client). Pieces are taken one at a time as the socket sends them, so
  // that the bytes not yet sent are held once, not in a second growing copy.
  std::string Take(bool& failed, bool all = false);
  // Reports bytes that the socket took.
  void Sent(size_t n);
  // The connection ended or its write timed out: the worker's waits end
  // and its later writes are dropped. The event loop keeps the write
  // time-outs; the worker only waits.
  void Fail();
  // Bytes queued or taken and not yet sent (for tests).
  size_t Unsent();

  // Gives a writer the stream of the reply the server sends for it.
  static void Attach(ResponseWriter& w, std::shared_ptr<ReplyStream> stream);

 private:
  // Queues the head (first time) and the buffered body as the next piece,
  // or with `last` the rest and the end of the body. Waits while too much
  // is unsent unless `last`. False once the stream is dead.
  bool sendPiece(ResponseWriter& w, bool last);
  bool push(std::string bytes, bool wait);

  // Worker-only.
  bool framing_started_ = false;
  ReplyFraming framing_ = ReplyFraming::kChunked;
  uint64_t declared_ = 0;    // the handler's Content-Length (kLength)
  uint64_t body_sent_ = 0;   // body bytes queued
  bool broken_ = false;      // the body cannot end as framed
  bool dead_ = false;        // writes are dropped
  bool cut_ = false;         // the body did not end as the handler meant it to
  bool refused_ = false;     // no room on the budget
  bool reserved_ = false;    // holds its place on the budget
  size_t charged_ = 0;       // bytes it holds on the budget, its place included

  Mutex mu_;
  CondVar cv_;
  std::deque<std::string> queued_ GUARDED_BY(mu_);  // pieces, oldest first
  size_t unsent_ GUARDED_BY(mu_) = 0;
  bool failed_ GUARDED_BY(mu_) = false;
};

}  // namespace platform
