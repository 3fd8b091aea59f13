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

}  // namespace httpapi
