// Large replies under the server: written row by row, sent as they are
// written, held back by a client that reads slowly, and ended early by a
// client that leaves or a handler that fails part-way.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/platform/http_server.h"
#include "internal/platform/http_server_testutil.h"
#include "internal/platform/wait_testutil.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Writes `n` CSV-like rows, one Write each.
void writeRows(ResponseWriter& w, int n) {
  for (int i = 0; i < n; i++) w.Write(fmt::format("{},row number {},{}\r\n", i, i * 7919 % 10007, std::string(i % 50, 'x')));
}

// The body a writer standing alone keeps for the same calls.
std::string buffered(int rows) {
  ResponseWriter w;
  writeRows(w, rows);
  return w.Body();
}

constexpr int kRows = 20000;  // about 1.3 MB

TEST(ResponseWriterTest, AWriterStandingAloneKeepsEverythingAndAbortStartsOver) {
  ResponseWriter w;
  w.Header().Set("Content-Type", "text/csv");
  writeRows(w, kRows);
  EXPECT_GT(w.Body().size(), 4 * ResponseWriter::kStreamThreshold);
  EXPECT_EQ(w.Written(), w.Body().size());
  EXPECT_FALSE(w.Sent());

  w.Abort();
  EXPECT_FALSE(w.WroteHeader());
  EXPECT_FALSE(w.Aborted());  // nothing had gone out: the reply starts over
  EXPECT_TRUE(w.Body().empty());
  EXPECT_EQ(w.Written(), 0u);
  EXPECT_FALSE(w.Header().Has("Content-Type"));
  WritePlainError(w, 500, "failed");
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Body(), "failed\n");
}

