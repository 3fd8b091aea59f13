#include "internal/analytics/analysis.h"
#include "internal/platform/url.h"

namespace analytics {

std::string normalizeTarget(std::string_view target) {
  if (auto u = platform::ParseURL(target); u && !u->Host.empty()) return u->Hostname();
  // Text without a host loses at most one trailing slash.
  if (target.ends_with('/')) target.remove_suffix(1);
  return std::string(target);
}

}  // namespace analytics
