#include "internal/platform/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/platform/fake_clock.h"
#include "internal/platform/http_server_testutil.h"
#include "internal/platform/http_wire.h"
#include "internal/platform/mutex.h"
#include "internal/platform/net_errors.h"
#include "internal/platform/rate_limit.h"
#include "internal/platform/raw_exchange_testutil.h"
#include "internal/platform/router.h"
#include "internal/platform/thread_annotations.h"
#include "internal/platform/serving_testutil.h"
#include "internal/platform/wait_testutil.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(HTTPServerTest, HandlersSeeTheRequestAndShapeTheReply) {
  struct Seen {
    std::string method, raw_path, path, query_a, auth, remote, body;
    int64_t length = 0;
    bool has_pseudo = false;
  };
  // Written on a worker thread and read here once the reply is in: the reply
  // orders them, but through a socket, which ThreadSanitizer cannot see.
  struct Shared {
    Mutex mu;
    Seen seen GUARDED_BY(mu);
  };
  auto shared = std::make_shared<Shared>();
  Served s([shared](ResponseWriter& w, Request& r) {
    Seen got;
    got.method = r.Method();
    got.raw_path = r.RawPath();
    got.path = r.Path();
    got.query_a = r.Query().Get("a");
    got.auth = r.Header().Get("authorization");
    got.remote = r.RemoteAddr();
    got.length = r.ContentLength();
    got.body = r.ReadBody().value_or("read failed");
    got.has_pseudo = r.Header().Has("REMOTE_ADDR") || r.Header().Has("LOCAL_PORT");
    {
      MutexLock lk(shared->mu);
      shared->seen = got;
    }
    w.Header().Set("X-Reply", "yes");
    w.Header().Set("Content-Length", "999");  // the server frames the body itself
    w.WriteHeader(201);
    w.Write("made");
  });

  auto res = s.client().Post("/p%2Fq/r?a=x+y&a=2", {{"Authorization", "Bearer t"}}, "{\"k\":1}", "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "made");
  EXPECT_EQ(res->get_header_value("X-Reply"), "yes");
  EXPECT_EQ(res->get_header_value("Content-Length"), "4");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  Seen seen;
  {
    MutexLock lk(shared->mu);
    seen = shared->seen;
  }
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.raw_path, "/p%2Fq/r");
  EXPECT_EQ(seen.path, "/p/q/r");
  EXPECT_EQ(seen.query_a, "x y");
  EXPECT_EQ(seen.auth, "Bearer t");
  EXPECT_EQ(seen.remote.rfind("127.0.0.1:", 0), 0u) << seen.remote;
  EXPECT_NE(seen.remote, "127.0.0.1:" + std::to_string(s.port()));
  EXPECT_EQ(seen.length, 7);
  EXPECT_EQ(seen.body, "{\"k\":1}");
  EXPECT_FALSE(seen.has_pseudo);
}

TEST(HTTPServerTest, RepliesAreSentAsWritten) {
  Served s([](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.Write("{\"items\":[1,2,3,4,5,6,7,8,9,10]}\n");
  });
  // No compression for clients that accept it, no ranges.
  RawConn c(s.port());
  c.send("GET /x HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip, deflate\r\nRange: bytes=0-3\r\n\r\n");
  auto r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.headers.Has("Content-Encoding"));
  EXPECT_EQ(r.body, "{\"items\":[1,2,3,4,5,6,7,8,9,10]}\n");

  // HEAD: headers with the length of the body that GET would send, no body.
  c.send("HEAD /x HTTP/1.1\r\nHost: t\r\n\r\n");
  auto h = c.read(/*head=*/true);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.headers.Get("Content-Length"), "33");
  c.send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.read().body.size(), 33u);  // nothing of the HEAD reply was left over
}

TEST(HTTPServerTest, RouterRepliesReachTheClient) {
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("GET /ips/{ip}", [](ResponseWriter& w, Request& r) { w.Write(r.PathValue("ip")); }));
  ASSERT_TRUE(router->Handle("POST /ips/scan", [](ResponseWriter& w, Request&) { w.Write("scan"); }));
  Served s(RouterHandler(router));
  auto cli = s.client();

  auto got = cli.Get("/ips/a%2Fb");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "a/b");
  auto nf = cli.Get("/nope");
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 404);
  EXPECT_EQ(nf->body, "404 page not found\n");
  auto na = cli.Put("/ips/scan", "", "text/plain");
  ASSERT_TRUE(na);
  EXPECT_EQ(na->status, 405);
  EXPECT_EQ(na->get_header_value("Allow"), "GET, HEAD, POST");
  // Methods httplib has no handler table for still reach the router.
  RawConn c(s.port());
  c.send("TRACE /ips/1 HTTP/1.1\r\nHost: t\r\n\r\n");
  auto tr = c.read();
  EXPECT_EQ(tr.status, 405);
  EXPECT_EQ(tr.headers.Get("Allow"), "GET, HEAD");
}

TEST(HTTPServerTest, ATakenPortFailsToListen) {
  Served first([](ResponseWriter& w, Request&) { w.Write("first"); });
  std::string addr = "127.0.0.1:" + std::to_string(first.port());
  HTTPServer second([](ResponseWriter&, Request&) {});
  auto st = second.Listen(addr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "listen tcp " + addr + ": bind: address already in use");
  // The first server still owns the port alone.
  auto res = first.client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "first");
}

TEST(HTTPServerTest, AnEmptyHostListensOnEveryInterface) {
  HTTPServer any([](ResponseWriter& w, Request&) { w.Write("any"); });
  ASSERT_TRUE(any.Listen(":0").has_value());
  int port = any.Port();
  ASSERT_GT(port, 0);
  Serving serving(any);
  httplib::Client c("127.0.0.1", port);
  auto res = c.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "any");
  // The loopback address is among "every interface", so it is taken too.
  HTTPServer other([](ResponseWriter&, Request&) {});
  EXPECT_FALSE(other.Listen("127.0.0.1:" + std::to_string(port)).has_value());
  auto done = serving.Close();
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(Is(done.error(), ErrServerClosed));
}

TEST(HTTPServerTest, BadListenAddresses) {
  for (const char* addr : {"8080", "127.0.0.1:", "127.0.0.1:http", "127.0.0.1:65536", "::1:80", "[::1:80"}) {
    HTTPServer s([](ResponseWriter&, Request&) {});
    auto st = s.Listen(addr);
    ASSERT_FALSE(st.has_value()) << addr;
    EXPECT_EQ(st.error().text().rfind("listen tcp: address ", 0), 0u) << st.error().text();
  }
}

