#include "internal/db/checkpointer.h"

#include <sqlite3.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/store_failures.h"
#include "internal/platform/quote.h"

namespace db {

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr std::chrono::milliseconds kLongestRetry{5000};
// Tries in a row that meet the store's new commits before one holds the
// store's connection.
constexpr int kFreeTries = 2;
// The log's length, in marks, past which tries that copy nothing are told.
constexpr int64_t kGrowingMarks = 25;

constexpr std::string_view kFailedKind = "checkpoint failed";
constexpr std::string_view kGrowingKind = "log growing";

}  // namespace

Checkpointer::Checkpointer(int64_t pages, std::shared_ptr<platform::Logger> log, platform::Clock& clock,
                           std::string path, HoldFn hold, std::function<void()> before_each)
    : pages_(pages),
      log_(std::move(log)),
      clock_(clock),
      path_(std::move(path)),
      hold_(std::move(hold)),
      beforeEach_(std::move(before_each)),
      episodes_(log_, clock_),
      backoff_(kFirstRetry) {}

platform::Result<std::unique_ptr<Checkpointer>> Checkpointer::Start(const std::string& path, int64_t pages,
                                                                    std::shared_ptr<platform::Logger> log,
                                                                    platform::Clock& clock, HoldFn hold,
                                                                    std::function<void()> before_each) {
  std::unique_ptr<Checkpointer> c(
      new Checkpointer(pages, std::move(log), clock, path, std::move(hold), std::move(before_each)));
  if (auto s = c->conn_.Open(path); !s) return platform::Fail(s.error());
  // The busy time-out of the store's connection; a passive checkpoint waits
  // for nobody, so it matters only to the statement below.
  auto bg = platform::Context::Background();
  std::string mode;
  for (std::string_view sql : {"PRAGMA busy_timeout = 5000", "SELECT COUNT(*) FROM sqlite_master",
                               "PRAGMA journal_mode"}) {
    auto s = c->conn_.Query(bg, sql, {}, [&](const Row& r) -> Status {
      mode = r.Text(0);
      return platform::OK();
    });
    if (!s) return platform::Fail(s.error());
  }
  if (mode != "wal") {
    return platform::Fail(platform::Errorf("the file is in journal mode {}, not wal", platform::Quote(mode)));
  }
  platform::MutexLock lk(c->stopMu_);
  try {
    c->thread_ = std::thread([p = c.get()] { p->run(); });
  } catch (const std::system_error& e) {
    return platform::Fail(platform::Errorf("start its thread: {}", e.what()));
  }
  return c;
}

Checkpointer::~Checkpointer() { Stop(); }

void Checkpointer::Attach(sqlite3* main) {
  platform::MutexLock lk(stopMu_);
  main_ = main;
  sqlite3_wal_hook(main, &Checkpointer::walHook, this);
}

void Checkpointer::Stop() {
  platform::MutexLock stop(stopMu_);
  if (stopped_) return;
  stopped_ = true;
  {
    platform::MutexLock lk(mu_);
    stop_ = true;
  }
  cv_.NotifyAll();
  if (thread_.joinable()) thread_.join();
  (void)conn_.Close();
  if (main_ != nullptr) sqlite3_wal_hook(main_, nullptr, nullptr);
  main_ = nullptr;
}

CheckpointStats Checkpointer::Stats() const {
  CheckpointStats s;
  s.background = true;
  s.runs = runs_.load();
  s.complete = complete_.load();
  s.partial = partial_.load();
  s.failed = failed_.load();
  s.held = held_.load();
  s.wal_pages = walPages_.load();
  s.restarts = restarts_.load();
  return s;
}

int Checkpointer::walHook(void* self, sqlite3*, const char*, int pages) {
  static_cast<Checkpointer*>(self)->noteCommit(pages);
  return SQLITE_OK;
}

void Checkpointer::noteCommit(int pages) {
  if (walPages_.exchange(pages, std::memory_order_relaxed) > pages) restarts_.fetch_add(1, std::memory_order_relaxed);
  if (pages < pages_ || asked_.exchange(true)) return;
  {
    platform::MutexLock lk(mu_);
    wanted_ = true;
  }
  cv_.NotifyOne();
}

