// The checking loop at scale: a Release tolvane started as a process on the
// in-memory cloud on 127.0.0.1, and in this process V simulated pellicks and
// the probers of the sites, each making exactly the requests of the real
// agent with its client's habits: the poll's GETs on a kept-alive
// connection, every POST on a connection of its own, the bodies of
// internal/wire, pellick's heartbeat beside its poll, its results flusher,
// the prober's heartbeat between the addresses of a long poll. Each agent
// speaks from a loopback address of its own (127.1.x.y for validators,
// 127.2.0.k for sites, 127.3.0.1 for the operator), as real ones come from
// machines of their own. Every check takes T seconds and passes; the
// self-check matches at once.
//
// The operator's part: the pool of addresses is queued at start, and the
// addresses that finish are queued again once a second, so the queue never
// runs dry and the figure is tolvane's own.
//
//   loop_bench --validators=V [--check-seconds=T] [--poll=P] [--agent-poll=P]
//              [--prober-poll=P] [--duration=S] [--warmup=S] [--sites=N]
//              [--egress-checks=N] [--ingress-checks=N] [--settle=S]
//              [--window=S] [--addresses=N] [--tolvane=PATH] [--workdir=DIR]
//              [--keep]
//
// --poll is tolvane's poll_interval_seconds (the pass); the agents' polls
// default to it. Printed at the end, for the measured window after the
// warm-up: addresses finished per minute beside the ideal (the ratio counts
// the verdicts other than partial: a partial one is an address whose window
// ran out before every site probed it), the share of partial ones, tolvane's CPU
// (user + system, from /proc of its process) per address, the p99 of the
// agent and prober routes (client-side wall time, connect included), the
// passes that overran their interval (tolvane's own WARN lines), the load
// average, and a Markdown row for the README.
//
// The ideal is the pace of the road of one address with no waiting for
// tolvane: a claim at a pass; pellick's poll after the settle delay; its
// egress run (egress checks × T); each site's poll after checking began
// and its ingress run (ingress checks × T); the first pass after the last of
// those aggregates and frees the validator, and the pass after that claims
// again. Each poll delay is uniform over its period, so the cycle is
//   C = P_pass × (1 + ceil(R / P_pass)),
//   R = settle + U(P_agent) + max(E×T, max over sites U(P_prober) + I×T),
// averaged by sampling; ideal = V × 60 / E[C] a minute. A site probes its
// addresses one after another, so with T > 0 the ideal is also at most
// 60 / (I × T) a minute (every address needs every site).
#include <curl/curl.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/flags.h"
#include "internal/platform/context.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/platform/tick_wait.h"
#include "internal/platform/timetext.h"
#include "internal/wire/agent_bodies.h"
#include "internal/wire/prober_bodies.h"

#ifndef HALVORN_TOLVANE_PATH
#define HALVORN_TOLVANE_PATH "tolvane"
#endif

namespace bench {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using platform::ContextPtr;

constexpr const char* kAdminToken = "loop-bench-admin-token";
constexpr const char* kAgentToken = "loop-bench-agent-token";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "loop_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Flags {
  std::string tolvane = HALVORN_TOLVANE_PATH;
  std::string workdir;
  bool keep = false;
  int validators = 10;
  double check_seconds = 0;
  int poll = 5;
  int agent_poll = 0;   // 0: poll
  int prober_poll = 0;  // 0: agent poll
  int duration = 120;
  int warmup = -1;  // -1: from the ideal cycle
  int sites = 2;
  int egress_checks = 1;
  int ingress_checks = 1;
  int settle = 0;
  int window = 120;
  int addresses = 0;  // 0: 2V + 20
};

int intFlag(const std::string& v, const char* name, int lo, int hi) {
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || n < lo || n > hi) die(fmt::format("--{} must be a whole number in [{}, {}]", name, lo, hi));
  return static_cast<int>(n);
}

Flags parseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; i++) {
    const std::string_view a = argv[i];
    std::string v;
    if (takeFlag(a, "--tolvane", &v)) f.tolvane = v;
    else if (takeFlag(a, "--workdir", &v)) f.workdir = v;
    else if (takeFlag(a, "--keep", nullptr)) f.keep = true;
    else if (takeFlag(a, "--validators", &v)) f.validators = intFlag(v, "validators", 1, 60000);
    else if (takeFlag(a, "--check-seconds", &v)) {
      char* end = nullptr;
      f.check_seconds = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || !(f.check_seconds >= 0) || f.check_seconds > 600) {
        die("--check-seconds must be a number in [0, 600]");
      }
    } else if (takeFlag(a, "--poll", &v)) f.poll = intFlag(v, "poll", 1, 3600);
    else if (takeFlag(a, "--agent-poll", &v)) f.agent_poll = intFlag(v, "agent-poll", 1, 3600);
    else if (takeFlag(a, "--prober-poll", &v)) f.prober_poll = intFlag(v, "prober-poll", 1, 3600);
    else if (takeFlag(a, "--duration", &v)) f.duration = intFlag(v, "duration", 10, 86400);
    else if (takeFlag(a, "--warmup", &v)) f.warmup = intFlag(v, "warmup", 0, 86400);
    else if (takeFlag(a, "--sites", &v)) f.sites = intFlag(v, "sites", 0, 200);
    else if (takeFlag(a, "--egress-checks", &v)) f.egress_checks = intFlag(v, "egress-checks", 0, 100);
    else if (takeFlag(a, "--ingress-checks", &v)) f.ingress_checks = intFlag(v, "ingress-checks", 1, 100);
    else if (takeFlag(a, "--settle", &v)) f.settle = intFlag(v, "settle", 0, 119);
    else if (takeFlag(a, "--window", &v)) f.window = intFlag(v, "window", 1, 604800);
    else if (takeFlag(a, "--addresses", &v)) f.addresses = intFlag(v, "addresses", 1, 120000);
    else die(fmt::format("unknown flag {}", a));
  }
  if (f.agent_poll == 0) f.agent_poll = f.poll;
  if (f.prober_poll == 0) f.prober_poll = f.agent_poll;
  if (f.addresses == 0) f.addresses = 2 * f.validators + 20;
  return f;
}

