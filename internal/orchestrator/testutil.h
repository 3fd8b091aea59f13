// Test support for the engine: a real store file on a fake clock, the
// in-memory cloud behind a wrapper that can hold and count calls, a captured
// log, and helpers that drive addresses along their road.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/tolvane.h"
#include "internal/db/db.h"
#include "internal/db/testutil.h"
#include "internal/openstack/mock_client.h"
#include "internal/orchestrator/orchestrator.h"
#include "internal/platform/fake_clock.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/quote.h"
#include "internal/platform/wait_testutil.h"

namespace orchestrator::testing {

using db::testing::TempDir;
using db::testing::TestEpoch;

// Waits in real time (bounded) until pred holds under mu; false on time-out.
template <typename Pred>
bool WaitUntil(std::mutex& mu, std::condition_variable& cv, Pred pred,
               std::chrono::seconds limit = platform::kTestWaitBound) {
  std::unique_lock<std::mutex> lk(mu);
  return cv.wait_for(lk, limit, pred);
}

// Polls pred (bounded, in real time) for state that a background task
// changes without a signal the test can wait on.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::seconds limit = platform::kTestWaitBound) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::yield();
  }
  return pred();
}

// A gate that holds tasks until the test opens it (or, should the test never
// open it, for the bound of a test's wait, so that what it holds still ends).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;

  void Pass() {
    std::unique_lock<std::mutex> lk(mu);
    waiting++;
    cv.notify_all();
    cv.wait_for(lk, platform::kTestWaitBound, [&] { return open; });
    waiting--;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lk(mu);
      open = true;
    }
    cv.notify_all();
  }
  // Waits (bounded) until n callers are held.
  bool WaitForWaiters(int n) { return WaitUntil(mu, cv, [&] { return waiting >= n; }); }
};

// Log lines of one engine, kept in memory.
class LogCapture {
 public:
  std::shared_ptr<platform::Logger> Logger() {
    return std::make_shared<platform::Logger>(
        [this](std::string_view line) {
          std::lock_guard<std::mutex> lk(mu_);
          lines_.emplace_back(line);
        },
        platform::Level::Info);
  }
  // The lines whose message is exactly msg.
  std::vector<std::string> With(std::string_view msg) const {
    const std::string needle =
        " msg=" + (platform::NeedsQuoting(msg) ? platform::Quote(msg) : std::string(msg)) ;
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& l : lines_) {
      auto at = l.find(needle);
      if (at == std::string::npos) continue;
      const char after = at + needle.size() < l.size() ? l[at + needle.size()] : '\n';
      if (after == ' ' || after == '\n') out.push_back(l);
    }
    return out;
  }
  size_t Count(std::string_view msg) const { return With(msg).size(); }
  std::vector<std::string> All() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The in-memory cloud with hooks: every call is logged, and a hook may hold
// a call before it reaches the mock.
class HookClient : public openstack::FloatingIPClient {
 public:
  explicit HookClient(std::shared_ptr<openstack::MockClient> mock) : mock_(std::move(mock)) {}

  // Called before the call reaches the mock; set them before the engine runs.
  std::function<void(const std::string& fip_id, const std::string& port_id)> beforeAssociate;
  std::function<void(const std::string& fip_id)> beforeDisassociate;
  std::function<void(const std::string& port_id)> beforePortList;
  // Leaves out of a port's listing the floating IPs it holds true for: those
  // of another project, which a project's listing does not show.
  std::function<bool(const openstack::FloatingIP&)> hideFromPortList;
  // Called with the text of every call (as Calls lists it) before anything
  // else; an error it returns fails the call, which never reaches the mock.
  std::function<std::optional<platform::Error>(const std::string& call)> failCall;
  // Called after the mock applied an association; its result replaces the
  // mock's (an association that took effect but reported failure).
  std::function<platform::Status(const std::string& fip_id, platform::Status applied)> afterAssociate;

