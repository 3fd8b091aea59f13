// Test helpers of the HTTP server's tests: a raw client that controls the
// bytes of each request and parses each reply (a Content-Length body, a
// chunked one, or one delimited by the connection's end), a bounded wait,
// and a server on 127.0.0.1 port 0 served on a thread of the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/platform/http_server.h"
#include "internal/platform/wait_testutil.h"

namespace platform {

// A plain TCP client on 127.0.0.1 that sends raw bytes and reads replies
// one at a time, so tests control framing and keep-alive exactly.
class RawConn {
 public:
  // `rcvbuf`, when given, is the receive buffer asked for before
  // connecting (a small one makes a client that reads slowly); `from`, when
  // given, the loopback address the connection comes from ("127.0.0.2").
  explicit RawConn(int port, int rcvbuf = 0, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    // A stuck test fails instead of hanging. The bound is wide: on a busy
    // machine a sanitized server can take well over 10 s to start a large
    // reply.
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~RawConn() { ::close(fd_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  struct Reply {
    int status = 0;
    Headers headers;
    std::string body;
    // The body's framing ended as it should: the whole Content-Length, the
    // last chunk and the end of the trailer, or the connection's end.
    bool complete = false;
    bool chunked = false;
  };

  // Reads one reply (status 0 when the connection ended first). A HEAD
  // reply and a bodyless status have no body; otherwise the body is framed
  // by Content-Length, by chunked coding, or by the connection's end.
  Reply read(bool head = false) {
    Reply r;
    std::string line;
    if (!readLine(line)) return r;
    r.status = std::stoi(line.substr(9, 3));
    while (readLine(line) && !line.empty()) {
      size_t colon = line.find(':');
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.Add(line.substr(0, colon), v);
    }
    if (head || r.status < 200 || r.status == 204 || r.status == 304) {
      r.complete = true;
      return r;
    }
    if (EqualFold(r.headers.Get("Transfer-Encoding"), "chunked")) {
      r.chunked = true;
      readChunked(r);
    } else if (r.headers.Has("Content-Length")) {
      size_t n = std::stoul(r.headers.Get("Content-Length"));
      while (buf_.size() < n && fill()) {
      }
      r.complete = buf_.size() >= n;
      r.body = buf_.substr(0, n);
      buf_.erase(0, std::min(n, buf_.size()));
    } else {
      while (fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
      r.complete = eof_;
    }
    return r;
  }

  // Waits for the first bytes of a reply, leaving the rest unread.
  bool receivedSome() { return !buf_.empty() || fill(); }

  // Reads and drops whatever comes until the server closes the connection;
  // false when it does not within the receive time-out.
  bool drainedToEnd() {
    buf_.clear();
    while (fill()) buf_.clear();
    return eof_;
  }

  // Whether the server ended the connection, closed (EOF) or reset (as a
  // close with request bytes still unread does), before any more bytes.
  bool endedByPeer() {
    if (!buf_.empty()) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // Whether the server closed the connection (EOF before any more bytes).
  bool closedByPeer() {
    if (!buf_.empty()) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  bool fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
    if (n <= 0) {
      if (n == 0) eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  bool readLine(std::string& line) {
    for (;;) {
      size_t nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return true;
      }
      if (!fill()) return false;
    }
  }
  void readChunked(Reply& r) {
    std::string line;
    for (;;) {
      if (!readLine(line)) return;
      size_t n = std::stoul(line, nullptr, 16);
      if (n == 0) break;
      while (buf_.size() < n + 2 && fill()) {
      }
      if (buf_.size() < n + 2 || buf_.compare(n, 2, "\r\n") != 0) return;
      r.body.append(buf_, 0, n);
      buf_.erase(0, n + 2);
    }
    while (readLine(line)) {
      if (line.empty()) {
        r.complete = true;
        return;
      }
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

// Waits until `pred` holds, polling; fails the test after a generous bound.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// A server on 127.0.0.1 port 0 serving `handler` on a thread of the test.
class Served {
 public:
  explicit Served(Handler handler, HTTPServerOptions opts = {})
      : server_(std::make_unique<HTTPServer>(std::move(handler), std::move(opts))) {
    auto st = server_->Listen("127.0.0.1:0");
    EXPECT_TRUE(st.has_value()) << st.error().text();
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  ~Served() {
    server_->Close();
    if (serve_.valid()) WaitReady(serve_, "Serve after Close");
  }

  HTTPServer& server() { return *server_; }
  int port() const { return server_->Port(); }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port());
    c.set_read_timeout(10, 0);
    c.set_url_encode(false);  // targets go out exactly as the test writes them
    return c;
  }
  Status serveResult() { return GetReady(serve_, "Serve"); }

 private:
  std::unique_ptr<HTTPServer> server_;
  std::future<Status> serve_;
};

}  // namespace platform
