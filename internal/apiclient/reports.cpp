#include "internal/apiclient/reports.h"

#include <string>

namespace apiclient {

using platform::Attr;

namespace {

// The whole number at `key` of an object, or `otherwise`.
int64_t intAt(const nlohmann::json& obj, const char* key, int64_t otherwise) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return otherwise;
  return it->get<int64_t>();
}

}  // namespace

void DroppedReports::Add(int64_t ip_id, int64_t attempt, int64_t results, int64_t events, bool complete) {
  for (auto& r : reports_) {
    if (r.value("ip_id", int64_t{0}) != ip_id || r.value("attempt", int64_t{0}) != attempt) continue;
    r["results"] = r.value("results", int64_t{0}) + results;
    r["events"] = r.value("events", int64_t{0}) + events;
    r["complete"] = r.value("complete", false) || complete;
    return;
  }
  if (reports_.size() >= kMax) {
    log_->Warn("report of dropped data given up: too many waiting; tolvane is told how many",
               {Attr("ip_id", reports_.front().value("ip_id", int64_t{0}))});
    reports_.erase(reports_.begin());
    lost_++;
  }
  nlohmann::ordered_json r;
  r["ip_id"] = ip_id;
  if (attempt != 0) r["attempt"] = attempt;
  r["results"] = results;
  r["events"] = events;
  r["complete"] = complete;
  reports_.push_back(std::move(r));
}

nlohmann::ordered_json DroppedReports::Body() const {
  nlohmann::ordered_json body;
  body["results"] = nlohmann::ordered_json::array();
  body["dropped"] = reports_;
  if (lost_ > 0) body["reports_lost"] = lost_;
  return body;
}

void DroppedReports::Clear() {
  reports_.clear();
  lost_ = 0;
}

ReplyDecoder LogRefusedResults(std::shared_ptr<platform::Logger> log) {
  return [log = std::move(log)](const nlohmann::json& v) -> platform::Status {
    if (!v.is_object()) return platform::OK();
    const int64_t ignored = intAt(v, "ignored", 0);
    if (ignored <= 0) return platform::OK();
    auto refused = v.find("refused");
    if (refused == v.end() || !refused->is_array() || refused->empty()) {
      log->Warn("tolvane refused results", {Attr("results", ignored)});
      return platform::OK();
    }
    for (const auto& g : *refused) {
      if (!g.is_object()) continue;
      auto reason = g.find("reason");
      log->Warn("tolvane refused results",
                {Attr("ip_id", intAt(g, "ip_id", 0)), Attr("attempt", intAt(g, "attempt", 0)),
                 Attr("results", intAt(g, "results", 0)),
                 Attr("reason", reason != g.end() && reason->is_string() ? reason->get<std::string>() : "")});
    }
    return platform::OK();
  };
}

}  // namespace apiclient
