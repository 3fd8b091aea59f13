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

#include "internal/platform/http_engine.h"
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

// At the connection cap, a connection that lingers after its last reply
// goes first, then the address that holds the most connections gives up its
// oldest unfinished head, so a newcomer from an address that holds few
// always gets in; an address that holds more than any other with a head to
// give up is refused instead.
TEST(HTTPServerFairTest, TheConnectionCapKeepsRoomForAddressesThatHoldFew) {
  std::atomic<bool> release{false};
  HTTPServerOptions opts;
  opts.max_connections = 8;
  opts.read_timeout = 1h;
  Served s(
      [&](ResponseWriter& w, Request& r) {
        if (r.RawPath() == "/hold") {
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
  // connection from 127.0.0.1 has no one heavier to make room; one from
  // 127.0.0.3 takes the place of 127.0.0.2's head.
  crowd.clear();
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().connections == 0; }));
  std::vector<std::unique_ptr<RawConn>> holders;
  for (int i = 0; i < 7; i++) {
    holders.push_back(std::make_unique<RawConn>(s.port(), 0, "127.0.0.1"));
    holders.back()->send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  RawConn head(s.port(), 0, "127.0.0.2");
  head.send("GET /slow HTTP/1.1\r\n");
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().connections == 8; }));
  RawConn heavier(s.port(), 0, "127.0.0.1");
  heavier.send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
  auto refused = heavier.read();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "too many connections\n");
  // The refused connection, lingering after its answer, gives up its place
  // first; then 127.0.0.2's head goes.
  EXPECT_TRUE(served(s.port(), "127.0.0.3"));
  EXPECT_TRUE(heavier.closedByPeer());
  EXPECT_TRUE(served(s.port(), "127.0.0.4"));
  EXPECT_TRUE(head.endedByPeer());
  release = true;
  for (auto& h : holders) EXPECT_EQ(h->read().status, 200);
}

// At the cap, room is made for a whole head only, and among addresses that
// hold one connection each the oldest head of all is the one closed for it.
// Newcomers whose heads have not all come (or not begun) wait, however many,
// and close nobody: a crowd of slow heads over the cap does not churn. A
// waiting newcomer is taken in once its head is whole, or once there is room
// and more of it comes.
TEST(HTTPServerFairTest, AtTheCapRoomIsMadeForWholeHeadsTheOldestHeadOfAllFirst) {
  HTTPServerOptions opts;
  opts.max_connections = 8;
  opts.read_timeout = 1h;
  Served s([](ResponseWriter& w, Request&) { w.Write("ok"); }, opts);
  const std::string slow = "GET /slow HTTP/1.1\r\nX-Slow: ";
  const std::string rest = "1\r\nHost: t\r\nConnection: close\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> crowd;
  for (int i = 0; i < 8; i++) {
    crowd.push_back(std::make_unique<RawConn>(s.port(), 0, fmt::format("127.0.1.{}", i + 1).c_str()));
    crowd.back()->send(slow);
    ASSERT_TRUE(eventually([&] { return s.server().GetStats().connections == crowd.size(); })) << i;
  }
  RawConn fresh(s.port(), 0, "127.0.2.1");  // its request comes later
  std::vector<std::unique_ptr<RawConn>> newcomers;
  for (int i = 0; i < 7; i++) {
    newcomers.push_back(std::make_unique<RawConn>(s.port(), 0, fmt::format("127.0.3.{}", i + 1).c_str()));
    newcomers.back()->send(slow);
  }
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().waiting == 8; }))
      << s.server().GetStats().waiting << " waiting";
  for (auto& n : newcomers) n->send("x");  // more of a head: still no room
  fresh.send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(fresh.read().status, 200);
  EXPECT_TRUE(crowd[0]->endedByPeer());
  newcomers[0]->send(rest);
  EXPECT_EQ(newcomers[0]->read().status, 200);
  EXPECT_TRUE(crowd[1]->endedByPeer());
  newcomers[0].reset();  // not left to linger after its reply
  // Room again (a client leaves): the next bytes of a waiting head take it.
  crowd[2].reset();
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().connections == 6; }));
  newcomers[1]->send("y");
  ASSERT_TRUE(eventually([&] {
    const auto st = s.server().GetStats();
    return st.connections == 7 && st.waiting == 5;
  })) << s.server().GetStats().connections << " open, " << s.server().GetStats().waiting << " waiting";
  // Nothing of the crowd's after the first two was closed for the waiting.
  for (size_t i = 3; i < crowd.size(); i++) {
    crowd[i]->send(rest);
    EXPECT_EQ(crowd[i]->read().status, 200) << i;
  }
  for (size_t i = 1; i < newcomers.size(); i++) {
    newcomers[i]->send(rest);
    EXPECT_EQ(newcomers[i]->read().status, 200) << i;
  }
}