// The same rows, whatever the framing the server picks: the bytes that
// arrive are the bytes a buffered reply would hold.
TEST(HTTPStreamTest, StreamedRepliesCarryTheBytesOfTheBufferedForm) {
  const std::string want = buffered(kRows);
  const std::string small(ResponseWriter::kStreamThreshold, 's');
  Served s([&](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/csv; charset=utf-8");
    if (r.RawPath() == "/small") {
      w.Write(small);
      return;
    }
    if (r.Query().Get("length") == "1") w.Header().Set("Content-Length", std::to_string(want.size()));
    writeRows(w, kRows);
  });

  struct Case {
    std::string name, request;
    bool head;
    std::string body;
    bool chunked;
    std::string length;      // the Content-Length header, empty for none
    std::string connection;  // the Connection header
    bool kept;               // the connection serves another request
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1: chunked", "GET /rows HTTP/1.1\r\nHost: t\r\n\r\n", false, want, true, "", "", true},
      {"the handler's length", "GET /rows?length=1 HTTP/1.1\r\nHost: t\r\n\r\n", false, want, false,
       std::to_string(want.size()), "", true},
      {"HTTP/1.0: until the connection ends", "GET /rows HTTP/1.0\r\n\r\n", false, want, false, "", "close", false},
      {"HTTP/1.0 kept alive with the handler's length",
       "GET /rows?length=1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, want, false,
       std::to_string(want.size()), "keep-alive", true},
      {"HEAD: the length, no body", "HEAD /rows HTTP/1.1\r\nHost: t\r\n\r\n", true, "", false,
       std::to_string(want.size()), "", true},
      {"at the threshold: buffered as before", "GET /small HTTP/1.1\r\nHost: t\r\n\r\n", false, small, false,
       std::to_string(small.size()), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(s.port());
    conn.send(c.request);
    auto r = conn.read(c.head);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.chunked, c.chunked);
    EXPECT_EQ(r.headers.Get("Content-Length"), c.length);
    EXPECT_EQ(r.headers.Get("Connection"), c.connection);
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(r.body.size(), c.body.size());
    EXPECT_TRUE(r.body == c.body);
    if (c.kept) {
      conn.send("GET /small HTTP/1.1\r\nHost: t\r\n\r\n");
      EXPECT_EQ(conn.read().body, small);
    } else {
      EXPECT_TRUE(conn.closedByPeer());
    }
  }

  // A client library reads the chunked framing into the same bytes.
  auto got = s.client().Get("/rows");
  ASSERT_TRUE(got) << httplib::to_string(got.error());
  EXPECT_EQ(got->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(got->body == want);
}

// A handler's Content-Length that its body does not keep: the body is cut
// at the length, or ends short, and either way the connection ends with it.
TEST(HTTPStreamTest, ABodyThatBreaksItsLengthEndsTheConnection) {
  const std::string want = buffered(kRows);
  Served s([&](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Length", r.Query().Get("n"));
    writeRows(w, kRows);
  });
  struct Case {
    std::string name;
    size_t length;
    bool complete;
  };
  const Case cases[] = {
      {"longer than announced", want.size() / 2, true},
      {"shorter than announced", want.size() + 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(s.port());
    conn.send(fmt::format("GET /rows?n={} HTTP/1.1\r\nHost: t\r\n\r\n", c.length));
    auto r = conn.read();
    EXPECT_EQ(r.complete, c.complete);
    EXPECT_TRUE(r.body == want.substr(0, c.length));
    EXPECT_TRUE(conn.closedByPeer());
  }
}

// A client that stops reading holds the handler back: what the handler
// has written never runs further ahead of what the client took than the
// socket buffers and the stream's own bound; once the client reads again
// the whole body arrives.
TEST(HTTPStreamTest, ASlowReaderHoldsTheWriterBack) {
  constexpr size_t kTotal = size_t{32} << 20;
  constexpr size_t kPiece = size_t{64} << 10;
  std::atomic<size_t> written{0};
  Served s([&](ResponseWriter& w, Request&) {
    std::string piece(kPiece, 'p');
    for (size_t sent = 0; sent < kTotal; sent += kPiece) {
      piece[0] = static_cast<char>('a' + sent / kPiece % 26);
      w.Write(piece);
      written += kPiece;
    }
  });
  RawConn conn(s.port(), /*rcvbuf=*/16 << 10);
  conn.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  // Not reading: the handler's count stops growing (or runs to the end).
  size_t seen = 0;
  ASSERT_TRUE(eventually([&] {
    const size_t before = written.load();
    std::this_thread::sleep_for(100ms);
    seen = written.load();
    return seen > 0 && seen == before;
  }));
  // Socket buffers (4 MiB at most here) plus the stream's bound and one
  // piece: a server that kept the whole reply would run to 32 MiB.
  EXPECT_LT(seen, size_t{8} << 20);
  auto r = conn.read();
  EXPECT_TRUE(r.complete);
  ASSERT_EQ(r.body.size(), kTotal);
  for (size_t at = 0; at < kTotal; at += kPiece) {
    ASSERT_EQ(r.body[at], static_cast<char>('a' + at / kPiece % 26)) << at;
  }
}

// A client that never reads: the handler's Write waits at most the write
// time-out, then the request's context is cancelled and later writes are
// dropped at once, so the handler stops long before its body is done.
TEST(HTTPStreamTest, AWriteThatTimesOutCancelsTheRequest) {
  HTTPServerOptions opts;
  opts.write_timeout = 200ms;
  struct Seen {
    std::mutex mu;
    std::string err;
    size_t written = 0;
    bool done = false;
  };
  auto seen = std::make_shared<Seen>();
  Served s(
      [seen](ResponseWriter& w, Request& r) {
        const std::string piece(64 << 10, 'p');
        size_t written = 0;
        while (!r.Context()->Done() && written < (size_t{256} << 20)) {
          w.Write(piece);
          written += piece.size();
        }
        std::lock_guard lk(seen->mu);
        seen->err = r.Context()->Err() ? r.Context()->Err()->text() : "";
        seen->written = written;
        seen->done = true;
      },
      opts);
  RawConn conn(s.port(), /*rcvbuf=*/16 << 10);
  conn.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(seen->mu);
    return seen->done;
  }));
  std::lock_guard lk(seen->mu);
  EXPECT_EQ(seen->err, "context canceled");
  EXPECT_LT(seen->written, size_t{32} << 20);
}

