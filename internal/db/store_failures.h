// Failures of the database file itself (a full disk, a lock held by another
// process, a read-only or damaged file, an I/O error): SQLite's result codes
// mapped to the store's failure kinds, and the log of each failure episode.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/clock.h"
#include "internal/platform/episode_log.h"
#include "internal/platform/errors.h"
#include "internal/platform/log.h"

struct sqlite3;

namespace db {

// The error of a failed SQLite call on `h` with result code `rc` (extended
// codes too): SQLite's message as its text, and as its kind one of the file
// failure kinds (ErrDiskFull, ErrLocked, ErrReadOnly, ErrCorrupt, ErrIO)
// where the code, or the system error behind it, is one of theirs; no kind
// otherwise (a constraint, a syntax error).
platform::Error SQLiteError(sqlite3* h, int rc);

// The file failure kind of `err` or of an error it wraps; nullptr when none.
const platform::ErrorKind* FileFailureKind(const platform::Error& err);

// What an operator does about a failure of `kind` on the file at `path`.
std::string FileFailureAdvice(const platform::ErrorKind& kind, std::string_view path);

// The episodes of file failures of one store file: the first failure of each
// kind is logged at ERROR with the path and what to do, the ones that follow
// are counted (a WARN line with the count at most once a minute), and the
// first write that succeeds after them ends every open episode with an INFO
// line. Safe for use from any thread.
class FileFailureLog {
 public:
  FileFailureLog(std::shared_ptr<platform::Logger> log, platform::Clock& clock, std::string path);

  // Notes a failed statement; errors without a file failure kind are ignored.
  void Failed(const platform::Error& err);
  // Notes a write that reached the file (an autocommit write or a commit).
  void WriteSucceeded();
  // Whether any episode is open.
  bool Failing() const { return failing_.load(std::memory_order_relaxed); }

 private:
  platform::EpisodeLog episodes_;
  const std::string path_;
  std::atomic<bool> failing_{false};
};

}  // namespace db
