/*
 * Counts events per key in fixed windows under one mutex, and derives the client keys such
 * counting can use. Allow finds or creates a key's entry and lets allowEntry decide; keys that
 * find no room share overflow_.
 */
#include "internal/platform/rate_limit.h"

#include "internal/platform/ip.h"

namespace platform {

KeyedLimiter::KeyedLimiter(size_t burst, Duration window, Clock& clock, size_t max_keys)
    : burst_(burst), window_(window), clock_(clock), max_keys_(max_keys) {}

bool KeyedLimiter::allowEntry(Entry& e, MonoTime now) {
  // A count of 0 marks a fresh entry whose start is not set yet. Refused events leave start alone,
  // so they do not prolong the window.
  if (e.count == 0 || now - e.start >= window_) {
    e.start = now;
    e.count = 0;
  }
  if (e.count >= burst_) return false;
  e.count++;
  return true;
}

bool KeyedLimiter::Allow(std::string_view key) {
  const MonoTime now = clock_.Mono();
  MutexLock lk(mu_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) {
    // A full table is swept for ended windows at most every sixteenth of a
    // window: a crowd of new keys would otherwise cost a walk over the whole
    // table each.
    if (entries_.size() >= max_keys_ && now >= next_sweep_) {
      std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.start >= window_; });
      // A 10 s window gives at least 625 ms between sweeps.
      next_sweep_ = now + window_ / 16;
    }
    if (entries_.size() >= max_keys_) return allowEntry(overflow_, now);
    it = entries_.emplace(std::string(key), Entry{}).first;
  }
  return allowEntry(it->second, now);
}

std::string RemoteHost(std::string_view remote) {
  if (remote.starts_with("[")) {
    const size_t close = remote.find("]:");
    // In "[::1]:5000" close is 4, so three characters from index 1 are taken.
    if (close != std::string_view::npos) return std::string(remote.substr(1, close - 1));
    return std::string(remote);
  }
  const size_t colon = remote.find(':');
  // A second colon means a bare IPv6 address, which is kept whole.
  if (colon != std::string_view::npos && remote.find(':', colon + 1) == std::string_view::npos) {
    return std::string(remote.substr(0, colon));
  }
  return std::string(remote);
}

std::string ClientKey(std::string_view ip) {
  auto addr = IPAddr::Parse(ip);
  if (!addr || !addr->Is6() || addr->Is4In6()) return std::string(ip);
  auto prefix = addr->Prefix(64);
  return prefix ? prefix->String() : std::string(ip);
}

}  // namespace platform
