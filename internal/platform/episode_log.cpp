/*
 * Keeps one open episode per kind in a map and turns failures and successes into few log lines.
 * Failure opens or counts an episode, and Success or SuccessAll removes it and reports its totals.
 * The map is touched only under mu_, while lines are written after the lock is released, so a slow
 * logger does not block other callers.
 */
#include "internal/platform/episode_log.h"

#include <utility>

namespace platform {

EpisodeLog::EpisodeLog(std::shared_ptr<Logger> log, Clock& clock, Duration summary_every, size_t max_kinds)
    : log_(std::move(log)), clock_(clock), summary_every_(summary_every), max_kinds_(max_kinds < 1 ? 1 : max_kinds) {}

bool EpisodeLog::Failure(std::string_view kind, std::string_view msg, const Error& err, std::vector<Attr> attrs) {
  const MonoTime now = clock_.Mono();
  Level level;
  {
    MutexLock lk(mu_);
    auto it = open_.find(kind);
    // A kind with its own episode keeps it even when the map is full. With 64 kinds open, a 65th
    // goes to the shared episode, which is then one entry beyond max_kinds_.
    if (it == open_.end() && open_.size() >= max_kinds_) it = open_.find(kOverflowKind);
    if (it == open_.end()) {
      const std::string key(open_.size() >= max_kinds_ ? kOverflowKind : kind);
      open_.emplace(key, Episode{now, now, 1});
      level = Level::Error;
    } else {
      Episode& e = it->second;
      e.failures++;
      // With a one-minute period, failures at 0, 20 and 70 seconds give an ERROR, nothing, and a
      // WARN with failures 3.
      if (now - e.last_line < summary_every_) return false;
      e.last_line = now;
      attrs.emplace_back("failures", e.failures);
      attrs.emplace_back("for", now - e.started);
      level = Level::Warn;
    }
  }
  if (log_) {
    attrs.push_back(ErrAttr(err));
    log_->Log(level, msg, attrs);
  }
  return level == Level::Error;
}

void EpisodeLog::end(const std::string& kind, const Episode& e, std::string_view msg, std::vector<Attr> attrs,
                     MonoTime now) {
  if (!log_) return;
  if (kind == kOverflowKind) attrs.emplace_back("kinds", "several");
  attrs.emplace_back("failures", e.failures);
  attrs.emplace_back("for", now - e.started);
  log_->Log(Level::Info, msg, attrs);
}

bool EpisodeLog::Success(std::string_view kind, std::string_view msg, std::vector<Attr> attrs) {
  const MonoTime now = clock_.Mono();
  Episode e;
  std::string key;
  {
    MutexLock lk(mu_);
    auto it = open_.find(kind);
    // A kind counted in the shared episode has no entry of its own, so its success ends nothing.
    if (it == open_.end()) return false;
    key = it->first;
    e = it->second;
    open_.erase(it);
  }
  end(key, e, msg, std::move(attrs), now);
  return true;
}

size_t EpisodeLog::SuccessAll(std::string_view msg, std::string_view prefix, const std::vector<Attr>& attrs) {
  const MonoTime now = clock_.Mono();
  std::vector<std::pair<std::string, Episode>> ended;
  {
    MutexLock lk(mu_);
    for (auto it = open_.begin(); it != open_.end();) {
      // The shared episode does not record which kinds it holds, so it ends whatever the prefix
      // is.
      if (it->first.starts_with(prefix) || it->first == kOverflowKind) {
        ended.emplace_back(it->first, it->second);
        it = open_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [kind, e] : ended) end(kind, e, msg, attrs, now);
  return ended.size();
}

bool EpisodeLog::Open(std::string_view kind) const {
  MutexLock lk(mu_);
  return open_.contains(kind);
}

size_t EpisodeLog::OpenCount() const {
  MutexLock lk(mu_);
  return open_.size();
}

}  // namespace platform
