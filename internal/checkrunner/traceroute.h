// The traceroute towards a target: the system's `traceroute` program, run
// under a time limit, with its output collected.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/platform/clock.h"
#include "internal/platform/context.h"
#include "internal/platform/mutex.h"
#include "internal/platform/socket.h"
#include "internal/platform/thread_annotations.h"

namespace checkrunner {

struct TraceConfig {
  // The longest the command may run; 90 seconds when not positive.
  platform::Duration Timeout{0};
  // The hop limit passed to the command; 30 when below 1.
  int MaxHops = 0;
  // How often the command's end is looked for; 5 seconds when not positive.
  platform::Duration PollInterval{0};
  // The program, searched on PATH when it holds no "/".
  std::string Program = "traceroute";
  // Looks up host names (IPv4); the system resolver when empty.
  platform::IPv4Resolver Resolver;
};

struct TraceResult {
  std::string Target;    // the target as passed in
  std::string Host;      // HostFromTarget(Target)
  std::string IP;        // the IPv4 address traced; empty when none was found
  std::string Status;    // "completed", "timeout" or "error"
  int64_t DurationMS = 0;
  std::string Output;    // standard output and error, in the order written
  std::string Error;     // empty for "completed"
};

// A byte buffer that several threads may write to at once.
class lockedBuffer {
 public:
  void Write(std::string_view b);
  std::string String() const;

 private:
  mutable platform::Mutex mu_;
  std::string buf_ GUARDED_BY(mu_);
};

// The host of a target: the host name of the target read as a URL (without
// port and without the brackets of an IPv6 literal), else of "//" and the
// target, else the target itself. "https://h.example:8443/x" gives h.example,
// "10.0.0.7:80" gives 10.0.0.7, "h.example" gives itself.
std::string HostFromTarget(std::string_view target);

// Runs one traceroute; every failure is reported inside the result.
TraceResult Traceroute(const platform::ContextPtr& ctx, const std::string& target, const TraceConfig& cfg);

// A traceroute running on a thread of its own. The thread ends once the
// result is in, whether or not anyone takes it.
class TraceJob {
 public:
  TraceJob(const platform::ContextPtr& ctx, std::string target, TraceConfig cfg);
  // Waits for the thread to end.
  ~TraceJob();
  TraceJob(const TraceJob&) = delete;
  TraceJob& operator=(const TraceJob&) = delete;

  // Waits for the result and hands it over; call once.
  TraceResult Receive();
  // Whether the result is in.
  bool Ready() const;

 private:
  mutable platform::Mutex mu_;
  platform::CondVar cv_;
  std::optional<TraceResult> result_ GUARDED_BY(mu_);
  std::thread thread_;
};

// Starts a traceroute in the background and returns at once.
std::unique_ptr<TraceJob> StartTraceroute(const platform::ContextPtr& ctx, const std::string& target,
                                          const TraceConfig& cfg);

}  // namespace checkrunner
