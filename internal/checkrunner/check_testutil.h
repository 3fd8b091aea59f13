// Local peers for the check tests: scripted TCP servers, TLS servers with a
// throwaway CA, and network namespaces made (and removed) by the tests.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "internal/platform/mutex.h"
#include "internal/platform/socket.h"
#include "internal/platform/thread_annotations.h"
#include "internal/platform/wait_testutil.h"

namespace checkrunner::testutil {

// A TCP listener on `ip` (127.0.0.1 by default) at `port` (0: the kernel's
// choice) that runs `script` on every accepted connection, each on its own
// thread, and closes it afterwards. Stopped with shutdown(), which wakes a
// blocked accept where close() does not.
class ScriptServer {
 public:
  using Script = std::function<void(int fd, const std::atomic<bool>& stopping)>;
  explicit ScriptServer(Script script, std::string ip = "127.0.0.1", int port = 0);
  ~ScriptServer();
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  bool ok() const { return port_ > 0; }

 private:
  Script script_;
  platform::UniqueFd fd_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  platform::Mutex mu_;
  std::vector<platform::TestThread> conns_ GUARDED_BY(mu_);
  platform::TestThread accept_;
};

// Cancels `ctx` from another thread after `after`; joins that thread when
// destroyed.
class CancelAfter {
 public:
  CancelAfter(platform::ContextPtr ctx, platform::Duration after);
  ~CancelAfter();
  CancelAfter(const CancelAfter&) = delete;
  CancelAfter& operator=(const CancelAfter&) = delete;

 private:
  platform::TestThread thread_;
};

// Seconds of real time since `t`.
double SecondsSince(std::chrono::steady_clock::time_point t);

// Sends all of `s`.
void SendAll(int fd, std::string_view s);
// Waits up to `ms` for `stopping` (in small steps), for servers that stay silent.
void Linger(const std::atomic<bool>& stopping, int ms);

// A throwaway CA and a server certificate it signed for 127.0.0.1 and
// localhost, made in memory; the CA's PEM is written to a temporary file.
struct TestPKI {
  TestPKI();
  ~TestPKI();
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;
  bool ok = false;
  std::string ca_file;  // path of the CA certificate (PEM)
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;

 private:
  X509* ca_cert_ = nullptr;
  EVP_PKEY* ca_key_ = nullptr;
  std::string dir_;
};

// An OpenSSL server on `ip` (127.0.0.1 by default) at `port` (0: the
// kernel's choice) that completes handshakes with the protocol versions from
// `min` to `max` (TLS1_VERSION ...). It records the server name each client
// sent ("" for none).
class TLSServer {
 public:
  TLSServer(const TestPKI& pki, int min_version, int max_version, std::string ip = "127.0.0.1", int port = 0);
  ~TLSServer();
  int port() const { return server_->port(); }
  int accepted() const { return server_->accepted(); }
  std::vector<std::string> ServerNames() const;

 private:
  SSL_CTX* ctx_ = nullptr;
  mutable platform::Mutex mu_;
  std::vector<std::string> names_ GUARDED_BY(mu_);
  std::unique_ptr<ScriptServer> server_;
};

// Whether the tests may make network namespaces (root with CAP_NET_ADMIN).
bool CanMakeNamespaces();

// Network namespaces of one test, named "hv<pid>-<n>-<name>", each with its
// loopback up. Removed with the object, and any left by an earlier run of
// the same pid at creation.
class Netns {
 public:
  Netns();
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  // Adds a namespace; returns its full name ("" on failure).
  std::string Add(const std::string& name);
  // Runs `ip <args>` (args go to the shell as written); true on exit 0.
  bool IP(const std::string& args);
  // Runs a shell command line; true on exit 0.
  bool Sh(const std::string& cmd);
  // Links namespaces a and b with a veth pair: a's end gets addr_a, b's end
  // addr_b (CIDR), both up.
  bool Link(const std::string& a, const std::string& addr_a, const std::string& b, const std::string& addr_b);
  // Runs fn on a new thread that has entered namespace `ns` and joins it.
  void In(const std::string& ns, const std::function<void()>& fn);
  // Starts fn on a new thread that has entered namespace `ns`.
  static platform::TestThread Spawn(const std::string& ns, std::function<void()> fn);

 private:
  std::string prefix_;
  int links_ = 0;
  std::vector<std::string> names_;
};

}  // namespace checkrunner::testutil
