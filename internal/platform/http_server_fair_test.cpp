// No crowd from one address, or from a few, holds the others out: the
// connection cap, the heads' part of the budget and the bodies' part are
// shared out per client address, and the time limits of heads and bodies
// hold however their bytes arrive.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/platform/fake_clock.h"
#include "internal/platform/http_recent_clients.h"
#include "internal/platform/http_server.h"
#include "internal/platform/http_server_testutil.h"
#include "internal/platform/router.h"
#include "internal/platform/serving_testutil.h"
#include "internal/platform/wait_testutil.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

std::string addressNo(int i) { return fmt::format("127.0.0.{}", i); }

// A request that completes, from `from`, answered with status 200.
bool served(int port, const std::string& from, const std::string& request = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n") {
  RawConn c(port, 0, from.c_str());
  c.send(request);
  return c.read().status == 200;
}

Handler echoHandler() {
  return [](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody();
    w.Write(body ? "got " + std::to_string(body->size()) : "error " + body.error().text());
  };
}

// What the kernel holds for the server on `port`, read from /proc/net/tcp:
// the connections in the listener's queue, not accepted yet, and the bytes
// waiting unread on each accepted socket.
struct KernelQueues {
  size_t listen_queue = 0;
  std::vector<size_t> unread;
};
KernelQueues kernelQueues(int port) {
  KernelQueues q;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const size_t colon = local.find(':'), qcolon = queues.find(':');
    if (colon == std::string::npos || qcolon == std::string::npos) continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    const size_t rx = std::stoul(queues.substr(qcolon + 1), nullptr, 16);
    if (state == "0A") q.listen_queue = rx;  // a listener's: its accept queue
    if (state == "01") q.unread.push_back(rx);
  }
  return q;
}

// At the connection cap (rule 6), the address that holds the most
// connections gives up its oldest unfinished head or idle connection, so a
// newcomer from an address that holds few always gets in while there is
// one; when every connection has a request in hand, the newcomer waits in
// the kernel's backlog until one of them is done.
TEST(HTTPServerFairTest, TheConnectionCapKeepsRoomForAddressesThatHoldFew) {
  std::atomic<bool> release{false};
  // Requests in their handlers: a connection whose head is still to be read
  // is one that can give way, so the test waits for these.
  std::atomic<int> holding{0};
  HTTPServerOptions opts;
  opts.max_connections = 8;
  opts.read_timeout = 1h;
  opts.idle_timeout = 1h;
  Served s(
      [&](ResponseWriter& w, Request& r) {
        if (r.RawPath() == "/hold") {
          holding++;
          for (int i = 0; i < 2000 && !release; i++) std::this_thread::sleep_for(10ms);
        }
        w.Write("ok");
      },
      opts);
  std::vector<std::unique_ptr<RawConn>> crowd;
  for (int i = 0; i < 8; i++) {
    crowd.push_back(std::make_unique<RawConn>(s.port(), 0, "127.0.0.1"));
    crowd.back()->send("GET /slow HTTP/1.1\r\nX-Slow: ");
  }
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().connections == 8; }));
  EXPECT_TRUE(served(s.port(), "127.0.0.2"));
  EXPECT_TRUE(crowd.front()->endedByPeer());  // the oldest head made the room
  for (size_t i = 1; i < crowd.size(); i++) {
    crowd[i]->send("\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(crowd[i]->read().status, 200) << i;
  }

  // 127.0.0.1 holds requests in its handlers, 127.0.0.2 one head: a new
  // connection from 127.0.0.1 takes the place of 127.0.0.2's head, the only
  // one that can give way, and is served; kept alive and idle, it gives way
  // in turn to one from 127.0.0.3.
  crowd.clear();
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().connections == 0; }));
  std::vector<std::unique_ptr<RawConn>> holders;
  for (int i = 0; i < 7; i++) {
    holders.push_back(std::make_unique<RawConn>(s.port(), 0, "127.0.0.1"));
    holders.back()->send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  ASSERT_TRUE(eventually([&] { return holding.load() == 7; }));
  RawConn head(s.port(), 0, "127.0.0.2");
  head.send("GET /slow HTTP/1.1\r\n");
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().connections == 8; }));
  RawConn heavier(s.port(), 0, "127.0.0.1");
  heavier.send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(heavier.read().status, 200);
  EXPECT_TRUE(head.endedByPeer());
  EXPECT_TRUE(served(s.port(), "127.0.0.3"));
  EXPECT_TRUE(heavier.closedByPeer());

  // Every connection with a request in hand: a newcomer waits, and is taken
  // in and served once they are done.
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().connections == 7; }));
  RawConn eighth(s.port(), 0, "127.0.0.4");
  eighth.send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().connections == 8 && holding.load() == 8; }));
  RawConn waiting(s.port(), 0, "127.0.0.5");
  waiting.send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(200ms);
  char peek = 0;
  EXPECT_LT(::recv(waiting.fd(), &peek, 1, MSG_PEEK | MSG_DONTWAIT), 0);
  // Out of the kernel's queue, into the server's.
  EXPECT_EQ(kernelQueues(s.port()).listen_queue, 0u);
  EXPECT_EQ(s.server().GetStats().connections, 8u);
  release = true;
  for (auto& h : holders) EXPECT_EQ(h->read().status, 200);
  EXPECT_EQ(eighth.read().status, 200);
  EXPECT_EQ(waiting.read().status, 200);
}

