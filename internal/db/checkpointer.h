// The write-ahead log's checkpoints, off the store's connection.
//
// SQLite's automatic checkpoint runs inside the commit that takes the log
// past its mark, so its syncs of the log and of the file (tens of ms to most
// of a second on a busy disk) are paid by whichever caller holds the store's
// one connection then, and every other caller waits behind it. Here the
// store's connection only notes, at each commit, how many pages the log has
// (a WAL hook: an atomic store, and a wake-up once the mark is passed); a
// thread of its own, with a connection of its own to the same file, runs a
// PASSIVE checkpoint when woken. A passive checkpoint takes no lock a writer
// needs, so the store keeps committing while it copies and syncs; the writer
// starts the log again from its beginning at its first write after a
// checkpoint that copied everything.
//
// The log starts again only at a write that begins once everything in it
// has been copied, so a try that copies the snapshot of a transaction still
// under way on the store's connection leaves that transaction's pages to
// the next, and under a steady stream of store calls the log would never
// start again. So the third try in a row after which the log went on from
// where it was runs holding the store's connection (taken in line as any
// caller takes it): no commit comes in between, it copies the few pages the
// two before it left, and the next write starts the log again. A try that
// leaves pages behind is followed at once while it copies more than the one
// before it; where the tries copy nothing, a reader of another process
// holds an old snapshot (an sqlite3 shell, a backup), and the next try
// follows after a wait that doubles from 100 ms up to 5 s. The log keeps growing meanwhile; nothing here
// forces a checkpoint past such a reader, since a RESTART or TRUNCATE one
// would hold every writer of the store behind it, which is the stall this
// thread is for. Once the log is past 25 times its mark while the tries
// copy nothing, the log says so once (and at most once a minute after),
// naming what to end. When the reader lets go, the next try copies the
// rest, the next write starts the log again, and at that restart SQLite
// cuts the file back to the connection's journal_size_limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/db/sqlite.h"
#include "internal/platform/clock.h"
#include "internal/platform/episode_log.h"
#include "internal/platform/errors.h"
#include "internal/platform/log.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"

namespace db {

// What the checkpoints of a store file have done so far (for diagnostics and
// tests).
struct CheckpointStats {
  // Whether the checkpoints run on a thread of their own; false where the
  // store's connection checkpoints as SQLite does by itself (an in-memory
  // database, a file not in WAL mode, a thread that could not start).
  bool background = false;
  uint64_t runs = 0;      // checkpoints tried
  uint64_t complete = 0;  // of them, those that copied the whole log
  uint64_t partial = 0;   // of them, those that left pages behind (readers, writes meanwhile)
  uint64_t failed = 0;    // of them, those that failed (other than busy)
  uint64_t held = 0;      // of them, those run holding the store's connection
  // The log's length in pages at the last commit of the store's connection.
  int64_t wal_pages = 0;
  // How many times a commit found the log shorter than the one before it
  // (the log started again from its beginning).
  uint64_t restarts = 0;
};

class Checkpointer {
 public:
  // Opens a connection of its own to the store file at `path` (which the
  // store's connection has open in WAL mode) and starts the thread. `pages`
  // is the mark; `before_each`, when set, runs on the thread before each
  // checkpoint (tests only). Fails, starting nothing, when the connection
  // cannot be opened, is not in WAL mode, or the thread cannot start.
  // `hold` runs its function while it holds the store's connection, taking
  // it as any caller does; false, without running it, when the store is
  // closing.
  using HoldFn = std::function<bool(const std::function<void()>&)>;
  static platform::Result<std::unique_ptr<Checkpointer>> Start(const std::string& path, int64_t pages,
                                                               std::shared_ptr<platform::Logger> log,
                                                               platform::Clock& clock, HoldFn hold,
                                                               std::function<void()> before_each);

  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Installs the hook on the store's connection `main`, whose automatic
  // checkpoint must be off already (wal_autocheckpoint = 0: setting it later
  // would replace this hook with SQLite's own). Called once, while nobody
  // else uses `main`.
  void Attach(sqlite3* main);
  // Stops the thread (a checkpoint under way ends first), joins it, closes
  // its connection and takes the hook off the store's connection, which
  // nobody may be using meanwhile. Later calls do nothing.
  void Stop() EXCLUDES(mu_, stopMu_);

  CheckpointStats Stats() const;

 private:
  Checkpointer(int64_t pages, std::shared_ptr<platform::Logger> log, platform::Clock& clock, std::string path,
               HoldFn hold, std::function<void()> before_each);

  // SQLite's WAL hook: runs inside every commit of the store's connection,
  // with the store's lock held, so it does no more than noteCommit.
  static int walHook(void* self, sqlite3* h, const char* db, int pages);
  void noteCommit(int pages) EXCLUDES(mu_);
  void run() EXCLUDES(mu_);
  // What one checkpoint did.
  enum class Outcome {
    kComplete,  // the whole log copied
    kProgress,  // pages left, more copied than by the try before
    kStuck,     // pages left, none copied beyond the try before
    kFailed,    // an error other than busy
    kClosing,   // the store's connection could not be held: it is closing
  };
  Outcome checkpointOnce();
  Outcome checkpointHeld();

  const int64_t pages_;
  const std::shared_ptr<platform::Logger> log_;  // may be null
  platform::Clock& clock_;
  const std::string path_;
  const HoldFn hold_;
  const std::function<void()> beforeEach_;
  // Used by the thread only, once it runs (opened before, closed after it).
  Conn conn_;
  int64_t lastBackfilled_ = -1;  // the thread's: pages copied by the last try
  bool triedBefore_ = false;     // the thread's: a try that may be followed by a held one
  uint64_t restartsAtTry_ = 0;   // the thread's: restarts_ at the last try
  platform::EpisodeLog episodes_;

  // Set by the hook on its way past the mark, cleared by the thread as it
  // takes the request: while set, later commits need not take mu_.
  std::atomic<bool> asked_{false};
  std::atomic<int64_t> walPages_{0};
  std::atomic<uint64_t> restarts_{0};
  std::atomic<uint64_t> runs_{0}, complete_{0}, partial_{0}, failed_{0}, held_{0};

  mutable platform::Mutex mu_;
  platform::CondVar cv_;
  bool wanted_ GUARDED_BY(mu_) = false;  // a checkpoint is due (at retryAt_ the earliest)
  bool stop_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point retryAt_ GUARDED_BY(mu_){};
  std::chrono::milliseconds backoff_ GUARDED_BY(mu_);

  platform::Mutex stopMu_;  // Stop's, so that it runs once
  std::thread thread_ GUARDED_BY(stopMu_);
  sqlite3* main_ GUARDED_BY(stopMu_) = nullptr;
  bool stopped_ GUARDED_BY(stopMu_) = false;
};

}  // namespace db
