// The built tolvane in mode real against a stand-in cloud (the fake
// Identity and Networking service, in this process, on 127.0.0.1) whose
// answers a test delays or refuses, with the agents played over the HTTP
// API with the bodies pellick sends.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/db/testutil.h"
#include "internal/openstack/fakecloud/fake_cloud.h"
#include "internal/platform/context.h"
#include "internal/platform/free_port_testutil.h"
#include "internal/platform/http_client.h"
#include "internal/platform/mutex.h"
#include "internal/platform/process_testutil.h"
#include "internal/platform/quote.h"
#include "internal/platform/thread_annotations.h"
#include "internal/platform/wait_testutil.h"

namespace tolvane {
namespace {

using db::testing::TempDir;
using json = nlohmann::json;
using openstack::fakecloud::Fault;
using openstack::fakecloud::FaultKind;
using openstack::fakecloud::FakeCloud;
using openstack::fakecloud::FloatingIPRecord;
using namespace std::chrono_literals;

constexpr const char* kAdminToken = "admin-token-cloud-faults";
constexpr const char* kAgentToken = "agent-token-cloud-faults";
constexpr const char* kProject = "fake-project";

// Polls pred (real time, bounded) until it holds.
bool Eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

struct Reply {
  int status = 0;
  json body;  // null when the reply was empty or not JSON
  std::string text;
};

// One tolvane process on a configuration of the test's folder; started
// again on the same database by Start after Stop.
class Tolvane {
 public:
  Tolvane(const TempDir& dir, FakeCloud& cloud, std::string orchestrator, std::string validators,
          std::string extra = "")
      : cloud_(cloud),
        config_(dir.File("tolvane.yaml")),
        db_(dir.File("tolvane.db")),
        orchestrator_(std::move(orchestrator)),
        validators_(std::move(validators)),
        extra_(std::move(extra)) {}
  ~Tolvane() { Kill(); }

  // Writes the configuration and starts the process; with wait, until it
  // listens (the failure reported when it does not).
  void Start(bool wait = true) {
    port_ = platform::FreeLoopbackPort();
    ASSERT_NE(port_, 0);
    {
      std::ofstream f(config_);
      f << "server:\n  listen_addr: \"127.0.0.1:" << port_ << "\"\n"
        << "database:\n  path: " << db_ << "\n"
        << "openstack:\n  mode: real\n  auth_method: token\n  request_timeout_seconds: 60\n"
        << "orchestrator:\n" << orchestrator_ << "validators:\n" << validators_ << extra_;
    }
    {
      platform::MutexLock lk(mu_);
      out_.clear();
    }
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "OS_AUTH_URL=" + cloud_.IdentityURL(),
        std::string("OS_PROJECT_ID=") + kProject,
        "OS_REGION_NAME=RegionOne",
        "OS_INTERFACE=public",
        "OS_TOKEN=" + cloud_.IssueToken(),
        std::string("TOLVANE_ADMIN_TOKEN=") + kAdminToken,
        std::string("TOLVANE_AGENT_TOKEN=") + kAgentToken,
    };
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    auto p = platform::StartTestProcess(
        TOLVANE_BINARY, {"-config", config_},
        [this](std::string_view chunk) {
          {
            platform::MutexLock lk(mu_);
            out_.append(chunk);
          }
          cv_.NotifyAll();
        },
        env);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    proc_ = std::move(*p);
    if (wait) {
      ASSERT_TRUE(WaitForOutput(fmt::format("msg=listening addr=127.0.0.1:{}", port_))) << Out();
    }
  }

  // SIGTERM and the exit status.
  platform::ExitStatus Stop() {
    if (!proc_) return {};
    ::kill(proc_->Pid(), SIGTERM);
    return Wait();
  }
  platform::ExitStatus Wait() {
    auto st = platform::WaitProcess(*proc_, "tolvane");
    proc_.reset();
    return st;
  }
  void Kill() {
    if (proc_) {
      proc_->Kill();
      (void)proc_->Wait();
      proc_.reset();
    }
  }

