// Whole runs of the built tolvane binary: start-up, serving, shut-down and
// the exit status, each in its own process with its own configuration file,
// database and environment, listening on 127.0.0.1 only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/testutil.h"
#include "internal/platform/context.h"
#include "internal/platform/free_port_testutil.h"
#include "internal/platform/http_client.h"
#include "internal/platform/log.h"
#include "internal/platform/mutex.h"
#include "internal/platform/process_testutil.h"
#include "internal/platform/quote.h"
#include "internal/platform/raw_exchange_testutil.h"
#include "internal/platform/thread_annotations.h"
#include "internal/platform/wait_testutil.h"

extern char** environ;

namespace tolvane {
namespace {

using db::testing::TempDir;
using std::chrono::seconds;

// A running tolvane with its standard output and error collected; or, with
// `closedOutput`, its standard output a pipe whose reader has already gone.
class Process {
 public:
  // tolvane, or `program` (which then starts tolvane itself).
  Process(const std::vector<std::string>& args, const std::vector<std::string>& env, bool closedOutput = false,
          const std::string& program = TOLVANE_BINARY) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    auto pid = platform::SpawnTestChild(program, args, env, out[1], err[1]);
    ::close(out[1]);
    ::close(err[1]);
    EXPECT_TRUE(pid) << (pid ? "" : pid.error().text());
    pid_ = pid.value_or(-1);
    if (closedOutput) {
      ::close(out[0]);
      closed_++;
    } else {
      readers_.emplace_back([this, fd = out[0]] { drain(fd, false); });
    }
    readers_.emplace_back([this, fd = err[0]] { drain(fd, true); });
  }

  ~Process() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
    for (auto& t : readers_) {
      if (t.joinable()) t.join("a reader of tolvane's output");
    }
  }

  // Waits (bounded, in real time) until standard output holds `text`.
  bool WaitForOutput(const std::string& text) {
    platform::MutexLock lk(mu_);
    return cv_.WaitFor(mu_, seconds(60), [&]() REQUIRES(mu_) { return out_.find(text) != std::string::npos || closed_ == 2; }) &&
           out_.find(text) != std::string::npos;
  }

  void Signal(int sig) { ASSERT_EQ(::kill(pid_, sig), 0); }
  pid_t Pid() const { return pid_; }

  // Waits for the end of the process (bounded; killed after that) and
  // returns its exit status, or -1 when it was ended by a signal.
  int Wait() {
    {
      platform::MutexLock lk(mu_);
      if (!cv_.WaitFor(mu_, seconds(60), [&]() REQUIRES(mu_) { return closed_ == 2; })) {
        ADD_FAILURE() << "tolvane did not end; killing it";
        ::kill(pid_, SIGKILL);
      }
    }
    // Its output has ended; the process may still be on its way out.
    const int status = platform::WaitChild(pid_, "tolvane, its output closed");
    reaped_ = true;
    for (auto& t : readers_) {
      if (t.joinable()) t.join("a reader of tolvane's output");
    }
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Out() {
    platform::MutexLock lk(mu_);
    return out_;
  }
  std::string Err() {
    platform::MutexLock lk(mu_);
    return err_;
  }
  // The standard output lines whose message is `msg`.
  std::vector<std::string> Lines(const std::string& msg) {
    std::vector<std::string> lines;
    const std::string out = Out();
    size_t at = 0;
    const std::string needle = " msg=" + (platform::NeedsQuoting(msg) ? platform::Quote(msg) : msg);
    while (at < out.size()) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      std::string line = out.substr(at, end - at);
      auto m = line.find(needle);
      if (m != std::string::npos && (m + needle.size() == line.size() || line[m + needle.size()] == ' ')) {
        lines.push_back(line);
      }
      at = end + 1;
    }
    return lines;
  }

 private:
  // Reads `fd` to its end into out_, or err_ when `isErr`.
  void drain(int fd, bool isErr) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      {
        platform::MutexLock lk(mu_);
        (isErr ? err_ : out_).append(buf, static_cast<size_t>(n));
      }
      cv_.NotifyAll();
    }
    ::close(fd);
    {
      platform::MutexLock lk(mu_);
      closed_++;
    }
    cv_.NotifyAll();
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  platform::Mutex mu_;
  platform::CondVar cv_;
  std::string out_ GUARDED_BY(mu_), err_ GUARDED_BY(mu_);
  int closed_ GUARDED_BY(mu_) = 0;  // streams at their end
  std::vector<platform::TestThread> readers_;
};