TEST(HTTPServerTest, RequestBodiesAreCappedAndFramed) {
  struct Seen {
    std::atomic<int> calls{0};
    int64_t length = 0;
    std::string body, error;
    bool too_large = false;
  };
  auto seen = std::make_shared<Seen>();
  HTTPServerOptions opts;
  opts.max_body_bytes = 16;
  Served s(
      [seen](ResponseWriter& w, Request& r) {
        seen->calls++;
        seen->length = r.ContentLength();
        auto body = r.ReadBody();
        seen->body = body.value_or("");
        seen->error = body ? "" : body.error().text();
        seen->too_large = !body && Is(body.error(), ErrBodyTooLarge);
        w.Write("ok");
      },
      opts);

  struct Case {
    std::string name, request;
    int status;
    int64_t length;
    std::string body, error;
    bool handler_runs;
  };
  const std::vector<Case> cases = {
      {"declared length", "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", 200, 5, "hello", "", true},
      {"at the cap", "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 16\r\n\r\n0123456789abcdef", 200, 16,
       "0123456789abcdef", "", true},
      {"declared over the cap", "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 17\r\n\r\n0123456789abcdefg", 413, 0,
       "", "", false},
      // No length and no chunked coding: no body, answered at once.
      {"no length", "POST /b HTTP/1.1\r\nHost: t\r\n\r\n", 200, 0, "", "", true},
      {"zero length", "PUT /b HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 200, 0, "", "", true},
      {"chunked", "POST /b HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n",
       200, -1, "abc0123456789", "", true},
      // An empty chunked body reads as empty; the JSON reader turns that into EOF.
      {"chunked empty", "POST /b HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200, -1, "", "", true},
      {"chunked over the cap",
       "POST /b HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n", 200, -1,
       "", "http: request body too large", true},
      // A broken framing is the server's to refuse.
      {"chunked framing broken", "POST /b HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       400, -1, "", "", false},
      {"invalid length", "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 5x\r\n\r\nhello", 400, 0, "", "", false},
      {"conflicting lengths", "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400, 0, "",
       "", false},
      {"other transfer coding", "POST /b HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 501, 0, "", "", false},
  };
  for (const auto& c : cases) {
    int before = seen->calls.load();
    RawConn conn(s.port());
    conn.send(c.request);
    auto r = conn.read();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(seen->calls.load() - before, c.handler_runs ? 1 : 0) << c.name;
    if (!c.handler_runs) continue;
    EXPECT_EQ(seen->length, c.length) << c.name;
    EXPECT_EQ(seen->body, c.body) << c.name;
    EXPECT_EQ(seen->error, c.error) << c.name;
    if (c.name == "chunked over the cap") {
      EXPECT_TRUE(seen->too_large);
    }
  }
}

TEST(HTTPServerTest, UnreadBodiesKeepTheConnectionUsable) {
  HTTPServerOptions opts;
  opts.max_body_bytes = 1 << 20;
  Served s([](ResponseWriter& w, Request& r) { w.Write(r.RawPath()); }, opts);

  // Bodies arrive whole before the handler runs, read by it or not, so the
  // next request on the connection is in step after any of them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"small", "POST /first HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"},
      {"chunked", "POST /first HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"large", "POST /first HTTP/1.1\r\nHost: t\r\nContent-Length: 600000\r\n\r\n" + std::string(600000, 'x')},
  };
  for (const auto& [name, request] : cases) {
    RawConn c(s.port());
    c.send(request + "GET /second HTTP/1.1\r\nHost: t\r\n\r\n");
    auto first = c.read();
    EXPECT_EQ(first.body, "/first") << name;
    EXPECT_EQ(first.headers.Get("Connection"), "") << name;
    EXPECT_EQ(c.read().body, "/second") << name;
  }

  // The client may hold the body back until the server asks for it.
  RawConn expect(s.port());
  expect.send("PUT /e HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(expect.read().status, 100);
  expect.send("abc");
  auto r = expect.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "/e");
}

TEST(HTTPServerTest, RequestHeadsAreBoundedWhileTheyArrive) {
  Served s([](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.Header().All().size())); });
  // A request line of exactly n bytes.
  auto line = [](size_t n) {
    const std::string frame = "GET / HTTP/1.1";
    return "GET /" + std::string(n - frame.size(), 'a') + " HTTP/1.1\r\n";
  };
  // `count` fields "X-Fnnnnn: vvv" whose lines (CRLF included) make `bytes`.
  auto fields = [](size_t count, size_t bytes) {
    std::string out;
    for (size_t i = 0; i < count; i++) {
      std::string name = fmt::format("X-F{:05}: ", i);
      size_t len = bytes / count + (i < bytes % count ? 1 : 0);
      out += name + std::string(len - name.size() - 2, 'v') + "\r\n";
    }
    return out;
  };
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"request line at 8 KiB", line(8192) + "Host: t\r\n\r\n", 200, "1"},
      {"request line over 8 KiB", line(8193) + "\r\n", 414, "URI Too Long\n"},
      // Refused while the line still arrives: it never ends.
      {"request line that never ends", "GET /" + std::string(1 << 20, 'a'), 414, "URI Too Long\n"},
      {"header block at its limit",
       "GET / HTTP/1.1\r\nHost: t\r\n" + fields(10, httpwire::kMaxHeaderBytes - 9) + "\r\n", 200, "11"},
      {"header block over its limit", "GET / HTTP/1.1\r\n" + fields(10, httpwire::kMaxHeaderBytes + 1) + "\r\n", 431,
       "Request Header Fields Too Large\n"},
      {"header line that never ends", "GET / HTTP/1.1\r\nX-Long: " + std::string(1 << 20, 'v'), 431,
       "Request Header Fields Too Large\n"},
      {"100 fields", "GET / HTTP/1.1\r\nHost: t\r\n" + fields(99, 2000) + "\r\n", 200, "100"},
      {"101 fields", "GET / HTTP/1.1\r\n" + fields(101, 2020) + "\r\n", 431, "Request Header Fields Too Large\n"},
      {"field lines that never end", "GET / HTTP/1.1\r\n" + fields(20000, 20000 * 12), 431,
       "Request Header Fields Too Large\n"},
      {"folded field", "GET / HTTP/1.1\r\nX-A: 1\r\n 2\r\n\r\n", 400, "malformed header line\n"},
      {"field without a colon", "GET / HTTP/1.1\r\nX-A 1\r\n\r\n", 400, "malformed header line\n"},
      {"blank before the colon", "GET / HTTP/1.1\r\nX-A : 1\r\n\r\n", 400, "malformed header line\n"},
      {"other HTTP version", "GET / HTTP/2.0\r\n\r\n", 505, "HTTP Version Not Supported\n"},
      {"empty lines first", "\r\n\r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n", 200, "1"},
  };
  for (const auto& c : cases) {
    RawConn conn(s.port());
    conn.send(c.request);
    auto r = conn.read();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(r.headers.Get("Connection"), "close") << c.name;
      EXPECT_TRUE(conn.closedByPeer()) << c.name;
    }
  }
}

