// The HTTP server under hostile and idle clients: how long a new request
// waits while many connections are open that are silent, slow, half-sent or
// kept alive, beside the same request on a quiet server (the baseline); and
// how much memory an endless request line or header block costs the server;
// and an attack of many connections that each declare and send an 8 MiB
// body, with and without the token that admits them; and a mixed crowd from
// 64 loopback addresses at once (slow heads, heads of the largest size,
// 8 MiB bodies and trickling chunked bodies on an open route) while new
// requests come from another address; and 140 clients that each ask for a
// large streamed listing and never read it. And on tolvane's own handler
// (its routes over a store, built as cmd/tolvane builds it): an admitted
// crowd of 2,000 addresses × 3 connections redialing /healthz, 49 agents
// behind one address past the cap with and without a neighbour whose token
// is stale, 140 clients that never read the registry listing of 50,000
// addresses, and 5,000 slow heads over the cap.
// Everything runs in this process on 127.0.0.0/8.
//
//   http_bench [--connections=N] [benchmark flags]
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>
#include <mutex>

#include <fmt/format.h>

#include "internal/config/tolvane.h"
#include "internal/db/db.h"
#include "internal/httpapi/server.h"
#include "internal/openstack/mock_client.h"
#include "internal/orchestrator/orchestrator.h"
#include "internal/platform/client_log.h"
#include "internal/platform/http_server.h"
#include "internal/platform/process.h"
#include "internal/platform/router.h"
#include "bench/bench_server.h"

