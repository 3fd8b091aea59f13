// The network checks of the agents. Each constructor returns a CheckFunc that
// holds its parameters and may be run any number of times, also on several
// threads at once; running it never fails, every failure becomes a Result
// with Success false and the failure text in Detail.
//
// Time-outs of zero or less mean "fail at once", never "no limit".
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/platform/clock.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/socket.h"

namespace checkrunner {

// The outcome of one check.
struct Result {
  std::string CheckType;  // "https", "ssh", "icmp", "tcp-<port>", "tls-<port>"
  std::string Target;     // the URL, host:port, or the bare host for ICMP
  bool Success = false;
  int64_t LatencyMS = 0;  // from just before the probe to just after, truncated
  std::string Detail;     // "ok" or the failure text
  platform::WallTime CheckedAt{};  // just after the probe ended, UTC
};

using CheckFunc = std::function<Result(const platform::ContextPtr& ctx)>;

// A probe: one operation under the caller's context that only fails or not.
using Probe = std::function<platform::Status(const platform::ContextPtr& ctx)>;

// Runs `probe` and times it on the context's clock: Detail is "ok" or the
// probe's error text.
Result Run(const platform::ContextPtr& ctx, std::string check_type, std::string target, const Probe& probe);

// What the environment of a check may replace.
struct Options {
  // Looks up host names (IPv4); the system resolver when empty.
  platform::IPv4Resolver resolver;
  // The SSH port; 22 outside tests.
  int ssh_port = 22;
  // For HTTPS: a PEM file whose certificates alone are trusted instead of the
  // system's store; empty for the system's store.
  std::string ca_file;
};

// GET of `url` with certificate checks and up to 10 redirects, `attempts`
// times at most (fewer than 1 counts as 1), `delay` apart. A status below 400
// passes; the body is never read. Detail "ok (attempt i/n)" or
// "<last failure> (k/n attempts failed)".
CheckFunc HTTPSWithRetry(std::string url, platform::Duration timeout, int attempts, platform::Duration delay,
                         Options opts = {});

// One read of at most 8 bytes after connecting to host port 22; passes on
// "SSH-2.0-". Connect and read each have `timeout`.
CheckFunc SSHBanner(std::string host, platform::Duration timeout, Options opts = {});

// A TCP connect, closed at once.
CheckFunc TCPConnect(std::string host, int port, platform::Duration timeout, Options opts = {});

// A TLS handshake without certificate checks, pinned to `version` ("1.2",
// "1.3") or allowing both (""). A pinned check's Detail starts "TLS <v>: ".
CheckFunc TLSHandshake(std::string host, int port, std::string version, platform::Duration timeout,
                       Options opts = {});

// Up to `count` ICMP echoes over a raw socket, sharing `timeout`; the first
// reply from the host to one of this check's requests passes.
CheckFunc ICMPEcho(std::string host, int count, platform::Duration timeout, Options opts = {});

}  // namespace checkrunner
