// A stress test of the queue's transitions on one real store file: many
// threads make random calls, many of them deliberately stale (an attempt that
// was reclaimed, an owner that lost the row, a lease that was renewed or
// reclaimed), while the fake clock moves so leases run out.
//
// Every change of a queue row's state or attempt is logged by a temporary
// trigger inside the statement that makes it. Each logged change must be a
// legal step of the state machine, and the changes must be exactly those the
// successful calls account for: a call that lost its race changes nothing,
// and nothing changes without a call that succeeded. SQL invariants are
// checked while the threads run.
//
// Bounded by iterations and by wall time; it asserts no speed. Built with
// HALVORN_TSAN it also runs under ThreadSanitizer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/db/testutil.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"
#include "internal/platform/wait_testutil.h"

namespace db {
namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 8;
constexpr int kIterationsPerThread = 1500;
constexpr auto kWallLimit = 4s;
constexpr int kValidators = 6;
constexpr int kAddresses = 16;
constexpr int64_t kMaxRetries = 3;
constexpr int64_t kSelfCheckAttempts = 4;
constexpr platform::Duration kLease = 20s;

// Kinds of logged change. The first five name the attempt they apply to.
enum class Kind { kClaim, kAssociate, kChecking, kOccupied, kRetry, kSelfCheck, kAggregating, kFinish, kResubmit };

bool NamesAttempt(Kind k) { return k <= Kind::kRetry; }

const char* KindName(Kind k) {
  static const char* names[] = {"claim",     "associate",   "checking", "occupied", "retry",
                                "selfcheck", "aggregating", "finish",   "resubmit"};
  return names[static_cast<int>(k)];
}

// (queue row, kind, attempt or 0 for kinds that name none)
using ChangeKey = std::tuple<int64_t, Kind, int64_t>;

constexpr std::string_view kLogSchema = R"sql(
CREATE TEMP TABLE stress_log (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, id INTEGER,
  old_state TEXT, new_state TEXT, old_attempt INTEGER, new_attempt INTEGER,
  old_owner TEXT, new_owner TEXT, old_retry INTEGER, new_retry INTEGER, old_sc INTEGER, new_sc INTEGER);
CREATE TEMP TRIGGER stress_queue AFTER UPDATE ON ip_queue
WHEN OLD.state IS NOT NEW.state OR OLD.attempt_number IS NOT NEW.attempt_number
BEGIN
  INSERT INTO stress_log (id, old_state, new_state, old_attempt, new_attempt, old_owner, new_owner,
                          old_retry, new_retry, old_sc, new_sc)
  VALUES (NEW.id, OLD.state, NEW.state, OLD.attempt_number, NEW.attempt_number, OLD.owner_validator_id,
          NEW.owner_validator_id, OLD.retry_count, NEW.retry_count, OLD.sc_failures, NEW.sc_failures);
END;
CREATE TEMP TABLE stress_vlog (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT, old_state TEXT, new_state TEXT);
CREATE TEMP TRIGGER stress_validators AFTER UPDATE ON validators
WHEN OLD.state IS NOT NEW.state
BEGIN
  INSERT INTO stress_vlog (id, old_state, new_state) VALUES (NEW.validator_id, OLD.state, NEW.state);
END;
)sql";

