// Tests of the automatic cycle's stored row: defaults, the bounded settings,
// the switch and the progress writes, each touching only its own columns.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "internal/db/db.h"
#include "internal/db/testutil.h"
#include "internal/platform/errors.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using testing::T;

// Leaves the other fields at their defaults, for tests in which only the phase matters.
AutoCycleState InPhase(std::string phase) {
  AutoCycleState st;
  st.Phase = std::move(phase);
  return st;
}

// Every column of the row as stored text ("<null>" for NULL).
using Snapshot = std::map<std::string, std::string>;

// A column added to the table must be added here too, or the tests cannot notice a write to it.
const char* const kColumns[] = {"enabled",        "interval_seconds",    "max_run_seconds",      "phase",
                                "run_started_at", "next_run_at",         "last_run_started_at",  "last_run_finished_at",
                                "last_outcome",   "last_error",          "last_scanned_free",    "runs_total",
                                "updated_at"};

// Gives the tests a way to prove what a write left alone: fill the row, take a snapshot, act, take
// another and compare the two. Text, Exec, db_, ctx_ and clock_ come from the base fixture.
class AutoCycleTest : public testing::StoreTest {
 protected:
  Snapshot Snap() {
    Snapshot s;
    // Reads the columns through plain SQL rather than GetAutoCycle, so that a fault in the reader
    // cannot hide one in a writer.
    for (const char* c : kColumns) s[c] = Text(std::string("SELECT ") + c + " FROM auto_cycle WHERE id = 1");
    return s;
  }

  // The columns whose stored text differs between two snapshots.
  static std::set<std::string> Changed(const Snapshot& a, const Snapshot& b) {
    std::set<std::string> out;
    // Both snapshots hold the same keys, as Snap fills them from one list; at would throw on a
    // missing key.
    for (const auto& [k, v] : a) {
      if (b.at(k) != v) out.insert(k);
    }
    return out;
  }

  // A row in which every column holds something other than its default.
  void FillRow() {
    // With non-default values everywhere, a write that wrongly resets a column to its default
    // shows up as a change. Enabled is already 1 here, so switching on does not count as a change
    // later.
    Exec(
        "UPDATE auto_cycle SET enabled = 1, interval_seconds = 120, max_run_seconds = 600, phase = 'running', "
        "run_started_at = '2024-05-01T09:00:00Z', next_run_at = '2024-05-01T11:00:00Z', "
        "last_run_started_at = '2024-05-01T08:00:00Z', last_run_finished_at = '2024-05-01T08:30:00Z', "
        "last_outcome = 'error', last_error = 'boom', last_scanned_free = 7, runs_total = 3, "
        "updated_at = '2024-05-01T07:00:00Z' WHERE id = 1");
  }

  // Equals a stored updated_at only while the test clock has not moved since the write.
  std::string NowText() { return timeToDB(db_->Now()); }
};

// The row must exist as soon as the store is opened, since the methods under test only update it.
TEST_F(AutoCycleTest, FreshStoreHoldsTheDefaults) {
  auto a = db_->GetAutoCycle(ctx_);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_FALSE(a->Enabled);
  EXPECT_EQ(a->IntervalSeconds, 3600);
  EXPECT_EQ(a->MaxRunSeconds, 0);
  EXPECT_EQ(a->Phase, "idle");
  EXPECT_FALSE(a->RunStartedAt);
  EXPECT_FALSE(a->NextRunAt);
  EXPECT_FALSE(a->LastRunStartedAt);
  EXPECT_FALSE(a->LastRunFinishedAt);
  EXPECT_EQ(a->LastOutcome, "");
  EXPECT_EQ(a->LastError, "");
  EXPECT_EQ(a->LastScannedFree, 0);
  EXPECT_EQ(a->RunsTotal, 0);
}

TEST_F(AutoCycleTest, GetReadsStoredFormsAsTheyAre) {
  // Bypasses the setters to store forms they would not write: a flag of 5, a time with a space in
  // place of the T and no zone, and an empty text. They read as true, as UTC, and as no time at
  // all.
  Exec(
      "UPDATE auto_cycle SET enabled = 5, next_run_at = '2024-05-01T10:00:00.123456789Z', "
      "last_run_started_at = '2024-05-01 09:00:00', last_run_finished_at = '' WHERE id = 1");
  auto a = db_->GetAutoCycle(ctx_);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_TRUE(a->Enabled);  // any non-zero value
  EXPECT_EQ(a->NextRunAt, T("2024-05-01T10:00:00.123456789Z"));
  EXPECT_EQ(a->LastRunStartedAt, T("2024-05-01T09:00:00Z"));
  EXPECT_FALSE(a->LastRunFinishedAt);

  // Text that is no time must fail the read instead of passing for an absent time, and the error
  // must differ from that of a missing row.
  Exec("UPDATE auto_cycle SET run_started_at = 'yesterday' WHERE id = 1");
  a = db_->GetAutoCycle(ctx_);
  ASSERT_FALSE(a.has_value());
  EXPECT_FALSE(platform::Is(a.error(), ErrNotFound)) << a.error().text();
}

