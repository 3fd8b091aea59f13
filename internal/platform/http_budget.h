// Inside HTTPServer: the one budget of buffered bytes (rule 3 of the policy
// in http_server.h) and every client's part of it.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"

namespace platform::httpengine {

// Bytes held in memory for requests and replies, in all and per client. The
// event loop charges heads, bodies and buffered replies; a worker charges the
// reservation of a reply that starts to stream. Safe for use from any thread.
class Budget {
 public:
  // `total` bytes in all, `share` of them for one client at most.
  Budget(size_t total, size_t share) : total_(total), share_(share) {}

  enum class Fit { kFits, kOverShare, kOverBudget };
  // Charges `n` bytes to `client` when they fit in both its share (unless
  // `within_share` is false) and the whole; says which does not otherwise
  // (the share is looked at first) and charges nothing.
  Fit TryCharge(const std::string& client, size_t n, bool within_share = true);
  // Charges `n` bytes whatever the room (what is in memory already).
  void Charge(const std::string& client, size_t n);
  // Gives back `n` bytes that `client` was charged.
  void Release(const std::string& client, size_t n);

  size_t Used() const;
  // What `client` holds.
  size_t Held(const std::string& client) const;
  size_t Total() const { return total_; }
  size_t Share() const { return share_; }

 private:
  const size_t total_;
  const size_t share_;
  mutable Mutex mu_;
  size_t used_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, size_t> held_ GUARDED_BY(mu_);
};

}  // namespace platform::httpengine