// A newcomer waiting past the cap for its head is closed when its client
// hangs up or shuts its side part-way, for a newer one when max_connections
// wait (the oldest first), and at once when its client has
// max_connections_per_client waiting already; empty lines before a request
// line make no head whole; a whole head sent before a shut-down side is
// answered.
TEST(HTTPServerFairTest, NewcomersWaitingForTheirHeadsEnd) {
  HTTPServerOptions opts;
  opts.max_connections = 2;
  opts.max_connections_per_client = 1;
  opts.read_timeout = 1h;
  Served s([](ResponseWriter& w, Request&) { w.Write("ok"); }, opts);
  const std::string slow = "GET /slow HTTP/1.1\r\nX-Slow: ";
  RawConn in1(s.port(), 0, "127.0.1.1"), in2(s.port(), 0, "127.0.1.2");
  in1.send(slow);
  in2.send(slow);
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().connections == 2; }));
  auto waiter = [&](int i) {
    auto c = std::make_unique<RawConn>(s.port(), 0, fmt::format("127.0.2.{}", i).c_str());
    c->send(slow);
    return c;
  };
  auto gone = waiter(1), shut = waiter(2);
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().waiting == 2; }));
  auto second = waiter(2);  // its client waits with one already
  EXPECT_TRUE(second->endedByPeer());
  EXPECT_EQ(s.server().GetStats().waiting, 2u);
  gone.reset();
  ::shutdown(shut->fd(), SHUT_WR);
  EXPECT_TRUE(shut->endedByPeer());
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().waiting == 0; }));
  auto oldest = waiter(3);
  RawConn blank(s.port(), 0, "127.0.2.4");
  blank.send("\r\n\r\n" + slow);
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().waiting == 2; }));
  auto newest = waiter(5);  // a third would wait: the oldest goes
  EXPECT_TRUE(oldest->endedByPeer());
  EXPECT_EQ(s.server().GetStats().connections, 2u);  // nobody closed for the blank lines
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().waiting == 2; }));
  RawConn whole(s.port(), 0, "127.0.2.6");
  whole.send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
  ::shutdown(whole.fd(), SHUT_WR);
  EXPECT_EQ(whole.read().status, 200);
  EXPECT_TRUE(in1.endedByPeer());  // the room it took
}

// The read time-out from the accept ends a waiting newcomer, as it ends a
// head that is being read.
TEST(HTTPServerFairTest, AWaitingNewcomerHasTheReadTimeOut) {
  HTTPServerOptions opts;
  opts.max_connections = 1;
  opts.read_timeout = 1s;
  opts.idle_timeout = 1h;
  Served s([](ResponseWriter& w, Request&) { w.Write("ok"); }, opts);
  RawConn held(s.port(), 0, "127.0.1.1");
  held.send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(held.read().status, 200);  // kept alive: idle, the idle time-out is long
  const std::string slow = "GET /slow HTTP/1.1\r\nX-Slow: ";
  RawConn waiting(s.port(), 0, "127.0.2.1");
  waiting.send(slow);
  // Ended without a byte (a head taken in would have had 400)...
  EXPECT_TRUE(waiting.endedByPeer());
  // ... and it took no room: the kept-alive one is served still.
  held.send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(held.read().status, 200);
}

