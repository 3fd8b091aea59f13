// The API benchmark: tolvane's admin and agent routes end to end over HTTP on
// 127.0.0.1 (the store, the engine on the in-memory cloud, the API and the
// HTTP server of tolvane, in this process), on copies of the two generated
// files of the store benchmark (bench_db.h; store_bench builds them). For
// each request: its wall time, the CPU time tolvane spent on it (the
// process's CPU less the client's and the memory sampler's threads), the
// size of the body, and how much the resident memory grew while it was
// answered (the client reads the body without keeping it).
//
//   api_bench [--db=PATH] [--runs-db=PATH] [--in-place] [benchmark flags]
//
// --db (else $HALVORN_BENCH_DB, else /tmp/halvorn-bench/store.db) and
// --runs-db (else runs.db beside it) must exist. Each is copied next to
// itself (".api") when a benchmark first needs it and the copy removed at
// the end, so the shared files stay as built; --in-place reads them
// themselves (only for benchmarks that do not write: the registry's). At the
// end a Markdown table of every figure is printed with its target.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_db.h"
#include "bench/flags.h"
#include "internal/config/tolvane.h"
#include "internal/db/db.h"
#include "internal/httpapi/server.h"
#include "internal/openstack/mock_client.h"
#include "internal/orchestrator/orchestrator.h"
#include "internal/platform/http_server.h"
#include "internal/platform/log.h"
#include "internal/platform/timetext.h"
#include "bench/bench_server.h"

namespace bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kAdminToken = "bench-admin-token";
constexpr const char* kAgentToken = "bench-agent-token";

std::string g_store_path;
std::string g_runs_path;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// ---- CPU and memory -----------------------------------------------------------

double cpuSeconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double processCPU() { return cpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }
double threadCPU() { return cpuSeconds(CLOCK_THREAD_CPUTIME_ID); }