// A client that leaves part-way: the handler's context ends and it stops;
// the server goes on serving.
TEST(HTTPStreamTest, AClientThatLeavesMidStreamEndsTheHandler) {
  std::atomic<bool> done{false};
  std::atomic<size_t> after{0};  // writes made once the context had ended
  Served s([&](ResponseWriter& w, Request& r) {
    if (r.RawPath() == "/quick") {
      w.Write("quick");
      return;
    }
    const std::string piece(16 << 10, 'p');
    for (size_t i = 0; i < 64 * 1024 && after < 100; i++) {
      if (r.Context()->Done()) after++;
      w.Write(piece);
    }
    done = true;
  });
  {
    RawConn conn(s.port());
    conn.send("GET /endless HTTP/1.1\r\nHost: t\r\n\r\n");
    char buf[65536];
    size_t got = 0;
    while (got < (size_t{1} << 20)) {
      ssize_t n = ::recv(conn.fd(), buf, sizeof(buf), 0);
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
    }
  }  // closed with the reply still coming
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(after.load(), 100u);  // the handler ran on to its own bound of dropped writes, cheaply
  RawConn next(s.port());
  next.send("GET /quick HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(next.read().body, "quick");
}

// Ending a reply as failed: before anything went out the handler answers
// anew; after, the connection ends with the body unfinished.
TEST(HTTPStreamTest, AbortBeforeAndAfterTheFirstBytes) {
  struct Seen {
    std::mutex mu;
    bool sent_before = true, sent_after = false, aborted = false;
  };
  auto seen = std::make_shared<Seen>();
  HTTPServerOptions opts;
  std::vector<std::string> lines;
  std::mutex lines_mu;
  opts.error_log = std::make_shared<Logger>(
      [&](std::string_view line) {
        std::lock_guard lk(lines_mu);
        lines.emplace_back(line);
      },
      Level::Info);
  Served s(
      [seen](ResponseWriter& w, Request& r) {
        w.Header().Set("X-Rows", "yes");
        if (r.Query().Get("length") == "1") w.Header().Set("Content-Length", "100000000");
        if (r.RawPath() == "/early") {
          writeRows(w, 100);
          std::lock_guard lk(seen->mu);
          seen->sent_before = w.Sent();
          w.Abort();
          WritePlainError(w, 500, "failed");
          return;
        }
        writeRows(w, kRows);
        if (r.RawPath() == "/throw") throw std::runtime_error("late failure");
        {
          std::lock_guard lk(seen->mu);
          seen->sent_after = w.Sent();
        }
        w.Abort();
        w.Write("more");  // dropped
        std::lock_guard lk(seen->mu);
        seen->aborted = w.Aborted();
      },
      opts);

  RawConn early(s.port());
  early.send("GET /early HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = early.read();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "failed\n");
  EXPECT_FALSE(r.headers.Has("X-Rows"));
  EXPECT_EQ(r.headers.Get("Content-Length"), "7");
  early.send("GET /early HTTP/1.1\r\nHost: t\r\n\r\n");  // the connection goes on
  EXPECT_EQ(early.read().status, 500);

  const std::string want = buffered(kRows);
  for (const char* target : {"/late", "/late?length=1", "/throw"}) {
    SCOPED_TRACE(target);
    RawConn late(s.port());
    late.send(fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n\r\n", target));
    auto got = late.read();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.headers.Get("X-Rows"), "yes");
    EXPECT_FALSE(got.complete);  // no last chunk, or short of the length
    EXPECT_LE(got.body.size(), want.size());
    EXPECT_TRUE(got.body == want.substr(0, got.body.size()));
    EXPECT_TRUE(late.closedByPeer());
  }
  std::lock_guard lk(seen->mu);
  EXPECT_FALSE(seen->sent_before);
  EXPECT_TRUE(seen->sent_after);
  EXPECT_TRUE(seen->aborted);
  // Written off the event loop, by the server's log writer.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk3(lines_mu);
    return !lines.empty();
  })) << "the log line";
  std::lock_guard lk2(lines_mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("err=\"late failure\""), std::string::npos) << lines[0];
}