// A server's options for the flood tests: `cap` connections, no time-outs
// in the way, and /refused refused on its head (401).
HTTPServerOptions refusing(size_t cap) {
  HTTPServerOptions opts;
  opts.max_connections = cap;
  opts.read_timeout = std::chrono::hours(1);
  opts.idle_timeout = std::chrono::hours(1);
  opts.admit = [](ResponseWriter& w, Request& r) {
    if (r.RawPath() != "/refused") return true;
    WritePlainError(w, 401, "unauthorized");
    return false;
  };
  return opts;
}
const std::string kAdmitted = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";
const std::string kRefused = "GET /refused HTTP/1.1\r\nHost: t\r\n\r\n";

// `n` connections from `from`, each kept alive after one admitted request.
std::vector<std::unique_ptr<RawConn>> keptAlive(int port, const char* from, int n) {
  std::vector<std::unique_ptr<RawConn>> out;
  for (int i = 0; i < n; i++) {
    out.push_back(std::make_unique<RawConn>(port, 0, from));
    out.back()->send(kAdmitted);
    EXPECT_EQ(out.back()->read().status, 200) << i;
  }
  return out;
}

// A client whose requests earn nothing but the server's own refusals
// floods: at the cap its newcomers are held unread (closed at once, it would
// dial again at once) and reset later, and its connections give up their
// room first, before those of a client that holds more.
TEST(HTTPServerFairTest, AtTheCapAClientThatOnlyEarnsRefusalsMakesRoomFirst) {
  Served s([](ResponseWriter& w, Request&) { w.Write("ok"); }, refusing(4));
  const std::string& admitted = kAdmitted;
  const std::string& refused = kRefused;
  auto pipelined = [&](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += refused;
    return out;
  };
  const size_t floods = HTTPLoopPolicy().flood_answers;

  // Below the cap a flooder is answered in full.
  RawConn flooder(s.port(), 0, "127.0.0.2");
  flooder.send(pipelined(floods + 8));
  for (size_t i = 0; i < floods + 8; i++) ASSERT_EQ(flooder.read().status, 401) << i;
  // 127.0.0.3 holds the most: three kept-alive connections.
  auto heavy = keptAlive(s.port(), "127.0.0.3", 3);
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().connections == 4; }));

  // The flooder's newcomer, even with a request that would be admitted.
  RawConn again(s.port(), 0, "127.0.0.2");
  again.send(admitted);

  // Another client's newcomer takes the flooder's place, not the heavy
  // client's oldest.
  EXPECT_TRUE(served(s.port(), "127.0.0.1"));
  EXPECT_TRUE(flooder.endedByPeer());
  for (size_t i = 0; i < heavy.size(); i++) {
    heavy[i]->send(admitted);
    EXPECT_EQ(heavy[i]->read().status, 200) << i;
  }
  // The newcomer is still open, its request unread, and no connection of
  // the server's (it takes no room) ...
  char byte;
  EXPECT_EQ(::recv(again.fd(), &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
  EXPECT_TRUE(eventually([&] { return s.server().GetStats().connections == heavy.size(); }));
  // ... until its time is up: then it is reset, never answered.
  EXPECT_EQ(again.read().status, 0);
}

// What marks a client as flooding, and what ends it: at the cap, the
// newcomer of a third address takes the flooder's connection if its client
// floods, else the oldest of the client that holds the most.
TEST(HTTPServerFairTest, WhatMakesAClientAFlooder) {
  const std::string& admitted = kAdmitted;
  const std::string& refused = kRefused;
  struct Case {
    const char* name;
    size_t flood_answers;
    // Refusals sent at once, then one at a time (each read before the next),
    // then whether an admitted request follows.
    size_t pipelined, one_by_one;
    bool then_admitted;
    bool floods;
  };
  const Case cases[] = {
      {"refusals one at a time, enough of them", 4, 0, 4, false, true},
      {"refusals one at a time, too few", 4, 0, 3, false, false},
      {"more pipelined than a turn answers", 1000, 5, 0, false, true},
      {"as many pipelined as a turn answers", 1000, 1, 0, false, false},
      {"an admitted request after the refusals", 4, 5, 4, true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    HTTPServerOptions opts = refusing(4);
    opts.loop.flood_answers = tc.flood_answers;
    Served s([](ResponseWriter& w, Request&) { w.Write("ok"); }, opts);

    RawConn flooder(s.port(), 0, "127.0.0.2");
    std::string batch;
    for (size_t i = 0; i < tc.pipelined; i++) batch += refused;
    flooder.send(batch);
    for (size_t i = 0; i < tc.pipelined; i++) ASSERT_EQ(flooder.read().status, 401) << i;
    for (size_t i = 0; i < tc.one_by_one; i++) {
      flooder.send(refused);
      ASSERT_EQ(flooder.read().status, 401) << i;
    }
    if (tc.then_admitted) {
      flooder.send(admitted);
      ASSERT_EQ(flooder.read().status, 200);
    }
    auto heavy = keptAlive(s.port(), "127.0.0.3", 3);
    ASSERT_TRUE(eventually([&] { return s.server().GetStats().connections == 4; }));

    EXPECT_TRUE(served(s.port(), "127.0.0.1"));
    RawConn& lost = tc.floods ? flooder : *heavy.front();
    RawConn& kept = tc.floods ? *heavy.front() : flooder;
    EXPECT_TRUE(lost.endedByPeer());
    kept.send(admitted);
    EXPECT_EQ(kept.read().status, 200);
  }
}

// A stop ends a waiting newcomer as it ends a head being read: the client
// sees its connection end, and the stop does not wait on it.
TEST(HTTPServerFairTest, AStopEndsWaitingNewcomers) {
  HTTPServerOptions opts;
  opts.max_connections = 1;
  opts.read_timeout = 1h;
  Served s([](ResponseWriter& w, Request&) { w.Write("ok"); }, opts);
  const std::string slow = "GET /slow HTTP/1.1\r\nX-Slow: ";
  RawConn in(s.port(), 0, "127.0.1.1");
  in.send(slow);
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().connections == 1; }));
  RawConn waiting(s.port(), 0, "127.0.2.1");
  waiting.send(slow);
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().waiting == 1; }));
  auto bound = Context::WithTimeout(Context::Background(), 60s);
  EXPECT_TRUE(s.server().Shutdown(bound).has_value());
  EXPECT_TRUE(waiting.endedByPeer());
  EXPECT_TRUE(in.endedByPeer());
}

