#include "internal/platform/free_port_testutil.h"
#include "internal/platform/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal/platform/fake_clock.h"
#include "internal/platform/httplib_testutil.h"
#include "internal/platform/net_errors.h"
#include "internal/platform/wait_testutil.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// ---- small synchronisation helpers ----

using Gate = TestGate;

// ---- sockets ----

// A TCP socket listening on 127.0.0.1 at a port of the kernel's choice.
int listenLocal(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A port on 127.0.0.1 that nothing listens on: bound, then closed.
// Reads one request (header block and a Content-Length body) from fd.
std::string readRequest(int fd) {
  std::string in;
  char buf[4096];
  size_t head_end = std::string::npos;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return in;
    in.append(buf, static_cast<size_t>(n));
  }
  size_t want = 0;
  std::string lower = in.substr(0, head_end);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (size_t p = lower.find("\r\ncontent-length:"); p != std::string::npos) {
    want = std::strtoul(lower.c_str() + p + 17, nullptr, 10);
  }
  while (in.size() < head_end + 4 + want) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return in;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// A server that runs a script on each accepted connection, one at a time,
// and closes the connection when the script returns. For replies no real
// server sends: nothing, a cut-off body, a reset.
class RawServer {
 public:
  using Script = std::function<void(int fd)>;

  explicit RawServer(Script script) : script_(std::move(script)) {
    fd_ = listenLocal(&port_);
    thread_ = TestThread([this] {
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR) continue;
          return;  // the listener was shut down
        }
        script_(c);
        ::close(c);
      }
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join("the raw server's accept loop");
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  Script script_;
  int fd_ = -1;
  int port_ = 0;
  TestThread thread_;
};

// ---- cpp-httplib servers ----

// A cpp-httplib server on 127.0.0.1 at a port of the kernel's choice, running
// on its own thread from Start until destruction.
class TestServer {
 public:
  explicit TestServer(std::unique_ptr<httplib::Server> svr = std::make_unique<httplib::Server>(),
                      std::string scheme = "http")
      : svr_(std::move(svr)), scheme_(std::move(scheme)) {
    svr_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    svr_->set_tcp_nodelay(true);
    svr_->set_socket_options([this](socket_t fd) {
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      fd_ = fd;
    });
  }
  ~TestServer() { serving_.reset(); }

  httplib::Server& operator*() { return *svr_; }
  httplib::Server* operator->() { return svr_.get(); }

  void Start() {
    port_ = svr_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    ::listen(fd_, 128);  // the library's own backlog is 5
    serving_.emplace(*svr_);
  }
  int port() const { return port_; }
  std::string URL(std::string_view path) const { return fmt::format("{}://127.0.0.1:{}{}", scheme_, port_, path); }

 private:
  std::unique_ptr<httplib::Server> svr_;
  std::string scheme_;
  socket_t fd_ = INVALID_SOCKET;
  int port_ = 0;
  std::optional<HttplibServing> serving_;
};

// What a handler saw of one request.
struct Seen {
  std::string method;
  std::string body;
  bool has_content_length = false;
  std::string content_length;
  bool has_content_type = false;
  std::string content_type;
  bool has_expect = false;
  std::string test_header;
};

HTTPRequest get(std::string url) {
  HTTPRequest r;
  r.url = std::move(url);
  r.timeout = 30s;
  return r;
}

std::string errorText(const Result<HTTPReply>& r) { return r ? std::string("(no error)") : r.error().text(); }

class HTTPClientTest : public testing::Test {
 protected:
  void TearDown() override {
    for (auto& g : gates_) g->Open();
  }
  // A gate opened at the latest when the test ends, so no handler is left
  // waiting when the server stops.
  std::shared_ptr<Gate> gate() {
    gates_.push_back(std::make_shared<Gate>());
    return gates_.back();
  }

  std::vector<std::shared_ptr<Gate>> gates_;
  TestServer server;
  HTTPClient client;  // declared last: its idle connections close before the server stops
  ContextPtr ctx = Context::Background();
};

TEST(HTTPClientTextTest, UserinfoLeavesTheURL) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"http://user:pw@127.0.0.1:5000/v3", "http://127.0.0.1:5000/v3"},
      {"https://user@127.0.0.1/", "https://127.0.0.1/"},
      {"http://u:p@ss@127.0.0.1?q=a@b", "http://127.0.0.1?q=a@b"},
      {"http://127.0.0.1/path@x?y=@z#@", "http://127.0.0.1/path@x?y=@z#@"},
      {"http://:@127.0.0.1", "http://127.0.0.1"},
      {"not a url user:pw@host", "not a url user:pw@host"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(URLWithoutUserinfo(c.in), c.want) << c.in;
  EXPECT_EQ(MethodOpName("GET"), "Get");
  EXPECT_EQ(MethodOpName("DELETE"), "Delete");
  EXPECT_EQ(MethodOpName("PATCH"), "Patch");
  EXPECT_EQ(MethodOpName(""), "Get");
}

