// Whole runs of the built quessel binary against a fake tolvane: start-up
// failures, serving, a stop while a request waits on tolvane, and the exit
// status. Each run has its own configuration file and a clean environment,
// and listens on 127.0.0.1 only.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/dashboard/auth.h"
#include "internal/dashboard/dashboard_testutil.h"
#include "internal/platform/context.h"
#include "internal/platform/free_port_testutil.h"
#include "internal/platform/http_client.h"
#include "internal/platform/http_server.h"
#include "internal/platform/process_testutil.h"
#include "internal/platform/raw_exchange_testutil.h"
#include "internal/platform/wait_testutil.h"

namespace quessel {
namespace {

using namespace std::chrono_literals;
using dashboard::testutil::FakeTolvane;
using dashboard::testutil::Scripted;

constexpr const char* kSecret = "process-test-session-secret";

// A port that was free a moment ago.
int freePort() {
  const int port = platform::FreeLoopbackPort();
  EXPECT_NE(port, 0) << "no free loopback port";
  return port;
}


// A temporary folder with one configuration file.
class ConfigFile {
 public:
  explicit ConfigFile(const std::string& text) {
    dir_ = std::filesystem::temp_directory_path() /
           ("quessel-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    std::ofstream(path()) << text;
  }
  ~ConfigFile() { std::filesystem::remove_all(dir_); }
  std::string path() const { return (dir_ / "quessel.yaml").string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
};

std::string configText(const std::string& listen, const std::string& baseURL) {
  return "server:\n  listen_addr: \"" + listen + "\"\ntolvane:\n  base_url: \"" + baseURL +
         "\"\n  timeout_seconds: 20\noverview:\n  poll_interval_seconds: 5\n";
}

// A running program with its output collected; its waits are bounded.
class Child : public platform::TestProgram {
 public:
  explicit Child(const std::vector<std::string>& argv) : TestProgram(name(argv), argv.front(), argv) {}
  std::string Out() { return Output(); }
  bool Started() const { return started(); }

 private:
  // The program's name for the messages of a wait: the first argument that
  // is one of the built programs, else the first.
  static std::string name(const std::vector<std::string>& argv) {
    for (const std::string& a : argv) {
      if (a == QUESSEL_BINARY) return "quessel";
      if (a == TOLVANE_BINARY) return "tolvane";
    }
    return argv.front();
  }
};

// A running quessel, started through env -i so that it sees only `env`;
// `prefix`: a command that runs the rest (prlimit with its options, say).
class Quessel : public Child {
 public:
  Quessel(const std::vector<std::string>& env, const std::vector<std::string>& args,
          const std::vector<std::string>& prefix = {})
      : Child(argv(env, args, prefix)) {}

 private:
  static std::vector<std::string> argv(const std::vector<std::string>& env, const std::vector<std::string>& args,
                                       const std::vector<std::string>& prefix) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {"/usr/bin/env", "-i"});
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(QUESSEL_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

// Whether the console answers GET /login with 200 (it comes up just after
// its "listening" line), tried until the bound of a test's wait.
bool loginAnswers(const std::string& addr) {
  platform::HTTPClient http;
  return platform::WaitUntil(
      [&] {
        platform::HTTPRequest req;
        req.url = "http://" + addr + "/login";
        req.timeout = 10s;
        auto reply = http.Do(platform::Context::Background(), req);
        return reply && reply->status == 200;
      },
      "the console's answer to GET /login");
}

TEST(QuesselProcess, StartFailures) {
  platform::HTTPServer taken([](platform::ResponseWriter&, platform::Request&) {});
  ASSERT_TRUE(taken.Listen("127.0.0.1:0"));
  const std::string takenAddr = "127.0.0.1:" + std::to_string(taken.Port());
  struct Case {
    std::string name, config;
    std::vector<std::string> args;
    int code;
    std::string want;
  } cases[] = {
      {"port taken", configText(takenAddr, "http://127.0.0.1:1"), {}, 1, "level=ERROR msg=fatal err="},
      {"base url missing", "server:\n  listen_addr: \"127.0.0.1:0\"\n", {}, 1,
       "level=ERROR msg=fatal err=\"load config: tolvane.base_url is required\""},
      {"no such file", "", {"-config", "/nonexistent/quessel.yaml"}, 1, "msg=fatal err=\"load config: "},
      {"unknown flag", "", {"-bogus"}, 2, ""},
  };
  for (const auto& c : cases) {
    ConfigFile file(c.config);
    std::vector<std::string> args = c.args.empty() ? std::vector<std::string>{"-config", file.path()} : c.args;
    // A secret of 32 bytes is long enough to pass without a warning.
    Quessel q({"QUESSEL_TOLVANE_TOKEN=t", "QUESSEL_SESSION_SECRET=" + std::string(32, 's')}, args);
    platform::ExitStatus st = q.Wait();
    EXPECT_EQ(st.code, c.code) << c.name << "\n" << q.Out();
    EXPECT_NE(q.Out().find(c.want), std::string::npos) << c.name << "\n" << q.Out();
    EXPECT_EQ(q.Out().find("session secret"), std::string::npos) << c.name << "\n" << q.Out();
    // "listening" is said only once the socket is bound.
    EXPECT_EQ(q.Out().find("msg=listening"), std::string::npos) << c.name << "\n" << q.Out();
  }
  taken.Close();
}

// The built tolvane on the in-memory cloud, with `adminToken` as its admin
// token, listening on 127.0.0.1 until the object goes; its configuration
// and database in a folder of their own.
class Tolvane {
 public:
  explicit Tolvane(const std::string& adminToken)
      : port_(freePort()),
        file_("server:\n  listen_addr: \"127.0.0.1:" + std::to_string(port_) + "\"\ndatabase:\n  path: " + dbPath() +
              "\n"),
        child_({"/usr/bin/env", "-i", "TOLVANE_ADMIN_TOKEN=" + adminToken, "TOLVANE_AGENT_TOKEN=agent-token",
                TOLVANE_BINARY, "-config", file_.path()}) {}
  ~Tolvane() {
    if (child_.Started()) {
      ::kill(child_.Pid(), SIGTERM);
      (void)child_.Wait();
    }
    for (const char* suffix : {"", "-wal", "-shm", ".lock"}) std::filesystem::remove(dbPath() + suffix);
  }
  bool WaitListening() { return child_.WaitForOutput("msg=listening"); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Out() { return child_.Out(); }

 private:
  static std::string dbPath() {
    return (std::filesystem::temp_directory_path() / ("quessel-test-tolvane-" + std::to_string(::getpid()) + ".db"))
        .string();
  }
  int port_;
  ConfigFile file_;
  Child child_;
};

// At start the console asks tolvane once for its status and says what came
// of it: reached, the token refused (naming the variable), or no answer
// (naming the URL); it serves in every case. A console without a login
// says which variables to set.
TEST(QuesselProcess, StartSaysWhetherTolvaneTakesTheTokenAndTheLoginIsSet) {
  Tolvane tolvane("right-admin-token");
  ASSERT_TRUE(tolvane.WaitListening()) << tolvane.Out();
  const std::string closed = "http://127.0.0.1:" + std::to_string(freePort());
  const std::string login[] = {"QUESSEL_USERNAME=admin", "QUESSEL_PASSWORD=pw"};
  struct Case {
    const char* name;
    std::string baseURL;
    std::vector<std::string> env;
    std::string want;        // the line that says how the check went
    bool loginWarn = false;  // whether the login warning comes
  };
  const std::string refused =
      "level=WARN msg=\"tolvane refuses the admin token: set the variable to tolvane's admin token; until then "
      "every page shows the refusal\" env=QUESSEL_TOLVANE_TOKEN tolvane=" + tolvane.URL();
  const Case cases[] = {
      {"token taken", tolvane.URL(), {"QUESSEL_TOLVANE_TOKEN=right-admin-token", login[0], login[1]},
       "level=INFO msg=\"tolvane reached\" tolvane=" + tolvane.URL()},
      {"token refused", tolvane.URL(), {"QUESSEL_TOLVANE_TOKEN=wrong-admin-token", login[0], login[1]}, refused},
      {"no token: its own warning only", tolvane.URL(), {login[0], login[1]},
       "level=WARN msg=\"tolvane admin token is not set: calls to tolvane are sent without credentials\" "
       "env=QUESSEL_TOLVANE_TOKEN"},
      {"tolvane not reached", closed, {"QUESSEL_TOLVANE_TOKEN=right-admin-token", login[0], login[1]},
       "level=WARN msg=\"tolvane unreachable; check that it runs and that tolvane.base_url names it\" url=" + closed +
           "/api/v1/admin/status err="},
      {"no login", tolvane.URL(), {"QUESSEL_TOLVANE_TOKEN=right-admin-token", login[0]},
       "level=INFO msg=\"tolvane reached\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string addr = "127.0.0.1:" + std::to_string(freePort());
    ConfigFile file(configText(addr, c.baseURL));
    std::vector<std::string> env = c.env;
    env.push_back("QUESSEL_SESSION_SECRET=" + std::string(32, 's'));
    Quessel q(env, {"-config", file.path()});
    ASSERT_TRUE(q.WaitForOutput(c.want)) << q.Out();
    ASSERT_TRUE(q.WaitForOutput("msg=listening addr=" + addr));
    EXPECT_TRUE(loginAnswers(addr)) << "the console serves whatever tolvane said";
    q.Signal(SIGTERM);
    EXPECT_EQ(q.Wait().code, 0) << q.Out();
    const std::string out = q.Out();
    EXPECT_EQ(out.find(c.want), out.rfind(c.want)) << "said once:\n" << out;
    EXPECT_EQ(out.find("tolvane refuses") != std::string::npos, c.want == refused) << out;
    EXPECT_EQ(out.find("level=WARN msg=\"console login is not set: every login is refused until both variables are "
                       "set\" username_env=QUESSEL_USERNAME password_env=QUESSEL_PASSWORD") != std::string::npos,
              c.loginWarn)
        << out;
    EXPECT_EQ(out.find("admin-token"), std::string::npos) << "no token in the log:\n" << out;
  }
}

// Something other than tolvane answering on the base URL (a page of HTML,
// an empty body, another service's JSON, an error status) is no "tolvane
// reached": one WARN names the URL to check and what came back.
TEST(QuesselProcess, StartWarnsWhenWhatAnswersIsNotTolvane) {
  struct Case {
    const char* name;
    Scripted reply;
    std::string err;  // what the WARN's err holds
  };
  const Case cases[] = {
      {"a page of HTML", Scripted{200, "<html><body>hello</body></html>", 0s, "text/html"},
       "decode response from GET /api/v1/admin/status: "},
      {"an empty body", Scripted{200, ""}, "decode response from GET /api/v1/admin/status: empty body"},
      {"another service's JSON", Scripted{200, R"({"status":"ok"})"},
       "decode response from GET /api/v1/admin/status: no total_ips"},
      {"an error status", Scripted{500, "internal error", 0s, "text/plain"}, "tolvane: 500 internal error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTolvane other;
    other.Script("GET", "/api/v1/admin/status", c.reply);
    const std::string addr = "127.0.0.1:" + std::to_string(freePort());
    ConfigFile file(configText(addr, other.URL()));
    Quessel q({"QUESSEL_TOLVANE_TOKEN=some-admin-token", "QUESSEL_USERNAME=admin", "QUESSEL_PASSWORD=pw",
               "QUESSEL_SESSION_SECRET=" + std::string(32, 's')},
              {"-config", file.path()});
    const std::string want = "level=WARN msg=\"tolvane's status check at start failed; check that tolvane.base_url "
                             "names tolvane\" tolvane=" + other.URL() + " err=";
    ASSERT_TRUE(q.WaitForOutput(want)) << q.Out();
    ASSERT_TRUE(q.WaitForOutput("msg=listening addr=" + addr));
    EXPECT_TRUE(loginAnswers(addr)) << "the console serves whatever answered";
    q.Signal(SIGTERM);
    EXPECT_EQ(q.Wait().code, 0) << q.Out();
    const std::string out = q.Out();
    EXPECT_EQ(out.find(want), out.rfind(want)) << "said once:\n" << out;
    const size_t at = out.find(want);
    ASSERT_NE(at, std::string::npos);
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find(c.err), std::string::npos) << line;
    EXPECT_EQ(out.find("tolvane reached"), std::string::npos) << out;
    EXPECT_EQ(out.find("some-admin-token"), std::string::npos) << "no token in the log:\n" << out;
  }
}

TEST(QuesselProcess, StopWaitsForARequestInFlight) {
  FakeTolvane tolvane;
  tolvane.Script("GET", "/api/v1/admin/status", Scripted{200, R"({"total_ips":0})", 2s});
  const int port = freePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // Userinfo in the base URL must not reach the log.
  const std::string baseURL = "http://op:hunter2@" + tolvane.URL().substr(std::string("http://").size());
  ConfigFile file(configText(addr, baseURL));
  Quessel q({"QUESSEL_USERNAME=admin", "QUESSEL_PASSWORD=pw", std::string("QUESSEL_SESSION_SECRET=") + kSecret},
            {"-config", file.path()});
  ASSERT_TRUE(q.WaitForOutput("msg=listening"));
  const std::string out = q.Out();
  EXPECT_NE(out.find("level=WARN msg=\"tolvane admin token is not set: calls to tolvane are sent without "
                     "credentials\" env=QUESSEL_TOLVANE_TOKEN"),
            std::string::npos)
      << out;
  // The secret is shorter than 32 bytes: a warning names its variable, and
  // the console starts all the same.
  EXPECT_NE(out.find("level=WARN msg=\"dashboard session secret is shorter than 32 bytes: session cookies are easier "
                     "to forge\" env=QUESSEL_SESSION_SECRET"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("msg=listening addr=" + addr + " tolvane=" + tolvane.URL()), std::string::npos) << out;
  EXPECT_EQ(out.find("hunter2"), std::string::npos);

  platform::HTTPClient http;
  ASSERT_TRUE(loginAnswers(addr));

  // Refused on the head: a login form over its limit, and a page behind the
  // guard, each declaring 8 MiB that never come, are answered at once.
  {
    const std::string origin = "Host: " + addr + "\r\nOrigin: http://" + addr + "\r\n";
    const std::string big = "Content-Length: 8388608\r\n\r\n";
    const std::pair<std::string, std::string> refusals[] = {
        {"POST /login HTTP/1.1\r\n" + origin + "Content-Length: 4097\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"POST /login HTTP/1.1\r\n" + origin + big, "HTTP/1.1 400 Bad Request\r\n"},
        {"POST /ips HTTP/1.1\r\n" + origin + big, "HTTP/1.1 303 See Other\r\n"},
    };
    for (const auto& [head, want] : refusals) {
      const std::string got = platform::RawExchange(port, head);
      EXPECT_TRUE(got.starts_with(want)) << head << "\n" << got;
    }
  }

  // A session cookie signed with the configured secret.
  dashboard::Config cfg;
  cfg.Username = "admin";
  cfg.Password = "pw";
  cfg.SessionSecret = kSecret;
  auto log = std::make_shared<platform::Logger>([](std::string_view) {});
  auto auth = dashboard::AuthState::New(log, cfg, platform::RealClock());
  ASSERT_TRUE(auth);
  const std::string cookie = "session=" + (*auth)->Issue("admin").first;

  platform::Result<platform::HTTPReply> slow = platform::Fail(platform::Error("not sent"));
  platform::TestThread client([&] {
    platform::HTTPRequest req;
    req.url = "http://" + addr + "/overview/fragment";
    req.headers.Set("Cookie", cookie);
    req.headers.Set("HX-Request", "true");
    req.timeout = 30s;
    slow = http.Do(platform::Context::Background(), req);
  });
  // Stop once tolvane holds the page's call: besides the console's one
  // status call at start, at least one more has come.
  ASSERT_TRUE(platform::WaitUntil([&] { return tolvane.Requests().size() >= 2; }, "the page's call to tolvane"));
  q.Signal(SIGTERM);
  client.join("the console's client");
  platform::ExitStatus st = q.Wait();

  ASSERT_TRUE(slow) << slow.error().text();
  EXPECT_EQ(slow->status, 200);
  EXPECT_NE(slow->body.find("<div id=\"overview-stats\" hx-swap-oob=\"true\">"), std::string::npos);
  EXPECT_NE(q.Out().find("level=INFO msg=\"shutting down\""), std::string::npos);
  EXPECT_EQ(st.code, 0) << q.Out();
  // Without a token no Authorization header goes to tolvane but the base
  // URL's own basic credentials.
  for (const auto& r : tolvane.Requests()) {
    EXPECT_FALSE(r.headers.Get("Authorization").starts_with("Bearer")) << r.path;
  }
}

// Started with a soft limit of 1,024 open files under a higher hard one,
// the console raises the soft limit to the hard one, so that its connection
// cap (4,096) is what bounds it.
TEST(QuesselProcess, RaisesItsOpenFileLimit) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max <= 1024) GTEST_SKIP() << "hard limit " << files.rlim_max;
  if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";
  const std::string hard = files.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(files.rlim_max);
  const int port = freePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  ConfigFile file(configText(addr, "http://127.0.0.1:1"));
  Quessel q({"QUESSEL_USERNAME=admin", "QUESSEL_PASSWORD=pw", "QUESSEL_SESSION_SECRET=" + std::string(32, 's')},
            {"-config", file.path()}, {"/usr/bin/prlimit", "--nofile=1024:" + hard, "--"});
  ASSERT_TRUE(q.WaitForOutput("msg=listening")) << q.Out();
  std::ifstream limits("/proc/" + std::to_string(q.Pid()) + "/limits");
  std::string line, found;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max open files")) found = line;
  }
  std::istringstream fields(found.substr(std::string("Max open files").size()));
  std::string soft, max;
  fields >> soft >> max;
  EXPECT_EQ(soft, max) << found;
  EXPECT_NE(soft, "1024") << found;
  q.Signal(SIGTERM);
  EXPECT_EQ(q.Wait().code, 0) << q.Out();
}

// Requests stopped part-way when the stop comes, login forms whose chunked
// framing stopped part-way among them: the loop answers meanwhile, the stop
// (a hang-up) does not wait for them, and the exit is clean and well within
// its limit.
TEST(QuesselProcess, RequestsStoppedPartWayDoNotHoldTheStop) {
  const int port = freePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  ConfigFile file(configText(addr, "http://127.0.0.1:1"));
  Quessel q({"QUESSEL_USERNAME=admin", "QUESSEL_PASSWORD=pw", "QUESSEL_SESSION_SECRET=" + std::string(32, 's')},
            {"-config", file.path()});
  ASSERT_TRUE(q.WaitForOutput("msg=listening"));
  ASSERT_TRUE(loginAnswers(addr));

  const std::string login = "POST /login HTTP/1.1\r\nHost: " + addr + "\r\nOrigin: http://" + addr +
                            "\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  const std::string chunked = login + "Transfer-Encoding: chunked\r\n\r\n";
  std::vector<int> fds;
  for (const std::string& partial : {"GET /login HTTP/1.1\r\nHost: t\r\nX-Half: " + std::string(),
                                     login + "Content-Length: 100\r\n\r\nusername=a", chunked + "5",
                                     chunked + "5\r\nnext=\r\n0\r\n", chunked + "5\r\nne"}) {
    const int fd = platform::DialAndSend(port, partial);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  EXPECT_TRUE(loginAnswers(addr));

  // A hang-up (the terminal closed) stops it as a terminate does.
  const auto stop = std::chrono::steady_clock::now();
  q.Signal(SIGHUP);
  platform::ExitStatus st = q.Wait();
  EXPECT_EQ(st.code, 0) << q.Out();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 10s);
  EXPECT_NE(q.Out().find("level=INFO msg=\"shutting down\""), std::string::npos) << q.Out();
  EXPECT_EQ(q.Out().find("msg=fatal"), std::string::npos) << q.Out();
  for (int fd : fds) ::close(fd);
}

// A stop that runs out of its 10 s, held by a page whose call to tolvane
// lasts far past the limit: the process ends soon after the limit, without
// waiting for the call, with the time-out logged as fatal and status 1.
TEST(QuesselProcess, AStopPastItsLimitExitsWithStatusOne) {
  FakeTolvane tolvane;
  tolvane.Script("GET", "/api/v1/admin/status", Scripted{200, R"({"total_ips":0})", 60s});
  const int port = freePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  ConfigFile file("server:\n  listen_addr: \"" + addr + "\"\ntolvane:\n  base_url: \"" + tolvane.URL() +
                  "\"\n  timeout_seconds: 120\n");
  Quessel q({"QUESSEL_USERNAME=admin", "QUESSEL_PASSWORD=pw", "QUESSEL_SESSION_SECRET=" + std::string(32, 's')},
            {"-config", file.path()});
  ASSERT_TRUE(q.WaitForOutput("msg=listening"));
  ASSERT_TRUE(loginAnswers(addr));

  dashboard::Config cfg;
  cfg.Username = "admin";
  cfg.Password = "pw";
  cfg.SessionSecret = std::string(32, 's');
  auto log = std::make_shared<platform::Logger>([](std::string_view) {});
  auto auth = dashboard::AuthState::New(log, cfg, platform::RealClock());
  ASSERT_TRUE(auth);
  const std::string cookie = "session=" + (*auth)->Issue("admin").first;
  const int held = platform::DialAndSend(port, "GET /overview/fragment HTTP/1.1\r\nHost: " + addr +
                                                   "\r\nCookie: " + cookie + "\r\nHX-Request: true\r\n\r\n");
  ASSERT_GE(held, 0);
  // The page's call besides the one status call at start.
  ASSERT_TRUE(platform::WaitUntil([&] { return tolvane.Requests().size() >= 2; }, "the page's call to tolvane"));

  const auto stop = std::chrono::steady_clock::now();
  q.Signal(SIGTERM);
  ASSERT_TRUE(q.WaitForOutput("msg=fatal")) << q.Out();
  platform::ExitStatus st = q.Wait();
  const auto took = std::chrono::steady_clock::now() - stop;
  EXPECT_EQ(st.code, 1) << q.Out();
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 40s) << "the stop waited for the call to tolvane";
  EXPECT_NE(q.Out().find("level=ERROR msg=fatal err=\"context deadline exceeded\""), std::string::npos) << q.Out();
  ::close(held);
}

}  // namespace
}  // namespace quessel
