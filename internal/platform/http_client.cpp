#include "internal/platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stop_token>

#include "internal/platform/net_errors.h"
#include "internal/platform/quote.h"
#include "internal/platform/socket.h"

namespace platform {

namespace {

// Idle transfer handles kept for reuse; more are made when more calls run at
// once, and the extra ones are closed when they come back.
constexpr size_t kMaxIdleHandles = 16;
// The longest single wait for socket activity.
constexpr int kPollCapMs = 10 * 60 * 1000;

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

// RFC 9110 token characters, used by methods and header names.
bool isTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// Field values may hold any byte but the control characters (tab excepted),
// so that a value can never end its line and start another.
bool isFieldValue(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

// The methods that RFC 9110 calls idempotent: sending one twice does what
// sending it once does.
bool isIdempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"}) {
    if (method == m) return true;
  }
  return false;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void globalInit() {
  // curl_global_init is not safe to run twice at once; a function-local
  // static runs it exactly once for the process. Never cleaned up: handles
  // may live until exit.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

// What the callbacks of one transfer collect.
struct Transfer {
  int64_t max_body = 0;
  bool discard_body = false;
  bool body_started = false;  // a discarded body began: the transfer was cut there
  std::string body;
  bool body_over = false;
  std::vector<Headers::Field> fields;
  int64_t header_bytes = 0;  // of the current reply's header block
  bool headers_over = false;
  bool headers_done = false;  // the current reply's blank line was seen
};

size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  if (t->discard_body) {
    t->body_started = true;
    return 0;  // ends the transfer here; the reply's status and headers are in
  }
  if (static_cast<int64_t>(t->body.size()) + static_cast<int64_t>(n) > t->max_body) {
    t->body_over = true;
    return 0;  // any count other than n fails the transfer
  }
  t->body.append(data, n);
  return n;
}

// Called once per header line of every reply of the transfer: interim 1xx
// replies and followed redirects come first, each starting with its status
// line, so a status line starts the collection over. Lines after the blank
// line of a reply are trailers and are left out.
size_t onHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->fields.clear();
    t->header_bytes = 0;
    t->headers_done = false;
  }
  t->header_bytes += static_cast<int64_t>(n);
  if (t->header_bytes > kMaxReplyHeaderBytes) {
    t->headers_over = true;
    return 0;
  }
  if (t->headers_done || line.starts_with("HTTP/")) return n;
  std::string_view content = trimOWS(line);
  if (content.empty()) {
    t->headers_done = true;
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous field's value.
    if (!t->fields.empty()) t->fields.back().second.append(" ").append(content);
    return n;
  }
  size_t colon = content.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  t->fields.emplace_back(std::string(trimOWS(content.substr(0, colon))), std::string(trimOWS(content.substr(colon + 1))));
  return n;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

bool appendHeader(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

// The plain text of a failed connect, from the socket error when curl kept it
// (a refused connect when it kept none).
std::string connectText(long os_errno) {
  if (os_errno == 0) return "connection refused";
  return ErrnoText(static_cast<int>(os_errno));
}

bool isTLSFailure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// The error of a finished transfer that failed. `detail` is curl's message
// for this transfer (it names hosts and ports, never headers or bodies).
Error transferError(const std::string& op, CURLcode code, long os_errno, const std::string& detail,
                    const Transfer& t, int64_t max_body, int max_redirects) {
  auto network = [&](std::string_view plain) { return Error::OfKind(fmt::format("{}: {}", op, plain), ErrNetwork); };
  // A refusal by our own callbacks shows up under more than one code.
  if (t.body_over || code == CURLE_FILESIZE_EXCEEDED) {
    return Errorf("{}: reply body exceeds {} bytes", op, max_body);
  }
  if (t.headers_over) return Errorf("{}: reply headers exceed {} bytes", op, kMaxReplyHeaderBytes);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return network(connectText(os_errno));
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return network("no such host");
    case CURLE_OPERATION_TIMEDOUT:
      return network("i/o timeout");
    case CURLE_GOT_NOTHING:
      return Error::OfKind(op + ": EOF", ErrEOF);
    case CURLE_PARTIAL_FILE:
      return Error::OfKind(op + ": unexpected EOF", ErrUnexpectedEOF);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (os_errno == EPIPE) return network("broken pipe");
      if (os_errno == ECONNRESET) return network("connection reset by peer");
      return network(code == CURLE_SEND_ERROR ? "broken pipe" : "connection reset by peer");
    case CURLE_PEER_FAILED_VERIFICATION:
      return Errorf("{}: tls: failed to verify certificate: {}", op, detail);
    case CURLE_TOO_MANY_REDIRECTS:
      return Errorf("{}: stopped after {} redirects", op, max_redirects);
    default:
      break;
  }
  if (isTLSFailure(code)) return Errorf("{}: tls handshake: {}", op, detail);
  return Errorf("{}: {}", op, detail);
}

}  // namespace