namespace bench {
namespace {

using namespace std::chrono_literals;

int g_connections = 1000;

// A blocking client socket on 127.0.0.1 (receive time-out 30 s).
int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// Connects `fd` from the loopback address `from` to the
// server; false when the connect failed, or, with `async`, failed at once
// (a non-blocking connect goes on after the call).
bool connectFrom(int fd, int port, const std::string& from, bool async) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 || (async && errno == EINPROGRESS);
}

// A blocking client socket from the loopback address `from` (receive
// time-out 30 s); -1 when connecting fails (the server may be full).
int dialFrom(int port, const std::string& from) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!connectFrom(fd, port, from, false)) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// A non-blocking client socket from the loopback address `from`, its
// connect under way (done when the socket is writable); -1 when it failed
// at once. A crowd of clients dials this way, so that one connection held
// up in the handshake (a full listen queue) does not hold up the others, as
// it would not among clients on machines of their own.
int dialFromAsync(int port, const std::string& from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (!connectFrom(fd, port, from, true)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the end of a reply head and returns its status (0 on failure).
// Replies here are small: the head and the body come in one read.
int readStatus(int fd) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
}

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// A server with a trivial handler on a thread of its own.
class Server {
 public:
  Server() : srv_([](platform::ResponseWriter& w, platform::Request&) { w.Write("ok\n"); }, options()) {
    if (!srv_.Listen("127.0.0.1:0")) std::exit(1);
    serving_ = std::async(std::launch::async, [this] { return srv_.Serve(); });
  }
  ~Server() {
    srv_.Close();
    serving_.wait();
  }
  int port() const { return srv_.Port(); }

 private:
  static platform::HTTPServerOptions options() {
    platform::HTTPServerOptions o;  // the defaults tolvane runs with, but long waits
    o.read_timeout = 1h;
    o.idle_timeout = 1h;
    return o;
  }
  platform::HTTPServer srv_;
  std::future<platform::Status> serving_;
};

enum class Kind { kNone, kSilent, kSlowHead, kHalfBody, kKeptAlive };

// Connections of one kind held open while the benchmark runs; slow ones
// send one more byte every second from a thread of their own.
class Crowd {
 public:
  Crowd(int port, Kind kind, int n) {
    for (int i = 0; i < n; i++) {
      // From four addresses, each within the per-address cap; the timed
      // requests come from a fifth.
      int fd = dialFrom(port, fmt::format("127.0.0.{}", 2 + i % 4));
      if (fd < 0) std::exit(1);
      fds_.push_back(fd);
      switch (kind) {
        case Kind::kNone:
        case Kind::kSilent:
          break;
        case Kind::kSlowHead:
          sendAll(fd, "GET /slow HTTP/1.1\r\nHost: t\r\nX-Slow: ");
          break;
        case Kind::kHalfBody:
          sendAll(fd, "POST /half HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\nabc");
          break;
        case Kind::kKeptAlive:
          sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
          if (readStatus(fd) != 200) std::exit(1);
          break;
      }
    }
    if (kind == Kind::kSlowHead || kind == Kind::kHalfBody) {
      drip_ = std::jthread([this](std::stop_token st) {
        while (!st.stop_requested()) {
          for (int fd : fds_) sendAll(fd, "x");
          for (int i = 0; i < 10 && !st.stop_requested(); i++) std::this_thread::sleep_for(100ms);
        }
      });
    }
  }
  ~Crowd() {
    drip_ = {};
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
  std::jthread drip_;
};

// One new connection, one GET /healthz, its reply.
void newRequest(benchmark::State& state, Kind kind) {
  Server server;
  Crowd crowd(server.port(), kind, kind == Kind::kNone ? 0 : g_connections);
  std::this_thread::sleep_for(200ms);  // let the server take in the crowd
  for (auto _ : state) {
    int fd = dial(server.port());
    sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    if (readStatus(fd) != 200) state.SkipWithError("no reply");
    ::close(fd);
  }
  state.counters["open"] = kind == Kind::kNone ? 0 : g_connections;
}

// An endless line: `prefix` and then `filler` bytes for as long as the
// server reads them. Reports the status the server answers with, how many
// bytes it took first, and the growth of this process's resident memory.
void endless(benchmark::State& state, std::string prefix, std::string_view filler) {
  Server server;
  for (auto _ : state) {
    long before = rssKiB();
    int fd = dial(server.port());
    sendAll(fd, prefix);
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread writer([&] {
      std::string chunk;
      while (chunk.size() < (64 << 10)) chunk += filler;
      while (!stop && sent < (2L << 30)) {
        if (!sendAll(fd, chunk)) break;
        sent += static_cast<long>(chunk.size());
      }
    });
    int status = readStatus(fd);
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    writer.join();
    ::close(fd);
    state.counters["status"] = status;
    state.counters["sent_MiB"] = static_cast<double>(sent) / (1 << 20);
    state.counters["rss_growth_KiB"] = static_cast<double>(rssKiB() - before);
  }
}

// The attack: g_connections connections each send a POST whose head
// declares 8 MiB, then the 8 MiB, as fast as the server takes them, with or
// without the token that its admission asks for. Meanwhile new GET /healthz
// requests are timed; the peak growth of resident memory is reported.
void bigBodies(benchmark::State& state, bool token) {
  auto router = std::make_shared<platform::Router>();
  auto ok = [](platform::ResponseWriter& w, platform::Request& r) {
    (void)r.ReadBody();
    w.Write("ok\n");
  };
  if (!router->Handle("GET /healthz", ok) ||
      !router->Handle("POST /api/v1/admin/ips", ok, [](platform::ResponseWriter& w, platform::Request& r) {
        if (r.Header().Get("Authorization") == "Bearer bench-token") return true;
        platform::WritePlainError(w, 401, "unauthorized");
        return false;
      })) {
    std::exit(1);
  }
  platform::HTTPServerOptions o;
  o.read_timeout = 1h;
  o.idle_timeout = 1h;
  o.admit = platform::RouterAdmitter(router);
  platform::HTTPServer srv(platform::RouterHandler(router), o);
  if (!srv.Listen("127.0.0.1:0")) std::exit(1);
  auto serving = std::async(std::launch::async, [&] { return srv.Serve(); });

  constexpr long kBody = 8L << 20;
  const long before = rssKiB();
  std::atomic<long> peak{before};
  auto sample = [&] {
    long now = rssKiB();
    long p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
  };
  std::vector<int> fds;
  const std::string head = std::string("POST /api/v1/admin/ips HTTP/1.1\r\nHost: t\r\n") +
                           (token ? "Authorization: Bearer bench-token\r\n" : "") +
                           "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
  for (int i = 0; i < g_connections; i++) {
    int fd = dialFrom(srv.Port(), fmt::format("127.0.0.{}", 2 + i % 4));
    if (fd < 0) std::exit(1);
    sendAll(fd, head);
    fds.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> pushed{0};
  std::jthread pusher([&] {
    static const std::string chunk(64 << 10, 'x');
    std::vector<long> left(fds.size(), kBody);
    size_t live = fds.size();
    while (!stop && live > 0) {
      for (size_t i = 0; i < fds.size(); i++) {
        if (left[i] <= 0) continue;
        ssize_t n = ::send(fds[i], chunk.data(), static_cast<size_t>(std::min<long>(left[i], chunk.size())),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          left[i] -= n;
          pushed += n;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          left[i] = 0;  // refused and closed
        }
        if (left[i] <= 0) live--;
      }
      sample();
    }
  });
  std::this_thread::sleep_for(1s);  // the attack under way
  for (auto _ : state) {
    int fd = dial(srv.Port());
    sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    if (readStatus(fd) != 200) state.SkipWithError("no reply");
    ::close(fd);
    sample();
  }
  stop = true;
  pusher = {};
  sample();
  state.counters["open"] = g_connections;
  state.counters["pushed_MiB"] = static_cast<double>(pushed) / (1 << 20);
  state.counters["rss_growth_MiB"] = static_cast<double>(peak - before) / 1024;
  for (int fd : fds) ::close(fd);
  srv.Close();
  serving.wait();
}


// ---- The mixed crowd ------------------------------------------------------------

// A server as tolvane runs it (its defaults, its priority check), with an
// open GET /healthz that reads no body and an agent route that needs the
// token and reads a body.
// Records the event loop's thread, so that its CPU time can be read.
class APIServer : public ServedHTTP {
 public:
  APIServer() : router_(std::make_shared<platform::Router>()) {
    auto ok = [](platform::ResponseWriter& w, platform::Request& r) {
      (void)r.ReadBody();
      w.Write("ok\n");
    };
    // Refusals are logged as tolvane logs them, through the clients' log,
    // into /dev/null (a write each, as to a real log).
    refusals_ = std::make_shared<platform::ClientLog>(nullLogger());
    auto token = [log = refusals_](platform::ResponseWriter& w, platform::Request& r) {
      if (r.Header().Get("Authorization") == "Bearer bench-token") return true;
      log->Warn(platform::ClientKey(platform::RemoteHost(r.RemoteAddr())), "unauthorized request",
                {platform::Attr("method", r.Method()), platform::Attr("path", r.Path()),
                 platform::Attr("remote", r.RemoteAddr())});
      platform::WritePlainError(w, 401, "unauthorized");
      return false;
    };
    // A listing as the registry's goes: rows made a store chunk at a time
    // (500 rows), handed to the writer in pieces of 64 KiB, 50 MB in all.
    auto rows = [](platform::ResponseWriter& w, platform::Request& r) {
      w.Header().Set("Content-Type", "application/json");
      std::string piece;
      piece.reserve(80 << 10);
      piece += '[';
      for (int chunk = 0; chunk < 400 && !r.Context()->Done(); chunk++) {
        std::vector<std::string> made;
        for (int i = 0; i < 500; i++) made.push_back(fmt::format("{{\"id\":{},\"ip\":\"10.{}.{}.{}\",\"state\":\"done\",\"note\":\"{}\"}},", chunk * 500 + i, chunk, i >> 8, i & 255, std::string(200, 'n')));
        for (const auto& row : made) {
          piece += row;
          if (piece.size() >= 64 << 10) {
            w.Write(piece);
            piece.clear();
          }
        }
      }
      piece += "{}]\n";
      w.Write(piece);
    };
    if (!router_->Handle("GET /healthz", ok, platform::RouteOptions{.max_body = platform::kNoBody}) ||
        !router_->Handle("GET /rows", rows, platform::RouteOptions{.max_body = platform::kNoBody}) ||
        !router_->Handle("POST /api/v1/agents/{id}/results", ok, platform::RouteOptions{.admit = token})) {
      std::exit(1);
    }
    platform::HTTPServerOptions o;
    o.admit = platform::RouterAdmitter(router_);
    // As tolvane's: the agent's token, on any route, earns its address
    // priority (rule 5 of the server's policy).
    o.priority = [](const platform::Request& r) { return r.Header().Get("Authorization") == "Bearer bench-token"; };
    if (!serve(std::make_unique<platform::HTTPServer>(platform::RouterHandler(router_), o))) std::exit(1);
  }
  ~APIServer() { stop(); }

 private:
  std::shared_ptr<platform::ClientLog> refusals_;
  std::shared_ptr<platform::Router> router_;
};

// The crowd, from addresses 127.0.0.2 on: on each address `held` slow heads
// (one more byte a second) and `held` heads of the largest size that never
// end; and a few clients that send, from address after address, GET
// /healthz declaring an 8 MiB body (then the bytes) or a chunked body that
// trickles, and come back once refused.
class MixedCrowd {
 public:
  MixedCrowd(int port, int addresses, int held) : port_(port), addresses_(addresses) {
    const std::string slow = "GET /healthz HTTP/1.1\r\nHost: t\r\nX-Slow: ";
    std::string big = "GET /" + std::string(8000, 'a') + " HTTP/1.1\r\nHost: t\r\n";
    while (big.size() < 8000 + (31 << 10)) big += "X-Fill: " + std::string(1000, 'f') + "\r\n";
    for (int a = 0; a < addresses; a++) {
      for (int i = 0; i < held; i++) {
        int s = dialFrom(port, address(a));
        if (s >= 0 && sendAll(s, slow)) slow_.push_back(s);
        int b = dialFrom(port, address(a));
        if (b >= 0) {
          ::send(b, big.data(), big.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          big_.push_back(b);
        }
      }
    }
    drip_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        if (!paused_) {
          for (int fd : slow_) ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        for (int i = 0; i < 10 && !st.stop_requested(); i++) std::this_thread::sleep_for(100ms);
      }
    });
    for (int t = 0; t < 4; t++) {
      refused_.emplace_back([this, t](std::stop_token st) { comeBack(st, t); });
    }
  }
  ~MixedCrowd() {
    drip_ = {};
    refused_.clear();
    for (int fd : slow_) ::close(fd);
    for (int fd : big_) ::close(fd);
  }
  // Holds every client still (no drip, no new connections) or lets them go on.
  void pause(bool p) { paused_ = p; }
  long refusals() const { return refusals_.load(); }

 private:
  std::string address(int a) const { return fmt::format("127.0.0.{}", 2 + a % 250); }

  void comeBack(std::stop_token st, int t) {
    static const std::string chunk(64 << 10, 'x');
    for (long n = t; !st.stop_requested(); n += 4) {
      if (paused_) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      int fd = dialFrom(port_, address(static_cast<int>(n % addresses_)));
      if (fd < 0) continue;
      if (n % 2 == 0) {
        sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: t\r\nContent-Length: 8388608\r\n\r\n");
        ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      } else {
        sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n");
      }
      if (readStatus(fd) == 413) refusals_++;
      ::close(fd);
      std::this_thread::sleep_for(100ms);
    }
  }

  int port_;
  int addresses_;
  std::vector<int> slow_, big_;
  std::atomic<bool> paused_{false};
  std::atomic<long> refusals_{0};
  std::jthread drip_;
  std::vector<std::jthread> refused_;
};

// One request on a new connection from `from`: how long its reply took and
// its status (0: closed without one).
std::pair<std::chrono::nanoseconds, int> timedRequest(int port, const std::string& request,
                                                      const std::string& from = "127.0.0.1") {
  auto start = std::chrono::steady_clock::now();
  int fd = dialFrom(port, from);
  const int status = fd >= 0 && sendAll(fd, request) ? readStatus(fd) : 0;
  auto took = std::chrono::steady_clock::now() - start;
  if (fd >= 0) ::close(fd);
  return {took, status};
}

struct Latencies {
  double p50_us = 0;
  double p99_us = 0;
  double max_us = 0;
};

Latencies latencies(std::vector<double> us) {
  if (us.empty()) return {};
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[static_cast<size_t>(0.99 * static_cast<double>(us.size() - 1))], us.back()};
}

// The times of new /healthz requests and of new agent POSTs, on one server.
struct Samples {
  std::vector<double> healthz, post;
  long healthz_failed = 0, post_failed = 0;          // not 200
  long healthz_unanswered = 0, post_unanswered = 0;  // of those, closed without a reply
};

const std::string kHealthz = "GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
const std::string kPost = "POST /api/v1/agents/a1/results HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer bench-token\r\n"
                          "Content-Length: 1024\r\nConnection: close\r\n\r\n" +
                          std::string(1024, 'r');

// Times new /healthz requests and new POSTs, in turns, to one server from
// a thread of its own: one due every `period` by the clock until `stop`.
// Each counts from when it was due, not from when the one before it let it
// go, so that a stall counts for every request it held up and not once (a
// prober that only sends when the last reply is in takes few samples while
// the server is slow and many while it is quick). The quiet server gets a
// prober of its own at the same moments, so that the machine's load falls
// on both alike and the ratio is the crowd's doing.
//
// The requests and where they come from may be given: the rows on the real
// tolvane send the agent's POST with its real token from 127.0.0.1 and
// /healthz from an address that never sends a token (an unauthenticated
// newcomer).
struct Probes {
  std::string healthz = kHealthz, post = kPost;
  std::string healthz_from = "127.0.0.1", post_from = "127.0.0.1";
  int only = -1;  // 0: /healthz alone, 1: the POST alone; else in turns
};
class Prober {
 public:
  // `threads` threads share the moments, in turns (each one due every
  // threads × period), so that a request that is merely slower than the
  // period does not make the next one late on the same thread; a stall
  // still holds up every thread and counts for each request it held up.
  Prober(int port, std::chrono::microseconds period, Probes probes = {}, int threads = 1) {
    const auto first = std::chrono::steady_clock::now();
    samples_.resize(static_cast<size_t>(threads));
    for (int l = 0; l < threads; l++) {
      threads_.emplace_back([this, port, period, probes, l, threads, first](std::stop_token st) {
        Samples& out = samples_[static_cast<size_t>(l)];
        auto due = first + l * period;
        for (int i = l; !st.stop_requested(); i += threads) {
          std::this_thread::sleep_until(due);
          const auto start = std::chrono::steady_clock::now();
          const bool h = probes.only >= 0 ? probes.only == 0 : i % 2 == 0;
          const auto [took, status] = h ? timedRequest(port, probes.healthz, probes.healthz_from)
                                        : timedRequest(port, probes.post, probes.post_from);
          const double us = std::chrono::duration<double, std::micro>(start - due + took).count();
          (h ? out.healthz : out.post).push_back(us);
          if (status != 200) (h ? out.healthz_failed : out.post_failed)++;
          if (status == 0) (h ? out.healthz_unanswered : out.post_unanswered)++;
          due += threads * period;
        }
      });
    }
  }
  // Stops and returns what was timed.
  Samples stop() {
    threads_.clear();
    Samples all;
    for (Samples& s : samples_) {
      all.healthz.insert(all.healthz.end(), s.healthz.begin(), s.healthz.end());
      all.post.insert(all.post.end(), s.post.begin(), s.post.end());
      all.healthz_failed += s.healthz_failed;
      all.post_failed += s.post_failed;
      all.healthz_unanswered += s.healthz_unanswered;
      all.post_unanswered += s.post_unanswered;
    }
    return all;
  }

 private:
  std::vector<Samples> samples_;
  std::vector<std::jthread> threads_;
};

// The counters of one phase: p50, p99 and max of each kind of request on the
// crowd's server, p50 and p99 on the quiet one, and the ratio of the p99s.
void report(benchmark::State& state, const std::string& phase, const Samples& crowd, const Samples& quiet) {
  for (const auto& [kind, c, q] : {std::tuple{"healthz", &crowd.healthz, &quiet.healthz},
                                   std::tuple{"post", &crowd.post, &quiet.post}}) {
    const Latencies l = latencies(*c), lq = latencies(*q);
    const std::string p = phase + kind;
    state.counters[p + "_p50_us"] = l.p50_us;
    state.counters[p + "_p99_us"] = l.p99_us;
    state.counters[p + "_max_us"] = l.max_us;
    state.counters[p + "_quiet_p50_us"] = lq.p50_us;
    state.counters[p + "_quiet_p99_us"] = lq.p99_us;
    state.counters[p + "_x_quiet"] = l.p99_us / lq.p99_us;
  }
  state.counters[phase + "healthz_failed"] = static_cast<double>(crowd.healthz_failed);
  state.counters[phase + "post_failed"] = static_cast<double>(crowd.post_failed);
  state.counters[phase + "healthz_unanswered"] = static_cast<double>(crowd.healthz_unanswered);
  state.counters[phase + "post_unanswered"] = static_cast<double>(crowd.post_unanswered);
}

// Waits until the server has taken the crowd in: its event loop busy for
// less than a quarter of a 200 ms window (the crowd then only drips and
// comes back). At most 60 s; `sample` runs every window.
template <typename F>
void waitTakenIn(const APIServer& server, F sample) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    const auto cpu0 = server.loopCPU();
    std::this_thread::sleep_for(200ms);
    sample();
    if (server.loopCPU() - cpu0 < 50ms) return;
  }
  std::fprintf(stderr, "the crowd was not taken in within 60 s\n");
  std::exit(1);
}

