#include "internal/db/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>

#include "internal/db/internal.h"

namespace db {

using platform::Error;
using platform::Fail;
using platform::OK;
using platform::Wrap;

namespace {

// The connection settings, applied in this order before any other statement.
constexpr std::string_view kConnPragmas[] = {
    "PRAGMA busy_timeout = 5000",
    "PRAGMA journal_mode = WAL",
    "PRAGMA synchronous = NORMAL",
    "PRAGMA foreign_keys = ON",
    "PRAGMA wal_autocheckpoint = 10000",  // kCheckpointPages, where Open leaves it on
    "PRAGMA journal_size_limit = 67108864",
    "PRAGMA cache_size = -65536",
};

// The write-ahead log's length in pages past which a checkpoint runs.
constexpr int64_t kCheckpointPages = 10000;

}  // namespace

DB::DB(Private, platform::Clock& clock) : clock_(&clock) {}

DB::~DB() { (void)Close(); }

Result<std::shared_ptr<DB>> DB::OpenRaw(const ContextPtr& ctx, const std::string& path, platform::Clock& clock) {
  auto db = std::make_shared<DB>(Private{}, clock);
  if (auto s = db->conn_.Open(path); !s) return Fail(Wrap("open sqlite", s.error()));
  // The first use of the connection: its settings, each stepped to its end.
  for (std::string_view pragma : kConnPragmas) {
    auto s = db->conn_.Query(ctx, pragma, {}, [](const Row&) { return OK(); });
    if (!s) {
      (void)db->Close();
      // The file opened, yet its first use failed: a folder that cannot
      // take the write-ahead log, or a file that is no database.
      if (platform::Is(s.error(), platform::ErrCanceled) || platform::Is(s.error(), platform::ErrDeadlineExceeded)) {
        return Fail(Wrap("open sqlite", s.error()));
      }
      const platform::ErrorKind* kind = nullptr;
      std::string text = path + ": " + s.error().text() + Conn::FolderCause(path, &kind);
      return Fail(Wrap("open sqlite", kind != nullptr ? Error::OfKind(std::move(text), *kind)
                                                      : Error::WithCause(std::move(text), s.error())));
    }
  }
  return db;
}

namespace {

// The first problems PRAGMA quick_check reports, at most this many.
constexpr int kCheckReportLines = 5;

// Checks the file's structure: pages, free list, records and indexes' shapes
// (not whether every index matches its table, which integrity_check would
// add at several times the cost). A damaged file is refused (ErrCorrupt)
// with a message that names it and what to do.
Status checkFile(const ContextPtr& ctx, DB& db, const std::string& path) {
  std::vector<std::string> problems;
  auto s = db.Query(ctx, fmt::format("PRAGMA quick_check({})", kCheckReportLines), {}, [&](const Row& r) -> Status {
    problems.push_back(r.Text(0));
    return OK();
  });
  if (!s && !platform::Is(s.error(), ErrCorrupt)) return Fail(Wrap("check the file", s.error()));
  if (s && problems.size() == 1 && problems[0] == "ok") return OK();
  std::string detail;
  if (!s) {
    detail = s.error().text();
  } else {
    for (const auto& p : problems) detail += (detail.empty() ? "" : "; ") + p;
  }
  return Fail(Error::OfKind(fmt::format("database {} is damaged ({}): stop and restore it from a backup, or move "
                                        "it away to start with an empty store",
                                        path, detail),
                            ErrCorrupt));
}

// Checks the queue's table against its indexes in full, which quick_check
// does not: the claim reads the queue through idx_ip_queue_state_seq, where
// an entry missing hides an address from every claim without an error, and
// an entry left over can make reads fail much later. The queue is small
// beside the checks (about 0.2 s for 100,000 addresses and their four
// indexes), where the same check of the whole file takes minutes on a large
// one. Damage is refused (ErrCorrupt) saying how to rebuild the indexes.
Status checkQueueIndexes(const ContextPtr& ctx, DB& db, const std::string& path) {
  std::vector<std::string> problems;
  auto s = db.Query(ctx, "PRAGMA integrity_check(ip_queue)", {}, [&](const Row& r) -> Status {
    if (problems.size() < static_cast<size_t>(kCheckReportLines)) problems.push_back(r.Text(0));
    return OK();
  });
  if (!s && !platform::Is(s.error(), ErrCorrupt)) return Fail(Wrap("check the queue's indexes", s.error()));
  if (s && problems.size() == 1 && problems[0] == "ok") return OK();
  std::string detail = s ? "" : s.error().text();
  for (const auto& p : problems) detail += (detail.empty() ? "" : "; ") + p;
  return Fail(Error::OfKind(
      fmt::format("database {} has a damaged index ({}): stop tolvane, run REINDEX on a copy of the file (sqlite3 "
                  "COPY 'REINDEX; PRAGMA integrity_check'), and put the copy in its place",
                  path, detail),
      ErrCorrupt));
}

}  // namespace

Result<std::shared_ptr<DB>> DB::Open(const ContextPtr& ctx, const std::string& path, platform::Clock& clock,
                                     OpenOptions options) {
  std::unique_ptr<FileLock> lock;
  if (options.lock_file) {
    auto taken = FileLock::Acquire(path);
    if (!taken) return Fail(Wrap("open sqlite", taken.error()));
    lock = std::move(*taken);
  }
  PLATFORM_ASSIGN_OR_RETURN(auto db, OpenRaw(ctx, path, clock));
  db->fileLock_ = std::move(lock);
  db->log_ = std::move(options.log);
  db->keepDigests_ = options.keep_digests;
  db->digestPoll_ = options.digest_poll;
  if (db->log_) db->conn_.SetFailureLog(std::make_shared<FileFailureLog>(db->log_, clock, path));
  db->startCheckpointer(path, options);
  if (options.check_file) {
    // About 10 s on a file of 100,000 addresses and 10,000,000 checks
    // (3.7 GB): told in the log, so that a slow start is not a silent one.
    const platform::MonoTime start = clock.Mono();
    db->logInfo("checking database file", {platform::Attr("path", path)});
    if (auto s = checkFile(ctx, *db, path); !s) {
      (void)db->Close();
      return Fail(Wrap("open sqlite", s.error()));
    }
    db->logInfo("database file checked", {platform::Attr("path", path), platform::Attr("took", clock.Mono() - start)});
  }
  if (auto s = runMigrations(ctx, *db, Migrations(), db->log_.get()); !s) {
    (void)db->Close();
    return Fail(Wrap("migrate", Error::WithCause(path + ": " + s.error().text(), s.error())));
  }
  if (options.check_file) {
    if (auto s = checkQueueIndexes(ctx, *db, path); !s) {
      (void)db->Close();
      return Fail(Wrap("open sqlite", s.error()));
    }
  }
  if (auto s = countRunDataChanges(ctx, *db); !s) {
    (void)db->Close();
    return Fail(Wrap("count run data changes", s.error()));
  }
  // Unique among the handles of this process, so that a version read from
  // one handle never matches one read from another.
  static std::atomic<uint64_t> epochs{0};
  db->dataEpoch_ = ++epochs;
  if (auto s = adoptOrphanQueueRows(ctx, *db); !s) {
    (void)db->Close();
    return Fail(Wrap("adopt queue rows into a run", s.error()));
  }
  if (auto s = db->startStatsBuilder(ctx); !s) {
    (void)db->Close();
    return Fail(Wrap("registry statistics tables", s.error()));
  }
  if (auto s = db->startDigestBuilder(ctx); !s) {
    (void)db->Close();
    return Fail(Wrap("run digest tables", s.error()));
  }
  return db;
}

void DB::startCheckpointer(const std::string& path, const OpenOptions& options) {
  const int64_t pages =
      options.checkpoint_pages_for_testing > 0 ? options.checkpoint_pages_for_testing : kCheckpointPages;
  auto bg = platform::Context::Background();
  std::string mode;
  auto read = conn_.Query(bg, "PRAGMA journal_mode", {}, [&](const Row& r) -> Status {
    mode = r.Text(0);
    return OK();
  });
  const char* file = sqlite3_db_filename(conn_.raw(), "main");
  // In memory, or a file that did not take the log: nothing to copy back.
  if (!read || mode != "wal" || file == nullptr || *file == '\0') return;
  auto hold = [this](const std::function<void()>& fn) {
    if (!acquire(platform::Context::Background())) return false;
    fn();
    release();
    return true;
  };
  auto started = options.refuse_checkpointer_for_testing
                     ? Result<std::unique_ptr<Checkpointer>>(Fail(Error("refused by the test")))
                     : Checkpointer::Start(path, pages, log_, *clock_, hold, options.before_checkpoint_for_testing);
  if (!started) started = Fail(Wrap("open the checkpoints' connection", started.error()));
  if (started) {
    // Off before the hook goes in: setting it installs SQLite's own hook.
    auto off = conn_.Exec(bg, "PRAGMA wal_autocheckpoint = 0", {});
    if (off) {
      (*started)->Attach(conn_.raw());
      checkpointer_ = std::move(*started);
      return;
    }
    (*started)->Stop();
    started = Fail(Wrap("turn the automatic checkpoint off", off.error()));
  }
  if (log_) {
    log_->Warn("write-ahead log checkpoints run inside the store's commits",
               {platform::Attr("path", path), platform::ErrAttr(started.error()),
                platform::Attr("effect", "a commit that passes the log's mark holds every store call while the log "
                                         "is copied and synced")});
  }
}

CheckpointStats DB::Checkpoints() const {
  if (checkpointer_) return checkpointer_->Stats();
  return {};
}

Status DB::Close() {
  {
    // A Close that is refused leaves the handle as it was, builders included.
    platform::MutexLock lk(mu_);
    if (closed_) return OK();
    if (held_ && holder_ == std::this_thread::get_id()) return Fail(Error(ErrReentrant));
  }
  statsBuilder_.Stop();
  digestsBuilder_.Stop();
  platform::MutexLock lk(mu_);
  if (closing_) {
    // Another Close is under way: done when it is.
    freed_.Wait(mu_, [&]() REQUIRES(mu_) { return closed_; });
    return OK();
  }
  closing_ = true;
  for (Waiter* w : waiters_) {
    w->closed = true;
    wakeups_++;
    w->cv.NotifyOne();
  }
  waiters_.clear();
  freed_.Wait(mu_, [&]() REQUIRES(mu_) { return !held_; });
  if (checkpointer_) {
    // Not under mu_: its thread may be asking for the connection, which
    // now fails at once. Nobody can hold the connection meanwhile.
    lk.Unlock();
    checkpointer_->Stop();
    lk.Lock();
  }
  closed_ = true;
  Status s = conn_.Close();
  fileLock_.reset();  // after the file is closed: no writer of ours is left
  freed_.NotifyAll();
  return s;
}

WallTime DB::Now() const {
  return std::chrono::floor<std::chrono::milliseconds>(clock_->Now());
}

size_t DB::Waiting() const {
  platform::MutexLock lk(mu_);
  return waiters_.size();
}

uint64_t DB::Wakeups() const {
  platform::MutexLock lk(mu_);
  return wakeups_;
}

uint64_t DB::MostBuilderStepsWaitedBehind() const {
  platform::MutexLock lk(mu_);
  return mostStepsWaited_;
}

uint64_t DB::BulkSteps() const {
  platform::MutexLock lk(mu_);
  return bulkSteps_;
}

uint64_t DB::MostBulkStepsWaitedBehind() const {
  platform::MutexLock lk(mu_);
  return mostBulkWaited_;
}

void DB::SetAcquireHookForTesting(std::function<void()> hook) {
  platform::MutexLock lk(mu_);
  acquireHook_ = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  hooked_ = acquireHook_ || handedHook_;
}

void DB::SetHandedHookForTesting(std::function<void()> hook) {
  platform::MutexLock lk(mu_);
  handedHook_ = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  hooked_ = acquireHook_ || handedHook_;
}

void DB::runHook(const std::shared_ptr<const std::function<void()>> DB::*which) {
  if (!hooked_) return;
  std::shared_ptr<const std::function<void()>> hook;
  {
    platform::MutexLock lk(mu_);
    hook = this->*which;
  }
  if (hook) (*hook)();
}

namespace {
// Whether this thread's store calls are bulk steps (DB::GiveWay).
thread_local bool givingWay = false;
}  // namespace

DB::GiveWay::GiveWay() : before_(givingWay) { givingWay = true; }
DB::GiveWay::~GiveWay() { givingWay = before_; }

Status DB::acquire(const ContextPtr& ctx, Turn turn) {
  if (givingWay) turn = Turn::kBulk;
  runHook(&DB::acquireHook_);
  platform::MutexLock lk(mu_);
  if (closing_) return Fail(Error(ErrClosed));
  if (held_ && holder_ == std::this_thread::get_id()) return Fail(Error(ErrReentrant));
  if (!held_) {
    // Nobody holds it, so nobody waits either: a release hands the
    // connection to the first waiter without freeing it.
    held_ = true;
    holder_ = std::this_thread::get_id();
    if (turn == Turn::kBulk) {
      heldBulk_ = true;
      bulkSteps_++;
    }
    return OK();
  }
  // The connection goes to waiters in arrival order, so a caller issuing
  // statements back to back cannot starve a waiting writer; short callers
  // pass bulk steps (handOn).
  Waiter w;
  w.thread = std::this_thread::get_id();
  w.bulk = turn == Turn::kBulk;
  w.seq = arrivals_++;
  w.bulk_at_arrival = bulkSteps_;
  waiters_.push_back(&w);
  w.steps_at_arrival = builderSteps_.load();
  Status waited = platform::WaitFor(ctx, w.cv, mu_, [&]() REQUIRES(mu_) { return w.granted || w.closed; });
  if (w.granted) {
    // Every step granted before us has been counted: a builder counts its
    // step before it lets the connection go, and handOn counts bulk steps.
    mostStepsWaited_ = std::max(mostStepsWaited_, builderSteps_.load() - w.steps_at_arrival);
    if (!w.bulk) mostBulkWaited_ = std::max(mostBulkWaited_, bulkSteps_ - w.bulk_at_arrival);
    // holder_ is already set to us, so the lock may go meanwhile.
    lk.Unlock();
    runHook(&DB::handedHook_);
    if (!ctx->Done()) return OK();
    lk.Lock();
    handOn();  // handed the connection as the context ended: the next one's
    return Fail(*ctx->Err());
  }
  if (w.closed) return Fail(Error(ErrClosed));
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
  return waited;
}

bool DB::tryAcquire() {
  platform::MutexLock lk(mu_);
  if (closing_ || held_) return false;
  held_ = true;
  holder_ = std::this_thread::get_id();
  return true;
}

void DB::release() {
  platform::MutexLock lk(mu_);
  handOn();
}

void DB::handOn() {
  // A bulk step ends: the short callers in line now go before the next one.
  if (heldBulk_) shortsBefore_ = arrivals_;
  heldBulk_ = false;
  if (!waiters_.empty()) {
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [&](const Waiter* w) REQUIRES(mu_) { return !w->bulk && w->seq < shortsBefore_; });
    if (it == waiters_.end()) it = waiters_.begin();
    // The waiter is woken while mu_ is held: once it sees `granted` it may
    // return and its Waiter (on its stack) is gone.
    Waiter* next = *it;
    waiters_.erase(it);
    if (next->bulk) {
      heldBulk_ = true;
      bulkSteps_++;
    }
    next->granted = true;
    holder_ = next->thread;
    wakeups_++;
    next->cv.NotifyOne();
    return;
  }
  held_ = false;
  holder_ = std::thread::id();
  if (closing_) freed_.NotifyAll();
}