// ---- requests and replies ----

TEST_F(HTTPClientTest, RequestMethodBodyAndFraming) {
  std::mutex mu;
  Seen seen;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    seen = Seen{};
    seen.method = req.method;
    seen.body = req.body;
    seen.has_content_length = req.has_header("Content-Length");
    seen.content_length = req.get_header_value("Content-Length");
    seen.has_content_type = req.has_header("Content-Type");
    seen.content_type = req.get_header_value("Content-Type");
    seen.has_expect = req.has_header("Expect");
    seen.test_header = req.get_header_value("X-Test");
    res.set_content("done:" + req.method, "text/plain");
  };
  server->Get("/r", record);
  server->Post("/r", record);
  server->Put("/r", record);
  server->Patch("/r", record);
  server->Delete("/r", record);
  server.Start();

  const std::string big(2 << 20, 'x');
  struct Case {
    std::string method;
    std::string body;
    std::string content_type;  // sent when not empty
    bool want_content_length;
  };
  const Case cases[] = {
      {"GET", "", "", false},
      {"DELETE", "", "", false},
      // A body-less POST, PUT or PATCH still says its body is empty.
      {"POST", "", "", true},
      {"PUT", "", "", true},
      {"PATCH", "", "", true},
      {"POST", R"({"auth":{}})", "application/json", true},
      {"PUT", R"({"floatingip":{"port_id":null}})", "application/json", true},
      // A large body goes without waiting for "100 Continue".
      {"PUT", big, "", true},
      {"DELETE", "gone", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " body bytes");
    HTTPRequest req = get(server.URL("/r"));
    req.method = c.method;
    req.body = c.body;
    req.headers.Add("X-Test", "value with spaces");
    if (!c.content_type.empty()) req.headers.Add("Content-Type", c.content_type);
    auto r = client.Do(ctx, req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "done:" + c.method);
    std::lock_guard lk(mu);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.has_content_length, c.want_content_length);
    if (c.want_content_length) {
      EXPECT_EQ(seen.content_length, std::to_string(c.body.size()));
    }
    EXPECT_EQ(seen.has_content_type, !c.content_type.empty()) << seen.content_type;
    if (!c.content_type.empty()) {
      EXPECT_EQ(seen.content_type, c.content_type);
    }
    EXPECT_FALSE(seen.has_expect);
    EXPECT_EQ(seen.test_header, "value with spaces");
  }
}

TEST_F(HTTPClientTest, ReplyStatusHeadersAndBody) {
  server->Get("/teapot", [](const httplib::Request&, httplib::Response& res) {
    res.status = 418;
    res.set_header("X-Subject-Token", "tok");
    res.headers.emplace("X-Multi", "one");
    res.headers.emplace("X-Multi", "two");
    res.set_content("short and stout", "text/plain");
  });
  server->Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  std::mutex mu;
  std::string auth;
  server->Get("/auth", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    auth = req.get_header_value("Authorization");
    res.set_content("ok", "text/plain");
  });
  server.Start();

  auto r = client.Do(ctx, get(server.URL("/teapot")));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->body, "short and stout");
  EXPECT_EQ(r->headers.Get("x-subject-token"), "tok");
  EXPECT_THAT(r->headers.Values("x-multi"), testing::ElementsAre("one", "two"));
  EXPECT_EQ(r->headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(r->url, server.URL("/teapot"));

  HTTPRequest head = get(server.URL("/teapot"));
  head.method = "HEAD";
  r = client.Do(ctx, head);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->headers.Get("X-Subject-Token"), "tok");

  r = client.Do(ctx, get(server.URL("/empty")));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->body, "");

  // The userinfo of a URL is sent as basic authentication and not echoed in
  // the reply's URL.
  r = client.Do(ctx, get(fmt::format("http://user:pw@127.0.0.1:{}/auth", server.port())));
  ASSERT_TRUE(r) << r.error().text();
  std::lock_guard lk(mu);
  EXPECT_EQ(auth, "Basic dXNlcjpwdw==");
  EXPECT_EQ(r->url, server.URL("/auth"));
}