TEST(HTTPServerTest, IdleAndSlowConnectionsHoldNoWorker) {
  HTTPServerOptions opts;
  opts.max_workers = 1;
  opts.idle_timeout = 1h;
  opts.read_timeout = 1h;
  Served s([](ResponseWriter& w, Request& r) { w.Write(r.RawPath()); }, opts);
  // Of every kind a few: silent, a head cut off part-way, a body cut off
  // part-way, kept alive after a reply.
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 8; i++) {
    held.push_back(std::make_unique<RawConn>(s.port()));
    held.push_back(std::make_unique<RawConn>(s.port()));
    held.back()->send("GET /partial HTTP/1.1\r\nHost:");
    held.push_back(std::make_unique<RawConn>(s.port()));
    held.back()->send("POST /partial HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
    held.push_back(std::make_unique<RawConn>(s.port()));
    held.back()->send("GET /kept HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(held.back()->read().body, "/kept");
  }
  RawConn fresh(s.port());
  fresh.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(fresh.read().body, "/healthz");
}

TEST(HTTPServerTest, TheContextEndsWhenTheConnectionFails) {
  struct Seen {
    std::mutex mu;
    std::string err;
    bool entered = false;
  };
  auto seen = std::make_shared<Seen>();
  Served s([seen](ResponseWriter& w, Request& r) {
    // The start of a reply goes out, so that the client holds unread bytes.
    w.Write(std::string(ResponseWriter::kStreamThreshold + 1, 'x'));
    {
      std::lock_guard lk(seen->mu);
      seen->entered = true;
    }
    // A bound of its own, so that a context that never ends fails the test
    // instead of hanging it.
    auto bounded = Context::WithTimeout(r.Context(), 30s);
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    auto st = WaitFor(bounded, cv, lk, [] { return false; });
    std::lock_guard g(seen->mu);
    seen->err = st ? "not ended" : st.error().text();
    w.Write("late");
  });

  struct Case {
    std::string name;
    std::function<void(int fd)> leave;
  };
  const std::vector<Case> cases = {
      // A close with the reply unread resets the connection.
      {"close", [](int fd) { ::close(fd); }},
      {"reset", [](int fd) {
         linger l{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
         ::close(fd);
       }},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lk(seen->mu);
      seen->entered = false;
      seen->err.clear();
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    std::string req = "GET /wait HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    char first;
    ASSERT_EQ(::recv(fd, &first, 1, 0), 1) << c.name;  // the reply has begun
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(seen->mu);
      return seen->entered;
    })) << c.name;
    c.leave(fd);
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lk(seen->mu);
      return !seen->err.empty();
    })) << c.name;
    std::lock_guard lk(seen->mu);
    EXPECT_EQ(seen->err, "context canceled") << c.name;
  }
}

// A client that shuts down its sending side after its request (legal in
// HTTP/1.1) still gets the whole reply: a half-close means no request
// follows, not that the client has gone. Buffered and streamed replies,
// HTTP/1.1 and 1.0, a handler that waits before it answers.
TEST(HTTPServerTest, AHalfClosedRequestIsAnsweredWhole) {
  const std::string big(3'000'000, 'b');
  Served s([&](ResponseWriter& w, Request& r) {
    // Long enough for the loop to see the half-close first; a context that
    // ended meanwhile answers 500.
    auto bounded = Context::WithTimeout(r.Context(), 300ms);
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    (void)WaitFor(bounded, cv, lk, [] { return false; });
    if (r.Context()->Done()) {
      WritePlainError(w, 500, "context canceled");
      return;
    }
    w.Write(r.RawPath() == "/big" ? std::string_view(big) : std::string_view("small"));
  });
  struct Case {
    std::string name, request, body;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 buffered", "GET /small HTTP/1.1\r\nHost: t\r\n\r\n", "small"},
      {"HTTP/1.1 chunked", "GET /big HTTP/1.1\r\nHost: t\r\n\r\n", big},
      {"HTTP/1.0 until the close", "GET /big HTTP/1.0\r\n\r\n", big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(s.port());
    conn.send(c.request);
    ::shutdown(conn.fd(), SHUT_WR);
    auto r = conn.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body.size(), c.body.size());
    EXPECT_TRUE(r.body == c.body);
    EXPECT_TRUE(conn.closedByPeer());
  }
}

