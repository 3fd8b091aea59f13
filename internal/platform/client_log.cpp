/*
 * Splits logging between callers and one writer thread. Callers check the limits and append to a
 * queue under mu_; run() takes the whole queue at once and writes it with mu_ released, so a slow
 * logger holds up no caller. A record turned away by a limit or a full queue only raises
 * not_logged_, which run() later turns into one line.
 */
#include "internal/platform/client_log.h"

#include <chrono>
#include <utility>

namespace platform {

namespace {

// How often the writer looks whether a count is due while nothing comes.
constexpr auto kCountPoll = std::chrono::seconds(1);

}  // namespace

ClientLog::ClientLog(std::shared_ptr<Logger> log, Clock& clock, ClientLogLimits limits)
    : log_(std::move(log)),
      clock_(clock),
      limits_(limits),
      per_client_(limits.per_client, limits.window, clock),
      window_start_(clock.Mono()),
      counted_at_(clock.Mono()) {
  writer_ = std::thread([this] { run(); });
}

ClientLog::~ClientLog() {
  {
    MutexLock lk(mu_);
    stop_ = true;
  }
  cv_.NotifyOne();
  writer_.join();
}

void ClientLog::Warn(std::string_view client, std::string_view msg, std::vector<Attr> attrs) {
  Log(Level::Warn, client, msg, std::move(attrs));
}

void ClientLog::Log(Level level, std::string_view client, std::string_view msg, std::vector<Attr> attrs) {
  if (!log_) return;
  // A record refused here takes no place in the overall limit: with per_client 2, five records of
  // one client in a window use two places and add three to not_logged_.
  if (!client.empty() && !per_client_.Allow(client)) {
    MutexLock lk(mu_);
    not_logged_++;
    return;
  }
  enqueue(Entry{level, std::string(msg), std::move(attrs)}, /*limited=*/true);
}

void ClientLog::Record(Level level, std::string_view msg, std::vector<Attr> attrs) {
  if (!log_) return;
  enqueue(Entry{level, std::string(msg), std::move(attrs)}, /*limited=*/false);
}

void ClientLog::enqueue(Entry e, bool limited) {
  const MonoTime now = clock_.Mono();
  {
    MutexLock lk(mu_);
    if (now - window_start_ >= limits_.window) {
      window_start_ = now;
      in_window_ = 0;
    }
    if ((limited && in_window_ >= limits_.overall) || queue_.size() >= limits_.queue) {
      not_logged_++;
      return;
    }
    if (limited) in_window_++;
    queue_.push_back(std::move(e));
  }
  cv_.NotifyOne();
}

void ClientLog::Flush() {
  MutexLock lk(mu_);
  const uint64_t mine = ++flush_asked_;
  cv_.NotifyOne();
  flushed_.Wait(mu_, [&]() REQUIRES(mu_) { return flush_done_ >= mine; });
}

void ClientLog::run() {
  MutexLock lk(mu_);
  for (;;) {
    // A timeout goes through the round too, with no records, so that a due count is logged even
    // when nothing new arrives.
    cv_.WaitFor(mu_, kCountPoll, [&]() REQUIRES(mu_) { return stop_ || !queue_.empty() || flush_asked_ > flush_done_; });
    std::deque<Entry> records;
    records.swap(queue_);
    uint64_t count = 0;
    const MonoTime now = clock_.Mono();
    if (not_logged_ > 0 && (stop_ || now - counted_at_ >= limits_.window)) {
      count = std::exchange(not_logged_, 0);
      counted_at_ = now;
    }
    // Read under the same lock as the swap: whatever was queued before these flushes is in this
    // batch or an earlier one.
    const uint64_t asked = flush_asked_;
    const bool stop = stop_;
    lk.Unlock();
    for (const Entry& r : records) log_->Log(r.level, r.msg, r.attrs);
    if (count > 0) {
      log_->Warn("client records not logged", {Attr("count", count), Attr("window", limits_.window)});
    }
    lk.Lock();
    flush_done_ = asked;
    flushed_.NotifyAll();
    // Records queued while the lock was released get another round before the thread ends.
    if (stop && queue_.empty()) return;
  }
}

}  // namespace platform
