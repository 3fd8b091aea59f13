/*
 * Merges and caps the reports an agent still has to tell, and turns the reply to a results post
 * into log lines. Held copies list and loss count for a body and Clear then drops both, so a
 * report added between the two would be forgotten untold.
 */
#include "internal/apiclient/reports.h"

#include <string>

namespace apiclient {

using platform::Attr;

void DroppedReports::Add(int64_t ip_id, int64_t attempt, int64_t results, int64_t events, bool complete) {
  const std::optional<int64_t> known = wire::KnownAttempt(attempt);
  for (auto& r : reports_) {
    if (r.IPID != ip_id || r.Attempt != known) continue;
    r.Results += results;
    r.Events += events;
    r.Complete = r.Complete || complete;
    return;
  }
  // Reached only when nothing merged, so a full list still takes more for an item and attempt it
  // holds without giving one up.
  if (reports_.size() >= kMax) {
    log_->Warn("report of dropped data given up: too many waiting; tolvane is told how many",
               {Attr("ip_id", reports_.front().IPID)});
    reports_.erase(reports_.begin());
    lost_++;
  }
  reports_.push_back({ip_id, known, results, events, complete});
}

wire::HeldReports DroppedReports::Held() const { return {reports_, lost_}; }

void DroppedReports::Clear() {
  reports_.clear();
  lost_ = 0;
}

ReplyDecoder LogRefusedResults(std::shared_ptr<platform::Logger> log) {
  return [log = std::move(log)](const nlohmann::json& v) -> platform::Status {
    wire::ResultsReply reply;
    // The count is used even when decoding fails: with `"ignored":1` and groups that do not
    // decode, one line with results=1 is logged.
    const bool whole = wire::Decode(v, reply).has_value();
    if (reply.Ignored <= 0) return platform::OK();
    if (!whole || reply.Refused.empty()) {
      log->Warn("tolvane refused results", {Attr("results", reply.Ignored)});
      return platform::OK();
    }
    for (const auto& g : reply.Refused) {
      log->Warn("tolvane refused results", {Attr("ip_id", g.IPID), Attr("attempt", g.Attempt),
                                            Attr("results", g.Results), Attr("reason", g.Reason)});
    }
    return platform::OK();
  };
}

}  // namespace apiclient
