// Failures that last a while (a full disk, a cloud service being restarted),
// told in the log without flooding it: the first failure of an episode is
// logged once at ERROR, saying what failed and what to do; the failures that
// follow are counted, with at most one WARN line per summary period saying how
// many there were; the first success after them ends the episode with one
// INFO line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/platform/errors.h"
#include "internal/platform/log.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"

namespace platform {

// Episodes are kept per kind, a text the caller chooses (the failing step,
// often with the kind of its error), so that one kind that keeps failing does
// not hide the start of another. At most `max_kinds` kinds are open at once;
// failures of further kinds share one episode (kOverflowKind, which any
// SuccessAll ends), so a crowd of kinds costs bounded memory and bounded
// lines. Safe for use from any thread. A null
// logger logs nothing and still keeps the episodes.
class EpisodeLog {
 public:
  explicit EpisodeLog(std::shared_ptr<Logger> log, Clock& clock = RealClock(),
                      Duration summary_every = std::chrono::minutes(1), size_t max_kinds = 64);

  // One failure of `kind`. When no episode of it is open, one starts: `msg`
  // at ERROR with `attrs` and the error as "err". Within an episode, once
  // `summary_every` has passed since its last line, one WARN line: `msg`
  // with `attrs`, "err", "failures" (the failures of the episode so far) and
  // "for" (how long it has lasted). Returns whether an episode started.
  bool Failure(std::string_view kind, std::string_view msg, const Error& err, std::vector<Attr> attrs = {});

  // Ends the episode of `kind` when one is open: `msg` at INFO with `attrs`,
  // "failures" and "for". Returns whether one ended.
  bool Success(std::string_view kind, std::string_view msg, std::vector<Attr> attrs = {});

  // Ends every open episode whose kind begins with `prefix` (every one when
  // it is empty), each with its own INFO line as Success writes it. Returns
  // how many ended.
  size_t SuccessAll(std::string_view msg, std::string_view prefix = {}, const std::vector<Attr>& attrs = {});

  // Whether an episode of `kind` is open.
  bool Open(std::string_view kind) const;
  // The number of open episodes.
  size_t OpenCount() const;

  // The kind under which failures of kinds beyond `max_kinds` are kept.
  static constexpr std::string_view kOverflowKind = "(other)";

 private:
  struct Episode {
    MonoTime started;
    MonoTime last_line;
    int64_t failures = 0;
  };
  void end(const std::string& kind, const Episode& e, std::string_view msg, std::vector<Attr> attrs,
           MonoTime now);

  std::shared_ptr<Logger> log_;
  Clock& clock_;
  const Duration summary_every_;
  const size_t max_kinds_;
  mutable Mutex mu_;
  std::map<std::string, Episode, std::less<>> open_ GUARDED_BY(mu_);
};

}  // namespace platform