TEST_F(HTTPClientTest, ReplySizeCaps) {
  auto sized = [](size_t n, bool chunked) {
    return [n, chunked](const httplib::Request&, httplib::Response& res) {
      if (!chunked) {
        res.set_content(std::string(n, 'b'), "text/plain");
        return;
      }
      // No Content-Length: the cap can only be found while reading.
      res.set_chunked_content_provider("text/plain", [n](size_t offset, httplib::DataSink& sink) {
        if (offset >= n) {
          sink.done();
          return true;
        }
        std::string part(std::min<size_t>(n - offset, 300), 'b');
        return sink.write(part.data(), part.size());
      });
    };
  };
  server->Get("/1000", sized(1000, false));
  server->Get("/1001", sized(1001, false));
  server->Get("/chunked1000", sized(1000, true));
  server->Get("/chunked1001", sized(1001, true));
  server->Get("/over-default", sized(size_t(kDefaultMaxReplyBytes) + 1, false));
  server.Start();
  // Header blocks of about 240 and 270 kB, on either side of the cap.
  auto headers_of = [](int n) {
    return [n](int fd) {
      readRequest(fd);
      std::string reply = "HTTP/1.1 200 OK\r\n";
      for (int i = 0; i < n; ++i) reply += fmt::format("X-Filler-{}: {}\r\n", i, std::string(15000, 'h'));
      writeAll(fd, reply + "Content-Length: 1000\r\n\r\n" + std::string(1000, 'b'));
    };
  };
  RawServer fine_headers(headers_of(16));
  RawServer big_headers(headers_of(18));

  struct Case {
    std::string path;
    int64_t cap;
    std::string want_error;  // "" for success
  };
  const Case cases[] = {
      {"/1000", 1000, ""},
      {"/1001", 1000, "reply body exceeds 1000 bytes"},
      {"/chunked1000", 1000, ""},
      {"/chunked1001", 1000, "reply body exceeds 1000 bytes"},
      {"/over-default", 0, fmt::format("reply body exceeds {} bytes", kDefaultMaxReplyBytes)},
      {"/fine-headers", 0, ""},
      {"/big-headers", 0, fmt::format("reply headers exceed {} bytes", kMaxReplyHeaderBytes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string url = server.URL(c.path);
    if (c.path == "/fine-headers") url = fmt::format("http://127.0.0.1:{}/x", fine_headers.port());
    if (c.path == "/big-headers") url = fmt::format("http://127.0.0.1:{}/x", big_headers.port());
    HTTPRequest req = get(url);
    if (c.cap != 0) req.max_reply_bytes = c.cap;
    auto r = client.Do(ctx, req);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->body.size(), 1000u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("Get \"{}\": {}", url, c.want_error));
    EXPECT_FALSE(Is(r.error(), ErrNetwork));
  }

  // A discarded body is never read, so no cap applies to it.
  for (const char* path : {"/1001", "/chunked1001", "/over-default"}) {
    SCOPED_TRACE(std::string("discarded ") + path);
    HTTPRequest req = get(server.URL(path));
    req.max_reply_bytes = 1000;
    req.discard_body = true;
    auto r = client.Do(ctx, req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
  }
  // The client goes on working after a transfer cut short.
  auto again = client.Do(ctx, get(server.URL("/1000")));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->body.size(), 1000u);
}

TEST_F(HTTPClientTest, RedirectPolicy) {
  std::atomic<int> ftp_hits{0};
  server->Get("/a", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-From", "a");
    res.set_redirect("/b", 302);
  });
  server->Get("/b", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-From", "b");
    res.set_content("at b", "text/plain");
  });
  server->Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
  RawServer ftp([&](int) { ++ftp_hits; });
  server->Get("/ftp", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(fmt::format("ftp://127.0.0.1:{}/file", ftp.port()), 302);
  });
  server->Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd", 302);
  });
  server.Start();

  struct Case {
    std::string path;
    RedirectPolicy policy;
    int want_status;  // 0: an error
    std::string want_body_or_error;
    std::string want_from;
  };
  const Case cases[] = {
      {"/a", RedirectPolicy::None(), 302, "", "a"},
      {"/a", RedirectPolicy{}, 302, "", "a"},
      {"/a", RedirectPolicy::Follow(1), 200, "at b", "b"},
      {"/loop", RedirectPolicy::Follow(3), 0, "stopped after 3 redirects", ""},
      {"/ftp", RedirectPolicy::Follow(5), 0, "ftp", ""},
      {"/file", RedirectPolicy::Follow(5), 0, "file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " following " + std::to_string(c.policy.max_follow));
    HTTPRequest req = get(server.URL(c.path));
    req.redirects = c.policy;
    auto r = client.Do(ctx, req);
    if (c.want_status == 0) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().text(), StartsWith(fmt::format("Get \"{}\": ", server.URL(c.path))));
      EXPECT_THAT(r.error().text(), HasSubstr(c.want_body_or_error));
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.want_status);
    if (c.want_status == 302) {
      EXPECT_EQ(r->headers.Get("Location"), "/b");
    }
    if (c.want_status == 200) {
      EXPECT_EQ(r->body, c.want_body_or_error);
      EXPECT_EQ(r->url, server.URL("/b"));
    }
    // Only the final reply's fields, none of the redirect's.
    EXPECT_THAT(r->headers.Values("X-From"), testing::ElementsAre(c.want_from));
  }
  EXPECT_EQ(ftp_hits.load(), 0);
}