// The mixed crowd against a quiet server beside it: p99 and max of a new
// /healthz and of an agent POST with a 1 KiB body from another address,
// both while the crowd arrives and once it is in, the quiet server timed at
// the same moments; the growth of resident memory, and the event loop's
// CPU while the crowd is in and sends, and while it holds still.
void mixedCrowd(benchmark::State& state) {
  constexpr auto kPeriod = 2500us;  // one request to each server every 2.5 ms
  constexpr auto kArrivalSpan = 5s;
  constexpr auto kInSpan = 3s;
  for (auto _ : state) {
    APIServer quiet;
    APIServer server;
    const long before = rssKiB();
    long peak = before;
    size_t buffered = 0;
    auto sample = [&] {
      peak = std::max(peak, rssKiB());
      buffered = std::max(buffered, server.server().GetStats().buffered_bytes);
    };
    auto sampleFor = [&](std::chrono::milliseconds span) {
      const auto until = std::chrono::steady_clock::now() + span;
      while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
        sample();
      }
    };

    // While the crowd arrives, until the server has taken it in and at
    // least kArrivalSpan from its start (however soon the server took it
    // in, the same span, so that runs and servers compare).
    const auto arrivalStart = std::chrono::steady_clock::now();
    Prober arrivingCrowd(server.port(), kPeriod), arrivingQuiet(quiet.port(), kPeriod);
    MixedCrowd crowd(server.port(), 64, 30);
    waitTakenIn(server, sample);
    const double arrivalS = std::chrono::duration<double>(std::chrono::steady_clock::now() - arrivalStart).count();
    std::this_thread::sleep_until(arrivalStart + kArrivalSpan);
    const Samples arrivedCrowd = arrivingCrowd.stop(), arrivedQuiet = arrivingQuiet.stop();
    sample();

    // The crowd in, dripping and coming back.
    const auto activeStart = std::chrono::steady_clock::now();
    const auto activeCPU0 = server.loopCPU();
    Prober inCrowd(server.port(), kPeriod), inQuiet(quiet.port(), kPeriod);
    sampleFor(std::chrono::duration_cast<std::chrono::milliseconds>(kInSpan));
    const Samples crowdIn = inCrowd.stop(), quietIn = inQuiet.stop();
    const double activeCPU = std::chrono::duration<double, std::milli>(server.loopCPU() - activeCPU0).count() /
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - activeStart).count();
    const size_t held = server.server().GetStats().connections;
    crowd.pause(true);
    std::this_thread::sleep_for(500ms);
    const auto cpu0 = server.loopCPU();
    std::this_thread::sleep_for(2s);
    const auto idleCPU = server.loopCPU() - cpu0;
    sample();

    report(state, "", crowdIn, quietIn);
    report(state, "arriving_", arrivedCrowd, arrivedQuiet);
    state.counters["samples"] = static_cast<double>(crowdIn.healthz.size());
    state.counters["arriving_s"] = arrivalS;
    state.counters["arriving_samples"] = static_cast<double>(arrivedCrowd.healthz.size());
    state.counters["active_loop_cpu_ms_per_s"] = activeCPU;
    state.counters["idle_loop_cpu_ms_per_s"] = std::chrono::duration<double, std::milli>(idleCPU).count() / 2;
    state.counters["rss_growth_MiB"] = static_cast<double>(peak - before) / 1024;
    state.counters["held"] = static_cast<double>(held);
    state.counters["buffered_MiB"] = static_cast<double>(buffered) / (1 << 20);
    state.counters["refused"] = static_cast<double>(crowd.refusals());
  }
}
// ---- Clients that do not read ---------------------------------------------------

