// Tests of the validators table: registration, heartbeats, the unreachable
// mark, freeing, reconciliation, reads and the administrator's operations.
#include "internal/db/validators.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/testutil.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using Snapshot = std::map<std::string, std::string>;

class ValidatorFixture : public testing::StoreTest {
 protected:
  void Register(std::string_view id, std::string_view host = "host", std::string_view port = "port",
                std::string_view version = "1.0") {
    auto s = db_->RegisterValidator(ctx_, id, host, port, version);
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }

  // A validator row in `state`, holding queue row `ip` when given, with a
  // heartbeat and times from before the test's clock reading.
  void Put(std::string_view id, std::string_view state, std::optional<int64_t> ip = std::nullopt) {
    Exec("INSERT INTO validators (validator_id, hostname, os_port_id, state, agent_version, last_heartbeat_at, "
         "created_at, updated_at) VALUES (?, 'old-host', 'old-port', ?, '0.9', '2024-04-30T08:00:00Z', "
         "'2024-04-01T00:00:00Z', '2024-04-30T08:00:00Z')",
         {id, state});
    if (ip) Exec("UPDATE validators SET current_ip_id = ? WHERE validator_id = ?", {*ip, id});
  }

  // A queue row with this id, state and owner (none for nullopt).
  void PutRow(int64_t id, std::string_view state, std::optional<std::string> owner) {
    Exec("INSERT INTO ip_queue (id, ip_address, sequence, state, owner_validator_id) VALUES (?, ?, ?, ?, ?)",
         {id, "10.0.0." + std::to_string(id), id, state, owner});
  }

  // A validator holding its own queue row in `row_state`.
  void PutHolder(std::string_view id, std::string_view state, int64_t ip, std::string_view row_state) {
    Put(id, state);
    PutRow(ip, row_state, std::string(id));
    Exec("UPDATE validators SET current_ip_id = ? WHERE validator_id = ?", {ip, id});
  }

  // Every column of the validator's row as text ("<null>" for NULL).
  Snapshot Snap(std::string_view id) {
    std::vector<std::string> names;
    auto n = db_->Query(ctx_, "SELECT name FROM pragma_table_info('validators') ORDER BY cid", {},
                        [&](const db::Row& r) {
                          names.push_back(r.Text(0));
                          return platform::OK();
                        });
    EXPECT_TRUE(n.has_value());
    Snapshot out;
    auto r = db_->QueryRow(ctx_, "SELECT * FROM validators WHERE validator_id = ?", {id}, [&](const db::Row& row) {
      for (int i = 0; i < row.Columns(); i++) out[names.at(i)] = row.IsNull(i) ? "<null>" : row.Text(i);
      return platform::OK();
    });
    EXPECT_TRUE(r.has_value() && *r) << "no validator " << id;
    return out;
  }

  std::string Now() { return timeToDB(db_->Now()); }
  void Later() { clock_.Advance(90s); }
};

// ---- RegisterValidator ----------------------------------------------------------

using RegisterValidatorTest = ValidatorFixture;

TEST_F(RegisterValidatorTest, NewIDIsIdleWithoutHeartbeat) {
  Register("v1", "vm-1", "port-1", "2.3");
  auto v = db_->GetValidator(ctx_, "v1");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(v->ValidatorID, "v1");
  EXPECT_EQ(v->Hostname, "vm-1");
  EXPECT_EQ(v->OSPortID, "port-1");
  EXPECT_EQ(v->State, "idle");
  EXPECT_EQ(v->CurrentIPID, std::nullopt);
  EXPECT_EQ(v->AgentVersion, "2.3");
  EXPECT_EQ(v->LastHeartbeatAt, std::nullopt);
  EXPECT_EQ(v->CreatedAt, testing::TestEpoch());
  EXPECT_EQ(v->UpdatedAt, testing::TestEpoch());
}