// A port on 127.0.0.1 that was free a moment ago.
int freePort() {
  const int port = platform::FreeLoopbackPort();
  EXPECT_NE(port, 0) << "no free loopback port";
  return port;
}

// A socket listening on 127.0.0.1:port for as long as it lives.
class PortHolder {
 public:
  explicit PortHolder(int& port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~PortHolder() { ::close(fd_); }

 private:
  int fd_ = -1;
};

// GET on the running service; retried while the listener is not up yet.
platform::Result<platform::HTTPReply> get(int port, const std::string& path, const std::string& token = "") {
  platform::HTTPClient client;
  platform::HTTPRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.timeout = seconds(10);
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
  const auto end = std::chrono::steady_clock::now() + seconds(30);
  for (;;) {
    auto r = client.Do(platform::Context::Background(), req);
    if (r || std::chrono::steady_clock::now() > end || r.error().text().find("connection refused") == std::string::npos) {
      return r;
    }
    std::this_thread::yield();
  }
}

class StartupTest : public ::testing::Test {
 protected:
  std::string dbPath() const { return dir_.File("tolvane.db"); }

  // A configuration on 127.0.0.1:port with the store in the test's folder;
  // `extra` is appended (later keys of a section are given there whole).
  std::string WriteConfig(int port, const std::string& openstack, const std::string& extra = "",
                          const std::string& orchestrator = "  poll_interval_seconds: 1\n",
                          const std::string& database = "") {
    const std::string path = dir_.File("tolvane.yaml");
    std::ofstream f(path);
    f << "server:\n  listen_addr: \"127.0.0.1:" << port << "\"\n"
      << "database:\n  path: " << (database.empty() ? dbPath() : database) << "\n"
      << "openstack:\n" << openstack
      << "orchestrator:\n" << orchestrator
      << "validators:\n"
      << "  - {validator_id: validator-1, os_port_id: port-validator-1}\n"
      << "  - {validator_id: validator-2, os_port_id: port-validator-2}\n"
      << "ip_addresses: [127.0.0.10, 127.0.0.11]\n"
      << extra;
    return path;
  }

  // The child's environment: only what the test gives, plus the sanitizer
  // settings of the test run.
  static std::vector<std::string> Env(std::vector<std::string> vars) {
    vars.push_back("PATH=/usr/bin:/bin");
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) vars.push_back(std::string(keep) + "=" + v);
    }
    return vars;
  }

  // Whether the store was closed: a clean close leaves no write-ahead log.
  // (Only where nothing was cancelled: a cancellation that lands just after a
  // statement can leave SQLite's interrupt flag set, so that the checkpoint
  // at close gives up and the log stays, though the store was closed.)
  bool StoreClosed() const { return !std::filesystem::exists(dbPath() + "-wal"); }

  // tolvane on the in-memory cloud with both tokens set, once it answers
  // /healthz on 127.0.0.1:port; null (the failure reported) when it does not.
  std::unique_ptr<Process> StartServing(int port) {
    auto p = std::make_unique<Process>(
        std::vector<std::string>{"-config", WriteConfig(port, "  mode: mock\n")},
        Env({"TOLVANE_ADMIN_TOKEN=admin-token-1234", "TOLVANE_AGENT_TOKEN=agent-token-1234"}));
    if (!p->WaitForOutput("msg=listening addr=127.0.0.1:" + std::to_string(port))) {
      ADD_FAILURE() << "tolvane did not listen\n" << p->Out() << p->Err();
      return nullptr;
    }
    auto health = get(port, "/healthz");
    if (!health) {
      ADD_FAILURE() << "tolvane did not answer /healthz: " << health.error().text();
      return nullptr;
    }
    return p;
  }

  TempDir dir_;
};