// 140 clients (from 127.0.1.1 on, one address each) each ask for the 50 MB
// listing and never read a byte of it (a receive buffer of 4 KiB), against
// a quiet server beside it: p99 and max of a new /healthz and of an agent
// POST timed by the probers for 5 s once every listing has begun and the
// server has gone quiet, and the peak growth of resident memory.
void nonReaders(benchmark::State& state) {
  constexpr auto kPeriod = 2500us;
  constexpr int kClients = 140;
  for (auto _ : state) {
    APIServer quiet;
    APIServer server;
    const long before = rssKiB();
    long peak = before;
    std::vector<int> fds;
    for (int i = 0; i < kClients; i++) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int rcv = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, fmt::format("127.0.1.{}", 1 + i).c_str(), &local.sin_addr);
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(server.port()));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
          !sendAll(fd, "GET /rows HTTP/1.1\r\nHost: t\r\n\r\n")) {
        std::fprintf(stderr, "a non-reading client could not connect\n");
        std::exit(1);
      }
      fds.push_back(fd);
    }
    // Every listing has begun (or been refused) once each socket holds bytes.
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (int fd : fds) {
      char c;
      while (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
    }
    // And the streams have filled what the sockets and the server hold: the
    // event loop has gone quiet.
    for (auto quietUntil = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < quietUntil;) {
      const uint64_t turns = server.server().GetStats().loop_turns;
      std::this_thread::sleep_for(200ms);
      peak = std::max(peak, rssKiB());
      if (server.server().GetStats().loop_turns - turns < 20) break;
    }
    int refused = 0;
    for (int fd : fds) {
      char head[13] = {};
      if (::recv(fd, head, 12, MSG_PEEK | MSG_DONTWAIT) == 12 && std::strncmp(head + 9, "503", 3) == 0) refused++;
    }
    Prober inCrowd(server.port(), kPeriod), inQuiet(quiet.port(), kPeriod);
    const auto spanEnd = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < spanEnd) {
      std::this_thread::sleep_for(100ms);
      peak = std::max(peak, rssKiB());
    }
    const Samples crowd = inCrowd.stop(), calm = inQuiet.stop();
    report(state, "", crowd, calm);
    state.counters["samples"] = static_cast<double>(crowd.healthz.size());
    state.counters["streaming"] = kClients - refused;
    state.counters["refused_503"] = refused;
    state.counters["rss_growth_MiB"] = static_cast<double>(peak - before) / 1024;
    state.counters["rss_growth_per_stream_KiB"] =
        static_cast<double>(peak - before) / std::max(1, kClients - refused);
    for (int fd : fds) ::close(fd);
  }
}

// ---- Crowds of addresses ----------------------------------------------------------

// Crowd address number `i`: 127.1.0.1 on, 250 to a /24.
std::string crowdAddress(int i) { return fmt::format("127.1.{}.{}", i / 250, 1 + i % 250); }