// ---- The ideal ------------------------------------------------------------------------------

// E[C] of the road of one address (see the top of the file), by sampling.
double idealCycleSeconds(const Flags& f) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double pass = f.poll;
  const double egress = f.egress_checks * f.check_seconds;
  const double ingress = f.ingress_checks * f.check_seconds;
  constexpr int kSamples = 400000;
  double sum = 0;
  for (int i = 0; i < kSamples; i++) {
    double sites = f.sites > 0 ? 0.0 : -1.0;
    for (int s = 0; s < f.sites; s++) sites = std::max(sites, u(rng) * f.prober_poll + ingress);
    const double r = f.settle + u(rng) * f.agent_poll + std::max(egress, sites);
    sum += pass * (1.0 + std::ceil(r / pass));
  }
  return sum / kSamples;
}

// ---- Requests ---------------------------------------------------------------------------------

// Client-side wall times of the agent and prober routes, in the measured
// window only.
class Stats {
 public:
  void SetRecording(bool on) { recording_.store(on); }
  bool Recording() const { return recording_.load(); }
  void Add(const std::string& route, double ms, bool failed) {
    if (!recording_.load()) return;
    std::lock_guard lk(mu_);
    auto& r = routes_[route];
    r.ms.push_back(ms);
    if (failed) r.failed++;
    // The slowest ones with when they began, to be found in tolvane's log.
    const auto began = std::chrono::system_clock::now() - std::chrono::duration<double, std::milli>(ms);
    slowest_.push_back({ms, std::chrono::time_point_cast<std::chrono::milliseconds>(began), route});
    std::sort(slowest_.begin(), slowest_.end(), [](const Slow& a, const Slow& b) { return a.ms > b.ms; });
    if (slowest_.size() > kSlowest) slowest_.pop_back();
  }
  struct Route {
    std::vector<double> ms;
    int64_t failed = 0;
  };
  struct Slow {
    double ms = 0;
    std::chrono::sys_time<std::chrono::milliseconds> began;
    std::string route;
  };
  std::map<std::string, Route> Take() {
    std::lock_guard lk(mu_);
    return routes_;
  }
  std::vector<Slow> Slowest() {
    std::lock_guard lk(mu_);
    return slowest_;
  }

 private:
  static constexpr size_t kSlowest = 8;
  std::atomic<bool> recording_{false};
  std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<Slow> slowest_;
};

struct Reply {
  long status = 0;
  std::string body;
  bool ok = false;  // a reply came
  std::string err;
};

size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  static_cast<std::string*>(user)->append(data, size * nmemb);
  return size * nmemb;
}

// One thread's HTTP client, as the agents' client sends: HTTP/1.1, no
// proxy, no "Expect", GETs on a kept-alive connection and every other
// method on a connection of its own that is closed after it. Bound to the
// agent's own loopback address.
class Client {
 public:
  Client(std::string base, std::string local_addr, std::string token, long timeout_ms, Stats* stats)
      : base_(std::move(base)),
        iface_("host!" + std::move(local_addr)),
        token_(std::move(token)),
        timeout_ms_(timeout_ms),
        stats_(stats),
        easy_(curl_easy_init()) {
    if (!easy_) die("curl_easy_init failed");
  }
  ~Client() { curl_easy_cleanup(easy_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // `route` names the request in the figures; an empty one is not counted.
  Reply Do(const char* method, const std::string& path, const std::optional<nlohmann::ordered_json>& body,
           const std::string& route) {
    const bool post = std::string_view(method) != "GET";
    std::string payload;
    if (body) payload = platform::DumpJSON(*body);
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Expect:");
    if (!token_.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token_).c_str());
    if (body) {
      headers = curl_slist_append(headers, "Content-Type: application/json");
    } else if (post) {
      headers = curl_slist_append(headers, "Content-Type:");
    }
    Reply reply;
    const std::string url = base_ + path;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_INTERFACE, iface_.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, timeout_ms_);
    curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, post ? 1L : 0L);
    curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, post ? 1L : 0L);
    if (post) {
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, payload.data());
    } else {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    }
    const auto began = SteadyClock::now();
    const CURLcode rc = curl_easy_perform(easy_);
    const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - began).count();
    curl_slist_free_all(headers);
    if (rc == CURLE_OK) {
      reply.ok = true;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &reply.status);
    } else {
      reply.err = curl_easy_strerror(rc);
    }
    if (!route.empty() && stats_) stats_->Add(route, ms, !reply.ok || reply.status >= 300);
    return reply;
  }

 private:
  const std::string base_;
  const std::string iface_;
  const std::string token_;
  const long timeout_ms_;
  Stats* stats_;
  CURL* easy_;
};