// An HTTP/1.0 reply without a length ends with the connection, so a cut
// one must not end with a plain close: the connection is reset and the
// client sees an error, not a shorter body that looks whole. With a length
// the framing shows the cut.
TEST(HTTPStreamTest, AnHTTP10ReplyCutShortEndsWithAReset) {
  Served s([](ResponseWriter& w, Request& r) {
    if (r.Query().Get("length") == "1") w.Header().Set("Content-Length", "100000000");
    writeRows(w, kRows);
    if (r.RawPath() == "/throw") throw std::runtime_error("late failure");
    w.Abort();
  });
  const std::string want = buffered(kRows);
  struct Case {
    std::string target;
    bool length;
  };
  for (const Case& c : {Case{"/abort", false}, Case{"/throw", false}, Case{"/abort?length=1", true}}) {
    SCOPED_TRACE(c.target);
    RawConn conn(s.port());
    conn.send(fmt::format("GET {} HTTP/1.0\r\n\r\n", c.target));
    auto got = conn.read();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.headers.Has("Content-Length"), c.length);
    EXPECT_FALSE(got.complete);  // reset before the end, or short of the length
    EXPECT_LE(got.body.size(), want.size());
    EXPECT_TRUE(got.body == want.substr(0, got.body.size()));
  }
}

// Clients that ask for a large reply and never read it hold the budget
// (rule 3), not the workers: each stream reserves kStreamMemory when it
// starts, so only as many start as the budget and each address's share
// hold, the others are answered 503 at once, and while the streams wait for
// their clients a new /healthz and a POST still get workers.
TEST(HTTPStreamTest, NonReadingClientsHoldTheBudgetNotTheWorkers) {
  HTTPServerOptions opts;
  opts.max_workers = 2;
  opts.max_buffered_bytes = 4 * ResponseWriter::kStreamMemory + (16 << 10);  // 4 streams at once,
  opts.max_body_bytes = ResponseWriter::kStreamMemory / 2;                 // 1 per address
  opts.write_timeout = 1h;  // only the budget bounds the streams here
  opts.min_send_rate = 0;
  Served s(
      [](ResponseWriter& w, Request& r) {
        if (r.RawPath() != "/rows") {
          auto body = r.ReadBody();
          w.Write(fmt::format("{} {}", r.RawPath(), body ? body->size() : 0));
          return;
        }
        for (int i = 0; i < 1000 && !r.Context()->Done(); i++) writeRows(w, 500);
      },
      opts);
  std::vector<std::unique_ptr<RawConn>> readers;
  for (int i = 0; i < 12; i++) {
    // Two from each of six addresses.
    const std::string from = fmt::format("127.0.2.{}", 1 + i / 2);
    readers.push_back(std::make_unique<RawConn>(s.port(), 4096, from.c_str()));
    readers.back()->send("GET /rows HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  // Each gets the start of its reply: 503, or 200 and a body that waits.
  int streaming = 0, refused = 0;
  for (auto& c : readers) {
    char head[13] = {};
    ASSERT_EQ(::recv(c->fd(), head, 12, MSG_WAITALL), 12);
    if (std::string_view(head + 9, 3) == "503") refused++;
    if (std::string_view(head + 9, 3) == "200") streaming++;
  }
  EXPECT_EQ(streaming, 4);
  EXPECT_EQ(refused, 8);
  EXPECT_LE(s.server().GetStats().buffered_bytes, opts.max_buffered_bytes);
  RawConn probe(s.port());
  probe.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(probe.read().body, "/healthz 0");
  probe.send("POST /results HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(probe.read().body, "/results 5");
}

// A client that takes a few bytes now and then keeps the write time-out
// from running out but not the minimum rate: the reply ends and its
// handler's context with it.
TEST(HTTPStreamTest, AClientBelowTheMinimumSendRateIsCut) {
  HTTPServerOptions opts;
  opts.write_timeout = 500ms;
  opts.min_send_rate = 100'000;  // 50 KB every 500 ms while the handler waits
  struct Seen {
    std::mutex mu;
    bool ended = false;
  };
  auto seen = std::make_shared<Seen>();
  Served s(
      [seen](ResponseWriter& w, Request& r) {
        for (int i = 0; i < 2000 && !r.Context()->Done(); i++) writeRows(w, 500);
        std::lock_guard lk(seen->mu);
        seen->ended = r.Context()->Done();
      },
      opts);
  // A client that reads at full speed gets its whole reply.
  RawConn fast(s.port());
  fast.send("GET /rows HTTP/1.1\r\nHost: t\r\n\r\n");
  auto whole = fast.read();
  EXPECT_TRUE(whole.complete);
  EXPECT_EQ(whole.body.size(), 2000 * buffered(500).size());
  {
    std::lock_guard lk(seen->mu);
    EXPECT_FALSE(seen->ended);
  }

  RawConn slow(s.port(), 4096);
  slow.send("GET /rows HTTP/1.1\r\nHost: t\r\n\r\n");
  std::atomic<bool> stop{false};
  TestThread trickle([&] {
    char buf[100];
    while (!stop && ::recv(slow.fd(), buf, sizeof(buf), 0) > 0) std::this_thread::sleep_for(100ms);
  });
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(seen->mu);
    return seen->ended;
  }));
  stop = true;
  ::shutdown(slow.fd(), SHUT_RDWR);
  trickle.join("the slow reader");
}

