#include "internal/db/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/platform/numbers.h"
#include "internal/platform/socket.h"

namespace db {

namespace {

// The pid the holder wrote into the lock file; "" when it reads as none.
std::string holderPid(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
  if (n <= 0) return "";
  std::string_view text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  auto pid = platform::ParseInt64(text);
  if (!pid || *pid <= 0) return "";
  return std::to_string(*pid);
}

}  // namespace

platform::Result<std::unique_ptr<FileLock>> FileLock::Acquire(const std::string& path) {
  std::string lockPath = path + ".lock";
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return platform::Fail(platform::Errorf("lock {}: {}", lockPath, platform::ErrnoText(errno)));
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    std::string pid = err == EWOULDBLOCK ? holderPid(fd) : "";
    ::close(fd);
    if (err != EWOULDBLOCK) {
      return platform::Fail(platform::Errorf("lock {}: {}", lockPath, platform::ErrnoText(err)));
    }
    const std::string holder = pid.empty() ? "pid unknown" : "pid " + pid;
    return platform::Fail(platform::Error::OfKind(
        fmt::format("database {} is in use by another process ({}, per {}): stop it, or give this one "
                    "another database.path",
                    path, holder, lockPath),
        ErrLocked));
  }
  // Ours: the pid for whoever is refused next. A failure to write it only
  // costs that message its pid.
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
    (void)n;
  }
  return std::unique_ptr<FileLock>(new FileLock(fd, std::move(lockPath)));
}

FileLock::~FileLock() {
  // Emptied first, so that a stale pid is never read as the holder's; the
  // file itself stays (removing it would let two processes lock two files).
  if (::ftruncate(fd_, 0) != 0) {
    // nothing to do: the lock goes with the descriptor either way
  }
  ::close(fd_);
}

}  // namespace db
