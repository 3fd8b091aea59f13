// No request stalls the event loop: bodies whose framing arrives in pieces,
// connections that wait on the budget or a timer, and a stop that comes
// while connections sit in every state.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/platform/http_engine.h"
#include "internal/platform/http_server.h"
#include "internal/platform/http_server_testutil.h"
#include "internal/platform/serving_testutil.h"
#include "internal/platform/wait_testutil.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// How long a /healthz on another connection may take while a body arrives
// in pieces: a loop that spins never answers it at all.
constexpr auto kProbeBound = 1s;

// GET /healthz on a connection of its own, answered within kProbeBound.
bool healthzAnswers(int port) {
  RawConn probe(port);
  timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(kProbeBound).count())};
  ::setsockopt(probe.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  probe.send("GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  auto r = probe.read();
  return r.status == 200 && r.body == "ok";
}

// The replies on `c` in one text: status, Connection header and body of
// `replies` replies, then whether the connection stayed open for another
// request.
std::string summary(RawConn& c, int replies) {
  std::string out;
  bool closes = false;
  for (int i = 0; i < replies; i++) {
    auto r = c.read();
    out += fmt::format("{} [{}] {}\n", r.status, r.headers.Get("Connection"), r.body);
    closes = r.status == 0 || r.headers.Get("Connection") == "close";
  }
  if (closes) return out + (c.closedByPeer() ? "closed" : "open");
  c.send("GET /last HTTP/1.1\r\nHost: t\r\n\r\n");
  return out + "then " + c.read().body;
}

// A raw connection whose writes go out at once.
std::unique_ptr<RawConn> dialNoDelay(int port) {
  auto c = std::make_unique<RawConn>(port);
  int one = 1;
  ::setsockopt(c->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return c;
}

// The summary of the replies after `parts` were sent, each after `gap`.
std::string answer(int port, const std::vector<std::string>& parts, std::chrono::milliseconds gap, int replies) {
  auto c = dialNoDelay(port);
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) std::this_thread::sleep_for(gap);
    c->send(parts[i]);
  }
  return summary(*c, replies);
}

struct ChunkedCase {
  std::string name, bytes;
  int replies = 1;
};

// Chunked bodies of every kind the framing knows: sizes with extensions,
// trailers, an empty body, one over the cap, broken framings, HTTP/1.0,
// and a request behind the body.
std::vector<ChunkedCase> chunkedCases() {
  const std::string head = "POST /b HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  return {
      {"two chunks", head + "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n"},
      {"extension and trailer", head + "3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n"},
      {"empty", head + "0\r\n\r\n"},
      {"over the cap", head + "10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n"},
      {"bad size", head + "zz\r\nabc\r\n0\r\n\r\n"},
      {"blank after the size", head + "1 \r\nx\r\n0\r\n\r\n"},
      {"bare LF in the framing", head + "1\nx\r\n0\r\n\r\n"},
      {"HTTP/1.0 kept alive",
       "POST /b HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"},
      {"a request behind it", head + "2\r\nab\r\n0\r\n\r\nGET /next HTTP/1.1\r\nHost: t\r\n\r\n", 2},
  };
}

Handler echo() {
  return [](ResponseWriter& w, Request& r) {
    if (r.RawPath() == "/healthz") {
      w.Write("ok");
      return;
    }
    auto body = r.ReadBody();
    w.Write(r.RawPath() + ":" + (body ? *body : "error " + body.error().text()));
  };
}

