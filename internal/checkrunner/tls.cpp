// The TLS handshake check over OpenSSL, on a non-blocking socket whose waits
// the context can end.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "internal/checkrunner/checks.h"
#include "internal/platform/ip.h"
#include "internal/platform/quote.h"

namespace checkrunner {

using platform::ContextPtr;
using platform::Duration;
using platform::Status;

namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// OpenSSL writes to the socket with write(2), which raises SIGPIPE when the
// peer has gone. While one of these lives, SIGPIPE is blocked on this thread,
// and a SIGPIPE raised meanwhile is taken back before the old mask returns.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    pending_before_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigemptyset(&pending);
    if (!pending_before_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      timespec none{};
      sigtimedwait(&pipe_, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool pending_before_ = false;
};

// The cause of a failed handshake step, in words: OpenSSL's reason text
// ("tlsv1 alert protocol version", "unsupported protocol") rather than its
// whole error line, the socket's errno text, or "EOF" when the peer closed.
std::string handshakeCause(SSL* ssl, int rc, int saved_errno) {
  int kind = SSL_get_error(ssl, rc);
  unsigned long e = ERR_peek_last_error();
  if (kind == SSL_ERROR_ZERO_RETURN) return "EOF";
  if (e != 0) {
    if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return "EOF";
    if (const char* reason = ERR_reason_error_string(e)) return reason;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    return buf;
  }
  if (kind == SSL_ERROR_SYSCALL) return saved_errno != 0 ? platform::ErrnoText(saved_errno) : "EOF";
  return fmt::format("ssl error {}", kind);
}

Status handshake(const ContextPtr& ctx, const std::string& host, int port, const std::string& version,
                 Duration timeout, const platform::IPv4Resolver& resolver) {
  ContextPtr c = platform::Context::WithTimeout(ctx, timeout);
  const std::string addr = platform::JoinHostPort(host, port);
  const std::string op = "tls handshake " + addr;

  std::unique_ptr<SSL_CTX, CtxFree> sctx(SSL_CTX_new(TLS_client_method()));
  if (!sctx) return platform::Fail(platform::Errorf("{}: cannot make a TLS context", op));
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_NONE, nullptr);
  int min = TLS1_2_VERSION;
  int max = TLS1_3_VERSION;
  if (version == "1.2") {
    max = TLS1_2_VERSION;
  } else if (version == "1.3") {
    min = TLS1_3_VERSION;
  }
  // Both bounds are always set, so the library's configured defaults never decide.
  if (SSL_CTX_set_min_proto_version(sctx.get(), min) != 1 || SSL_CTX_set_max_proto_version(sctx.get(), max) != 1) {
    return platform::Fail(platform::Errorf("{}: cannot set the TLS versions", op));
  }

  auto conn = platform::DialTCP(c, host, port, timeout, resolver);
  if (!conn) return platform::Fail(conn.error());

  std::unique_ptr<SSL, SSLFree> ssl(SSL_new(sctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), conn->fd()) != 1) {
    return platform::Fail(platform::Errorf("{}: cannot make a TLS session", op));
  }
  // Server name indication for names only, never for an address.
  if (!platform::IPAddr::Parse(host)) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  SSL_set_connect_state(ssl.get());
  SigpipeBlock no_sigpipe;
  while (true) {
    ERR_clear_error();
    errno = 0;
    int rc = SSL_connect(ssl.get());
    int saved_errno = errno;
    if (rc == 1) break;
    int kind = SSL_get_error(ssl.get(), rc);
    short events = 0;
    if (kind == SSL_ERROR_WANT_READ) events = POLLIN;
    if (kind == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) {
      std::string cause = handshakeCause(ssl.get(), rc, saved_errno);
      ERR_clear_error();
      return platform::Fail(platform::Errorf("{}: {}", op, cause));
    }
    if (auto w = platform::WaitFd(c, conn->fd(), events, std::nullopt); !w) {
      return platform::Fail(platform::Wrap(op, w.error()));
    }
  }
  ERR_clear_error();
  // A close_notify is sent when the socket takes it at once; nothing waits for
  // the peer's.
  SSL_shutdown(ssl.get());
  ERR_clear_error();
  ssl.reset();
  return conn->Close();
}

}  // namespace

CheckFunc TLSHandshake(std::string host, int port, std::string version, Duration timeout, Options opts) {
  std::string target = platform::JoinHostPort(host, port);
  return [host, port, version, timeout, target, resolver = opts.resolver](const ContextPtr& ctx) {
    Result r = Run(ctx, fmt::format("tls-{}", port), target, [&](const ContextPtr& c) -> Status {
      if (!version.empty() && version != "1.2" && version != "1.3") {
        return platform::Fail(platform::Errorf("unsupported TLS version {}", platform::Quote(version)));
      }
      return handshake(c, host, port, version, timeout, resolver);
    });
    if (!version.empty()) r.Detail = fmt::format("TLS {}: {}", version, r.Detail);
    return r;
  };
}

}  // namespace checkrunner
