// The automatic cycle: while switched on, each run clears the queue and
// scans the free floating IPs into it, waits until every queued address is
// finished, then waits the interval before the next run. Everything it knows
// lives in the stored row, so a restart resumes where the cycle stood; the
// main loop moves it by one step after each pass.
#include <fmt/format.h>

#include "internal/orchestrator/orchestrator.h"

namespace orchestrator {

namespace {

constexpr std::string_view kScanStep = "scan floating ips";

// The part of the row a step writes, as read at the start of the step. A
// step changes only the fields it names and writes the others back as read.
db::AutoCycleState autoCycleStateOf(const db::AutoCycle& row) {
  db::AutoCycleState s;
  s.Phase = row.Phase;
  s.RunStartedAt = row.RunStartedAt;
  s.NextRunAt = row.NextRunAt;
  s.LastRunStartedAt = row.LastRunStartedAt;
  s.LastRunFinishedAt = row.LastRunFinishedAt;
  s.LastOutcome = row.LastOutcome;
  s.LastError = row.LastError;
  s.LastScannedFree = row.LastScannedFree;
  s.RunsTotal = row.RunsTotal;
  return s;
}

ScanOptions clearFirstScan() {
  ScanOptions o;
  o.ClearFirst = true;
  return o;
}

}  // namespace

Result<db::AutoCycle> Orchestrator::GetAutoCycle(const ContextPtr& ctx) { return DB->GetAutoCycle(ctx); }

Status Orchestrator::StartAutoCycle(const ContextPtr& ctx) {
  platform::MutexLock lk(autoCycleMu);
  auto row = DB->GetAutoCycle(ctx);
  if (!row) return platform::Fail(platform::Wrap("get auto cycle", row.error()));
  if (row->Enabled) return platform::OK();
  if (auto s = DB->SetAutoCycleEnabled(ctx, true, DB->Now(), ""); !s) {
    return platform::Fail(platform::Wrap("enable auto cycle", s.error()));
  }
  event(ctx, db::kSourceTolvane, "", std::nullopt, db::kEventAutoCycleStarted,
        db::AutoCycleStartedEnabledPayload(row->IntervalSeconds, row->MaxRunSeconds));
  return platform::OK();
}

Status Orchestrator::StopAutoCycle(const ContextPtr& ctx) {
  platform::MutexLock lk(autoCycleMu);
  auto row = DB->GetAutoCycle(ctx);
  if (!row) return platform::Fail(platform::Wrap("get auto cycle", row.error()));
  if (!row->Enabled) return platform::OK();
  const bool inRun = row->Phase == db::kAutoCyclePhaseRunning || row->Phase == db::kAutoCyclePhaseScanning;
  if (auto s = DB->SetAutoCycleEnabled(ctx, false, std::nullopt, inRun ? db::kAutoCycleOutcomeStopped : "");
      !s) {
    return platform::Fail(platform::Wrap("disable auto cycle", s.error()));
  }
  // Waits a bounded time for the scan, still holding the cycle's lock, so
  // that no step sees the cycle half stopped.
  if (row->Phase == db::kAutoCyclePhaseScanning) (void)CancelScan();
  event(ctx, db::kSourceTolvane, "", std::nullopt, db::kEventAutoCycleStopped, db::AutoCycleStoppedPayload(row->Phase));
  return platform::OK();
}

void Orchestrator::AutoCycleStep(const ContextPtr& ctx) { autoCycleStep(ctx, DB->Now()); }

void Orchestrator::autoCycleStep(const ContextPtr& ctx, WallTime now) {
  platform::MutexLock lk(autoCycleMu);
  auto row = DB->GetAutoCycle(ctx);
  if (!row) {
    Log->Failed(ctx, "auto cycle: read state", row.error());
    return;
  }
  if (!row->Enabled) {
    if (row->Phase != db::kAutoCyclePhaseIdle) {
      if (auto s = DB->SetAutoCycleEnabled(ctx, false, std::nullopt, ""); !s) {
        Log->Failed(ctx, "auto cycle: reset phase to idle", s.error());
      }
    }
    return;
  }
  if (row->Phase == db::kAutoCyclePhaseRunning) {
    autoCycleCheckRun(ctx, now, *row);
  } else if (row->Phase == db::kAutoCyclePhaseScanning) {
    autoCycleCheckScan(ctx, now, *row);
  } else if (!row->NextRunAt || now >= *row->NextRunAt) {
    autoCycleStartRun(ctx, now, *row);
  }
}

bool Orchestrator::saveAutoCycleState(const ContextPtr& ctx, const db::AutoCycleState& state) {
  if (auto s = DB->UpdateAutoCycleState(ctx, state); !s) {
    Log->Failed(ctx, "auto cycle: save state", s.error());
    return false;
  }
  return true;
}

void Orchestrator::autoCycleStartRun(const ContextPtr& ctx, WallTime now, const db::AutoCycle& row) {
  if (!startScan(clearFirstScan()).started) {
    Log->Info("auto cycle: another floating ip scan is running, waiting for it to finish");
    return;
  }
  auto st = autoCycleStateOf(row);
  st.Phase = std::string(db::kAutoCyclePhaseScanning);
  st.RunStartedAt.reset();
  st.NextRunAt.reset();
  st.LastRunStartedAt = now;
  st.LastError.clear();
  (void)saveAutoCycleState(ctx, st);
}

void Orchestrator::autoCycleCheckScan(const ContextPtr& ctx, WallTime now, const db::AutoCycle& row) {
  const orchestrator::ScanStatus scanned = ScanStatus();
  if (scanned.Running) return;
  if (scanned.State == kScanIdle) {
    // No scan since this process started: the run's scan was lost with the
    // previous process.
    Log->Info("auto cycle: restarting floating ip scan after restart");
    (void)startScan(clearFirstScan());
    return;
  }
  const WallTime next = platform::SecondsAfter(now, row.IntervalSeconds);
  auto st = autoCycleStateOf(row);

  if (scanned.State == kScanError) {
    Log->Error("auto cycle: step failed", {Attr("step", kScanStep), Attr("err", scanned.Error)});
    st.Phase = std::string(db::kAutoCyclePhaseWaiting);
    st.RunStartedAt.reset();
    st.NextRunAt = next;
    st.LastRunFinishedAt = now;
    st.LastOutcome = std::string(db::kAutoCycleOutcomeError);
    st.LastError = fmt::format("{}: {}", kScanStep, scanned.Error);
    if (!saveAutoCycleState(ctx, st)) return;
    event(ctx, db::kSourceTolvane, "", std::nullopt, db::kEventAutoCycleError,
          db::AutoCycleErrorPayload(scanned.Error));
    return;
  }

  if (scanned.State == kScanCancelled) {
    // Cancelled by shut-down: leave the row scanning, so that the next
    // process scans again.
    if (lifetimeErr()) return;
    st.Phase = std::string(db::kAutoCyclePhaseWaiting);
    st.RunStartedAt.reset();
    st.NextRunAt = next;
    st.LastRunFinishedAt = now;
    st.LastOutcome = std::string(db::kAutoCycleOutcomeStopped);
    (void)saveAutoCycleState(ctx, st);
    return;
  }

  st.LastScannedFree = scanned.Free;
  st.LastError.clear();
  if (scanned.Free > 0) {
    st.Phase = std::string(db::kAutoCyclePhaseRunning);
    st.RunStartedAt = now;
    st.NextRunAt.reset();
    if (!saveAutoCycleState(ctx, st)) return;
    event(ctx, db::kSourceTolvane, "", std::nullopt, db::kEventAutoCycleStarted,
          db::AutoCycleStartedRunPayload(scanned.Free));
    return;
  }
  Log->Info("auto cycle: no free floating ips, waiting for next interval");
  st.Phase = std::string(db::kAutoCyclePhaseWaiting);
  st.RunStartedAt.reset();
  st.NextRunAt = next;
  st.LastRunFinishedAt = now;
  st.LastOutcome = std::string(db::kAutoCycleOutcomeNoFreeIPs);
  (void)saveAutoCycleState(ctx, st);
}

void Orchestrator::autoCycleCheckRun(const ContextPtr& ctx, WallTime now, const db::AutoCycle& row) {
  auto pending = DB->AnyNonTerminalIP(ctx);
  if (!pending) {
    Log->Failed(ctx, "auto cycle: check pending ips", pending.error());
    return;
  }
  const WallTime next = platform::SecondsAfter(now, row.IntervalSeconds);
  auto st = autoCycleStateOf(row);

  // A run ends when nothing is pending, or when it outlived its limit; the
  // unfinished addresses of a timed-out run go on being checked, and the
  // next run's scan clears the queue.
  const bool timedOut = *pending && row.MaxRunSeconds > 0 && row.RunStartedAt &&
                        now - *row.RunStartedAt > platform::CappedSeconds(row.MaxRunSeconds);
  if (*pending && !timedOut) return;
  auto counts = DB->CountIPsByState(ctx);
  if (!counts) {
    Log->Failed(ctx, "auto cycle: count ips", counts.error());
    return;
  }
  st.Phase = std::string(db::kAutoCyclePhaseWaiting);
  st.RunStartedAt.reset();
  st.NextRunAt = next;
  st.LastRunFinishedAt = now;
  if (timedOut) {
    st.LastOutcome = std::string(db::kAutoCycleOutcomeTimeout);
    st.LastError = fmt::format("checks did not finish within {} seconds", row.MaxRunSeconds);
  } else {
    st.LastOutcome = std::string(db::kAutoCycleOutcomeCompleted);
    st.LastError.clear();
    st.RunsTotal = row.RunsTotal + 1;
  }
  if (!saveAutoCycleState(ctx, st)) return;
  if (timedOut) {
    event(ctx, db::kSourceTolvane, "", std::nullopt, db::kEventAutoCycleTimeout,
          db::AutoCycleTimeoutPayload(counts->second, row.MaxRunSeconds));
  } else {
    event(ctx, db::kSourceTolvane, "", std::nullopt, db::kEventAutoCycleCompleted,
          db::AutoCycleCompletedPayload(counts->second, st.RunsTotal));
  }
}

}  // namespace orchestrator