platform::Duration seconds(double s) {
  return std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(s));
}

std::string validatorID(int i) { return fmt::format("loop-v{:05d}", i + 1); }
std::string validatorAddr(int i) { return fmt::format("127.1.{}.{}", (i / 250) % 256, i % 250 + 1); }
std::string poolAddress(int i) { return fmt::format("198.{}.{}.{}", 18 + i / (256 * 254), (i / 254) % 256, i % 254 + 1); }
std::string siteID(int k) { return fmt::format("loop-site-{}", k + 1); }
std::string siteAddr(int k) { return fmt::format("127.2.0.{}", k + 1); }
std::string egressTarget(int i) { return fmt::format("https://198.51.100.{}/", i % 254 + 1); }

// ---- pellick ------------------------------------------------------------------------------

// A registration posted until tolvane takes it, waiting 3 s after the first
// failure and twice as long after each further one, at most 30 s, as both
// agents do. False when the context ended first.
bool registerWithRetry(const ContextPtr& ctx, Client& c, const std::string& path, const nlohmann::ordered_json& body,
                       const std::string& route) {
  platform::Duration wait = 3s;
  for (;;) {
    auto r = c.Do("POST", path, body, route);
    if (r.ok && r.status < 300) return true;
    if (wait == 3s) std::fprintf(stderr, "%s: %ld %s%s\n", route.c_str(), r.status, r.err.c_str(), r.body.c_str());
    if (!platform::Sleep(ctx, wait)) return false;
    wait = std::min<platform::Duration>(wait * 2, 30s);
  }
}

// The one thread a simulated agent is driven from, started after an offset.
class SimThread {
 public:
  virtual ~SimThread() = default;
  void Start(const ContextPtr& ctx, platform::Duration offset) {
    thread_ = std::thread([this, ctx, offset] {
      if (platform::Sleep(ctx, offset)) run(ctx);
    });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 protected:
  virtual void run(const ContextPtr& ctx) = 0;

 private:
  std::thread thread_;
};

// One simulated pellick: registration with retries, the heartbeat thread,
// the poll with the self-check and the egress run, as agentcore::Agent
// makes them when everything tolvane is sent goes through.
class SimAgent : public SimThread {
 public:
  SimAgent(const Flags& f, int index, const std::string& base, Stats* stats)
      : f_(f), id_(validatorID(index)), addr_(validatorAddr(index)), base_(base), stats_(stats) {}

 private:
  std::string path(std::string_view route) const { return fmt::format("/api/v1/agents/{}/{}", id_, route); }
  // pellick's client time-out: https_timeout_seconds (10) + 5 s.
  std::unique_ptr<Client> client() const { return std::make_unique<Client>(base_, addr_, kAgentToken, 15000, stats_); }

  void run(const ContextPtr& ctx) override {
    auto c = client();
    const wire::AgentRegistration reg{id_, "sim-" + id_, "dev"};
    if (!registerWithRetry(ctx, *c, "/api/v1/agents/register", wire::Encode(reg), "agents/register")) return;
    std::thread heartbeat([this, ctx] {
      auto hc = client();
      auto beat = [&] {
        const wire::Heartbeat body{busy_.load() ? "checking" : "idle", ""};
        hc->Do("POST", path("heartbeat"), wire::Encode(body), "agents/heartbeat");
      };
      beat();
      platform::TickWait tick(platform::RealClock(), seconds(f_.agent_poll));
      while (tick.Wait(ctx)) beat();
    });
    pollOnce(ctx, *c);
    {
      platform::TickWait tick(platform::RealClock(), seconds(f_.agent_poll));
      while (tick.Wait(ctx)) pollOnce(ctx, *c);
    }
    heartbeat.join();
  }

  void pollOnce(const ContextPtr& ctx, Client& c) {
    auto r = c.Do("GET", path("assignment"), std::nullopt, "agents/assignment");
    if (!r.ok || r.status >= 300) return;
    if (r.status == 204) {
      last_id_ = 0;
      last_attempt_ = 0;
      return;
    }
    wire::AgentAssignment a;
    auto parsed = platform::ParseJSON(r.body);
    if (!parsed || !wire::Decode(*parsed, a)) return;
    if (a.IPID == last_id_ && a.Attempt == last_attempt_ && a.Phase == "checking") return;
    busy_.store(true);
    if (a.Phase == "awaiting_self_check") {
      postEvent(c, a, "config_received", "");
      const wire::SelfCheckReport report{a.IPID, a.IPAddress, true, "matched (ip_echo)", wire::KnownAttempt(a.Attempt)};
      auto sr = c.Do("POST", path("self-check"), wire::Encode(report), "agents/self-check");
      if (sr.ok && sr.status < 300) {
        postEvent(c, a, "self_check_result", R"({"success":true})");
        runChecks(ctx, c, a);
      }
    } else if (a.Phase == "checking") {
      runChecks(ctx, c, a);
    }
    busy_.store(false);
  }

  void postEvent(Client& c, const wire::AgentAssignment& a, const std::string& type, const std::string& payload) {
    const wire::AgentEvent body{type, a.IPID, wire::KnownAttempt(a.Attempt), payload};
    c.Do("POST", path("events"), wire::Encode(body), "agents/events");
  }