// Every way a streamed reply ends gives the request's body reservation back:
// a body that needs nearly all of the bodies' budget is admitted after each.
TEST(HTTPStreamTest, EveryEndOfAStreamFreesTheBudget) {
  HTTPServerOptions opts;
  opts.max_buffered_bytes = 64 << 10;  // bodies may hold 56 KiB
  opts.write_timeout = 200ms;
  Served s(
      [](ResponseWriter& w, Request& r) {
        auto body = r.ReadBody();
        if (r.RawPath() == "/fits") {
          w.Write(std::to_string(body ? body->size() : 0));
          return;
        }
        const std::string piece(64 << 10, 'p');
        for (int i = 0; i < 4096 && !r.Context()->Done(); i++) {
          w.Write(piece);
          if (r.RawPath() == "/abort" && i == 4) {
            w.Abort();
            return;
          }
          if (r.RawPath() == "/done" && i == 16) return;
        }
      },
      opts);
  const std::string body(50 << 10, 'b');
  auto post = [&](std::string_view path) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", path, body.size(), body);
  };
  struct Case {
    std::string name, path;
    bool read_all, leave;
  };
  const Case cases[] = {
      {"finished", "/done", true, false},
      {"aborted", "/abort", true, false},
      {"the client left", "/endless", false, true},
      {"the write timed out", "/endless", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_unique<RawConn>(s.port(), 16 << 10);
    conn->send(post(c.path));
    if (c.read_all) {
      (void)conn->read();
    } else {
      ASSERT_TRUE(conn->receivedSome());
      if (c.leave) conn.reset();
    }
    // The reservation is given back once the stream has ended, which for
    // the last two takes a moment.
    EXPECT_TRUE(eventually([&] {
      RawConn next(s.port());
      next.send(post("/fits"));
      return next.read().body == std::to_string(body.size());
    }));
  }
}