// Heads that fill the budget never stall the others: one address holds at
// most its share, and when many addresses fill the budget together the one
// that holds the most loses its oldest head to a newcomer's.
TEST(HTTPServerFairTest, HeadsFromACrowdNeverHoldANewHeadOut) {
  HTTPServerOptions opts;
  opts.max_buffered_bytes = 1 << 20;  // 128 KiB an address,
  opts.max_body_bytes = 64 << 10;     // an eighth: more than two bodies
  opts.read_timeout = 1h;             // only the shares end these
  Served s(echoHandler(), opts);
  // Heads just within the header block's limit.
  const std::string bigHead = "GET /big HTTP/1.1\r\nHost: t\r\nX-Fill: " + std::string(31 << 10, 'f');

  // One address past its share: its oldest heads go, the newest stay.
  std::vector<std::unique_ptr<RawConn>> one;
  for (int i = 0; i < 8; i++) {
    one.push_back(std::make_unique<RawConn>(s.port(), 0, "127.0.0.1"));
    one.back()->send(bigHead);
    ASSERT_TRUE(eventually([&] { return s.server().GetStats().buffered_bytes >= 31u << 10; }));
  }
  EXPECT_TRUE(eventually([&] { return s.server().GetStats().buffered_bytes <= 128u << 10; }));
  EXPECT_TRUE(one.front()->endedByPeer());
  one.back()->send("\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(one.back()->read().status, 200);
  one.clear();

  // Eight addresses each near their share fill the budget; a ninth gets in.
  std::vector<std::unique_ptr<RawConn>> crowd;
  for (int a = 1; a <= 8; a++) {
    for (int i = 0; i < 4; i++) {
      crowd.push_back(std::make_unique<RawConn>(s.port(), 0, addressNo(a).c_str()));
      crowd.back()->send(bigHead);
    }
  }
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().buffered_bytes >= 32 * (31u << 10); }));
  EXPECT_TRUE(served(s.port(), addressNo(9), bigHead + "\r\n\r\n"));
  EXPECT_LE(s.server().GetStats().buffered_bytes, opts.max_buffered_bytes);
}

// A loop held in an admission (on the loop) until the test lets it go:
// while it is held, newcomers queue as they would behind a busy loop. The
// other requests' paths are recorded in the order the loop admitted them.
struct HeldLoop {
  std::mutex mu;
  std::vector<std::string> admitted;
  std::atomic<bool> held{false};
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();

  HTTPServerOptions options(HTTPServerOptions opts = {}) {
    opts.admit = [this](ResponseWriter&, Request& r) {
      if (r.Path() == "/gate") {
        held = true;
        released.wait_for(30s);
      } else {
        std::lock_guard lk(mu);
        admitted.emplace_back(r.Path());
      }
      return true;
    };
    return opts;
  }
  void release() { go.set_value(); }
  std::vector<std::string> order() {
    std::lock_guard lk(mu);
    return admitted;
  }
};