// One connection from each of `addresses` addresses, each a slow head (one
// more byte a second); a connection the server closes comes back at once
// from its address. With more addresses than the connection cap the server
// is full all the time, and every new connection makes room.
class SlowHeadsOverCap {
 public:
  SlowHeadsOverCap(int port, int addresses) : port_(port), fds_(static_cast<size_t>(addresses), -1) {
    for (int a = 0; a < addresses; a++) fds_[static_cast<size_t>(a)] = open(a);
    drip_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        for (size_t a = 0; a < fds_.size() && !st.stop_requested(); a++) {
          if (fds_[a] >= 0 && ::send(fds_[a], "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) continue;
          if (fds_[a] >= 0) ::close(fds_[a]);
          fds_[a] = open(static_cast<int>(a));
          comebacks_++;
        }
        for (int i = 0; i < 10 && !st.stop_requested(); i++) std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~SlowHeadsOverCap() {
    drip_ = {};
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  long comebacks() const { return comebacks_.load(); }

 private:
  int open(int a) {
    int fd = dialFrom(port_, crowdAddress(a));
    if (fd >= 0 && !sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: t\r\nX-Slow: ")) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  int port_;
  std::vector<int> fds_;
  std::atomic<long> comebacks_{0};
  std::jthread drip_;
};

// One connection from each of `addresses` addresses, each sending pipelined
// requests as fast as the server takes them and reading the replies: every
// other address OPTIONS *, the others an agent POST without a token (401,
// logged). A connection the server closes comes back from its address at once;
// the clients dial without waiting on each other (see dialFromAsync).
class RefusalFlood {
 public:
  RefusalFlood(int port, int addresses) : port_(port) {
    constexpr int kThreads = 2;
    for (int t = 0; t < kThreads; t++) {
      threads_.emplace_back([this, t, addresses](std::stop_token st) { run(st, t, kThreads, addresses); });
    }
  }
  ~RefusalFlood() { threads_.clear(); }
  long comebacks() const { return comebacks_.load(); }
  double repliedMiB() const { return static_cast<double>(replied_.load()) / (1 << 20); }

 private:
  void run(std::stop_token st, int t, int threads, int addresses) {
    std::string options, refused;
    for (int i = 0; i < 16; i++) {
      options += "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n";
      refused += "POST /api/v1/agents/a1/results HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n";
    }
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds;
    for (int a = t; a < addresses && !st.stop_requested(); a += threads) fds.push_back(-1);
    auto open = [&](size_t k) {
      const int a = t + static_cast<int>(k) * threads;
      int fd = dialFromAsync(port_, crowdAddress(a));
      if (fd < 0) return;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT;
      ev.data.u64 = k;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      fds[k] = fd;
    };
    for (size_t k = 0; k < fds.size() && !st.stop_requested(); k++) open(k);
    std::vector<epoll_event> events(256);
    char buf[16384];
    while (!st.stop_requested()) {
      const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
      for (int i = 0; i < n; i++) {
        const size_t k = events[static_cast<size_t>(i)].data.u64;
        const int fd = fds[k];
        if (fd < 0) continue;
        bool gone = (events[static_cast<size_t>(i)].events & (EPOLLERR | EPOLLHUP)) != 0;
        if (!gone && (events[static_cast<size_t>(i)].events & EPOLLIN) != 0) {
          for (;;) {
            ssize_t got = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (got > 0) {
              replied_ += got;
              continue;
            }
            gone = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
          }
        }
        if (!gone && (events[static_cast<size_t>(i)].events & EPOLLOUT) != 0) {
          const std::string& batch = (t + static_cast<int>(k) * threads) % 2 == 0 ? options : refused;
          ssize_t sent = ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          gone = sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
        }
        if (gone) {
          ::close(fd);
          fds[k] = -1;
          comebacks_++;
          open(k);
        }
      }
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    ::close(ep);
  }

  int port_;
  std::atomic<long> comebacks_{0};
  std::atomic<long> replied_{0};
  std::vector<std::jthread> threads_;
};

// A crowd of addresses against a server with tolvane's defaults, a quiet
// server beside it: new /healthz requests and agent POSTs from 127.0.0.1,
// one every 2.5 ms to each server, while the crowd arrives (kArrivalSpan from
// its first connection) and then for kInSpan; whether any was closed
// without its reply or refused, their p99 and max, the crowd's comebacks and
// the event loop's CPU while it is in.
template <typename Crowd>
void addressCrowd(benchmark::State& state, int addresses) {
  constexpr auto kPeriod = 2500us;
  constexpr auto kArrivalSpan = 3s;
  constexpr auto kInSpan = 7s;
  for (auto _ : state) {
    APIServer quiet;
    APIServer server;
    size_t held = 0;
    auto sampleUntil = [&](std::chrono::steady_clock::time_point until) {
      while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
        held = std::max(held, server.server().GetStats().connections);
      }
    };
    const auto start = std::chrono::steady_clock::now();
    Prober arrivingCrowd(server.port(), kPeriod), arrivingQuiet(quiet.port(), kPeriod);
    auto crowd = std::make_unique<Crowd>(server.port(), addresses);
    sampleUntil(start + kArrivalSpan);
    const Samples ac = arrivingCrowd.stop(), aq = arrivingQuiet.stop();

    const auto inStart = std::chrono::steady_clock::now();
    const auto cpu0 = server.loopCPU();
    Prober inCrowd(server.port(), kPeriod), inQuiet(quiet.port(), kPeriod);
    sampleUntil(inStart + kInSpan);
    const Samples c = inCrowd.stop(), q = inQuiet.stop();
    const double cpu = std::chrono::duration<double, std::milli>(server.loopCPU() - cpu0).count() /
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - inStart).count();
    report(state, "", c, q);
    report(state, "arriving_", ac, aq);
    state.counters["samples"] = static_cast<double>(c.healthz.size());
    state.counters["arriving_samples"] = static_cast<double>(ac.healthz.size());
    state.counters["held"] = static_cast<double>(held);
    state.counters["comebacks"] = static_cast<double>(crowd->comebacks());
    state.counters["loop_cpu_ms_per_s"] = cpu;
    if constexpr (std::is_same_v<Crowd, RefusalFlood>) state.counters["flood_replied_MiB"] = crowd->repliedMiB();
    crowd.reset();
  }
}

// ---- The real tolvane ---------------------------------------------------------------
//
// The rows below run tolvane's own handler, built as cmd/tolvane builds it:
// the API's routes over its store (a new file in a temporary directory),
// the engine on the in-memory cloud (its loop idle: requests alone use the
// store), and the HTTP server with tolvane's options (its admission, its
// priority check, its error log). Two such servers in each row: one gets
// the crowd, the other stays quiet (the baseline); the same probes go to
// both at the same moments.

const std::string kAdminToken = "bench-admin-token-0123456789";
const std::string kAgentToken = "bench-agent-token-0123456789";
const std::string kStaleToken = "bench-agent-token-of-last-year";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "http_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string agentRequest(const std::string& method, const std::string& path, const std::string& token,
                         const std::string& body, bool close) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
                     "Content-Length: {}\r\n{}\r\n{}",
                     method, path, token, body.size(), close ? "Connection: close\r\n" : "", body);
}
std::string heartbeat(const std::string& agent, const std::string& token, bool close) {
  return agentRequest("POST", "/api/v1/agents/" + agent + "/heartbeat", token, "{}", close);
}

// Reads one reply on a kept-alive connection, its body by its
// Content-Length (replies here are small and not chunked); `buf` keeps what
// came after it. The status; 0 when the connection ended first.
int readReply(int fd, std::string& buf) {
  char tmp[16384];
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
    if (n <= 0) return 0;
    buf.append(tmp, static_cast<size_t>(n));
  }
  const int status = buf.size() > 12 ? std::atoi(buf.c_str() + 9) : 0;
  size_t length = 0;
  for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
    const size_t at = buf.find(name);
    if (at != std::string::npos && at < end) length = std::strtoul(buf.c_str() + at + std::strlen(name), nullptr, 10);
  }
  while (buf.size() < end + 4 + length) {
    const ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
    if (n <= 0) return 0;
    buf.append(tmp, static_cast<size_t>(n));
  }
  buf.erase(0, end + 4 + length);
  return status;
}