// The descriptors open in this process.
size_t openFiles() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// A request from a client that connects while this process has no
// descriptor free (the soft limit lowered to the lowest free number for the
// while); the start of the reply, empty when none came.
std::string sentWithNoDescriptorFree(int port) {
  // Made before descriptors run out: connecting takes none.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  rlimit was{};
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (::getrlimit(RLIMIT_NOFILE, &was) != 0 || lowest < 0) {
    ::close(fd);
    return "";
  }
  ::close(lowest);
  rlimit none = was;
  none.rlim_cur = static_cast<rlim_t>(lowest);
  if (::setrlimit(RLIMIT_NOFILE, &none) != 0) {
    ::close(fd);
    return "";
  }
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  const std::string request = "GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  const bool sent =
      connected && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  char buf[256];
  const ssize_t n = sent ? ::recv(fd, buf, sizeof(buf), 0) : -1;
  ::setrlimit(RLIMIT_NOFILE, &was);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// An error log that keeps its lines.
struct KeptLog {
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<Logger> logger = std::make_shared<Logger>(
      [this](std::string_view line) {
        std::lock_guard lk(mu);
        lines.emplace_back(line);
      },
      Level::Info);
  void expectNoAcceptFailure() {
    std::lock_guard lk(mu);
    for (const std::string& l : lines) EXPECT_EQ(l.find("accept"), std::string::npos) << l;
  }
};

// Connections held for flooders give their descriptors up first: a client
// that connects while none is free is served, and nothing is logged.
TEST(HTTPServerFairTest, HeldFloodersGiveUpTheirDescriptorsFirst) {
  KeptLog log;
  HTTPServerOptions opts = refusing(3);
  opts.error_log = log.logger;
  Served s([](ResponseWriter& w, Request&) { w.Write("ok"); }, opts);
  const std::string& admitted = kAdmitted;
  const std::string& refused = kRefused;
  RawConn flooder(s.port(), 0, "127.0.0.2");
  flooder.send(refused + refused + refused + refused + refused);
  for (int i = 0; i < 5; i++) ASSERT_EQ(flooder.read().status, 401) << i;
  auto heavy = keptAlive(s.port(), "127.0.0.3", 2);
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().connections == 3; }));
  // The server holds the flooder's newcomer once it has one more descriptor
  // than the client's end.
  const size_t before = openFiles();
  RawConn held(s.port(), 0, "127.0.0.2");
  held.send(admitted);
  ASSERT_TRUE(eventually([&] { return openFiles() >= before + 2; }));

  EXPECT_TRUE(sentWithNoDescriptorFree(s.port()).starts_with("HTTP/1.1 200 "));
  // The held one was reset for it, and the flooder's room taken.
  EXPECT_EQ(held.read().status, 0);
  EXPECT_TRUE(flooder.endedByPeer());
  log.expectNoAcceptFailure();
}

