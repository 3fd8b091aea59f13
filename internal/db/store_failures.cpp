/*
 * Turns a failed SQLite call into an error that carries a file failure kind, and uses that kind to
 * log failure episodes for one database file. The kind is chosen once, from the result code and
 * the system errno, and travels with the error through wrapping. The log later finds it again,
 * opens an episode for it, and closes the open episodes on the next successful write.
 */
#include "internal/db/store_failures.h"

#include <sqlite3.h>

#include <cerrno>
#include <fmt/format.h>

#include "internal/db/db.h"

namespace db {

namespace {

const platform::ErrorKind* kindOfCode(int rc, int sys_errno) {
  // The system's error decides where SQLite's code is a general one: a
  // write that failed with ENOSPC can come back as an I/O error.
  switch (sys_errno) {
    case ENOSPC:
    case EDQUOT:
      return &ErrDiskFull;
    case EROFS:
    case EACCES:
    case EPERM:
      // A permission errno counts only beside these codes: SQLITE_CANTOPEN with EROFS becomes
      // ErrReadOnly, while SQLITE_BUSY with EACCES falls through and stays ErrLocked.
      if ((rc & 0xFF) == SQLITE_CANTOPEN || (rc & 0xFF) == SQLITE_IOERR || (rc & 0xFF) == SQLITE_READONLY) {
        return &ErrReadOnly;
      }
      break;
    default:
      break;
  }
  // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, and 778 &
  // 0xFF is 10, SQLITE_IOERR.
  switch (rc & 0xFF) {
    case SQLITE_FULL:
      return &ErrDiskFull;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return &ErrLocked;
    case SQLITE_READONLY:
      return &ErrReadOnly;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return &ErrCorrupt;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      return &ErrIO;
    default:
      return nullptr;
  }
}

// Must hold each kind kindOfCode can return; one left out would be neither logged nor ended.
constexpr const platform::ErrorKind* kFileKinds[] = {&ErrDiskFull, &ErrLocked, &ErrReadOnly, &ErrCorrupt, &ErrIO};

}  // namespace

platform::Error SQLiteError(sqlite3* h, int rc) {
  // The handle keeps only its latest error, so this must run before another call on it. Without a
  // handle, rc alone decides text and kind.
  std::string text = h != nullptr ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
  const int sys = h != nullptr ? sqlite3_system_errno(h) : 0;
  const platform::ErrorKind* kind = kindOfCode(rc, sys);
  if (kind == nullptr) return platform::Error(std::move(text));
  return platform::Error::OfKind(std::move(text), *kind);
}

const platform::ErrorKind* FileFailureKind(const platform::Error& err) {
  for (const platform::ErrorKind* k : kFileKinds) {
    if (platform::Is(err, *k)) return k;
  }
  return nullptr;
}

std::string FileFailureAdvice(const platform::ErrorKind& kind, std::string_view path) {
  // Kinds are compared by address, so the caller must pass the shared kind object, not a copy.
  if (&kind == &ErrDiskFull) return fmt::format("free disk space on the volume of {}", path);
  if (&kind == &ErrLocked) {
    return fmt::format("another process holds a lock on {}: end it (an sqlite3 shell, a backup, a second tolvane)",
                       path);
  }
  if (&kind == &ErrReadOnly) {
    return fmt::format("make {} and its folder writable for this process (file mode, owner, a read-only mount)",
                       path);
  }
  if (&kind == &ErrCorrupt) {
    // A damaged index alone loses nothing: the tables rebuild it.
    return fmt::format("stop tolvane and restore {} from a backup; PRAGMA integrity_check on a copy shows the "
                       "damage, and where it names only indexes (\"missing from index\", \"wrong # of entries in "
                       "index\"), REINDEX on that copy mends it, to be put in the file's place",
                       path);
  }
  return fmt::format("check the disk and the file system that hold {} (the kernel log tells the device's errors)",
                     path);
}

FileFailureLog::FileFailureLog(std::shared_ptr<platform::Logger> log, platform::Clock& clock, std::string path)
    : episodes_(std::move(log), clock), path_(std::move(path)) {}

void FileFailureLog::Failed(const platform::Error& err) {
  const platform::ErrorKind* kind = FileFailureKind(err);
  if (kind == nullptr) return;
  failing_.store(true, std::memory_order_relaxed);
  // The key must match the one WriteSucceeded builds, or the episode would stay open.
  episodes_.Failure(std::string("store ") + kind->text(), "database file failure", err,
                    {platform::Attr("path", path_), platform::Attr("kind", kind->text()),
                     platform::Attr("action", FileFailureAdvice(*kind, path_))});
}

void FileFailureLog::WriteSucceeded() {
  // The exchange lets one of several concurrent writers end the episodes; with no failure since
  // the last success, it returns at once.
  if (!failing_.exchange(false, std::memory_order_relaxed)) return;
  // The flag does not say which kinds failed, so each is ended in turn.
  for (const platform::ErrorKind* k : kFileKinds) {
    episodes_.Success(std::string("store ") + k->text(), "database file writes succeed again",
                      {platform::Attr("path", path_), platform::Attr("kind", k->text())});
  }
}

}  // namespace db