// What a queue row change was, or nullopt when the state machine has no
// such step. `why` says what is wrong.
std::optional<Kind> Classify(const std::vector<std::string>& c, std::string& why) {
  const std::string &from = c[1], &to = c[2];
  const int64_t a0 = std::stoll(c[3]), a1 = std::stoll(c[4]);
  const std::string &o0 = c[5], &o1 = c[6];
  const int64_t r0 = std::stoll(c[7]), r1 = std::stoll(c[8]), s0 = std::stoll(c[9]), s1 = std::stoll(c[10]);
  const bool same_attempt = a0 == a1, next_attempt = a1 == a0 + 1;
  const bool counters_kept = r0 == r1 && s0 == s1;
  auto is = [&](std::optional<Kind> k, bool ok, const char* what) -> std::optional<Kind> {
    if (ok) return k;
    why = what;
    return std::nullopt;
  };
  if (from == "queued" && to == "assigning_fip") {
    return is(Kind::kClaim, same_attempt && counters_kept && o0 == "<null>" && o1 != "<null>", "bad claim");
  }
  if (from == "assigning_fip" && to == "awaiting_self_check") {
    return is(Kind::kAssociate, same_attempt && counters_kept && o0 == o1, "bad association");
  }
  if (from == "assigning_fip" && to == "occupied") {
    return is(Kind::kOccupied, same_attempt && counters_kept && o1 == "<null>", "bad occupied");
  }
  if (from == "awaiting_self_check" && to == "checking") {
    return is(Kind::kChecking, same_attempt && counters_kept && o0 == o1, "bad checking");
  }
  if (from == "checking" && to == "aggregating") {
    return is(Kind::kAggregating, same_attempt && counters_kept && o0 == o1, "bad aggregating");
  }
  if (from == "aggregating" && (to == "done" || to == "failed") && counters_kept) {
    return is(Kind::kFinish, same_attempt && o0 == o1, "bad finish");
  }
  if (IsActiveIPState(from) && r1 == r0 + 1 && s0 == s1) {
    if (to == "queued") return is(Kind::kRetry, next_attempt && o1 == "<null>", "bad retry requeue");
    if (to == "failed") return is(Kind::kRetry, same_attempt && r1 == kMaxRetries + 1, "retry failed early");
  }
  if (from == "awaiting_self_check" && s1 == s0 + 1 && r0 == r1) {
    if (to == "queued") return is(Kind::kSelfCheck, next_attempt && o1 == "<null>", "bad self-check requeue");
    if (to == "failed") return is(Kind::kSelfCheck, same_attempt && s1 == kSelfCheckAttempts, "self-check failed early");
  }
  if (IsTerminalIPState(from) && to == "queued") {
    return is(Kind::kResubmit, next_attempt && r1 == 0 && s1 == 0 && o1 == "<null>", "bad resubmission");
  }
  why = "no such step";
  return std::nullopt;
}

class StoreStressTest : public testing::QueueTest {
 protected:
  // A row as a caller last read it.
  struct View {
    int64_t id = 0;
    std::string state;
    std::string owner;
    int64_t attempt = 0;
    std::optional<platform::WallTime> lease;
  };

  void Record(Kind k, int64_t id, int64_t attempt) {
    platform::MutexLock lk(mu_);
    succeeded_[ChangeKey{id, k, NamesAttempt(k) ? attempt : 0}]++;
  }

  void Problem(std::string text) {
    platform::MutexLock lk(mu_);
    if (problems_.size() < 20) problems_.push_back(std::move(text));
  }

  std::string Validator(std::mt19937& rng) {
    return fmt::format("v-{}", std::uniform_int_distribution<int>(1, kValidators)(rng));
  }
  int64_t RowID(std::mt19937& rng) { return ids_[std::uniform_int_distribution<size_t>(0, ids_.size() - 1)(rng)]; }

  std::optional<View> Read(int64_t id) {
    auto r = db_->GetIP(ctx_, id);
    if (!r) {
      Problem("GetIP: " + r.error().text());
      return std::nullopt;
    }
    return View{r->ID, r->State, r->OwnerValidatorID.value_or(""), r->AttemptNumber, r->LeaseExpiresAt};
  }

  // A failed call is fine when it lost a race; anything else is a fault.
  void Lost(const platform::Error& e, const char* op) {
    if (!platform::Is(e, ErrInvalidState)) Problem(fmt::format("{}: {}", op, e.text()));
  }

