/*
 * Answers registrations and does the work around writing a batch of results: it reads the queue
 * items beforehand, then explains, files and returns what was refused. The caller fills one
 * refusedResults, which feeds both reportDropped and writeResults, so events and reply agree. The
 * item map from readBatchItems must cover each id in it, because reportDropped looks items up with
 * at(), which throws on a missing key.
 */
#include "internal/httpapi/intake.h"

#include <limits>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/events.h"
#include "internal/httpapi/reply.h"
#include "internal/orchestrator/orchestrator.h"
#include "internal/platform/timetext.h"

namespace httpapi {

void writeRegistered(Server& s, platform::ResponseWriter& w) {
  writeJSON(w, 200, wire::Encode(wire::RegisteredReply{true, s.Orch->Cfg.PollIntervalSeconds}));
}

void refusedResults::Add(int64_t ip_id, int64_t attempt, std::string reason) {
  // The lookup creates a missing group with count 0, so the test below is true only for the first
  // refusal. Its reason stays, and later reasons for the same item and attempt are discarded.
  Group& g = groups_[{ip_id, attempt}];
  if (g.count++ == 0) g.reason = std::move(reason);
}

bool refusedResults::Has(int64_t ip_id) const {
  // Keys sort by item and then attempt, so the smallest possible attempt finds the item's first
  // group, even one for a negative attempt. With groups (4,2) and (7,1), asking for item 5 lands
  // on (7,1) and answers false.
  auto it = groups_.lower_bound({ip_id, std::numeric_limits<int64_t>::min()});
  return it != groups_.end() && it->first.first == ip_id;
}

int64_t refusedResults::Total() const {
  int64_t total = 0;
  // Adds up results, not groups: two groups of 2 and 1 give 3.
  for (const auto& [key, g] : groups_) total += g.count;
  return total;
}

std::string refusalReason(const db::IPQueueItem& item, int64_t attempt) {
  if (attempt < 1) {
    return fmt::format("attempt {} is no attempt: attempts count from 1, and the address is in attempt {}", attempt,
                       item.AttemptNumber);
  }
  if (attempt > item.AttemptNumber) {
    return fmt::format("attempt {} has not begun: the address is in attempt {}", attempt, item.AttemptNumber);
  }
  if (attempt < item.AttemptNumber) {
    return fmt::format("attempt {} is over: the address is in attempt {}", attempt, item.AttemptNumber);
  }
  // From here on the attempt is the current one, so only the state can explain the refusal.
  if (item.State != "checking") return fmt::format("the address is {}, not checking", item.State);
  // The item was still checking when it was read, so it must have left that state between the read
  // and the write.
  return "the address stopped checking";
}

void writeResults(platform::ResponseWriter& w, const refusedResults& refused) {
  wire::ResultsReply reply{true, refused.Total(), {}};
  for (const auto& [key, g] : refused.Groups()) reply.Refused.push_back({key.first, key.second, g.count, g.reason});
  writeJSON(w, 200, wire::Encode(reply));
}

platform::Result<std::map<int64_t, db::IPQueueItem>> readBatchItems(Server& s, const platform::ContextPtr& ctx,
                                                                    const std::vector<int64_t>& ids) {
  std::map<int64_t, db::IPQueueItem> items;
  for (int64_t id : ids) {
    if (items.contains(id)) continue;
    PLATFORM_ASSIGN_OR_RETURN(auto item, s.DB->GetIP(ctx, id));
    items.emplace(id, std::move(item));
  }
  return items;
}

platform::WallTime resultTime(Server& s, std::string_view checked_at) {
  auto t = platform::ParseRFC3339(checked_at);
  return t ? *t : s.DB->Now();
}

void recordForAttempt(Server& s, const platform::ContextPtr& ctx, std::string_view source_type,
                      std::string_view source_id, const db::IPQueueItem& item, int64_t attempt,
                      std::string_view event_type, std::string_view payload) {
  // For an item in attempt 2, attempts 1 and 2 are filed under their own cycles, while 0 and 3
  // fall back to the current one.
  if (attempt >= 1 && attempt <= item.AttemptNumber) {
    s.Orch->RecordEventForAttempt(ctx, source_type, source_id, item.ID, attempt, event_type, payload);
  } else {
    s.Orch->RecordEvent(ctx, source_type, source_id, item.ID, event_type, payload);
  }
}

void reportDropped(Server& s, const platform::ContextPtr& ctx, std::string_view source_type,
                   std::string_view source_id, std::string_view check_source,
                   const std::map<int64_t, db::IPQueueItem>& items, const refusedResults& refused) {
  for (const auto& [key, g] : refused.Groups()) {
    recordForAttempt(s, ctx, source_type, source_id, items.at(key.first), key.second, db::kEventResultDropped,
                     db::ResultDroppedPayload(check_source, g.count));
  }
}

void reportHeldDropped(Server& s, const platform::ContextPtr& ctx, std::string_view source_type,
                       std::string_view source_id, std::string_view check_source, const wire::HeldReports& held) {
  static const std::vector<wire::DroppedReport> kNone;
  for (const auto& d : held.Dropped ? *held.Dropped : kNone) {
    // Reports may name items that are not in the posted batch, so each is read here instead of
    // taken from the batch's map.
    auto item = s.DB->GetIP(ctx, d.IPID);
    if (!item) {
      // An unknown item is passed over silently and any other read error is logged; either way the
      // remaining reports are still handled.
      if (!platform::Is(item.error(), db::ErrNotFound) && s.Log) {
        s.Log->Failed(ctx, "read queue item of a dropped report", item.error(), {platform::Attr("ip_id", d.IPID)});
      }
      continue;
    }
    // A report without an attempt says 0 in the payload, although its event is filed under the
    // item's current attempt.
    const std::string payload =
        db::HeldDroppedPayload(check_source, d.Results, d.Events, d.Complete, d.Attempt.value_or(0));
    recordForAttempt(s, ctx, source_type, source_id, *item, attemptOf(*item, d.Attempt), db::kEventResultDropped,
                     payload);
  }
  if (held.ReportsLost > 0) {
    if (s.Log) {
      s.Log->Warn("an agent gave up reports of what it dropped before tolvane took them",
                  {platform::Attr("source", source_type), platform::Attr("source_id", source_id),
                   platform::Attr("reports", held.ReportsLost)});
    }
    s.Orch->RecordEvent(ctx, source_type, source_id, std::nullopt, db::kEventResultDropped,
                        db::ReportsLostPayload(check_source, held.ReportsLost));
  }
}

}  // namespace httpapi