// Covers the limits from both sides, 60 against 59 and 0 against -1, and the mixed pairs where one
// good value must not be stored beside a bad one.
TEST_F(AutoCycleTest, SetParamsValidatesBothBeforeWritingEither) {
  struct Case {
    const char* name;
    std::optional<int64_t> interval;
    std::optional<int64_t> max_run;
    const char* err;  // nullptr: accepted
    std::set<std::string> changed;
  };
  // The last field lists exactly the columns that may differ afterwards. It is empty for refused
  // calls and for the call with neither value, so even updated_at must stay.
  const Case cases[] = {
      {"interval 60", 60, std::nullopt, nullptr, {"interval_seconds", "updated_at"}},
      {"interval 59", 59, std::nullopt, "interval_seconds must be >= 60: validation failed", {}},
      {"max run 0", std::nullopt, 0, nullptr, {"max_run_seconds", "updated_at"}},
      {"max run -1", std::nullopt, -1, "max_run_seconds must be >= 0: validation failed", {}},
      {"both", 90, 45, nullptr, {"interval_seconds", "max_run_seconds", "updated_at"}},
      {"bad interval, good max run", 30, 10, "interval_seconds must be >= 60: validation failed", {}},
      {"good interval, bad max run", 90, -5, "max_run_seconds must be >= 0: validation failed", {}},
      {"neither", std::nullopt, std::nullopt, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refilled for each case, so that no case sees what an earlier one wrote.
    FillRow();
    // Moves the clock on, so that a fresh updated_at can be told from the time of the case before.
    clock_.Advance(1s);
    const Snapshot before = Snap();
    auto s = db_->SetAutoCycleParams(ctx_, c.interval, c.max_run);
    const Snapshot after = Snap();
    if (c.err) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().text(), c.err);
      EXPECT_TRUE(platform::Is(s.error(), ErrValidation));
    } else {
      ASSERT_TRUE(s.has_value()) << s.error().text();
    }
    // Compares whole sets, which catches a column written by mistake as well as one left
    // unwritten.
    EXPECT_EQ(Changed(before, after), c.changed);
    if (c.interval && !c.err) {
      EXPECT_EQ(after.at("interval_seconds"), std::to_string(*c.interval));
    }
    if (c.max_run && !c.err) {
      EXPECT_EQ(after.at("max_run_seconds"), std::to_string(*c.max_run));
    }
    // The set comparison proves only that the stamp changed; this proves that it holds the current
    // time.
    if (c.changed.count("updated_at")) {
      EXPECT_EQ(after.at("updated_at"), NowText());
    }
  }
}

