// Test support for the store: a database file in a fresh temporary folder,
// opened on a fake clock.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/platform/fake_clock.h"
#include "internal/platform/timetext.h"

// Asserts that a Result (or Status) holds a value, printing the expression and
// the error text otherwise.
#define ASSERT_OK(expr)                                                  \
  do {                                                                   \
    auto ok_ = (expr);                                                   \
    ASSERT_TRUE(ok_.has_value()) << #expr << ": " << ok_.error().text(); \
  } while (0)

namespace db::testing {

// The lease of the queue fixtures' claims and transitions.
inline constexpr platform::Duration kLease = std::chrono::seconds(90);

// 2024-05-01T10:00:00Z
inline platform::WallTime TestEpoch() { return *platform::ParseTimeText("2024-05-01T10:00:00Z"); }

inline platform::WallTime T(std::string_view text) {
  auto t = platform::ParseTimeText(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(platform::WallTime{});
}

// Every registry row in listing order, gathered from ListRegistryChunks.
inline Result<std::vector<RegistrySummary>> WholeRegistry(const platform::ContextPtr& ctx, DB& db) {
  std::vector<RegistrySummary> out;
  PLATFORM_RETURN_IF_ERROR(db.ListRegistryChunks(ctx, [&](std::vector<RegistrySummary>& chunk) {
    std::move(chunk.begin(), chunk.end(), std::back_inserter(out));
    return platform::OK();
  }));
  return out;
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
    auto opened = DB::Open(ctx_, path(), clock_, options_);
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
  OpenOptions options_;  // of every Reopen; a fixture may change them in its constructor
  std::shared_ptr<DB> db_;
};

// A store with helpers for queue rows and the validators that hold them.
class QueueTest : public StoreTest {
 protected:
  // Replaces the store with an empty one and puts the clock back.
  void FreshStore() {
    (void)db_->Close();
    db_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path() + suffix);
    clock_.SetWall(TestEpoch());
    Reopen();
  }

  // Submits one address and returns the id of its queue row.
  int64_t Submit(const std::string& addr) {
    auto r = db_->SubmitIPs(ctx_, {addr});
    EXPECT_TRUE(r.has_value()) << addr << ": " << r.error().text();
    return Int("SELECT id FROM ip_queue WHERE ip_address = ?", {addr});
  }

  // A validator row with port "port-<id>".
  void AddValidator(const std::string& id, std::string_view state = "idle",
                    std::optional<int64_t> current = std::nullopt) {
    Exec("INSERT INTO validators (validator_id, os_port_id, state, current_ip_id) VALUES (?, ?, ?, ?)",
         {id, "port-" + id, state, current});
  }

  // A column (or expression over the columns) of queue row `id`.
  std::string Col(std::string_view expr, int64_t id) {
    return Text(fmt::format("SELECT {} FROM ip_queue WHERE id = ?", expr), {id});
  }
  // The state of validator v and the row it holds, as "state/id" ("state/none").
  std::string Holder(std::string_view v) {
    return Text("SELECT state || '/' || IFNULL(current_ip_id, 'none') FROM validators WHERE validator_id = ?", {v});
  }
  // The attempt number of queue row `id`, as a caller of a transition reads it.
  int64_t Attempt(int64_t id) { return Int("SELECT attempt_number FROM ip_queue WHERE id = ?", {id}); }
  // The store's current time in its text form.
  std::string Now() { return timeToDB(db_->Now()); }

  // Claims with v and expects exactly row `id`, then moves the row along its
  // road up to `to` (assigning_fip ... aggregating, done), on floating IP
  // "fip-<id>" and leases of kLease.
  void Road(int64_t id, const std::string& v, std::string_view to) {
    auto c = db_->ClaimNextQueued(ctx_, v, kLease);
    ASSERT_TRUE(c.has_value()) << c.error().text();
    ASSERT_TRUE(c->has_value()) << v << " claimed nothing";
    ASSERT_EQ((*c)->ID, id);
    if (to == "assigning_fip") return;
    ASSERT_OK(db_->SetFIPAssociated(ctx_, id, v, Attempt(id), fmt::format("fip-{}", id), kLease));
    if (to == "awaiting_self_check") return;
    ASSERT_OK(db_->SetChecking(ctx_, id, v, Attempt(id), kLease));
    if (to == "checking") return;
    ASSERT_OK(db_->SetAggregating(ctx_, id));
    if (to == "aggregating") return;
    ASSERT_EQ(to, "done");
    ASSERT_OK(db_->FinishIPExpected(ctx_, id, "pass", 1));
  }

  // v-1 takes the row up to `to`, loses it to a retry (as a lease reclaim
  // does), and `by` claims it again up to `to`: attempt 1 is then stale.
  void ClaimedAgain(int64_t id, std::string_view to, const std::string& by) {
    Road(id, "v-1", to);
    ASSERT_OK(db_->RequeueOrFail(ctx_, id, "v-1", Attempt(id), 3));
    Road(id, by, to);
  }
};

// The lines a store logs, kept for the test (shared with the logger, which
// the store's threads may still use while the test ends).
struct KeptLines {
  std::mutex mu;
  std::vector<std::string> lines;

  static std::shared_ptr<platform::Logger> Logger(const std::shared_ptr<KeptLines>& kept) {
    return std::make_shared<platform::Logger>(
        [kept](std::string_view line) {
          std::lock_guard lk(kept->mu);
          kept->lines.emplace_back(line);
        },
        platform::Level::Info);
  }
  // The lines that hold every part.
  std::vector<std::string> With(std::initializer_list<std::string_view> parts) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }
  // Waits (at most 30 s) until `n` lines hold every part.
  bool WaitFor(size_t n, std::initializer_list<std::string_view> parts) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (With(parts).size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

// A small file system of its own (tmpfs of `bytes`), mounted on a fresh
// temporary folder for the life of the object, for tests of a full or
// read-only volume. Needs root: without it (or where mounting is refused)
// Ready() is false and Why() says why, for GTEST_SKIP.
class SmallVolume {
 public:
  explicit SmallVolume(size_t bytes) {
    if (::geteuid() != 0) {
      why_ = "mounting a small file system needs root";
      return;
    }
    std::string templ = (std::filesystem::temp_directory_path() / "halvorn-vol-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
      why_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    path_ = templ;
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
      why_ = std::string("mount tmpfs: ") + std::strerror(errno);
      std::filesystem::remove(path_);
      path_.clear();
      return;
    }
    mounted_ = true;
  }
  ~SmallVolume() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  bool Ready() const { return mounted_; }
  const std::string& Why() const { return why_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Fills the volume with a ballast file until the system says it is full.
  void Fill() {
    const int fd = ::open(File("ballast").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(4096, 'b');
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n < 0) {
        EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
        break;
      }
    }
    ::close(fd);
  }
  // Frees what Fill took.
  void Free() { std::filesystem::remove(File("ballast")); }
  // Makes the volume read-only (true) or writable again.
  bool SetReadOnly(bool ro) {
    return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV | (ro ? MS_RDONLY : 0),
                   nullptr) == 0;
  }

 private:
  std::string path_;
  std::string why_;
  bool mounted_ = false;
};

}  // namespace db::testing