TEST(HTTPServerTest, KeepAliveAndMalformedRequests) {
  Served s([](ResponseWriter& w, Request& r) { w.Write(r.RawPath()); });
  RawConn c(s.port());
  for (const char* p : {"/1", "/2", "/3"}) {
    c.send(std::string("GET ") + p + " HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(c.read().body, p);
  }
  // The client asks to close: the reply says so and the connection ends.
  c.send("GET /4 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  auto last = c.read();
  EXPECT_EQ(last.body, "/4");
  EXPECT_EQ(last.headers.Get("Connection"), "close");
  EXPECT_TRUE(c.closedByPeer());

  // A request line that does not parse gets its 400 and the connection ends.
  RawConn bad(s.port());
  bad.send("NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(bad.read().status, 400);
  EXPECT_TRUE(bad.closedByPeer());

  // HTTP/1.0 keeps the connection only when asked to.
  RawConn old(s.port());
  old.send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto kept = old.read();
  EXPECT_EQ(kept.body, "/a");
  EXPECT_EQ(kept.headers.Get("Connection"), "keep-alive");
  old.send("GET /b HTTP/1.0\r\n\r\n");
  auto ended = old.read();
  EXPECT_EQ(ended.body, "/b");
  EXPECT_EQ(ended.headers.Get("Connection"), "close");
  EXPECT_TRUE(old.closedByPeer());
}

// The framing decides what one connection carries: what is served, and
// when the connection ends.
TEST(HTTPServerTest, FramingOverRawBytes) {
  Served s([](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody();
    w.Write(r.RawPath() + "?" + r.RawQuery() + "|" + body.value_or("!"));
  });
  struct Case {
    std::string name, bytes;
    std::vector<std::pair<int, std::string>> replies;  // status and body, in order
    bool closed;
  };
  const std::vector<Case> cases = {
      {"two requests kept alive", "GET /a HTTP/1.1\r\nHost: t\r\n\r\nGET /b HTTP/1.1\r\nHost: t\r\n\r\n",
       {{200, "/a?|"}, {200, "/b?|"}}, false},
      // HTTP/1.0 knows no chunked coding: the bytes after the body are never
      // taken for a request.
      {"HTTP/1.0 chunked and kept alive",
       "POST /a HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"
       "GET /smuggled HTTP/1.0\r\n\r\n",
       {{200, "/a?|x"}}, true},
      {"absolute form: the path follows the authority", "GET HTTP://x/p?q=1 HTTP/1.1\r\nHost: x\r\n\r\n",
       {{200, "/p?q=1|"}}, false},
      {"absolute form: a query is never the path", "GET http://x?/api/v1/admin/status HTTP/1.1\r\nHost: x\r\n\r\n",
       {{200, "/?/api/v1/admin/status|"}}, false},
      {"bare LF: refused, nothing after it served", "GET /a HTTP/1.1\nHost: t\r\n\r\nGET /b HTTP/1.1\r\nHost: t\r\n\r\n",
       {{400, "malformed request: bare LF\n"}}, true},
      {"bad chunk line: refused, nothing after it served",
       "POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1 \r\nx\r\n0\r\n\r\nGET /b HTTP/1.1\r\nHost: t\r\n\r\n",
       {{400, "malformed chunked encoding\n"}}, true},
      {"Expect other than 100-continue", "POST /a HTTP/1.1\r\nHost: t\r\nExpect: later\r\nContent-Length: 1\r\n\r\nx",
       {{417, "Expectation Failed\n"}}, true},
      {"CONNECT", "CONNECT t:443 HTTP/1.1\r\nHost: t\r\n\r\n", {{400, "CONNECT is not supported\n"}}, true},
      // OPTIONS * is the server's to answer, never a handler's.
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", {{200, ""}}, false},
      {"OPTIONS * with a body", "OPTIONS * HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello",
       {{413, "request body too large\n"}}, true},
      {"invalid Host", "GET /a HTTP/1.1\r\nHost: a, b\r\n\r\n", {{400, "invalid Host header\n"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(s.port());
    conn.send(c.bytes);
    for (const auto& [status, body] : c.replies) {
      auto r = conn.read();
      EXPECT_EQ(r.status, status);
      EXPECT_EQ(r.body, body);
    }
    if (c.closed) {
      EXPECT_TRUE(conn.closedByPeer());
    } else {
      conn.send("GET /last HTTP/1.1\r\nHost: t\r\n\r\n");
      EXPECT_EQ(conn.read().body, "/last?|");
    }
  }
}

// The request's host is the Host field, or the authority of a target in
// absolute form whatever the field says.
TEST(HTTPServerTest, TheRequestsHostIsTheTargetsAuthority) {
  Served s([](ResponseWriter& w, Request& r) { w.Write(r.Header().Get("Host") + " " + r.RawPath()); });
  RawConn c(s.port());
  c.send("GET /p HTTP/1.1\r\nHost: field:80\r\n\r\n");
  EXPECT_EQ(c.read().body, "field:80 /p");
  c.send("GET http://target:8090/q HTTP/1.1\r\nHost: field:80\r\n\r\n");
  EXPECT_EQ(c.read().body, "target:8090 /q");
}

// Requests that are rare but legal are served, each on one kept-alive
// connection: a Host with an IPv6 zone or a port with leading zeros, a later
// HTTP/1 minor version (served as 1.1), and a chunked body that is empty on
// a route that reads none.
TEST(HTTPServerTest, RareButLegalRequestsAreServed) {
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("GET /p", [](ResponseWriter& w, Request& r) { w.Write(r.Header().Get("Host")); },
                             RouteOptions{.max_body = kNoBody}));
  HTTPServerOptions opts;
  opts.admit = RouterAdmitter(router);
  Served s(RouterHandler(router), opts);
  struct Case {
    std::string name, request, host;
  };
  const Case cases[] = {
      {"IPv6 zone", "GET /p HTTP/1.1\r\nHost: [fe80::1%25lo]:8080\r\n\r\n", "[fe80::1%25lo]:8080"},
      {"IPv6 zone, no port", "GET /p HTTP/1.1\r\nHost: [fe80::1%25eth0.2]\r\n\r\n", "[fe80::1%25eth0.2]"},
      {"port with a leading zero", "GET /p HTTP/1.1\r\nHost: t:08080\r\n\r\n", "t:08080"},
      {"port of zeros", "GET /p HTTP/1.1\r\nHost: t:0000080\r\n\r\n", "t:0000080"},
      {"HTTP/1.2", "GET /p HTTP/1.2\r\nHost: t\r\n\r\n", "t"},
      {"empty chunked body", "GET /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "t"},
  };
  RawConn conn(s.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conn.send(c.request);
    auto r = conn.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.host);
    EXPECT_NE(r.headers.Get("Connection"), "close");
  }
  // Refused still: a zone that is empty or holds a byte a URI cannot, a
  // port past 65535 however written, a chunked body with bytes in it.
  for (const char* head : {"GET /p HTTP/1.1\r\nHost: [fe80::1%25]\r\n\r\n",
                                  "GET /p HTTP/1.1\r\nHost: [fe80::1%25a/b]\r\n\r\n",
                                  "GET /p HTTP/1.1\r\nHost: [fe80::1%lo]\r\n\r\n",
                                  "GET /p HTTP/1.1\r\nHost: t:065536\r\n\r\n"}) {
    EXPECT_TRUE(RawExchange(s.port(), head).starts_with("HTTP/1.1 400 ")) << head;
  }
  EXPECT_TRUE(RawExchange(s.port(), "GET /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n")
                  .starts_with("HTTP/1.1 413 "));
}



// The server's answers to pipelined requests go out together; when the
// bytes behind the last one are only the start of the next request, what
// was held back for it still goes out, and that request is served once
// whole. (Left unpushed, the kernel sends held-back bytes after some
// 200 ms: a delay that only the benchmark would see.)
TEST(HTTPServerTest, AnswersHeldForTheNextOneGoOutWhenItIsIncomplete) {
  Served s([](ResponseWriter& w, Request&) { w.Write("done"); });
  RawConn c(s.port());
  ASSERT_TRUE(c.connected());
  c.send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\nOPTIONS * HTTP/1.1\r\nHost: t\r\n\r\nGET /x HTTP/1.1\r\nHo");
  EXPECT_EQ(c.read().status, 200);
  EXPECT_EQ(c.read().status, 200);
  c.send("st: t\r\n\r\n");
  const auto last = c.read();
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.body, "done");
}

// Admission on the head: routes, access and body limits are decided before
// a byte of the body is read.
TEST(HTTPServerTest, RefusedRequestsAreAnsweredWithoutTheirBody) {
  auto router = std::make_shared<Router>();
  std::atomic<int> handled{0};
  auto echo = [&](ResponseWriter& w, Request& r) {
    handled++;
    w.Write(r.ReadBody().value_or("!"));
  };
  ASSERT_TRUE(router->Handle("POST /open", echo));
  ASSERT_TRUE(router->Handle("POST /guarded", echo, [](ResponseWriter& w, Request& r) {
    if (r.Header().Get("Authorization") == "Bearer t0ken") return true;
    WritePlainError(w, 401, "unauthorized");
    return false;
  }));
  ASSERT_TRUE(router->Handle("POST /small", echo, [](ResponseWriter&, Request& r) {
    r.LimitBody(16);
    return true;
  }));
  HTTPServerOptions opts;
  opts.admit = RouterAdmitter(router);
  Served s(RouterHandler(router), opts);

  // Each declares 8 MiB and sends none of it: the reply comes at once.
  const std::string big = "Content-Length: 8388608\r\n\r\n";
  struct Case {
    std::string name, head;
    int status;
  };
  const Case cases[] = {
      {"no route", "POST /missing HTTP/1.1\r\nHost: t\r\n" + big, 404},
      {"other method", "PUT /open HTTP/1.1\r\nHost: t\r\n" + big, 405},
      {"no token", "POST /guarded HTTP/1.1\r\nHost: t\r\n" + big, 401},
      {"wrong token, waiting for 100-continue",
       "POST /guarded HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer x\r\nExpect: 100-continue\r\n" + big, 401},
      {"over the route's limit", "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 17\r\n\r\n", 413},
      {"declared over the server's cap", "POST /open HTTP/1.1\r\nHost: t\r\nContent-Length: 8388609\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(s.port());
    conn.send(c.head);
    auto r = conn.read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.Get("Connection"), "close");
    EXPECT_TRUE(conn.closedByPeer());
  }
  EXPECT_EQ(handled.load(), 0);

  // Admitted requests read their body; a refusal without a body keeps the
  // connection.
  RawConn conn(s.port());
  conn.send("POST /guarded HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer t0ken\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(conn.read().body, "hello");
  conn.send("POST /missing HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(conn.read().status, 404);
  conn.send("POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 16\r\n\r\n0123456789abcdef");
  EXPECT_EQ(conn.read().body, "0123456789abcdef");
  EXPECT_EQ(handled.load(), 2);
}

// One budget of request bytes across connections: admitted bodies reserve
// their length, a body that does not fit gets 503 unread, and requests
// without a body are never starved by bodies.
TEST(HTTPServerTest, BodiesShareOneBudget) {
  HTTPServerOptions opts;
  opts.max_buffered_bytes = 48 << 10;  // one 30000-byte body fits, two do not
  Served s([](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.ReadBody().value_or("").size())); }, opts);
  const std::string post = "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 30000\r\n\r\n";

  RawConn first(s.port());
  first.send(post);  // admitted: holds 30000 bytes of the budget while its body arrives
  // Sent once the first holds its place: a request that follows the first on
  // another connection is only read after it.
  RawConn probe(s.port());
  probe.send("GET /p HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(probe.read().status, 200);

  RawConn second(s.port());
  second.send(post);
  auto busy = second.read();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers.Get("Connection"), "close");
  EXPECT_TRUE(second.closedByPeer());

  // Meanwhile a request without a body is served.
  probe.send("GET /p HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(probe.read().status, 200);

  // The first finishes; its place is free for the next.
  first.send(std::string(30000, 'x'));
  EXPECT_EQ(first.read().body, "30000");
  RawConn third(s.port());
  third.send(post + std::string(30000, 'y'));
  EXPECT_EQ(third.read().body, "30000");

  // A chunked body reserves room ahead of what it sends: its first step
  // (64 KiB, or its whole limit when that is less) does not fit.
  HTTPServerOptions small = opts;
  small.max_body_bytes = 60 << 10;
  Served s2([](ResponseWriter& w, Request&) { w.Write("ok"); }, small);
  RawConn chunked(s2.port());
  chunked.send("POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(chunked.read().status, 503);
}

// Heads being read count too: a head that fills the budget gives way to the
// next one instead of holding every other head back (a request sent
// meanwhile is answered while the hog still sends).
TEST(HTTPServerTest, AHeadThatFillsTheBudgetGivesWay) {
  HTTPServerOptions opts;
  opts.max_buffered_bytes = 16 << 10;
  Served s([](ResponseWriter& w, Request&) { w.Write("ok"); }, opts);
  RawConn hog(s.port());
  hog.send("GET / HTTP/1.1\r\nX-A: " + std::string(30 << 10, 'a'));
  RawConn waiting(s.port());
  waiting.send("GET /w HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(waiting.read().status, 200);
  EXPECT_TRUE(hog.endedByPeer());
}

TEST(HTTPServerTest, ConnectionsAreCappedOverallAndPerClient) {
  {
    HTTPServerOptions opts;
    opts.max_connections_per_client = 2;
    Served s([](ResponseWriter& w, Request&) { w.Write("ok"); }, opts);
    RawConn a(s.port()), b(s.port());
    a.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(a.read().status, 200);
    b.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(b.read().status, 200);
    RawConn c(s.port());
    c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = c.read();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.headers.Get("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    HTTPServerOptions opts;
    opts.max_connections = 2;
    Served s([](ResponseWriter& w, Request&) { w.Write("ok"); }, opts);
    // Two kept-alive connections, idle between requests: a new one takes the
    // place of one of them.
    auto a = std::make_unique<RawConn>(s.port());
    auto b = std::make_unique<RawConn>(s.port());
    for (auto* c : {a.get(), b.get()}) {
      c->send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
      ASSERT_EQ(c->read().status, 200);
    }
    RawConn fresh(s.port());
    fresh.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(fresh.read().status, 200);
    EXPECT_TRUE(a->closedByPeer() || b->closedByPeer());

    // A new head that has not all come takes the room of the oldest idle
    // connection, and is the next newcomer's room in turn only once it is
    // the oldest: a kept-alive one goes first.
    RawConn busy(s.port());
    busy.send("GET / HTTP/1.1\r\n");
    EXPECT_TRUE(a->closedByPeer() && b->closedByPeer());
    RawConn late(s.port());
    late.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(late.read().status, 200);
    EXPECT_TRUE(fresh.closedByPeer());
    busy.send("Host: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(busy.read().status, 200);
  }
  {
    // While every connection has a request in hand, a new one waits in the
    // backlog for a place.
    TestGate release;
    std::atomic<int> entered{0};
    HTTPServerOptions opts;
    opts.max_connections = 2;
    Served s(
        [&](ResponseWriter& w, Request& r) {
          if (r.RawPath() == "/slow") {
            entered++;
            release.Wait();
          }
          w.Write("ok");
        },
        opts);
    RawConn a(s.port()), b(s.port());
    a.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
    b.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return entered.load() == 2; }));
    RawConn late(s.port());
    late.send("GET /late HTTP/1.1\r\nHost: t\r\n\r\n");
    release.Open();
    EXPECT_EQ(a.read().status, 200);
    EXPECT_EQ(late.read().status, 200);
  }
}

TEST(HTTPServerTest, AThrowingHandlerGets500AndALogLine) {
  std::vector<std::string> lines;
  std::mutex mu;
  HTTPServerOptions opts;
  opts.error_log = std::make_shared<Logger>(
      [&](std::string_view line) {
        std::lock_guard lk(mu);
        lines.emplace_back(line);
      },
      Level::Info);
  Served s([](ResponseWriter&, Request&) -> void { throw std::runtime_error("boom"); }, opts);
  auto res = s.client().Get("/t");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "Internal Server Error\n");
  // Written off the event loop, by the server's log writer.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return !lines.empty();
  })) << "the log line";
  std::lock_guard lk(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=ERROR msg=\"http: handler failed\" method=GET path=/t remote=127.0.0.1:"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("err=boom"), std::string::npos) << lines[0];
}

// A crowd that repeats a request whose handler throws (or whose admission
// does) gets its 500s, but the log gets the lines of one client's burst and
// then a count of the rest. The clock is a fake one: the log's window does
// not pass while the crowd runs.
TEST(HTTPServerTest, ACrowdOfFailingRequestsWritesABoundedLog) {
  std::vector<std::string> lines;
  std::mutex mu;
  FakeClock clock(WallTime{});
  HTTPServerOptions opts;
  opts.clock = &clock;
  opts.error_log = std::make_shared<Logger>(
      [&](std::string_view line) {
        std::lock_guard lk(mu);
        lines.emplace_back(line);
      },
      Level::Info);
  opts.admit = [](ResponseWriter&, Request& r) -> bool {
    if (r.RawPath() == "/admit") throw std::runtime_error("admission boom");
    return true;
  };
  constexpr size_t kCrowd = 4 * kRefusalLogBurst;
  {
    Served s([](ResponseWriter&, Request&) -> void { throw std::runtime_error("boom"); }, opts);
    for (size_t i = 0; i < kCrowd; i++) {
      RawConn c(s.port());
      c.send(i % 2 == 0 ? "GET /handler HTTP/1.1\r\nHost: t\r\n\r\n" : "GET /admit HTTP/1.1\r\nHost: t\r\n\r\n");
      ASSERT_EQ(c.read().status, 500) << i;
    }
  }  // the server's log writer writes what waits, and the count
  std::lock_guard lk(mu);
  size_t failed = 0;
  std::string counted;
  for (const auto& l : lines) {
    if (l.find("msg=\"http: handler failed\"") != std::string::npos ||
        l.find("msg=\"http: admission failed\"") != std::string::npos) {
      EXPECT_NE(l.find("level=ERROR"), std::string::npos) << l;
      failed++;
    }
    if (l.find("msg=\"client records not logged\"") != std::string::npos) counted += l;
  }
  EXPECT_EQ(failed, kRefusalLogBurst);
  EXPECT_NE(counted.find(fmt::format("count={}", kCrowd - kRefusalLogBurst)), std::string::npos) << counted;
}

// A handler that throws: a reply that has not begun to go out is replaced
// by the 500, whatever the handler wrote of it (sent as written, a status
// and half a body would look whole); one that has begun to stream is left
// visibly unfinished. The connection ends after either.
TEST(HTTPServerTest, AHandlerThatThrowsBeforeItsReplyWentOutGets500) {
  struct Case {
    std::string path;
    std::function<void(ResponseWriter&)> before;  // what the handler writes before it throws
    int status;
    bool complete;
  };
  const std::string streamed(ResponseWriter::kStreamThreshold + 1, 's');
  const std::vector<Case> cases = {
      {"/nothing", [](ResponseWriter&) {}, 500, true},
      {"/status", [](ResponseWriter& w) { w.WriteHeader(200); }, 500, true},
      {"/part",
       [](ResponseWriter& w) {
         w.Header().Set("X-Part", "1");
         w.Write("part of it");
       },
       500, true},
      {"/part-of-its-length",
       [](ResponseWriter& w) {
         w.Header().Set("Content-Length", "100");
         w.Write("part of it");
       },
       500, true},
      {"/streaming", [&](ResponseWriter& w) { w.Write(streamed); }, 200, false},
  };
  Served s([&](ResponseWriter& w, Request& r) {
    for (const Case& c : cases) {
      if (c.path == r.RawPath()) c.before(w);
    }
    throw std::runtime_error("boom");
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RawConn conn(s.port());
    conn.send(fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n\r\n", c.path));
    auto r = conn.read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.complete, c.complete);
    if (c.status == 500) {
      EXPECT_EQ(r.body, "Internal Server Error\n");
      EXPECT_FALSE(r.headers.Has("X-Part"));
      EXPECT_EQ(r.headers.Get("Connection"), "close");
    } else {
      EXPECT_TRUE(r.chunked);
      EXPECT_LE(r.body.size(), streamed.size());
    }
    EXPECT_TRUE(conn.closedByPeer());
  }
}

// The process out of descriptors: accepting fails and is retried, the
// error log tells it once with what to do and once when a connection is
// accepted again, and no line is written by the event loop's thread (the
// loop hands them over; a slow log must not stall it). The waiting
// connection is served once descriptors are free.
TEST(HTTPServerTest, AcceptFailuresAreOneEpisodeLoggedOffTheLoop) {
  struct Line {
    std::string text;
    std::thread::id by;
  };
  std::mutex mu;
  std::vector<Line> lines;
  auto has = [&](std::string_view what) {
    std::lock_guard lk(mu);
    return std::count_if(lines.begin(), lines.end(), [&](const Line& l) { return l.text.find(what) != std::string::npos; });
  };
  HTTPServerOptions opts;
  opts.error_log = std::make_shared<Logger>(
      [&](std::string_view line) {
        std::lock_guard lk(mu);
        lines.push_back({std::string(line), std::this_thread::get_id()});
      },
      Level::Info);
  HTTPServer srv([](ResponseWriter& w, Request&) { w.Write("ok"); }, opts);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0").has_value());
  std::promise<std::thread::id> loop_id;
  auto loop_thread = loop_id.get_future();
  auto serving = std::async(std::launch::async, [&] {
    loop_id.set_value(std::this_thread::get_id());
    return srv.Serve();
  });
  // Closes the server on every way out, so that Serve (and with it the
  // future's destructor) returns even when an assertion below fails.
  struct CloseOnExit {
    HTTPServer& srv;
    ~CloseOnExit() { srv.Close(); }
  } closer{srv};
  const std::thread::id loop = GetReady(loop_thread, "the start of Serve");
  {
    // Served once first: every thread the server starts has started (a
    // thread that starts while descriptors are out trips the sanitizers).
    RawConn warm(srv.Port());
    warm.send("GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(warm.read().status, 200);
  }
  // And its descriptor is given back, so that none frees up below.
  ASSERT_TRUE(eventually([&] { return srv.GetStats().connections == 0; }));

  // Made before descriptors run out: connecting takes none.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // the lowest free descriptor
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit none = was;
  none.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(srv.Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  const std::string request = "GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  const bool sent = connected && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  const bool told = eventually([&] { return has("accept failed, retrying") > 0; });
  // A few retries fail meanwhile.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(told);
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
  EXPECT_GT(n, 0);
  EXPECT_TRUE(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0).starts_with("HTTP/1.1 200 "));
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return has("http: accepting again") > 0; }));
  srv.Close();
  WaitReady(serving, "Serve after Close", 20s);
  std::lock_guard lk(mu);
  size_t started = 0, ended = 0;
  for (const Line& l : lines) {
    EXPECT_NE(l.by, loop) << "written by the event loop: " << l.text;
    if (l.text.find("level=ERROR msg=\"http: accept failed, retrying\"") != std::string::npos) {
      started++;
      EXPECT_NE(l.text.find("open-file limit"), std::string::npos) << l.text;
    }
    if (l.text.find("level=INFO msg=\"http: accepting again\" failures=") != std::string::npos) ended++;
  }
  EXPECT_EQ(started, 1u);
  EXPECT_EQ(ended, 1u);
}

TEST(HTTPServerTest, ALongRequestDoesNotHoldUpShortOnes) {
  TestGate release;
  std::atomic<bool> entered{false};
  HTTPServerOptions opts;
  opts.max_workers = 4;
  Served s(
      [&](ResponseWriter& w, Request& r) {
        if (r.RawPath() == "/slow") {
          entered = true;
          release.Wait();
        }
        w.Write(r.RawPath());
      },
      opts);
  auto slow = std::async(std::launch::async, [&] { return s.client().Get("/slow"); });
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  for (int i = 0; i < 5; i++) {
    auto quick = s.client().Get("/quick");
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->body, "/quick");
  }
  release.Open();
  auto r = GetReady(slow, "the slow request");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/slow");
}

