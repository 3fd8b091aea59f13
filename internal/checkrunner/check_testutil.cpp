/*
 * Gives the tests real peers on this machine: TCP servers that run a script per connection, TLS
 * servers that record the name a client asked for, a throwaway CA, and Linux network namespaces
 * joined by veth pairs. A TLSServer takes its certificate and key from a TestPKI and runs each
 * handshake as the script of a ScriptServer. On teardown a server stops accepting and joins its
 * connection threads before what they use is freed. The namespace part drives the ip tool through
 * sh, while Spawn enters a namespace with a thread of its own.
 */
#include "internal/checkrunner/check_testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/platform/process_testutil.h"

namespace checkrunner::testutil {

using namespace std::chrono_literals;

// ---- scripted TCP servers ----

ScriptServer::ScriptServer(Script script, std::string ip, int port) : script_(std::move(script)) {
  fd_ = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  socklen_t len = sizeof(a);
  // With port 0 the kernel picks a free port and getsockname reads it back. After a failure no
  // accept thread is started, which is why the destructor asks whether it is joinable.
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_.get(), 64) != 0 ||
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
  accept_ = platform::TestThread([this] {
    while (true) {
      int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // An interrupted call or a client that left before being accepted must not end the server.
        // The destructor's shutdown makes accept4 fail with another error, which does.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      accepted_++;
      platform::MutexLock lk(mu_);
      // The script only borrows the descriptor. It is closed here after the script returns, so a
      // script that closed it too could hit a number already reused by another connection.
      conns_.emplace_back([this, c] {
        script_(c, stopping_);
        ::close(c);
      });
    }
  });
}

// The order matters: stopping_ lets scripts that watch it leave, the shutdown wakes the accept
// loop, and only after that loop is joined can conns_ grow no more, so that the last loop reaches
// each connection thread.
ScriptServer::~ScriptServer() {
  stopping_ = true;
  ::shutdown(fd_.get(), SHUT_RDWR);
  if (accept_.joinable()) accept_.join("the scripted server's accept loop");
  platform::MutexLock lk(mu_);
  for (auto& t : conns_) t.join("a script on a connection of the scripted server");
}

// Nothing cuts the sleep short, so when a test is done early the join in the destructor still has
// the rest of `after` to wait for.
CancelAfter::CancelAfter(platform::ContextPtr ctx, platform::Duration after)
    : thread_([ctx = std::move(ctx), after] {
        std::this_thread::sleep_for(after);
        ctx->Cancel();
      }) {}

CancelAfter::~CancelAfter() { thread_.join("the thread that cancels after a while"); }

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// send may take only part of the data, so the rest goes round again. A client that has gone gives
// an error instead of SIGPIPE, and what is left is dropped silently.
void SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Sleeps in steps of 10 ms so that a stopping server is noticed soon. An `ms` of 95 makes nine
// steps, and one below 10 does not wait at all.
void Linger(const std::atomic<bool>& stopping, int ms) {
  for (int i = 0; i < ms / 10 && !stopping; ++i) std::this_thread::sleep_for(10ms);
}

// ---- a throwaway PKI ----

namespace {

// Without an issuer the certificate is its own signer and is signed with `key`, as the CA is. The
// caller owns the result; null means that an extension or the signature failed, and x is freed
// already.
X509* makeCert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* cn, long serial, bool ca) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from an hour ago, so that a small difference between clocks does not make it not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, signer, x, nullptr, nullptr, 0);
  std::vector<std::pair<int, const char*>> exts;
  if (ca) {
    exts = {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}};
  } else {
    exts = {{NID_basic_constraints, "critical,CA:FALSE"},
            {NID_key_usage, "critical,digitalSignature"},
            {NID_ext_key_usage, "serverAuth"},
            {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"}};
  }
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext == nullptr) {
      X509_free(x);
      return nullptr;
    }
    // X509_add_ext stores a copy, so ext is still ours to free.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the names, dates and extensions set above.
  if (X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    X509_free(x);
    return nullptr;
  }
  return x;
}

}  // namespace

// A step that fails returns early and leaves the cleanup to the destructor. ok is assigned only at
// the end, from the writing of the CA file that clients are to trust.
TestPKI::TestPKI() {
  ca_key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (ca_key_ == nullptr || key == nullptr) return;
  ca_cert_ = makeCert(ca_key_, nullptr, nullptr, "halvorn test CA", 1, true);
  if (ca_cert_ == nullptr) return;
  cert = makeCert(key, ca_cert_, ca_key_, "halvorn test server", 2, false);
  if (cert == nullptr) return;
  // mkdtemp writes the chosen name over the X's, so it needs a buffer of its own. dir_ is set only
  // after it worked, which keeps the destructor from removing a directory that was not made here.
  std::string pattern = testing::TempDir() + "checkrunner_pki_XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return;
  dir_ = pattern;
  ca_file = dir_ + "/ca.pem";
  FILE* f = std::fopen(ca_file.c_str(), "w");
  if (f == nullptr) return;
  ok = PEM_write_X509(f, ca_cert_) == 1;
  std::fclose(f);
}

TestPKI::~TestPKI() {
  X509_free(cert);
  X509_free(ca_cert_);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key_);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// ---- TLS servers ----