  void postResults(Client& c, std::vector<wire::EgressResult> results) {
    const wire::EgressResults body{std::move(results), {}};
    c.Do("POST", path("results"), wire::Encode(body), "agents/results");
  }

  // The egress run: the checks one after another, the flusher posting what
  // came in at every results_flush_seconds (5), then the rest and the
  // completion.
  void runChecks(const ContextPtr& ctx, Client& c, const wire::AgentAssignment& a) {
    std::mutex mu;
    std::vector<wire::EgressResult> batch;
    platform::TickWait flushTick(platform::RealClock(), 5s);
    std::thread flusher([&] {
      auto fc = client();
      while (flushTick.Wait(ctx)) {
        std::vector<wire::EgressResult> due;
        {
          std::lock_guard lk(mu);
          due.swap(batch);
        }
        if (!due.empty()) postResults(*fc, std::move(due));
      }
    });
    for (const auto& entry : a.Checks) {
      for (const auto& target : entry.Targets) {
        if (!platform::Sleep(ctx, seconds(f_.check_seconds))) break;
        wire::EgressResult res{a.IPID,
                               wire::KnownAttempt(a.Attempt),
                               entry.Type,
                               target,
                               true,
                               static_cast<int64_t>(f_.check_seconds * 1000),
                               "ok",
                               platform::FormatTimeText(platform::RealClock().Now())};
        std::lock_guard lk(mu);
        batch.push_back(std::move(res));
      }
    }
    flushTick.Stop();
    flusher.join();
    if (!batch.empty()) postResults(c, std::move(batch));
    const wire::AgentCompletion done{a.IPID, wire::KnownAttempt(a.Attempt)};
    c.Do("POST", path("complete"), wire::Encode(done), "agents/complete");
    last_id_ = a.IPID;
    last_attempt_ = a.Attempt;
  }

  const Flags& f_;
  const std::string id_;
  const std::string addr_;
  const std::string base_;
  Stats* stats_;
  std::atomic<bool> busy_{false};
  int64_t last_id_ = 0;       // poll thread only
  int64_t last_attempt_ = 0;  // poll thread only
};

// ---- prober -------------------------------------------------------------------------------

// One simulated prober, as probercore::Prober polls: a heartbeat, the list,
// then every address in order (another heartbeat before an address once a
// poll interval has passed since the last), each address's checks one
// after another and one results post with the last result complete.
class SimProber : public SimThread {
 public:
  SimProber(const Flags& f, int index, const std::string& base, Stats* stats)
      : f_(f), id_(siteID(index)), addr_(siteAddr(index)), base_(base), stats_(stats) {}

 private:
  std::string path(std::string_view route) const { return fmt::format("/api/v1/probers/{}/{}", id_, route); }

  void run(const ContextPtr& ctx) override {
    // prober's client time-out: tcp_timeout_seconds (5) + 5 s.
    Client c(base_, addr_, kAgentToken, 10000, stats_);
    const wire::ProberRegistration reg{id_, "sim-" + id_};
    if (!registerWithRetry(ctx, c, "/api/v1/probers/register", wire::Encode(reg), "probers/register")) return;
    pollOnce(ctx, c);
    platform::TickWait tick(platform::RealClock(), seconds(f_.prober_poll));
    while (tick.Wait(ctx)) pollOnce(ctx, c);
  }

  bool heartbeat(Client& c) {
    auto r = c.Do("POST", path("heartbeat"), std::nullopt, "probers/heartbeat");
    return r.ok && r.status < 300;
  }

  void pollOnce(const ContextPtr& ctx, Client& c) {
    auto last_hb = SteadyClock::now();
    if (!heartbeat(c)) return;
    auto r = c.Do("GET", path("assignments"), std::nullopt, "probers/assignments");
    if (!r.ok || r.status >= 300) return;
    std::vector<wire::ProberAssignment> list;
    auto parsed = platform::ParseJSON(r.body);
    if (!parsed || !wire::Decode(*parsed, list)) return;
    for (size_t i = 0; i < list.size(); i++) {
      if (ctx->Done()) return;
      if (i > 0 && SteadyClock::now() - last_hb >= std::chrono::seconds(f_.prober_poll)) {
        last_hb = SteadyClock::now();
        heartbeat(c);
      }
      probeOne(ctx, c, list[i]);
    }
  }

  void probeOne(const ContextPtr& ctx, Client& c, const wire::ProberAssignment& a) {
    std::vector<std::string> types;
    for (int64_t port : a.Ports) types.push_back(fmt::format("tcp-{}", port));
    if (a.ICMP) types.push_back("icmp");
    wire::IngressResults body;
    body.Results.emplace();
    for (const auto& type : types) {
      if (!platform::Sleep(ctx, seconds(f_.check_seconds))) return;
      body.Results->push_back({a.IPID, wire::KnownAttempt(a.Attempt), a.IPAddress, type, true,
                               static_cast<int64_t>(f_.check_seconds * 1000), "ok",
                               platform::FormatTimeText(platform::RealClock().Now()), false});
    }
    if (body.Results->empty()) {
      body.Results.reset();
    } else {
      body.Results->back().Complete = true;
    }
    c.Do("POST", path("results"), wire::Encode(body), "probers/results");
  }

