// The advisory lock that keeps a second process off a store file: `flock`
// on "<file>.lock" beside it (not on the file itself, where SQLite keeps its
// own POSIX locks, which one process's second descriptor would drop), held
// while the handle is open. The holder's pid is written into the lock file
// so that the refused process can name it.
#pragma once

#include <memory>
#include <string>

#include "internal/platform/errors.h"

namespace db {

class FileLock {
 public:
  // Takes the lock of the store file at `path` without waiting. Refused
  // (ErrLocked): "database PATH is in use by another process (pid N, per
  // PATH.lock)". Other failures name the lock file and the system's cause.
  static platform::Result<std::unique_ptr<FileLock>> Acquire(const std::string& path);

  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // The lock file's path.
  const std::string& path() const { return path_; }

 private:
  FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace db
