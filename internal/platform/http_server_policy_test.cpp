// Rules 4 to 6 of the server's policy (http_server.h): the bucket of the
// answers the server makes itself, the priority bit a credential earns, and
// the room made at the connection cap; each with the crowds it was made for
// (an admitted crowd on an open route, agents behind one address, a
// neighbour with a stale token). The clock is a fake one: no time limit
// runs unless a test moves it.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/platform/fake_clock.h"
#include "internal/platform/http_engine.h"
#include "internal/platform/http_server.h"
#include "internal/platform/http_server_testutil.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kGood = "Bearer good";
constexpr std::string_view kStale = "Bearer stale";

// A server's options for these tests: `cap` connections, the fake clock,
// priority for a request that carries kGood, and refused on its head (401)
// a request that carries kStale or asks for /refused; every other request
// is admitted, with a credential or without.
HTTPServerOptions policy(FakeClock& clock, size_t cap) {
  HTTPServerOptions opts;
  opts.clock = &clock;
  opts.max_connections = cap;
  opts.priority = [](const Request& r) { return r.Header().Get("Authorization") == kGood; };
  opts.admit = [](ResponseWriter& w, Request& r) {
    if (r.RawPath() != "/refused" && r.Header().Get("Authorization") != kStale) return true;
    WritePlainError(w, 401, "unauthorized");
    return false;
  };
  return opts;
}

std::string get(std::string_view path, std::string_view auth = "") {
  std::string r = fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n", path);
  if (!auth.empty()) r += fmt::format("Authorization: {}\r\n", auth);
  return r + "\r\n";
}

Handler ok() {
  return [](ResponseWriter& w, Request&) { w.Write("ok"); };
}

// `n` connections from `from`, each kept alive after one request answered
// with `status`.
std::vector<std::unique_ptr<RawConn>> keptAlive(int port, const std::string& from, int n, const std::string& request,
                                                int status = 200) {
  std::vector<std::unique_ptr<RawConn>> out;
  for (int i = 0; i < n; i++) {
    out.push_back(std::make_unique<RawConn>(port, 0, from.c_str()));
    out.back()->send(request);
    EXPECT_EQ(out.back()->read().status, status) << from << " " << i;
  }
  return out;
}