int64_t residentBytes() {
  std::ifstream f("/proc/self/statm");
  int64_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Samples the resident memory every 2 ms while a request is answered and
// keeps the peak; its own CPU time is known, to be taken off the process's.
class MemorySampler {
 public:
  MemorySampler() {
    thread_ = std::thread([this] { run(); });
    pthread_getcpuclockid(thread_.native_handle(), &clock_);
  }
  ~MemorySampler() {
    stop_ = true;
    thread_.join();
  }
  void Begin() {
    // What earlier requests freed goes back to the system first, so that
    // the growth is this request's.
    malloc_trim(0);
    base_ = residentBytes();
    peak_ = base_.load();
    on_ = true;
  }
  // The growth over the resident memory at Begin.
  int64_t End() {
    on_ = false;
    peak_ = std::max<int64_t>(peak_, residentBytes());
    return peak_ - base_;
  }
  double CPU() const { return cpuSeconds(clock_); }

 private:
  void run() {
    while (!stop_) {
      if (on_) {
        const int64_t now = residentBytes();
        int64_t seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  std::thread thread_;
  clockid_t clock_{};
  std::atomic<bool> stop_{false};
  std::atomic<bool> on_{false};
  std::atomic<int64_t> base_{0};
  std::atomic<int64_t> peak_{0};
};

MemorySampler& sampler() {
  static MemorySampler s;
  return s;
}

// ---- The files ----------------------------------------------------------------

// Read the shared files themselves (--in-place): for benchmarks that only
// read, when profiling, say.
bool g_in_place = false;

// A copy of a shared file, made on first use and removed at the end.
class FileCopy {
 public:
  explicit FileCopy(const std::string* from) : from_(from) {}
  const std::string& Path() {
    if (g_in_place) return *from_;
    if (path_.empty()) {
      if (!std::filesystem::exists(*from_)) die(*from_ + " does not exist: build it with store_bench first");
      path_ = *from_ + ".api";
      Remove();
      const auto start = Clock::now();
      sqlite3 *src = nullptr, *dst = nullptr;
      if (sqlite3_open_v2(from_->c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
          sqlite3_open(path_.c_str(), &dst) != SQLITE_OK) {
        die("open " + *from_ + " to copy it");
      }
      sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
      if (!b || sqlite3_backup_step(b, -1) != SQLITE_DONE) die("copy " + *from_ + ": " + sqlite3_errmsg(dst));
      sqlite3_backup_finish(b);
      sqlite3_close(src);
      sqlite3_close(dst);
      std::fprintf(stderr, "copy %s made in %.1f s\n", path_.c_str(), since(start));
    }
    return path_;
  }
  void Remove() {
    if (path_.empty()) return;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix);
  }
  // A new copy, as the shared file is.
  const std::string& Renew() {
    Remove();
    path_.clear();
    return Path();
  }

 private:
  const std::string* from_;
  std::string path_;
};

FileCopy g_store_copy(&g_store_path);
FileCopy g_runs_copy(&g_runs_path);

// ---- tolvane in this process ----------------------------------------------------

// The store, the engine and the API over one file, served on 127.0.0.1. The
// orchestrator loop does not run: requests alone use the store.
class Tolvane {
 public:
  explicit Tolvane(const std::string& path) {
    db::OpenOptions opts;
    opts.keep_digests = false;  // no background work beside the requests
    opts.check_file = false;    // the generator's file; its check costs seconds an open
    auto opened = db::DB::Open(platform::Context::Background(), path, platform::RealClock(), opts);
    if (!opened) die("open " + path + ": " + opened.error().text());
    store_ = *opened;
    if (!store_->RegistryStatsReady() || !store_->RunDigestsReady()) {
      die(path + " lacks its derived tables: run store_bench on it first");
    }
    Restart();
  }
  ~Tolvane() {
    stop();
    (void)store_->Close();
  }

  // A new API and server over the same store: an empty cache of analyses.
  void Restart() {
    stop();
    auto mock = std::make_shared<openstack::MockClient>();
    orch_ = orchestrator::Orchestrator::New(store_, mock, DefaultTolvaneConfig("api_bench"), log_);
    api_ = httpapi::Server::New(store_, orch_, log_);
    api_->WithAuth(kAdminToken, kAgentToken);
    platform::HTTPServerOptions o;
    o.error_log = log_;
    o.admit = api_->Admitter();
    server_ = std::make_unique<platform::HTTPServer>(api_->Handler(), std::move(o));
    if (auto s = server_->Listen("127.0.0.1:0"); !s) die("listen: " + s.error().text());
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  int Port() const { return server_->Port(); }
  db::DB& Store() { return *store_; }

 private:
  void stop() {
    if (!server_) return;
    server_->Close();
    serving_.wait();
    server_.reset();
    orch_->Shutdown(5s);
  }

  std::shared_ptr<platform::Logger> log_ = std::make_shared<platform::Logger>(platform::Level::Warn);
  std::shared_ptr<db::DB> store_;
  std::shared_ptr<orchestrator::Orchestrator> orch_;
  std::shared_ptr<httpapi::Server> api_;
  std::unique_ptr<platform::HTTPServer> server_;
  std::future<platform::Status> serving_;
};

std::unique_ptr<Tolvane> g_store_api;
std::unique_ptr<Tolvane> g_runs_api;

Tolvane& storeAPI() {
  if (!g_store_api) g_store_api = std::make_unique<Tolvane>(g_store_copy.Path());
  return *g_store_api;
}
Tolvane& runsAPI() {
  if (!g_runs_api) g_runs_api = std::make_unique<Tolvane>(g_runs_copy.Path());
  return *g_runs_api;
}

// ---- The client -----------------------------------------------------------------

struct Reply {
  int status = 0;
  int64_t body_bytes = 0;
  std::string head;
  std::string start;  // the first bytes of the body, for error messages
};

// One kept-alive connection. A body is counted as it arrives, never kept.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) die("connect to tolvane");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    timeval tv{300, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Client() { ::close(fd_); }

  Reply Do(std::string_view method, std::string_view target, std::string_view token, std::string_view body = {}) {
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n", method, target,
                                  token);
    if (method == "POST") {
      req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
    }
    req += "\r\n";
    req += body;
    for (std::string_view rest = req; !rest.empty();) {
      const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) die("send to tolvane");
      rest.remove_prefix(static_cast<size_t>(n));
    }
    Reply r;
    r.head = line("\r\n\r\n");
    r.status = r.head.size() > 12 ? std::atoi(r.head.c_str() + 9) : 0;
    std::string lower = r.head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        const int64_t size = std::strtoll(line("\r\n").c_str(), nullptr, 16);
        if (size == 0) {
          while (line("\r\n") != "\r\n") {
          }
          break;
        }
        skip(size, r);
        line("\r\n");
      }
    } else if (size_t at = lower.find("content-length:"); at != std::string::npos) {
      skip(std::strtoll(lower.c_str() + at + 15, nullptr, 10), r);
    }
    return r;
  }

 private:
  // Fills the buffer; false at the end of the stream.
  bool fill() {
    if (pos_ < len_) return true;
    const ssize_t n = ::recv(fd_, buf_, sizeof(buf_), 0);
    if (n <= 0) return false;
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return true;
  }
  // Everything up to and including `end`.
  std::string line(std::string_view end) {
    std::string out;
    while (!out.ends_with(end)) {
      if (!fill()) die("tolvane closed the connection");
      out.push_back(buf_[pos_++]);
    }
    return out;
  }
  void skip(int64_t n, Reply& r) {
    r.body_bytes += n;
    while (n > 0) {
      if (!fill()) die("tolvane closed the connection mid-body");
      const size_t take = std::min(static_cast<size_t>(n), len_ - pos_);
      if (r.start.size() < 200) r.start.append(buf_ + pos_, std::min(take, 200 - r.start.size()));
      pos_ += take;
      n -= static_cast<int64_t>(take);
    }
  }

  int fd_ = -1;
  char buf_[1 << 16];
  size_t pos_ = 0, len_ = 0;
};