  bool WaitForOutput(const std::string& text, std::chrono::seconds limit = 60s) {
    platform::MutexLock lk(mu_);
    return cv_.WaitFor(mu_, limit, [&]() REQUIRES(mu_) { return out_.find(text) != std::string::npos; });
  }
  std::string Out() {
    platform::MutexLock lk(mu_);
    return out_;
  }
  // The output lines whose message is `msg`.
  std::vector<std::string> Lines(const std::string& msg) {
    const std::string needle = " msg=" + (platform::NeedsQuoting(msg) ? platform::Quote(msg) : msg);
    std::vector<std::string> out;
    const std::string all = Out();
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      const std::string line = all.substr(at, end - at);
      const auto m = line.find(needle);
      if (m != std::string::npos && (m + needle.size() == line.size() || line[m + needle.size()] == ' ')) {
        out.push_back(line);
      }
      at = end + 1;
    }
    return out;
  }

  Reply Call(const std::string& method, const std::string& path, const std::string& token,
             const std::optional<json>& body = std::nullopt) {
    platform::HTTPRequest req;
    req.method = method;
    req.url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    req.timeout = 60s;
    req.headers.Set("Authorization", std::string("Bearer ") + token);
    if (body) {
      req.headers.Set("Content-Type", "application/json");
      req.body = body->dump();
    }
    // "listening" is logged as the listener is set up: a request right
    // after it may still be refused.
    const auto end = std::chrono::steady_clock::now() + 30s;
    auto r = client_.Do(platform::Context::Background(), req);
    while (!r && r.error().text().find("connection refused") != std::string::npos &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      r = client_.Do(platform::Context::Background(), req);
    }
    Reply out;
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": " << r.error().text();
      return out;
    }
    out.status = r->status;
    out.text = r->body;
    out.body = json::parse(r->body, nullptr, false);
    if (out.body.is_discarded()) out.body = nullptr;
    return out;
  }
  Reply Admin(const std::string& method, const std::string& path, const std::optional<json>& body = std::nullopt) {
    return Call(method, "/api/v1/admin" + path, kAdminToken, body);
  }
  Reply Agent(const std::string& method, const std::string& path, const std::optional<json>& body = std::nullopt) {
    return Call(method, "/api/v1/agents" + path, kAgentToken, body);
  }

  void Submit(const std::vector<std::string>& addresses) {
    auto r = Admin("POST", "/ips", json{{"addresses", addresses}});
    ASSERT_EQ(r.status, 200) << r.text;
  }
  // The queue row of the address ("ip" of the detail route); null when unread.
  json Row(const std::string& address) {
    auto r = Admin("GET", "/ips/" + address);
    if (r.status != 200 || !r.body.is_object()) return nullptr;
    return r.body["ip"];
  }
  json Events(const std::string& address) {
    auto r = Admin("GET", "/ips/" + address);
    if (r.status != 200 || !r.body.is_object() || !r.body["events"].is_array()) return json::array();
    return r.body["events"];
  }
  // The validator rows of the admin listing, by id.
  std::map<std::string, json> Validators() {
    std::map<std::string, json> out;
    auto r = Admin("GET", "/validators");
    if (r.status == 200 && r.body.is_array()) {
      for (auto& v : r.body) out[v["ValidatorID"].get<std::string>()] = v;
    }
    return out;
  }

 private:
  FakeCloud& cloud_;
  const std::string config_, db_, orchestrator_, validators_, extra_;
  int port_ = 0;
  std::unique_ptr<platform::Process> proc_;
  platform::HTTPClient client_;
  platform::Mutex mu_;
  platform::CondVar cv_;
  std::string out_ GUARDED_BY(mu_);
};

std::string Text(const json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}
int64_t Int(const json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_number_integer() ? j[key].get<int64_t>() : -1;
}

// Where the cloud has the floating IP: its port, "" when on none.
std::string PortOf(FakeCloud& cloud, const std::string& fip_id) {
  for (const auto& r : cloud.FloatingIPs()) {
    if (r.id == fip_id) return r.port_id.value_or("");
  }
  return "<gone>";
}