// ---- transport failures ----

TEST_F(HTTPClientTest, TransportFailuresHaveTheirTextsAndKinds) {
  RawServer eof([](int fd) { readRequest(fd); });
  RawServer short_body([](int fd) {
    readRequest(fd);
    writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly some");
  });
  RawServer short_chunks([](int fd) {
    readRequest(fd);
    writeAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  });
  RawServer reset([](int fd) {
    readRequest(fd);
    linger l{1, 0};  // close with a reset instead of a clean end
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  });
  int silent_port = 0;
  int silent = listenLocal(&silent_port);  // accepts in the kernel, never answers
  ASSERT_GE(silent, 0);
  const RefusedPort refusing;
  const int refused = refusing.port();

  struct Case {
    std::string name;
    std::string method;
    int port;
    std::string want_plain;
    const ErrorKind* want_kind;
  };
  const Case cases[] = {
      {"refused", "GET", refused, "connection refused", &ErrNetwork},
      {"refused", "POST", refused, "connection refused", &ErrNetwork},
      {"refused", "PUT", refused, "connection refused", &ErrNetwork},
      {"refused", "DELETE", refused, "connection refused", &ErrNetwork},
      {"refused", "HEAD", refused, "connection refused", &ErrNetwork},
      {"refused", "PATCH", refused, "connection refused", &ErrNetwork},
      {"closed without reply", "GET", eof.port(), "EOF", &ErrEOF},
      {"closed without reply", "POST", eof.port(), "EOF", &ErrEOF},
      {"body shorter than its length", "GET", short_body.port(), "unexpected EOF", &ErrUnexpectedEOF},
      {"chunks cut off", "GET", short_chunks.port(), "unexpected EOF", &ErrUnexpectedEOF},
      {"reset", "PUT", reset.port(), "connection reset by peer", &ErrNetwork},
      {"silent past the request time-out", "GET", silent_port, "i/o timeout", &ErrNetwork},
  };
  const std::map<std::string, std::string> op_names = {{"GET", "Get"},       {"POST", "Post"}, {"PUT", "Put"},
                                                       {"DELETE", "Delete"}, {"HEAD", "Head"}, {"PATCH", "Patch"}};
  // The context's own deadline lies far beyond the request's time-out.
  ContextPtr long_ctx = Context::WithTimeout(ctx, 20s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.method);
    HTTPRequest req;
    req.method = c.method;
    // Secrets in the userinfo, a header and the body never reach the text.
    req.url = fmt::format("http://admin:hunter2@127.0.0.1:{}/v3/auth/tokens?x=1", c.port);
    req.headers.Add("X-Auth-Token", "tok-secret");
    if (c.method != "GET" && c.method != "HEAD") req.body = R"({"password":"hunter2"})";
    req.timeout = c.name.starts_with("silent") ? 200ms : 30s;
    auto r = client.Do(long_ctx, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("{} \"http://127.0.0.1:{}/v3/auth/tokens?x=1\": {}", op_names.at(c.method),
                                            c.port, c.want_plain));
    EXPECT_TRUE(Is(r.error(), *c.want_kind));
    EXPECT_FALSE(Is(r.error(), ErrCanceled));
    EXPECT_FALSE(Is(r.error(), ErrDeadlineExceeded));
  }
  ::close(silent);
}

