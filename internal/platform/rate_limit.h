// A bound on how often something may happen per key, for the records that a
// crowd of refused requests could otherwise flood a log with.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/platform/clock.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"

namespace platform {

// Allows an event at most `burst` times per key within each `window` (a
// window begins with a key's first event after the last one ended). The
// table holds at most `max_keys` keys: when it is full and no key's window
// had ended when it was last looked through (at most a sixteenth of a window
// ago), the keys beyond it share one allowance, so a crowd of keys costs
// bounded memory and time and still cannot flood. Safe for use from any
// thread.
class KeyedLimiter {
 public:
  KeyedLimiter(size_t burst, Duration window, Clock& clock = RealClock(), size_t max_keys = 4096);

  // Whether one more event of `key` is allowed now; counts it when it is.
  bool Allow(std::string_view key);

 private:
  struct Entry {
    MonoTime start;
    size_t count = 0;
  };
  bool allowEntry(Entry& e, MonoTime now) REQUIRES(mu_);

  const size_t burst_;
  const Duration window_;
  Clock& clock_;
  const size_t max_keys_;
  Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
  Entry overflow_ GUARDED_BY(mu_);
  MonoTime next_sweep_ GUARDED_BY(mu_){};  // the full table is looked through again from then
};

// How often the servers log a refused request from one client address: at
// most this many records per window; the requests are refused all the same.
inline constexpr size_t kRefusalLogBurst = 5;
inline constexpr Duration kRefusalLogWindow = std::chrono::seconds(10);

// The host part of a remote address "host:port" ("[::1]:5000" gives "::1");
// the whole text when it has no port.
std::string RemoteHost(std::string_view remote);

// The client an address belongs to, for the shares, caps and throttles kept
// per client: the address itself for IPv4 (and IPv4-mapped IPv6), its /64 for
// IPv6 ("2001:db8:1:2::/64"), as a host is given a whole /64. Text that is no
// address stays as it is.
std::string ClientKey(std::string_view ip);

}  // namespace platform