  const Flags& f_;
  const std::string id_;
  const std::string addr_;
  const std::string base_;
  Stats* stats_;
};

// ---- tolvane ------------------------------------------------------------------------------

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind a free port");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string configYAML(const Flags& f, int port, const std::string& dir) {
  std::string y;
  y += fmt::format("server:\n  listen_addr: \"127.0.0.1:{}\"\n", port);
  y += fmt::format("database:\n  path: {}/tolvane.db\n", dir);
  y += "openstack:\n  mode: mock\n";
  y += fmt::format("orchestrator:\n  poll_interval_seconds: {}\n  checking_window_seconds: {}\n", f.poll, f.window);
  // tolvane takes no lease shorter than the window and two passes: the
  // default (180 s) unless a longer window needs more.
  if (const int64_t lease = int64_t{f.window} + 2 * int64_t{f.poll}; lease > 180) {
    y += fmt::format("  lease_ttl_seconds: {}\n", lease);
  }
  if (f.settle > 0) y += fmt::format("  fip_settle_seconds: {}\n", f.settle);
  y += "validators:\n";
  for (int i = 0; i < f.validators; i++) {
    y += fmt::format("  - validator_id: {}\n    os_port_id: port-{}\n", validatorID(i), validatorID(i));
  }
  if (f.sites > 0) {
    y += "sites:\n";
    for (int k = 0; k < f.sites; k++) y += fmt::format("  - site_id: {}\n    index: {}\n", siteID(k), k + 1);
  }
  y += "check_types:\n  - name: https\n    enabled: true\n    targets: [web]\n";
  y += "  - name: icmp\n    enabled: false\n    targets: [web]\n";
  y += "targets:\n  web:\n";
  for (int i = 0; i < std::max(f.egress_checks, 1); i++) y += fmt::format("    - {}\n", egressTarget(i));
  // ICMP and one TCP port per further ingress check (no 22 or 443: those
  // would add an SSH or a TLS check).
  y += "inbound_checks:\n  ports: [";
  for (int i = 1; i < f.ingress_checks; i++) y += fmt::format("{}{}", i > 1 ? ", " : "", 8000 + i);
  y += "]\n  icmp: true\n";
  y += "ip_addresses:\n";
  for (int i = 0; i < f.addresses; i++) y += fmt::format("  - {}\n", poolAddress(i));
  return y;
}