TEST(HTTPServerTest, ShutdownLetsARunningHandlerFinish) {
  TestGate release;
  std::atomic<bool> entered{false};
  HTTPServerOptions opts;
  opts.idle_timeout = 1h;  // idle connections must be closed by the shut-down itself
  Served s(
      [&](ResponseWriter& w, Request& r) {
        if (r.RawPath() == "/slow") {
          entered = true;
          release.Wait();
        }
        w.Write("done " + r.RawPath());
      },
      opts);

  // One idle keep-alive connection, one request in its handler.
  RawConn idle(s.port());
  idle.send("GET /idle HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(idle.read().body, "done /idle");
  RawConn busy(s.port());
  busy.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return entered.load(); }));

  auto bound = Context::WithTimeout(Context::Background(), 60s);
  auto stopping = std::async(std::launch::async, [&] { return s.server().Shutdown(bound); });
  // The listener closes at once and the idle connection is let go...
  EXPECT_TRUE(eventually([&] { return !RawConn(s.port()).connected(); }));
  EXPECT_TRUE(idle.closedByPeer());
  // ...while the running request is still waited for.
  EXPECT_EQ(stopping.wait_for(0s), std::future_status::timeout);
  release.Open();
  auto r = busy.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done /slow");
  auto st = GetReady(stopping, "the shut-down");
  EXPECT_TRUE(st.has_value()) << st.error().text();
  auto served = s.serveResult();
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().text(), "http: Server closed");
}