  // One random call, often on a stale view of the row (kept in `seen`).
  void Step(std::mt19937& rng, std::map<int64_t, View>& seen) {
    const int op = std::uniform_int_distribution<int>(0, 99)(rng);
    const int64_t id = RowID(rng);
    // Half the calls use what this thread saw earlier, however old.
    std::optional<View> v;
    if (auto it = seen.find(id); it != seen.end() && rng() % 2 == 0) {
      v = it->second;
    } else {
      v = Read(id);
      if (!v) return;
      seen[id] = *v;
    }
    // Now and then the caller names another validator than the owner it saw.
    std::string owner = v->owner;
    if (rng() % 8 == 0) owner = Validator(rng);
    // The retry and the occupied mark free the validator they name, and the
    // engine always names the owner of a row at work (an empty name frees
    // none, by design), so they name someone here: the owner, or a wrong one.
    const std::string named = owner.empty() ? Validator(rng) : owner;

    if (op < 14) {
      const std::string who = Validator(rng);
      auto c = db_->ClaimNextQueued(ctx_, who, kLease);
      if (!c) return Problem("claim: " + c.error().text());
      if (c->has_value()) {
        if ((*c)->OwnerValidatorID != who) Problem("claim returned another owner");
        Record(Kind::kClaim, (*c)->ID, (*c)->AttemptNumber);
      }
    } else if (op < 26) {
      auto s = db_->SetFIPAssociated(ctx_, id, owner, v->attempt, fmt::format("fip-{}", id), kLease);
      s ? Record(Kind::kAssociate, id, v->attempt) : Lost(s.error(), "associate");
    } else if (op < 36) {
      auto s = db_->SetChecking(ctx_, id, owner, v->attempt, kLease);
      s ? Record(Kind::kChecking, id, v->attempt) : Lost(s.error(), "checking");
    } else if (op < 40) {
      auto s = db_->MarkFIPOccupied(ctx_, id, named, v->attempt);
      s ? Record(Kind::kOccupied, id, v->attempt) : Lost(s.error(), "occupied");
    } else if (op < 48) {
      auto s = db_->RequeueOrFail(ctx_, id, named, v->attempt, kMaxRetries);
      s ? Record(Kind::kRetry, id, v->attempt) : Lost(s.error(), "retry");
    } else if (op < 54) {
      // The lease reclaim: a listing, then the retry of the row as listed.
      auto expired = db_->ListExpiredLeases(ctx_, db_->Now());
      if (!expired) return Problem("list expired: " + expired.error().text());
      if (expired->empty()) return;
      const IPQueueItem& row = (*expired)[rng() % expired->size()];
      if (rng() % 3 == 0) std::this_thread::yield();  // let the listing age
      auto s = db_->RequeueOrFail(ctx_, row.ID, row.OwnerValidatorID.value_or(""), row.AttemptNumber, kMaxRetries,
                                  row.LeaseExpiresAt);
      s ? Record(Kind::kRetry, row.ID, row.AttemptNumber) : Lost(s.error(), "reclaim");
    } else if (op < 62) {
      auto r = db_->FailSelfCheck(ctx_, id, owner, v->attempt, "stress", kSelfCheckAttempts);
      r ? Record(Kind::kSelfCheck, id, 0) : Lost(r.error(), "self-check");
    } else if (op < 70) {
      if (auto s = db_->SetAggregating(ctx_, id); !s) return Lost(s.error(), "aggregating");
      Record(Kind::kAggregating, id, 0);
      auto f = db_->FinishIPExpected(ctx_, id, rng() % 3 == 0 ? "fail" : "pass", 1);
      f ? Record(Kind::kFinish, id, 0) : Lost(f.error(), "finish");
    } else if (op < 76) {
      auto s = db_->ReleaseFIP(ctx_, id, owner);
      if (!s) Lost(s.error(), "release");
    } else if (op < 82) {
      std::vector<std::string> addrs;
      for (int i = 0; i < 3; i++) addrs.push_back(address_[RowID(rng)]);
      auto r = db_->SubmitIPs(ctx_, addrs);
      if (!r) return Problem("submit: " + r.error().text());
      for (const auto& a : r->Requeued) Record(Kind::kResubmit, id_of_[a], 0);
    } else if (op < 86) {
      if (auto s = db_->Heartbeat(ctx_, Validator(rng)); !s) Problem("heartbeat: " + s.error().text());
    } else if (op < 89) {
      if (auto s = db_->MarkValidatorUnreachable(ctx_, Validator(rng)); !s) Problem("unreachable: " + s.error().text());
    } else if (op < 92) {
      if (auto s = db_->ReconcileValidators(ctx_); !s) Problem("reconcile: " + s.error().text());
    } else if (op < 95) {
      const std::string who = Validator(rng);
      auto s = db_->ClaimDiagnosticAtPort(ctx_, who, "", address_[id], "fip-d", "stress");
      if (!s && !platform::Is(s.error(), ErrBusy) && !platform::Is(s.error(), ErrConflict)) {
        Problem("diagnostic claim: " + s.error().text());
      }
    } else if (op < 98) {
      auto r = db_->ReleaseDiagnostic(ctx_, address_[id]);
      if (!r && !platform::Is(r.error(), ErrNotFound)) Problem("diagnostic release: " + r.error().text());
    } else {
      clock_.Advance(std::chrono::seconds(1 + rng() % 8));
    }
  }