// A handler that holds state of its own while its reply streams reserves it
// with the stream, before a byte goes out: a reply whose reservation does
// not fit is a 503 in its place, never half a reply, and every way the
// stream ends gives the reservation back: finished, its client gone, a
// write that timed out (the request cancelled), the server shut down.
TEST(HTTPStreamTest, WhatAHandlerHoldsIsChargedWithItsStreamUntilTheStreamEnds) {
  constexpr size_t kHeld = 256 << 10;
  HTTPServerOptions opts;
  opts.max_buffered_bytes = ResponseWriter::kStreamMemory + kHeld + (32 << 10);  // one holder at a time
  opts.max_body_bytes = opts.max_buffered_bytes / 2;  // the one client's share is the whole budget
  opts.write_timeout = 300ms;
  opts.min_send_rate = 0;
  struct Seen {
    std::mutex mu;
    int refused = 0;
    int ended = 0;  // handlers that returned
  };
  auto seen = std::make_shared<Seen>();
  auto handler = [seen](ResponseWriter& w, Request& r) {
    if (!w.Reserve(kHeld)) {
      EXPECT_TRUE(r.Context()->Done()) << "a refused handler's context goes on";
      w.Write("never sent");
      std::lock_guard lk(seen->mu);
      seen->refused++;
      seen->ended++;
      return;
    }
    if (r.RawPath() == "/small") {
      w.Write("small");  // within the threshold: a buffered reply, the reservation all the same
    } else {
      const std::string piece(64 << 10, 'p');
      for (int i = 0; i < 4096 && !r.Context()->Done(); i++) w.Write(piece);
    }
    std::lock_guard lk(seen->mu);
    seen->ended++;
  };
  auto ended = [&](int n) {
    return eventually([&] {
      std::lock_guard lk(seen->mu);
      return seen->ended == n;
    });
  };
  auto budgetFree = [](Served& s) { return eventually([&] { return s.server().GetStats().buffered_bytes == 0; }); };
  const std::string get = "GET /endless HTTP/1.1\r\nHost: t\r\n\r\n";
  Served s(handler, opts);

  // A holder whose client does not read keeps its reservation; the next
  // one finds no room and is refused before any byte.
  auto holder = std::make_unique<RawConn>(s.port(), 16 << 10);
  holder->send(get);
  ASSERT_TRUE(holder->receivedSome());
  EXPECT_GE(s.server().GetStats().buffered_bytes, ResponseWriter::kStreamMemory + kHeld);
  {
    RawConn next(s.port());
    next.send(get);
    auto r = next.read();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body.find("never sent"), std::string::npos);
  }
  ASSERT_TRUE(ended(1)) << "the refused handler did not return";

  struct Case {
    std::string name;
    std::string path;
    bool read_all;  // else the client reads nothing
    bool leave;     // the client goes away before the write times out
  };
  const Case cases[] = {
      {"the client left", "/endless", false, true},
      {"finished, buffered", "/small", true, false},
      {"the write timed out", "/endless", false, false},
  };
  // The first case ends the holder above; each later one starts its own.
  int handlers = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!holder) {
      holder = std::make_unique<RawConn>(s.port(), 16 << 10);
      holder->send("GET " + c.path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    }
    if (c.read_all) {
      auto r = holder->read();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "small");
    } else {
      ASSERT_TRUE(holder->receivedSome());
    }
    if (c.leave) holder.reset();
    handlers++;
    ASSERT_TRUE(ended(handlers)) << "the handler did not end";
    EXPECT_TRUE(budgetFree(s)) << "still held: " << s.server().GetStats().buffered_bytes;
    holder.reset();
  }
  {
    std::lock_guard lk(seen->mu);
    EXPECT_EQ(seen->refused, 1);
  }

  // Shut down while a holder streams: the handler ends and nothing stays
  // charged.
  {
    Served other(handler, opts);
    RawConn stuck(other.port(), 16 << 10);
    stuck.send(get);
    ASSERT_TRUE(stuck.receivedSome());
    other.server().Close();
    EXPECT_TRUE(ended(handlers + 1)) << "the handler outlived the shutdown";
    EXPECT_TRUE(budgetFree(other)) << "still held: " << other.server().GetStats().buffered_bytes;
  }
}

}  // namespace
}  // namespace platform