// At the cap, with every connection busy in its handler, a newcomer waits
// in the server's queue of arrivals; when one of those connections ends (here
// its client resets it, which no timer follows) the newcomer is taken in at
// once, not at the next event that happens to wake the loop.
TEST(HTTPServerFairTest, ANewcomerQueuedAtTheCapIsTakenInWhenAConnectionEnds) {
  std::atomic<int> started{0};
  std::promise<void> done;
  std::shared_future<void> finish = done.get_future().share();
  HTTPServerOptions opts;
  opts.max_connections = 2;
  opts.read_timeout = 1h;
  opts.idle_timeout = 1h;
  Served s(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/held") {
          started++;
          finish.wait_for(120s);  // past the newcomer's read time-out
        }
        w.Write("ok");
      },
      opts);
  auto reset = std::make_unique<RawConn>(s.port(), 0, "127.0.1.1");
  RawConn kept(s.port(), 0, "127.0.1.2");
  reset->send("GET /held HTTP/1.1\r\nHost: t\r\n\r\n");
  kept.send("GET /held HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
  RawConn newcomer(s.port(), 0, "127.0.1.3");
  newcomer.send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
  // Out of the kernel's queue, into the server's.
  ASSERT_TRUE(eventually([&] { return kernelQueues(s.port()).listen_queue == 0; }));
  ASSERT_EQ(s.server().GetStats().connections, 2u);
  linger now{1, 0};
  ::setsockopt(reset->fd(), SOL_SOCKET, SO_LINGER, &now, sizeof(now));
  reset.reset();
  EXPECT_EQ(newcomer.read().status, 200);
  done.set_value();
  EXPECT_EQ(kept.read().status, 200);
}

