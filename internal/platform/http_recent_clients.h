// Inside HTTPServer: a bounded table of what the engine keeps per client.
#pragma once

#include <algorithm>
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

namespace platform::httpengine {

// What the engine keeps of so many clients at most (keyed by ClientKey), the
// least recently touched forgotten first; every step O(1).
template <typename V>
class RecentClients {
 public:
  // The value of `key`, the most recent from now; made when new, and then
  // the least recent goes past `most` (at least 1). `fresh` tells which.
  V& touch(const std::string& key, size_t most, bool* fresh = nullptr) {
    auto [it, made] = map_.try_emplace(key);
    if (made) {
      order_.push_front(it->first);
      it->second.place = order_.begin();
      if (map_.size() > std::max<size_t>(most, 1)) {
        map_.erase(order_.back());
        order_.pop_back();
      }
    } else {
      order_.splice(order_.begin(), order_, it->second.place);
    }
    if (fresh != nullptr) *fresh = made;
    return it->second.value;
  }
  // Without a look at the table while it is empty (no hash of the key).
  const V* find(const std::string& key) const {
    if (map_.empty()) return nullptr;
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.value;
  }
  void erase(const std::string& key) {
    if (map_.empty()) return;
    auto it = map_.find(key);
    if (it == map_.end()) return;
    order_.erase(it->second.place);
    map_.erase(it);
  }
  size_t size() const { return map_.size(); }

 private:
  struct Entry {
    V value{};
    std::list<std::string>::iterator place;  // in order_
  };
  std::unordered_map<std::string, Entry> map_;
  std::list<std::string> order_;  // the most recent first
};

}  // namespace platform::httpengine
