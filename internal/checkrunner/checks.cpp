#include "internal/checkrunner/checks.h"

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "internal/platform/http_client.h"
#include "internal/platform/quote.h"

namespace checkrunner {

using platform::ContextPtr;
using platform::Duration;
using platform::Status;

Result Run(const ContextPtr& ctx, std::string check_type, std::string target, const Probe& probe) {
  platform::Clock& clock = ctx->clock();
  const platform::MonoTime start = clock.Mono();
  Status st = probe(ctx);
  Result r;
  r.LatencyMS = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Mono() - start).count();
  r.CheckedAt = clock.Now();
  r.CheckType = std::move(check_type);
  r.Target = std::move(target);
  r.Success = st.has_value();
  r.Detail = st ? std::string("ok") : st.error().text();
  return r;
}

namespace {

// The text of an attempt that ran out of its own time limit, whichever of
// its two clocks saw it first (the HTTP client's time-out of the request or
// the attempt's context): the words the run analytics and people know it by.
std::string clientTimeoutText(const platform::HTTPRequest& req) {
  return fmt::format("{} {}: context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                     platform::MethodOpName(req.method), platform::Quote(platform::URLWithoutUserinfo(req.url)));
}

std::string transportFailureText(const platform::Error& err) {
  std::string text = err.text();
  // Some TLS texts of the transport end in a blank.
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

Status httpsOnce(const ContextPtr& ctx, const platform::HTTPClient& client, const platform::HTTPRequest& req,
                 Duration timeout) {
  ContextPtr attempt = platform::Context::WithTimeout(ctx, timeout);
  // The request's own time-out runs on the steady clock, whatever clock the
  // context has.
  const auto started = std::chrono::steady_clock::now();
  auto reply = client.Do(attempt, req);
  if (!reply) {
    // Decided by which limit ended the attempt, not by the failure's words:
    // while the caller goes on (no stop, no earlier deadline of its own), an
    // attempt that ends with its context over or its time used up ran out of
    // its own limit.
    // libcurl counts the request's time-out in whole milliseconds, a part
    // rounded up, so it may end the request up to one before this clock
    // reaches the limit.
    const bool used_up = std::chrono::steady_clock::now() - started + std::chrono::milliseconds(1) >= timeout;
    const bool own_limit = !ctx->Done() && (attempt->Done() || used_up);
    return platform::Fail(platform::Error(own_limit ? clientTimeoutText(req) : transportFailureText(reply.error())));
  }
  if (reply->status >= 400) return platform::Fail(platform::Errorf("unexpected status {}", reply->status));
  return platform::OK();
}

}  // namespace

CheckFunc HTTPSWithRetry(std::string url, Duration timeout, int attempts, Duration delay, Options opts) {
  auto client = std::make_shared<platform::HTTPClient>();
  platform::HTTPRequest req;
  req.method = "GET";
  req.url = url;
  // The attempt's context ends the call as well; this makes an attempt
  // time-out of zero or less fail at once instead of meaning "no limit".
  req.timeout = timeout;
  req.redirects = platform::RedirectPolicy::Follow(10);
  req.ca_file = opts.ca_file;
  req.discard_body = true;
  const int n = std::max(attempts, 1);
  return [client, req, timeout, n, delay](const ContextPtr& ctx) {
    Result last;
    int made = 0;
    for (int i = 1; i <= n; ++i) {
      made = i;
      last = Run(ctx, "https", req.url, [&](const ContextPtr& c) { return httpsOnce(c, *client, req, timeout); });
      if (last.Success) {
        last.Detail = fmt::format("ok (attempt {}/{})", i, n);
        return last;
      }
      if (i == n || ctx->Done()) break;
      if (!platform::Sleep(ctx, delay)) break;
    }
    last.Detail = fmt::format("{} ({}/{} attempts failed)", last.Detail, made, n);
    return last;
  };
}

CheckFunc SSHBanner(std::string host, Duration timeout, Options opts) {
  const int port = opts.ssh_port;
  std::string target = platform::JoinHostPort(host, port);
  return [host, port, timeout, target, resolver = opts.resolver](const ContextPtr& ctx) {
    return Run(ctx, "ssh", target, [&](const ContextPtr& c) -> Status {
      auto conn = platform::DialTCP(c, host, port, timeout, resolver);
      if (!conn) return platform::Fail(conn.error());
      conn->SetReadDeadline(platform::RealClock().Mono() + timeout);
      // Exactly one read: a banner split over several segments fails.
      std::array<char, 8> buf{};
      auto n = conn->Read(c, buf);
      if (!n) return platform::Fail(platform::Wrap("read banner", n.error()));
      std::string_view got(buf.data(), *n);
      if (got != "SSH-2.0-") {
        return platform::Fail(platform::Errorf("unexpected banner prefix {}", platform::Quote(got)));
      }
      return platform::OK();
    });
  };
}

CheckFunc TCPConnect(std::string host, int port, Duration timeout, Options opts) {
  std::string target = platform::JoinHostPort(host, port);
  return [host, port, timeout, target, resolver = opts.resolver](const ContextPtr& ctx) {
    return Run(ctx, fmt::format("tcp-{}", port), target, [&](const ContextPtr& c) -> Status {
      auto conn = platform::DialTCP(c, host, port, timeout, resolver);
      if (!conn) return platform::Fail(conn.error());
      return conn->Close();
    });
  };
}

}  // namespace checkrunner
