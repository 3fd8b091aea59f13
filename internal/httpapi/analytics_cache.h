// The cache of computed run analyses: at most analyticsCacheMax entries,
// keyed by run and subnet, each valid for one version of the run's data.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/analytics/analysis.h"
#include "internal/db/subnets.h"
#include "internal/db/validators.h"
#include "internal/platform/errors.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"

namespace httpapi {

struct analyticsKey {
  int64_t run = 0;
  std::string subnet;  // masked prefix text; empty for the whole run
  friend auto operator<=>(const analyticsKey&, const analyticsKey&) = default;
};

// The version of a run's analysis: the run's own row (its times and kind
// head the report), the store's data version of the run and the subnet and
// site tables (which name its groups and sites), written so that no label or
// site id can make two different tables read alike.
std::string analyticsVersion(const db::CheckRun& run, std::string_view run_data_version,
                             const std::vector<db::Subnet>& subnets, const std::vector<db::Site>& sites);

class analyticsCache {
 public:
  using Loader = std::function<platform::Result<analytics::Analysis>()>;

  // The analysis of `key` at `version`: the cached one when its version
  // matches, else what `load` computes, which then replaces the entry (an
  // entry of the same key in place; a new key evicts the least recently used
  // entry once the cache is full). A failing load leaves the cache as it was.
  // The lock is held through the load, so one analysis is computed at a time
  // and a second request for it waits and then finds it. The analysis handed
  // out stays valid however the cache changes afterwards.
  platform::Result<std::shared_ptr<const analytics::Analysis>> get(const analyticsKey& key,
                                                                   const std::string& version, const Loader& load)
      EXCLUDES(mu_);

  // The number of entries (for tests).
  size_t size() const;

 private:
  struct entry {
    std::string version;
    std::shared_ptr<const analytics::Analysis> an;
    uint64_t used = 0;
  };
  mutable platform::Mutex mu_;
  std::map<analyticsKey, entry> entries_ GUARDED_BY(mu_);
  uint64_t clock_ GUARDED_BY(mu_) = 0;  // raised on every use
};

}  // namespace httpapi