  // The SQL invariants, read in one transaction so that they see one state.
  void CheckInvariants() {
    struct Invariant {
      const char* name;
      std::string sql;  // counts the rows that break it
    };
    static const std::vector<Invariant> invariants = {
        {"a row has at most one holder",
         "SELECT COUNT(*) FROM (SELECT current_ip_id FROM validators WHERE current_ip_id IS NOT NULL "
         "GROUP BY current_ip_id HAVING COUNT(*) > 1)"},
        {"a finalized run has no unfinished row",
         fmt::format("SELECT COUNT(*) FROM ip_queue q JOIN check_runs r ON r.id = q.run_id "
                     "WHERE r.state = 'finalized' AND q.state NOT IN {}",
                     kTerminalStatesSQL)},
        {"an assigned validator holds exactly one row it owns that is at work or awaiting release",
         fmt::format("SELECT COUNT(*) FROM validators v WHERE v.state = 'assigned' AND NOT EXISTS ("
                     "SELECT 1 FROM ip_queue q WHERE q.id = v.current_ip_id AND q.owner_validator_id = v.validator_id "
                     "AND (q.state IN {} OR (q.state IN ('done', 'failed') AND q.fip_released_at IS NULL)))",
                     activeStatesSQL())},
        {"a row at work is held by its owner",
         fmt::format("SELECT COUNT(*) FROM ip_queue q WHERE q.state IN {} AND NOT EXISTS ("
                     "SELECT 1 FROM validators v WHERE v.validator_id = q.owner_validator_id "
                     "AND v.current_ip_id = q.id)",
                     activeStatesSQL())},
        {"an idle validator holds nothing", "SELECT COUNT(*) FROM validators WHERE state = 'idle' AND current_ip_id IS NOT NULL"},
        {"a queued row has no owner", "SELECT COUNT(*) FROM ip_queue WHERE state = 'queued' AND owner_validator_id IS NOT NULL"},
        {"a hold keeps its validator on diagnostic",
         "SELECT COUNT(*) FROM diagnostic_holds h JOIN validators v ON v.validator_id = h.validator_id "
         "WHERE h.pending_item_id IS NULL AND v.state <> 'diagnostic'"},
        {"a held address is not at work",
         fmt::format("SELECT COUNT(*) FROM diagnostic_holds h JOIN ip_queue q ON q.ip_address = h.address "
                     "WHERE q.state IN {}",
                     activeStatesSQL())},
        {"retries stay within the limit",
         fmt::format("SELECT COUNT(*) FROM ip_queue WHERE retry_count > {} OR sc_failures > {}", kMaxRetries + 1,
                     kSelfCheckAttempts)},
    };
    auto s = db_->InTx(ctx_, [&](Tx& tx) -> Status {
      for (const auto& inv : invariants) {
        PLATFORM_ASSIGN_OR_RETURN(auto n, tx.QueryInt(ctx_, inv.sql));
        if (n.value_or(0) != 0) Problem(fmt::format("invariant broken ({} rows): {}", *n, inv.name));
      }
      return platform::OK();
    });
    if (!s) Problem("invariants: " + s.error().text());
  }