// ---- helpers ----

std::string URLWithoutUserinfo(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::string(url);
  for (size_t i = 0; i < sep; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::string(url);
  }
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out.append(url.substr(start + at + 1));
  return out;
}

std::string MethodOpName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out = lowerText(method);
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// ---- HTTPClient ----

struct HTTPClient::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);  // closes the connections it kept
  }
};

HTTPClient::HTTPClient() { globalInit(); }

HTTPClient::~HTTPClient() = default;

std::unique_ptr<HTTPClient::Handle> HTTPClient::take() const {
  {
    MutexLock lk(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->multi = curl_multi_init();
  h->easy = curl_easy_init();
  if (h->multi == nullptr || h->easy == nullptr) return nullptr;
  return h;
}

void HTTPClient::give(std::unique_ptr<Handle> h) const {
  // Options go, open connections and caches stay.
  curl_easy_reset(h->easy);
  MutexLock lk(mu_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
}

Result<HTTPReply> HTTPClient::Do(const ContextPtr& ctx, const HTTPRequest& req) const {
  const std::string method = req.method.empty() ? std::string("GET") : req.method;
  if (!isToken(method)) return Fail(Errorf("invalid HTTP method {}", Quote(method)));
  const std::string op = fmt::format("{} {}", MethodOpName(method), Quote(URLWithoutUserinfo(req.url)));

  if (auto err = ctx->Err()) return Fail(Wrap(op, *err));

  // Only absolute http and https URLs, checked before anything is sent.
  {
    CURLU* u = curl_url();
    if (u == nullptr) return Fail(Errorf("{}: out of memory", op));
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (uc != CURLUE_OK) {
      curl_url_cleanup(u);
      return Fail(Errorf("{}: invalid URL: {}", op, curl_url_strerror(uc)));
    }
    char* scheme = nullptr;
    uc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    std::string s = (uc == CURLUE_OK && scheme != nullptr) ? lowerText(scheme) : std::string();
    curl_free(scheme);
    curl_url_cleanup(u);
    if (s != "http" && s != "https") return Fail(Errorf("{}: unsupported protocol scheme {}", op, Quote(s)));
  }

  const bool head = method == "HEAD";
  const bool sends_body = !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (head && !req.body.empty()) return Fail(Errorf("{}: a HEAD request has no body", op));

  Slist header_list;
  for (const auto& [name, value] : req.headers.All()) {
    if (!isToken(name)) return Fail(Errorf("{}: invalid header field name {}", op, Quote(name)));
    if (!isFieldValue(value)) return Fail(Errorf("{}: invalid header field value for {}", op, Quote(name)));
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) {
      return Fail(Errorf("{}: header {} is set by the client", op, Quote(name)));
    }
    // "Name;" is curl's way of sending a field with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (!appendHeader(header_list, line)) return Fail(Errorf("{}: out of memory", op));
  }
  // curl would add "Expect: 100-continue" to larger bodies (a wait on servers
  // that ignore it) and a form Content-Type to every body.
  bool ok = appendHeader(header_list, "Expect:");
  if (sends_body && !req.headers.Has("Content-Type")) ok = ok && appendHeader(header_list, "Content-Type:");
  if (!ok) return Fail(Errorf("{}: out of memory", op));

  std::unique_ptr<Handle> h = take();
  if (h == nullptr) return Fail(Errorf("{}: cannot make a curl handle", op));
  CURL* e = h->easy;

  const int64_t max_body = req.max_reply_bytes > 0 ? req.max_reply_bytes : kDefaultMaxReplyBytes;
  const int max_redirects = std::max(req.redirects.max_follow, 0);
  Transfer t;
  t.max_body = max_body;
  t.discard_body = req.discard_body;
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // No proxy, whatever the environment says.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  // HTTP/1.1 on every connection, so that every failure maps the same way.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  if (!req.discard_body) curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, req.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    // Read the file anew for each connection, so that a replaced CA file is
    // seen without a restart.
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
  if (max_redirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(max_redirects));
  } else {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (req.timeout > Duration::zero()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(req.timeout).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<int64_t>(ms, LONG_MAX)));
  }
  // libcurl sends a request again, on a new connection, when the kept
  // connection it went out on closes before any answer: the server may have
  // acted on it all the same. A request that is not idempotent goes out on a
  // connection of its own, where no such resend happens, closed after it so
  // that such connections do not pile up in the cache; the caller, which
  // knows what it holds, decides whether to send it again.
  if (!isIdempotent(method)) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  if (head) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLM* m = h->multi;
  CURLMcode mc = curl_multi_add_handle(m, e);
  if (mc != CURLM_OK) return Fail(Errorf("{}: {}", op, curl_multi_strerror(mc)));

  bool ended = false;  // the context ended before the transfer did
  {
    // Ending the context interrupts the wait below at once.
    std::stop_callback wake(ctx->Token(), [m] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      if (ctx->Done()) {
        ended = true;
        break;
      }
      mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK || running == 0) break;
      // curl shortens the wait to its own next time-out, and the stop
      // callback's wake-up ends it; the cap is only a backstop.
      mc = curl_multi_poll(m, nullptr, 0, kPollCapMs, nullptr);
      if (mc != CURLM_OK) break;
    }
  }

  CURLcode result = CURLE_OK;
  bool finished = false;
  if (!ended && mc == CURLM_OK) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        result = msg->data.result;
        finished = true;
      }
    }
  }
  long status = 0;
  long os_errno = 0;
  char* effective = nullptr;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
  std::string final_url = URLWithoutUserinfo(effective != nullptr ? effective : req.url);
  // A body cut off on purpose is a complete reply.
  if (finished && result == CURLE_WRITE_ERROR && t.body_started) result = CURLE_OK;
  // Removing a transfer that has not finished closes its connection.
  CURLMcode removed = curl_multi_remove_handle(m, e);
  if (removed == CURLM_OK && mc == CURLM_OK) {
    give(std::move(h));
  }
  // else the handle is dropped with its connections.

  if (ended || (ctx->Done() && !(finished && result == CURLE_OK))) {
    return Fail(Wrap(op, *ctx->Err()));
  }
  if (mc != CURLM_OK) return Fail(Errorf("{}: {}", op, curl_multi_strerror(mc)));
  if (!finished) return Fail(Errorf("{}: transfer ended without a result", op));
  if (result != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    return Fail(transferError(op, result, os_errno, detail, t, max_body, max_redirects));
  }

  HTTPReply reply;
  reply.status = static_cast<int>(status);
  reply.headers = Headers(std::move(t.fields));
  reply.body = std::move(t.body);
  reply.url = std::move(final_url);
  return reply;
}

}  // namespace platform
