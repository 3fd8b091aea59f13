// The advisory lock that keeps a second process off a store file: `flock` on
// the database file itself, held while the handle is open. The lock belongs
// to the file, not to the name it was opened by, so a second process is
// refused whatever name it gives (a symbolic link, a hard link, another
// mount of the folder), and it needs nothing written beside the file. flock
// and SQLite's own POSIX locks on the file are apart; the descriptor is
// taken before SQLite opens the file (a refused process never touches it)
// and closed only after SQLite closed it, since closing any descriptor of
// the file drops this process's POSIX locks.
// The refused process names the holder by the pid the system's lock table
// (/proc/locks) gives for the file.
#pragma once

#include <memory>
#include <string>

#include "internal/platform/errors.h"

namespace db {

class FileLock {
 public:
  // Takes the lock of the existing store file at `path` without waiting.
  // Refused (ErrLocked): "database PATH is in use by another process (pid
  // N): stop it, or give this one another database.path" ("pid unknown"
  // where the lock table does not tell). Other failures name the file and
  // the system's cause.
  static platform::Result<std::unique_ptr<FileLock>> Acquire(const std::string& path);

  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // The locked file's path, as given.
  const std::string& path() const { return path_; }

 private:
  FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// The pid that holds a flock on the file open at `fd`, as /proc/locks gives
// it; 0 when none is listed. For the refusal's message and its test.
int64_t FlockHolder(int fd);

}  // namespace db