void Checkpointer::run() {
  // Tries in a row after which the log went on from where it was instead of
  // starting again: a commit was under way on the store's connection while
  // each ran (its snapshot, older than its end, was all a try could copy).
  int racing = 0;
  platform::MutexLock lk(mu_);
  while (!stop_) {
    if (!wanted_) {
      cv_.Wait(mu_, [&]() REQUIRES(mu_) { return stop_ || wanted_; });
      continue;
    }
    if (Steady::now() < retryAt_) {
      const auto at = retryAt_;
      cv_.WaitUntil(mu_, at, [&]() REQUIRES(mu_) { return stop_; });
      continue;
    }
    wanted_ = false;
    asked_.store(false);  // commits from now on may ask again
    lk.Unlock();
    const uint64_t restarts = restarts_.load();
    if (!triedBefore_ || restarts != restartsAtTry_) {
      racing = 0;  // the first try, or the log started again since the last
    } else {
      racing++;
    }
    triedBefore_ = true;
    restartsAtTry_ = restarts;
    const Outcome out = racing >= kFreeTries ? checkpointHeld() : checkpointOnce();
    lk.Lock();
    switch (out) {
      case Outcome::kComplete:
        backoff_ = kFirstRetry;
        break;  // the next checkpoint when a commit passes the mark again
      case Outcome::kProgress:
        backoff_ = kFirstRetry;
        wanted_ = true;
        retryAt_ = {};
        break;
      case Outcome::kStuck:
      case Outcome::kFailed:
        triedBefore_ = false;  // no holding the store for a reader to end
        wanted_ = true;
        asked_.store(true);  // the retry is set: commits need not ask
        retryAt_ = Steady::now() + backoff_;
        backoff_ = std::min(kLongestRetry, backoff_ * 2);
        break;
      case Outcome::kClosing:
        break;  // Stop comes next
    }
  }
}

Checkpointer::Outcome Checkpointer::checkpointHeld() {
  Outcome out = Outcome::kClosing;
  if (!hold_ || !hold_([&] { out = checkpointOnce(); })) return Outcome::kClosing;
  held_++;
  return out;
}

Checkpointer::Outcome Checkpointer::checkpointOnce() {
  if (beforeEach_) beforeEach_();
  runs_++;
  int log = -1;
  int copied = -1;
  const int rc = sqlite3_wal_checkpoint_v2(conn_.raw(), "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
  if (rc != SQLITE_OK && (rc & 0xFF) != SQLITE_BUSY) {
    failed_++;
    lastBackfilled_ = -1;
    const platform::Error err = SQLiteError(conn_.raw(), rc);
    const platform::ErrorKind* kind = FileFailureKind(err);
    const std::string action =
        kind != nullptr ? FileFailureAdvice(*kind, path_)
                        : fmt::format("see the error; until checkpoints succeed the log of {} grows", path_);
    episodes_.Failure(kFailedKind, "write-ahead log checkpoint failed", err,
                      {platform::Attr("path", path_), platform::Attr("action", action),
                       platform::Attr("wal_pages", walPages_.load())});
    return Outcome::kFailed;
  }
  episodes_.Success(kFailedKind, "write-ahead log checkpoints succeed again", {platform::Attr("path", path_)});
  if (rc == SQLITE_OK && log >= 0 && copied == log) {
    complete_++;
    lastBackfilled_ = -1;
    episodes_.Success(kGrowingKind, "write-ahead log copied whole again", {platform::Attr("path", path_)});
    return Outcome::kComplete;
  }
  partial_++;
  const bool progress = copied != lastBackfilled_;
  lastBackfilled_ = copied;
  if (progress) return Outcome::kProgress;
  if (log >= kGrowingMarks * pages_) {
    episodes_.Failure(
        kGrowingKind, "write-ahead log keeps growing",
        platform::Errorf("checkpoints copy nothing past page {} of {}: a reader holds an older snapshot", copied,
                         log),
        {platform::Attr("path", path_),
         platform::Attr("action", fmt::format("end the long read of {} by another process (an sqlite3 shell, a "
                                              "backup); the log is cut back once it has ended",
                                              path_))});
  }
  return Outcome::kStuck;
}

}  // namespace db