// Only hostname, port, agent version and updated_at change; the state of a
// validator that is not waiting to be revived stays, and so do its hold,
// created_at and heartbeat.
TEST_F(RegisterValidatorTest, KnownIDKeepsStateHoldAndTimes) {
  struct Case {
    std::string state;
    bool holds;
  };
  for (const Case& c : {Case{"idle", false}, Case{"assigned", true}, Case{"diagnostic", false}}) {
    SCOPED_TRACE(c.state);
    const std::string id = "v-" + c.state;
    if (c.holds) {
      PutHolder(id, c.state, 5, "checking");
    } else {
      Put(id, c.state);
    }
    Snapshot want = Snap(id);
    Later();
    Register(id, "new-host", "new-port", "3.0");
    want["hostname"] = "new-host";  // the port stays: only an insert takes the given one
    want["agent_version"] = "3.0";
    want["updated_at"] = Now();
    EXPECT_EQ(Snap(id), want);
  }
}

TEST_F(RegisterValidatorTest, RevivesUnreachableAndUnregistered) {
  struct Case {
    std::string state;
    bool holds;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unreachable", true, "assigned"},
      {"unreachable", false, "idle"},
      {"unregistered", false, "idle"},
      {"unregistered", true, "assigned"},
  };
  int64_t ip = 1;
  for (const Case& c : cases) {
    const std::string id = c.state + (c.holds ? "-holding" : "-free");
    SCOPED_TRACE(id);
    if (c.holds) {
      PutHolder(id, c.state, ip++, "checking");
    } else {
      Put(id, c.state);
    }
    Snapshot want = Snap(id);
    Later();
    Register(id, "h", "p", "v");
    want["hostname"] = "h";
    want["agent_version"] = "v";
    want["state"] = c.want;
    want["updated_at"] = Now();
    EXPECT_EQ(Snap(id), want);  // the hold and the heartbeat time stay
  }
}

TEST_F(RegisterValidatorTest, RowWithColumnDefaultsIsRevivedAndReadable) {
  // A row made by the column defaults holds SQLite's own time form.
  Exec("INSERT INTO validators (validator_id) VALUES ('bare')");
  Register("bare");
  auto v = db_->GetValidator(ctx_, "bare");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(v->State, "idle");
  EXPECT_EQ(v->UpdatedAt, testing::TestEpoch());
  EXPECT_NE(v->CreatedAt, platform::WallTime{});
}

// ---- Heartbeat -------------------------------------------------------------------

using HeartbeatTest = ValidatorFixture;

TEST_F(HeartbeatTest, UnknownIDIsNoRowAndWritesNothing) {
  auto s = db_->Heartbeat(ctx_, "ghost");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(platform::Is(s.error(), ErrNotFound));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM validators"), 0);
}

TEST_F(HeartbeatTest, StampsTimeAndRevivesOnlyUnreachable) {
  struct Case {
    std::string state;
    bool holds;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"idle", false, "idle"},
      {"assigned", true, "assigned"},
      {"diagnostic", false, "diagnostic"},
      {"unregistered", false, "unregistered"},
      {"unreachable", false, "idle"},
      {"unreachable", true, "assigned"},
  };
  int64_t ip = 1;
  for (const Case& c : cases) {
    const std::string id = c.state + (c.holds ? "-holding" : "-free");
    SCOPED_TRACE(id);
    if (c.holds) {
      PutHolder(id, c.state, ip++, "checking");
    } else {
      Put(id, c.state);
    }
    Snapshot want = Snap(id);
    Later();
    auto s = db_->Heartbeat(ctx_, id);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    want["state"] = c.want;
    want["last_heartbeat_at"] = Now();
    want["updated_at"] = Now();
    EXPECT_EQ(Snap(id), want);
  }
}

// ---- MarkValidatorUnreachable and FreeValidator ---------------------------------------

using MarkValidatorUnreachableTest = ValidatorFixture;

