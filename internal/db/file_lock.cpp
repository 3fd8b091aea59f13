#include "internal/db/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/platform/numbers.h"
#include "internal/platform/socket.h"

namespace db {

int64_t FlockHolder(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return 0;
  // A line: "1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234567 0 EOF"; a waiter's
  // has "->" after the number, and the device is major:minor in hex.
  const std::string file = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string number, type, mode, access, pid, where;
    if (!(in >> number >> type >> mode >> access >> pid >> where)) continue;
    if (type != "FLOCK" || where != file) continue;
    if (auto n = platform::ParseInt64(pid); n && *n > 0) return *n;
  }
  return 0;
}

platform::Result<std::unique_ptr<FileLock>> FileLock::Acquire(const std::string& path) {
  // Read-only is enough for flock. Taken before SQLite opens the file, so
  // a refused process never touches it; a file not there yet is created
  // empty, as SQLite would, which it then takes for a new database.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    const platform::ErrorKind* kind = nullptr;
    std::string text = fmt::format("lock {}: {}{}", path, platform::ErrnoText(err), Conn::FolderCause(path, &kind));
    if (kind != nullptr) return platform::Fail(platform::Error::OfKind(std::move(text), *kind));
    return platform::Fail(platform::Error(std::move(text)));
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    const int64_t pid = err == EWOULDBLOCK ? FlockHolder(fd) : 0;
    ::close(fd);
    if (err != EWOULDBLOCK) {
      return platform::Fail(platform::Errorf("lock {}: {}", path, platform::ErrnoText(err)));
    }
    const std::string holder = pid > 0 ? fmt::format("pid {}", pid) : "pid unknown";
    return platform::Fail(platform::Error::OfKind(
        fmt::format("database {} is in use by another process ({}): stop it, or give this one another database.path",
                    path, holder),
        ErrLocked));
  }
  return std::unique_ptr<FileLock>(new FileLock(fd, path));
}

FileLock::~FileLock() { ::close(fd_); }

}  // namespace db