  // Reads the queue change log and checks every change; returns the changes
  // by key.
  std::map<ChangeKey, int64_t> CheckLog() {
    std::map<ChangeKey, int64_t> out;
    auto s = db_->Query(ctx_,
                        "SELECT id, old_state, new_state, old_attempt, new_attempt, IFNULL(old_owner, '<null>'), "
                        "IFNULL(new_owner, '<null>'), old_retry, new_retry, old_sc, new_sc FROM stress_log ORDER BY seq",
                        {}, [&](const Row& r) {
                          std::vector<std::string> c;
                          for (int i = 0; i < r.Columns(); i++) c.push_back(r.Text(i));
                          std::string why;
                          auto k = Classify(c, why);
                          if (!k) {
                            Problem(fmt::format("illegal change of row {}: {} -> {}, attempt {} -> {}, owner {} -> "
                                                "{}, retries {} -> {}, self-check {} -> {}: {}",
                                                c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10],
                                                why));
                            return platform::OK();
                          }
                          out[ChangeKey{std::stoll(c[0]), *k, NamesAttempt(*k) ? std::stoll(c[3]) : 0}]++;
                          return platform::OK();
                        });
    if (!s) Problem("read change log: " + s.error().text());
    auto v = db_->Query(ctx_, "SELECT id, old_state, new_state FROM stress_vlog ORDER BY seq", {}, [&](const Row& r) {
      // A validator leaves diagnostic only when its hold ends.
      if (r.Text(1) == "diagnostic" && r.Text(2) != "idle") {
        Problem(fmt::format("validator {} left diagnostic for {}", r.Text(0), r.Text(2)));
      }
      return platform::OK();
    });
    if (!v) Problem("read validator log: " + v.error().text());
    return out;
  }

  platform::Mutex mu_;
  std::map<ChangeKey, int64_t> succeeded_ GUARDED_BY(mu_);
  std::vector<std::string> problems_ GUARDED_BY(mu_);
  std::vector<int64_t> ids_;
  std::map<int64_t, std::string> address_;
  std::map<std::string, int64_t> id_of_;
};

TEST_F(StoreStressTest, RandomAndStaleCallsChangeOnlyWhatTheyReport) {
  for (int i = 1; i <= kValidators; i++) AddValidator(fmt::format("v-{}", i));
  for (int i = 1; i <= kAddresses; i++) {
    const std::string addr = fmt::format("10.0.0.{}", i);
    const int64_t id = Submit(addr);
    ids_.push_back(id);
    address_[id] = addr;
    id_of_[addr] = id;
  }
  ASSERT_OK(db_->ExecScript(ctx_, kLogSchema));

  const auto deadline = std::chrono::steady_clock::now() + kWallLimit;
  std::atomic<bool> stop{false};
  std::vector<platform::TestThread> workers;
  for (int t = 0; t < kThreads; t++) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      std::map<int64_t, View> seen;
      for (int i = 0; i < kIterationsPerThread && !stop.load(); i++) {
        Step(rng, seen);
        if (std::chrono::steady_clock::now() > deadline) break;
      }
    });
  }
  platform::TestThread checker([&] {
    while (!stop.load()) {
      CheckInvariants();
      std::this_thread::sleep_for(100ms);  // real threads run meanwhile; no clock to fake here
    }
  });
  // A step stops at its wall limit; only a hung one keeps a worker longer.
  for (auto& w : workers) w.join("a worker of the stress test", kWallLimit + platform::kTestWaitBound);
  stop = true;
  checker.join("the invariant checker");

  CheckInvariants();
  const auto logged = CheckLog();
  // Every worker has ended; the lock only keeps the rule that these are read under it.
  const auto succeeded = [&] {
    platform::MutexLock lk(mu_);
    return succeeded_;
  }();
  for (const auto& [key, n] : logged) {
    const auto& [id, kind, attempt] = key;
    const int64_t made = succeeded.contains(key) ? succeeded.at(key) : 0;
    if (made != n) {
      Problem(fmt::format("row {} {} (attempt {}): {} logged, {} reported by calls", id, KindName(kind), attempt, n,
                          made));
    }
  }
  for (const auto& [key, n] : succeeded) {
    if (!logged.contains(key)) {
      const auto& [id, kind, attempt] = key;
      Problem(fmt::format("row {} {} (attempt {}): reported {} times, never logged", id, KindName(kind), attempt, n));
    }
  }
  int64_t total = 0;
  for (const auto& [key, n] : logged) total += n;
  EXPECT_GT(total, 0) << "the run made no change at all";
  platform::MutexLock lk(mu_);
  for (const auto& p : problems_) ADD_FAILURE() << p;
}

}  // namespace
}  // namespace db