TEST(HTTPServerTest, AShutdownThatGivesUpCancelsTheRequests) {
  std::atomic<bool> entered{false};
  // The handler still runs when Shutdown looks (bounded, should the test
  // fail before releasing it), so that the stop fails whatever the timing.
  std::atomic<bool> released{false};
  Served s([&](ResponseWriter& w, Request& r) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    entered = true;
    auto st = WaitFor(r.Context(), cv, lk, [] { return false; });
    (void)eventually([&] { return released.load(); });
    w.WriteHeader(503);
    w.Write(st ? "not cancelled" : st.error().text());
  });
  RawConn c(s.port());
  c.send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return entered.load(); }));

  auto ended = Context::WithCancel(Context::Background());
  ended->Cancel();
  auto st = s.server().Shutdown(ended);
  released = true;
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
  auto r = c.read();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "context canceled");
}

TEST(HTTPServerTest, ShutdownDoesNotWaitForClients) {
  TestGate release;
  std::atomic<bool> entered{false};
  HTTPServerOptions opts;
  opts.read_timeout = 1h;  // only the stop itself can end these reads
  opts.write_timeout = 1h;
  const std::string big(32 << 20, 'b');
  Served s(
      [&](ResponseWriter& w, Request& r) {
        if (r.RawPath() == "/slow") {
          entered = true;
          release.Wait();
        }
        w.Write(r.RawPath() == "/big" ? big : "done " + r.RawPath());
      },
      opts);

  RawConn head(s.port());
  head.send("GET /head HTTP/1.1\r\nHost: t\r\nX-Half: ");
  RawConn body(s.port());
  body.send("POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc");
  RawConn chunk(s.port());
  chunk.send("POST /chunk HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab");
  RawConn busy(s.port());
  busy.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return entered.load(); }));

  auto bound = Context::WithTimeout(Context::Background(), 60s);
  auto stopping = std::async(std::launch::async, [&] { return s.server().Shutdown(bound); });
  // Requests still arriving are dropped at once...
  EXPECT_TRUE(head.closedByPeer());
  EXPECT_TRUE(body.closedByPeer());
  EXPECT_TRUE(chunk.closedByPeer());
  // ...the one being handled is answered, and the stop ends with it.
  release.Open();
  auto r = busy.read();
  EXPECT_EQ(r.body, "done /slow");
  EXPECT_EQ(r.headers.Get("Connection"), "close");
  auto st = GetReady(stopping, "the shut-down");
  EXPECT_TRUE(st.has_value()) << st.error().text();

  // A client that never reads its reply holds the stop to its bound, and
  // no longer: the reply is dropped and the stop fails with the bound's
  // error.
  Served reply(
      [&](ResponseWriter& w, Request& r) { w.Write(r.RawPath() == "/big" ? big : "x"); }, opts);
  RawConn stuck(reply.port());
  stuck.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(stuck.receivedSome());  // the reply is being sent, far larger than the socket buffers
  auto shortBound = Context::WithTimeout(Context::Background(), 300ms);
  auto stopped = reply.server().Shutdown(shortBound);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(Is(stopped.error(), ErrDeadlineExceeded)) << stopped.error().text();
  EXPECT_TRUE(stuck.drainedToEnd());
}

