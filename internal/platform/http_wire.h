// Incremental readers of the HTTP/1.1 request framing, fed whatever bytes
// the connection has delivered so far. They hold no socket and never block:
// the server's event loop feeds them, and their bounds decide how much of a
// request is ever kept in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/errors.h"
#include "internal/platform/http_headers.h"

namespace platform::httpwire {

// The longest request line, without its line ending; a longer one is
// answered 414.
inline constexpr size_t kMaxRequestLine = 8 << 10;
// The header block after the request line (field lines and their endings,
// the closing empty line excluded) and the number of fields in it; more is
// answered 431.
inline constexpr size_t kMaxHeaderBytes = 64 << 10;
inline constexpr size_t kMaxHeaderFields = 100;
// The longest chunk-size line (with extensions) and the trailer block.
inline constexpr size_t kMaxChunkLine = 4096;
inline constexpr size_t kMaxTrailerBytes = 16 << 10;

// A parsed request head.
struct RequestHead {
  std::string method;
  std::string target;  // as sent
  int minor = 1;       // HTTP/1.<minor>
  Headers headers;     // in the order sent
};

// Finds the end of a request head in a growing buffer and parses it. Feed
// is given the whole buffer each time (the bytes seen before plus new ones)
// and looks at the new bytes only; the bounds are checked as bytes arrive,
// so a head that will be refused is refused before it is complete.
class HeadReader {
 public:
  enum class State { kNeedMore, kDone, kError };

  State Feed(std::string_view buf);

  // Once kDone: the parsed head and the number of bytes it took (the body
  // or the next request starts there).
  const RequestHead& Head() const { return head_; }
  RequestHead& Head() { return head_; }
  size_t Consumed() const { return consumed_; }
  // Once kError: the status to answer (400, 414, 431, 505) and a short text.
  int ErrorStatus() const { return status_; }
  const std::string& ErrorText() const { return text_; }
  // Whether any byte of the head has arrived (leading empty lines aside).
  bool Started() const { return started_; }

 private:
  State fail(int status, std::string text);
  State parse(std::string_view head);

  size_t scanned_ = 0;               // bytes of the buffer looked at
  size_t start_ = 0;                 // where the request line starts (after empty lines)
  size_t line_end_ = std::string::npos;  // the request line's LF
  size_t last_lf_ = 0;               // the latest LF in the header block
  size_t fields_ = 0;
  bool started_ = false;
  State state_ = State::kNeedMore;
  RequestHead head_;
  size_t consumed_ = 0;
  int status_ = 0;
  std::string text_;
};

// Decodes a chunked body as its bytes arrive, up to a cap on the decoded
// size. Feed consumes what it can of `data` and reports how far it got.
class ChunkedReader {
 public:
  enum class State { kNeedMore, kDone, kError };

  explicit ChunkedReader(size_t max_body) : max_(max_body) {}

  // Appends decoded bytes to `body`; returns the bytes of `data` consumed in
  // *used. After kDone the bytes past *used belong to the next request.
  State Feed(std::string_view data, std::string& body, size_t* used);
  // Once kError: ErrBodyTooLarge past the cap, or a malformed framing
  // ("malformed chunked encoding", kind ErrUnexpectedEOF).
  const Error& Err() const { return err_; }

 private:
  enum class Step { kSize, kData, kDataEnd, kTrailer, kDone };
  State fail(Error e);

  size_t max_;
  Step step_ = Step::kSize;
  std::string line_;
  uint64_t left_ = 0;
  size_t trailer_ = 0;
  State state_ = State::kNeedMore;
  Error err_{""};
};

// Whether the comma-separated header values hold `token` (letter case
// ignored), as in "Connection: keep-alive, Upgrade".
bool HasToken(const Headers& h, std::string_view name, std::string_view token);

}  // namespace platform::httpwire
