// The log of what clients cause: refused requests, failed logins. A crowd
// must not be able to flood it, nor slow the event loop that meets it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/platform/log.h"
#include "internal/platform/mutex.h"
#include "internal/platform/rate_limit.h"
#include "internal/platform/thread_annotations.h"

namespace platform {

// At most this many records of all clients together are logged per
// kRefusalLogWindow, besides the kRefusalLogBurst of each client.
inline constexpr size_t kClientLogBurst = 50;
// Records waiting for the writer; beyond them a record is counted, not kept.
inline constexpr size_t kClientLogQueue = 256;

struct ClientLogLimits {
  size_t per_client = kRefusalLogBurst;  // records of one client a window
  size_t overall = kClientLogBurst;      // records of all clients a window
  Duration window = kRefusalLogWindow;
  size_t queue = kClientLogQueue;
};

// Each record goes through a per-client limiter and one limiter for all
// clients, and is written by a thread of its own from a bounded queue, never
// by the caller: the server's event loop hands a record over and goes on.
// What was not logged is counted, and the count is logged ("client records
// not logged", with `count`) at most once a window while there is any. Safe
// for use from any thread.
class ClientLog {
 public:
  explicit ClientLog(std::shared_ptr<Logger> log, Clock& clock = RealClock(), ClientLogLimits limits = ClientLogLimits());
  // Writes what is waiting, and the count of what was not logged.
  ~ClientLog();
  ClientLog(const ClientLog&) = delete;
  ClientLog& operator=(const ClientLog&) = delete;

  // A WARN record of `msg` caused by the client `client` (ClientKey of its
  // address), unless a limit holds: then it is counted. An empty `client`
  // skips the per-client limit (for records that something else already
  // bounds per client), never the overall one.
  void Warn(std::string_view client, std::string_view msg, std::vector<Attr> attrs);
  // Warn at `level`: for a client's request that brought about a failure of
  // the server's own (a handler that threw), held to the same limits.
  void Log(Level level, std::string_view client, std::string_view msg, std::vector<Attr> attrs);
  // A record at `level` that its caller already bounds (a line when a
  // failure starts, a count now and then, a line when it ends): no limit
  // holds it, it is only handed to the writer like the others (and counted
  // when the queue is full).
  void Record(Level level, std::string_view msg, std::vector<Attr> attrs);
  // Returns once every record handed over before it is written, and the
  // count too when a window has passed since the last one.
  void Flush();

 private:
  struct Entry {
    Level level = Level::Warn;
    std::string msg;
    std::vector<Attr> attrs;
  };
  // Queues `e` unless the queue is full (or, `limited`, the overall limit
  // holds): then it is counted.
  void enqueue(Entry e, bool limited);
  void run();

  const std::shared_ptr<Logger> log_;
  Clock& clock_;
  const ClientLogLimits limits_;
  KeyedLimiter per_client_;

  Mutex mu_;
  CondVar cv_;       // the writer's: records, a flush, the stop
  CondVar flushed_;  // Flush's
  std::deque<Entry> queue_ GUARDED_BY(mu_);
  MonoTime window_start_ GUARDED_BY(mu_){};
  size_t in_window_ GUARDED_BY(mu_) = 0;  // records let through in this window
  uint64_t not_logged_ GUARDED_BY(mu_) = 0;  // since the last count
  MonoTime counted_at_ GUARDED_BY(mu_){};  // when the last count was logged
  uint64_t flush_asked_ GUARDED_BY(mu_) = 0;
  uint64_t flush_done_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread writer_;
};

}  // namespace platform