// ---- Measuring a request ----------------------------------------------------------

struct Figure {
  std::string name;
  double wall_ms = 0;  // mean
  double cpu_ms = 0;   // mean
  double cpu_max_ms = 0;
  double body_mb = 0;
  double rss_mb = 0;  // the largest growth
  std::optional<double> target_ms;
  bool memory_target = false;  // resident growth must stay under twice the body
};
std::vector<Figure> g_figures;

struct Sample {
  double wall_s = 0;
  double cpu_s = 0;
  int64_t rss = 0;
  Reply reply;
};

// One request, measured.
Sample measure(Client& c, std::string_view method, std::string_view target, std::string_view token,
               std::string_view body = {}) {
  MemorySampler& mem = sampler();
  Sample s;
  mem.Begin();
  const double proc0 = processCPU(), self0 = threadCPU(), mem0 = mem.CPU();
  const auto t = Clock::now();
  s.reply = c.Do(method, target, token, body);
  s.wall_s = since(t);
  s.cpu_s = (processCPU() - proc0) - (threadCPU() - self0) - (mem.CPU() - mem0);
  s.rss = mem.End();
  return s;
}

// Runs the benchmark's iterations of `one` (which returns a measured sample;
// `prepare`, untimed, runs before each) and keeps the figure.
void run(benchmark::State& st, const std::string& name, std::optional<double> target_ms, bool memory_target,
         const std::function<Sample()>& one, const std::function<void()>& prepare = {}) {
  Figure f;
  f.name = name;
  f.target_ms = target_ms;
  f.memory_target = memory_target;
  int64_t n = 0;
  for (auto _ : st) {
    if (prepare) {
      st.PauseTiming();
      prepare();
      st.ResumeTiming();
    }
    Sample s = one();
    if (s.reply.status != 200) {
      st.SkipWithError(fmt::format("status {}: {}", s.reply.status, s.reply.start).c_str());
      return;
    }
    st.SetIterationTime(s.wall_s);
    n++;
    f.wall_ms += s.wall_s * 1e3;
    f.cpu_ms += s.cpu_s * 1e3;
    f.cpu_max_ms = std::max(f.cpu_max_ms, s.cpu_s * 1e3);
    f.body_mb = static_cast<double>(s.reply.body_bytes) / 1e6;
    f.rss_mb = std::max(f.rss_mb, static_cast<double>(s.rss) / 1e6);
  }
  if (n == 0) return;
  f.wall_ms /= static_cast<double>(n);
  f.cpu_ms /= static_cast<double>(n);
  st.counters["tolvane_cpu_ms"] = f.cpu_ms;
  st.counters["body_MB"] = f.body_mb;
  st.counters["rss_growth_MB"] = f.rss_mb;
  g_figures.push_back(f);
}

// A GET of the admin API, iterated.
void registerGet(const std::string& name, std::function<Tolvane&()> api, std::string target,
                 std::optional<double> target_ms, bool memory_target, int iterations) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [=](benchmark::State& st) {
                                 Tolvane& t = api();
                                 Client c(t.Port());
                                 run(st, name, target_ms, memory_target,
                                     [&] { return measure(c, "GET", target, kAdminToken); });
                               })
      ->UseManualTime()
      ->Iterations(iterations)
      ->Unit(benchmark::kMillisecond);
}