// ---- Background builders of derived tables ---------------------------------

namespace {

// A step of a builder holds the connection for about this long.
constexpr auto kStepTarget = std::chrono::milliseconds(40);
constexpr int64_t kMinWidth = 16;
constexpr int64_t kMaxWidth = 1 << 16;

// The connection as an Execer, for a builder's own transaction.
class ConnExecer : public Execer {
 public:
  explicit ConnExecer(Conn& conn) : conn_(conn) {}
  Result<ExecResult> Exec(const ContextPtr& ctx, std::string_view sql, const Args& args) override {
    return conn_.Exec(ctx, sql, args);
  }
  Status Query(const ContextPtr& ctx, std::string_view sql, const Args& args, const RowFn& fn) override {
    return conn_.Query(ctx, sql, args, fn);
  }
  Status ExecScript(const ContextPtr& ctx, std::string_view sql) override { return conn_.ExecScript(ctx, sql); }

 private:
  Conn& conn_;
};

}  // namespace

Result<BuilderStep> DB::builderStep(const ContextPtr& ctx,
                                    const std::function<Result<BuilderStep>(Execer&)>& step,
                                    platform::Duration& held) {
  // The connection is taken here rather than through Begin: a builder must
  // never own the handle, which joins it on Close.
  PLATFORM_RETURN_IF_ERROR(acquire(ctx));
  builderSteps_++;
  struct Release {
    DB* db;
    platform::Duration& held;
    std::chrono::steady_clock::time_point taken = std::chrono::steady_clock::now();
    ~Release() {
      held = std::chrono::steady_clock::now() - taken;
      db->release();
    }
  } rel{this, held};
  PLATFORM_RETURN_IF_ERROR(conn_.Exec(ctx, "BEGIN IMMEDIATE", {}));
  auto bg = platform::Context::Background();
  ConnExecer ex(conn_);
  auto r = step(ex);
  if (r) {
    if (auto c = conn_.Exec(bg, "COMMIT", {}); !c) r = Fail(c.error());
  }
  if (!r && !conn_.AutoCommit()) (void)conn_.Exec(bg, "ROLLBACK", {});
  return r;
}