// With no flooder held, a newcomer waiting past the cap for its head gives
// its descriptor up the same way.
TEST(HTTPServerFairTest, AWaitingNewcomerGivesUpItsDescriptorNext) {
  KeptLog log;
  HTTPServerOptions opts = refusing(2);
  opts.error_log = log.logger;
  Served s([](ResponseWriter& w, Request&) { w.Write("ok"); }, opts);
  // One request served while descriptors are free: a sanitized build's
  // first check of a request object's type looks at memory through a pipe,
  // which the test would leave it no descriptor for.
  EXPECT_TRUE(served(s.port(), "127.0.0.9", kAdmitted));
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().connections == 0; }));
  const std::string slow = "GET /slow HTTP/1.1\r\nX-Slow: ";
  RawConn oldest(s.port(), 0, "127.0.1.1");
  oldest.send(slow);
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().connections == 1; }));
  RawConn newer(s.port(), 0, "127.0.1.2");
  newer.send(slow);
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().connections == 2; }));
  RawConn waiting(s.port(), 0, "127.0.2.1");
  waiting.send(slow);
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().waiting == 1; }));

  EXPECT_TRUE(sentWithNoDescriptorFree(s.port()).starts_with("HTTP/1.1 200 "));
  EXPECT_TRUE(waiting.endedByPeer());
  EXPECT_TRUE(oldest.endedByPeer());  // the room it took
  newer.send("1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(newer.read().status, 200);
  log.expectNoAcceptFailure();
}