// Whether the server has closed `c` (EOF or a reset) by now, without
// waiting.
bool closedNow(RawConn& c) {
  char b = 0;
  const ssize_t n = ::recv(c.fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Whether `c` has bytes (or its end) to read now, without waiting.
bool readable(RawConn& c) {
  pollfd p{c.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Rule 4: the answers the server makes itself (refusals on the head, its
// own errors) draw on a bucket per client; an answer that finds it empty
// waits for its token, and one that would wait longer than read_timeout is
// a reset instead. The answers to admitted requests draw nothing, and every
// client has its own bucket.
TEST(HTTPServerPolicyTest, ServerMadeAnswersDrawOnABucketPerClient) {
  FakeClock clock(WallTime{});
  HTTPServerOptions opts = policy(clock, 64);
  opts.answer_burst = 3;
  opts.answers_per_second = 1;
  opts.read_timeout = 2s;
  std::mutex mu;
  std::vector<std::string> lines;
  opts.error_log = std::make_shared<Logger>(
      [&](std::string_view line) {
        std::lock_guard lk(mu);
        lines.emplace_back(line);
      },
      Level::Info);
  auto logged = [&](std::string_view what) {
    std::lock_guard lk(mu);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(what) != l.npos; });
  };
  Served s(ok(), opts);
  auto unanswered = [](RawConn& c) {
    char b = 0;
    return ::recv(c.fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
  };

  RawConn refused(s.port(), 0, "127.0.0.1");
  for (int i = 0; i < 3; i++) {
    refused.send(get("/refused"));
    EXPECT_EQ(refused.read().status, 401) << i;
  }
  // The fourth waits a second for its token, the fifth two; the sixth
  // would wait three, past the read time-out: a reset. Each is sent once
  // the one before is waiting, so that they draw in this order.
  auto slowed = [&](size_t n) { return eventually([&] { return s.server().GetStats().slowed == n; }); };
  refused.send(get("/refused"));
  ASSERT_TRUE(slowed(1)) << s.server().GetStats().slowed << " slowed";
  RawConn fifth(s.port(), 0, "127.0.0.1");
  fifth.send(get("/refused"));
  ASSERT_TRUE(slowed(2)) << s.server().GetStats().slowed << " slowed";
  RawConn sixth(s.port(), 0, "127.0.0.1");
  sixth.send(get("/refused"));
  EXPECT_TRUE(sixth.endedByPeer());
  EXPECT_TRUE(unanswered(refused));
  EXPECT_TRUE(unanswered(fifth));
  // The log says so, once for the dry spell.
  EXPECT_TRUE(eventually([&] { return logged("over their rate") == 1; }));

  // The same client's admitted requests are answered at once, as many as
  // it sends; another client's refusals have their own bucket.
  RawConn admitted(s.port(), 0, "127.0.0.1");
  for (int i = 0; i < 10; i++) {
    admitted.send(get("/x"));
    EXPECT_EQ(admitted.read().status, 200) << i;
  }
  RawConn other(s.port(), 0, "127.0.0.2");
  other.send(get("/refused"));
  EXPECT_EQ(other.read().status, 401);

  // The bucket refills at answers_per_second: the slowed answers go out
  // one a second, the server's own errors drawing on it too.
  clock.Advance(1s);
  EXPECT_EQ(refused.read().status, 401);
  EXPECT_TRUE(unanswered(fifth));
  clock.Advance(1s);
  EXPECT_EQ(fifth.read().status, 401);
  EXPECT_EQ(s.server().GetStats().slowed, 0u);
  clock.Advance(1s);
  RawConn later(s.port(), 0, "127.0.0.1");
  later.send("GARBAGE\r\n\r\n");
  EXPECT_EQ(later.read().status, 400);
  std::lock_guard lk(mu);
  for (const auto& l : lines) {
    if (l.find("over their rate") != l.npos) {
      EXPECT_NE(l.find("client=127.0.0.1"), l.npos) << l;
    }
  }
}

// Rule 5 and the admitted crowd: requests on an open route earn a client
// nothing unless they carry a credential the check vouches for. At the cap
// the crowd's connections give way, though the agents' address holds more.
TEST(HTTPServerPolicyTest, OpenRouteRequestsEarnNoPriority) {
  FakeClock clock(WallTime{});
  Served s(ok(), policy(clock, 8));
  auto agents = keptAlive(s.port(), "127.0.0.2", 5, get("/healthz", kGood));
  auto crowd = keptAlive(s.port(), "127.0.0.1", 3, get("/healthz"));
  ASSERT_EQ(s.server().GetStats().connections, 8u);

  // Two newcomers: the crowd's two oldest give way.
  auto newcomers = keptAlive(s.port(), "127.0.0.3", 2, get("/healthz"));
  EXPECT_TRUE(eventually([&] { return closedNow(*crowd[0]) && closedNow(*crowd[1]); }));
  EXPECT_FALSE(closedNow(*crowd[2]));
  for (auto& a : agents) {
    a->send(get("/healthz"));  // no credential now: served, bit kept
    EXPECT_EQ(a->read().status, 200);
  }
  // The third: 127.0.0.3 holds the most of those without the bit now.
  RawConn third(s.port(), 0, "127.0.0.4");
  third.send(get("/healthz"));
  EXPECT_EQ(third.read().status, 200);
  EXPECT_TRUE(eventually([&] { return closedNow(*newcomers[0]); }));
  EXPECT_FALSE(closedNow(*crowd[2]));
  for (auto& a : agents) EXPECT_FALSE(closedNow(*a));
}

// Rules 5 and 6 and the NAT: 49 agents behind one address, the most
// connections of any client, keep their places while a crowd of other
// addresses keeps the server past its cap; every agent's request is
// answered, and only the crowd's connections give way.
TEST(HTTPServerPolicyTest, AgentsBehindOneAddressKeepTheirPlacesPastTheCap) {
  constexpr int kCap = 64, kAgents = 49;
  FakeClock clock(WallTime{});
  Served s(ok(), policy(clock, kCap));
  std::vector<std::unique_ptr<RawConn>> crowd;
  auto dialCrowd = [&](int wave) {
    for (int i = 0; i < kCap; i++) {
      crowd.push_back(std::make_unique<RawConn>(s.port(), 0, fmt::format("127.{}.{}.{}", 3 + wave, i / 200, 1 + i % 200).c_str()));
      crowd.back()->send("GET /slow HTTP/1.1\r\nX-Slow: ");
    }
  };
  dialCrowd(0);
  ASSERT_TRUE(eventually([&] { return s.server().GetStats().connections == kCap; }));
  std::vector<std::unique_ptr<RawConn>> agents;
  for (int i = 0; i < kAgents; i++) {
    agents.push_back(std::make_unique<RawConn>(s.port(), 0, "127.0.9.1"));
    agents.back()->send(get("/v1/agents/poll", kGood));
    ASSERT_EQ(agents.back()->read().status, 200) << i;
  }
  // Another wave of the crowd: it takes the places of the crowd's own. (A
  // place is given up a moment before the newcomer takes it: the count is
  // read once both are done.)
  dialCrowd(1);
  int ended = 0;
  EXPECT_TRUE(eventually([&] {
    ended = 0;
    for (auto& c : crowd) ended += closedNow(*c) ? 1 : 0;
    return ended == 2 * kCap - (kCap - kAgents) && s.server().GetStats().connections == kCap;
  })) << ended << " of the crowd's connections ended, " << s.server().GetStats().connections << " open";
  for (int i = 0; i < kAgents; i++) {
    EXPECT_FALSE(closedNow(*agents[i])) << i;
    agents[i]->send(get("/v1/agents/poll", kGood));
    EXPECT_EQ(agents[i]->read().status, 200) << i;
  }
}

// Rules 4, 5 and 6 and the neighbour with a stale token: its requests are
// refused and earn nothing; behind an address whose agent holds the bit it
// takes the bit from no one, and once it has spent its bucket only its own
// connections are reset.
TEST(HTTPServerPolicyTest, AStaleTokenNeitherEarnsNorTakesAwayPriority) {
  FakeClock clock(WallTime{});
  Served s(ok(), policy(clock, 8));
  // Alone behind 127.0.0.1, the stale token earns nothing: the address
  // holds the most connections and gives way at the cap.
  auto neighbour = keptAlive(s.port(), "127.0.0.1", 5, get("/v1/agents/poll", kStale), 401);
  auto crowd = keptAlive(s.port(), "127.0.0.2", 3, get("/healthz"));
  auto newcomer = keptAlive(s.port(), "127.0.0.3", 1, get("/healthz"));
  EXPECT_TRUE(eventually([&] { return closedNow(*neighbour[0]); }));

  // An agent behind the same address earns the bit; the neighbour's next
  // refusals leave it: a newcomer now takes the crowd's place.
  neighbour[1]->send(get("/v1/agents/poll", kGood));
  ASSERT_EQ(neighbour[1]->read().status, 200);
  for (int i = 2; i < 5; i++) {
    neighbour[i]->send(get("/v1/agents/poll", kStale));
    EXPECT_EQ(neighbour[i]->read().status, 401);
  }
  auto second = keptAlive(s.port(), "127.0.0.4", 1, get("/healthz"));
  EXPECT_TRUE(eventually([&] { return closedNow(*crowd[0]); }));
  for (int i = 1; i < 5; i++) EXPECT_FALSE(closedNow(*neighbour[i])) << i;

  // The neighbour spends its address's bucket (16 answers, 8 of them
  // above): its next refusal is slowed (rule 4); the agent's requests are
  // still answered at once, and the address still holds the bit.
  int refused = 0;
  for (int i = 0; i < 20; i++) {
    neighbour[4]->send(get("/v1/agents/poll", kStale));
    ASSERT_TRUE(eventually([&] { return s.server().GetStats().slowed == 1 || readable(*neighbour[4]); }));
    if (s.server().GetStats().slowed == 1) break;
    EXPECT_EQ(neighbour[4]->read().status, 401);
    refused++;
  }
  EXPECT_EQ(refused, 8);
  for (int i = 0; i < 3; i++) {
    neighbour[1]->send(get("/v1/agents/poll", kGood));
    EXPECT_EQ(neighbour[1]->read().status, 200);
  }
  auto third = keptAlive(s.port(), "127.0.0.5", 1, get("/healthz"));
  for (int i = 1; i < 5; i++) EXPECT_FALSE(closedNow(*neighbour[i])) << i;
  // Its token comes a quarter of a second later.
  clock.Advance(1s);
  EXPECT_EQ(neighbour[4]->read().status, 401);
}

// Rule 5: with every worker busy, the waiting requests of a client with the
// bit are handed to workers before those of clients without it, whatever
// the order they came in.
TEST(HTTPServerPolicyTest, RequestsOfClientsWithPriorityGoToWorkersFirst) {
  FakeClock clock(WallTime{});
  HTTPServerOptions opts = policy(clock, 64);
  opts.max_workers = 1;
  // Admitted requests are handed to the pool in the same step.
  std::atomic<int> admitted{0};
  opts.admit = [&admitted, inner = opts.admit](ResponseWriter& w, Request& r) {
    if (!inner(w, r)) return false;
    admitted++;
    return true;
  };
  std::atomic<bool> release{false};
  std::atomic<bool> holding{false};
  std::mutex mu;
  std::vector<std::string> order;
  Served s(
      [&](ResponseWriter& w, Request& r) {
        if (r.RawPath() == "/hold") {
          holding = true;
          while (!release) std::this_thread::sleep_for(1ms);
        } else {
          std::lock_guard lk(mu);
          order.push_back(r.RawPath());
        }
        w.Write("ok");
      },
      opts);
  auto agent = keptAlive(s.port(), "127.0.0.2", 1, get("/earn", kGood));
  {
    std::lock_guard lk(mu);
    order.clear();
  }
  RawConn hold(s.port(), 0, "127.0.0.1");
  hold.send(get("/hold"));
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  std::vector<std::unique_ptr<RawConn>> crowd;
  for (int i = 0; i < 3; i++) {
    crowd.push_back(std::make_unique<RawConn>(s.port(), 0, "127.0.0.1"));
    crowd.back()->send(get(fmt::format("/crowd{}", i)));
  }
  ASSERT_TRUE(eventually([&] { return admitted.load() == 5; }));  // /earn, /hold, the crowd
  // Sent last, without a credential: the address's bit is enough.
  agent[0]->send(get("/agent"));
  // All four wait for the one worker (handed to it: more than admitted).
  ASSERT_TRUE(eventually([&] { return admitted.load() == 6 && s.server().GetStats().handlers == 5; }))
      << s.server().GetStats().handlers << " handlers";
  release = true;
  EXPECT_EQ(hold.read().status, 200);
  EXPECT_EQ(agent[0]->read().status, 200);
  for (auto& c : crowd) EXPECT_EQ(c->read().status, 200);
  std::lock_guard lk(mu);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order.front(), "/agent");
}

// Rule 5: connections of a client with the bit are read first. With the
// loop held up (an admission that waits) while a crowd of 200 kept-alive
// connections sends requests and then an agent sends one, the agent's
// request is admitted within the first kLaneBatch once the loop goes on,
// not after the crowd's.
TEST(HTTPServerPolicyTest, ConnectionsOfClientsWithPriorityAreReadFirst) {
  FakeClock clock(WallTime{});
  HTTPServerOptions opts = policy(clock, 1024);
  std::mutex mu;
  std::vector<std::string> admitted;
  std::atomic<bool> held{false};
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  opts.admit = [&](ResponseWriter&, Request& r) {
    if (r.RawPath() == "/gate") {
      held = true;
      released.wait_for(30s);
    } else {
      std::lock_guard lk(mu);
      admitted.push_back(r.RawPath());
    }
    return true;
  };
  Served s(ok(), opts);
  auto agent = keptAlive(s.port(), "127.0.0.2", 1, get("/earn", kGood));
  std::vector<std::unique_ptr<RawConn>> crowd;
  for (int i = 0; i < 200; i++) {
    auto more = keptAlive(s.port(), fmt::format("127.0.{}.{}", 10 + i / 100, 1 + i % 100), 1, get("/hello"));
    crowd.push_back(std::move(more.front()));
  }
  {
    std::lock_guard lk(mu);
    admitted.clear();
  }
  RawConn gate(s.port(), 0, "127.0.0.3");
  gate.send(get("/gate"));
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  for (auto& c : crowd) c->send(get("/crowd"));
  std::this_thread::sleep_for(50ms);
  agent[0]->send(get("/agent"));
  std::this_thread::sleep_for(50ms);
  go.set_value();
  EXPECT_EQ(agent[0]->read().status, 200);
  for (auto& c : crowd) EXPECT_EQ(c->read().status, 200);
  EXPECT_EQ(gate.read().status, 200);
  std::lock_guard lk(mu);
  ASSERT_EQ(admitted.size(), 201u);
  const size_t at = std::find(admitted.begin(), admitted.end(), "/agent") - admitted.begin();
  EXPECT_LE(at, httpengine::kLaneBatch) << "the agent's request came " << at + 1 << "th of 201";
}

}  // namespace
}  // namespace platform