std::string day(platform::WallTime t) { return platform::FormatTimeText(t).substr(0, 10); }

// ---- The registry on the store benchmark's file ------------------------------------

void registerRegistry() {
  auto api = [] -> Tolvane& { return storeAPI(); };
  registerGet("Registry/whole", api, "/api/v1/admin/registry", 2000, true, 3);
  registerGet("Registry/page_of_1000_ingress", api, "/api/v1/admin/registry?direction=ingress&limit=1000", 1000, false,
              5);
  for (const char* format : {"json", "csv"}) {
    const std::string f = std::string("&format=") + format;
    registerGet(fmt::format("RegistryBreakdownList/egress_https_cdn/{}", format), api,
                "/api/v1/admin/registry/breakdown/list?direction=egress&protocol=https&key=https://cdn.example.org/ping" +
                    f,
                1000, true, 3);
    registerGet(fmt::format("RegistryBreakdownList/ingress_tcp_site2/{}", format), api,
                "/api/v1/admin/registry/breakdown/list?direction=ingress&protocol=tcp&key=inbound-site-2" + f, 1000,
                true, 3);
    const Shape shape;
    registerGet(fmt::format("RegistryAlwaysPassList/egress_icmp_200_runs/{}", format), api,
                fmt::format("/api/v1/admin/registry/always-pass/list?direction=egress&protocol=icmp&from={}&to={}{}",
                            day(RunStart(1)), day(RunStart(shape.runs)), f),
                1000, true, 3);
  }
  // The first call on a handle just opened reads the file cold into the
  // page cache of its connection; the second finds it there.
  const std::string name = "RegistryBreakdown/egress_https";
  for (const bool first : {true, false}) {
    const std::string full = name + (first ? "/first_call_after_start" : "/second_call");
    benchmark::RegisterBenchmark(full.c_str(),
                                 [=](benchmark::State& st) {
                                   g_store_api.reset();
                                   std::unique_ptr<Client> c;
                                   run(
                                       st, full, 1000, false,
                                       [&] {
                                         if (!first) measure(*c, "GET", "/api/v1/admin/registry/breakdown?direction="
                                                                        "egress&protocol=https",
                                                             kAdminToken);
                                         return measure(*c, "GET",
                                                        "/api/v1/admin/registry/breakdown?direction=egress&protocol=https",
                                                        kAdminToken);
                                       },
                                       [&] {
                                         c.reset();
                                         g_store_api.reset();
                                         c = std::make_unique<Client>(storeAPI().Port());
                                       });
                                 })
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
  }
}

// ---- The agents' results post ----------------------------------------------------------

// A row in checking of the open run, with its owner.
struct CheckingRow {
  int64_t id = 0, reg = 0, cycle = 0;
  std::string owner;
};

CheckingRow checkingRow(db::DB& store) {
  CheckingRow row;
  auto s = store.QueryRow(platform::Context::Background(),
                          "SELECT id, registry_id, cycle_id, owner_validator_id FROM ip_queue WHERE state = 'checking' "
                          "AND owner_validator_id IS NOT NULL ORDER BY sequence LIMIT 1",
                          {}, [&](const db::Row& r) {
                            row.id = r.Int(0);
                            row.reg = r.Int(1);
                            row.cycle = r.Int(2);
                            row.owner = r.Text(3);
                            return platform::OK();
                          });
  if (!s || row.id == 0) die("no row in checking with an owner");
  return row;
}

// 50 egress results of new keys (`batch` tells the posts apart), as pellick
// posts them.
std::string resultsBody(int64_t ip_id, int batch) {
  std::string out = R"({"results":[)";
  for (int i = 0; i < 50; i++) {
    const bool ok = i % 7 != 3;
    out += fmt::format(R"({}{{"ip_id":{},"check_type":"{}","target":"https://probe-{:03d}-{:02d}.example.net/health",)"
                       R"("success":{},"latency_ms":{},"detail":"{}","checked_at":"2026-01-01T10:00:00.{:03d}Z"}})",
                       i ? "," : "", ip_id, i % 5 == 0 ? "icmp" : "https", batch, i, ok ? "true" : "false", 20 + i,
                       ok ? "ok" : "i/o timeout", i);
  }
  return out + "]}";
}