// Heads that fill the budget never stall the others: one address holds at
// most its share, and when many addresses fill the budget together the one
// that holds the most loses its oldest head to a newcomer's.
TEST(HTTPServerFairTest, HeadsFromACrowdNeverHoldANewHeadOut) {
  HTTPServerOptions opts;
  opts.max_buffered_bytes = 1 << 20;  // heads: 128 KiB an address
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

// While a crowd's sockets all have bytes to give, a request from an address
// that holds one connection is taken within a few turns of the loop, not
// after the crowd's sockets have each had their turn (800 of them, 16 a
// turn), whether its client is known (a request of its admitted before) or
// a stranger like the crowd. Counted in turns, so a slow machine only makes
// the crowd's bytes run out sooner, which makes the request no later.
TEST(HTTPServerFairTest, ARequestFromAnAddressThatHoldsFewIsNotQueuedBehindACrowd) {
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known ? "known" : "stranger");
    HTTPServerOptions opts;
    opts.read_timeout = 1h;  // only the test ends these heads
    // The loop's turn when it took the lone client's request (the
    // admission runs on the loop as each head is complete).
    std::atomic<uint64_t> taken{0};
    HTTPServer* server = nullptr;
    opts.admit = [&](ResponseWriter&, Request& r) {
      if (r.Path() == "/second") taken = server->GetStats().loop_turns;
      return true;
    };
    HTTPServer srv(echoHandler(), opts);
    server = &srv;
    ASSERT_TRUE(srv.Listen("127.0.0.1:0").has_value());
    // Queued before the loop starts: the lone client's connection (with a
    // first request when it is to be known), then heads of 30 KiB that
    // never end from eight addresses.
    RawConn lone(srv.Port(), 0, "127.0.0.1");
    ASSERT_TRUE(lone.connected());
    if (known) lone.send("GET /first HTTP/1.1\r\nHost: t\r\n\r\n");
    const std::string head = "GET /big HTTP/1.1\r\nHost: t\r\nX-Fill: " + std::string(30 << 10, 'f');
    std::vector<std::unique_ptr<RawConn>> crowd;
    for (int a = 2; a <= 9; a++) {
      for (int i = 0; i < 100; i++) {
        crowd.push_back(std::make_unique<RawConn>(srv.Port(), 0, addressNo(a).c_str()));
        ASSERT_TRUE(crowd.back()->connected());
        crowd.back()->send(head);
      }
    }
    Serving serving(srv);
    if (known) {
      ASSERT_EQ(lone.read().status, 200);
    }
    ASSERT_TRUE(eventually([&] { return srv.GetStats().connections == crowd.size() + 1; }))
        << srv.GetStats().connections << " connections";
    // Counted from after the send (the bytes are in the server's socket by
    // then): a test thread that runs late only shortens the count.
    lone.send("GET /second HTTP/1.1\r\nHost: t\r\n\r\n");
    const auto sent = srv.GetStats();
    ASSERT_EQ(lone.read().status, 200);
    EXPECT_LE(taken.load(), sent.loop_turns + 12)
        << "taken " << taken.load() - sent.loop_turns << " turns after it came, with " << sent.buffered_bytes
        << " of the crowd's " << crowd.size() * head.size() << " bytes read";
    serving.Close();
  }
}