// ---- A failed self-check sent again --------------------------------------------------

// pellick sends a self-check report again when its answer does not come
// within its request time-out, shorter than the cloud's. Here the cloud
// takes 6 s to read a floating IP while the first copy detaches it; the
// second copy comes 1 s after the first. The first puts the address back,
// the only validator claims its second attempt at once (the read of the
// cached id is quick again), and the second copy's detach is still reading:
// the second attempt keeps its floating IP, and nothing is counted against
// it, although the self-check limit (2) would fail the address on a second
// count.
TEST(CloudFaults, AFailedSelfCheckSentAgainNeverTouchesTheNextAttempt) {
  TempDir dir;
  FakeCloud cloud;
  const std::string addr = "203.0.113.10";
  cloud.AddFloatingIP(FloatingIPRecord{"fip-a", addr, std::nullopt, kProject, std::nullopt});
  Tolvane t(dir, cloud, "  poll_interval_seconds: 1\n", "  - {validator_id: validator-1, os_port_id: port-1}\n");
  ASSERT_NO_FATAL_FAILURE(t.Start());
  auto put = t.Admin("PUT", "/config/orchestrator",
                     json{{"fip_settle_seconds", 0}, {"history_retention_cycles", 0}, {"self_check_max_attempts", 2}});
  ASSERT_EQ(put.status, 200) << put.text;
  t.Submit({addr});
  ASSERT_TRUE(Eventually([&] { return Text(t.Row(addr), "State") == "awaiting_self_check"; })) << t.Out();
  ASSERT_EQ(PortOf(cloud, "fip-a"), "port-1");

  // The two reads of the floating IP by id that come next (the copies'
  // detaches) take 6 s each; every later one is quick.
  cloud.AddFault(Fault{.method = "GET", .path_suffix = "/floatingips/fip-a", .kind = FaultKind::kPass, .times = 2,
                       .delay = 6s});
  const json report = {{"ip_id", Int(t.Row(addr), "ID")},
                       {"detected_egress_ip", "198.51.100.1"},
                       {"success", false},
                       {"detail", "egress address 198.51.100.1 does not match"},
                       {"attempt", 1}};
  std::vector<int> statuses(2, 0);
  platform::TestThread first([&] { statuses[0] = t.Agent("POST", "/validator-1/self-check", report).status; });
  std::this_thread::sleep_for(1s);
  platform::TestThread second([&] { statuses[1] = t.Agent("POST", "/validator-1/self-check", report).status; });
  first.join("the first self-check post");
  second.join("the second self-check post");
  EXPECT_EQ(statuses, (std::vector<int>{200, 200}));

  // The second attempt is held, with its floating IP on the port.
  ASSERT_TRUE(Eventually([&] {
    auto row = t.Row(addr);
    return Int(row, "AttemptNumber") >= 2 && Text(row, "State") != "queued" && Text(row, "State") != "assigning_fip";
  })) << t.Out();
  std::this_thread::sleep_for(2s);  // a pass or two more: nothing else may happen to it
  auto row = t.Row(addr);
  EXPECT_EQ(Text(row, "State"), "awaiting_self_check") << row.dump();
  EXPECT_EQ(Int(row, "AttemptNumber"), 2) << row.dump();
  EXPECT_EQ(Text(row, "OwnerValidatorID"), "validator-1");
  EXPECT_EQ(PortOf(cloud, "fip-a"), "port-1") << "the second attempt keeps its floating IP";
  int retries = 0;
  for (const auto& e : t.Events(addr)) retries += Text(e, "EventType") == "retry_or_fail";
  EXPECT_EQ(retries, 1) << t.Events(addr).dump();
  EXPECT_EQ(t.Lines("ignoring failed self-check for an address the validator does not hold").size(), 1u) << t.Out();
  EXPECT_TRUE(t.Stop().Success()) << t.Out();
}


// ---- A validator port that refuses floating IPs ---------------------------------------