TEST_F(MarkValidatorUnreachableTest, MarksAllButDiagnosticAndUnreachableAndKeepsTheHold) {
  // A sweep lists validators and marks them later: a hold attached in between
  // put the validator on diagnostic, which the mark must leave alone.
  struct Case {
    const char* id;
    bool marks;
  } cases[] = {
      {"assigned", true}, {"idle", true}, {"unregistered", true}, {"diagnostic", false}, {"unreachable", false},
  };
  PutHolder("assigned", "assigned", 1, "checking");
  for (const char* state : {"idle", "diagnostic", "unregistered", "unreachable"}) Put(state, state);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Snapshot want = Snap(c.id);
    Later();
    auto marked = db_->MarkValidatorUnreachable(ctx_, c.id);
    ASSERT_TRUE(marked.has_value()) << marked.error().text();
    EXPECT_EQ(*marked, c.marks);
    if (c.marks) {
      want["state"] = "unreachable";
      want["updated_at"] = Now();
    }
    EXPECT_EQ(Snap(c.id), want);
  }
  EXPECT_EQ(Text("SELECT current_ip_id FROM validators WHERE validator_id = 'assigned'"), "1");
}

TEST_F(MarkValidatorUnreachableTest, UnknownIDIsNoErrorAndCreatesNothing) {
  auto s = db_->MarkValidatorUnreachable(ctx_, "ghost");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_FALSE(*s);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM validators"), 0);
}

using FreeValidatorTest = ValidatorFixture;

TEST_F(FreeValidatorTest, FreesOnlyTheNamedRow) {
  PutHolder("a", "assigned", 1, "checking");
  PutHolder("u", "unreachable", 2, "checking");

  Snapshot a = Snap("a");
  ASSERT_TRUE(db_->FreeValidator(ctx_, "a", 2).has_value());  // another validator's row
  ASSERT_TRUE(db_->FreeValidator(ctx_, "ghost", 1).has_value());
  EXPECT_EQ(Snap("a"), a);

  Later();
  ASSERT_TRUE(db_->FreeValidator(ctx_, "a", 1).has_value());
  ASSERT_TRUE(db_->FreeValidator(ctx_, "u", 2).has_value());
  for (auto [id, state] : {std::pair{"a", "idle"}, std::pair{"u", "unreachable"}}) {
    SCOPED_TRACE(id);
    auto v = db_->GetValidator(ctx_, id);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_EQ(v->State, state);
    EXPECT_EQ(v->CurrentIPID, std::nullopt);
    EXPECT_EQ(timeToDB(v->UpdatedAt), Now());
  }
}

// ---- ReconcileValidators ----------------------------------------------------------------

using ReconcileValidatorsTest = ValidatorFixture;