// After a stop that ran out of time, a handler that finishes later still
// answers as far as its client takes the reply at once, but no write waits
// for the client: Close does not wait a write time-out for a late reply.
TEST(HTTPServerTest, AfterAStopOutOfTimeALateReplyDoesNotWaitForItsClient) {
  TestGate release;
  std::atomic<bool> entered{false};
  HTTPServerOptions opts;
  opts.write_timeout = 1h;  // a reply that waited for its client would hold Close this long
  const std::string big(8 << 20, 'b');
  Served s(
      [&](ResponseWriter& w, Request&) {
        entered = true;
        release.Wait();
        w.Write(big);
      },
      opts);
  RawConn c(s.port(), 16 << 10);
  c.send("GET /late HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  auto ended = Context::WithCancel(Context::Background());
  ended->Cancel();
  ASSERT_FALSE(s.server().Shutdown(ended).has_value());
  release.Open();
  auto closing = std::async(std::launch::async, [&] { s.server().Close(); });
  WaitReady(closing, "Close after the late reply", 20s);
  EXPECT_TRUE(c.drainedToEnd());
}

// The server's end of `c` (this process serves it): the socket whose own
// address is c's peer and whose peer is c's own; -1 until it is accepted.
int serverEnd(const RawConn& c) {
  auto same = [](const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == AF_INET && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  };
  sockaddr_in mine{}, theirs{};
  socklen_t n = sizeof(mine);
  ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&mine), &n);
  n = sizeof(theirs);
  ::getpeername(c.fd(), reinterpret_cast<sockaddr*>(&theirs), &n);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t l = sizeof(local), p = sizeof(peer);
    if (fd == c.fd() || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &p) != 0) {
      continue;
    }
    if (same(local, theirs) && same(peer, mine)) return fd;
  }
  return -1;
}

