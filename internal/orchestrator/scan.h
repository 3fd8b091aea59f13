// Records of the floating IP scan job: what a caller asks for, the live
// status that callers watch, and the shared record of one started scan.
//
// A scan lists the floating IPs of the project, caches every unambiguous
// address-to-id pair it saw, and queues the free addresses in address order.
// At most one runs at a time; it belongs to the engine, not to the caller
// that started it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/queue.h"
#include "internal/platform/clock.h"
#include "internal/platform/context.h"
#include "internal/platform/duration.h"
#include "internal/platform/errors.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"

namespace orchestrator {

// What a scan does. Both flags are off by default.
struct ScanOptions {
  // Empty the queue before listing; the submissions then use the run kind
  // "auto" (all other scans use "manual").
  bool ClearFirst = false;
  // List and count only: nothing is cleared, cached, submitted or recorded.
  // A dry run always runs with ClearFirst off.
  bool DryRun = false;
};

// The states of a scan. The empty state exists only before the first scan
// of the process; readers are shown kScanIdle in its place.
inline constexpr std::string_view kScanIdle = "idle";
inline constexpr std::string_view kScanClearing = "clearing";
inline constexpr std::string_view kScanListing = "listing";
inline constexpr std::string_view kScanEnqueuing = "enqueuing";
inline constexpr std::string_view kScanDone = "done";
inline constexpr std::string_view kScanError = "error";
inline constexpr std::string_view kScanCancelled = "cancelled";

// The status of the latest scan. Callers always get copies.
struct ScanStatus {
  std::string State;
  bool Running = false;        // a scan task is at work
  bool DryRun = false;         // the latest scan was a dry run
  int64_t Pages = 0;           // pages the listing handed over
  int64_t Discovered = 0;      // floating IPs on those pages, every one
  int64_t Free = 0;            // distinct free addresses
  int64_t Added = 0;           // the submissions' lists, summed over chunks
  int64_t Requeued = 0;
  int64_t Reordered = 0;
  int64_t SkippedInProgress = 0;
  std::optional<platform::WallTime> StartedAt;   // store clock
  std::optional<platform::WallTime> FinishedAt;  // absent while running
  std::string Error;  // empty, or why the latest scan did not complete

  bool operator==(const ScanStatus&) const = default;
};

// What a completed scan submitted: each list is the concatenation of the
// chunks' lists in chunk order, and Free the number of distinct free
// addresses found.
struct ScanResult {
  db::SubmitIPsResult Submit;
  int64_t Free = 0;
};

// Addresses or mappings per store call.
inline constexpr size_t scanChunkSize = 500;
// Time limit of a scan when fip_scan_timeout_seconds is zero or less.
inline constexpr platform::Duration defaultScanTimeout = std::chrono::seconds(1800);
// How long CancelScan waits for the scan to end.
inline constexpr platform::Duration cancelWait = std::chrono::seconds(5);


// One started scan, shared by the scan task and every caller waiting for it.
// The task is the only writer of `result` and `err`, and writes them before
// it closes `done`; waiters read them only after `done`, without a lock.
class scanRun {
 public:
  explicit scanRun(platform::ContextPtr ctx) : ctx(std::move(ctx)) {}

  // Closes the one-shot signal; later calls do nothing.
  void close();
  // Waits until the signal is closed or the context ends; true when closed.
  bool wait(const platform::ContextPtr& waiter);
  bool closed();

  const platform::ContextPtr ctx;  // the scan's context; Cancel ends it
  ScanResult result;
  platform::Status err;

 private:
  platform::Mutex mu_;
  platform::CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
};

// The scan job of one engine. `mu` guards every other field and is held
// only while they are copied or changed: never across a cloud call, a store
// call or a wait. Taken after the automatic cycle's lock, never before it.
struct scanJob {
  platform::Mutex mu;
  platform::ContextPtr lifeCtx GUARDED_BY(mu);  // the process lifetime; none until SetContext
  ScanStatus status GUARDED_BY(mu);             // of the latest scan; stays after it ends
  std::shared_ptr<scanRun> run GUARDED_BY(mu);  // the latest started scan; stays after it ends
  bool cancelRequested GUARDED_BY(mu) = false;  // CancelScan asked the running scan to stop
};

// What startScan did: the status after it, the running or new scan, and
// whether it started one.
struct scanStart {
  ScanStatus status;
  std::shared_ptr<scanRun> run;
  bool started = false;
};

// Sorts addresses: IPv4 before IPv6 (IPv4-mapped ones count as IPv6), then
// by numeric value, then by zone; texts that are no address come last, byte
// by byte. Stable: equal entries keep their order.
void sortAddressesAscending(std::vector<std::string>& addresses);

}  // namespace orchestrator