// A 50-result post into the cycle of a row in checking that already holds
// `held` checks (posts of 50 before it); the post's checks are taken away
// again before the next iteration (untimed).
void registerResults(int held) {
  const std::string name =
      held == 0 ? "AgentResults/50_into_a_new_cycle" : fmt::format("AgentResults/50_into_a_cycle_of_{}", held);
  benchmark::RegisterBenchmark(
      name.c_str(),
      [=](benchmark::State& st) {
        Tolvane& t = storeAPI();
        db::DB& store = t.Store();
        const CheckingRow row = checkingRow(store);
        const auto bgc = platform::Context::Background();
        auto exec = [&](const std::string& sql) {
          if (auto r = store.Exec(bgc, sql); !r) die(sql + ": " + r.error().text());
        };
        exec(fmt::format("DELETE FROM checks WHERE registry_id = {} AND cycle_id = {}", row.reg, row.cycle));
        Client c(t.Port());
        const std::string target = fmt::format("/api/v1/agents/{}/results", row.owner);
        for (int i = 0; i < held / 50; i++) {
          auto r = c.Do("POST", target, kAgentToken, resultsBody(row.id, i));
          if (r.status != 200) die("fill the cycle: " + r.start);
        }
        const std::string body = resultsBody(row.id, 999);
        run(
            st, name, 5, false, [&] { return measure(c, "POST", target, kAgentToken, body); },
            [&] {
              exec(fmt::format("DELETE FROM checks WHERE registry_id = {} AND cycle_id = {} AND target LIKE "
                               "'https://probe-999-%'",
                               row.reg, row.cycle));
            });
        exec(fmt::format("DELETE FROM checks WHERE registry_id = {} AND cycle_id = {}", row.reg, row.cycle));
      })
      ->UseManualTime()
      ->Iterations(30)
      ->Unit(benchmark::kMillisecond);
}

// ---- Run analytics on the file of two whole runs ---------------------------------------

void registerAnalytics() {
  const Shape runs{100000, 2, 2, 10000, 16};
  const int64_t base = runs.runs - 1, target = runs.runs;
  auto api = [] -> Tolvane& { return runsAPI(); };
  // The first report of a run whose digests are all stale, as the generated
  // file leaves the first run: its checks are read and the digests kept.
  benchmark::RegisterBenchmark("RunReport/first_of_an_all_stale_run",
                               [=](benchmark::State& st) {
                                 Tolvane& t = runsAPI();
                                 Client c(t.Port());
                                 run(st, "RunReport/first_of_an_all_stale_run", 2500, false, [&] {
                                   return measure(c, "GET", fmt::format("/api/v1/admin/analytics/runs/{}", base),
                                                  kAdminToken);
                                 });
                               })
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  // Cold: a new cache before each request.
  auto cold = [=](const std::string& name, const std::string& path, double target_ms) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [=](benchmark::State& st) {
                                   Tolvane& t = runsAPI();
                                   std::unique_ptr<Client> c;
                                   run(
                                       st, name, target_ms, false,
                                       [&] { return measure(*c, "GET", path, kAdminToken); },
                                       [&] {
                                         c.reset();
                                         t.Restart();
                                         c = std::make_unique<Client>(t.Port());
                                       });
                                 })
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
  };
  cold("RunReport/cold", fmt::format("/api/v1/admin/analytics/runs/{}", target), 2500);
  cold("RunCompare/cold", fmt::format("/api/v1/admin/analytics/compare?base={}&target={}", base, target), 5000);
  registerGet("RunReport/cache_hit", api, fmt::format("/api/v1/admin/analytics/runs/{}", target), 50, false, 10);
  for (const char* format : {"json", "csv"}) {
    const std::string f = std::string("format=") + format;
    registerGet(fmt::format("RunList/verdict_pass/{}", format), api,
                fmt::format("/api/v1/admin/analytics/runs/{}/lists/verdict_pass?{}", target, f), 1000, true, 3);
    registerGet(fmt::format("CompareList/changed/{}", format), api,
                fmt::format("/api/v1/admin/analytics/compare/lists/changed?base={}&target={}&{}", base, target, f),
                1000, true, 3);
  }
}

