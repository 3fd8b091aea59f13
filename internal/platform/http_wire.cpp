#include "internal/platform/http_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <optional>

// Beast's headers are heavy: they stay inside this file.
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace platform::httpwire {

namespace http = boost::beast::http;

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A control byte that may stand nowhere in a head: all below 0x20 but the
// tab (CR and LF are checked as line ends), and DEL.
bool isControl(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f; }

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

// An IPv6 zone as a URI writes it: unreserved characters and percent escapes,
// at least one.
bool validZone(std::string_view zone) {
  if (zone.empty()) return false;
  for (size_t i = 0; i < zone.size(); i++) {
    const char c = zone[i];
    if (c == '%') {
      if (i + 2 >= zone.size() || !isHex(zone[i + 1]) || !isHex(zone[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!isUnreserved(c)) return false;
  }
  return true;
}

// A host as RFC 9110 §7.2 has it, uri-host [ ":" port ]: a registered name
// of unreserved characters, percent escapes and sub-delimiters (but the
// comma, which joins repeated fields into a list), or an IPv6 literal in
// brackets (with a zone, RFC 6874); then, after a colon, a port of digits up
// to 65535, leading zeros allowed. No
// userinfo, path, blank or control byte.
bool validHost(std::string_view v) {
  std::string_view host = v;
  std::string_view port;
  if (!v.empty() && v.front() == '[') {
    const size_t close = v.find(']');
    if (close == std::string_view::npos) return false;
    std::string addr(v.substr(1, close - 1));
    // A zone after the address, its '%' escaped (RFC 6874): "fe80::1%25eth0".
    if (const size_t zone = addr.find("%25"); zone != std::string::npos) {
      if (!validZone(std::string_view(addr).substr(zone + 3))) return false;
      addr.resize(zone);
    }
    in6_addr a6{};
    if (::inet_pton(AF_INET6, addr.c_str(), &a6) != 1) return false;
    host = v.substr(0, close + 1);
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    const size_t colon = v.rfind(':');
    if (colon != std::string_view::npos) {
      host = v.substr(0, colon);
      port = v.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty()) return false;
    for (size_t i = 0; i < host.size(); i++) {
      const char c = host[i];
      const bool unreserved = isUnreserved(c);
      const bool subDelim = std::string_view("!$&'()*+;=").find(c) != std::string_view::npos;
      if (c == '%') {
        if (i + 2 >= host.size() || !isHex(host[i + 1]) || !isHex(host[i + 2])) return false;
        i += 2;
        continue;
      }
      if (!unreserved && !subDelim) return false;
    }
  }
  if (!port.empty()) {
    // Digits, leading zeros allowed ("08080" is port 8080).
    if (!std::all_of(port.begin(), port.end(), isDigit)) return false;
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    if (port.size() > 5 || std::stoi(std::string(port)) > 65535) return false;
  }
  return true;
}

// An absolute-form target ("http://host:1/p?q"): its authority, and the
// origin form that follows it ("/p?q"); nullopt when `target` is not in
// absolute form. The authority ends at the first '/', '?' or '#'.
struct Absolute {
  std::string authority;
  std::string origin;
};
std::optional<Absolute> splitAbsolute(std::string_view target) {
  std::string_view rest;
  if (startsWithFold(target, "http://")) {
    rest = target.substr(7);
  } else if (startsWithFold(target, "https://")) {
    rest = target.substr(8);
  } else {
    return std::nullopt;
  }
  size_t end = rest.find_first_of("/?#");
  Absolute out;
  out.authority = std::string(rest.substr(0, end));
  // (Built by push_back and append, not from "/": g++ 12 warns a false
  // -Wrestrict on that in Release, GCC bug 105329.)
  if (end == std::string_view::npos) {
    out.origin.push_back('/');
    return out;
  }
  if (rest[end] != '/') out.origin.push_back('/');
  out.origin.append(rest.substr(end));
  return out;
}

}  // namespace

struct RequestReader::Beast {
  http::request_parser<http::string_body> parser;
};

RequestReader::RequestReader() : beast_(std::make_unique<Beast>()) {
  // The head's own bounds are checked before Beast sees it.
  beast_->parser.header_limit(static_cast<std::uint32_t>(kMaxRequestLine + kMaxHeaderBytes + 8));
  // The body's limit is the server's, set once the request is admitted.
  beast_->parser.body_limit(boost::none);
}
RequestReader::~RequestReader() = default;
RequestReader::RequestReader(RequestReader&&) noexcept = default;
RequestReader& RequestReader::operator=(RequestReader&&) noexcept = default;

RequestReader::State RequestReader::fail(int status, std::string text) {
  status_ = status;
  text_ = std::move(text);
  return state_ = State::kError;
}

RequestReader::State RequestReader::FeedHead(std::string_view buf) {
  if (state_ != State::kNeedMore || consumed_ != 0) return state_;
  return scanHead(buf);
}

RequestReader::State RequestReader::scanHead(std::string_view buf) {
  for (size_t i = scanned_; i < buf.size(); i++) {
    const auto c = static_cast<unsigned char>(buf[i]);
    // Every line ends with CR LF: a LF without its CR, or a CR without its
    // LF, is refused wherever it stands.
    if (c == '\n' && (i == 0 || buf[i - 1] != '\r')) return fail(400, "malformed request: bare LF");
    if (i > 0 && buf[i - 1] == '\r' && c != '\n') return fail(400, "malformed request: bare CR");
    if (!started_) {
      // Empty lines before a request line are skipped, as a client may send
      // one after a body.
      if (c == '\r' || c == '\n') {
        start_ = i + 1;
        if (start_ > kMaxRequestLine) return fail(400, "malformed request line");
        continue;
      }
      started_ = true;
    }
    if (line_end_ == std::string::npos) {
      if (c == '\n') {
        std::string_view line = buf.substr(start_, i - 1 - start_);
        if (line.size() > kMaxRequestLine) return fail(414, "URI Too Long");
        line_end_ = last_lf_ = i;
        // The version decides between 400 and 505 before the parser sees it.
        size_t sp = line.rfind(' ');
        std::string_view version = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
        if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !isDigit(version[5]) || version[6] != '.' ||
            !isDigit(version[7])) {
          return fail(400, "malformed HTTP version");
        }
        if (version[5] != '1') return fail(505, "HTTP Version Not Supported");
        // A later HTTP/1 minor version is served as 1.1, the highest known.
        later_minor_ = version[7] > '1';
        continue;
      }
      if (i - start_ > kMaxRequestLine) return fail(414, "URI Too Long");
      // The target is ASCII, and no part of the line holds a control byte.
      if (c >= 0x80 || isControl(c)) return fail(400, "malformed request line");
      continue;
    }
    if (c == '\n') {
      if (i == last_lf_ + 2) {  // the empty line: the head ends
        consumed_ = i + 1;
        scanned_ = i + 1;
        std::string_view head = buf.substr(start_, consumed_ - start_);
        if (later_minor_) {
          std::string as11(head);
          as11[line_end_ - 2 - start_] = '1';  // the minor digit, before the line's CR
          return parseHead(as11);
        }
        return parseHead(head);
      }
      if (++fields_ > kMaxHeaderFields || i - line_end_ > kMaxHeaderBytes) {
        return fail(431, "Request Header Fields Too Large");
      }
      last_lf_ = i;
      continue;
    }
    // A folded continuation line is refused rather than joined.
    if (i == last_lf_ + 1 && (c == ' ' || c == '\t')) return fail(400, "malformed header line");
    if (isControl(c)) return fail(400, "malformed header line");
    // The CR of the closing empty line is not part of the block.
    bool closing = c == '\r' && i == last_lf_ + 1;
    if (!closing && i - line_end_ > kMaxHeaderBytes) return fail(431, "Request Header Fields Too Large");
  }
  scanned_ = buf.size();
  return state_;
}

RequestReader::State RequestReader::parseHead(std::string_view head) {
  auto& p = beast_->parser;
  boost::system::error_code ec;
  size_t n = p.put(boost::asio::const_buffer(head.data(), head.size()), ec);
  if (ec || n != head.size() || !p.is_header_done()) {
    if (ec == http::error::bad_method || ec == http::error::bad_target || ec == http::error::bad_version) {
      return fail(400, "malformed request line");
    }
    return fail(400, "malformed header line");
  }
  const auto& msg = p.get();
  head_.method = std::string(msg.method_string());
  head_.target = std::string(msg.target());
  head_.minor = static_cast<int>(msg.version() % 10);
  for (const auto& f : msg) head_.headers.Add(std::string(f.name_string()), std::string(trimBlanks(f.value())));
  return checkHead();
}

RequestReader::State RequestReader::checkHead() {
  RequestHead& h = head_;
  if (h.method == "CONNECT") return fail(400, "CONNECT is not supported");
  // A fragment is the client's own: a target never carries one.
  if (h.target.find('#') != std::string::npos) return fail(400, "malformed request target");
  std::optional<std::string> authority;
  if (h.target == "*") {
    if (h.method != "OPTIONS") return fail(400, "malformed request target");
  } else if (h.target.front() != '/') {
    auto absolute = splitAbsolute(h.target);
    if (!absolute) return fail(400, "malformed request target");
    // The authority names the host (RFC 9112 §3.2.2); userinfo never
    // stands in it.
    if (!validHost(absolute->authority)) return fail(400, "malformed request target");
    h.target = std::move(absolute->origin);
    authority = std::move(absolute->authority);
  }

  const auto hosts = h.headers.Values("Host");
  if (hosts.size() > 1 || (hosts.empty() && h.minor >= 1)) return fail(400, "missing or repeated Host header");
  // HTTP/1.1 asks for a Host value; HTTP/1.0 may send an empty one.
  if (!hosts.empty() && (h.minor >= 1 || !hosts[0].empty()) && !validHost(hosts[0])) {
    return fail(400, "invalid Host header");
  }
  // The request's host is the target's authority where it has one.
  if (authority) h.headers.Set("Host", *authority);

  auto te = h.headers.Values("Transfer-Encoding");
  auto cl = h.headers.Values("Content-Length");
  if (!te.empty()) {
    if (te.size() != 1 || !EqualFold(te[0], "chunked")) return fail(501, "unsupported transfer encoding");
    h.chunked = true;
  } else if (!cl.empty()) {
    const std::string& v = cl[0];
    if (cl.size() != 1 || v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), isDigit)) {
      return fail(400, "invalid Content-Length");
    }
    h.content_length = std::stoull(v);
  }
  for (const auto& v : h.headers.Values("Expect")) {
    if (!EqualFold(v, "100-continue")) return fail(417, "Expectation Failed");
    h.expect_continue = true;
  }
  return state_ = State::kDone;
}