struct StopCase {
  const char* name;
  const char* mode;
  int signal;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopTest : public StartupTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, ServesDrivesTheMockAndStopsCleanly) {
  const int port = freePort();
  const std::string cfg = WriteConfig(port, std::string("  mode: ") + GetParam().mode + "\n");
  Process p({"-config", cfg}, Env({"TOLVANE_AGENT_TOKEN=agent-token-1234"}));
  ASSERT_TRUE(p.WaitForOutput("msg=listening addr=127.0.0.1:" + std::to_string(port))) << p.Out() << p.Err();

  // One start line names what the service uses; a mode that is neither
  // "real" nor "mock" is warned about, once.
  auto out = p.Out();
  auto start = p.Lines("starting");
  ASSERT_EQ(start.size(), 1u) << out;
  EXPECT_NE(start[0].find("level=INFO msg=starting config=" + cfg + " cloud=in-memory database=" + dbPath() +
                          " addr=127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << start[0];
  EXPECT_LT(out.find("msg=starting"), out.find("msg=listening"));
  const std::string modeWarning =
      "level=WARN msg=\"unknown openstack.mode: the in-memory cloud is used, not the OpenStack project; write real "
      "for the project, mock for the in-memory cloud\" mode=";
  const bool mock = std::string(GetParam().mode) == "mock";
  EXPECT_EQ(out.find(modeWarning + GetParam().mode) != std::string::npos, !mock) << out;
  EXPECT_EQ(out.find(modeWarning) == out.rfind(modeWarning), true) << "one warning at most:\n" << out;

  // Only the admin token is missing, and only it is warned about.
  EXPECT_NE(out.find("env=TOLVANE_ADMIN_TOKEN"), std::string::npos) << out;
  EXPECT_EQ(out.find("env=TOLVANE_AGENT_TOKEN"), std::string::npos) << out;

  auto health = get(port, "/healthz");
  ASSERT_TRUE(health.has_value()) << health.error().text();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "{\"ok\":true}\n");
  auto admin = get(port, "/api/v1/admin/validators", "agent-token-1234");
  ASSERT_TRUE(admin.has_value()) << admin.error().text();
  EXPECT_EQ(admin->status, 401) << "no admin token: the admin level is refused";

  // The loop's first pass claims the first address on the in-memory cloud.
  ASSERT_TRUE(p.WaitForOutput("msg=\"floating ip assignment\" ip=127.0.0.10")) << p.Out();

  p.Signal(GetParam().signal);
  EXPECT_EQ(p.Wait(), 0) << p.Out() << p.Err();
  out = p.Out();
  EXPECT_EQ(p.Lines("shutting down").size(), 1u) << out;
  EXPECT_LT(out.find("msg=listening"), out.find("msg=\"shutting down\""));
  EXPECT_TRUE(p.Lines("fatal").empty()) << out;
  EXPECT_EQ(out.find("level=ERROR"), std::string::npos) << "work cut short by the stop is no error:\n" << out;

  // The store reopens cleanly and holds what the pass did.
  auto ctx = platform::Context::Background();
  auto store = db::DB::Open(ctx, dbPath());
  ASSERT_TRUE(store.has_value()) << store.error().text();
  auto row = (*store)->GetIPByAddress(ctx, "127.0.0.10");
  ASSERT_TRUE(row.has_value()) << row.error().text();
  EXPECT_EQ(row->FIPID, "mock-fip-0");
  EXPECT_EQ(row->OwnerValidatorID.value_or(""), "validator-1");
  (void)(*store)->Close();
}

INSTANTIATE_TEST_SUITE_P(Modes, StopTest,
                         ::testing::Values(StopCase{"mock_terminate", "mock", SIGTERM},
                                           StopCase{"capitalised_real_is_mock_interrupt", "Real", SIGINT},
                                           StopCase{"mock_hangup", "mock", SIGHUP}),
                         [](const ::testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

TEST_F(StartupTest, AClosedOutputPipeNeitherEndsNorSpoilsTheStop) {
  // As behind `| tee` once tee has gone: no log line can be written, and the
  // service still serves and then stops cleanly.
  const int port = freePort();
  const std::string cfg = WriteConfig(port, "  mode: mock\n");
  Process p({"-config", cfg}, Env({"TOLVANE_ADMIN_TOKEN=admin-token-1234", "TOLVANE_AGENT_TOKEN=agent-token-1234"}),
            /*closedOutput=*/true);
  auto health = get(port, "/healthz");
  ASSERT_TRUE(health.has_value()) << health.error().text() << "\n" << p.Err();
  EXPECT_EQ(health->status, 200);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << "ended by a signal or a failure:\n" << p.Err();
}

// A listen address that cannot be had is fatal, and "listening" is never
// said: the line comes only once the socket is bound.
TEST_F(StartupTest, AnAddressThatCannotBeHadIsFatalWithoutListening) {
  int taken = 0;
  PortHolder holder(taken);
  struct Case {
    const char* name;
    int port;
    std::string wantErr;
  };
  const Case cases[] = {
      {"a port already taken", taken,
       "listen tcp 127.0.0.1:" + std::to_string(taken) + ": bind: address already in use"},
      {"a port past 65535", 99999, "99999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dbPath() + suffix);
    const std::string cfg = WriteConfig(c.port, "  mode: mock\n");
    Process p({"-config", cfg}, Env({"TOLVANE_ADMIN_TOKEN=admin-token-1234", "TOLVANE_AGENT_TOKEN=agent-token-1234"}));
    EXPECT_EQ(p.Wait(), 1) << p.Out() << p.Err();
    const std::string out = p.Out();
    auto fatal = p.Lines("fatal");
    ASSERT_EQ(fatal.size(), 1u) << out;
    EXPECT_NE(fatal[0].find("level=ERROR"), std::string::npos) << fatal[0];
    EXPECT_NE(fatal[0].find(c.wantErr), std::string::npos) << fatal[0];
    EXPECT_TRUE(p.Lines("listening").empty()) << out;
    EXPECT_EQ(p.Lines("starting").size(), 1u) << out;
    EXPECT_TRUE(p.Lines("shutting down").empty());
    EXPECT_EQ(out.find("level=WARN"), std::string::npos) << "both tokens are set: " << out;
    auto ctx = platform::Context::Background();
    auto store = db::DB::Open(ctx, dbPath());
    ASSERT_TRUE(store.has_value()) << store.error().text();
    (void)(*store)->Close();
  }
}

// The start line names the configuration file, the cloud, the database file
// and the listen address; for the real cloud its Identity URL and project,
// and never a credential, whatever becomes of the start.
TEST_F(StartupTest, TheStartLineNamesTheRealCloudAndNoSecret) {
  const int port = freePort();
  const int closed = freePort();  // nothing listens there: authentication fails at once
  const std::string authURL = "http://127.0.0.1:" + std::to_string(closed) + "/v3";
  struct Case {
    const char* name;
    std::string openstack;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"token", "  mode: real\n", {"OS_TOKEN=tok-secret-4711"}},
      {"password", "  mode: real\n  auth_method: password\n",
       {"OS_USERNAME=operator", "OS_PASSWORD=pw-secret-4711", "OS_USER_DOMAIN_NAME=Default"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = c.env;
    env.push_back("OS_AUTH_URL=" + authURL);
    env.push_back("OS_PROJECT_ID=project-77");
    const std::string cfg = WriteConfig(port, c.openstack);
    Process p({"-config", cfg}, Env(env));
    EXPECT_EQ(p.Wait(), 1) << p.Out() << p.Err();
    auto start = p.Lines("starting");
    ASSERT_EQ(start.size(), 1u) << p.Out();
    EXPECT_NE(start[0].find("level=INFO msg=starting config=" + cfg + " cloud=real auth_url=" + authURL +
                            " project_id=project-77 database=" + dbPath() + " addr=127.0.0.1:" +
                            std::to_string(port)),
              std::string::npos)
        << start[0];
    EXPECT_EQ(p.Lines("fatal").size(), 1u) << p.Out();
    EXPECT_EQ(p.Out().find("secret-4711"), std::string::npos) << p.Out();
    EXPECT_EQ(p.Err().find("secret-4711"), std::string::npos) << p.Err();
  }
}

TEST_F(StartupTest, CommandLineMistakesAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int wantStatus;
    std::string wantErr;  // in standard error besides the usage; "" for none
  };
  const Case cases[] = {
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\n"},
      {{"-config"}, 2, "flag needs an argument: -config\n"},
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Process p(c.args, Env({}));
    EXPECT_EQ(p.Wait(), c.wantStatus);
    EXPECT_EQ(p.Out(), "") << "nothing runs";
    const std::string err = p.Err();
    EXPECT_NE(err.find("  -config string\n"), std::string::npos) << err;
    EXPECT_NE(err.find("path to tolvane config file (default \"configs/tolvane.yaml\")"), std::string::npos) << err;
    if (!c.wantErr.empty()) {
      EXPECT_TRUE(err.starts_with(c.wantErr)) << err;
    }
  }
}

TEST_F(StartupTest, StartUpFailuresAreFatal) {
  const int port = freePort();
  struct Case {
    const char* name;
    std::string openstack;
    std::vector<std::string> env;
    std::string extra;
    std::string orchestrator = "  poll_interval_seconds: 1\n";
    std::string configPath;  // "MISSING": a file that does not exist; "NOFOLDER": a database path in no folder
    std::string want;        // the error text, or its start when wantPrefix
    bool wantPrefix = false;
    bool storeOpened = true;
  };
  const Case cases[] = {
      {"missing file", "", {}, "", "  poll_interval_seconds: 1\n", "MISSING",
       "load config: read config MISSING", true, false},
      {"negative poll interval", "", {}, "", "  poll_interval_seconds: -1\n", "",
       "load config: config CONFIG: orchestrator.poll_interval_seconds: -1 is out of range [1, 3600]", false, false},
      {"a lease beyond any use", "", {}, "", "  poll_interval_seconds: 1\n  lease_ttl_seconds: 10000000000\n", "",
       "load config: config CONFIG: orchestrator.lease_ttl_seconds: 10000000000 is out of range [1, 6307200000]", false,
       false},
      {"a lease that runs out inside the checking window", "", {}, "",
       "  poll_interval_seconds: 1\n  checking_window_seconds: 40\n  lease_ttl_seconds: 12\n", "",
       "load config: config CONFIG: orchestrator.lease_ttl_seconds (12) must be at least "
       "orchestrator.checking_window_seconds (40) + 2 x orchestrator.poll_interval_seconds (1): a shorter lease runs "
       "out while an address awaits its checks and ends it by lease expiry instead of its verdict; the smallest "
       "lease that fits is 42",
       false, false},
      {"mode real without the token", "  mode: real\n", {"OS_AUTH_URL=http://127.0.0.1:9/v3", "OS_PROJECT_ID=p"}, "",
       "  poll_interval_seconds: 1\n", "",
       "init openstack client: openstack.auth_method=token requires OS_TOKEN to be set in the environment"},
      {"unknown method before the missing URL", "  mode: real\n  auth_method: Token\n", {}, "",
       "  poll_interval_seconds: 1\n", "",
       "init openstack client: openstack.auth_method: unknown value \"Token\" (expected \"token\" or \"password\")"},
      {"password mode without the password", "  mode: real\n  auth_method: password\n", {"OS_USERNAME=u"}, "",
       "  poll_interval_seconds: 1\n", "",
       "init openstack client: openstack.auth_method=password requires OS_USERNAME and OS_PASSWORD to be set in "
       "the environment"},
      {"a site without its slot", "", {}, "sites:\n  - {site_id: site-1}\n", "  poll_interval_seconds: 1\n", "",
       "bootstrap database: ", true},
      {"a database in a folder that does not exist", "", {}, "", "  poll_interval_seconds: 1\n", "NOFOLDER",
       "open database: ", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dbPath() + suffix);
    const std::string database = c.configPath == "NOFOLDER" ? dir_.File("no/such/folder/tolvane.db") : "";
    std::string path = WriteConfig(port, c.openstack, c.extra, c.orchestrator, database);
    std::string want = c.want;
    if (c.configPath == "MISSING") {
      path = dir_.File("missing.yaml");
      want.replace(want.find("MISSING"), 7, path);
    }
    if (auto at = want.find("CONFIG"); at != std::string::npos) want.replace(at, 6, path);
    Process p({"-config", path}, Env(c.env));
    EXPECT_EQ(p.Wait(), 1) << p.Out() << p.Err();
    auto fatal = p.Lines("fatal");
    ASSERT_EQ(fatal.size(), 1u) << p.Out();
    EXPECT_NE(fatal[0].find("level=ERROR"), std::string::npos) << fatal[0];
    std::string quoted = platform::Quote(want);
    if (c.wantPrefix) quoted.pop_back();  // no closing quote: the text goes on
    EXPECT_NE(fatal[0].find(" err=" + quoted), std::string::npos) << fatal[0];
    EXPECT_TRUE(p.Lines("listening").empty()) << p.Out();
    if (c.storeOpened) {
      EXPECT_TRUE(std::filesystem::exists(dbPath()));
      EXPECT_TRUE(StoreClosed()) << "a failure after the store was opened still closes it";
    }
  }
}

// A database folder that this user cannot write while the file is his: the
// lock needs nothing beside the file, so with the write-ahead log in place
// (left by a process killed outright) tolvane serves; without it SQLite
// cannot make one, and the refusal says what to do.
TEST_F(StartupTest, ADatabaseFolderThatIsNotWritableIsToldWhatToDo) {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root and setpriv to start tolvane as another user";
  }
  constexpr int kNobody = 65534;
  const std::string folder = std::filesystem::path(dbPath()).parent_path().string();
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  const int port = freePort();
  {
    auto first = StartServing(port);
    ASSERT_TRUE(first);
    first->Signal(SIGKILL);
    (void)first->Wait();
  }
  ASSERT_TRUE(std::filesystem::exists(dbPath() + "-wal"));
  const std::string config = WriteConfig(port, "  mode: mock\n");
  for (const char* suffix : {"", "-wal", "-shm"}) ASSERT_EQ(::chown((dbPath() + suffix).c_str(), kNobody, kNobody), 0);
  const std::vector<std::string> args{"--reuid=65534", "--regid=65534", "--clear-groups", "--", TOLVANE_BINARY,
                                      "-config", config};
  // Leak checking cannot stop the threads of a process of another user.
  const auto env = Env({"ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1",
                        "TOLVANE_ADMIN_TOKEN=admin-token-1234", "TOLVANE_AGENT_TOKEN=agent-token-1234"});
  {
    Process serving(args, env, false, "/usr/bin/setpriv");
    ASSERT_TRUE(serving.WaitForOutput("msg=listening addr=127.0.0.1:" + std::to_string(port)))
        << serving.Out() << serving.Err();
    serving.Signal(SIGTERM);
    EXPECT_EQ(serving.Wait(), 0) << serving.Out();
  }
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(dbPath() + suffix);
  Process refused(args, env, false, "/usr/bin/setpriv");
  EXPECT_EQ(refused.Wait(), 1) << refused.Out() << refused.Err();
  auto fatal = refused.Lines("fatal");
  ASSERT_EQ(fatal.size(), 1u) << refused.Out();
  EXPECT_NE(fatal[0].find(fmt::format(
                "the folder {} is not writable (permission denied): SQLite keeps the write-ahead log (the -wal and "
                "-shm files) beside the database; make the folder writable for this process, or set database.path "
                "to a file in a folder that is",
                folder)),
            std::string::npos)
      << fatal[0];
}

// Two tolvanes on one database file: the second is refused at start, by
// whatever name it gives the file (the path itself, a symbolic link to it, a
// hard link, the path through a linked folder), naming the file and the
// first one's pid, and changes nothing; the first serves on and, once it has
// stopped, the file can be taken again.
TEST_F(StartupTest, ASecondTolvaneOnTheSameFileIsRefused) {
  const int port = freePort();
  auto first = StartServing(port);
  ASSERT_TRUE(first);

  std::filesystem::create_symlink(dbPath(), dir_.File("symlink.db"));
  std::filesystem::create_hard_link(dbPath(), dir_.File("hardlink.db"));
  std::filesystem::create_directory_symlink(std::filesystem::path(dbPath()).parent_path(), dir_.File("linked"));
  for (const std::string& name : {dbPath(), dir_.File("symlink.db"), dir_.File("hardlink.db"),
                                  dir_.File("linked/tolvane.db")}) {
    SCOPED_TRACE(name);
    const int port2 = freePort();
    Process second({"-config", WriteConfig(port2, "  mode: mock\n", "", "  poll_interval_seconds: 1\n", name)},
                   Env({"TOLVANE_ADMIN_TOKEN=admin-token-1234", "TOLVANE_AGENT_TOKEN=agent-token-1234"}));
    EXPECT_EQ(second.Wait(), 1) << second.Out() << second.Err();
    auto fatal = second.Lines("fatal");
    ASSERT_EQ(fatal.size(), 1u) << second.Out();
    const std::string want = fmt::format(
        "open database: open sqlite: database {} is in use by another process (pid {}): stop it, or give this one "
        "another database.path",
        name, first->Pid());
    EXPECT_NE(fatal[0].find(" err=" + platform::Quote(want)), std::string::npos) << fatal[0];
    EXPECT_TRUE(second.Lines("listening").empty()) << second.Out();
    EXPECT_TRUE(second.Lines("migrating database").empty()) << "the refused one wrote nothing";
    EXPECT_TRUE(second.Lines("checking database file").empty()) << "the refused one did not open the file";
  }

  auto health = get(port, "/healthz");
  ASSERT_TRUE(health.has_value()) << health.error().text();
  EXPECT_EQ(health->status, 200) << "the first serves on";
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0) << first->Out();

  auto third = StartServing(freePort());
  ASSERT_TRUE(third) << "the lock went with the first process";
  third->Signal(SIGTERM);
  EXPECT_EQ(third->Wait(), 0) << third->Out();
}

// The volume of the database fills while tolvane serves: the submissions it
// cannot store answer 500 with the store's text, the log has one ERROR line
// naming the file and what to do (the steps that meet the failure again do
// not repeat it), and once space is freed the first write ends it with one
// INFO line. Every address that was answered 200 is in the file.
TEST_F(StartupTest, AFullDiskIsToldOnceAndNothingAcknowledgedIsLost) {
  db::testing::SmallVolume vol(4 * 1024 * 1024);
  if (!vol.Ready()) GTEST_SKIP() << "no small volume: " << vol.Why();
  const std::string path = vol.File("tolvane.db");
  const int port = freePort();
  {
    Process p({"-config", WriteConfig(port, "  mode: mock\n", "", "  poll_interval_seconds: 1\n", path)},
              Env({"TOLVANE_ADMIN_TOKEN=admin-token-1234", "TOLVANE_AGENT_TOKEN=agent-token-1234"}));
    ASSERT_TRUE(p.WaitForOutput("msg=listening addr=127.0.0.1:" + std::to_string(port))) << p.Out() << p.Err();
    auto health = get(port, "/healthz");
    ASSERT_TRUE(health.has_value()) << health.error().text();

    platform::HTTPClient client;
    int next = 0;
    std::vector<std::string> acknowledged;
    // One address per submission; the reply's status, or -1 when none came.
    auto submit = [&](std::string* body) {
      const std::string ip = fmt::format("10.3.{}.{}", next / 250, next % 250 + 1);
      next++;
      platform::HTTPRequest req;
      req.method = "POST";
      req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/admin/ips";
      req.timeout = seconds(30);
      req.headers.Set("Authorization", "Bearer admin-token-1234");
      req.headers.Set("Content-Type", "application/json");
      req.body = R"({"addresses":[")" + ip + R"("]})";
      auto r = client.Do(platform::Context::Background(), req);
      if (!r) {
        ADD_FAILURE() << r.error().text();
        return -1;
      }
      if (r->status == 200) acknowledged.push_back(ip);
      if (body != nullptr) *body = r->body;
      return r->status;
    };
    for (int i = 0; i < 10; i++) ASSERT_EQ(submit(nullptr), 200);

    vol.Fill();
    int refused = 0;
    for (int i = 0; i < 3000 && refused < 3; i++) {
      std::string body;
      const int status = submit(&body);
      if (status == 200) continue;
      EXPECT_EQ(status, 500);
      EXPECT_NE(body.find("database or disk is full"), std::string::npos) << body;
      refused++;
    }
    ASSERT_EQ(refused, 3) << "the volume never filled";

    vol.Free();
    ASSERT_EQ(submit(nullptr), 200);
    ASSERT_TRUE(p.WaitForOutput("msg=\"database file writes succeed again\"")) << p.Out();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Out() << p.Err();

    const std::string out = p.Out();
    auto failures = p.Lines("database file failure");
    ASSERT_FALSE(failures.empty()) << out;
    EXPECT_NE(failures[0].find("level=ERROR"), std::string::npos) << failures[0];
    EXPECT_NE(failures[0].find("path=" + path + " kind=\"disk full\" action=\"free disk space on the volume of " +
                               path + "\""),
              std::string::npos)
        << failures[0];
    size_t errors = 0;
    for (size_t at = out.find("level=ERROR"); at != std::string::npos; at = out.find("level=ERROR", at + 1)) errors++;
    EXPECT_EQ(errors, 1u) << "one ERROR for the whole episode:\n" << out;
    auto ended = p.Lines("database file writes succeed again");
    ASSERT_EQ(ended.size(), 1u) << out;
    EXPECT_NE(ended[0].find("level=INFO"), std::string::npos) << ended[0];
    EXPECT_NE(ended[0].find("kind=\"disk full\" failures="), std::string::npos) << ended[0];
    std::cout << "  logged: " << failures[0] << "\n  logged: " << ended[0] << "\n";

    auto ctx = platform::Context::Background();
    auto store = db::DB::Open(ctx, path);
    ASSERT_TRUE(store.has_value()) << store.error().text();
    for (const auto& ip : acknowledged) {
      EXPECT_TRUE((*store)->GetIPByAddress(ctx, ip).has_value()) << ip << " was answered 200";
    }
    (void)(*store)->Close();
  }
}

// Clients that hold a request half-sent when the stop comes, chunked
// bodies whose framing stopped part-way among them: the stop does not wait
// for them, and the exit is clean and well within the stop's limit.
TEST_F(StartupTest, ClientsWithHalfSentRequestsDoNotSpoilTheStop) {
  const int port = freePort();
  auto serving = StartServing(port);
  ASSERT_NE(serving, nullptr);
  Process& p = *serving;

  const std::string chunked =
      "POST /api/v1/agents/v1/heartbeat HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer agent-token-1234\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  std::vector<int> fds;
  for (const std::string& partial :
       {std::string("GET /healthz HTTP/1.1\r\nHost: t\r\nX-Half: "),
        std::string("POST /api/v1/agents/heartbeat HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n{\"a\""),
        chunked + "2", chunked + "2\r\n{}\r\n0\r\n", chunked + "2\r\n{", std::string()}) {
    const int fd = platform::DialAndSend(port, partial);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }

  // The loop still answers while they wait.
  auto again = get(port, "/healthz");
  ASSERT_TRUE(again.has_value()) << again.error().text();

  const auto stop = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Out() << p.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, seconds(10));
  EXPECT_TRUE(p.Lines("fatal").empty()) << p.Out();
  for (int fd : fds) ::close(fd);
}

// A stop that runs out of its 10 s, held by a large answer whose client
// takes the first bytes and then reads no more: the process ends soon after
// the limit, with the time-out logged as fatal and status 1.
TEST_F(StartupTest, AStopPastItsLimitExitsWithStatusOne) {
  {
    // Enough addresses that their listing is far larger than what the
    // sockets between the two ends can hold.
    auto store = db::DB::Open(platform::Context::Background(), dbPath());
    ASSERT_TRUE(store.has_value()) << store.error().text();
    auto filled = (*store)->Exec(platform::Context::Background(),
                                 "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 59999) "
                                 "INSERT INTO ip_registry (ip_address, first_seen_at, last_seen_at, next_cycle, "
                                 "created_at, updated_at) SELECT '10.' || (i / 65536) || '.' || (i / 256 % 256) || "
                                 "'.' || (i % 256), '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z', 1, "
                                 "'2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z' FROM n");
    ASSERT_TRUE(filled.has_value()) << filled.error().text();
    ASSERT_TRUE((*store)->Close().has_value());
  }
  const int port = freePort();
  auto serving = StartServing(port);
  ASSERT_NE(serving, nullptr);
  Process& p = *serving;

  // A small receive window, set before connecting, keeps the kernel from
  // taking the whole answer off the server.
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  const int window = 4096;
  ::setsockopt(held, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
  timeval bound{120, 0};
  ::setsockopt(held, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(held, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  const std::string ask = "GET /api/v1/admin/registry HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer admin-token-1234\r\n\r\n";
  ASSERT_EQ(::send(held, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  char first[64];
  const ssize_t got = ::recv(held, first, sizeof(first), 0);
  ASSERT_GT(got, 0) << "no answer began within the bound";
  ASSERT_EQ(std::string_view(first, static_cast<size_t>(got)).substr(0, 12), "HTTP/1.1 200");

  const auto stop = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 1) << p.Out() << p.Err();
  const auto took = std::chrono::steady_clock::now() - stop;
  EXPECT_GE(took, seconds(10));
  EXPECT_LT(took, seconds(40)) << "the stop waited for the client";
  EXPECT_EQ(p.Lines("fatal").size(), 1u) << p.Out();
  EXPECT_NE(p.Out().find("level=ERROR msg=fatal err=\"context deadline exceeded\""), std::string::npos) << p.Out();
  ::close(held);
}

}  // namespace
}  // namespace tolvane