// A stop that begins while a kept-alive reply is being written, the
// handler's or one the server makes itself: the connection ends once the
// whole reply has gone out, instead of waiting for a next request, and the
// stop ends with it. The clock is a fake one, so no time-out ends the
// connection instead; the server's send buffer is made small, so that a
// reply of a size that is sent whole waits for its client to read it.
TEST(HTTPServerTest, AStopDuringAWriteEndsTheConnectionAfterTheReply) {
  const std::string body(ResponseWriter::kStreamThreshold, 'r');  // the largest reply sent whole
  for (const auto& [path, status] : {std::pair<std::string, int>{"/reply", 200}, {"/refused", 403}}) {
    SCOPED_TRACE(path);
    FakeClock clock(WallTime{});
    HTTPServerOptions opts;
    opts.clock = &clock;
    opts.admit = [&](ResponseWriter& w, Request& r) {
      if (r.RawPath() != "/refused") return true;
      w.WriteHeader(403);
      w.Write(body);
      return false;
    };
    Served s([&](ResponseWriter& w, Request&) { w.Write(body); }, opts);
    // Idle and kept alive: the stop closes it at once, so its end tells
    // that the stop has begun.
    RawConn idle(s.port());
    idle.send("GET /idle HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(idle.read().status, 200);

    RawConn slow(s.port(), 4096);
    int fd = -1;
    ASSERT_TRUE(eventually([&] { return (fd = serverEnd(slow)) >= 0; })) << "the server's end of the connection";
    const int small = 4096;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    slow.send(fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n\r\n", path));
    ASSERT_TRUE(slow.receivedSome());  // the reply is on its way; most of it waits for the client

    auto bound = Context::WithTimeout(Context::Background(), 30s);
    auto stopping = std::async(std::launch::async, [&] { return s.server().Shutdown(bound); });
    ASSERT_TRUE(idle.closedByPeer());
    auto r = slow.read();
    EXPECT_EQ(r.status, status);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body.size(), body.size());
    EXPECT_TRUE(slow.closedByPeer()) << "the connection is not kept for a next request";
    auto st = GetReady(stopping, "the shut-down");
    EXPECT_TRUE(st.has_value()) << st.error().text();
  }
}

// Time-outs of zero are taken as the shortest the server keeps, not as
// deadlines past already: a request is answered, and each limit still ends
// what it bounds once the clock has moved (a body's window of zero came due
// again the moment it was set, and the event loop never got out of it).
TEST(HTTPServerTest, ZeroTimeOutsStillAnswerAndTimeOut) {
  FakeClock clock(WallTime{});
  HTTPServerOptions opts;
  opts.clock = &clock;
  opts.read_timeout = Duration::zero();
  opts.write_timeout = Duration::zero();
  opts.idle_timeout = Duration::zero();
  Served s(
      [](ResponseWriter& w, Request& r) {
        auto body = r.ReadBody();
        w.Write(r.RawPath() + ":" + (body ? *body : "error " + body.error().text()));
      },
      opts);
  RawConn kept(s.port());
  kept.send("GET /a HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = kept.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "/a:");
  const std::string partial = "GET /head HTTP/1.1\r\nHost: t\r\n";
  RawConn head(s.port());
  head.send(partial);
  RawConn body(s.port());
  body.send("POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
  // Both read before the clock moves: the partial head is on the budget,
  // and so is the body's place (its declared length).
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().buffered_bytes == partial.size() + 10; }))
      << s.server().GetStats().buffered_bytes;

  // Whether the server has sent something on `c`, or ended it, by now.
  auto readable = [](RawConn& c) {
    pollfd p{c.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  ASSERT_TRUE(eventually([&] {
    clock.Advance(1s);
    return readable(kept) && readable(head) && readable(body);
  })) << "each connection's time-out";
  EXPECT_TRUE(kept.closedByPeer()) << "idle";
  r = head.read();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "request header read timeout\n");
  r = body.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "/body:error i/o timeout");
}

TEST(HTTPServerTest, ServeAndShutdownInAnyOrder) {
  HTTPServer never([](ResponseWriter&, Request&) {});
  auto early = never.Serve();
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().text(), "http: Serve called before Listen");

  // Shut down between Listen and Serve: the port is free again and Serve
  // reports the server closed instead of serving.
  HTTPServer s([](ResponseWriter&, Request&) {});
  ASSERT_TRUE(s.Listen("127.0.0.1:0").has_value());
  int port = s.Port();
  ASSERT_TRUE(s.Shutdown(Context::Background()).has_value());
  auto late = s.Serve();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), ErrServerClosed));
  EXPECT_FALSE(RawConn(port).connected());
  HTTPServer again([](ResponseWriter&, Request&) {});
  EXPECT_TRUE(again.Listen("127.0.0.1:" + std::to_string(port)).has_value());

  // Shut down right as Serve starts, many times over: Serve always returns.
  for (int i = 0; i < 50; i++) {
    HTTPServer quick([](ResponseWriter&, Request&) {});
    ASSERT_TRUE(quick.Listen("127.0.0.1:0").has_value());
    Serving serving(quick);
    ASSERT_TRUE(quick.Shutdown(Context::Background()).has_value());
    auto done = serving.Close();
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(Is(done.error(), ErrServerClosed));
  }
}

TEST(HTTPServerTest, ASilentClientIsDroppedAfterTheReadTimeout) {
  HTTPServerOptions opts;
  opts.read_timeout = 100ms;
  Served s([](ResponseWriter& w, Request&) { w.Write("x"); }, opts);
  // Headers that never end get httplib's 400, then the connection ends...
  RawConn partial(s.port());
  partial.send("GET / HTTP/1.1\r\nHost: t\r\n");
  EXPECT_EQ(partial.read().status, 400);
  EXPECT_TRUE(partial.closedByPeer());
  // ...as does a connection that never sends anything.
  RawConn silent(s.port());
  EXPECT_TRUE(silent.closedByPeer());
  // ...and a body that never comes: the handler's read fails as a time-out.
  std::string err;
  std::atomic<bool> done{false};
  Served body(
      [&](ResponseWriter& w, Request& r) {
        auto b = r.ReadBody();
        err = b ? "" : b.error().text();
        EXPECT_TRUE(!b && Is(b.error(), ErrNetwork));
        done = true;
        w.Write("x");
      },
      opts);
  RawConn slow(body.port());
  slow.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
  auto r = slow.read();
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(done.load());
  EXPECT_EQ(err, "i/o timeout");
  EXPECT_TRUE(slow.closedByPeer());
}

}  // namespace
}  // namespace platform
