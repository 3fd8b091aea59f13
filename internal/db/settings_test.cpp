/*
 * Runs the settings read and its three setters against a test store, with the clock moved by hand.
 * Tests write the row with plain SQL, since the setters update a row and do not create one. From
 * there they check what is reported with no row, with a refused value and with an accepted one,
 * comparing both the typed result and the raw stored text.
 */
#include "internal/db/testutil.h"

namespace db {
namespace {

using testing::StoreTest;
using Setter = Status (DB::*)(const ContextPtr&, int64_t);

class SettingsTest : public StoreTest {
 protected:
  void Seed() {
    // The two times are the same instant in two spellings, SQLite's own and the one with T and Z,
    // so one read covers both. The columns left out take the table's defaults, 0 and 5.
    Exec("INSERT INTO settings (id, fip_settle_seconds, created_at, updated_at) "
         "VALUES (1, 7, '2024-05-01 09:00:00', '2024-05-01T09:00:00Z')");
  }
  // The whole row as one text.
  std::string Row() {
    // Comparing stored text is stricter than comparing parsed values: a time rewritten in another
    // spelling of the same instant would show. There is no WHERE, so this is for a table holding
    // the one seeded row.
    return Text("SELECT fip_settle_seconds || '|' || history_retention_cycles || '|' || self_check_max_attempts || "
                "'|' || created_at || '|' || updated_at FROM settings");
  }
};

TEST_F(SettingsTest, NoRowBeforeSeeding) {
  auto got = db_->GetSettings(ctx_);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(platform::Is(got.error(), ErrNotFound));

  // Each value is within its setter's bounds, so the error can come only from the missing row.
  for (auto [setter, value] : {std::pair<Setter, int64_t>{&DB::SetFIPSettleSeconds, 0},
                               {&DB::SetHistoryRetentionCycles, 3},
                               {&DB::SetSelfCheckMaxAttempts, 5}}) {
    auto s = (db_.get()->*setter)(ctx_, value);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(platform::Is(s.error(), ErrNotFound)) << s.error().text();
  }
  // A refused value is still refused as invalid, not as a missing row.
  auto s = db_->SetSelfCheckMaxAttempts(ctx_, 0);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(platform::Is(s.error(), ErrValidation));
  // A failed setter must not have created the row on its way.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM settings"), 0);
}

TEST_F(SettingsTest, SeededRowReadsWithColumnDefaults) {
  Seed();
  auto got = db_->GetSettings(ctx_);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->FIPSettleSeconds, 7);
  EXPECT_EQ(got->HistoryRetentionCycles, 0);
  EXPECT_EQ(got->SelfCheckMaxAttempts, 5);
  EXPECT_EQ(got->CreatedAt, testing::T("2024-05-01T09:00:00Z"));  // SQLite's form
  EXPECT_EQ(got->UpdatedAt, testing::T("2024-05-01T09:00:00Z"));
}

TEST_F(SettingsTest, UnparsableTimeFailsTheRead) {
  // created_at is valid here, so the failure comes from updated_at alone.
  Exec("INSERT INTO settings (id, created_at, updated_at) VALUES (1, '2024-05-01T09:00:00Z', 'yesterday')");
  EXPECT_FALSE(db_->GetSettings(ctx_).has_value());
}

TEST_F(SettingsTest, SettersCheckBoundsAndWriteOnlyTheirColumn) {
  Seed();
  struct Case {
    const char* name;
    Setter setter;
    int64_t value;
    const char* error;  // null when accepted
  } cases[] = {
      {"settle -1", &DB::SetFIPSettleSeconds, -1, "fip_settle_seconds must be >= 0: validation failed"},
      {"settle min", &DB::SetFIPSettleSeconds, INT64_MIN, "fip_settle_seconds must be >= 0: validation failed"},
      {"settle 0", &DB::SetFIPSettleSeconds, 0, nullptr},
      {"settle 90", &DB::SetFIPSettleSeconds, 90, nullptr},
      {"retention -1", &DB::SetHistoryRetentionCycles, -1, "history_retention_cycles must be >= 0: validation failed"},
      {"retention 0", &DB::SetHistoryRetentionCycles, 0, nullptr},
      {"retention 12", &DB::SetHistoryRetentionCycles, 12, nullptr},
      {"attempts 0", &DB::SetSelfCheckMaxAttempts, 0, "self_check_max_attempts must be in 1..50: validation failed"},
      {"attempts 51", &DB::SetSelfCheckMaxAttempts, 51, "self_check_max_attempts must be in 1..50: validation failed"},
      {"attempts 1", &DB::SetSelfCheckMaxAttempts, 1, nullptr},
      {"attempts 50", &DB::SetSelfCheckMaxAttempts, 50, nullptr},
  };
  // The cases run in turn on one row and build on each other: after "settle 90" the delay stays 90
  // for the rest. Each case is therefore compared with a read made just before it, not with the
  // seed.
  for (const auto& c : cases) {
    auto before = db_->GetSettings(ctx_);
    ASSERT_TRUE(before.has_value());
    const std::string row = Row();
    // The clock moves before the call so that a write of updated_at can be seen. The half second
    // also tests that fractions are stored: at "settle 0", the third case, the clock has moved 4.5
    // s in all.
    clock_.Advance(std::chrono::milliseconds(1500));

    auto s = (db_.get()->*c.setter)(ctx_, c.value);
    auto after = db_->GetSettings(ctx_);
    ASSERT_TRUE(after.has_value());
    if (c.error) {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error().text(), c.error);
      EXPECT_TRUE(platform::Is(s.error(), ErrValidation));
      EXPECT_EQ(Row(), row) << c.name;  // value and updated_at unchanged
      continue;
    }
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().text();
    // Starting from the earlier read and changing one field makes the checks below fail if a
    // setter touches another setting.
    Settings want = *before;
    if (c.setter == &DB::SetFIPSettleSeconds) want.FIPSettleSeconds = c.value;
    if (c.setter == &DB::SetHistoryRetentionCycles) want.HistoryRetentionCycles = c.value;
    if (c.setter == &DB::SetSelfCheckMaxAttempts) want.SelfCheckMaxAttempts = c.value;
    want.UpdatedAt = db_->Now();
    EXPECT_EQ(after->FIPSettleSeconds, want.FIPSettleSeconds) << c.name;
    EXPECT_EQ(after->HistoryRetentionCycles, want.HistoryRetentionCycles) << c.name;
    EXPECT_EQ(after->SelfCheckMaxAttempts, want.SelfCheckMaxAttempts) << c.name;
    EXPECT_EQ(after->CreatedAt, before->CreatedAt) << c.name;
    EXPECT_EQ(after->UpdatedAt, want.UpdatedAt) << c.name;
  }
}

// Guards the use of the matched-row count as the sign of a missing row: a count of changed values
// would be 0 here and give ErrNotFound.
TEST_F(SettingsTest, SettingTheSameValueStillMovesUpdatedAt) {
  Seed();
  clock_.Advance(std::chrono::seconds(1));
  // The row matches although no value changes, so this is no missing row.
  ASSERT_TRUE(db_->SetFIPSettleSeconds(ctx_, 7).has_value());
  ASSERT_TRUE(db_->SetSelfCheckMaxAttempts(ctx_, 5).has_value());
  auto got = db_->GetSettings(ctx_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->FIPSettleSeconds, 7);
  EXPECT_EQ(got->UpdatedAt, db_->Now());
  // The stored text is checked too: a time on a whole second is written with T and Z and without a
  // fraction.
  EXPECT_EQ(Text("SELECT updated_at FROM settings"), "2024-05-01T10:00:01Z");
}

}  // namespace
}  // namespace db
