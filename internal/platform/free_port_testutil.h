// Test helpers: a loopback port for a program a test starts, free when
// asked, and one that refuses connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>

namespace platform {

// A port on 127.0.0.1 below the kernel's ephemeral range (32768 on), picked
// at random and found free. A port the kernel hands out for port 0 is handed
// out again to the next asker once closed, so another test running beside
// this one could be given it before the program binds it; servers inside the
// tests listen on port 0 and never take one of these. 0 after 200 ports that
// were all taken.
inline int FreeLoopbackPort() {
  thread_local std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> range(20000, 31999);
  for (int i = 0; i < 200; i++) {
    const int port = range(pick);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

// A port on 127.0.0.1 that refuses connections for as long as the object
// lives: a socket bound to it that never listens, so a connect to it is
// refused, and that, bound without SO_REUSEADDR, no other socket shares. A
// port a test has closed is no such thing: the kernel hands it to the next
// asker, perhaps a server of another test running beside this one, and a
// dial "to nobody" then reaches that server. 0 when no port could be bound.
class RefusedPort {
 public:
  RefusedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~RefusedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace platform
