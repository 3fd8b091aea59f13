// Request routing by method and path pattern.
//
// A pattern is "[METHOD ]/path". Without a method it serves every method.
// The path is matched segment by segment ('/' separates segments) on the raw
// request path, each segment decoded after splitting, so "%2F" inside a
// segment stays inside it. A pattern segment is one of:
//   literal    matches a segment equal to it (after decoding);
//   {name}     matches any one non-empty segment; its decoded text is the
//              request's PathValue(name);
//   {name...}  last segment only: matches the rest of the path, empty or not,
//              decoded segments joined by '/';
//   {$}        last segment only: the path ends here with a '/' ("/{$}" is the
//              root alone). A pattern matches the whole path, never a prefix.
//
// A route declares the body it reads (RouteOptions::max_body): a request
// whose head declares more (any body at all on a route that reads none) is
// refused with 413 on its head, its body unread; "Content-Length: 0" is no
// body. A chunked body declares no length: it is read up to the route's
// limit (on a route that reads none, an empty one passes and any other is
// refused with 413 by the server). A route registered without a declaration
// reads bodies up to the server's cap.
//
// Where several patterns match a path, a literal segment wins over {name},
// and {name} over {name...}, segment by segment from the left (so
// "GET /ips/scan" wins over "GET /ips/{ip}" for /ips/scan, while
// "DELETE /ips/scan" still reaches "DELETE /ips/{ip}"). A GET route also
// answers HEAD. A path that no pattern matches gets 404 with the body
// "404 page not found\n"; a path whose patterns all name other methods gets
// 405 with "Allow" listing them (sorted, ", " between, HEAD wherever GET is)
// and the body "Method Not Allowed\n". Both are plain text. A path with an
// invalid escape gets 400.
//
// Thread safety: register every route before serving; ServeHTTP may then run
// on any number of threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors.h"
#include "internal/platform/http_server.h"

namespace platform {

// The limit of a route that reads no request body.
inline constexpr size_t kNoBody = 0;

struct RouteOptions {
  // The largest request body the route reads (kNoBody: none); unset, the
  // server's cap.
  std::optional<size_t> max_body = std::nullopt;
  // Decides on the route's requests on their head (see Router::Admit).
  Admitter admit = nullptr;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route. Fails on a malformed pattern and on a pattern with the
  // same method and the same shape (literals and wildcards in the same
  // places) as one already added. `admit`, when given, decides on the
  // route's requests on their head (see Admit).
  Status Handle(std::string_view pattern, Handler handler, Admitter admit = nullptr);
  // The same with the body the route reads.
  Status Handle(std::string_view pattern, Handler handler, RouteOptions options);

  // Routes one request: sets its path values and calls the route's handler,
  // or answers 404, 405 or 400 itself.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // Admission on the head (an Admitter): a request that no route serves is
  // refused with the reply ServeHTTP would give (404, 405, 400); one that a
  // route serves is decided by the route's admitter, which sees the path
  // values set, then by the body the route reads: a larger declared body
  // gets 413, and the request's body limit (Request::LimitBody) becomes the
  // route's.
  bool Admit(ResponseWriter& w, Request& r) const;

 private:
  struct Node;
  struct Route;
  // The route that serves `r`, its path values set; nullptr once the
  // router's own reply is written into `w`.
  const Route* match(ResponseWriter& w, Request& r) const;
  std::unique_ptr<Node> root_;
};

// A handler that serves through `router`.
Handler RouterHandler(std::shared_ptr<const Router> router);
// An admitter that decides through `router` (Router::Admit).
Admitter RouterAdmitter(std::shared_ptr<const Router> router);

// The router's reply to a path that no route matches.
void NotFound(ResponseWriter& w);

}  // namespace platform