class RealTolvane : public ServedHTTP {
 public:
  // With `registered` addresses in the registry (10.0.0.0 on).
  explicit RealTolvane(int registered = 0) {
    char dir[] = "/tmp/http_bench_XXXXXX";
    if (::mkdtemp(dir) == nullptr) die("mkdtemp");
    dir_ = dir;
    auto opened = db::DB::Open(platform::Context::Background(), dir_ + "/tolvane.db", platform::RealClock(), {});
    if (!opened) die("open the store: " + opened.error().text());
    store_ = *opened;
    for (int done = 0; done < registered;) {
      std::vector<std::string> batch;
      for (; done < registered && batch.size() < 10000; done++) {
        batch.push_back(fmt::format("10.{}.{}.{}", (done >> 16) & 255, (done >> 8) & 255, done & 255));
      }
      if (auto r = store_->SubmitIPs(platform::Context::Background(), batch); !r) die("submit: " + r.error().text());
    }
    // Its log as tolvane's, written to /dev/null.
    log_ = nullLogger();
    orch_ = orchestrator::Orchestrator::New(store_, std::make_shared<openstack::MockClient>(),
                                            DefaultTolvaneConfig("http_bench"), log_);
    api_ = httpapi::Server::New(store_, orch_, log_);
    api_->WithAuth(kAdminToken, kAgentToken);
    // As cmd/tolvane/run.cpp sets them.
    platform::HTTPServerOptions o;
    o.error_log = log_;
    platform::Handler handler = api_->Handler();
    o.admit = api_->Admitter();
    o.priority = api_->Priority();
    if (!serve(std::make_unique<platform::HTTPServer>(std::move(handler), std::move(o)))) die("listen");
    // The agent of the probes' POST.
    registerAgent("bench-prober");
  }
  ~RealTolvane() {
    stop();
    orch_->Shutdown(5s);
    api_.reset();
    orch_.reset();
    (void)store_->Close();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Registers validator `id` as its agent does.
  void registerAgent(const std::string& id, const std::string& from = "127.0.0.1") {
    const int fd = dialFrom(port(), from);
    std::string buf;
    const std::string body = fmt::format(R"({{"validator_id":"{}","hostname":"{}","agent_version":"bench"}})", id, id);
    if (fd < 0 || !sendAll(fd, agentRequest("POST", "/api/v1/agents/register", kAgentToken, body, true)) ||
        readReply(fd, buf) != 200) {
      die("register agent " + id);
    }
    ::close(fd);
  }
  // The probes of these rows: /healthz from an address that never sends a
  // token, the agent's heartbeat with its token from 127.0.0.1, each on a
  // thread of its own (`only`), so that one kept waiting holds up only its
  // own kind.
  static Probes probes(int only) {
    Probes p;
    p.healthz_from = "127.0.0.3";
    p.post = heartbeat("bench-prober", kAgentToken, true);
    p.only = only;
    return p;
  }

 private:
  std::string dir_;
  std::shared_ptr<platform::Logger> log_;
  std::shared_ptr<db::DB> store_;
  std::shared_ptr<orchestrator::Orchestrator> orch_;
  std::shared_ptr<httpapi::Server> api_;
};

// What a group of clients saw: each request's time, counted from when it
// was due, and the requests that failed.
struct Seen {
  std::vector<double> us;
  long not_ok = 0;   // answered, but not 2xx
  long refused = 0;  // of those, 503
  long ended = 0;    // the connection ended (closed or reset) without the reply, or could not be made
  void add(const Seen& o) {
    us.insert(us.end(), o.us.begin(), o.us.end());
    not_ok += o.not_ok;
    refused += o.refused;
    ended += o.ended;
  }
};

// `n` agents behind one address, `from`, as a site's NAT shows them: each
// registered, then a heartbeat with the agent token every `period` on a new
// connection, the agents spread evenly over it, each timed from when it was
// due (the connect included).
class Agents {
 public:
  Agents(RealTolvane& server, std::string from, int n, std::chrono::milliseconds period, const std::string& prefix)
      : seen_(static_cast<size_t>(n)) {
    const auto start = std::chrono::steady_clock::now() + 100ms;
    for (int i = 0; i < n; i++) {
      const std::string id = fmt::format("{}-{}", prefix, i);
      server.registerAgent(id, from);
      threads_.emplace_back([this, i, n, id, from, period, start, port = server.port()](std::stop_token st) {
        Seen& seen = seen_[static_cast<size_t>(i)];
        const std::string request = heartbeat(id, kAgentToken, true);
        auto due = start + period * i / n;
        while (!st.stop_requested()) {
          std::this_thread::sleep_until(due);
          const int fd = dialFrom(port, from);
          std::string buf;
          const int status = fd >= 0 && sendAll(fd, request) ? readReply(fd, buf) : 0;
          seen.us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - due).count());
          if (fd >= 0) ::close(fd);
          if (status == 0) {
            seen.ended++;
          } else if (status / 100 != 2) {
            seen.not_ok++;
            if (status == 503) seen.refused++;
          }
          due += period;
        }
      });
    }
  }
  Seen stop() {
    threads_.clear();
    Seen all;
    for (const Seen& s : seen_) all.add(s);
    return all;
  }

 private:
  std::vector<Seen> seen_;
  std::vector<std::jthread> threads_;
};

