// The JSON forms of the store's and the engine's records as the API sends
// them. Store records go out as they are: their field names are the keys, in
// field order, optional fields are null when absent and times use the time
// text form. The engine's scan status goes out as its snake_case form.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/db/queue.h"
#include "internal/db/validators.h"
#include "internal/orchestrator/scan.h"
#include "internal/platform/clock.h"

namespace httpapi {

// A time in the time text form; null when absent.
nlohmann::ordered_json timeJSON(const std::optional<platform::WallTime>& t);

// A list of texts; [] (never null) when empty.
nlohmann::ordered_json textList(const std::vector<std::string>& texts);

// Each element's JSON form in a list; [] when the list is empty.
template <typename T, typename F>
nlohmann::ordered_json jsonList(const std::vector<T>& items, F&& form) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(form(item));
  return out;
}

// The same, but null when the list is empty: the form of store lists that
// read back as "none" when they hold nothing.
template <typename T, typename F>
nlohmann::ordered_json jsonListOrNull(const std::vector<T>& items, F&& form) {
  if (items.empty()) return nullptr;
  return jsonList(items, std::forward<F>(form));
}

// {"ID":…,"IPAddress":…,…,"UpdatedAt":…}: the twenty fields of a queue row.
nlohmann::ordered_json ToJSON(const db::IPQueueItem& item);

// {"ValidatorID":…,…,"UpdatedAt":…}: the nine fields of a validator.
nlohmann::ordered_json ToJSON(const db::Validator& v);

// The scan status: {"state","running","dry_run","pages","discovered","free",
// "added","requeued","reordered","skipped_in_progress","started_at",
// "finished_at","error"}.
nlohmann::ordered_json ToJSON(const orchestrator::ScanStatus& s);

}  // namespace httpapi