// Connections accepted before they sent anything, whose first requests then
// come all at once, are read in the turn their bytes show up, as they would
// have been at accept, not one socket a turn: a first request waiting
// unread is never closed for room, so a crowd of them left for their
// sockets' turns would hold the connection cap. The loop here works one
// ready socket a turn; the admission (on the loop) holds the loop while the
// requests are sent, and tells in which turn each came.
TEST(HTTPServerFairTest, FirstRequestsSentAfterTheAcceptAreReadInTheTurnTheyCome) {
  constexpr int kLate = 8;
  std::mutex mu;
  std::set<uint64_t> turns;  // the turns that took a first request
  std::atomic<bool> gated{false};
  std::promise<void> go;
  std::shared_future<void> opened = go.get_future().share();
  HTTPServer* server = nullptr;
  HTTPServerOptions opts;
  opts.loop.events_per_turn = 1;
  opts.loop.events_in_order = 1;
  opts.admit = [&](ResponseWriter&, Request& r) {
    if (r.Path() == "/gate") {
      gated = true;
      opened.wait_for(30s);
    } else {
      std::lock_guard lk(mu);
      turns.insert(server->GetStats().loop_turns);
    }
    return true;
  };
  Served s(echoHandler(), opts);
  server = &s.server();
  std::vector<std::unique_ptr<RawConn>> late;
  for (int i = 0; i < kLate; i++) {
    late.push_back(std::make_unique<RawConn>(s.port(), 0, addressNo(2 + i).c_str()));
    ASSERT_TRUE(late.back()->connected());
  }
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().connections == kLate; }));
  RawConn gate(s.port());
  gate.send("GET /gate HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return gated.load(); }));
  // The loop is in the admission: these arrive together.
  for (auto& c : late) c->send("GET /first HTTP/1.1\r\nHost: t\r\n\r\n");
  go.set_value();
  EXPECT_EQ(gate.read().status, 200);
  for (auto& c : late) EXPECT_EQ(c->read().status, 200);
  std::lock_guard lk(mu);
  EXPECT_LE(turns.size(), 2u) << kLate << " first requests taken in " << turns.size() << " turns";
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

// The loop works on the clients it knows (a request of theirs was
// admitted) before strangers wherever newcomers queue: a known client's
// connection that came behind a crowd's, or whose first request came
// behind theirs, is taken first.
TEST(HTTPServerFairTest, KnownClientsGoFirstWhereNewcomersQueue) {
  constexpr int kCrowd = 16;
  struct Case {
    const char* name;
    bool connect_while_held;  // or connected before, sending while held
  };
  for (const Case& tc : {Case{"new connections", true}, Case{"first requests on idle connections", false}}) {
    SCOPED_TRACE(tc.name);
    HeldLoop loop;
    Served s(echoHandler(), loop.options());
    ASSERT_TRUE(served(s.port(), "127.0.0.1"));  // known from now on
    ASSERT_TRUE(eventually([&] { return s.server().GetStats().connections == 0; }));
    std::vector<std::unique_ptr<RawConn>> crowd;
    std::unique_ptr<RawConn> known;
    auto connectAll = [&] {
      for (int i = 1; i <= kCrowd; i++) {
        crowd.push_back(std::make_unique<RawConn>(s.port(), 0, fmt::format("127.0.1.{}", i).c_str()));
      }
      known = std::make_unique<RawConn>(s.port(), 0, "127.0.0.1");
    };
    if (!tc.connect_while_held) {
      connectAll();
      ASSERT_TRUE(eventually([&] { return s.server().GetStats().connections == kCrowd + 1; }));
    }
    RawConn gate(s.port(), 0, "127.0.0.1");
    gate.send("GET /gate HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return loop.held.load(); }));
    if (tc.connect_while_held) connectAll();
    for (auto& c : crowd) c->send("GET /stranger HTTP/1.1\r\nHost: t\r\n\r\n");
    known->send("GET /known HTTP/1.1\r\nHost: t\r\n\r\n");
    // Everything is with the kernel before the loop goes on: the known
    // client came last.
    ASSERT_TRUE(eventually([&] {
      const KernelQueues q = kernelQueues(s.port());
      if (tc.connect_while_held) return q.listen_queue == kCrowd + 1;
      return std::count_if(q.unread.begin(), q.unread.end(), [](size_t n) { return n > 0; }) == kCrowd + 1;
    }));
    loop.release();
    EXPECT_EQ(gate.read().status, 200);
    EXPECT_EQ(known->read().status, 200);
    for (auto& c : crowd) EXPECT_EQ(c->read().status, 200);
    const auto order = loop.order();
    ASSERT_EQ(order.size(), kCrowd + 2u);  // the first request too
    EXPECT_EQ(order[1], "/known");
  }
}

// At the connection cap, newcomers that waited for their heads are taken
// in known clients' first when their heads come together: a known client's
// is not refused for room that strangers' took.
TEST(HTTPServerFairTest, AtTheCapAKnownClientsWaitingNewcomerGoesFirst) {
  constexpr int kCap = 16;
  HeldLoop loop;
  std::promise<void> done;
  std::shared_future<void> finish = done.get_future().share();
  HTTPServerOptions opts;
  opts.max_connections = kCap;
  opts.read_timeout = 1h;
  opts.idle_timeout = 1h;
  // The gate and the strangers' newcomers hold their connections (nothing
  // lingers to make room) until the test ends.
  Served s(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/gate" || r.Path() == "/other") finish.wait_for(30s);
        w.Write("ok");
      },
      loop.options(opts));
  ASSERT_TRUE(served(s.port(), "127.0.0.1"));  // known from now on
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().connections == 0; }));
  // The cap filled: the gate's head and strangers' slow ones, the room
  // that strangers' newcomers and the known client's will ask for (the
  // known client holds none of it: a client never gets a head of one that
  // holds fewer than it does).
  RawConn gate(s.port(), 0, "127.0.0.2");
  gate.send("GET /gate HTTP/1.1\r\n");
  const std::string slow = "GET /slow HTTP/1.1\r\nX-Slow: ";
  std::vector<std::unique_ptr<RawConn>> in;
  for (int i = 1; i < kCap; i++) {
    in.push_back(std::make_unique<RawConn>(s.port(), 0, fmt::format("127.0.2.{}", i).c_str()));
    in.back()->send(slow);
  }
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().connections == kCap; }));
  // The same length as the known client's, for the count below.
  const std::string part = "GET /other HTTP/1.1\r\nHost: t\r\n";
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (int i = 1; i < kCap; i++) {
    waiting.push_back(std::make_unique<RawConn>(s.port(), 0, fmt::format("127.0.3.{}", i).c_str()));
    waiting.back()->send(part);
  }
  RawConn known(s.port(), 0, "127.0.0.1");
  known.send("GET /known HTTP/1.1\r\nHost: t\r\n");
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().waiting == kCap; }));
  gate.send("Host: t\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return loop.held.load(); }));
  // The strangers' heads end first, the known client's last.
  for (auto& c : waiting) c->send("\r\n");
  known.send("\r\n");
  ASSERT_TRUE(eventually([&] {
    const KernelQueues q = kernelQueues(s.port());
    return std::count_if(q.unread.begin(), q.unread.end(), [&](size_t n) { return n == part.size() + 2; }) ==
           kCap;
  }));
  loop.release();
  EXPECT_EQ(known.read().status, 200);
  done.set_value();
  const auto order = loop.order();
  ASSERT_FALSE(order.size() < 2);
  EXPECT_EQ(order[1], "/known");
}