TEST_F(ReconcileValidatorsTest, FreesStaleHoldersAndIdlesAssignedWithoutRow) {
  // Stale holds: the row is finished, gone, or no longer this validator's.
  PutHolder("done", "assigned", 1, "done");
  PutHolder("failed", "assigned", 2, "failed");
  PutHolder("occupied", "assigned", 3, "occupied");
  Put("other", "assigned");
  Put("owner", "idle");
  PutRow(4, "checking", "owner");
  Exec("UPDATE validators SET current_ip_id = 4 WHERE validator_id = 'other'");
  Put("unowned", "assigned");
  PutRow(5, "queued", std::nullopt);  // requeued meanwhile
  Exec("UPDATE validators SET current_ip_id = 5 WHERE validator_id = 'unowned'");
  Put("deleted", "assigned");
  PutRow(6, "checking", "deleted");
  Exec("UPDATE validators SET current_ip_id = 6 WHERE validator_id = 'deleted'");
  Exec("PRAGMA foreign_keys = OFF");
  Exec("DELETE FROM ip_queue WHERE id = 6");
  Exec("PRAGMA foreign_keys = ON");
  PutHolder("unreachable-stale", "unreachable", 7, "done");
  // Assigned without a row.
  Put("assigned-bare", "assigned");

  // Valid holds and validators without a hold stay as they are.
  const std::vector<std::string> active = {"queued", "assigning_fip", "awaiting_self_check", "checking",
                                           "aggregating"};
  std::vector<std::string> untouched;
  int64_t ip = 10;
  for (const std::string& state : active) {
    PutHolder("holds-" + state, "assigned", ip++, state);
    untouched.push_back("holds-" + state);
  }
  PutHolder("unreachable-active", "unreachable", ip++, "checking");
  untouched.push_back("unreachable-active");
  for (const char* state : {"idle", "unreachable", "diagnostic", "unregistered"}) {
    Put(std::string("bare-") + state, state);
    untouched.push_back(std::string("bare-") + state);
  }
  untouched.push_back("owner");
  std::map<std::string, Snapshot> before;
  for (const std::string& id : untouched) before[id] = Snap(id);

  Later();
  auto n = db_->ReconcileValidators(ctx_);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 8);  // seven stale holds and one assigned without a row

  struct Want {
    std::string id;
    std::string state;
  };
  for (const Want& w : std::vector<Want>{{"done", "idle"},
                                         {"failed", "idle"},
                                         {"occupied", "idle"},
                                         {"other", "idle"},
                                         {"unowned", "idle"},
                                         {"deleted", "idle"},
                                         {"unreachable-stale", "unreachable"},
                                         {"assigned-bare", "idle"}}) {
    SCOPED_TRACE(w.id);
    Snapshot got = Snap(w.id);
    EXPECT_EQ(got["state"], w.state);
    EXPECT_EQ(got["current_ip_id"], "<null>");
    EXPECT_EQ(got["updated_at"], Now());
  }
  for (const std::string& id : untouched) EXPECT_EQ(Snap(id), before[id]) << id;

  auto again = db_->ReconcileValidators(ctx_);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(*again, 0);
}

TEST_F(ReconcileValidatorsTest, LeavesAHoldWhoseReleaseIsStillRunning) {
  // Both rows are finished; the first one's floating IP is still being
  // detached by the task that will free its validator.
  PutHolder("releasing", "assigned", 1, "done");
  PutHolder("released", "assigned", 2, "failed");
  const Snapshot before = Snap("releasing");

  Later();
  auto n = db_->ReconcileValidators(ctx_, {1, 99});
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Snap("releasing"), before);
  EXPECT_EQ(Snap("released")["state"], "idle");

  // A release that failed leaves its hold to the next reconciliation.
  auto after = db_->ReconcileValidators(ctx_);
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_EQ(*after, 1);
  EXPECT_EQ(Snap("releasing")["state"], "idle");
  EXPECT_EQ(Snap("releasing")["current_ip_id"], "<null>");
}

// ---- Reads ------------------------------------------------------------------------------

using ValidatorReadTest = ValidatorFixture;

TEST_F(ValidatorReadTest, GetUnknownIsNoRow) {
  auto v = db_->GetValidator(ctx_, "ghost");
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(platform::Is(v.error(), ErrNotFound));
}

TEST_F(ValidatorReadTest, ReadsEveryFieldAndEmptyHeartbeatIsAbsent) {
  PutHolder("v", "assigned", 42, "checking");
  auto v = db_->GetValidator(ctx_, "v");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(v->Hostname, "old-host");
  EXPECT_EQ(v->OSPortID, "old-port");
  EXPECT_EQ(v->State, "assigned");
  EXPECT_EQ(v->CurrentIPID, std::optional<int64_t>(42));
  EXPECT_EQ(v->AgentVersion, "0.9");
  EXPECT_EQ(v->LastHeartbeatAt, std::optional(testing::T("2024-04-30T08:00:00Z")));
  EXPECT_EQ(v->CreatedAt, testing::T("2024-04-01T00:00:00Z"));
  EXPECT_EQ(v->UpdatedAt, testing::T("2024-04-30T08:00:00Z"));

  Exec("UPDATE validators SET last_heartbeat_at = '' WHERE validator_id = 'v'");
  v = db_->GetValidator(ctx_, "v");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(v->LastHeartbeatAt, std::nullopt);

  Exec("UPDATE validators SET last_heartbeat_at = 'yesterday' WHERE validator_id = 'v'");
  EXPECT_FALSE(db_->GetValidator(ctx_, "v").has_value());
  EXPECT_FALSE(db_->ListValidators(ctx_).has_value());
}