// A chunked body whose framing comes in pieces makes progress or waits for
// the socket: the answer is the one of the whole write, whether the bytes
// come at once, one at a time, or in two writes split at any byte, and
// another connection is served meanwhile.
TEST(HTTPServerStallTest, ChunkedBodiesSplitAnywhereGetTheWholeWriteAnswer) {
  HTTPServerOptions opts;
  opts.max_body_bytes = 16;
  // One address sends every split of every broken framing: the flood
  // bucket (rule 4) is not what this tests.
  opts.answer_burst = 1 << 20;
  Served s(echo(), opts);
  for (const auto& c : chunkedCases()) {
    SCOPED_TRACE(c.name);
    const std::string whole = answer(s.port(), {c.bytes}, 0ms, c.replies);

    // One byte at a time, with a probe half-way.
    {
      std::vector<std::string> first, second;
      for (size_t i = 0; i < c.bytes.size(); i++) {
        (i < c.bytes.size() / 2 ? first : second).push_back(c.bytes.substr(i, 1));
      }
      auto bytewise = std::async(std::launch::async, [&] {
        std::vector<std::string> parts = first;
        parts.insert(parts.end(), second.begin(), second.end());
        return answer(s.port(), parts, 1ms, c.replies);
      });
      std::this_thread::sleep_for(1ms * first.size());
      EXPECT_TRUE(healthzAnswers(s.port()));
      EXPECT_EQ(GetReady(bytewise, "the bytewise request"), whole);
    }

    // Two writes 50 ms apart, split at every position at once, each split
    // on its own connection; the probe runs between the two writes.
    std::vector<std::unique_ptr<RawConn>> conns;
    for (size_t at = 1; at < c.bytes.size(); at++) {
      conns.push_back(dialNoDelay(s.port()));
      conns.back()->send(c.bytes.substr(0, at));
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(healthzAnswers(s.port()));
    for (size_t at = 1; at < c.bytes.size(); at++) conns[at - 1]->send(c.bytes.substr(at));
    for (size_t at = 1; at < c.bytes.size(); at++) {
      EXPECT_EQ(summary(*conns[at - 1], c.replies), whole) << "split at " << at;
    }
  }
}

// A connection that waited on the budget and then met its time limit,
// answered and lingering while other heads still fill the budget, costs
// the loop nothing while it waits.
TEST(HTTPServerStallTest, AConnectionThatMetTheBudgetDoesNotSpinTheLoop) {
  HTTPServerOptions opts;
  opts.max_buffered_bytes = 16 << 10;
  opts.read_timeout = 1s;
  Served s(echo(), opts);
  // `slow` starts its head, `hog` fills the budget with a later head, then
  // `slow` goes on, past the budget; `slow` meets its time limit first.
  RawConn slow(s.port());
  slow.send("GET / HTTP/1.1\r\nHost: t\r\nX-A: a");
  std::this_thread::sleep_for(300ms);
  RawConn hog(s.port());
  hog.send("GET / HTTP/1.1\r\nHost: t\r\nX-B: " + std::string(20 << 10, 'b'));
  std::this_thread::sleep_for(100ms);
  slow.send(std::string(1000, 'a'));
  (void)slow.read();  // answered, or dropped, at its limit; open on this side
  const uint64_t before = s.server().GetStats().loop_turns;
  std::this_thread::sleep_for(200ms);
  const uint64_t turns = s.server().GetStats().loop_turns - before;
  // A handful of timers and events; a loop that spins turns many thousand times.
  EXPECT_LT(turns, 100u);
  EXPECT_TRUE(healthzAnswers(s.port()));
}


// A crowd that is all there at once (connections waiting to be accepted,
// each with a large head already sent) is taken in in short steps: the
// loop accepts kAcceptBatch connections at a time and reads at most a
// head's worth from each before it turns to the others, so a request that
// comes behind the whole crowd is answered within the probe's bound.
TEST(HTTPServerStallTest, ACrowdAllThereAtOnceIsTakenInInShortSteps) {
  HTTPServerOptions opts;
  opts.read_timeout = 1h;  // only the test ends these heads
  HTTPServer srv(echo(), opts);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0").has_value());
  // Heads near the largest size that never end, all queued before the loop
  // starts, from addresses of their own.
  const std::string head = "GET /big HTTP/1.1\r\nHost: t\r\nX-Fill: " + std::string(30 << 10, 'f');
  constexpr size_t kCrowd = 256;
  std::vector<std::unique_ptr<RawConn>> crowd;
  for (size_t i = 0; i < kCrowd; i++) {
    const std::string from = fmt::format("127.0.{}.{}", 10 + i / 200, 1 + i % 200);  // each its own client
    crowd.push_back(std::make_unique<RawConn>(srv.Port(), 0, from.c_str()));
    ASSERT_TRUE(crowd.back()->connected());
    crowd.back()->send(head);
  }
  Serving serving(srv);
  EXPECT_TRUE(healthzAnswers(srv.Port()));
  EXPECT_TRUE(eventually([&] {
    auto st = srv.GetStats();
    return st.connections == kCrowd && st.buffered_bytes == kCrowd * head.size();
  })) << srv.GetStats().connections << " connections, " << srv.GetStats().buffered_bytes << " bytes";
  EXPECT_GE(srv.GetStats().loop_turns, kCrowd / httpengine::kAcceptBatch);
  EXPECT_TRUE(healthzAnswers(srv.Port()));
  serving.Close();
}

// A stop with connections in every state ends within its bound: heads,
// bodies and chunked framings still arriving are dropped at once; a reply
// streaming to a client that does not read, or a handler that still runs,
// holds it to the bound, and then the stop fails with the bound's error.
TEST(HTTPServerStallTest, AStopEndsWithinItsBoundWhateverTheConnectionsDo) {
  enum class Held { kNothing, kReplyNotTaken, kHandlerRunning };
  for (Held what : {Held::kNothing, Held::kReplyNotTaken, Held::kHandlerRunning}) {
    SCOPED_TRACE(what == Held::kNothing         ? "nothing held past the stop"
                 : what == Held::kReplyNotTaken ? "a reply the client does not take"
                                                : "a handler still running");
    TestGate release;
    std::atomic<int> entered{0};
    HTTPServerOptions opts;
    opts.read_timeout = 1h;  // only the stop can end these
    opts.write_timeout = 1h;
    opts.idle_timeout = 1h;
    auto s = std::make_unique<Served>(
        [&](ResponseWriter& w, Request& r) {
          if (r.RawPath() == "/slow") {
            entered++;
            // Bounded, should the test fail before releasing it.
            release.Wait();
            w.Write("late");
            return;
          }
          if (r.RawPath() == "/big") {
            entered++;
            const std::string piece(64 << 10, 'b');
            for (int i = 0; i < 4096 && !r.Context()->Done(); i++) w.Write(piece);
            return;
          }
          w.Write("ok");
        },
        opts);
    const int port = s->port();
    const std::string chunked = "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::vector<std::unique_ptr<RawConn>> held;
    auto hold = [&](const std::string& bytes, int rcvbuf = 0) {
      held.push_back(std::make_unique<RawConn>(port, rcvbuf));
      held.back()->send(bytes);
    };
    hold("GET /head HTTP/1.1\r\nHost: t\r\nX-Half: ");
    hold("POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc");
    hold(chunked + "5");
    hold(chunked + "5\r\nhello\r\n0\r\n");
    hold(chunked + "5\r\nhel");
    hold("GET /idle HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(held.back()->read().body, "ok");
    int handlers = 0;
    if (what == Held::kReplyNotTaken) {
      hold("GET /big HTTP/1.1\r\nHost: t\r\n\r\n", 16 << 10);
      ASSERT_TRUE(held.back()->receivedSome());
      handlers++;
    }
    if (what == Held::kHandlerRunning) {
      hold("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
      handlers++;
    }
    ASSERT_TRUE(eventually([&] { return entered.load() == handlers; }));
    EXPECT_TRUE(healthzAnswers(port));

    // With nothing held the stop ends on its own, long before this bound.
    const auto bound = what == Held::kNothing ? 30s : 500ms;
    auto ctx = Context::WithTimeout(Context::Background(), bound);
    auto stopping = std::async(std::launch::async, [&] { return s->server().Shutdown(ctx); });
    // Generous beside the bound; a stop that never ends aborts the test.
    auto st = GetReady(stopping, "the stop", bound + 10s);
    if (what == Held::kNothing) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded)) << st.error().text();
    }
    const bool running = what == Held::kHandlerRunning;
    for (size_t i = 0; i + (running ? 1 : 0) < held.size(); i++) {
      // Every connection but the running request's ends (the streamed
      // reply's after some bytes of it).
      EXPECT_TRUE(held[i]->drainedToEnd()) << "connection " << i;
    }
    release.Open();
    if (running) {
      EXPECT_EQ(held.back()->read().body, "late");
    }
    s.reset();
  }
}

}  // namespace
}  // namespace platform