TLSServer::TLSServer(const TestPKI& pki, int min_version, int max_version, std::string ip, int port) {
  // The server's writes to a client that has gone must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (min_version < TLS1_2_VERSION) {
    // Old protocol versions need the lowest security level to be offered.
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_cipher_list(ctx_, "DEFAULT@SECLEVEL=0");
  }
  SSL_CTX_set_min_proto_version(ctx_, min_version);
  SSL_CTX_set_max_proto_version(ctx_, max_version);
  // The context takes its own references to certificate and key, so it does not depend on pki
  // outliving the server.
  SSL_CTX_use_certificate(ctx_, pki.cert);
  SSL_CTX_use_PrivateKey(ctx_, pki.key);
  server_ = std::make_unique<ScriptServer>([this](int fd, const std::atomic<bool>&) {
    // This script does not watch the stopping flag, so a silent client would hold SSL_accept and
    // the server's teardown; the timeouts make a stalled read or write fail after five seconds.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // Only a finished handshake is recorded: a client that turns the certificate down leaves no
    // entry, one that sends no server name leaves an empty one. The name belongs to ssl and must
    // be copied before SSL_free.
    if (SSL_accept(ssl) == 1) {
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      {
        platform::MutexLock lk(mu_);
        names_.emplace_back(name != nullptr ? name : "");
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
  }, std::move(ip), port);
}

TLSServer::~TLSServer() {
  // Must go first: it joins the connection threads, which still use ctx_ and names_.
  server_.reset();
  SSL_CTX_free(ctx_);
}

std::vector<std::string> TLSServer::ServerNames() const {
  platform::MutexLock lk(mu_);
  return names_;
}

// ---- network namespaces ----

bool CanMakeNamespaces() {
  if (::geteuid() != 0) return false;
  // Root may still lack the right to make namespaces, as in some containers, so one is made and
  // deleted to find out. The probe runs once per process.
  static const bool ok = [] {
    std::string name = fmt::format("hv{}-probe", ::getpid());
    bool made = std::system(fmt::format("ip netns add {} 2>/dev/null", name).c_str()) == 0;
    if (made) (void)std::system(fmt::format("ip netns delete {} 2>/dev/null", name).c_str());
    return made;
  }();
  return ok;
}

// In process 41 this deletes hv41-0-cli at once, but hv17-2-tgt only when /proc/17 is gone. Since
// the prefix is the same for the whole process, one Netns must be gone before the next is made.
Netns::Netns() : prefix_(fmt::format("hv{}-", ::getpid())) {
  // What earlier runs left behind when they were killed: namespaces of this
  // pid, and of these tests' pattern whose process is gone.
  Sh(fmt::format(
      "for n in $(ip netns list | cut -d' ' -f1); do "
      "case $n in {}*) ip netns delete $n; continue;; esac; "
      "p=$(echo $n | sed -n 's/^hv\\([0-9][0-9]*\\)-[0-9][0-9]*-\\(cli\\|rtr\\|tgt\\)$/\\1/p'); "
      "if [ -n \"$p\" ] && [ ! -d /proc/$p ]; then ip netns delete $n; fi; done",
      prefix_));
}

// The links need no cleanup of their own: a veth pair goes with the namespace of either end.
Netns::~Netns() {
  for (auto it = names_.rbegin(); it != names_.rend(); ++it) Sh("ip netns delete " + *it + " 2>/dev/null");
}

// After two names, Add("tgt") in process 41 makes hv41-2-tgt. The name is noted before lo is
// brought up, so the namespace is deleted later even if that step fails and the caller gets an
// empty string.
std::string Netns::Add(const std::string& name) {
  std::string full = fmt::format("{}{}-{}", prefix_, names_.size(), name);
  if (!Sh("ip netns add " + full)) return "";
  names_.push_back(full);
  if (!IP("-n " + full + " link set lo up")) return "";
  return full;
}

// A command that cannot be started fails the test. One that exits with an error only gives false
// and prints its output to stderr, so the caller decides what that means.
bool Netns::Sh(const std::string& cmd) {
  std::string out;
  std::mutex mu;
  auto p = platform::StartTestProcess("sh", {"-c", cmd}, [&](std::string_view chunk) {
    std::lock_guard lk(mu);
    out.append(chunk);
  });
  if (!p) {
    ADD_FAILURE() << cmd << ": " << p.error().text();
    return false;
  }
  platform::ExitStatus st = platform::WaitProcess(**p, cmd);
  if (!st.Success()) {
    std::lock_guard lk(mu);
    std::fprintf(stderr, "netns: %s: %s\n%s", cmd.c_str(), st.Text().c_str(), out.c_str());
  }
  return st.Success();
}

bool Netns::IP(const std::string& args) { return Sh("ip " + args); }

// One command makes both ends, each directly in its own namespace. With links_ at 1 they are hv1a
// and hv1b; the number is used up even on failure, and the first step that fails skips the rest.
bool Netns::Link(const std::string& a, const std::string& addr_a, const std::string& b, const std::string& addr_b) {
  int n = links_++;
  std::string ea = fmt::format("hv{}a", n);
  std::string eb = fmt::format("hv{}b", n);
  return IP(fmt::format("-n {} link add {} type veth peer name {} netns {}", a, ea, eb, b)) &&
         IP(fmt::format("-n {} addr add {} dev {}", a, addr_a, ea)) && IP(fmt::format("-n {} link set {} up", a, ea)) &&
         IP(fmt::format("-n {} addr add {} dev {}", b, addr_b, eb)) && IP(fmt::format("-n {} link set {} up", b, eb));
}

// Joins before returning, so fn may refer to the caller's locals.
void Netns::In(const std::string& ns, const std::function<void()>& fn) {
  Spawn(ns, fn).join("a call run in namespace " + ns);
}

// setns moves only the calling thread, so the test's own thread stays where it is. Threads and
// sockets that fn makes belong to the namespace too, so a server built there listens there. If the
// namespace cannot be entered, fn is not run and the test fails.
platform::TestThread Netns::Spawn(const std::string& ns, std::function<void()> fn) {
  return platform::TestThread([ns, fn = std::move(fn)] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter namespace " << ns;
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
}

}  // namespace checkrunner::testutil
