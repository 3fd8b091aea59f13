// The engine object: construction, the background task set, the pass, the
// event writer and the thin forwarding methods of the HTTP API.
#include "internal/orchestrator/orchestrator.h"

#include "internal/openstack/client.h"

#include <chrono>
#include <exception>

#include <fmt/format.h>

namespace orchestrator {

// ---- WakeSignal ------------------------------------------------------------------

void WakeSignal::Notify() {
  {
    platform::MutexLock lk(mu_);
    pending_ = true;
  }
  cv_.NotifyAll();
}

bool WakeSignal::Take() {
  platform::MutexLock lk(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

bool WakeSignal::Wait(const ContextPtr& ctx, platform::Clock& clock, Duration timeout) {
  platform::MutexLock lk(mu_);
  if (pending_) {
    pending_ = false;
    return true;
  }
  bool timed_out = false;
  // The timer runs on the clock's thread; it only flips a flag under mu_.
  auto timer = clock.AfterFunc(timeout, [this, &timed_out] {
    {
      platform::MutexLock g(mu_);
      timed_out = true;
    }
    cv_.NotifyAll();
  });
  cv_.Wait(mu_, ctx->Token(), [&]() REQUIRES(mu_) { return pending_ || timed_out; });
  bool woken = pending_;
  pending_ = false;
  lk.Unlock();
  // Stop waits for a running timer function, so timed_out outlives it.
  timer->Stop();
  return woken;
}

// ---- Construction ----------------------------------------------------------------

std::shared_ptr<Orchestrator> Orchestrator::New(std::shared_ptr<db::DB> store,
                                                std::shared_ptr<openstack::FloatingIPClient> client,
                                                const config::Tolvane& cfg, std::shared_ptr<platform::Logger> log) {
  return std::make_shared<Orchestrator>(Private{}, std::move(store), std::move(client), cfg, std::move(log));
}

Orchestrator::Orchestrator(Private, std::shared_ptr<db::DB> store, std::shared_ptr<openstack::FloatingIPClient> client,
                           const config::Tolvane& cfg, std::shared_ptr<platform::Logger> log)
    : DB(std::move(store)),
      OS(std::move(client)),
      Cfg(cfg.Orchestrator),
      Log(std::move(log)),
      ScanPageSize(cfg.OpenStack.ListPageSize),
      overruns(Log ? Log : std::make_shared<platform::Logger>(), DB->clock(),
               platform::CappedSeconds(cfg.Orchestrator.PollIntervalSeconds)) {
  if (!Log) Log = std::make_shared<platform::Logger>();
  Episodes = std::make_unique<platform::EpisodeLog>(Log, clock());
  hb.startedAt = clock().Mono();
  // The real cloud names its own scope; start-up sets it for the in-memory one.
  if (auto* real = dynamic_cast<openstack::Client*>(OS.get())) FIPScope = real->Scope();
}

Orchestrator::~Orchestrator() {
  // Every task holds a shared pointer to the engine, so the tasks left here
  // have ended, except possibly the one whose last reference this was.
  for (auto& [id, t] : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

Duration Orchestrator::leaseTTL() const { return platform::CappedSeconds(Cfg.LeaseTTLSeconds); }

// ---- Background tasks -------------------------------------------------------------

namespace {

// The lease reclaim and the aggregation of one row never run together.
std::optional<std::string> siblingKey(const std::string& key) {
  constexpr std::string_view lease = "lease:";
  constexpr std::string_view aggregate = "aggregate:";
  if (key.starts_with(lease)) return std::string(aggregate) + key.substr(lease.size());
  if (key.starts_with(aggregate)) return std::string(lease) + key.substr(aggregate.size());
  return std::nullopt;
}

}  // namespace

bool Orchestrator::spawn(const std::string& key, std::function<void()> fn) {
  reapFinished();
  {
    platform::MutexLock lk(tasksMu);
    if (inflight.contains(key)) return false;
    if (auto sib = siblingKey(key); sib && inflight.contains(*sib)) return false;
    wg++;
    inflight[key] = runTask(key, key, std::move(fn));
  }
  return true;
}

void Orchestrator::startTask(std::string name, std::function<void()> fn) {
  reapFinished();
  platform::MutexLock lk(tasksMu);
  runTask("", std::move(name), std::move(fn));
}

namespace {
// The id of the background task running on this thread; 0 elsewhere.
thread_local uint64_t currentTask = 0;
}  // namespace

uint64_t Orchestrator::runTask(std::string key, std::string name, std::function<void()> fn) {
  auto self = shared_from_this();
  const uint64_t id = ++nextTaskID;
  running++;
  // The thread is registered under the lock it takes at its end, so it is in
  // `threads` before anyone can try to join it.
  threads.emplace(id, std::thread([self, id, key = std::move(key), name = std::move(name), fn = std::move(fn)] {
    currentTask = id;
    // No client waits on the store line for a task's calls: the agents' and
    // the console's calls go before them (a burst of aggregations started by
    // one pass would otherwise stand before every agent's request).
    db::DB::GiveWay giveWay;
    try {
      fn();
    } catch (const std::exception& e) {
      self->Log->Error("background task failed", {Attr("task", name), Attr("err", std::string_view(e.what()))});
    } catch (...) {
      self->Log->Error("background task failed", {Attr("task", name), Attr("err", "unknown exception")});
    }
    {
      platform::MutexLock g(self->tasksMu);
      // The key goes before the count falls, so a pass that waited for the
      // count never sees the key of an ended task.
      if (!key.empty()) {
        if (auto it = self->inflight.find(key); it != self->inflight.end() && it->second == id) {
          self->inflight.erase(it);
        }
        self->wg--;
      }
      self->running--;
      self->finished.push_back(id);
    }
    self->tasksCv.NotifyAll();
  }));
  return id;
}

void Orchestrator::releaseKey(const std::string& key) {
  platform::MutexLock lk(tasksMu);
  if (auto it = inflight.find(key); it != inflight.end() && currentTask != 0 && it->second == currentTask) {
    inflight.erase(it);
  }
}

void Orchestrator::reapFinished() {
  std::vector<std::thread> done;
  {
    platform::MutexLock lk(tasksMu);
    for (uint64_t id : finished) {
      auto it = threads.find(id);
      if (it == threads.end()) continue;
      done.push_back(std::move(it->second));
      threads.erase(it);
    }
    finished.clear();
  }
  for (auto& t : done) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

void Orchestrator::waitPassTasks() {
  platform::MutexLock lk(tasksMu);
  tasksCv.Wait(tasksMu, [this]() REQUIRES(tasksMu) { return wg == 0; });
}

bool Orchestrator::taskRunning(const std::string& key) {
  platform::MutexLock lk(tasksMu);
  return inflight.contains(key);
}

std::vector<int64_t> Orchestrator::rowsBeingReleased() {
  constexpr std::string_view prefix = "aggregate:";
  std::vector<int64_t> ids;
  platform::MutexLock lk(tasksMu);
  for (auto it = inflight.lower_bound(std::string(prefix)); it != inflight.end() && it->first.starts_with(prefix); ++it) {
    ids.push_back(std::stoll(it->first.substr(prefix.size())));
  }
  return ids;
}

int64_t Orchestrator::runningTasks() {
  platform::MutexLock lk(tasksMu);
  return running;
}

bool Orchestrator::Shutdown(Duration bound) {
  bool all = false;
  {
    platform::MutexLock lk(tasksMu);
    all = tasksCv.WaitFor(tasksMu, bound, [this]() REQUIRES(tasksMu) { return running == 0; });
  }
  reapFinished();
  return all;
}

// ---- The pass ------------------------------------------------------------------------

Duration Orchestrator::passInterval() const { return platform::CappedSeconds(Cfg.PollIntervalSeconds); }

void Orchestrator::Tick(const ContextPtr& ctx) {
  const MonoTime began = clock().Mono();
  PassSteps steps;
  // Runs one step and adds its time to `into`.
  auto timed = [this](Duration& into, const std::function<void()>& step) {
    const MonoTime t = clock().Mono();
    step();
    into = clock().Mono() - t;
  };
  try {
    timed(steps.Reconcile, [&] {
      // Only the pass starts aggregation tasks, so every release that may
      // still be running is among these.
      auto repaired = DB->ReconcileValidators(ctx, rowsBeingReleased());
      if (!repaired) {
        Log->Failed(ctx, "reconcile validators", repaired.error());
      } else if (*repaired > 0) {
        Log->Warn("repaired validators that disagreed with the queue", {Attr("count", *repaired)});
      }
    });
    // The claims take at most half of the interval, so that the sweeps that
    // decide verdicts run in every pass, however many validators are idle.
    const MonoTime claims_until = began + passInterval() / 2;
    timed(steps.Claims, [&] {
      if (auto s = assignIdleValidators(ctx, claims_until, &steps.Claimed); !s) {
        Log->Failed(ctx, "assign idle validators", s.error());
      }
    });
    timed(steps.Window, [&] {
      if (auto s = sweepCheckingWindow(ctx); !s) Log->Failed(ctx, "sweep checking window", s.error());
    });
    timed(steps.Leases, [&] {
      if (auto s = sweepExpiredLeases(ctx); !s) Log->Failed(ctx, "sweep expired leases", s.error());
    });
    timed(steps.Finalize, [&] {
      if (auto s = DB->FinalizeRuns(ctx); !s) Log->Failed(ctx, "finalize runs", s.error());
    });
  } catch (const std::exception& e) {
    Log->Error("pass failed", {Attr("err", std::string_view(e.what()))});
  }
  overruns.Note(clock().Mono() - began, steps);
  if (!Async.load()) waitPassTasks();
}

// ---- Failures that last ---------------------------------------------------------------

void Orchestrator::episodeFailure(const ContextPtr& ctx, std::string_view kind, std::string_view msg,
                                  const Error& err, std::vector<Attr> attrs) {
  if (ctx && ctx->Done() && platform::Is(err, platform::ErrCanceled)) {
    attrs.push_back(ErrAttr(err));
    Log->Log(platform::Level::Debug, msg, attrs);
    return;
  }
  Episodes->Failure(kind, msg, err, std::move(attrs));
}

std::string Orchestrator::portEpisode(std::string_view step, std::string_view validator_id) {
  return fmt::format("{}: {}", step, validator_id);
}

// ---- Events and forwarding -----------------------------------------------------------

db::Event Orchestrator::newEvent(std::string_view source_type, std::string_view source_id,
                                 std::optional<int64_t> ip_id, std::string_view event_type,
                                 std::string_view payload) const {
  db::Event e;
  e.SourceType = std::string(source_type);
  e.SourceID = std::string(source_id);
  e.IPID = ip_id;
  e.EventType = std::string(event_type);
  e.Payload = std::string(payload);
  e.OccurredAt = DB->Now();
  return e;
}

void Orchestrator::event(const ContextPtr& ctx, std::string_view source_type, std::string_view source_id,
                         std::optional<int64_t> ip_id, std::string_view event_type, std::string_view payload) {
  if (auto s = DB->InsertEvent(ctx, newEvent(source_type, source_id, ip_id, event_type, payload)); !s) {
    Log->Failed(ctx, "insert event", s.error(), {Attr("type", event_type)});
  }
}

void Orchestrator::RecordEvent(const ContextPtr& ctx, std::string_view source_type, std::string_view source_id,
                               std::optional<int64_t> ip_id, std::string_view event_type, std::string_view payload) {
  event(ctx, source_type, source_id, ip_id, event_type, payload);
}

namespace {

// Whether an insert that may pass over its event stored it; a failure is
// logged as the plain insert's.
bool insertedOrLogged(platform::Logger& log, const ContextPtr& ctx, const Result<bool>& inserted,
                      std::string_view event_type) {
  if (inserted) return *inserted;
  log.Failed(ctx, "insert event", inserted.error(), {Attr("type", event_type)});
  return false;
}

}  // namespace

bool Orchestrator::RecordEventOncePerTarget(const ContextPtr& ctx, std::string_view source_type,
                                            std::string_view source_id, int64_t ip_id, std::string_view event_type,
                                            std::string_view payload, std::string_view target) {
  return insertedOrLogged(
      *Log, ctx, DB->InsertEventOncePerTarget(ctx, newEvent(source_type, source_id, ip_id, event_type, payload), target),
      event_type);
}

bool Orchestrator::RecordEventForAttempt(const ContextPtr& ctx, std::string_view source_type,
                                         std::string_view source_id, int64_t ip_id, int64_t attempt,
                                         std::string_view event_type, std::string_view payload) {
  return insertedOrLogged(
      *Log, ctx, DB->InsertEventForAttempt(ctx, newEvent(source_type, source_id, ip_id, event_type, payload), attempt),
      event_type);
}

Result<std::vector<bool>> Orchestrator::RecordChecksIfOpen(const ContextPtr& ctx, const std::vector<db::Check>& checks) {
  return DB->UpsertChecksIfOpen(ctx, checks);
}

Status Orchestrator::MarkEgressComplete(const ContextPtr& ctx, int64_t ip_id, int64_t attempt,
                                        std::string_view validator_id) {
  return DB->SetEgressComplete(ctx, ip_id, attempt, validator_id);
}

Status Orchestrator::MarkSiteComplete(const ContextPtr& ctx, int64_t ip_id, int64_t attempt, int64_t site_idx) {
  return DB->SetSiteComplete(ctx, ip_id, attempt, site_idx);
}

Result<int64_t> Orchestrator::SiteIndexForID(const ContextPtr& ctx, std::string_view site_id) {
  return DB->GetSiteIndex(ctx, site_id);
}

}  // namespace orchestrator
