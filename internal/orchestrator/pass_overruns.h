// Passes that take longer than the poll interval, told in the log: a pass
// that overruns delays the verdicts, the claims and the heartbeat sweeps of
// the loop behind it, and an operator needs to see which of its steps took
// the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "internal/platform/clock.h"
#include "internal/platform/log.h"

namespace orchestrator {

// How long the steps of one pass took, and how many addresses it claimed.
struct PassSteps {
  platform::Duration Reconcile{};
  platform::Duration Claims{};
  platform::Duration Window{};
  platform::Duration Leases{};
  platform::Duration Finalize{};
  int64_t Claimed = 0;
};

// The first pass of a spell of overruns is logged at WARN with its steps.
// While the spell lasts, at most one WARN per summary period says how many
// passes overran since the last line and the longest of them. The first
// pass within its interval after a spell ends it with one INFO line that
// says the same of the passes not told yet. For the loop's one thread.
class PassOverruns {
 public:
  PassOverruns(std::shared_ptr<platform::Logger> log, platform::Clock& clock, platform::Duration interval,
               platform::Duration summary_every = std::chrono::minutes(1));

  // One pass that took `took`.
  void Note(platform::Duration took, const PassSteps& steps);

 private:
  std::shared_ptr<platform::Logger> log_;
  platform::Clock& clock_;
  const platform::Duration interval_;
  const platform::Duration summary_every_;
  bool spell_ = false;         // the last pass overran
  int64_t untold_ = 0;         // overruns since the last line
  platform::Duration longest_{};  // the longest of those
  platform::MonoTime last_line_{};
};

}  // namespace orchestrator
