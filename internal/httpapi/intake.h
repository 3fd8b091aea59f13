// What the agents' and the probers' routes share: registration and
// heartbeat bodies, and the intake of result batches (the all-or-nothing
// read of the batch's queue items, the time of a result, and the report of
// refused results).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/queue.h"
#include "internal/httpapi/body.h"
#include "internal/httpapi/server.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/http_server.h"

namespace httpapi {

// The body of a heartbeat; read and not used.
struct heartbeatRequest {
  std::string LocalState;
  std::string CurrentIPAddress;
  void bindFields(BodyFields& f) {
    f.Bind("local_state", LocalState);
    f.Bind("current_ip_address", CurrentIPAddress);
  }
};

// {"ok":true,"poll_interval_seconds":N} with the engine's poll interval.
void writeRegistered(Server& s, platform::ResponseWriter& w);

// {"ok":true}, with "ignored":N when N is not 0.
void writeResults(platform::ResponseWriter& w, int64_t ignored);

// The queue item of every id of a batch, each distinct id read once, before
// anything is written. The first read that fails (an unknown id included)
// fails the whole batch.
platform::Result<std::map<int64_t, db::IPQueueItem>> readBatchItems(Server& s, const platform::ContextPtr& ctx,
                                                                    const std::vector<int64_t>& ids);

// The time a result states (strict RFC 3339), or the store clock's now when
// the text is empty or not such a time.
platform::WallTime resultTime(Server& s, std::string_view checked_at);

// Whether a result made at `checked_at` predates the start of checking of
// the item's current attempt: it was measured for an earlier attempt and
// does not belong to this one. An item that has not started checking yet
// (a row older than the column) has no such bound.
bool beforeChecking(const db::IPQueueItem& item, platform::WallTime checked_at);

// The attempt a result or report names: the one the agent sent, or, from an
// agent that sends none, the item's current attempt.
inline int64_t attemptOf(const db::IPQueueItem& item, std::optional<int64_t> sent) {
  return sent.value_or(item.AttemptNumber);
}

// Logs, once for a post, the results that beforeChecking refused, with the
// sender (`sender_key`=`sender`), their number and their queue items.
void logRefusedBeforeChecking(Server& s, std::string_view sender_key, std::string_view sender,
                              const std::map<int64_t, int64_t>& refused);

// What an agent gave up on without tolvane taking it (the `dropped` list of
// a results body): the queue item, the attempt it was measured in (absent:
// not known), the numbers of results and events, and whether the completion
// was among it.
struct droppedReport {
  int64_t IPID = 0;
  std::optional<int64_t> Attempt;
  int64_t Results = 0;
  int64_t Events = 0;
  bool Complete = false;
  void bindFields(BodyFields& f) {
    f.Bind("ip_id", IPID);
    f.Bind("attempt", Attempt);
    f.Bind("results", Results);
    f.Bind("events", Events);
    f.Bind("complete", Complete);
  }
};

// One result_dropped event per report whose queue item exists, filed with
// the item's current cycle (its payload names the attempt): source type and
// id as given, payload {"source":<check_source>,"dropped":N,"events":N,
// "complete":B,"attempt":N}. A report for an unknown item is left out: there
// is no address to file it under.
void reportHeldDropped(Server& s, const platform::ContextPtr& ctx, std::string_view source_type,
                       std::string_view source_id, std::string_view check_source,
                       const std::vector<droppedReport>& reports);

// One result_dropped event per queue item with refused results, payload
// {"source":<check_source>,"dropped":N}; returns the sum of all N.
int64_t reportDropped(Server& s, const platform::ContextPtr& ctx, std::string_view source_type,
                      std::string_view source_id, std::string_view check_source,
                      const std::map<int64_t, int64_t>& dropped);

}  // namespace httpapi
