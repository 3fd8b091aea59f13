// What the agents' and the probers' routes share: the registration reply,
// and the intake of result batches (the all-or-nothing read of the batch's
// queue items, the time of a result, and the report of refused results).
// The bodies themselves are defined in internal/wire/agent_bodies.h and
// prober_bodies.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/db/queue.h"
#include "internal/httpapi/server.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/http_server.h"
#include "internal/wire/agent_bodies.h"

namespace httpapi {

// The wire::RegisteredReply {"ok":true,"poll_interval_seconds":N} with the
// engine's poll interval.
void writeRegistered(Server& s, platform::ResponseWriter& w);

// The results of one batch that were not taken, by queue item and the
// attempt they were sent for, each group with why. Results are judged by
// their attempt and the item's state (and for egress, its holder), never by
// the time the agent says it measured them.
class refusedResults {
 public:
  void Add(int64_t ip_id, int64_t attempt, std::string reason);
  // Whether any result of the item was refused.
  bool Has(int64_t ip_id) const;
  int64_t Total() const;
  bool empty() const { return groups_.empty(); }

  struct Group {
    int64_t count = 0;
    std::string reason;  // of the first result refused in the group
  };
  // By (queue item, attempt).
  const std::map<std::pair<int64_t, int64_t>, Group>& Groups() const { return groups_; }

 private:
  std::map<std::pair<int64_t, int64_t>, Group> groups_;
};

// Why the store refused a result sent for `attempt` of `item` (as read
// before the batch was written): an attempt below 1 or one that has not
// begun is named as such, an earlier one as over.
std::string refusalReason(const db::IPQueueItem& item, int64_t attempt);

// The wire::ResultsReply of a batch: {"ok":true}; with results refused,
// also "ignored" (their number) and "refused": one group each, so that the
// agent can say what was not taken and why.
void writeResults(platform::ResponseWriter& w, const refusedResults& refused);

// The queue item of every id of a batch, each distinct id read once, before
// anything is written. The first read that fails (an unknown id included)
// fails the whole batch.
platform::Result<std::map<int64_t, db::IPQueueItem>> readBatchItems(Server& s, const platform::ContextPtr& ctx,
                                                                    const std::vector<int64_t>& ids);

// The time a result states (strict RFC 3339), or the store clock's now when
// the text is empty or not such a time. Stored and shown as the agent's
// word; it decides nothing.
platform::WallTime resultTime(Server& s, std::string_view checked_at);

// The attempt a result or report names: the one the agent sent, or, from an
// agent that sends none, the item's current attempt.
inline int64_t attemptOf(const db::IPQueueItem& item, std::optional<int64_t> sent) {
  return sent.value_or(item.AttemptNumber);
}

// Records an event about `item` with the cycle of `attempt` when the item
// had that attempt, else (an attempt the agent cannot have been handed)
// with its current cycle.
void recordForAttempt(Server& s, const platform::ContextPtr& ctx, std::string_view source_type,
                      std::string_view source_id, const db::IPQueueItem& item, int64_t attempt,
                      std::string_view event_type, std::string_view payload);

// One result_dropped event per report whose queue item exists, filed with
// the cycle of the attempt it names (the current one when it names none):
// source type and id as given, payload {"source":<check_source>,"dropped":N,
// "events":N,"complete":B,"attempt":N}. A report for an unknown item is left
// out: there is no address to file it under. Reports the agent lost make
// one result_dropped event of no address, payload {"source":<check_source>,
// "reports_lost":N}, and a WARN.
void reportHeldDropped(Server& s, const platform::ContextPtr& ctx, std::string_view source_type,
                       std::string_view source_id, std::string_view check_source, const wire::HeldReports& held);

// One result_dropped event per queue item and attempt with refused results,
// filed with that attempt's cycle, payload {"source":<check_source>,
// "dropped":N}.
void reportDropped(Server& s, const platform::ContextPtr& ctx, std::string_view source_type,
                   std::string_view source_id, std::string_view check_source,
                   const std::map<int64_t, db::IPQueueItem>& items, const refusedResults& refused);

}  // namespace httpapi