void DB::BuilderThread::Start(platform::Clock& clock, std::function<void(const ContextPtr&)> run) {
  platform::MutexLock lk(mu_);
  ctx_ = platform::Context::WithCancel(platform::Context::Background(clock));
  thread_ = std::thread([run = std::move(run), ctx = ctx_] { run(ctx); });
}

void DB::BuilderThread::Stop() {
  platform::MutexLock lk(mu_);
  if (ctx_) ctx_->Cancel();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void DB::logInfo(std::string_view msg, std::initializer_list<platform::Attr> attrs) {
  if (log_) log_->Info(msg, attrs);
}

bool DB::runBuilderSteps(const ContextPtr& ctx, std::string_view what, int64_t width,
                         const std::function<Result<BuilderStep>(int64_t, platform::Duration&)>& step) {
  constexpr platform::Duration kFirstRetry = std::chrono::seconds(1);
  constexpr platform::Duration kLongestRetry = std::chrono::minutes(1);
  constexpr platform::Duration kLogEvery = std::chrono::minutes(1);
  const int64_t first_width = width;
  platform::Duration retry = kFirstRetry;
  int64_t failures = 0;     // in a row
  int64_t unreported = 0;   // of them since the last line
  platform::MonoTime reported{};
  while (!ctx->Done()) {
    platform::Duration held{};
    auto done = step(width, held);
    if (!done) {
      // Closed or cancelled: stop. Anything else is tried again later; the
      // readers use the source tables meanwhile.
      if (ctx->Done() || platform::Is(done.error(), ErrClosed)) return false;
      failures++;
      unreported++;
      const platform::MonoTime now = clock_->Mono();
      if (log_ && (failures == 1 || now - reported >= kLogEvery)) {
        log_->Error(what, {platform::ErrAttr(done.error()), platform::Attr("failures", unreported),
                           platform::Attr("retry_in", retry)});
        reported = now;
        unreported = 0;
      }
      (void)platform::Sleep(ctx, retry);
      retry = std::min(kLongestRetry, retry * 2);
      continue;
    }
    if (failures > 0) {
      if (log_) log_->Info(std::string(what) + " recovered", {platform::Attr("failures", failures)});
      failures = 0;
      unreported = 0;
      retry = kFirstRetry;
    }
    switch (*done) {
      case BuilderStep::kDone:
        return true;
      case BuilderStep::kMovedOn:
        // What the last stretch's rows cost says nothing of the next one's.
        width = first_width;
        break;
      case BuilderStep::kWorked:
        if (held < kStepTarget / 2) {
          width = std::min(kMaxWidth, width * 2);
        } else if (held > kStepTarget * 2) {
          const double over = std::chrono::duration<double>(held) / kStepTarget;
          width = std::max(kMinWidth, static_cast<int64_t>(static_cast<double>(width) / over));
        }
        break;
    }
  }
  return false;
}

namespace {

// Holds the connection for the scope of one call.
class Held {
 public:
  explicit Held(std::function<void()> release) : release_(std::move(release)) {}
  ~Held() { release_(); }

 private:
  std::function<void()> release_;
};

}  // namespace

Result<ExecResult> DB::BulkReads::Exec(const ContextPtr& ctx, std::string_view sql, const Args& args) {
  PLATFORM_RETURN_IF_ERROR(db_.acquire(ctx, Turn::kBulk));
  Held held([this] { db_.release(); });
  return db_.conn_.Exec(ctx, sql, args);
}

Status DB::BulkReads::Query(const ContextPtr& ctx, std::string_view sql, const Args& args, const RowFn& fn) {
  PLATFORM_RETURN_IF_ERROR(db_.acquire(ctx, Turn::kBulk));
  Held held([this] { db_.release(); });
  return db_.conn_.Query(ctx, sql, args, fn);
}

Status DB::BulkReads::ExecScript(const ContextPtr& ctx, std::string_view sql) {
  PLATFORM_RETURN_IF_ERROR(db_.acquire(ctx, Turn::kBulk));
  Held held([this] { db_.release(); });
  return db_.conn_.ExecScript(ctx, sql);
}

Result<ExecResult> DB::Exec(const ContextPtr& ctx, std::string_view sql, const Args& args) {
  PLATFORM_RETURN_IF_ERROR(acquire(ctx));
  Held held([this] { release(); });
  return conn_.Exec(ctx, sql, args);
}

Status DB::Query(const ContextPtr& ctx, std::string_view sql, const Args& args, const RowFn& fn) {
  PLATFORM_RETURN_IF_ERROR(acquire(ctx));
  Held held([this] { release(); });
  return conn_.Query(ctx, sql, args, fn);
}

Status DB::ExecScript(const ContextPtr& ctx, std::string_view sql) {
  PLATFORM_RETURN_IF_ERROR(acquire(ctx));
  Held held([this] { release(); });
  return conn_.ExecScript(ctx, sql);
}

Result<std::unique_ptr<Tx>> DB::Begin(const ContextPtr& ctx) {
  PLATFORM_RETURN_IF_ERROR(acquire(ctx));
  std::unique_ptr<Tx> tx(new Tx(shared_from_this()));
  auto r = conn_.Exec(ctx, "BEGIN IMMEDIATE", {});
  if (!r) {
    tx->done_ = true;
    release();
    return Fail(std::move(r.error()));
  }
  return tx;
}

// ---- Tx --------------------------------------------------------------------

Tx::~Tx() { (void)Rollback(); }

Status Tx::usable() const {
  if (done_) return Fail(Error("sql: transaction has already been committed or rolled back"));
  return OK();
}

void Tx::end() {
  done_ = true;
  db_->release();
}

Result<ExecResult> Tx::Exec(const ContextPtr& ctx, std::string_view sql, const Args& args) {
  PLATFORM_RETURN_IF_ERROR(usable());
  return db_->conn_.Exec(ctx, sql, args);
}

Status Tx::Query(const ContextPtr& ctx, std::string_view sql, const Args& args, const RowFn& fn) {
  PLATFORM_RETURN_IF_ERROR(usable());
  return db_->conn_.Query(ctx, sql, args, fn);
}

Status Tx::ExecScript(const ContextPtr& ctx, std::string_view sql) {
  PLATFORM_RETURN_IF_ERROR(usable());
  return db_->conn_.ExecScript(ctx, sql);
}

Status Tx::Commit() {
  PLATFORM_RETURN_IF_ERROR(usable());
  auto bg = platform::Context::Background();
  auto r = db_->conn_.Exec(bg, "COMMIT", {});
  if (!r && !db_->conn_.AutoCommit()) (void)db_->conn_.Exec(bg, "ROLLBACK", {});
  end();
  if (!r) return Fail(std::move(r.error()));
  return OK();
}

Status Tx::Rollback() {
  if (done_) return OK();
  Status s = OK();
  // A failed statement can have ended the transaction already.
  if (!db_->conn_.AutoCommit()) {
    auto r = db_->conn_.Exec(platform::Context::Background(), "ROLLBACK", {});
    if (!r) s = Fail(std::move(r.error()));
  }
  end();
  return s;
}

}  // namespace db