  // "associate <fip> <port>", "disassociate <fip>", "get <fip>",
  // "by_address <addr>", "by_port <port>", "list", in call order.
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  // Calls whose text starts with prefix.
  size_t CountCalls(std::string_view prefix) const {
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(),
                                             [&](const std::string& c) { return c.starts_with(prefix); }));
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.clear();
  }

  platform::Status AssociateFloatingIP(const platform::ContextPtr& ctx, const std::string& fip_id,
                                       const std::string& port_id) override {
    if (auto e = note("associate " + fip_id + " " + port_id)) return platform::Fail(*e);
    if (beforeAssociate) beforeAssociate(fip_id, port_id);
    auto applied = mock_->AssociateFloatingIP(ctx, fip_id, port_id);
    if (afterAssociate) return afterAssociate(fip_id, std::move(applied));
    return applied;
  }
  platform::Status DisassociateFloatingIP(const platform::ContextPtr& ctx, const std::string& fip_id) override {
    if (auto e = note("disassociate " + fip_id)) return platform::Fail(*e);
    if (beforeDisassociate) beforeDisassociate(fip_id);
    return mock_->DisassociateFloatingIP(ctx, fip_id);
  }
  platform::Result<openstack::FloatingIP> GetFloatingIP(const platform::ContextPtr& ctx,
                                                        const std::string& fip_id) override {
    if (auto e = note("get " + fip_id)) return platform::Fail(*e);
    return mock_->GetFloatingIP(ctx, fip_id);
  }
  platform::Result<openstack::FloatingIP> GetFloatingIPByAddress(const platform::ContextPtr& ctx,
                                                                 const std::string& address) override {
    if (auto e = note("by_address " + address)) return platform::Fail(*e);
    return mock_->GetFloatingIPByAddress(ctx, address);
  }
  platform::Result<std::vector<openstack::FloatingIP>> ListFloatingIPsByPort(const platform::ContextPtr& ctx,
                                                                             const std::string& port_id) override {
    if (auto e = note("by_port " + port_id)) return platform::Fail(*e);
    if (beforePortList) beforePortList(port_id);
    auto listed = mock_->ListFloatingIPsByPort(ctx, port_id);
    if (listed && hideFromPortList) std::erase_if(*listed, hideFromPortList);
    return listed;
  }
  openstack::PagesResult ListFreeFloatingIPs(const platform::ContextPtr& ctx, int page_size,
                                             const openstack::PageCallback& fn) override {
    if (auto e = note("list")) return openstack::PagesResult{.pages = 0, .status = platform::Fail(*e)};
    return mock_->ListFreeFloatingIPs(ctx, page_size, fn);
  }

 private:
  std::optional<platform::Error> note(std::string c) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      calls_.push_back(c);
    }
    return failCall ? failCall(c) : std::nullopt;
  }

  std::shared_ptr<openstack::MockClient> mock_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// An event as the tests compare it.
struct Ev {
  std::string Type;
  std::string Payload;
  bool operator==(const Ev&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Ev& e) { return os << e.Type << " " << e.Payload; }

// A store, a cloud and an engine on one fake clock. Validators v1 and v2
// (ports port-v1 and port-v2) are seeded idle; the defaults of the
// configuration file apply.
class EngineTest : public ::testing::Test {
 public:
  EngineTest() : clock_(TestEpoch()), ctx_(platform::Context::Background(clock_)) {}

  // Adjusts the configuration before the store is seeded and the engine built.
  virtual void Configure(config::Tolvane&) {}

  void SetUp() override {
    const std::string empty = dir_.File("empty.yaml");
    std::ofstream(empty) << "";
    auto loaded = config::LoadTolvane(empty);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    cfg_ = *loaded;
    cfg_.Validators = {{"v1", "port-v1"}, {"v2", "port-v2"}};
    Configure(cfg_);
    auto opened = db::DB::Open(ctx_, dir_.File("tolvane.db"), clock_);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    db_ = *opened;
    auto seeded = db_->BootstrapFromConfig(ctx_, cfg_);
    ASSERT_TRUE(seeded.has_value()) << seeded.error().text();
    mock_ = std::make_shared<openstack::MockClient>();
    cloud_ = std::make_shared<HookClient>(mock_);
    o_ = Orchestrator::New(db_, cloud_, cfg_, logs_.Logger());
  }

  void TearDown() override {
    if (o_) {
      o_->waitPassTasks();
      EXPECT_TRUE(o_->Shutdown(std::chrono::seconds(30)));
    }
    if (db_) (void)db_->Close();
  }

  // ---- Store fixtures ----

  void Exec(std::string_view sql, const db::Args& args = {}) {
    auto r = db_->Exec(ctx_, sql, args);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().text();
  }
  std::string Text(std::string_view sql, const db::Args& args = {}) {
    std::string out = "<none>";
    auto r = db_->QueryRow(ctx_, sql, args, [&](const db::Row& row) {
      out = row.IsNull(0) ? "<null>" : row.Text(0);
      return platform::OK();
    });
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().text());
    return out;
  }
  int64_t Int(std::string_view sql, const db::Args& args = {}) {
    auto r = db_->QueryInt(ctx_, sql, args);
    EXPECT_TRUE(r.has_value()) << sql;
    return r && *r ? **r : -1;
  }

  // Submits the address, with a floating IP "fip-<address>" of the mock's
  // project in the cloud unless cloud is false; returns its queue id.
  int64_t Submit(const std::string& addr, bool cloud = true) {
    if (cloud) mock_->Seed(FIP(addr), addr, openstack::kMockProjectID);
    auto r = db_->SubmitIPs(ctx_, {addr});
    EXPECT_TRUE(r.has_value()) << addr << ": " << (r ? "" : r.error().text());
    return Int("SELECT id FROM ip_queue WHERE ip_address = ?", {addr});
  }
  static std::string FIP(const std::string& addr) { return "fip-" + addr; }

