/*
 * Turns an address's checks, events, queue row and stored verdicts into one view per cycle.
 * buildRegistryCycles gathers these sources into a map by cycle id, in an order that lets the
 * queue row overwrite what the checks set. It then settles badge and date, calling
 * restoreEventMetadata first for cycles that have no queue row. Event payloads are parsed without
 * throwing to the caller: unreadable JSON gives an empty optional.
 */
#include "internal/dashboard/ipdetail.h"

#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/platform/domain.h"

namespace dashboard {

namespace {

// Folds ASCII letters alone; other bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The text under `key` of a JSON object payload, the key matched without
// regard to letter case and the last match winning (as a struct decoder
// reads it). Empty for a null value or a missing key; none when the payload
// is no object or the value no text.
std::optional<std::string> payloadText(const std::string& payload, std::string_view key) {
  // ordered_json keeps members as written, so the last match is the last in the text:
  // {"result":"pass","Result":"fail"} gives "fail", where a sorted object would visit "Result"
  // first and end on "pass".
  auto doc = nlohmann::ordered_json::parse(payload, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  if (doc.is_null()) return std::string();
  if (!doc.is_object()) return std::nullopt;
  std::string out;
  for (const auto& [k, v] : doc.items()) {
    if (!equalFold(k, key)) continue;
    if (v.is_null()) continue;
    if (!v.is_string()) return std::nullopt;
    out = v.get<std::string>();
  }
  return out;
}

// A missing or null field keeps its default, but one of the wrong type rejects the whole payload:
// get throws and the catch returns none. Keys must match in case here, unlike in payloadText.
std::optional<tracerouteView> parseTraceroute(const std::string& payload) {
  auto doc = nlohmann::json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  tracerouteView t;
  try {
    auto text = [&](const char* key, std::string& out) {
      auto it = doc.find(key);
      if (it != doc.end() && !it->is_null()) out = it->get<std::string>();
    };
    text("target", t.Target);
    text("host", t.Host);
    text("ip", t.IP);
    text("status", t.Status);
    text("output", t.Output);
    text("error", t.Error);
    auto d = doc.find("duration_ms");
    if (d != doc.end() && !d->is_null()) {
      // Without this test a fraction such as 12.5 would be cut to 12 by get instead of being
      // refused.
      if (!d->is_number_integer()) return std::nullopt;
      t.DurationMS = d->get<int64_t>();
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return t;
}

constexpr std::string_view kTolvaneSource = "tolvane";

bool ownerSet(const ipQueueItem& ip) { return ip.OwnerValidatorID && !ip.OwnerValidatorID->empty(); }

}  // namespace

std::vector<eventView> buildEventViews(const std::vector<event>& events) {
  std::vector<eventView> out;
  out.reserve(events.size());
  for (const event& e : events) {
    eventView v{e, std::nullopt};
    if (e.EventType == "traceroute_result") v.Trace = parseTraceroute(e.Payload);
    out.push_back(std::move(v));
  }
  return out;
}

// Walks Events from the front, so an owner or verdict already set by a check, a stored verdict or
// a newer event is not replaced.
void registryCycleView::restoreEventMetadata() {
  ipQueueItem& ip = Detail.IP;
  for (const eventView& v : Events) {
    const event& e = v.Event;
    // Only tolvane's own events carry this contract: an agent may post an
    // event of any type and payload, which must not pass for a verdict.
    if (e.SourceType != kTolvaneSource) continue;
    if (e.EventType == "fip_occupied") {
      ip.State = "occupied";
    } else if (e.EventType == "force_cancel") {
      if (ip.OverallResult.empty()) {
        ip.OverallResult = "cancelled";
        ip.AggregatedAt = e.OccurredAt;
      }
    } else if (e.EventType == "fip_associated") {
      if (!ownerSet(ip)) {
        auto id = payloadText(e.Payload, "validator_id");
        if (id && !id->empty()) ip.OwnerValidatorID = *id;
      }
    } else if (e.EventType == "aggregated") {
      // A payload that is unreadable, names no verdict or says "cancelled" leaves the result
      // empty, so an older event can still fill it.
      if (ip.OverallResult.empty()) {
        auto result = payloadText(e.Payload, "result");
        if (auto verdict = result ? platform::ParseVerdict(*result) : std::nullopt;
            verdict && *verdict != platform::Verdict::Cancelled) {
          ip.OverallResult = *result;
          ip.AggregatedAt = e.OccurredAt;
        }
      }
    }
  }
}

std::vector<registryCycleView> buildRegistryCycles(const registryHistoryResponse& h, WallTime now) {
  std::map<int64_t, registryCycleView> views;
  auto viewOf = [&views](int64_t id) -> registryCycleView& {
    auto [it, fresh] = views.try_emplace(id);
    if (fresh) it->second.CycleID = id;
    return it->second;
  };

  // The last check in list order gives the attempt, the last one naming a validator gives the
  // owner, and the latest time gives the date.
  for (const check& c : h.Checks) {
    registryCycleView& v = viewOf(c.CycleID);
    v.Detail.Checks.push_back(c);
    v.Detail.IP.AttemptNumber = c.AttemptNumber;
    if (!c.ValidatorID.empty()) v.Detail.IP.OwnerValidatorID = c.ValidatorID;
    if (c.Success) v.Passed++;
    if (c.CheckedAt > v.Date) v.Date = c.CheckedAt;
  }
  for (eventView& ev : buildEventViews(h.Events)) {
    const int64_t id = ev.Event.CycleID;
    registryCycleView& v = viewOf(id);
    // Copies the event before the next line moves it away.
    v.Detail.Events.push_back(ev.Event);
    v.Events.push_back(std::move(ev));
  }
  if (h.CurrentIP) {
    const ipQueueItem& cur = *h.CurrentIP;
    // A queued row whose cycle has no checks or events has nothing to show yet, so it makes no
    // entry.
    if (!(cur.State == "queued" && !views.contains(cur.CycleID))) {
      registryCycleView& v = viewOf(cur.CycleID);
      // Replaces the whole row, including the attempt and owner taken from checks, so it has to
      // run after them.
      v.Detail.IP = cur;
      v.HasQueueData = true;
    }
  }
  for (const registryCycle& c : h.Cycles) {
    // Stored verdicts add to cycles that already have a view; they do not create one.
    auto it = views.find(c.CycleID);
    if (it == views.end()) continue;
    registryCycleView& v = it->second;
    v.RunID = c.RunID;
    v.Detail.SelfCheckFailedOn = c.SelfCheckFailedOn;
    if (!v.HasQueueData) {
      v.Detail.IP.OverallResult = c.Verdict;
      v.Detail.IP.AggregatedAt = c.AggregatedAt;
    }
  }

  std::vector<registryCycleView> out;
  out.reserve(views.size());
  for (auto it = views.rbegin(); it != views.rend(); ++it) {
    registryCycleView& v = it->second;
    // A reference, so the lines below see what restoreEventMetadata changes in the same row.
    const ipQueueItem& ip = v.Detail.IP;
    if (!v.HasQueueData) v.restoreEventMetadata();
    if (v.HasQueueData) {
      v.Badge = ipBadge(ip.State, ip.OverallResult, ip.FIPAssociatedAt, 0, now);
    } else if (ip.State == "occupied") {
      v.Badge = ipBadge("occupied", ip.OverallResult, std::nullopt, 0, now);
    } else if (!ip.OverallResult.empty()) {
      v.Badge = ipBadge("done", ip.OverallResult, std::nullopt, 0, now);
    }
    // The verdict's time outranks the latest check. A cycle with neither falls back to its first
    // event, which is the newest, then to its assignment or creation time.
    if (ip.AggregatedAt) v.Date = *ip.AggregatedAt;
    if (v.Date == WallTime{}) {
      if (!v.Events.empty()) {
        v.Date = v.Events.front().Event.OccurredAt;
      } else if (ip.AssignedAt) {
        v.Date = *ip.AssignedAt;
      } else {
        v.Date = ip.CreatedAt;
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace dashboard
