// Failures of the database file: SQLite's codes as the store's kinds, open
// errors that name the file and the cause, a full volume told in the log
// once and its end, a damaged file refused at open, and the lock that keeps
// a second process off the file.
#include "internal/db/store_failures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/testutil.h"
#include "internal/platform/fake_clock.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testing::KeptLines;
using testing::SmallVolume;
using testing::TempDir;
using ::testing::HasSubstr;

const platform::ErrorKind* kindOf(const platform::Error& e) { return FileFailureKind(e); }

// Options without the digest upkeep (and, with `lock`, holding the lock).
OpenOptions quiet(bool lock = false) {
  OpenOptions o;
  o.keep_digests = false;
  o.lock_file = lock;
  return o;
}

TEST(FileFailureKinds, SQLiteCodesMapToKinds) {
  struct Case {
    int rc;
    const platform::ErrorKind* want;  // null: no file failure
  } cases[] = {
      {SQLITE_FULL, &ErrDiskFull},
      {SQLITE_BUSY, &ErrLocked},
      {SQLITE_BUSY_SNAPSHOT, &ErrLocked},
      {SQLITE_LOCKED, &ErrLocked},
      {SQLITE_LOCKED_SHAREDCACHE, &ErrLocked},
      {SQLITE_READONLY, &ErrReadOnly},
      {SQLITE_READONLY_DBMOVED, &ErrReadOnly},
      {SQLITE_CORRUPT, &ErrCorrupt},
      {SQLITE_CORRUPT_INDEX, &ErrCorrupt},
      {SQLITE_NOTADB, &ErrCorrupt},
      {SQLITE_IOERR, &ErrIO},
      {SQLITE_IOERR_WRITE, &ErrIO},
      {SQLITE_IOERR_FSYNC, &ErrIO},
      {SQLITE_IOERR_SHORT_READ, &ErrIO},
      {SQLITE_CANTOPEN, &ErrIO},
      {SQLITE_CONSTRAINT_UNIQUE, nullptr},
      {SQLITE_ERROR, nullptr},
      {SQLITE_MISMATCH, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rc);
    platform::Error e = SQLiteError(nullptr, c.rc);
    EXPECT_EQ(e.text(), sqlite3_errstr(c.rc)) << "the text stays SQLite's own";
    EXPECT_EQ(kindOf(e), c.want);
    // The kind survives wrapping, as the routes see it.
    EXPECT_EQ(kindOf(platform::Wrap("submit", platform::Wrap("commit", e))), c.want);
  }
}

// Opening where the file cannot be: each refusal names the file and why.
TEST(OpenErrors, NameThePathAndTheCause) {
  TempDir dir;
  const std::string garbage = dir.File("garbage.db");
  {
    std::ofstream f(garbage);
    f << std::string(4096, 'x');
  }
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> want;  // parts of the error text
    const platform::ErrorKind* kind;
  } cases[] = {
      {"missing folder", dir.File("no/such/dir/store.db"),
       {"open sqlite: " + dir.File("no/such/dir/store.db") + ": unable to open database file",
        "the folder " + dir.File("no/such/dir") + " does not exist"},
       &ErrIO},
      {"not a database", garbage, {"open sqlite: " + garbage + ": file is not a database"}, &ErrCorrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DB::Open(Context::Background(), c.path);
    ASSERT_FALSE(r.has_value());
    for (const auto& part : c.want) EXPECT_THAT(r.error().text(), HasSubstr(part));
    EXPECT_EQ(kindOf(r.error()), c.kind) << r.error().text();
  }
}

