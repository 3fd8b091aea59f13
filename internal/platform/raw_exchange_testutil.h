// Test helper: one raw HTTP exchange with a server on 127.0.0.1, so tests
// control the bytes of a request exactly (a head whose body never follows,
// say) and see every byte the server answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A blocking TCP connection to 127.0.0.1:port that has sent `bytes`; -1
// when connecting or sending failed.
inline int DialAndSend(int port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `head` on a fresh connection to 127.0.0.1:port and returns all the
// server sends until it closes (receive time-out 10 s, so a stuck test fails
// instead of hanging).
inline std::string RawExchange(int port, std::string_view head) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// A raw reply cut into its status line and header fields (in the order
// sent, each "Name: value") and what followed the blank line.
struct RawReply {
  std::string status_line;
  std::vector<std::string> fields;
  std::string body;
};

inline RawReply SplitRawReply(std::string_view raw) {
  RawReply out;
  const size_t end = raw.find("\r\n\r\n");
  std::string_view head = raw.substr(0, end);
  if (end != std::string_view::npos) out.body = std::string(raw.substr(end + 4));
  for (size_t start = 0; start <= head.size();) {
    size_t eol = head.find("\r\n", start);
    if (eol == std::string_view::npos) eol = head.size();
    std::string line(head.substr(start, eol - start));
    if (out.status_line.empty()) {
      out.status_line = std::move(line);
    } else {
      out.fields.push_back(std::move(line));
    }
    start = eol + 2;
  }
  return out;
}

// How HEAD of `target` on 127.0.0.1:port differs from GET of it, sent
// with the header lines `fields` (each ending in CRLF): its status line or
// header fields (Content-Length included), a body, or a GET whose
// Content-Length is not its body's; "" when it carries GET's fields alone.
inline std::string HeadDiffersFromGet(int port, std::string_view target, std::string_view fields) {
  auto ask = [&](std::string_view method) {
    std::string head(method);
    head.append(" ").append(target).append(" HTTP/1.1\r\nHost: t\r\n").append(fields);
    head.append("Connection: close\r\n\r\n");
    return SplitRawReply(RawExchange(port, head));
  };
  const RawReply get = ask("GET");
  const RawReply head = ask("HEAD");
  auto fieldsOf = [](const RawReply& r) {
    std::string out;
    for (const auto& f : r.fields) out.append(f).append("; ");
    return out;
  };
  std::string diff;
  if (get.status_line.empty()) diff += "no answer to GET; ";
  if (head.status_line != get.status_line) diff += "status: " + head.status_line + " against " + get.status_line + "; ";
  if (head.fields != get.fields) diff += "fields: " + fieldsOf(head) + "against " + fieldsOf(get);
  if (!head.body.empty()) diff += "HEAD sent a body of " + std::to_string(head.body.size()) + " bytes; ";
  bool length = false;
  for (const auto& f : get.fields) length = length || f == "Content-Length: " + std::to_string(get.body.size());
  if (!length) diff += "GET's Content-Length is not its body's " + std::to_string(get.body.size()) + " bytes; ";
  return diff;
}

}  // namespace platform