  db::IPQueueItem Row(int64_t id) {
    auto r = db_->GetIP(ctx_, id);
    EXPECT_TRUE(r.has_value()) << id;
    return r.value_or(db::IPQueueItem{});
  }
  std::string State(int64_t id) { return Row(id).State; }
  db::Validator Validator(const std::string& id) {
    auto r = db_->GetValidator(ctx_, id);
    EXPECT_TRUE(r.has_value()) << id;
    return r.value_or(db::Validator{});
  }
  // The validator's state and held row: "assigned/3", "idle/none".
  std::string Holder(const std::string& v) {
    return Text("SELECT state || '/' || IFNULL(current_ip_id, 'none') FROM validators WHERE validator_id = ?", {v});
  }
  // Where the mock has the floating IP: its port, "" when none, "<gone>".
  std::string PortOf(const std::string& fip) { return mock_->PortOf(fip).value_or("<gone>"); }

  // Events of the row in the order they happened.
  std::vector<Ev> Events(int64_t id) {
    std::vector<Ev> out;
    auto r = db_->Query(ctx_, "SELECT event_type, payload FROM events WHERE ip_id = ? ORDER BY id", {id},
                        [&](const db::Row& row) {
                          out.push_back({row.Text(0), row.Text(1)});
                          return platform::OK();
                        });
    EXPECT_TRUE(r.has_value());
    return out;
  }
  // Every event, in the order written.
  std::vector<Ev> AllEvents() {
    std::vector<Ev> out;
    auto r = db_->Query(ctx_, "SELECT event_type, payload FROM events ORDER BY id", {}, [&](const db::Row& row) {
      out.push_back({row.Text(0), row.Text(1)});
      return platform::OK();
    });
    EXPECT_TRUE(r.has_value());
    return out;
  }
  std::vector<std::string> EventTypes(int64_t id) {
    std::vector<std::string> out;
    for (const auto& e : Events(id)) out.push_back(e.Type);
    return out;
  }

  // ---- Driving addresses ----

  // One pass with the engine waiting for its tasks.
  void Tick() { o_->Tick(ctx_); }

  // Submits the address and runs one pass: it is claimed by the first idle
  // validator and its floating IP attached.
  int64_t Associated(const std::string& addr) {
    int64_t id = Submit(addr);
    Tick();
    EXPECT_EQ(State(id), "awaiting_self_check") << addr;
    return id;
  }
  // ... and its self-check passed.
  int64_t Checking(const std::string& addr) {
    int64_t id = Associated(addr);
    auto owner = Row(id).OwnerValidatorID.value_or("");
    auto s = o_->SelfCheckResult(ctx_, owner, id, true, "ok");
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
    EXPECT_EQ(State(id), "checking") << addr;
    return id;
  }

  // The address, checking now, cancelled 10 s later and, 10 s after that,
  // checking again in its next attempt: the row as that attempt has it.
  db::IPQueueItem Rechecked(const std::string& addr) {
    const int64_t id = Int("SELECT id FROM ip_queue WHERE ip_address = ?", {addr});
    clock_.Advance(std::chrono::seconds(10));
    auto s = o_->ForceCancel(ctx_, addr);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
    clock_.Advance(std::chrono::seconds(10));
    EXPECT_EQ(Checking(addr), id);
    return Row(id);
  }

  // A check of the row's current attempt, written through the engine.
  void AddCheck(int64_t id, const std::string& source, const std::string& type, const std::string& target,
                bool success) {
    auto row = Row(id);
    db::Check c;
    c.IPID = id;
    c.IPAddress = row.IPAddress;
    c.AttemptNumber = row.AttemptNumber;
    c.ValidatorID = row.OwnerValidatorID.value_or("");
    c.Source = source;
    c.CheckType = type;
    c.Target = target;
    c.Success = success;
    c.CheckedAt = db_->Now();
    auto r = o_->RecordChecksIfOpen(ctx_, {c});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(*r, std::vector<bool>{true});
  }

  // Marks the egress checks of the row's current attempt complete, as its
  // holder's agent would.
  platform::Status MarkEgress(int64_t id) {
    auto row = Row(id);
    return o_->MarkEgressComplete(ctx_, id, row.AttemptNumber, row.OwnerValidatorID.value_or(""));
  }

  TempDir dir_;
  platform::FakeClock clock_;
  platform::ContextPtr ctx_;
  config::Tolvane cfg_;
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<openstack::MockClient> mock_;
  std::shared_ptr<HookClient> cloud_;
  LogCapture logs_;
  std::shared_ptr<Orchestrator> o_;
};

// Whether the text parses as JSON.
inline bool ValidJSON(const std::string& s) { return platform::ParseJSON(s).has_value(); }

}  // namespace orchestrator::testing
