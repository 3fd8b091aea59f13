// The reader of one HTTP/1.1 request, fed whatever bytes the connection has
// delivered so far. It holds no socket and never blocks: the server's event
// loop feeds it, and its bounds decide how much of a request is ever kept in
// memory.
//
// The framing is parsed by Boost.Beast's request parser (fed buffers, no
// Asio), with stricter checks around it: every line ends with CR LF, no
// control bytes in field lines, no folded fields, exactly one Host on
// HTTP/1.1 whose value is a host and an optional port (no userinfo, path,
// blank or list), at most one Content-Length of plain digits, a target in
// origin form ("/..."), absolute form (http or https, any letter case; its
// authority becomes the request's Host and the path is what follows it) or
// "*" for OPTIONS, never a fragment, only ASCII in the target, no CONNECT,
// and "Expect" only as "100-continue".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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
inline constexpr size_t kMaxHeaderBytes = 32 << 10;
inline constexpr size_t kMaxHeaderFields = 100;
// The longest chunk-size line (with extensions) and the trailer block.
inline constexpr size_t kMaxChunkLine = 4096;
inline constexpr size_t kMaxTrailerBytes = 16 << 10;

// A parsed request head.
struct RequestHead {
  std::string method;
  std::string target;  // in origin form: the path (and '?' and the query); "*" for OPTIONS *
  int minor = 1;       // HTTP/1.<minor>
  Headers headers;     // in the order sent
  // The body's framing: its declared length (0 without a body) or chunked.
  bool chunked = false;
  uint64_t content_length = 0;
  bool expect_continue = false;  // "Expect: 100-continue"
};

class RequestReader {
 public:
  enum class State { kNeedMore, kDone, kError };

  RequestReader();
  ~RequestReader();
  RequestReader(RequestReader&&) noexcept;
  RequestReader& operator=(RequestReader&&) noexcept;

  // The head. Feed is given the whole buffer each time (the bytes seen
  // before plus new ones) and looks at the new bytes only; the bounds are
  // checked as bytes arrive, so a head that will be refused is refused
  // before it is complete. Empty lines (CR LF) before the request line are
  // skipped.
  State FeedHead(std::string_view buf);
  // Once kDone: the parsed head and the number of bytes it took (the body
  // or the next request starts there).
  const RequestHead& Head() const { return head_; }
  RequestHead& Head() { return head_; }
  size_t Consumed() const { return consumed_; }
  // Whether any byte of the head has arrived (leading empty lines aside).
  bool Started() const { return started_; }

  // The body, after a head with one: at most `max_body` decoded bytes.
  // FeedBody consumes what it can of `data` (the count in *used) and
  // appends the decoded bytes to the body; after kDone the bytes past *used
  // belong to the next request. Trailer fields are checked and dropped.
  void StartBody(uint64_t max_body);
  State FeedBody(std::string_view data, size_t* used);
  // The decoded body so far (taken once it is done).
  std::string TakeBody();
  // Bytes the body holds in memory so far.
  size_t BodyBytes() const;
  // Whether the body failed by growing past `max_body`.
  bool TooLarge() const { return too_large_; }

  // Once kError, of the head or the body: the status to answer (400, 413,
  // 414, 417, 431, 501, 505) and a short text.
  int ErrorStatus() const { return status_; }
  const std::string& ErrorText() const { return text_; }

 private:
  struct Beast;
  State fail(int status, std::string text);
  State scanHead(std::string_view buf);
  State parseHead(std::string_view head);
  State checkHead();
  // Checks the chunk framing that waits in `rest` (from where it was
  // checked before).
  State checkFraming(std::string_view rest);

  std::unique_ptr<Beast> beast_;
  size_t scanned_ = 0;                   // bytes of the buffer looked at
  size_t start_ = 0;                     // where the request line starts (after empty lines)
  size_t line_end_ = std::string::npos;  // the request line's LF
  size_t last_lf_ = 0;                   // the latest LF in the header block
  size_t fields_ = 0;
  size_t framing_checked_ = 0;           // bytes of the unparsed chunk framing looked at
  size_t pending_ = 0;                   // bytes of chunk framing the parser left last time
  bool started_ = false;
  bool later_minor_ = false;  // HTTP/1.2 and on, read as HTTP/1.1
  bool too_large_ = false;
  State state_ = State::kNeedMore;
  RequestHead head_;
  size_t consumed_ = 0;
  int status_ = 0;
  std::string text_;
};

// Whether the comma-separated header values hold `token` (letter case
// ignored), as in "Connection: keep-alive, Upgrade".
bool HasToken(const Headers& h, std::string_view name, std::string_view token);

}  // namespace platform::httpwire
