// Test support for the store: a database file in a fresh temporary folder,
// opened on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/platform/fake_clock.h"
#include "internal/platform/timetext.h"

namespace db::testing {

// 2024-05-01T10:00:00Z
inline platform::WallTime TestEpoch() { return *platform::ParseTimeText("2024-05-01T10:00:00Z"); }

inline platform::WallTime T(std::string_view text) {
  auto t = platform::ParseTimeText(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(platform::WallTime{});
}

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "halvorn-db-XXXXXX").string();
    char* made = mkdtemp(templ.data());
    EXPECT_NE(made, nullptr);
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A store opened on a fake clock, with helpers for SQL fixtures.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : clock_(TestEpoch()), ctx_(platform::Context::Background()) {}

  void SetUp() override { Reopen(); }
  void TearDown() override {
    if (db_) (void)db_->Close();
  }

  void Reopen() {
    if (db_) (void)db_->Close();
    auto opened = DB::Open(ctx_, path(), clock_);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    db_ = *opened;
  }

  std::string path() const { return dir_.File("tolvane.db"); }

  // Runs a statement that must succeed.
  void Exec(std::string_view sql, const Args& args = {}) {
    auto r = db_->Exec(ctx_, sql, args);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().text();
  }

  // The first column of the first row as an integer (-1 when no row or NULL).
  int64_t Int(std::string_view sql, const Args& args = {}) {
    auto r = db_->QueryInt(ctx_, sql, args);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().text());
    return r && *r ? **r : -1;
  }

  // The first column of the first row as text ("<none>" when no row, "<null>" for NULL).
  std::string Text(std::string_view sql, const Args& args = {}) {
    std::string out = "<none>";
    auto r = db_->QueryRow(ctx_, sql, args, [&](const Row& row) {
      out = row.IsNull(0) ? "<null>" : row.Text(0);
      return platform::OK();
    });
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().text());
    return out;
  }

  TempDir dir_;
  platform::FakeClock clock_;
  platform::ContextPtr ctx_;
  std::shared_ptr<DB> db_;
};

}  // namespace db::testing
