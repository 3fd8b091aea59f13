// The write-ahead log's checkpoints on a thread of their own: the log brought
// back while the store keeps answering, across Close and a new handle; Close
// with a checkpoint under way; a reader of another connection holding an old
// snapshot; and the handles that keep SQLite's own checkpoint.
#include "internal/db/checkpointer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "internal/db/db.h"
#include "internal/db/testutil.h"
#include "internal/platform/wait_testutil.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::TestGate;
using platform::TestThread;
using platform::WaitUntil;

// A mark low enough that a few dozen commits pass it.
constexpr int64_t kMark = 16;

class CheckpointerTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.File("tolvane.db"); }

  OpenOptions options() {
    OpenOptions o;
    o.keep_digests = false;
    o.checkpoint_pages_for_testing = kMark;
    o.log = testing::KeptLines::Logger(kept_);
    return o;
  }

  std::shared_ptr<DB> open(OpenOptions o) {
    auto r = DB::Open(Context::Background(), path(), platform::RealClock(), std::move(o));
    EXPECT_TRUE(r.has_value()) << r.error().text();
    if (!r) return nullptr;
    EXPECT_TRUE((*r)->ExecScript(Context::Background(),
                                 "CREATE TABLE IF NOT EXISTS filler (id INTEGER PRIMARY KEY, body BLOB NOT NULL)"));
    return *r;
  }

  // `n` commits of about a page each.
  static void write(DB& db, int n) {
    for (int i = 0; i < n; i++) {
      auto r = db.Exec(Context::Background(), "INSERT INTO filler (body) VALUES (randomblob(3000))");
      ASSERT_TRUE(r.has_value()) << r.error().text();
    }
  }

  static int64_t rows(DB& db) {
    auto r = db.QueryInt(Context::Background(), "SELECT COUNT(*) FROM filler");
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r && *r ? **r : -1;
  }

  bool walExists() const { return std::filesystem::exists(path() + "-wal"); }

  // options() whose first checkpoint waits, once entered_ is open, until
  // the test opens goOn_.
  OpenOptions heldAtFirstCheckpoint() {
    OpenOptions o = options();
    o.before_checkpoint_for_testing = [this] {
      if (tries_++ > 0) return;
      entered_.Open();
      EXPECT_TRUE(goOn_.Wait()) << "the test never let the first checkpoint go on";
    };
    return o;
  }

  testing::TempDir dir_;
  std::shared_ptr<testing::KeptLines> kept_ = std::make_shared<testing::KeptLines>();
  TestGate entered_, goOn_;
  std::atomic<int> tries_{0};
};

// Commits past the mark wake the thread; its checkpoint copies the whole log,
// and the next commit starts the log again from its beginning, so it stays
// near the mark however much is written. A new handle after Close starts a
// checkpointer of its own on the same file.
TEST_F(CheckpointerTest, BringsTheLogBackAcrossCloseAndReopen) {
  int64_t written = 0;
  for (const char* round : {"first handle", "after Close and reopen"}) {
    SCOPED_TRACE(round);
    auto db = open(options());
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->Checkpoints().background);
    auto mode = db->QueryInt(Context::Background(), "PRAGMA wal_autocheckpoint");
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ(mode->value_or(-1), 0) << "SQLite's own checkpoint is off on the store's connection";
    EXPECT_EQ(rows(*db), written) << "every row of the handle before";

    for (int burst = 0; burst < 10; burst++) {
      ASSERT_NO_FATAL_FAILURE(write(*db, 3 * kMark));
      written += 3 * kMark;
      // Commits go on meanwhile, as they do in service: the log starts again
      // all the same (the tries that meet new commits end in one that holds
      // the store's connection).
      ASSERT_TRUE(WaitUntil(
          [&] {
            write(*db, 1);
            written++;
            return db->Checkpoints().wal_pages < kMark;
          },
          "the log starting again"));
    }
    EXPECT_GT(db->Checkpoints().complete, 0u);
    EXPECT_EQ(rows(*db), written);
    ASSERT_TRUE(db->Close());
    EXPECT_FALSE(walExists()) << "the last connection's close copies the rest and deletes the log";
  }
  EXPECT_TRUE(kept_->With({"level=ERROR"}).empty());
  EXPECT_TRUE(kept_->With({"level=WARN"}).empty());
  EXPECT_TRUE(kept_->With({"write-ahead log"}).empty());
}