// The neighbour behind the agents' address whose token is stale: four
// connections, each sending sixteen heartbeats at a time and reading the
// refusals, dialled again as soon as one ends.
class StaleNeighbour {
 public:
  StaleNeighbour(int port, const std::string& from) {
    std::string batch;
    for (int i = 0; i < 16; i++) batch += heartbeat("stale-agent", kStaleToken, false);
    for (int t = 0; t < 4; t++) {
      threads_.emplace_back([this, port, from, batch](std::stop_token st) {
        while (!st.stop_requested()) {
          const int fd = dialFrom(port, from);
          if (fd < 0) {
            std::this_thread::sleep_for(10ms);
            continue;
          }
          timeval tv{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
          std::string buf;
          while (!st.stop_requested() && sendAll(fd, batch)) {
            int i = 0;
            for (; i < 16; i++) {
              const int status = readReply(fd, buf);
              if (status == 0) break;
              refused_ += status == 401 ? 1 : 0;
            }
            if (i < 16) break;
          }
          ::close(fd);
          redials_++;
        }
      });
    }
  }
  ~StaleNeighbour() { threads_.clear(); }
  long refused() const { return refused_.load(); }
  long redials() const { return redials_.load(); }

 private:
  std::atomic<long> refused_{0}, redials_{0};
  std::vector<std::jthread> threads_;
};

// The admitted crowd: `addresses` addresses (crowdAddress), `per` connections
// each, every one sending GET /healthz with no token (an open route, its
// request admitted), reading the reply and dialling again at once. With
// more connections than the cap the server is full all the time.
class AdmittedCrowd {
 public:
  AdmittedCrowd(int port, int addresses, int per) {
    constexpr int kThreads = 4;
    for (int t = 0; t < kThreads; t++) {
      threads_.emplace_back([this, port, t, addresses, per](std::stop_token st) { run(st, port, t, kThreads, addresses, per); });
    }
  }
  ~AdmittedCrowd() { threads_.clear(); }
  long answered() const { return answered_.load(); }
  long cut() const { return cut_.load(); }

 private:
  void run(std::stop_token st, int port, int t, int threads, int addresses, int per) {
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    struct Conn {
      int fd = -1;
      int address = 0;
      bool sent = false;
      std::string got;
    };
    std::vector<Conn> conns;
    for (int a = t; a < addresses; a += threads) {
      for (int k = 0; k < per; k++) conns.push_back(Conn{-1, a, false, {}});
    }
    auto open = [&](size_t k) {
      Conn& c = conns[k];
      c.fd = dialFromAsync(port, crowdAddress(c.address));
      c.sent = false;
      c.got.clear();
      if (c.fd < 0) return;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
      ev.data.u64 = k;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    };
    for (size_t k = 0; k < conns.size() && !st.stop_requested(); k++) open(k);
    std::vector<epoll_event> events(512);
    char buf[4096];
    while (!st.stop_requested()) {
      const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
      for (int i = 0; i < n; i++) {
        const size_t k = events[static_cast<size_t>(i)].data.u64;
        Conn& c = conns[k];
        if (c.fd < 0) continue;
        const uint32_t e = events[static_cast<size_t>(i)].events;
        bool done = false;
        if (!c.sent && (e & EPOLLOUT) != 0 && (e & EPOLLERR) == 0) {
          c.sent = ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                   static_cast<ssize_t>(request.size());
          if (!c.sent) done = true;
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.u64 = k;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
        if ((e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
          for (;;) {
            const ssize_t got = ::recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (got > 0) {
              if (c.got.size() < 64) c.got.append(buf, static_cast<size_t>(got));
              continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) done = true;
            break;
          }
        }
        if (done) {
          if (c.got.size() > 12 && c.got.compare(9, 3, "200") == 0) {
            answered_++;
          } else {
            cut_++;
          }
          ::close(c.fd);
          c.fd = -1;
          open(k);
        }
      }
    }
    for (Conn& c : conns) {
      if (c.fd >= 0) ::close(c.fd);
    }
    ::close(ep);
  }

  std::atomic<long> answered_{0}, cut_{0};
  std::vector<std::jthread> threads_;
};

// 140 clients (from 127.0.1.1 on, one address each), each with the admin
// token, ask for the whole registry listing (50,000 addresses) with a
// receive buffer of 4 KiB and never read a byte of it.
class RegistryNonReaders {
 public:
  RegistryNonReaders(int port, int clients) {
    const std::string request = fmt::format(
        "GET /api/v1/admin/registry HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer {}\r\n\r\n", kAdminToken);
    for (int i = 0; i < clients; i++) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int rcv = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
      if (!connectFrom(fd, port, fmt::format("127.0.1.{}", 1 + i), false) || !sendAll(fd, request)) {
        die("a non-reading client could not connect");
      }
      fds_.push_back(fd);
    }
  }
  ~RegistryNonReaders() {
    for (int fd : fds_) ::close(fd);
  }
  // Waits until every listing has begun (or been refused); the number refused.
  int begun() {
    const auto until = std::chrono::steady_clock::now() + 120s;
    for (int fd : fds_) {
      char c;
      while (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
    }
    int refused = 0;
    for (int fd : fds_) {
      char head[13] = {};
      if (::recv(fd, head, 12, MSG_PEEK | MSG_DONTWAIT) != 12 || std::strncmp(head + 9, "200", 3) != 0) refused++;
    }
    return refused;
  }

 private:
  std::vector<int> fds_;
};

// Reports what a group of clients saw against what the same clients saw on
// the quiet server.
void reportSeen(benchmark::State& state, const std::string& name, const Seen& crowd, const Seen& quiet) {
  const Latencies l = latencies(crowd.us), lq = latencies(quiet.us);
  state.counters[name + "_p50_us"] = l.p50_us;
  state.counters[name + "_p99_us"] = l.p99_us;
  state.counters[name + "_max_us"] = l.max_us;
  state.counters[name + "_quiet_p99_us"] = lq.p99_us;
  state.counters[name + "_x_quiet"] = l.p99_us / lq.p99_us;
  state.counters[name + "_requests"] = static_cast<double>(crowd.us.size());
  state.counters[name + "_not_ok"] = static_cast<double>(crowd.not_ok);
  state.counters[name + "_503"] = static_cast<double>(crowd.refused);
  state.counters[name + "_ended"] = static_cast<double>(crowd.ended);
}

enum class RealCrowd { kAdmitted, kAgentsNAT, kAgentsNATStale, kNonReaders, kSlowHeads };

// One row on the real tolvane: the crowd against one server, the quiet one
// beside it; the probes (a new /healthz from an unauthenticated address, a
// new heartbeat with the agent token) while the crowd arrives (3 s) and
// once it is in (7 s); in the NAT rows also 49 agents behind one address
// (127.0.0.9), a heartbeat each every second on a new connection, on both
// servers; the peak growth of resident memory and the event loop's CPU
// while the crowd is in.
void realTolvane(benchmark::State& state, RealCrowd kind) {
  constexpr auto kPeriod = 2500us;
  constexpr int kProberThreads = 4;  // a request on the real store may take longer than the period
  constexpr auto kArrivalSpan = 3s;
  constexpr auto kInSpan = 7s;
  constexpr int kAgentsBehindNAT = 49;
  const bool nat = kind == RealCrowd::kAgentsNAT || kind == RealCrowd::kAgentsNATStale;
  for (auto _ : state) {
    const int registered = kind == RealCrowd::kNonReaders ? 50000 : 0;
    RealTolvane quiet(registered);
    RealTolvane server(registered);
    std::unique_ptr<Agents> agents, quietAgents;
    if (nat) {
      agents = std::make_unique<Agents>(server, "127.0.0.9", kAgentsBehindNAT, 1000ms, "site-agent");
      quietAgents = std::make_unique<Agents>(quiet, "127.0.0.9", kAgentsBehindNAT, 1000ms, "site-agent");
    }
    std::this_thread::sleep_for(500ms);  // every agent in and polling
    const long before = rssKiB();
    long peak = before;
    size_t held = 0, buffered = 0;
    auto sampleUntil = [&](std::chrono::steady_clock::time_point until) {
      while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
        peak = std::max(peak, rssKiB());
        held = std::max(held, server.server().GetStats().connections);
        buffered = std::max(buffered, server.server().GetStats().buffered_bytes);
      }
    };
    const auto start = std::chrono::steady_clock::now();
    // Each kind every 5 ms: together one request every 2.5 ms, as the other
    // rows' probers.
    auto probers = [&](RealTolvane& to) {
      std::vector<std::unique_ptr<Prober>> p;
      for (int only : {0, 1}) p.push_back(std::make_unique<Prober>(to.port(), 2 * kPeriod, RealTolvane::probes(only), kProberThreads));
      return p;
    };
    auto stopped = [](std::vector<std::unique_ptr<Prober>>& p) {
      Samples a = p[0]->stop(), b = p[1]->stop();
      a.post = std::move(b.post);
      a.post_failed = b.post_failed;
      a.post_unanswered = b.post_unanswered;
      return a;
    };
    auto arrivingCrowd = probers(server), arrivingQuiet = probers(quiet);
    std::unique_ptr<AdmittedCrowd> admitted;
    std::unique_ptr<StaleNeighbour> stale;
    std::unique_ptr<RegistryNonReaders> nonReaders;
    std::unique_ptr<SlowHeadsOverCap> slowHeads;
    int refusedListings = 0;
    switch (kind) {
      case RealCrowd::kAdmitted:
        admitted = std::make_unique<AdmittedCrowd>(server.port(), 2000, 3);
        break;
      case RealCrowd::kAgentsNAT:
        slowHeads = std::make_unique<SlowHeadsOverCap>(server.port(), 5000);
        break;
      case RealCrowd::kAgentsNATStale:
        slowHeads = std::make_unique<SlowHeadsOverCap>(server.port(), 5000);
        stale = std::make_unique<StaleNeighbour>(server.port(), "127.0.0.9");
        break;
      case RealCrowd::kNonReaders:
        nonReaders = std::make_unique<RegistryNonReaders>(server.port(), 140);
        break;
      case RealCrowd::kSlowHeads:
        slowHeads = std::make_unique<SlowHeadsOverCap>(server.port(), 5000);
        break;
    }
    sampleUntil(start + kArrivalSpan);
    if (nonReaders) refusedListings = nonReaders->begun();
    const Samples ac = stopped(arrivingCrowd), aq = stopped(arrivingQuiet);

    const auto inStart = std::chrono::steady_clock::now();
    const auto cpu0 = server.loopCPU();
    auto inCrowd = probers(server), inQuiet = probers(quiet);
    sampleUntil(inStart + kInSpan);
    const Samples c = stopped(inCrowd), q = stopped(inQuiet);
    const double cpu = std::chrono::duration<double, std::milli>(server.loopCPU() - cpu0).count() /
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - inStart).count();
    report(state, "", c, q);
    report(state, "arriving_", ac, aq);
    if (agents) reportSeen(state, "agents", agents->stop(), quietAgents->stop());
    state.counters["samples"] = static_cast<double>(c.healthz.size());
    state.counters["held"] = static_cast<double>(held);
    state.counters["buffered_MiB"] = static_cast<double>(buffered) / (1 << 20);
    state.counters["loop_cpu_ms_per_s"] = cpu;
    state.counters["rss_growth_MiB"] = static_cast<double>(peak - before) / 1024;
    if (admitted) {
      state.counters["crowd_answered"] = static_cast<double>(admitted->answered());
      state.counters["crowd_cut"] = static_cast<double>(admitted->cut());
    }
    if (stale) {
      state.counters["stale_refused"] = static_cast<double>(stale->refused());
      state.counters["stale_redials"] = static_cast<double>(stale->redials());
    }
    if (nonReaders) {
      state.counters["listings_streaming"] = 140 - refusedListings;
      state.counters["listings_refused"] = refusedListings;
      state.counters["rss_growth_beyond_streams_MiB"] =
          static_cast<double>(peak - before) / 1024 -
          static_cast<double>((140 - refusedListings) * platform::ResponseWriter::kStreamMemory) / (1 << 20);
    }
    if (slowHeads) state.counters["comebacks"] = static_cast<double>(slowHeads->comebacks());
    admitted.reset();
    stale.reset();
    nonReaders.reset();
    slowHeads.reset();
  }
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; i++) {
    if (std::strncmp(argv[i], "--connections=", 14) == 0) {
      bench::g_connections = std::atoi(argv[i] + 14);
    } else {
      rest.push_back(argv[i]);
    }
  }
  platform::RaiseOpenFileLimit();  // both ends of every connection live here
  // The crowds' own descriptors share the server's table: grown while a
  // crowd arrives it would stall the server's accepts for the clients' sake,
  // which clients on other machines never cost it.
  platform::ReserveDescriptors(size_t{1} << 16);