TEST_F(HTTPClientTest, RequestsThatCannotBeSentFailBeforeSending) {
  std::atomic<int> hits{0};
  server->Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("ok", "text/plain");
  });
  server.Start();
  const std::string url = server.URL("/x");

  struct Case {
    std::string name;
    std::string method;
    std::string url;
    std::string header_name, header_value;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"another scheme", "GET", fmt::format("ftp://127.0.0.1:{}/x", server.port()), "", "", "",
       fmt::format("Get \"ftp://127.0.0.1:{}/x\": unsupported protocol scheme \"ftp\"", server.port())},
      {"file scheme", "GET", "file:///etc/hostname", "", "", "",
       "Get \"file:///etc/hostname\": unsupported protocol scheme \"file\""},
      {"no URL", "GET", "", "", "", "", "Get \"\": invalid URL:"},
      {"line break in a URL", "GET", url + "\r\nX-Injected: 1", "", "", "", "Get \"" + url + "\\r\\nX-Injected: 1\": invalid URL:"},
      {"line break in a value", "GET", url, "X-Test", "a\r\nX-Injected: 1", "",
       "Get \"" + url + "\": invalid header field value for \"X-Test\""},
      {"blank in a name", "GET", url, "X Test", "a", "", "Get \"" + url + "\": invalid header field name \"X Test\""},
      {"own framing", "POST", url, "Content-Length", "5", "",
       "Post \"" + url + "\": header \"Content-Length\" is set by the client"},
      {"own framing", "POST", url, "transfer-encoding", "chunked", "",
       "Post \"" + url + "\": header \"transfer-encoding\" is set by the client"},
      {"HEAD with a body", "HEAD", url, "", "", "x", "Head \"" + url + "\": a HEAD request has no body"},
      {"bad method", "GE T", url, "", "", "", "invalid HTTP method \"GE T\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPRequest req = get(c.url);
    req.method = c.method;
    req.body = c.body;
    if (!c.header_name.empty()) req.headers.Add(c.header_name, c.header_value);
    auto r = client.Do(ctx, req);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), StartsWith(c.want));
    EXPECT_THAT(r.error().text(), Not(HasSubstr("a\r\n")));
  }
  EXPECT_EQ(hits.load(), 0);

  // An empty method is GET.
  HTTPRequest req = get(url);
  req.method = "";
  auto r = client.Do(ctx, req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(hits.load(), 1);
}

// ---- contexts ----