// The store's own upkeep on a new copy of the file of two runs, whose first
// run has every digest stale as generated: the time from Open until the
// digest thread has remade them all, and the CPU the process spent on it
// (nothing else runs but a look at the stale list every 100 ms).
void registerDigestUpkeep() {
  const std::string name = "RunDigests/all_stale_remade_by_the_builder";
  benchmark::RegisterBenchmark(name.c_str(),
                               [=](benchmark::State& st) {
                                 g_runs_api.reset();
                                 const std::string& path = g_runs_copy.Renew();
                                 const auto bgc = platform::Context::Background();
                                 for (auto _ : st) {
                                   MemorySampler& mem = sampler();
                                   mem.Begin();
                                   const double proc0 = processCPU(), mem0 = mem.CPU();
                                   const auto t = Clock::now();
                                   auto opened = db::DB::Open(bgc, path, platform::RealClock());
                                   if (!opened) die("open " + path + ": " + opened.error().text());
                                   for (;;) {
                                     auto stale = (*opened)->QueryInt(bgc, "SELECT COUNT(*) FROM run_digest_stale");
                                     if (!stale) die("read the stale digests: " + stale.error().text());
                                     if (stale->value_or(0) == 0) break;
                                     if (since(t) > 1800) die("the stale digests were not remade in 30 minutes");
                                     std::this_thread::sleep_for(100ms);
                                   }
                                   const double wall = since(t);
                                   Figure f;
                                   f.name = name;
                                   f.wall_ms = wall * 1e3;
                                   f.cpu_ms = f.cpu_max_ms = (processCPU() - proc0 - (mem.CPU() - mem0)) * 1e3;
                                   f.rss_mb = static_cast<double>(mem.End()) / 1e6;
                                   (void)(*opened)->Close();
                                   st.SetIterationTime(wall);
                                   st.counters["tolvane_cpu_ms"] = f.cpu_ms;
                                   g_figures.push_back(f);
                                 }
                               })
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

// ---- The summary ----------------------------------------------------------------

void printSummary() {
  if (g_figures.empty()) return;
  std::printf("\n| benchmark | wall | tolvane CPU (mean / max) | target (CPU) | met | body | resident growth |\n");
  std::printf("|---|---:|---:|---:|:---:|---:|---:|\n");
  for (const Figure& f : g_figures) {
    std::string target = f.target_ms ? fmt::format("{:g} ms", *f.target_ms) : "—";
    std::string met = f.target_ms ? (f.cpu_ms <= *f.target_ms ? "yes" : "**no**") : "";
    std::string rss = fmt::format("{:.1f} MB", f.rss_mb);
    if (f.memory_target && f.body_mb > 0) {
      const double x = f.rss_mb / f.body_mb;
      rss += fmt::format(" (× {:.2f} of the body{})", x, x < 2 ? "" : ", **over 2**");
    }
    std::printf("| %s | %.1f ms | %.1f / %.1f ms | %s | %s | %.2f MB | %s |\n", f.name.c_str(), f.wall_ms, f.cpu_ms,
                f.cpu_max_ms, target.c_str(), met.c_str(), f.body_mb, rss.c_str());
  }
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("\nload average at the end: %.1f %.1f %.1f\n", load[0], load[1], load[2]);
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  const char* env_path = std::getenv("HALVORN_BENCH_DB");
  g_store_path = env_path && *env_path ? env_path : "/tmp/halvorn-bench/store.db";
  int out = 1;
  for (int i = 1; i < argc; i++) {
    std::string v;
    if (takeFlag(argv[i], "--in-place", nullptr)) {
      g_in_place = true;
    } else if (takeFlag(argv[i], "--db", &v)) {
      g_store_path = v;
    } else if (takeFlag(argv[i], "--runs-db", &v)) {
      g_runs_path = v;
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  if (g_runs_path.empty()) g_runs_path = (std::filesystem::path(g_store_path).parent_path() / "runs.db").string();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // In the order they run: what changes a file comes after what reads it
  // as generated.
  registerRegistry();
  registerResults(0);
  registerResults(1500);
  registerAnalytics();
  registerDigestUpkeep();
  benchmark::RunSpecifiedBenchmarks();
  g_store_api.reset();
  g_runs_api.reset();
  g_store_copy.Remove();
  g_runs_copy.Remove();
  printSummary();
  benchmark::Shutdown();
  return 0;
}