TEST_F(AutoCycleTest, SetEnabledResetsTheRunAndTouchesOutcomeOnlyWhenGiven) {
  struct Case {
    const char* name;
    bool enabled;
    std::optional<WallTime> next;
    std::string outcome;
    Snapshot want;  // the columns that must hold these texts afterwards
    std::set<std::string> changed;
  };
  // The first and third cases give no outcome, so "error" and "boom" from FillRow must survive.
  // The second gives "stopped", which replaces the outcome and empties the error text. Only the
  // second lists enabled as changed, because FillRow leaves the switch on.
  const Case cases[] = {
      {"on, next run, no outcome",
       true,
       T("2024-05-01T10:05:00.25Z"),
       "",
       {{"enabled", "1"}, {"phase", "idle"}, {"run_started_at", "<null>"},
        {"next_run_at", "2024-05-01T10:05:00.25Z"}, {"last_outcome", "error"}, {"last_error", "boom"}},
       {"phase", "run_started_at", "next_run_at", "updated_at"}},
      {"off, no next run, stopped",
       false,
       std::nullopt,
       "stopped",
       {{"enabled", "0"}, {"phase", "idle"}, {"run_started_at", "<null>"}, {"next_run_at", "<null>"},
        {"last_outcome", "stopped"}, {"last_error", ""}},
       {"enabled", "phase", "run_started_at", "next_run_at", "last_outcome", "last_error", "updated_at"}},
      {"on, no next run, no outcome",
       true,
       std::nullopt,
       "",
       {{"enabled", "1"}, {"next_run_at", "<null>"}, {"last_outcome", "error"}, {"last_error", "boom"}},
       {"phase", "run_started_at", "next_run_at", "updated_at"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FillRow();
    clock_.Advance(1s);
    const Snapshot before = Snap();
    auto s = db_->SetAutoCycleEnabled(ctx_, c.enabled, c.next, c.outcome);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    const Snapshot after = Snap();
    // Column by column, so that a failure names the column; the set comparison below covers those
    // not listed in want.
    for (const auto& [col, text] : c.want) EXPECT_EQ(after.at(col), text) << col;
    EXPECT_EQ(after.at("updated_at"), NowText());
    EXPECT_EQ(Changed(before, after), c.changed);
  }
}

TEST_F(AutoCycleTest, UpdateStateWritesTheProgressOnly) {
  FillRow();
  clock_.Advance(1s);
  AutoCycleState st;
  // RunStartedAt is left unset on purpose: the filled row has a start time, which the update must
  // erase.
  st.Phase = "waiting";
  st.NextRunAt = T("2024-05-01T11:00:00.123456789Z");
  st.LastRunStartedAt = T("2024-05-01T10:00:00Z");
  st.LastRunFinishedAt = T("2024-05-01T10:30:00.5Z");
  st.LastOutcome = "completed";
  st.LastError = "";
  st.LastScannedFree = 12;
  st.RunsTotal = 4;
  ASSERT_TRUE(db_->UpdateAutoCycleState(ctx_, st).has_value());

  // Read back through GetAutoCycle, which also shows that times with fractions of a second survive
  // the round trip.
  auto a = db_->GetAutoCycle(ctx_);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(a->Phase, "waiting");
  EXPECT_FALSE(a->RunStartedAt);  // absent time written as NULL
  EXPECT_EQ(a->NextRunAt, st.NextRunAt);
  EXPECT_EQ(a->LastRunStartedAt, st.LastRunStartedAt);
  EXPECT_EQ(a->LastRunFinishedAt, st.LastRunFinishedAt);
  EXPECT_EQ(a->LastOutcome, "completed");
  EXPECT_EQ(a->LastError, "");
  EXPECT_EQ(a->LastScannedFree, 12);
  EXPECT_EQ(a->RunsTotal, 4);
  // Never the switch or the settings.
  EXPECT_TRUE(a->Enabled);
  EXPECT_EQ(a->IntervalSeconds, 120);
  EXPECT_EQ(a->MaxRunSeconds, 600);
  // The stored text is checked as well, since a reader that takes empty text for an absent time
  // could not tell it from NULL.
  EXPECT_EQ(Text("SELECT run_started_at FROM auto_cycle"), "<null>");
  EXPECT_EQ(Text("SELECT next_run_at FROM auto_cycle"), "2024-05-01T11:00:00.123456789Z");
  EXPECT_EQ(Text("SELECT updated_at FROM auto_cycle"), NowText());
}

TEST_F(AutoCycleTest, UpdateStateRefusesAnyOtherPhaseAndChangesNothing) {
  FillRow();
  const Snapshot before = Snap();
  // Near misses of valid phases: other case, a leading space, empty text, and "done", which is no
  // phase. The match is exact, with no trimming or folding.
  for (std::string phase : {"Idle", "done", "", " idle", "RUNNING"}) {
    SCOPED_TRACE(phase);
    AutoCycleState st;
    st.Phase = phase;
    // Other fields get new values too, so that a partial write before the refusal would alter the
    // snapshot.
    st.LastOutcome = "completed";
    st.RunsTotal = 99;
    auto s = db_->UpdateAutoCycleState(ctx_, st);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(platform::Is(s.error(), ErrValidation));
    EXPECT_EQ(s.error().text(), "invalid auto-cycle phase \"" + phase + "\": validation failed");
    // The row is filled once before the loop and compared after each attempt, updated_at included.
    EXPECT_EQ(Snap(), before);
  }
  for (std::string phase : {"idle", "scanning", "running", "waiting"}) {
    // The counterpart of the refusals: each of the four valid phases is accepted, even with every
    // other field at its default.
    EXPECT_TRUE(db_->UpdateAutoCycleState(ctx_, InPhase(phase)).has_value()) << phase;
  }
}

TEST_F(AutoCycleTest, MissingRowIsErrNotFound) {
  Exec("DELETE FROM auto_cycle");
  auto expectNoRow = [](const char* what, const platform::Error& e) {
    // Compares the address of the error kind, which is stricter than the Is test used elsewhere in
    // these tests.
    EXPECT_EQ(e.kind(), &ErrNotFound) << what << ": " << e.text();  // not wrapped
  };
  auto a = db_->GetAutoCycle(ctx_);
  ASSERT_FALSE(a.has_value());
  expectNoRow("get", a.error());

  // 60 is the smallest interval allowed, so the call passes validation and fails only on the
  // missing row. The next call does the same for the other setting with 0.
  auto s = db_->SetAutoCycleParams(ctx_, 60, std::nullopt);
  ASSERT_FALSE(s.has_value());
  expectNoRow("params interval", s.error());
  s = db_->SetAutoCycleParams(ctx_, std::nullopt, 0);
  ASSERT_FALSE(s.has_value());
  expectNoRow("params max run", s.error());
  // A validation failure still comes first.
  s = db_->SetAutoCycleParams(ctx_, 59, std::nullopt);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(platform::Is(s.error(), ErrValidation));
  // With nothing to write nothing is run, so there is nothing to miss.
  EXPECT_TRUE(db_->SetAutoCycleParams(ctx_, std::nullopt, std::nullopt).has_value());

  s = db_->SetAutoCycleEnabled(ctx_, true, std::nullopt, "");
  ASSERT_FALSE(s.has_value());
  expectNoRow("enabled", s.error());
  s = db_->UpdateAutoCycleState(ctx_, InPhase("idle"));
  ASSERT_FALSE(s.has_value());
  expectNoRow("state", s.error());
  // None of the failed writes may have put the row back.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM auto_cycle"), 0);
}

}  // namespace
}  // namespace db