constexpr const char* kPortRefused =
    "validator port already holds a floating ip: the validator takes addresses only on tries of its port, at "
    "growing intervals, until it is detached";
constexpr const char* kPortFailing =
    "validator port takes no floating ip while the cloud answers: the validator takes addresses only on tries of "
    "its port, at growing intervals, until one is associated on it";

// The lines among `lines` that hold every one of `words`.
std::vector<std::string> With(const std::vector<std::string>& lines, const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    bool all = true;
    for (const auto& w : words) all = all && l.find(w) != std::string::npos;
    if (all) out.push_back(l);
  }
  return out;
}

// The PUTs that asked the cloud to put a floating IP on the port.
int PutsTo(FakeCloud& cloud, const std::string& port) {
  int n = 0;
  for (const auto& r : cloud.Requests()) {
    n += r.method == "PUT" && r.body.find("\"" + port + "\"") != std::string::npos;
  }
  return n;
}

// Ports 1 and 3 already hold a floating IP: port 1 one of the project, which
// Networking names in its refusal (409), port 3 one of another project,
// which the project's listings do not show and for which Networking answers
// its internal error (500, here at once). No listing can tell that such a
// port is clean: only an association that succeeds ends the refusal. Until
// then the port is tried at growing intervals (one claim of the queue's head
// a step), the operator is told once when it starts, the validator listings
// show it, and no address fails for it. Cleared, the port takes an address
// on its next try; a restart tells again of a port still refusing.
TEST(CloudFaults, ARefusedPortIsTriedAtGrowingIntervalsUntilAnAssociationOnItSucceeds) {
  TempDir dir;
  FakeCloud cloud;
  cloud.SetOneFloatingIPPerPort(true);
  cloud.AddFloatingIP(FloatingIPRecord{"fip-x", "198.51.100.50", "port-1", kProject, std::nullopt});
  cloud.AddFloatingIP(FloatingIPRecord{"fip-y", "198.51.100.51", "port-3", "other-project", std::nullopt});
  std::vector<std::string> addrs;
  for (int i = 0; i < 5; ++i) {
    addrs.push_back(fmt::format("203.0.113.{}", 10 + i));
    cloud.AddFloatingIP(FloatingIPRecord{fmt::format("fip-{}", i), addrs.back(), std::nullopt, kProject, std::nullopt});
  }
  Tolvane t(dir, cloud, "  poll_interval_seconds: 1\n",
            "  - {validator_id: validator-1, os_port_id: port-1}\n"
            "  - {validator_id: validator-2, os_port_id: port-2}\n"
            "  - {validator_id: validator-3, os_port_id: port-3}\n");
  ASSERT_NO_FATAL_FAILURE(t.Start());
  auto put = t.Admin("PUT", "/config/orchestrator", json{{"fip_settle_seconds", 0}, {"history_retention_cycles", 0}});
  ASSERT_EQ(put.status, 200) << put.text;
  cloud.ClearRequests();
  t.Submit(addrs);

  // The first claims of ports 1 and 3 are refused.
  ASSERT_TRUE(Eventually([&] { return PutsTo(cloud, "port-1") >= 1 && PutsTo(cloud, "port-3") >= 1; })) << t.Out();
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(20s);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  // Tried again, but at growing intervals: at most one try in 1, 2, 4, 8,
  // 16 s... (five in the first 16 to 31 s; port 3 counts as refusing from
  // its second failure), not one a pass.
  for (const char* port : {"port-1", "port-3"}) {
    const int puts = PutsTo(cloud, port);
    EXPECT_GE(puts, 3) << port << " is tried again";
    EXPECT_LE(puts, 7) << port << " in " << secs << " s: tried at growing intervals, not once a pass\n" << t.Out();
  }
  EXPECT_TRUE(Eventually([&] { return Text(t.Row(addrs[1]), "OwnerValidatorID") == "validator-2"; }, 5s) ||
              Text(t.Row(addrs[0]), "OwnerValidatorID") == "validator-2")
      << "the healthy validator holds an address";
  for (const auto& a : addrs) EXPECT_NE(Text(t.Row(a), "State"), "failed") << a << " failed for the port's fault";

  // Told once for each port, at ERROR, when it began, naming what the port
  // holds where the listing shows it.
  auto told = t.Lines(kPortRefused);
  EXPECT_EQ(told.size(), 1u) << t.Out();
  EXPECT_EQ(With(told, {"level=ERROR", "validator=validator-1", "port=port-1", "port_fip_ip=198.51.100.50"}).size(),
            1u)
      << t.Out();
  auto failing = t.Lines(kPortFailing);
  EXPECT_EQ(failing.size(), 1u) << t.Out();
  EXPECT_EQ(With(failing, {"level=ERROR", "validator=validator-3", "port=port-3"}).size(), 1u) << t.Out();

  // The validator listings show it; the healthy validator has none.
  auto vs = t.Validators();
  ASSERT_TRUE(vs["validator-1"].contains("PortRefusal")) << vs["validator-1"].dump();
  EXPECT_GE(Int(vs["validator-1"]["PortRefusal"], "refusals"), 3) << vs["validator-1"].dump();
  EXPECT_EQ(Text(vs["validator-1"]["PortRefusal"], "reason"), "port holds a floating ip");
  EXPECT_EQ(Text(vs["validator-1"]["PortRefusal"], "fip_address"), "198.51.100.50");
  EXPECT_FALSE(Text(vs["validator-1"]["PortRefusal"], "since").empty());
  EXPECT_FALSE(Text(vs["validator-1"]["PortRefusal"], "next_try_at").empty());
  ASSERT_TRUE(vs["validator-3"].contains("PortRefusal")) << vs["validator-3"].dump();
  EXPECT_EQ(Text(vs["validator-3"]["PortRefusal"], "reason"), "associations fail on this port while the cloud answers");
  EXPECT_FALSE(vs["validator-3"]["PortRefusal"].contains("fip_address"));
  EXPECT_FALSE(vs["validator-2"].contains("PortRefusal")) << vs["validator-2"].dump();
  auto cfg = t.Admin("GET", "/config/validators");
  ASSERT_EQ(cfg.status, 200) << cfg.text;
  int shown = 0;
  for (const auto& v : cfg.body) shown += v.contains("port_refusal");
  EXPECT_EQ(shown, 2) << cfg.text;

  // Port 1 cleared by its owner: its next try takes an address, and that ends it.
  auto records = cloud.FloatingIPs();
  for (auto& r : records) {
    if (r.id == "fip-x") r.port_id.reset();
  }
  cloud.SetFloatingIPs(records);
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& a : addrs) {
          auto row = t.Row(a);
          if (Text(row, "OwnerValidatorID") == "validator-1" && Text(row, "State") == "awaiting_self_check") return true;
        }
        return false;
      },
      90s))
      << t.Out();
  // The association is stored before the refusal ends and is told.
  ASSERT_TRUE(Eventually([&] { return !t.Lines("validator port takes floating ips again").empty(); }))
      << "the end of port 1's refusal is told\n"
      << t.Out();
  auto ended = t.Lines("validator port takes floating ips again");
  EXPECT_EQ(ended.size(), 1u) << t.Out();
  EXPECT_EQ(With(ended, {"level=INFO", "validator=validator-1"}).size(), 1u) << t.Out();
  EXPECT_FALSE(t.Validators()["validator-1"].contains("PortRefusal"));
  EXPECT_TRUE(t.Validators()["validator-3"].contains("PortRefusal"));

  // A restart knows nothing of the refusal: port 3's claims meet it again,
  // and it is told again, once.
  ASSERT_TRUE(t.Stop().Success()) << t.Out();
  ASSERT_NO_FATAL_FAILURE(t.Start());
  ASSERT_TRUE(Eventually([&] { return !t.Lines(kPortFailing).empty(); })) << t.Out();
  std::this_thread::sleep_for(5s);
  failing = t.Lines(kPortFailing);
  EXPECT_EQ(failing.size(), 1u) << t.Out();
  EXPECT_EQ(With(failing, {"level=ERROR", "validator=validator-3"}).size(), 1u) << t.Out();
  EXPECT_TRUE(t.Lines(kPortRefused).empty()) << t.Out();
  for (const auto& a : addrs) EXPECT_NE(Text(t.Row(a), "State"), "failed") << a << " failed for the port's fault";
  EXPECT_TRUE(t.Stop().Success()) << t.Out();
}