// With the store's connection never free (two writers committing back to
// back), every try copies only up to the snapshot of the transaction under
// way, whose pages come after it: the log would go on growing. A try that
// holds the connection ends that, and the log starts again, over and over.
TEST_F(CheckpointerTest, TheLogStartsAgainUnderASteadyStreamOfCommits) {
  auto db = open(options());
  ASSERT_TRUE(db);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> committed{0};
  auto writer = [&] {
    while (!stop.load()) {
      auto r = db->InTx(Context::Background(), [&](Tx& tx) {
        return tx.Exec(Context::Background(), "INSERT INTO filler (body) VALUES (randomblob(3000))");
      });
      if (!r) {
        ADD_FAILURE() << r.error().text();
        return;
      }
      committed++;
    }
  };
  {
    TestThread a(writer), b(writer);
    EXPECT_TRUE(WaitUntil([&] { return db->Checkpoints().restarts >= 5; }, "the log starting again five times"));
    stop = true;
    a.join("a writer");
    b.join("the other writer");
  }
  EXPECT_GT(db->Checkpoints().held, 0u);
  EXPECT_EQ(rows(*db), committed.load());
  ASSERT_TRUE(db->Close());
  EXPECT_FALSE(walExists());
}

// A checkpoint runs without the store's connection: while one is under way
// (held in the hook before it), the store commits and reads.
TEST_F(CheckpointerTest, TheStoreAnswersWhileACheckpointIsUnderWay) {
  auto db = open(heldAtFirstCheckpoint());
  ASSERT_TRUE(db);
  ASSERT_NO_FATAL_FAILURE(write(*db, 2 * kMark));
  ASSERT_TRUE(entered_.Wait()) << "no checkpoint began";
  ASSERT_NO_FATAL_FAILURE(write(*db, 10 * kMark));
  EXPECT_EQ(rows(*db), 12 * kMark);
  goOn_.Open();
  ASSERT_TRUE(WaitUntil([&] { return db->Checkpoints().complete > 0; }, "a complete checkpoint"));
  ASSERT_TRUE(db->Close());
}

// Close waits for a checkpoint under way, then closes: nothing hangs,
// nothing written is lost, and the log is gone.
TEST_F(CheckpointerTest, CloseWithACheckpointUnderWay) {
  auto db = open(heldAtFirstCheckpoint());
  ASSERT_TRUE(db);
  ASSERT_NO_FATAL_FAILURE(write(*db, 20 * kMark));
  ASSERT_TRUE(entered_.Wait()) << "no checkpoint began";

  Status closed = platform::OK();
  TestThread closer([&] { closed = db->Close(); });
  // Close has begun once calls are refused; its checkpoint is still held.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto r = db->Exec(Context::Background(), "SELECT 1");
        return !r && platform::Is(r.error(), ErrClosed);
      },
      "Close refusing calls"));
  goOn_.Open();
  closer.join("Close with a checkpoint under way");
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_FALSE(walExists());

  auto again = open(options());
  ASSERT_TRUE(again);
  EXPECT_EQ(rows(*again), 20 * kMark);
  ASSERT_TRUE(again->Close());
}

