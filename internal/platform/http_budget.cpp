#include "internal/platform/http_budget.h"

#include <algorithm>

namespace platform::httpengine {

Budget::Fit Budget::TryCharge(const std::string& client, size_t n, bool within_share) {
  MutexLock lk(mu_);
  auto it = held_.find(client);
  const size_t mine = it == held_.end() ? 0 : it->second;
  if (within_share && (n > share_ || mine > share_ - n)) return Fit::kOverShare;
  if (n > total_ || used_ > total_ - n) return Fit::kOverBudget;
  if (n == 0) return Fit::kFits;
  used_ += n;
  if (it == held_.end()) {
    held_.emplace(client, n);
  } else {
    it->second += n;
  }
  return Fit::kFits;
}

void Budget::Charge(const std::string& client, size_t n) {
  if (n == 0) return;
  MutexLock lk(mu_);
  used_ += n;
  held_[client] += n;
}

void Budget::Release(const std::string& client, size_t n) {
  if (n == 0) return;
  MutexLock lk(mu_);
  auto it = held_.find(client);
  if (it == held_.end()) return;
  n = std::min(n, it->second);
  it->second -= n;
  used_ -= std::min(n, used_);
  if (it->second == 0) held_.erase(it);
}

size_t Budget::Used() const {
  MutexLock lk(mu_);
  return used_;
}

size_t Budget::Held(const std::string& client) const {
  MutexLock lk(mu_);
  auto it = held_.find(client);
  return it == held_.end() ? 0 : it->second;
}

}  // namespace platform::httpengine