TEST_F(HTTPClientTest, CancelEndsTheCallWithTheContextsError) {
  auto arrived_headers = std::make_shared<Gate>();
  auto arrived_body = std::make_shared<Gate>();
  auto release = gate();
  server->Get("/before-headers", [=](const httplib::Request&, httplib::Response& res) {
    arrived_headers->Open();
    release->Wait();
    res.set_content("late", "text/plain");
  });
  server->Get("/mid-body", [=](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [=](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        std::string part = "first part";
        bool ok = sink.write(part.data(), part.size());
        arrived_body->Open();
        return ok;
      }
      release->Wait();
      sink.done();
      return true;
    });
  });
  server->Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.Start();

  struct Case {
    std::string path;
    std::shared_ptr<Gate> arrived;
  };
  const Case cases[] = {{"/before-headers", arrived_headers}, {"/mid-body", arrived_body}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ContextPtr call = Context::WithCancel(ctx);
    std::chrono::steady_clock::time_point cancelled_at;
    TestThread canceller([&] {
      c.arrived->Wait();
      cancelled_at = std::chrono::steady_clock::now();
      call->Cancel();
    });
    // A request time-out far away: only the cancel can end this call in time.
    auto r = client.Do(call, get(server.URL(c.path)));
    auto returned_at = std::chrono::steady_clock::now();
    canceller.join("the canceller");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("Get \"{}\": context canceled", server.URL(c.path)));
    EXPECT_TRUE(Is(r.error(), ErrCanceled));
    EXPECT_FALSE(Is(r.error(), ErrNetwork));
    RecordProperty("cancel_to_return_us" + c.path,
                   std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(returned_at - cancelled_at).count()));
  }
  release->Open();

  // The client is still good for the next call.
  auto r = client.Do(ctx, get(server.URL("/ok")));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "ok");
}

TEST_F(HTTPClientTest, AnEndedContextSendsNothing) {
  std::atomic<int> hits{0};
  server->Get("/x", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  server.Start();
  ContextPtr call = Context::WithCancel(ctx);
  call->Cancel();
  auto r = client.Do(call, get(server.URL("/x")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), fmt::format("Get \"{}\": context canceled", server.URL("/x")));
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(hits.load(), 0);
}

TEST_F(HTTPClientTest, ContextDeadlineBeforeTheRequestTimeout) {
  FakeClock clock(WallTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)));
  auto arrived = std::make_shared<Gate>();
  auto release = gate();
  server->Post("/slow", [=](const httplib::Request&, httplib::Response& res) {
    arrived->Open();
    release->Wait();
    res.set_content("late", "text/plain");
  });
  server.Start();

  ContextPtr call = Context::WithTimeout(Context::Background(clock), 5s);
  TestThread advancer([&] {
    arrived->Wait();
    clock.Advance(5s);
  });
  HTTPRequest req = get(server.URL("/slow"));
  req.method = "POST";
  req.timeout = 60s;
  auto r = client.Do(call, req);
  advancer.join("the thread that moves the clock");
  release->Open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), fmt::format("Post \"{}\": context deadline exceeded", server.URL("/slow")));
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  EXPECT_FALSE(Is(r.error(), ErrNetwork));
}

// ---- connections and threads ----

TEST_F(HTTPClientTest, SequentialCallsReuseTheConnection) {
  server->Get("/port", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  server.Start();
  auto first = client.Do(ctx, get(server.URL("/port")));
  auto second = client.Do(ctx, get(server.URL("/port")));
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(first->body, second->body);
}

// A server that answers the first request it gets, on a connection it
// keeps open, and reads every later one and closes without an answer, as a
// server that stops (or a relay that loses the answer) does. A request that
// is not idempotent reaches it once: the server may have acted on it, and
// only the caller knows whether to send it again.
TEST_F(HTTPClientTest, ARequestWhoseAnswerIsLostIsNotSentAgain) {
  for (const std::string method : {"POST", "PATCH"}) {
    SCOPED_TRACE(method);
    std::mutex mu;
    std::map<std::string, int> seen;  // requests that arrived, by method
    int answered = 0;
    int port = 0;
    const int lfd = listenLocal(&port);
    ASSERT_GE(lfd, 0);
    std::vector<TestThread> conns;
    TestThread acceptor([&] {
      for (int fd; (fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        conns.emplace_back([&, fd] {
          for (std::string req; !(req = readRequest(fd)).empty();) {
            std::unique_lock lk(mu);
            seen[req.substr(0, req.find(' '))]++;
            if (answered++ > 0) break;  // read, and no answer
            lk.unlock();
            writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
          }
          ::close(fd);
        });
      }
    });
    const std::string url = fmt::format("http://127.0.0.1:{}/x", port);
    {
      HTTPClient own;  // its one kept connection comes from the first request
      ASSERT_TRUE(own.Do(ctx, get(url)));
      HTTPRequest req = get(url);
      req.method = method;
      req.body = R"({"n":1})";
      auto r = own.Do(ctx, req);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), fmt::format("{} \"{}\": EOF", MethodOpName(method), url));
      EXPECT_TRUE(Is(r.error(), ErrEOF));
    }  // closes the kept connection, which ends its reader
    ::shutdown(lfd, SHUT_RDWR);
    acceptor.join("the accept loop");
    for (auto& t : conns) t.join("a connection's reader");
    ::close(lfd);
    EXPECT_EQ(seen["GET"], 1);
    EXPECT_EQ(seen[method], 1) << "sent again";
  }
}