// A reader of another connection holds a snapshot: the checkpoints copy up
// to it and no further, the store's writes go on (the log grows, told once
// it is far past its mark), and once the reader ends a checkpoint copies the
// rest and the log starts again.
TEST_F(CheckpointerTest, AReadersSnapshotKeepsCheckpointsPartialUntilItEnds) {
  auto db = open(options());
  ASSERT_TRUE(db);
  ASSERT_NO_FATAL_FAILURE(write(*db, 1));

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  struct Closer {
    sqlite3* c;
    ~Closer() { sqlite3_close(c); }
  } closer{reader};
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM filler;", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(reader);

  // Far past the mark: 25 marks is where the log's growth is told.
  ASSERT_NO_FATAL_FAILURE(write(*db, 30 * kMark));
  EXPECT_GT(db->Checkpoints().wal_pages, 25 * kMark) << "the writes go on at the log's end";
  // Tries are made one after another: once the second try begun after the
  // writes has begun, the first has ended, and every later one meets them.
  const uint64_t runs = db->Checkpoints().runs;
  ASSERT_TRUE(WaitUntil([&] { return db->Checkpoints().runs >= runs + 2; }, "checkpoints tried again"));
  const uint64_t complete = db->Checkpoints().complete;
  ASSERT_TRUE(WaitUntil([&] { return db->Checkpoints().runs >= runs + 4; }, "checkpoints tried again"));
  EXPECT_EQ(db->Checkpoints().complete, complete) << "a checkpoint copied past the reader's snapshot";
  EXPECT_GT(db->Checkpoints().partial, 0u);
  ASSERT_TRUE(kept_->WaitFor(1, {"level=ERROR", "write-ahead log keeps growing", "action="}));

  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(reader);
  ASSERT_TRUE(WaitUntil([&] { return db->Checkpoints().complete > complete; }, "a complete checkpoint"));
  ASSERT_NO_FATAL_FAILURE(write(*db, 1));
  EXPECT_LT(db->Checkpoints().wal_pages, kMark);
  EXPECT_EQ(kept_->With({"write-ahead log keeps growing"}).size(), 1u) << "told once, not at every try";
  EXPECT_EQ(kept_->With({"level=INFO", "write-ahead log copied whole again"}).size(), 1u);
  EXPECT_EQ(rows(*db), 30 * kMark + 2);
  EXPECT_TRUE(kept_->With({"write-ahead log checkpoint failed"}).empty()) << "a reader is no failure";
  ASSERT_TRUE(db->Close());
}

// Where there is no checkpointer, SQLite's own checkpoint stays on: a file
// whose checkpoints' connection is refused (told once in the log, and the
// store works), and a database in memory (nothing told).
TEST_F(CheckpointerTest, WithoutACheckpointerSQLitesOwnStaysOn) {
  struct Case {
    const char* name;
    std::string path;
    bool refuse;
    size_t want_warnings;
  } cases[] = {
      {"checkpoints' connection refused", path(), true, 1},
      {"in memory", ":memory:", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kept = std::make_shared<testing::KeptLines>();
    OpenOptions o;
    o.keep_digests = false;
    o.refuse_checkpointer_for_testing = c.refuse;
    o.log = testing::KeptLines::Logger(kept);
    auto r = DB::Open(Context::Background(), c.path, platform::RealClock(), o);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    DB& db = **r;
    EXPECT_FALSE(db.Checkpoints().background);
    auto mode = db.QueryInt(Context::Background(), "PRAGMA wal_autocheckpoint");
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ(mode->value_or(-1), 10000);
    ASSERT_TRUE(db.ExecScript(Context::Background(), "CREATE TABLE filler (id INTEGER PRIMARY KEY, body BLOB)"));
    ASSERT_NO_FATAL_FAILURE(write(db, 5));
    EXPECT_EQ(rows(db), 5);
    auto warned = kept->With({"level=WARN", "write-ahead log checkpoints run inside the store's commits"});
    EXPECT_EQ(warned.size(), c.want_warnings);
    if (!warned.empty()) {
      EXPECT_THAT(warned[0], ::testing::HasSubstr("refused by the test"));
    }
    ASSERT_TRUE(db.Close());
  }
}

}  // namespace
}  // namespace db