// The lines of tolvane's output, kept in a file; the pass lines are read
// as they come.
class TolvaneLog {
 public:
  explicit TolvaneLog(const std::string& path) : out_(path) {}
  void Chunk(std::string_view chunk) {
    std::lock_guard lk(mu_);
    out_ << chunk;
    pending_ += chunk;
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      line(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
  }
  void SetRecording(bool on) {
    std::lock_guard lk(mu_);
    recording_ = on;
  }
  bool SawListening() {
    std::lock_guard lk(mu_);
    return listening_;
  }
  std::string ListenAddr() {
    std::lock_guard lk(mu_);
    return listen_addr_;
  }
  struct Counts {
    int64_t overran = 0;        // passes longer than their interval
    double longest = 0;         // seconds
    int64_t repaired = 0;       // "repaired validators" lines
    int64_t errors = 0;         // ERROR lines
    std::map<std::string, int64_t> warns;  // WARN messages
    std::string last_overrun;              // the last overrun line with the steps
  };
  Counts Take() {
    std::lock_guard lk(mu_);
    return counts_;
  }

 private:
  static std::string field(const std::string& l, const std::string& key) {
    const std::string k = " " + key + "=";
    size_t at = l.find(k);
    if (at == std::string::npos) return "";
    at += k.size();
    if (at < l.size() && l[at] == '"') {
      size_t end = l.find('"', at + 1);
      return l.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    }
    return l.substr(at, l.find(' ', at) - at);
  }
  // A compact duration ("1m2.5s", "250ms") in seconds.
  static double durationSeconds(const std::string& d) {
    double total = 0;
    size_t i = 0;
    while (i < d.size()) {
      size_t j = i;
      while (j < d.size() && (std::isdigit(static_cast<unsigned char>(d[j])) || d[j] == '.')) j++;
      const double n = std::atof(d.substr(i, j - i).c_str());
      size_t k = j;
      while (k < d.size() && !std::isdigit(static_cast<unsigned char>(d[k]))) k++;
      const std::string unit = d.substr(j, k - j);
      if (unit == "h") total += n * 3600;
      else if (unit == "m") total += n * 60;
      else if (unit == "s") total += n;
      else if (unit == "ms") total += n / 1e3;
      else if (unit == "µs" || unit == "us") total += n / 1e6;
      else if (unit == "ns") total += n / 1e9;
      if (k == i) break;
      i = k;
    }
    return total;
  }
  void line(const std::string& l) {
    const std::string msg = field(l, "msg");
    if (msg == "listening") {
      listening_ = true;
      listen_addr_ = field(l, "addr");
    }
    if (!recording_) return;
    const std::string level = field(l, "level");
    if (level == "ERROR") counts_.errors++;
    if (level == "WARN") counts_.warns[msg]++;
    // The first overrun of a spell, the summaries while it lasts and its end
    // (which counts the overruns not told yet).
    if (msg.starts_with("orchestrator pass") &&
        (msg.find("longer than") != std::string::npos || msg == "orchestrator passes within their interval again")) {
      const std::string n = field(l, "passes");
      counts_.overran += n.empty() ? 1 : std::atoll(n.c_str());
      const std::string longest = field(l, "longest");
      counts_.longest = std::max(counts_.longest, durationSeconds(longest.empty() ? field(l, "took") : longest));
      if (!field(l, "claims").empty()) counts_.last_overrun = l.substr(l.find(" msg="));
    }
    if (msg == "repaired validators that disagreed with the queue") counts_.repaired += std::atoll(field(l, "count").c_str());
  }

  std::mutex mu_;
  std::ofstream out_;
  std::string pending_;
  bool recording_ = false;
  bool listening_ = false;
  std::string listen_addr_;
  Counts counts_;
};

// utime + stime of the process, in seconds.
double processCPUSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < s.size()) {
    size_t sp = s.find(' ', at);
    fields.push_back(s.substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  // After the name: state is field 3, utime 14, stime 15.
  if (fields.size() < 13) return 0;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ticks;
}

// Whether the child has ended (a zombie not yet waited for).
bool processEnded(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = s.rfind(')');
  return close == std::string::npos || (close + 2 < s.size() && (s[close + 2] == 'Z' || s[close + 2] == 'X'));
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  return fmt::format("{:.1f} {:.1f} {:.1f}", a, b, c);
}

// A text member of a JSON object; "" when it is absent or not a text.
std::string text(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// ---- The operator -------------------------------------------------------------------------

// Once a second: every finished address is noted (by tolvane's finishing
// time) and queued again. Every few seconds: the queue's counts and the
// sites' states.
class Operator {
 public:
  Operator(const std::string& base, Stats* stats) : c_(base, "127.3.0.1", kAdminToken, 60000, nullptr) { (void)stats; }

  void Start(const ContextPtr& ctx) {
    thread_ = std::thread([this, ctx] { run(ctx); });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Counted from now: finished rows whose finishing time lies in [from, to].
  void SetWindow(platform::WallTime from, platform::WallTime to) {
    std::lock_guard lk(mu_);
    from_ = from;
    to_ = to;
  }
  struct Counts {
    int64_t finished = 0;
    std::map<std::string, int64_t> verdicts;
    int64_t min_queued = -1;
    int64_t site_unreachable = 0;       // a site seen unreachable (samples)
    int64_t validators_unreachable = 0;  // most seen unreachable at once
    int64_t resubmitted = 0;
  };
  Counts Take() {
    std::lock_guard lk(mu_);
    return counts_;
  }

 private:
  bool inWindow(platform::WallTime t) {
    std::lock_guard lk(mu_);
    return from_ && t >= *from_ && t <= *to_;
  }

  void run(const ContextPtr& ctx) {
    platform::TickWait tick(platform::RealClock(), 1s);
    int64_t n = 0;
    while (tick.Wait(ctx)) {
      requeueFinished();
      if (n % 3 == 0) sample(n % 15 == 0);
      n++;
    }
  }

  void requeueFinished() {
    std::vector<std::string> again;
    for (int64_t offset = 0;; offset += 1000) {
      auto r = c_.Do("GET", fmt::format("/api/v1/admin/ips?state=done,failed,occupied&limit=1000&offset={}", offset),
                     std::nullopt, "");
      if (!r.ok || r.status != 200) return;
      auto page = platform::ParseJSON(r.body);
      if (!page || !page->contains("items")) return;
      const auto& items = (*page)["items"];
      for (const auto& it : items) {
        again.push_back(text(it, "IPAddress"));
        const std::string at = text(it, "AggregatedAt");
        auto t = at.empty() ? platform::Result<platform::WallTime>(platform::RealClock().Now()) : platform::ParseTimeText(at);
        if (t && inWindow(*t)) {
          std::lock_guard lk(mu_);
          counts_.finished++;
          counts_.verdicts[text(it, "OverallResult")]++;
        }
      }
      if (items.size() < 1000) break;
    }
    if (again.empty()) return;
    nlohmann::ordered_json body;
    body["addresses"] = again;
    auto r = c_.Do("POST", "/api/v1/admin/ips", body, "");
    if (r.ok && r.status < 300) {
      std::lock_guard lk(mu_);
      counts_.resubmitted += static_cast<int64_t>(again.size());
    }
  }

  void sample(bool validators) {
    const bool counting = inWindow(platform::RealClock().Now());
    if (auto r = c_.Do("GET", "/api/v1/admin/status", std::nullopt, ""); r.ok && r.status == 200 && counting) {
      auto s = platform::ParseJSON(r.body);
      if (s) {
        int64_t queued = 0;
        if (s->contains("ips_by_state") && (*s)["ips_by_state"].contains("queued")) {
          queued = (*s)["ips_by_state"]["queued"].get<int64_t>();
        }
        std::lock_guard lk(mu_);
        counts_.min_queued = counts_.min_queued < 0 ? queued : std::min(counts_.min_queued, queued);
      }
    }
    if (auto r = c_.Do("GET", "/api/v1/admin/config/sites", std::nullopt, ""); r.ok && r.status == 200 && counting) {
      auto s = platform::ParseJSON(r.body);
      if (s && s->is_array()) {
        for (const auto& site : *s) {
          if (text(site, "state") == "unreachable" || text(site, "State") == "unreachable") {
            std::lock_guard lk(mu_);
            counts_.site_unreachable++;
          }
        }
      }
    }
    if (!validators) return;
    if (auto r = c_.Do("GET", "/api/v1/admin/validators", std::nullopt, ""); r.ok && r.status == 200 && counting) {
      auto s = platform::ParseJSON(r.body);
      if (s && s->is_array()) {
        int64_t n = 0;
        for (const auto& v : *s) n += text(v, "State") == "unreachable" ? 1 : 0;
        std::lock_guard lk(mu_);
        counts_.validators_unreachable = std::max(counts_.validators_unreachable, n);
      }
    }
  }

  Client c_;
  std::thread thread_;
  std::mutex mu_;
  std::optional<platform::WallTime> from_, to_;
  Counts counts_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t at = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(at, v.size() - 1)];
}

std::string msText(double ms) {
  if (ms >= 1000) return fmt::format("{:.1f} s", ms / 1000);
  if (ms >= 10) return fmt::format("{:.0f} ms", ms);
  return fmt::format("{:.1f} ms", ms);
}

int run(int argc, char** argv) {
  const Flags f = parseFlags(argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  platform::RaiseOpenFileLimit();
  ::signal(SIGPIPE, SIG_IGN);

  const double cycle = idealCycleSeconds(f);
  double ideal = f.validators * 60.0 / cycle;
  const bool prober_bound = f.check_seconds > 0 && f.sites > 0;
  if (prober_bound) ideal = std::min(ideal, 60.0 / (f.ingress_checks * f.check_seconds));
  // The warm-up: three cycles, at least 30 s; with slow checks also until
  // the addresses the sites cannot reach in time run out of their window,
  // after which the share of partial verdicts is steady.
  double settle_in = std::max(30.0, 3 * cycle);
  if (prober_bound) {
    settle_in = std::max(settle_in, std::min<double>(f.window, f.validators * f.ingress_checks * f.check_seconds) + cycle);
  }
  const int warmup = f.warmup >= 0 ? f.warmup : static_cast<int>(std::ceil(settle_in));

  std::string dir = f.workdir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/loop-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp");
    dir = tmpl;
  }
  std::filesystem::create_directories(dir);
  const int port = freePort();
  const std::string cfg_path = dir + "/tolvane.yaml";
  {
    std::ofstream out(cfg_path);
    out << configYAML(f, port, dir);
  }
  const std::string base = fmt::format("http://127.0.0.1:{}", port);

  TolvaneLog tlog(dir + "/tolvane.log");
  std::vector<std::string> env = platform::ToolEnvironment();
  env.push_back(fmt::format("TOLVANE_ADMIN_TOKEN={}", kAdminToken));
  env.push_back(fmt::format("TOLVANE_AGENT_TOKEN={}", kAgentToken));
  auto proc = platform::Process::Start(f.tolvane, {"--config=" + cfg_path},
                                       [&tlog](std::string_view chunk) { tlog.Chunk(chunk); }, env);
  if (!proc) die("start tolvane: " + proc.error().text());
  const pid_t pid = (*proc)->Pid();
  {
    const auto until = SteadyClock::now() + 120s;
    while (!tlog.SawListening()) {
      if (SteadyClock::now() > until) die("tolvane did not listen within 120 s; see " + dir + "/tolvane.log");
      if (processEnded(pid)) {
        die(fmt::format("tolvane ended before it listened ({}); run it as {} --config={} to see why",
                        (*proc)->Wait().Text(), f.tolvane, cfg_path));
      }
      std::this_thread::sleep_for(50ms);
    }
    if (tlog.ListenAddr() != fmt::format("127.0.0.1:{}", port)) {
      (*proc)->Kill();
      die("tolvane listens on " + tlog.ListenAddr() + ", not on the configured address; see " + dir + "/tolvane.log");
    }
  }
  std::fprintf(stderr, "tolvane pid %d on %s; work dir %s; ideal cycle %.2f s; warm-up %d s, measuring %d s\n", pid,
               base.c_str(), dir.c_str(), cycle, warmup, f.duration);

  Stats stats;
  ContextPtr ctx = platform::Context::WithCancel(platform::Context::Background());
  std::vector<std::unique_ptr<SimAgent>> agents;
  std::vector<std::unique_ptr<SimProber>> probers;
  for (int i = 0; i < f.validators; i++) {
    agents.push_back(std::make_unique<SimAgent>(f, i, base, &stats));
    // Spread over one poll period, as machines started at other times are.
    agents.back()->Start(ctx, seconds(f.agent_poll * static_cast<double>(i) / f.validators));
  }
  for (int k = 0; k < f.sites; k++) {
    probers.push_back(std::make_unique<SimProber>(f, k, base, &stats));
    probers.back()->Start(ctx, seconds(f.prober_poll * (0.5 + k) / f.sites));
  }
  Operator op(base, &stats);
  op.Start(ctx);

  std::this_thread::sleep_for(std::chrono::seconds(warmup));
  const platform::WallTime from = platform::RealClock().Now();
  const platform::WallTime to = from + std::chrono::seconds(f.duration);
  op.SetWindow(from, to);
  const std::string load_before = loadAverage();
  const double cpu0 = processCPUSeconds(pid);
  stats.SetRecording(true);
  tlog.SetRecording(true);
  std::this_thread::sleep_for(std::chrono::seconds(f.duration));
  const double cpu1 = processCPUSeconds(pid);
  stats.SetRecording(false);
  tlog.SetRecording(false);
  const std::string load_after = loadAverage();
  // The rows finished at the window's end are listed within the next
  // seconds.
  std::this_thread::sleep_for(3s);

  ctx->Cancel();
  for (auto& a : agents) a->Join();
  for (auto& p : probers) p->Join();
  op.Join();
  ::kill(pid, SIGTERM);
  std::thread killer([&] {
    for (int i = 0; i < 150 && ::kill(pid, 0) == 0; i++) std::this_thread::sleep_for(100ms);
    (*proc)->Kill();
  });
  const platform::ExitStatus exit = (*proc)->Wait();
  killer.join();

  const Operator::Counts oc = op.Take();
  const TolvaneLog::Counts lc = tlog.Take();
  const auto routes = stats.Take();
  const double minutes = f.duration / 60.0;
  const double per_minute = oc.finished / minutes;
  // Addresses whose checking window ran out before every site probed them
  // end partial: they are finished, but not at the pace of a full check,
  // so the ratio counts the others only.
  const auto partial_it = oc.verdicts.find("partial");
  const int64_t partial = partial_it == oc.verdicts.end() ? 0 : partial_it->second;
  const double full_ratio = ideal > 0 ? (oc.finished - partial) / minutes / ideal : 0.0;
  const double partial_share = oc.finished > 0 ? 100.0 * static_cast<double>(partial) / oc.finished : 0.0;
  const double cpu = cpu1 - cpu0;

  std::vector<double> all;
  std::printf("\n%-22s %8s %8s %10s %10s %10s\n", "route", "requests", "failed", "p50", "p99", "max");
  for (const auto& [name, r] : routes) {
    all.insert(all.end(), r.ms.begin(), r.ms.end());
    std::printf("%-22s %8zu %8lld %10s %10s %10s\n", name.c_str(), r.ms.size(), static_cast<long long>(r.failed),
                msText(percentile(r.ms, 0.5)).c_str(), msText(percentile(r.ms, 0.99)).c_str(),
                msText(percentile(r.ms, 1.0)).c_str());
  }
  const double p99 = percentile(all, 0.99);
  std::printf("\nslowest requests (began, UTC):\n");
  for (const auto& slow : stats.Slowest()) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(slow.began);
    std::printf("  %s.%03lld %-22s %s\n", fmt::format("{:%H:%M:%S}", secs).c_str(),
                static_cast<long long>((slow.began - secs).count()), slow.route.c_str(), msText(slow.ms).c_str());
  }
  std::string verdicts;
  for (const auto& [v, n] : oc.verdicts) verdicts += fmt::format("{}{}={}", verdicts.empty() ? "" : " ", v.empty() ? "none" : v, n);
  std::printf("\nV=%d T=%gs poll=%ds (agents %ds, probers %ds) sites=%d egress=%d ingress=%d settle=%ds window=%ds\n",
              f.validators, f.check_seconds, f.poll, f.agent_poll, f.prober_poll, f.sites, f.egress_checks,
              f.ingress_checks, f.settle, f.window);
  std::printf("finished %lld in %d s: %.1f a minute; ideal %.1f (cycle %.2f s%s); ratio %.2f (partial %.0f%% left out); "
              "verdicts: %s\n",
              static_cast<long long>(oc.finished), f.duration, per_minute, ideal, cycle,
              prober_bound ? fmt::format(", sites at most {:.1f}", 60.0 / (f.ingress_checks * f.check_seconds)).c_str() : "",
              full_ratio, partial_share, verdicts.c_str());
  std::printf("tolvane CPU %.1f s in the window (%.2f cores): %s per address\n", cpu, cpu / f.duration,
              oc.finished > 0 ? msText(cpu * 1000 / oc.finished).c_str() : "-");
  std::printf("p99 of the agent and prober routes %s over %zu requests\n", msText(p99).c_str(), all.size());
  std::printf("passes longer than their interval: %lld%s\n", static_cast<long long>(lc.overran),
              lc.overran > 0 ? fmt::format(", longest {:.2f} s", lc.longest).c_str() : "");
  std::printf("fewest queued %lld; sites seen unreachable %lld times; most validators unreachable at once %lld\n",
              static_cast<long long>(oc.min_queued), static_cast<long long>(oc.site_unreachable),
              static_cast<long long>(oc.validators_unreachable));
  std::printf("tolvane: %lld ERROR lines, repaired validators %lld; exit %s\n", static_cast<long long>(lc.errors),
              static_cast<long long>(lc.repaired), exit.Text().c_str());
  for (const auto& [msg, n] : lc.warns) std::printf("  WARN x%lld: %s\n", static_cast<long long>(n), msg.c_str());
  if (!lc.last_overrun.empty()) std::printf("  last overrun:%s\n", lc.last_overrun.c_str());
  std::printf("load average before / after: %s / %s\n", load_before.c_str(), load_after.c_str());
  std::printf("\n| %d | %g s | %d s | %.0f | %.0f | %.2f | %.0f%% | %s | %s | %s | %s |\n", f.validators,
              f.check_seconds, f.poll, per_minute, ideal, full_ratio, partial_share,
              oc.finished > 0 ? msText(cpu * 1000 / oc.finished).c_str() : "-", msText(p99).c_str(),
              lc.overran > 0 ? fmt::format("{:.1f} s", lc.longest).c_str() : fmt::format("< {} s", f.poll).c_str(),
              load_after.c_str());
  if (!f.keep && f.workdir.empty()) std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::run(argc, argv); }