// The same on a volume of its own: read-only from the start, turned
// read-only under an existing file, and full before the first migration.
TEST(OpenErrors, OnAReadOnlyOrFullVolume) {
  struct Case {
    const char* name;
    std::function<void(SmallVolume&, const std::string& path)> setup;
    std::vector<std::string> want;  // parts of the error text; PATH stands for the file
    const platform::ErrorKind* kind;
  } cases[] = {
      {"read-only volume", [](SmallVolume& v, const std::string&) { ASSERT_TRUE(v.SetReadOnly(true)); },
       {"open sqlite: PATH: unable to open database file", "is not writable (read-only file system)"}, &ErrReadOnly},
      {"volume turned read-only under the file",
       [](SmallVolume& v, const std::string& path) {
         auto db = DB::Open(Context::Background(), path);
         ASSERT_TRUE(db.has_value()) << db.error().text();
         ASSERT_TRUE((*db)->Close());
         ASSERT_TRUE(v.SetReadOnly(true));
       },
       {"open sqlite: PATH: ", "is not writable (read-only file system)"}, &ErrReadOnly},
      {"full volume", [](SmallVolume& v, const std::string&) { v.Fill(); },
       {"PATH: ", "database or disk is full"}, &ErrDiskFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmallVolume vol(4 * 1024 * 1024);
    if (!vol.Ready()) GTEST_SKIP() << "no small volume: " << vol.Why();
    const std::string path = vol.File("store.db");
    c.setup(vol, path);
    auto r = DB::Open(Context::Background(), path);
    ASSERT_FALSE(r.has_value());
    for (std::string part : c.want) {
      if (auto at = part.find("PATH"); at != std::string::npos) part.replace(at, 4, path);
      EXPECT_THAT(r.error().text(), HasSubstr(part));
    }
    EXPECT_EQ(kindOf(r.error()), c.kind) << r.error().text();
  }
}

// A volume that fills while the store serves: the first failure is one
// ERROR line with the file and what to do, the rest are counted (one WARN
// a minute), and the first write that succeeds after space is freed ends
// it with one INFO line. Every write that was acknowledged is there.
TEST(DiskFull, ToldOnceCountedAndEndedWithNothingAcknowledgedLost) {
  SmallVolume vol(2 * 1024 * 1024);
  if (!vol.Ready()) GTEST_SKIP() << "no small volume: " << vol.Why();
  const std::string path = vol.File("tolvane.db");
  auto kept = std::make_shared<KeptLines>();
  platform::FakeClock clock(testing::TestEpoch());
  auto ctx = Context::Background();
  OpenOptions opts;
  opts.log = KeptLines::Logger(kept);
  opts.keep_digests = false;
  auto opened = DB::Open(ctx, path, clock, opts);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  std::shared_ptr<DB> store = *opened;
  ASSERT_TRUE(store->WaitRegistryStatsReady(ctx));

  std::vector<std::string> acknowledged;
  int next = 0;
  auto submit = [&]() -> Status {
    const std::string ip = fmt::format("10.1.{}.{}", next / 250, next % 250 + 1);
    next++;
    auto r = store->SubmitIPs(ctx, {ip});
    if (!r) return platform::Fail(r.error());
    acknowledged.push_back(ip);
    return platform::OK();
  };
  for (int i = 0; i < 20; i++) ASSERT_TRUE(submit());

  vol.Fill();
  // Writes that still fit in pages the files already hold may succeed;
  // the volume is full well before this many.
  int failures = 0;
  for (int i = 0; i < 5000 && failures < 5; i++) {
    auto s = submit();
    if (s) continue;
    EXPECT_TRUE(platform::Is(s.error(), ErrDiskFull)) << s.error().text();
    EXPECT_EQ(s.error().text().find("database or disk is full") != std::string::npos, true) << s.error().text();
    failures++;
    if (failures == 3) clock.Advance(61s);  // the next failure brings the count
  }
  ASSERT_EQ(failures, 5) << "the volume never filled";
  auto errors = kept->With({"level=ERROR"});
  ASSERT_EQ(errors.size(), 1u) << fmt::format("{}", fmt::join(kept->lines, ""));
  EXPECT_THAT(errors[0], HasSubstr("msg=\"database file failure\" path=" + path + " kind=\"disk full\""));
  EXPECT_THAT(errors[0], HasSubstr("action=\"free disk space on the volume of " + path + "\""));
  EXPECT_THAT(errors[0], HasSubstr("err=\"database or disk is full\""));
  auto counts = kept->With({"level=WARN", "msg=\"database file failure\""});
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_THAT(counts[0], HasSubstr("failures=4"));
  EXPECT_THAT(counts[0], HasSubstr("for=1m1s"));
  EXPECT_TRUE(kept->With({"level=INFO", "writes succeed again"}).empty());

  vol.Free();
  ASSERT_TRUE(submit());
  ASSERT_TRUE(submit());
  auto ended = kept->With({"level=INFO", "msg=\"database file writes succeed again\""});
  ASSERT_EQ(ended.size(), 1u) << "one line at the end, none for later writes";
  EXPECT_THAT(ended[0], HasSubstr("path=" + path + " kind=\"disk full\" failures=5 for=1m1s"));

  for (const auto& l : kept->With({"database file"})) std::cout << "  logged: " << l;
  ASSERT_TRUE(store->Close());
  auto again = DB::Open(ctx, path, clock, quiet());
  ASSERT_TRUE(again.has_value()) << again.error().text();
  std::vector<std::string> stored;
  ASSERT_TRUE((*again)->Query(ctx, "SELECT ip_address FROM ip_queue ORDER BY sequence", {}, [&](const Row& r) {
    stored.push_back(r.Text(0));
    return platform::OK();
  }));
  EXPECT_EQ(stored, acknowledged) << "every acknowledged address is there, and only those";
  auto check = (*again)->QueryRow(ctx, "PRAGMA integrity_check", {}, [](const Row& r) -> Status {
    EXPECT_EQ(r.Text(0), "ok");
    return platform::OK();
  });
  EXPECT_TRUE(check.has_value());
  (void)(*again)->Close();
}

// A file whose page bytes were flipped: refused at open with its name; a
// handle opened without the check tells the damage once at ERROR when a
// read meets it.
TEST(DamagedFile, RefusedAtOpenAndToldWhenMetLater) {
  TempDir dir;
  const std::string path = dir.File("tolvane.db");
  auto ctx = Context::Background();
  int64_t root = 0;
  int64_t pageSize = 0;
  {
    auto db = DB::Open(ctx, path, platform::RealClock(), quiet());
    ASSERT_TRUE(db.has_value()) << db.error().text();
    std::vector<std::string> ips;
    for (int i = 0; i < 3000; i++) ips.push_back(fmt::format("10.2.{}.{}", i / 250, i % 250 + 1));
    ASSERT_TRUE((*db)->SubmitIPs(ctx, ips));
    root = (*db)->QueryInt(ctx, "SELECT rootpage FROM sqlite_master WHERE name = 'ip_queue'")->value_or(0);
    pageSize = (*db)->QueryInt(ctx, "PRAGMA page_size")->value_or(0);
    ASSERT_TRUE((*db)->Close());
  }
  ASSERT_GT(root, 1);
  ASSERT_FALSE(std::filesystem::exists(path + "-wal")) << "everything is in the file itself";
  {
    // The 8 bytes of the page header of the queue table's root page.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg((root - 1) * pageSize);
    char head[8];
    f.read(head, sizeof(head));
    for (char& b : head) b = static_cast<char>(b ^ 0x5A);
    f.seekp((root - 1) * pageSize);
    f.write(head, sizeof(head));
  }

  auto kept = std::make_shared<KeptLines>();
  OpenOptions opts;
  opts.log = KeptLines::Logger(kept);
  opts.keep_digests = false;
  auto refused = DB::Open(ctx, path, platform::RealClock(), opts);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(platform::Is(refused.error(), ErrCorrupt)) << refused.error().text();
  EXPECT_THAT(refused.error().text(), HasSubstr("open sqlite: database " + path + " is damaged ("));
  EXPECT_THAT(refused.error().text(), HasSubstr("restore it from a backup"));

  opts.check_file = false;
  opts.log = KeptLines::Logger(kept);
  auto unchecked = DB::Open(ctx, path, platform::RealClock(), opts);
  if (!unchecked) {
    // The damage can stop the start-up work too; that refusal names it.
    EXPECT_TRUE(platform::Is(unchecked.error(), ErrCorrupt)) << unchecked.error().text();
  } else {
    for (int i = 0; i < 3; i++) {
      auto n = (*unchecked)->QueryInt(ctx, "SELECT COUNT(*) FROM ip_queue WHERE attempt_number >= 0");
      ASSERT_FALSE(n.has_value());
      EXPECT_TRUE(platform::Is(n.error(), ErrCorrupt)) << n.error().text();
    }
    (void)(*unchecked)->Close();
  }
  auto errors = kept->With({"level=ERROR", "msg=\"database file failure\""});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("path=" + path + " kind=corrupt"));
  EXPECT_THAT(errors[0], HasSubstr("action=\"stop tolvane and restore " + path + " from a backup"));
}

