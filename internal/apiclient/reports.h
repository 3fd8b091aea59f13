// What the agents tell tolvane beside their results: the reports of what
// they gave up on without tolvane taking it, and what tolvane's answer to a
// results post says it did not take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/apiclient/client.h"
#include "internal/platform/log.h"
#include "internal/wire/agent_bodies.h"

namespace apiclient {

// Reports of kept posts an agent dropped (the address was handed out no
// more, or in another attempt), waiting until tolvane takes them: the
// `dropped` list of a results body. At most kMax wait; a report for the
// queue item and attempt of one that waits is added to it. When the list is
// full the oldest report is given up, and the number given up goes to
// tolvane as the body's `reports_lost`, so that even that loss is told.
// Not safe for concurrent use: each agent keeps it on one thread.
class DroppedReports {
 public:
  static constexpr size_t kMax = 64;

  explicit DroppedReports(std::shared_ptr<platform::Logger> log) : log_(std::move(log)) {}

  // A report of `results` results and `events` events (and the completion,
  // when `complete`) of attempt `attempt` of queue item `ip_id`; an attempt
  // of 0 is not known and is left out of the report.
  void Add(int64_t ip_id, int64_t attempt, int64_t results, int64_t events, bool complete);
  // Nothing waits to be told.
  bool empty() const { return reports_.empty() && lost_ == 0; }
  // What a results body tells of it all: the `dropped` list (always there,
  // oldest first) and the number of reports given up.
  wire::HeldReports Held() const;
  // Forgets what Held told: tolvane took it, or refused it for good.
  void Clear();

 private:
  const std::shared_ptr<platform::Logger> log_;
  std::vector<wire::DroppedReport> reports_;  // oldest first
  int64_t lost_ = 0;
};

// A decoder for tolvane's answer to a results post (wire::ResultsReply)
// that logs one WARN "tolvane refused results" per refused group, with why,
// or one with the count when the answer gives no groups or groups that do
// not decode. It never fails: a reply tolvane gave is never taken for one it
// did not give.
ReplyDecoder LogRefusedResults(std::shared_ptr<platform::Logger> log);

}  // namespace apiclient
