/*
 * Maps request paths to handlers through a tree with one level per path segment. Handle checks a
 * pattern and adds its route at the node where the pattern ends; match walks the tree for a
 * request, stores the path values and returns the route, or answers with an error itself and
 * returns null. ServeHTTP and Admit both start from match. ServeHTTP applies neither the admitter
 * nor the body limit, so a caller that needs them must call Admit first. Handle changes the tree
 * without a lock and must not run while other threads serve requests.
 */
#include "internal/platform/router.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "internal/platform/quote.h"

namespace platform {

struct Router::Route {
  std::string method;  // empty: every method
  std::string pattern;
  std::vector<std::pair<size_t, std::string>> params;  // segment index, name
  std::optional<std::pair<size_t, std::string>> rest;   // {name...}: first index, name
  Handler handler;
  Admitter admit;
  std::optional<size_t> max_body;
};

// A node may exist without routes: it can be a step on the way to longer patterns, or be left by a
// pattern that Handle refused halfway. Matching therefore checks that routes is not empty.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;  // {name}
  std::unique_ptr<Node> rest;   // {name...}: its routes match whatever follows
  std::vector<Route> routes;    // routes that end here
};

namespace {

// "/" -> [""], "/a" -> ["a"], "/a/" -> ["a", ""].
std::vector<std::string_view> splitPath(std::string_view path) {
  // The pieces are views into path, so the caller's text must outlive them. There is at least one
  // piece, even for an empty path.
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool isTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

}  // namespace

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;

Status Router::Handle(std::string_view pattern, Handler handler, Admitter admit) {
  return Handle(pattern, std::move(handler), RouteOptions{std::nullopt, std::move(admit)});
}

Status Router::Handle(std::string_view pattern, Handler handler, RouteOptions options) {
  auto bad = [&](std::string_view why) { return Fail(Errorf("pattern {}: {}", pattern, why)); };
  if (!handler) return bad("no handler");
  Route route;
  route.pattern = std::string(pattern);
  route.handler = std::move(handler);
  route.admit = std::move(options.admit);
  route.max_body = options.max_body;

  std::string_view p = pattern;
  if (p.empty()) return bad("empty pattern");
  if (p.front() != '/') {
    size_t blank = p.find_first_of(" \t");
    if (blank == std::string_view::npos) return bad("path must begin with '/'");
    std::string_view method = p.substr(0, blank);
    if (!std::all_of(method.begin(), method.end(), isTokenChar)) return bad("invalid method");
    route.method = std::string(method);
    p.remove_prefix(blank);
    while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
    if (p.empty() || p.front() != '/') return bad("path must begin with '/'");
  }

  auto segs = splitPath(p);
  Node* node = root_.get();
  std::set<std::string, std::less<>> names;
  for (size_t i = 0; i < segs.size(); i++) {
    std::string_view seg = segs[i];
    bool last = i + 1 == segs.size();
    if (!seg.empty() && seg.front() == '{') {
      // This also refuses a lone "{", whose last character is not '}', so size() - 2 below cannot
      // wrap around.
      if (seg.back() != '}') return bad("a wildcard must be a whole segment");
      std::string_view inner = seg.substr(1, seg.size() - 2);
      if (inner == "$") {
        if (!last) return bad("{$} must be the last segment");
        // "/a/{$}" and "/a/" thus end at the same node and conflict when their methods are equal.
        seg = "";  // the path ends with '/': an empty last segment
      } else {
        // A bare "{...}" is not longer than three characters inside, so it is taken as a plain
        // name and refused by isName.
        bool rest = inner.size() > 3 && inner.substr(inner.size() - 3) == "...";
        std::string_view name = rest ? inner.substr(0, inner.size() - 3) : inner;
        if (!isName(name)) return bad("invalid wildcard name " + Quote(name));
        if (names.contains(name)) return bad("duplicate wildcard name " + Quote(name));
        names.emplace(name);
        // Wildcard names are not part of the tree: "/a/{x}" and "/a/{y}" share a node, and each
        // route keeps its own names.
        auto& child = rest ? node->rest : node->param;
        if (!child) child = std::make_unique<Node>();
        node = child.get();
        if (rest) {
          if (!last) return bad("{name...} must be the last segment");
          route.rest.emplace(i, std::string(name));
        } else {
          route.params.emplace_back(i, std::string(name));
        }
        continue;
      }
    } else if (seg.find_first_of("{}") != std::string_view::npos) {
      return bad("a wildcard must be a whole segment");
    }
    if (seg.empty() && !last) return bad("empty segment");
    auto it = node->literals.find(seg);
    if (it == node->literals.end()) it = node->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
    node = it->second.get();
  }
  // Only routes on the same node with the same method conflict. "/a/b" and "/a/{x}" may stand side
  // by side, as match prefers the literal.
  for (const auto& other : node->routes) {
    if (other.method == route.method) {
      return Fail(Errorf("pattern {} conflicts with pattern {}", pattern, other.pattern));
    }
  }
  node->routes.push_back(std::move(route));
  return OK();
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  // On null, match has already written the response.
  if (const Route* route = match(w, r)) route->handler(w, r);
}

bool Router::Admit(ResponseWriter& w, Request& r) const {
  const Route* route = match(w, r);
  if (!route) return false;
  // Path values are set by now, so the admitter can read them. Nothing is written here when it
  // refuses; the answer is left to it.
  if (route->admit && !route->admit(w, r)) return false;
  if (route->max_body) {
    // A chunked body (-1) has no known length: it is read up to the limit,
    // and an empty one is no body.
    const int64_t declared = r.ContentLength();
    // The sign is tested before the cast, because -1 would turn into a huge unsigned number and be
    // refused. With a limit of 100, a declared 100 passes and 101 gets 413.
    if (declared > 0 && static_cast<uint64_t>(declared) > *route->max_body) {
      WritePlainError(w, 413, "request body too large");
      return false;
    }
    r.LimitBody(*route->max_body);
  }
  return true;
}

const Router::Route* Router::match(ResponseWriter& w, Request& r) const {
  if (r.RawPath().empty() || r.RawPath().front() != '/') {
    NotFound(w);
    return nullptr;
  }
  // Splitting comes before decoding, so an escaped slash stays inside its segment: "/a%2Fb" is the
  // one segment "a/b".
  auto raw = splitPath(r.RawPath());
  std::vector<std::string> segs;
  segs.reserve(raw.size());
  for (auto s : raw) {
    auto d = PercentDecode(s);
    if (!d) {
      WritePlainError(w, 400, "400 Bad Request: invalid URL escape");
      return nullptr;
    }
    segs.push_back(std::move(*d));
  }

  // Every node with routes that match the path, best first.
  std::vector<const Node*> found;
  // Goes depth first and tries literal, then {name}, then {name...} at each node, which puts found
  // in order of preference. It goes on after a hit, since the best node may lack the method.
  auto walk = [&](auto&& self, const Node* node, size_t i) -> void {
    if (i == segs.size()) {
      if (!node->routes.empty()) found.push_back(node);
      // Returning here means {name...} needs a segment to match: "/a/{p...}" takes "/a/" with an
      // empty value, but not "/a".
      return;
    }
    if (auto it = node->literals.find(segs[i]); it != node->literals.end()) self(self, it->second.get(), i + 1);
    // {name} does not match an empty segment, so "/a/" does not reach "/a/{x}".
    if (node->param && !segs[i].empty()) self(self, node->param.get(), i + 1);
    if (node->rest && !node->rest->routes.empty()) found.push_back(node->rest.get());
  };
  walk(walk, root_.get(), 0);

  // On the best node that serves the method: the method itself, GET for a
  // HEAD, then a route for every method.
  auto pickOn = [&](const Node* node) -> const Route* {
    auto with = [&](std::string_view m) -> const Route* {
      for (const auto& route : node->routes) {
        if (route.method == m) return &route;
      }
      return nullptr;
    };
    const Route* route = with(r.Method());
    if (!route && r.Method() == "HEAD") route = with("GET");
    if (!route) route = with("");
    return route;
  };
  // With "GET /a/b" and "POST /a/{x}", a POST to /a/b passes over the first node and is served by
  // the second.
  for (const Node* node : found) {
    const Route* pick = pickOn(node);
    if (!pick) continue;
    // Each pattern segment before a {name...} matches one path segment, so the index saved by
    // Handle fits segs too. Values are set only for the chosen route.
    for (const auto& [i, name] : pick->params) r.SetPathValue(name, segs[i]);
    if (pick->rest) {
      std::string rest;
      // For "/f/{p...}" and the path "/f/a/b", first is 1 and the value becomes "a/b".
      for (size_t i = pick->rest->first; i < segs.size(); i++) {
        if (i > pick->rest->first) rest.push_back('/');
        rest += segs[i];
      }
      r.SetPathValue(pick->rest->second, std::move(rest));
    }
    return pick;
  }

  if (found.empty()) {
    NotFound(w);
    return nullptr;
  }
  // The set sorts the methods and drops duplicates across nodes. It holds no empty method, because
  // such a route would have been picked above.
  std::set<std::string> allowed;
  for (const Node* node : found) {
    for (const auto& route : node->routes) allowed.insert(route.method);
  }
  // HEAD is listed because pickOn lets GET routes serve it.
  if (allowed.contains("GET")) allowed.insert("HEAD");
  std::string allow;
  for (const auto& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  w.Header().Set("Allow", allow);
  WritePlainError(w, 405, "Method Not Allowed");
  return nullptr;
}

Handler RouterHandler(std::shared_ptr<const Router> router) {
  // The lambda shares ownership, so the router lives as long as any copy of the handler.
  return [router = std::move(router)](ResponseWriter& w, Request& r) { router->ServeHTTP(w, r); };
}

Admitter RouterAdmitter(std::shared_ptr<const Router> router) {
  return [router = std::move(router)](ResponseWriter& w, Request& r) { return router->Admit(w, r); };
}

void NotFound(ResponseWriter& w) { WritePlainError(w, 404, "404 page not found"); }

}  // namespace platform