  using bench::Kind;
  benchmark::RegisterBenchmark("NewRequest/quiet_server (baseline)", bench::newRequest, Kind::kNone)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("NewRequest/silent_connections", bench::newRequest, Kind::kSilent)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("NewRequest/slow_head_connections", bench::newRequest, Kind::kSlowHead)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("NewRequest/half_body_connections", bench::newRequest, Kind::kHalfBody)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("NewRequest/kept_alive_connections", bench::newRequest, Kind::kKeptAlive)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("NewRequest/8MiB_bodies_without_token", bench::bigBodies, false)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("NewRequest/8MiB_bodies_with_token", bench::bigBodies, true)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("MixedCrowd/64_addresses", bench::mixedCrowd)->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("NonReaders/140_streaming_clients", bench::nonReaders)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("AddressCrowd/5000_slow_heads_over_the_cap", bench::addressCrowd<bench::SlowHeadsOverCap>,
                               5000)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("AddressCrowd/6000_addresses_refusal_flood", bench::addressCrowd<bench::RefusalFlood>, 6000)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  using bench::RealCrowd;
  benchmark::RegisterBenchmark("Real/admitted_crowd_2000x3_healthz", bench::realTolvane, RealCrowd::kAdmitted)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Real/49_agents_one_address_past_the_cap", bench::realTolvane, RealCrowd::kAgentsNAT)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Real/49_agents_one_address_past_the_cap_stale_neighbour", bench::realTolvane,
                               RealCrowd::kAgentsNATStale)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Real/140_non_readers_registry_50000", bench::realTolvane, RealCrowd::kNonReaders)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Real/5000_slow_heads_over_the_cap", bench::realTolvane, RealCrowd::kSlowHeads)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Endless/request_line", bench::endless, std::string("GET /"), "a")
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Endless/header_line", bench::endless, std::string("GET / HTTP/1.1\r\nX-Long: "), "v")
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Endless/header_lines", bench::endless, std::string("GET / HTTP/1.1\r\n"), "X-A: b\r\n")
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  int bargc = static_cast<int>(rest.size());
  benchmark::Initialize(&bargc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