TEST_F(HTTPClientTest, ConcurrentCallsFromSeveralThreads) {
  server->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Echo", req.get_header_value("X-Caller"));
    res.set_content(req.body, "text/plain");
  });
  server.Start();
  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  std::atomic<int> failures{0};
  std::vector<TestThread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        HTTPRequest req = get(server.URL("/echo"));
        req.method = "POST";
        req.body = fmt::format("thread {} call {}", t, i);
        req.headers.Add("X-Caller", std::to_string(t));
        auto r = client.Do(ctx, req);
        if (!r || r->status != 200 || r->body != req.body || r->headers.Get("X-Echo") != std::to_string(t)) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join("a calling thread");
  EXPECT_EQ(failures.load(), 0);
}

// ---- TLS ----

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

struct TestCert {
  std::unique_ptr<X509, X509Free> cert;
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  std::string pem;
};

// A self-signed certificate for one IP address, which is also its own CA.
TestCert makeCert(const std::string& ip, long serial) {
  TestCert out;
  out.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!out.key) return out;
  X509* x = X509_new();
  out.cert.reset(x);
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, out.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test server"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  const std::pair<int, std::string> exts[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_subject_key_identifier, "hash"},
      {NID_subject_alt_name, "IP:" + ip},
  };
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (ext == nullptr) return TestCert{};
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x, out.key.get(), EVP_sha256()) == 0) return TestCert{};
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  out.pem.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// A fresh directory under the test's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = testing::TempDir() + "http_client_test_XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  bool ok() const { return !path_.empty(); }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string path = path_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

 private:
  std::string path_;
};

TEST(HTTPClientTLSTest, CertificatesAreVerified) {
  TestCert good = makeCert("127.0.0.1", 1);
  TestCert other_host = makeCert("127.0.0.2", 2);
  ASSERT_TRUE(good.cert && !good.pem.empty());
  ASSERT_TRUE(other_host.cert && !other_host.pem.empty());
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string good_ca = dir.Write("good.pem", good.pem);
  const std::string other_ca = dir.Write("other.pem", other_host.pem);

  auto serve = [](TestServer& s) {
    s->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    s.Start();
  };
  TestServer good_server(std::make_unique<httplib::SSLServer>(good.cert.get(), good.key.get()), "https");
  TestServer other_server(std::make_unique<httplib::SSLServer>(other_host.cert.get(), other_host.key.get()), "https");
  serve(good_server);
  serve(other_server);
  HTTPClient client;
  ContextPtr ctx = Context::Background();

  struct Case {
    std::string name;
    TestServer* server;
    std::string ca_file;
    std::string want_error_start;  // "" for success
  };
  const Case cases[] = {
      {"trusted", &good_server, good_ca, ""},
      {"system store only", &good_server, "", "tls: failed to verify certificate: "},
      {"another CA", &good_server, other_ca, "tls: failed to verify certificate: "},
      {"certificate for another address", &other_server, other_ca, "tls: failed to verify certificate: "},
      {"missing CA file", &good_server, good_ca + ".missing", "tls handshake: "},
      {"trusted again", &good_server, good_ca, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPRequest req = get(c.server->URL("/"));
    req.ca_file = c.ca_file;
    auto r = client.Do(ctx, req);
    if (c.want_error_start.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "secure");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), StartsWith(fmt::format("Get \"{}\": {}", c.server->URL("/"), c.want_error_start)));
  }

  // Plain HTTP to a TLS port is a transport failure, not a reply.
  auto r = client.Do(ctx, get(fmt::format("http://127.0.0.1:{}/", good_server.port())));
  EXPECT_FALSE(r && r->status == 200) << errorText(r);
}

}  // namespace
}  // namespace platform