TEST_F(ValidatorReadTest, ListingsSortIDsAsText) {
  for (const char* id : {"v2", "v10", "v1"}) Register(id);
  Put("v0", "assigned");
  Put("v3", "diagnostic");
  auto ids = [](const std::vector<Validator>& list) {
    std::vector<std::string> out;
    for (const auto& v : list) out.push_back(v.ValidatorID);
    return out;
  };
  auto all = db_->ListValidators(ctx_);
  ASSERT_TRUE(all.has_value()) << all.error().text();
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"v0", "v1", "v10", "v2", "v3"}));
  auto idle = db_->ListIdleValidators(ctx_);
  ASSERT_TRUE(idle.has_value()) << idle.error().text();
  EXPECT_EQ(ids(*idle), (std::vector<std::string>{"v1", "v10", "v2"}));
}

// ---- Administrator's operations ---------------------------------------------------------

using AdminValidatorTest = ValidatorFixture;

TEST_F(AdminValidatorTest, CreateAddsIdleAndRefusesExistingID) {
  auto s = db_->AdminCreateValidator(ctx_, "v1", "port-1");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  auto v = db_->GetValidator(ctx_, "v1");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(v->State, "idle");
  EXPECT_EQ(v->OSPortID, "port-1");
  EXPECT_EQ(v->Hostname, "");
  EXPECT_EQ(v->AgentVersion, "");
  EXPECT_EQ(v->LastHeartbeatAt, std::nullopt);
  EXPECT_EQ(v->CreatedAt, testing::TestEpoch());

  Put("odd\"id", "assigned");
  Snapshot want = Snap("odd\"id");
  s = db_->AdminCreateValidator(ctx_, "odd\"id", "port-2");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "validator \"odd\\\"id\": conflict");
  EXPECT_TRUE(platform::Is(s.error(), ErrConflict));
  EXPECT_EQ(Snap("odd\"id"), want);
}

TEST_F(AdminValidatorTest, UpdatePort) {
  auto s = db_->AdminUpdateValidatorPort(ctx_, "ghost", "p");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "validator \"ghost\": not found");
  EXPECT_TRUE(platform::Is(s.error(), ErrNotFound));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM validators"), 0);

  // Any state, and the same port again.
  Put("v", "diagnostic");
  Snapshot want = Snap("v");
  Later();
  for (int i = 0; i < 2; i++) {
    s = db_->AdminUpdateValidatorPort(ctx_, "v", "port-9");
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }
  want["os_port_id"] = "port-9";
  want["updated_at"] = Now();
  EXPECT_EQ(Snap("v"), want);

  // A validator carrying an address keeps its port, in whatever state.
  int64_t row = 3;
  for (const char* state : {"assigned", "unreachable"}) {
    const std::string id = std::string("h-") + state;
    Put(id, state);
    PutRow(row, "checking", id);
    Exec("UPDATE validators SET current_ip_id = ? WHERE validator_id = ?", {row, id});
    Snapshot held = Snap(id);
    s = db_->AdminUpdateValidatorPort(ctx_, id, "port-new");
    ASSERT_FALSE(s.has_value()) << state;
    EXPECT_EQ(s.error().text(), "validator \"" + id + "\" owns ip_id " + std::to_string(row++) + ": busy");
    EXPECT_TRUE(platform::Is(s.error(), ErrBusy));
    EXPECT_EQ(Snap(id), held) << state;
  }
}