// An address inserted behind the back of the queue's claim index (what a
// flipped byte in the index does): the structure check passes and the claim
// never sees the address. The open checks the queue against its indexes,
// refuses the file saying how to rebuild them, and the rebuilt file opens.
TEST(DamagedFile, AQueueIndexThatMissesARowIsRefusedAtOpenUntilRebuilt) {
  TempDir dir;
  const std::string path = dir.File("tolvane.db");
  auto ctx = Context::Background();
  {
    auto db = DB::Open(ctx, path, platform::RealClock(), quiet());
    ASSERT_TRUE(db.has_value()) << db.error().text();
    ASSERT_TRUE((*db)->SubmitIPs(ctx, {"10.3.0.1", "10.3.0.2"}));
    ASSERT_TRUE((*db)->Close());
  }
  auto raw = [&](const std::string& script) {
    auto db = DB::OpenRaw(ctx, path, platform::RealClock());
    ASSERT_TRUE(db.has_value()) << db.error().text();
    auto s = (*db)->ExecScript(ctx, script);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    ASSERT_TRUE((*db)->Close());
  };
  // The index is declared partial, for no row, while a row goes in; then whole again.
  raw("PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = sql || ' WHERE 0' "
      "WHERE name = 'idx_ip_queue_state_seq';");
  raw("CREATE TEMP TABLE one AS SELECT * FROM ip_queue WHERE ip_address = '10.3.0.1'; "
      "UPDATE one SET id = 1000, ip_address = '10.3.0.3', sequence = sequence + 1000; "
      "INSERT INTO ip_queue SELECT * FROM one; PRAGMA writable_schema = ON; "
      "UPDATE sqlite_schema SET sql = substr(sql, 1, length(sql) - 8) WHERE name = 'idx_ip_queue_state_seq';");

  auto refused = DB::Open(ctx, path, platform::RealClock(), quiet());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(platform::Is(refused.error(), ErrCorrupt)) << refused.error().text();
  EXPECT_EQ(refused.error().text(),
            fmt::format("open sqlite: database {} has a damaged index (row 3 missing from index "
                        "idx_ip_queue_state_seq; wrong # of entries in index idx_ip_queue_state_seq): stop tolvane, run REINDEX on a copy of the file (sqlite3 COPY "
                        "'REINDEX; PRAGMA integrity_check'), and put the copy in its place",
                        path));
  auto viaIndex = [&](DB& db) {
    auto n = db.QueryInt(ctx, "SELECT COUNT(*) FROM ip_queue INDEXED BY idx_ip_queue_state_seq WHERE state = 'queued'");
    EXPECT_TRUE(n.has_value()) << n.error().text();
    return n ? n->value_or(0) : -1;
  };
  {
    OpenOptions unchecked = quiet();
    unchecked.check_file = false;
    auto db = DB::Open(ctx, path, platform::RealClock(), unchecked);
    ASSERT_TRUE(db.has_value()) << db.error().text();
    EXPECT_EQ(viaIndex(**db), 2) << "unchecked, the claim's index hides the third address";
    ASSERT_TRUE((*db)->Close());
  }
  raw("REINDEX;");
  auto mended = DB::Open(ctx, path, platform::RealClock(), quiet());
  ASSERT_TRUE(mended.has_value()) << mended.error().text();
  EXPECT_EQ(viaIndex(**mended), 3) << "the claim's index sees every address again";
  (void)(*mended)->Close();
}