// ---- A cloud that cannot be asked for a while ---------------------------------------

// The lines of `text` at `level` whose message is one of `msgs`.
size_t CountAt(const std::string& text, std::string_view level, std::initializer_list<std::string_view> msgs) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(fmt::format("level={} ", level)) == std::string::npos) continue;
    for (std::string_view m : msgs) {
      if (line.find(fmt::format("msg=\"{}\"", m)) != std::string::npos) {
        n++;
        break;
      }
    }
  }
  return n;
}

// Networking answers 503 for 15 s while two validators claim at a 1 s poll:
// every claim goes back to the queue, which the outage's episode tells (one
// ERROR, one INFO at its end with the count), not four lines a claim a
// pass; once the cloud answers, both validators take addresses.
TEST(CloudFaults, AnOutageTellsItsReturnsToTheQueueAsOneEpisode) {
  TempDir dir;
  FakeCloud cloud;
  std::vector<std::string> addrs;
  for (int i = 0; i < 6; ++i) {
    addrs.push_back(fmt::format("203.0.113.{}", 40 + i));
    cloud.AddFloatingIP(FloatingIPRecord{fmt::format("fip-{}", i), addrs.back(), std::nullopt, kProject, std::nullopt});
  }
  Tolvane t(dir, cloud, "  poll_interval_seconds: 1\n",
            "  - {validator_id: validator-1, os_port_id: port-1}\n"
            "  - {validator_id: validator-2, os_port_id: port-2}\n");
  ASSERT_NO_FATAL_FAILURE(t.Start());
  auto put = t.Admin("PUT", "/config/orchestrator", json{{"fip_settle_seconds", 0}, {"history_retention_cycles", 0}});
  ASSERT_EQ(put.status, 200) << put.text;
  cloud.AddFault(Fault{.kind = FaultKind::kStatus, .status = 503, .body = "{}", .times = -1});
  const size_t before = t.Out().size();
  cloud.ClearRequests();
  t.Submit(addrs);
  std::this_thread::sleep_for(15s);
  const std::string during = t.Out().substr(before);
  const size_t asked = cloud.Requests().size();
  cloud.ClearFaults();
  ASSERT_TRUE(Eventually([&] {
    int held = 0;
    for (const auto& a : addrs) held += Text(t.Row(a), "State") == "awaiting_self_check";
    return held == 2;
  })) << t.Out();

  const std::initializer_list<std::string_view> perClaim = {"claimed ip", "floating ip stage", "floating ip assignment",
                         "address returned to the queue, no retry counted"};
  // Before the episode opens, the first claims of the two validators are
  // told as any claim is: at most four lines each.
  EXPECT_LE(CountAt(during, "INFO", perClaim), 8u) << during;
  EXPECT_GE(asked, 20u) << "the claims went on, a pass each";
  EXPECT_EQ(CountAt(t.Out(), "ERROR", {"associate fip"}), 1u) << t.Out();
  auto ended = t.Lines("associate fip reaches the cloud again");
  ASSERT_EQ(ended.size(), 1u) << t.Out();
  EXPECT_NE(ended[0].find("level=INFO"), std::string::npos) << ended[0];
  EXPECT_NE(ended[0].find("failures="), std::string::npos) << ended[0];
  for (const auto& a : addrs) {
    EXPECT_EQ(Int(t.Row(a), "RetryCount"), 0) << a << ": the outage spent no retry";
  }
  EXPECT_TRUE(t.Stop().Success()) << t.Out();
}

}  // namespace
}  // namespace tolvane
