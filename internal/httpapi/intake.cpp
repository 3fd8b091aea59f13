#include "internal/httpapi/intake.h"

#include "internal/db/db.h"
#include "internal/db/events.h"
#include "internal/httpapi/reply.h"
#include "internal/orchestrator/orchestrator.h"
#include "internal/platform/timetext.h"

namespace httpapi {

void writeRegistered(Server& s, platform::ResponseWriter& w) {
  nlohmann::ordered_json j;
  j["ok"] = true;
  j["poll_interval_seconds"] = s.Orch->Cfg.PollIntervalSeconds;
  writeJSON(w, 200, j);
}

void writeResults(platform::ResponseWriter& w, int64_t ignored) {
  nlohmann::ordered_json j;
  j["ok"] = true;
  if (ignored != 0) j["ignored"] = ignored;
  writeJSON(w, 200, j);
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

int64_t reportDropped(Server& s, const platform::ContextPtr& ctx, std::string_view source_type,
                      std::string_view source_id, std::string_view check_source,
                      const std::map<int64_t, int64_t>& dropped) {
  int64_t total = 0;
  for (const auto& [ip_id, n] : dropped) {
    s.Orch->RecordEvent(ctx, source_type, source_id, ip_id, db::kEventResultDropped,
                        db::ResultDroppedPayload(check_source, n));
    total += n;
  }
  return total;
}

bool beforeChecking(const db::IPQueueItem& item, platform::WallTime checked_at) {
  return item.CheckingStartedAt && checked_at < *item.CheckingStartedAt;
}

void logRefusedBeforeChecking(Server& s, std::string_view sender_key, std::string_view sender,
                              const std::map<int64_t, int64_t>& refused) {
  if (refused.empty() || !s.Log) return;
  int64_t total = 0;
  std::string ids;
  for (const auto& [ip_id, n] : refused) {
    total += n;
    ids += (ids.empty() ? "" : ",") + std::to_string(ip_id);
  }
  s.Log->Warn("results measured before their attempt began checking refused",
              {platform::Attr(std::string(sender_key), sender), platform::Attr("ip_ids", ids),
               platform::Attr("refused", total)});
}

void reportHeldDropped(Server& s, const platform::ContextPtr& ctx, std::string_view source_type,
                       std::string_view source_id, std::string_view check_source,
                       const std::vector<droppedReport>& reports) {
  for (const auto& d : reports) {
    auto item = s.DB->GetIP(ctx, d.IPID);
    if (!item) {
      if (!platform::Is(item.error(), db::ErrNoRow) && s.Log) {
        s.Log->Failed(ctx, "read queue item of a dropped report", item.error(), {platform::Attr("ip_id", d.IPID)});
      }
      continue;
    }
    s.Orch->RecordEvent(ctx, source_type, source_id, d.IPID, db::kEventResultDropped,
                        db::HeldDroppedPayload(check_source, d.Results, d.Events, d.Complete, d.Attempt.value_or(0)));
  }
}

}  // namespace httpapi
