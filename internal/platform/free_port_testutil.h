// Test helper: a loopback port for a program a test starts, free when asked.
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

}  // namespace platform