// At the cap, with every connection busy in its handler, a newcomer waits
// in the server's queue of arrivals; when one of those connections ends
// (here its client resets it, which no timer follows) the newcomer is taken
// in at once, not at the next event that happens to wake the loop.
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

// A stop ends the connections taken out of the kernel's queue but not yet
// in: their clients see them end, and the stop does not wait on them. The
// loop takes one stranger a turn here, and the first one's admission holds
// it while the stop begins.
TEST(HTTPServerFairTest, AStopEndsNewcomersNotYetTakenIn) {
  constexpr int kQueued = 8;
  struct Case {
    const char* name;
    bool graceful;
  };
  for (const Case& tc : {Case{"shutdown", true}, Case{"close", false}}) {
    SCOPED_TRACE(tc.name);
    HeldLoop loop;
    HTTPServerOptions opts;
    opts.loop.strangers_per_turn = 1;
    HTTPServer srv(echoHandler(), loop.options(opts));
    ASSERT_TRUE(srv.Listen("127.0.0.1:0").has_value());
    RawConn gate(srv.Port(), 0, "127.0.1.1");
    gate.send("GET /gate HTTP/1.1\r\nHost: t\r\n\r\n");
    std::vector<std::unique_ptr<RawConn>> queued;
    for (int i = 0; i < kQueued; i++) {
      queued.push_back(std::make_unique<RawConn>(srv.Port(), 0, fmt::format("127.0.2.{}", i + 1).c_str()));
      queued.back()->send("GET /queued HTTP/1.1\r\nHost: t\r\n\r\n");
    }
    ASSERT_TRUE(eventually([&] { return kernelQueues(srv.Port()).listen_queue == kQueued + 1; }));
    Serving serving(srv);
    ASSERT_TRUE(eventually([&] { return loop.held.load(); }));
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

// What the loop keeps per client (flooders, known clients) is bounded: past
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
  opts.max_buffered_bytes = 1 << 20;  // bodies: 896 KiB, 128 KiB an address
  opts.max_body_bytes = 64 << 10;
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

  // Seven addresses at their share fill the bodies' budget: a newcomer's
  // small body still gets in, and one of the heaviest's bodies gives way.
  std::vector<std::unique_ptr<RawConn>> crowd;
  for (int a = 2; a <= 7; a++) {
    for (int i = 0; i < 2; i++) {
      crowd.push_back(std::make_unique<RawConn>(s.port(), 0, addressNo(a).c_str()));
      crowd.back()->send(post(body));
    }
  }
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().buffered_bytes >= 14 * body; }));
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
