// The outbound HTTP client: every call to a remote HTTP service (the cloud,
// agents, the console, HTTPS checks) goes through HTTPClient over libcurl.
//
// A call takes a context and ends promptly when the context ends. A reply with
// any status is a reply, not an error; errors are transport failures, with
// texts of the form `<Method> "<url>": <what>`, for example
// `Get "http://127.0.0.1:5000/v3": connection refused`. The URL in an error
// never carries its userinfo, and no header value or body ever appears in an
// error: they carry tokens and passwords.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/http_headers.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"

namespace platform {

// Whether the client follows redirects, and how many. Off by default: a
// caller that sends a token or a password must not follow, since its headers
// would go along to wherever the redirect points.
struct RedirectPolicy {
  // Redirects followed at most; 0 (or less) follows none and returns the 3xx
  // reply as it came.
  int max_follow = 0;

  static RedirectPolicy None() { return RedirectPolicy{0}; }
  static RedirectPolicy Follow(int max) { return RedirectPolicy{max}; }
};

// Reply bodies above this many bytes fail unless the request sets its own cap.
inline constexpr int64_t kDefaultMaxReplyBytes = int64_t{16} << 20;
// The header block of one reply may not exceed this many bytes (below
// libcurl's own limit of 300 KiB, so that this one decides and names itself).
inline constexpr int64_t kMaxReplyHeaderBytes = int64_t{256} << 10;

struct HTTPRequest {
  // An HTTP method token, sent as written ("GET", "POST", ...); empty means GET.
  std::string method = "GET";
  // An absolute http:// or https:// URL. Userinfo in it is sent as basic
  // authentication, and never shown in errors.
  std::string url;
  // Request header fields. Content-Length and Transfer-Encoding are the
  // client's own and may not be set here. Without a Content-Type field none is
  // sent.
  Headers headers;
  // The request body. POST, PUT and PATCH always send a body, an empty one
  // with "Content-Length: 0" when this is empty; other methods send one only
  // when this is not empty.
  std::string body;
  // Time limit of the whole call, connect to last reply byte; 0 or less means
  // none. Passing it fails with "i/o timeout". A context that ends earlier
  // ends the call with the context's error.
  Duration timeout{0};
  RedirectPolicy redirects;
  // Largest reply body accepted; 0 or less means kDefaultMaxReplyBytes.
  int64_t max_reply_bytes = kDefaultMaxReplyBytes;
  // TLS: the server's certificate and host name are always verified. With a
  // CA file (PEM), only the certificates in it are trusted, instead of the
  // system's store.
  std::string ca_file;
  // Leaves the reply body unread: the call ends as soon as the final reply's
  // body starts (its connection is closed then, not reused), the body cap does
  // not apply and HTTPReply::body stays empty. For callers that want only the
  // status, whatever the size of the page.
  bool discard_body = false;
};

struct HTTPReply {
  // The status code of the final reply (after any redirects followed).
  int status = 0;
  // The header fields of the final reply, without its status line.
  Headers headers;
  // The body; empty for HEAD.
  std::string body;
  // The URL the final reply came from, without userinfo.
  std::string url;
};

// Sends HTTP requests. One client may be shared by any number of threads; it
// keeps idle transfer handles (and their open connections) for reuse. It must
// outlive every call made on it. It speaks HTTP/1.1 only, connects directly
// (proxy settings of the environment are ignored) and never logs.
class HTTPClient {
 public:
  HTTPClient();
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends `req` and reads the whole reply. Fails on a transport failure (kinds
  // ErrNetwork, ErrEOF, ErrUnexpectedEOF of net_errors.h; "tls ..." texts for
  // TLS failures), on a reply body above the cap, on a request that cannot be
  // sent as given (bad method, URL, scheme or header), and with the context's
  // error wrapped (`Get "<url>": context canceled`, kinds ErrCanceled and
  // ErrDeadlineExceeded) when the context ends first. Never sends a request
  // twice unless its method is idempotent (GET, HEAD, PUT, DELETE, OPTIONS,
  // TRACE): those may go again on a new connection when the kept one they
  // went out on closed before any answer; every other method goes out on a
  // connection of its own, and such a close fails the call with "EOF".
  Result<HTTPReply> Do(const ContextPtr& ctx, const HTTPRequest& req) const;

 private:
  struct Handle;
  std::unique_ptr<Handle> take() const;
  void give(std::unique_ptr<Handle> h) const;

  mutable Mutex mu_;
  mutable std::vector<std::unique_ptr<Handle>> idle_ GUARDED_BY(mu_);
};

// `url` without the userinfo part of its authority ("http://u:p@h/x" gives
// "http://h/x"); other texts are returned as they are.
std::string URLWithoutUserinfo(std::string_view url);

// The method as error texts name it: "GET" gives "Get", "DELETE" "Delete".
std::string MethodOpName(std::string_view method);

}  // namespace platform
