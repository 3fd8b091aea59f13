// The orchestrator loop of the control service: three tickers that drive the
// orchestrator pass (with the automatic cycle), the heartbeat sweeps and the
// periodic floating IP scan, all on one thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "internal/config/tolvane.h"
#include "internal/orchestrator/orchestrator.h"
#include "internal/platform/clock.h"
#include "internal/platform/context.h"
#include "internal/platform/log.h"

namespace tolvane {

// The periods of the loop's tickers.
struct LoopPeriods {
  platform::Duration Poll{0};               // the pass
  platform::Duration Heartbeat{0};          // the heartbeat sweeps: twice the poll period
  std::optional<platform::Duration> Scan;  // the periodic scan; none when switched off
};

// The periods for this `orchestrator` section: poll_interval_seconds, twice
// that, and fip_scan_interval_seconds when it is above 0. The poll interval
// must be positive (start-up refuses anything else).
LoopPeriods loopPeriods(const config::OrchestratorConfig& cfg);

// What each ticker runs.
struct LoopSteps {
  std::function<void()> Pass;
  std::function<void()> Heartbeat;
  std::function<void()> Scan;
};

// Runs the loop on the calling thread until ctx ends, then stops the tickers
// and returns. Each ticker fires first one period after the call and then on
// the grid of that start; while a step runs, each ticker keeps at most one
// tick waiting and drops the rest. When several tickers are ready, they are
// served in rotation, so a pass that always overruns still lets the sweeps
// and the scan run. Steps run one at a time and must not throw.
void runLoop(const platform::ContextPtr& ctx, platform::Clock& clock, const LoopPeriods& periods,
             const LoopSteps& steps);

// One poll tick: a pass, then a step of the automatic cycle.
void passStep(const platform::ContextPtr& ctx, orchestrator::Orchestrator& orch);
// One heartbeat tick: the validator sweep, then the site sweep whatever the
// first did; each failure is logged at ERROR.
void heartbeatStep(const platform::ContextPtr& ctx, orchestrator::Orchestrator& orch, platform::Logger& log);
// One scan tick: nothing while the automatic cycle is on (it scans for
// itself); otherwise a scan with default options, unless one is running.
void scanStep(const platform::ContextPtr& ctx, orchestrator::Orchestrator& orch, platform::Logger& log);

// The loop over the engine, on the store's clock, under the process context.
// Returns when ctx ends.
void runOrchestratorLoop(const platform::ContextPtr& ctx, std::shared_ptr<orchestrator::Orchestrator> orch,
                         const config::Tolvane& cfg, std::shared_ptr<platform::Logger> log);

}  // namespace tolvane