// The lock of a file: a second handle that asks for it is refused, naming
// the file and this process, until the first one closes.
TEST(FileLockTest, ASecondHolderIsRefusedUntilTheFirstCloses) {
  TempDir dir;
  const std::string path = dir.File("tolvane.db");
  auto ctx = Context::Background();
  const OpenOptions locked = quiet(true);
  auto first = DB::Open(ctx, path, platform::RealClock(), locked);
  ASSERT_TRUE(first.has_value()) << first.error().text();

  auto second = DB::Open(ctx, path, platform::RealClock(), locked);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(platform::Is(second.error(), ErrLocked));
  EXPECT_EQ(second.error().text(),
            fmt::format("open sqlite: database {} is in use by another process (pid {}): stop it, or give this one "
                        "another database.path",
                        path, ::getpid()));
  // A handle that does not ask for the lock (a tool beside the service) opens.
  auto beside = DB::Open(ctx, path, platform::RealClock(), quiet());
  ASSERT_TRUE(beside.has_value()) << beside.error().text();
  (void)(*beside)->Close();

  ASSERT_TRUE((*first)->Close());
  auto third = DB::Open(ctx, path, platform::RealClock(), locked);
  ASSERT_TRUE(third.has_value()) << third.error().text();
  (void)(*third)->Close();
}

}  // namespace
}  // namespace db