// ---- DeleteValidator --------------------------------------------------------------------

class DeleteValidatorTest : public ValidatorFixture {
 protected:
  void PutHold(std::string_view validator, std::string_view address, bool pending) {
    std::optional<int64_t> item;
    if (pending) {
      Exec("INSERT INTO diagnostic_operations (id, note, request_hash, created_at) VALUES ('op', '', 'h', ?)",
           {Now()});
      Exec("INSERT INTO diagnostic_operation_items (id, operation_id, address, requested_validator) "
           "VALUES (1, 'op', ?, ?)",
           {address, validator});
      item = 1;
    }
    Exec("INSERT INTO diagnostic_holds (address, validator_id, created_at, pending_item_id) VALUES (?, ?, ?, ?)",
         {address, validator, Now(), item});
  }
};

TEST_F(DeleteValidatorTest, UnknownIDIsNotFound) {
  auto s = db_->DeleteValidator(ctx_, "ghost");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "validator \"ghost\": not found");
  EXPECT_TRUE(platform::Is(s.error(), ErrNotFound));
}

TEST_F(DeleteValidatorTest, HolderOfAQueueRowIsBusy) {
  PutHolder("v", "assigned", 17, "checking");
  auto s = db_->DeleteValidator(ctx_, "v");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "validator \"v\" owns ip_id 17: busy");
  EXPECT_TRUE(platform::Is(s.error(), ErrBusy));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM validators"), 1);
}

// The diagnostic test comes first, for active and pending holds alike.
TEST_F(DeleteValidatorTest, ValidatorOnDiagnosticIsBusyBeforeItsQueueRow) {
  for (bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "pending" : "active");
    const std::string id = pending ? "p" : "a";
    const int64_t ip = pending ? 2 : 1;
    PutHolder(id, "diagnostic", ip, "checking");
    PutHold(id, "192.0.2." + std::to_string(ip), pending);
    auto s = db_->DeleteValidator(ctx_, id);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), "validator \"" + id + "\" is on diagnostic: busy");
    EXPECT_TRUE(platform::Is(s.error(), ErrBusy));
    EXPECT_EQ(Int("SELECT COUNT(*) FROM validators WHERE validator_id = ?", {id}), 1);
  }
}

TEST_F(DeleteValidatorTest, PastQueueRowsLoseTheirOwner) {
  Put("v", "idle");
  Put("w", "idle");
  PutRow(1, "done", "v");
  PutRow(2, "failed", "v");
  PutRow(3, "done", "w");
  Exec("INSERT INTO events (source_type, source_id, ip_id, event_type, occurred_at) "
       "VALUES ('pellick', 'v', 1, 'self_check_result', ?)",
       {Now()});

  auto s = db_->DeleteValidator(ctx_, "v");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM validators WHERE validator_id = 'v'"), 0);
  EXPECT_EQ(Text("SELECT owner_validator_id FROM ip_queue WHERE id = 1"), "<null>");
  EXPECT_EQ(Text("SELECT owner_validator_id FROM ip_queue WHERE id = 2"), "<null>");
  EXPECT_EQ(Text("SELECT owner_validator_id FROM ip_queue WHERE id = 3"), "w");
  EXPECT_EQ(Text("SELECT source_id FROM events WHERE ip_id = 1"), "v");  // history keeps the name
  EXPECT_EQ(Int("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
}

// A failing delete undoes the owner clearing that came before it.
TEST_F(DeleteValidatorTest, FailureRollsBackEverything) {
  Put("v", "idle");
  PutRow(1, "done", "v");
  Exec("CREATE TRIGGER refuse BEFORE DELETE ON validators BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto s = db_->DeleteValidator(ctx_, "v");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().text().starts_with("delete validator: ")) << s.error().text();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM validators"), 1);
  EXPECT_EQ(Text("SELECT owner_validator_id FROM ip_queue WHERE id = 1"), "v");
}

}  // namespace
}  // namespace db