// When a newcomer's turn in line comes, one whose client has gone, or whose
// head was not whole within the read time-out of its accept, is closed, and
// no connection is closed to make room for it; one whose head is whole is
// taken in, late as it is. Here the three places are held by requests in
// their handlers while three newcomers queue; once the clock is past their
// time and the places are idle, only the whole head takes one of them.
TEST(HTTPServerFairTest, ANewcomerThatLapsedInLineIsClosedWithoutMakingRoom) {
  FakeClock clock(WallTime{});
  std::atomic<int> started{0};
  std::promise<void> done;
  std::shared_future<void> finish = done.get_future().share();
  HTTPServerOptions opts;
  opts.clock = &clock;
  opts.max_connections = 3;  // and as many in line
  opts.read_timeout = 10s;
  Served s(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/held") {
          started++;
          finish.wait_for(120s);
        }
        w.Write("ok");
      },
      opts);
  std::vector<std::unique_ptr<RawConn>> places;
  for (int i = 0; i < 3; i++) {
    places.push_back(std::make_unique<RawConn>(s.port(), 0, "127.0.1.1"));
    places.back()->send("GET /held HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  ASSERT_TRUE(eventually([&] { return started.load() == 3; }));
  RawConn gone(s.port(), 0, "127.0.2.1");
  RawConn partial(s.port(), 0, "127.0.2.2");
  partial.send("GET /partial HTTP/1.1\r\nHost: t\r\n");
  RawConn whole(s.port(), 0, "127.0.2.3");
  whole.send("GET /whole HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return kernelQueues(s.port()).listen_queue == 0; }));
  ASSERT_EQ(s.server().GetStats().connections, 3u);
  ::shutdown(gone.fd(), SHUT_RDWR);
  clock.Advance(11s);
  done.set_value();
  for (auto& p : places) EXPECT_EQ(p->read().status, 200);
  EXPECT_EQ(whole.read().status, 200);
  EXPECT_TRUE(partial.endedByPeer());
  auto closed = [](RawConn& c) {
    char b = 0;
    const ssize_t n = ::recv(c.fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  };
  // One place was given to the whole head; the others are still open.
  auto closedPlaces = [&] {
    int n = 0;
    for (auto& p : places) n += closed(*p) ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return closedPlaces() >= 1; }));
  EXPECT_EQ(closedPlaces(), 1);
  EXPECT_EQ(s.server().GetStats().connections, 3u);
}

// A stop ends the connections still in the listen backlog: their clients
// see them end, and the stop does not wait on them. They come while the
// first request's admission holds the loop, as they would behind a busy one.
TEST(HTTPServerFairTest, AStopEndsNewcomersNotYetTakenIn) {
  constexpr int kQueued = 8;
  struct Case {
    const char* name;
    bool graceful;
  };
  for (const Case& tc : {Case{"shutdown", true}, Case{"close", false}}) {
    SCOPED_TRACE(tc.name);
    HeldLoop loop;
    HTTPServer srv(echoHandler(), loop.options());
    ASSERT_TRUE(srv.Listen("127.0.0.1:0").has_value());
    Serving serving(srv);
    RawConn gate(srv.Port(), 0, "127.0.1.1");
    gate.send("GET /gate HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return loop.held.load(); }));
    std::vector<std::unique_ptr<RawConn>> queued;
    for (int i = 0; i < kQueued; i++) {
      queued.push_back(std::make_unique<RawConn>(srv.Port(), 0, fmt::format("127.0.2.{}", i + 1).c_str()));
      queued.back()->send("GET /queued HTTP/1.1\r\nHost: t\r\n\r\n");
    }
    ASSERT_TRUE(eventually([&] { return kernelQueues(srv.Port()).listen_queue == kQueued; }));
    std::future<Status> stopped = std::async(std::launch::async, [&]() -> Status {
      if (!tc.graceful) {
        srv.Close();
        return OK();
      }
      return srv.Shutdown(Context::WithTimeout(Context::Background(), 60s));
    });
    // Under way once the server refuses to listen again.
    EXPECT_TRUE(eventually([&] {
      auto again = srv.Listen("127.0.0.1:0");
      return !again.has_value() && Is(again.error(), ErrServerClosed);
    }));
    loop.release();
    for (auto& c : queued) EXPECT_TRUE(c->endedByPeer());
    EXPECT_TRUE(GetReady(stopped, "the stop", 30s).has_value());
    if (tc.graceful) {
      EXPECT_EQ(gate.read().status, 200);
    }
    serving.Close();
    EXPECT_TRUE(loop.order().empty());
  }
}

// What the server keeps per client (buckets, priority) is bounded: past
// the bound the client touched least recently is forgotten, and touching
// one again makes it the most recent.
TEST(RecentClientsTest, TheLeastRecentlyTouchedIsForgottenPastTheBound) {
  httpengine::RecentClients<int> t;
  bool fresh = false;
  t.touch("a", 2, &fresh) = 1;
  EXPECT_TRUE(fresh);
  t.touch("b", 2) = 2;
  EXPECT_EQ(t.touch("a", 2, &fresh), 1);  // a is the most recent now
  EXPECT_FALSE(fresh);
  t.touch("c", 2) = 3;  // b goes
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.find("b"), nullptr);
  ASSERT_NE(t.find("a"), nullptr);
  EXPECT_EQ(*t.find("a"), 1);
  t.erase("a");
  t.erase("never there");
  EXPECT_EQ(t.find("a"), nullptr);
  t.touch("d", 0);  // a bound of 0 keeps one
  EXPECT_EQ(t.size(), 1u);
  EXPECT_NE(t.find("d"), nullptr);
}

// Bodies: one address holds at most its share of the bodies' budget, and
// when the budget is full a newcomer that would hold less than the heaviest
// address gets in at the cost of that address's oldest arriving body.
TEST(HTTPServerFairTest, BodiesAreSharedFairly) {
  HTTPServerOptions opts;
  opts.max_buffered_bytes = 1 << 20;  // 128 KiB an address:
  opts.max_body_bytes = 64 << 10;     // two bodies
  opts.read_timeout = 1h;
  opts.min_body_rate = 0;  // the bodies here wait on purpose
  Served s(echoHandler(), opts);
  auto post = [](size_t length) {
    return fmt::format("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", length);
  };
  const size_t body = 64 << 10;

  // Two bodies fit in an address's share, a third does not, while another
  // address still gets in.
  std::vector<std::unique_ptr<RawConn>> mine;
  for (int i = 0; i < 2; i++) {
    mine.push_back(std::make_unique<RawConn>(s.port(), 0, "127.0.0.1"));
    mine.back()->send(post(body));
    ASSERT_TRUE(eventually([&, n = i + 1] { return s.server().GetStats().buffered_bytes >= n * body; }));
  }
  RawConn third(s.port(), 0, "127.0.0.1");
  third.send(post(body));
  EXPECT_EQ(third.read().status, 503);
  EXPECT_TRUE(served(s.port(), "127.0.0.2", post(10) + std::string(10, 'b')));

  // Eight addresses at their share fill the budget: a newcomer's small body
  // still gets in, and one of the heaviest's bodies gives way.
  std::vector<std::unique_ptr<RawConn>> crowd;
  for (int a = 2; a <= 8; a++) {
    for (int i = 0; i < 2; i++) {
      crowd.push_back(std::make_unique<RawConn>(s.port(), 0, addressNo(a).c_str()));
      crowd.back()->send(post(body));
    }
  }
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().buffered_bytes >= 16 * body; }));
  RawConn newcomer(s.port(), 0, "127.0.0.9");
  newcomer.send(post(1000) + std::string(1000, 'n'));
  auto r = newcomer.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "got 1000");
  // The one that gave way was answered 503.
  mine.insert(mine.end(), std::make_move_iterator(crowd.begin()), std::make_move_iterator(crowd.end()));
  int gaveWay = 0;
  for (auto& c : mine) {
    timeval tv{0, 200000};
    ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (c->receivedSome() && c->read().status == 503) gaveWay++;
  }
  EXPECT_EQ(gaveWay, 1);
}