void RequestReader::StartBody(uint64_t max_body) {
  state_ = State::kNeedMore;
  beast_->parser.body_limit(max_body);
}

RequestReader::State RequestReader::FeedBody(std::string_view data, size_t* used) {
  auto& p = beast_->parser;
  size_t pos = 0;
  auto done = [&](State s) {
    *used = pos;
    return s;
  };
  if (state_ != State::kNeedMore) return done(state_);
  if (head_.chunked && pending_ > 0) {
    // The parser left framing that it waits to see whole (a chunk-size
    // line, the line end after chunk data, the last chunk with its
    // trailer) and takes the same bytes again with more behind them. It is
    // fed again once a new line end has come, so that it never gets a line
    // a byte at a time (Beast asserts on a last chunk fed that way).
    if (checkFraming(data) == State::kError) return done(state_);
    if (data.find('\n', pending_) == std::string_view::npos) return done(state_);
  }
  while (!p.is_done() && pos < data.size()) {
    boost::system::error_code ec;
    size_t n = p.put(boost::asio::const_buffer(data.data() + pos, data.size() - pos), ec);
    pos += n;
    if (ec == http::error::need_more || (!ec && n == 0)) break;
    if (ec == http::error::body_limit) {
      too_large_ = true;
      return done(fail(413, "request body too large"));
    }
    if (ec) return done(fail(400, "malformed chunked encoding"));
  }
  if (p.is_done()) return done(state_ = State::kDone);
  if (head_.chunked) {
    std::string_view rest = data.substr(pos);
    // Bytes the parser left last time are checked once.
    if (pos > 0) framing_checked_ = 0;
    if (checkFraming(rest) == State::kError) return done(state_);
    pending_ = rest.size();
  }
  return done(state_);
}

RequestReader::State RequestReader::checkFraming(std::string_view rest) {
  // Framing line ends must be CR LF, and what waits is bounded.
  for (size_t i = framing_checked_; i < rest.size(); i++) {
    if (rest[i] == '\n' && (i == 0 || rest[i - 1] != '\r')) return fail(400, "malformed chunked encoding");
    if (rest[i] == '\r' && i + 1 < rest.size() && rest[i + 1] != '\n') return fail(400, "malformed chunked encoding");
  }
  // The last byte is looked at again: a CR needs the byte after it.
  framing_checked_ = rest.empty() ? 0 : rest.size() - 1;
  if (rest.size() > kMaxChunkLine + kMaxTrailerBytes) return fail(400, "malformed chunked encoding");
  return state_;
}

std::string RequestReader::TakeBody() { return std::move(beast_->parser.get().body()); }

size_t RequestReader::BodyBytes() const { return beast_->parser.get().body().size(); }

bool HasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.Values(name)) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (EqualFold(trimBlanks(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace platform::httpwire
