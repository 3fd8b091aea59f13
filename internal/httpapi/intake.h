// What the agents' and the probers' routes share: registration and
// heartbeat bodies, and the intake of result batches (the all-or-nothing
// read of the batch's queue items, the time of a result, and the report of
// refused results).
#pragma once

#include <cstdint>
#include <map>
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

// One result_dropped event per queue item with refused results, payload
// {"source":<check_source>,"dropped":N}; returns the sum of all N.
int64_t reportDropped(Server& s, const platform::ContextPtr& ctx, std::string_view source_type,
                      std::string_view source_id, std::string_view check_source,
                      const std::map<int64_t, int64_t>& dropped);

}  // namespace httpapi