// The head's time limit counts from the connection's accept, not from its
// first byte; a body slower than the minimum rate ends as a read time-out.
TEST(HTTPServerFairTest, HeadAndBodyTimeLimitsHoldHoweverTheBytesCome) {
  {
    HTTPServerOptions opts;
    opts.read_timeout = 2s;
    Served s(echoHandler(), opts);
    RawConn late(s.port());
    const auto accepted = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1500ms);
    late.send("GET / HTTP/1.1\r\nX-Late: ");
    auto r = late.read();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "request header read timeout\n");
    // At the limit counted from the accept (2 s), not from the first byte
    // (3.5 s).
    EXPECT_LT(std::chrono::steady_clock::now() - accepted, 3s);
  }
  {
    HTTPServerOptions opts;
    opts.min_body_rate = 1000;  // bytes a second, over five seconds
    Served s(echoHandler(), opts);
    RawConn slow(s.port());
    slow.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n");
    std::atomic<bool> stop{false};
    TestThread trickle([&] {
      for (int i = 0; i < 200 && !stop; i++) {
        slow.send("x");
        std::this_thread::sleep_for(50ms);
      }
    });
    auto r = slow.read();
    stop = true;
    trickle.join("the trickling sender");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "error i/o timeout");
    EXPECT_EQ(r.headers.Get("Connection"), "close");
    // A body that keeps to the rate is read whole.
    RawConn fast(s.port());
    fast.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'y'));
    EXPECT_EQ(fast.read().body, "got 100000");
  }
}

// A body's time limit counts from the end of its head and is as long as
// its declared length needs at the minimum rate: a body that keeps to the
// rate is read whole however long past the read time-out it takes.
TEST(HTTPServerFairTest, ABodyThatKeepsToTheRateOutlastsTheReadTimeOut) {
  HTTPServerOptions opts;
  opts.read_timeout = 1s;
  opts.min_body_rate = 10'000;  // 100 KB may take 10 s
  Served s(echoHandler(), opts);
  RawConn c(s.port());
  c.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  // 25 KB a second: four times the read time-out, 2.5 times the rate.
  for (int i = 0; i < 40; i++) {
    c.send(std::string(2500, 'y'));
    std::this_thread::sleep_for(100ms);
  }
  auto r = c.read();
  EXPECT_GT(std::chrono::steady_clock::now() - start, opts.read_timeout);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "got 100000");
}

// A chunked upload is charged what it holds, not its limit: two of them
// open from one address leave that address room for a small body.
TEST(HTTPServerFairTest, OpenChunkedUploadsChargeWhatTheyHold) {
  HTTPServerOptions opts;
  opts.max_buffered_bytes = 4 << 20;  // bodies: 3.5 MiB, 2 MiB an address
  opts.max_body_bytes = 1 << 20;
  opts.read_timeout = 1h;
  opts.min_body_rate = 0;  // the uploads here wait on purpose
  Served s(echoHandler(), opts);
  std::vector<std::unique_ptr<RawConn>> open;
  for (int i = 0; i < 2; i++) {
    open.push_back(std::make_unique<RawConn>(s.port(), 0, "127.0.0.1"));
    open.back()->send("POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  }
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().connections == 2 && s.server().GetStats().buffered_bytes > 0; }));
  EXPECT_LT(s.server().GetStats().buffered_bytes, size_t{1} << 20);
  EXPECT_TRUE(served(s.port(), "127.0.0.1", "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789"));
  // An upload still grows to its limit, and is read whole.
  const std::string piece(64 << 10, 'c');
  for (int i = 0; i < 10; i++) open[0]->send(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece));
  open[0]->send("0\r\n\r\n");
  EXPECT_EQ(open[0]->read().body, fmt::format("got {}", 5 + 10 * piece.size()));
}

// The idle time-out of a kept-alive connection counts from when the client
// has taken the last reply: a client that takes longer than the idle
// time-out to read a large reply can still send its next request.
TEST(HTTPServerFairTest, TheIdleTimeOutCountsFromTheLastBytesTheClientTook) {
  HTTPServerOptions opts;
  opts.idle_timeout = 200ms;
  const std::string big(2 << 20, 'b');
  Served s([&](ResponseWriter& w, Request& r) { w.Write(r.RawPath() == "/big" ? std::string_view(big) : "small"); }, opts);
  RawConn c(s.port(), 16 << 10);  // a small receive buffer: the reply waits on the server's side
  c.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(c.receivedSome());
  std::this_thread::sleep_for(1s);  // five idle time-outs without reading
  auto r = c.read();
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body.size(), big.size());
  c.send("GET /small HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.read().body, "small");
  // Idle past the time-out once the reply was taken: closed.
  EXPECT_TRUE(c.closedByPeer());
}

}  // namespace
}  // namespace platform
