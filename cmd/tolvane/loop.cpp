/*
 * Turns the configured periods into tickers and serves their ticks one at a time on the calling
 * thread. A ticker's callback only wakes the loop; the loop then picks one ready ticker in
 * rotation and runs its step outside the lock, until the context ends. runOrchestratorLoop
 * supplies the steps, each wrapped so that an exception is logged instead of ending the loop.
 */
#include "cmd/tolvane/loop.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <vector>

#include "internal/orchestrator/scan.h"
#include "internal/platform/duration.h"
#include "internal/platform/ticker.h"

namespace tolvane {

using platform::Attr;
using platform::ContextPtr;
using platform::ErrAttr;

LoopPeriods loopPeriods(const config::OrchestratorConfig& cfg) {
  LoopPeriods p;
  const int64_t poll = cfg.PollIntervalSeconds;
  p.Poll = platform::CappedSeconds(poll);
  // Doubling a poll above half the int64_t maximum would overflow, so such a value goes to the cap
  // undoubled; a poll of 5 gives 10 seconds.
  p.Heartbeat = platform::CappedSeconds(poll > std::numeric_limits<int64_t>::max() / 2 ? poll : 2 * poll);
  if (cfg.FIPScanIntervalSeconds > 0) p.Scan = platform::CappedSeconds(cfg.FIPScanIntervalSeconds);
  return p;
}

void runLoop(const ContextPtr& ctx, platform::Clock& clock, const LoopPeriods& periods, const LoopSteps& steps) {
  // Declared before the tickers: their callbacks use them until Stop.
  std::mutex mu;
  std::condition_variable_any cv;
  auto wake = [&mu, &cv] {
    // Taking the lock keeps a wake-up from falling between the loop's check of the tickers and its
    // going to sleep, where it would be lost.
    std::lock_guard lk(mu);
    cv.notify_all();
  };

  struct Entry {
    std::unique_ptr<platform::Ticker> ticker;
    const std::function<void()>* step;
  };
  std::vector<Entry> entries;
  entries.push_back({std::make_unique<platform::Ticker>(clock, periods.Poll, wake), &steps.Pass});
  entries.push_back({std::make_unique<platform::Ticker>(clock, periods.Heartbeat, wake), &steps.Heartbeat});
  if (periods.Scan) entries.push_back({std::make_unique<platform::Ticker>(clock, *periods.Scan, wake), &steps.Scan});

  size_t next = 0;  // where the rotation looks first
  for (;;) {
    const std::function<void()>* step = nullptr;
    {
      std::unique_lock lk(mu);
      cv.wait(lk, ctx->Token(), [&] {
        for (const auto& e : entries) {
          if (e.ticker->Ready()) return true;
        }
        return false;
      });
      // Checked before a tick is taken, so once the loop sees the context ended, no waiting tick
      // starts another step.
      if (ctx->Done()) break;
      for (size_t i = 0; i < entries.size(); i++) {
        // With three tickers, serving entry 0 sets next to 1, so the following search runs 1, 2, 0
        // and the pass comes last.
        const size_t at = (next + i) % entries.size();
        if (entries[at].ticker->Take()) {
          step = entries[at].step;
          next = (at + 1) % entries.size();
          break;
        }
      }
    }
    // The lock is released by now, so ticker callbacks can take it while a long step runs.
    if (step && *step) (*step)();
  }
  for (auto& e : entries) e.ticker->Stop();
}

void passStep(const ContextPtr& ctx, orchestrator::Orchestrator& orch) {
  orch.Tick(ctx);
  orch.AutoCycleStep(ctx);
}

void heartbeatStep(const ContextPtr& ctx, orchestrator::Orchestrator& orch, platform::Logger& log) {
  if (auto s = orch.SweepStaleHeartbeats(ctx); !s) log.Failed(ctx, "sweep stale heartbeats", s.error());
  if (auto s = orch.SweepStaleSiteHeartbeats(ctx); !s) log.Failed(ctx, "sweep stale site heartbeats", s.error());
}

void scanStep(const ContextPtr& ctx, orchestrator::Orchestrator& orch, platform::Logger& log) {
  auto row = orch.DB->GetAutoCycle(ctx);
  if (!row) {
    // A failed read falls through to the scan; only a row that was read and is enabled prevents
    // it.
    log.Failed(ctx, "read auto-cycle before periodic scan, scanning anyway", row.error());
  } else if (row->Enabled) {
    return;  // the automatic cycle runs its own scans
  }
  auto [status, started] = orch.StartScan(orchestrator::ScanOptions{});
  if (!started) {
    log.Info("periodic floating ip scan skipped: a scan is already running", {Attr("state", status.State)});
  }
}

namespace {

// Runs one step; an exception is logged and the loop goes on.
void guarded(platform::Logger& log, const char* what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log.Error("orchestrator loop step failed", {Attr("step", what), Attr("err", std::string_view(e.what()))});
  } catch (...) {
    log.Error("orchestrator loop step failed", {Attr("step", what), Attr("err", "unknown exception")});
  }
}

}  // namespace

void runOrchestratorLoop(const ContextPtr& ctx, std::shared_ptr<orchestrator::Orchestrator> orch,
                         const config::Tolvane& cfg, std::shared_ptr<platform::Logger> log) {
  orchestrator::Orchestrator& o = *orch;
  platform::Logger& l = *log;
  // The lambdas capture locals by reference, which holds because runLoop returns before this
  // function does.
  LoopSteps steps{
      [&] { guarded(l, "pass", [&] { passStep(ctx, o); }); },
      [&] { guarded(l, "heartbeat sweep", [&] { heartbeatStep(ctx, o, l); }); },
      [&] { guarded(l, "periodic scan", [&] { scanStep(ctx, o, l); }); },
  };
  runLoop(ctx, o.DB->clock(), loopPeriods(cfg.Orchestrator), steps);
}

}  // namespace tolvane
