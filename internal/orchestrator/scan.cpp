// The floating IP scan job: one scan at a time lists the project's floating
// IPs page by page, caches the address-to-id pairs it saw, and queues the
// free addresses in address order, in chunks.
#include <algorithm>
#include <exception>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "internal/orchestrator/orchestrator.h"
#include "internal/platform/ip.h"

namespace orchestrator {

// ---- The one-shot signal of a run ----------------------------------------------

void scanRun::close() {
  {
    // Setting the flag under the lock keeps a waiter from missing the notification between testing
    // done_ and going to sleep.
    platform::MutexLock lk(mu_);
    done_ = true;
  }
  cv_.NotifyAll();
}

// A false return ends only this caller's wait; the run itself goes on.
bool scanRun::wait(const platform::ContextPtr& waiter) {
  platform::MutexLock lk(mu_);
  return cv_.Wait(mu_, waiter->Token(), [this]() REQUIRES(mu_) { return done_; });
}

bool scanRun::closed() {
  platform::MutexLock lk(mu_);
  return done_;
}

// ---- Address order ----------------------------------------------------------------

namespace {

// One address text as the sort sees it, parsed once.
struct addressKey {
  bool parsed = false;
  platform::IPAddr addr;
  std::string zone;  // IPv6 only
};

addressKey parseAddressKey(std::string_view text) {
  addressKey k;
  std::string_view bare = text;
  std::string_view zone;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    bare = text.substr(0, pct);
    zone = text.substr(pct + 1);
    // Only IPv6 addresses carry a zone, and never an empty one.
    if (zone.empty()) return k;
  }
  auto a = platform::IPAddr::Parse(bare);
  if (!a || (!zone.empty() && !a->Is6())) return k;
  k.parsed = true;
  k.addr = *a;
  k.zone = std::string(zone);
  return k;
}

bool addressLess(const addressKey& a, const std::string& ta, const addressKey& b, const std::string& tb) {
  if (a.parsed != b.parsed) return a.parsed;
  if (!a.parsed) return ta < tb;  // byte order: char_traits<char> compares as unsigned
  if (a.addr != b.addr) return a.addr < b.addr;
  return a.zone < b.zone;
}

// Whether a listed floating IP can be used at all: it has an address and an
// id and, when the scope names a project, belongs to it.
bool usableForScan(const openstack::FloatingIP& f, const db::FloatingIPScope& scope) {
  // The id is required even for a free address, because the scan caches address-to-id pairs and an
  // empty id there means an ambiguous address.
  if (f.Address.empty() || f.ID.empty()) return false;
  return scope.ProjectID.empty() || f.ProjectID == scope.ProjectID;
}

void appendAll(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

void sortAddressesAscending(std::vector<std::string>& addresses) {
  std::vector<addressKey> keys;
  keys.reserve(addresses.size());
  for (const auto& a : addresses) keys.push_back(parseAddressKey(a));
  std::vector<size_t> order(addresses.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Sorts indexes instead of the strings so that each key stays matched to its text. The
  // comparison reads both, so the strings may be moved out only after the sort has finished.
  std::stable_sort(order.begin(), order.end(), [&](size_t i, size_t j) {
    return addressLess(keys[i], addresses[i], keys[j], addresses[j]);
  });
  std::vector<std::string> sorted;
  sorted.reserve(addresses.size());
  for (size_t i : order) sorted.push_back(std::move(addresses[i]));
  addresses = std::move(sorted);
}

// ---- The job's lock and status -------------------------------------------------------

void Orchestrator::SetContext(ContextPtr life) {
  platform::MutexLock lk(scan.mu);
  scan.lifeCtx = std::move(life);
}

// Reads lifeCtx without locking: the caller must already hold scan.mu, as startScan and runScan
// do. Until SetContext is called the result is a background context.
ContextPtr Orchestrator::lifetime() {
  if (scan.lifeCtx) return scan.lifeCtx;
  return platform::Context::Background(clock());
}

// Takes scan.mu itself, so it must not be called with that lock held. Before SetContext there is
// no lifetime that could have ended, hence no error.
std::optional<platform::Error> Orchestrator::lifetimeErr() {
  platform::MutexLock lk(scan.mu);
  if (!scan.lifeCtx) return std::nullopt;
  return scan.lifeCtx->Err();
}

orchestrator::ScanStatus Orchestrator::ScanStatus() {
  platform::MutexLock lk(scan.mu);
  orchestrator::ScanStatus out = scan.status;
  // Only the copy is filled in; the stored state stays empty until the first scan starts.
  if (out.State.empty()) out.State = std::string(kScanIdle);
  return out;
}

// The change runs under scan.mu, so it should be brief and must not call anything that takes that
// lock, such as ScanStatus.
void Orchestrator::updateScan(const std::function<void(orchestrator::ScanStatus&)>& change) {
  platform::MutexLock lk(scan.mu);
  change(scan.status);
}

// ---- Starting, waiting, cancelling ---------------------------------------------------

scanStart Orchestrator::startScan(ScanOptions opts) {
  scanStart out;
  {
    platform::MutexLock lk(scan.mu);
    // A caller that arrives during a scan joins it and its own options are ignored: a dry run
    // requested while a real scan is at work gets the real scan's run.
    if (scan.status.Running && scan.run) {
      out.status = scan.status;
      out.run = scan.run;
      return out;
    }
    const Duration limit =
        Cfg.FIPScanTimeoutSeconds > 0 ? platform::CappedSeconds(Cfg.FIPScanTimeoutSeconds) : defaultScanTimeout;
    // The context hangs from the process lifetime, not from any caller, so a caller that gives up
    // does not stop the scan while the end of the process does.
    auto run = std::make_shared<scanRun>(platform::Context::WithTimeout(lifetime(), limit));
    // Must come before the state is chosen and before opts is copied into the task, so that both
    // see the same flag.
    if (opts.DryRun) opts.ClearFirst = false;
    scan.run = run;
    scan.cancelRequested = false;
    orchestrator::ScanStatus fresh;
    fresh.State = std::string(opts.ClearFirst ? kScanClearing : kScanListing);
    fresh.Running = true;
    fresh.DryRun = opts.DryRun;
    fresh.StartedAt = DB->Now();
    scan.status = fresh;
    out.status = fresh;
    out.run = run;
    out.started = true;
  }
  // The task is started after the lock is released: starting a thread may
  // join ended ones, and the status already says the scan runs.
  try {
    // The captured shared pointer keeps the engine alive for as long as the task exists.
    startTask("floating ip scan", [self = shared_from_this(), run = out.run, opts] { self->runScan(run, opts); });
  } catch (const std::exception& e) {
    const std::string why = std::string("start scan task: ") + e.what();
    {
      // Running was already set, so it has to be taken back here; otherwise each later start would
      // join a run that no task will finish.
      platform::MutexLock lk(scan.mu);
      scan.status.State = std::string(kScanError);
      scan.status.Running = false;
      scan.status.FinishedAt = DB->Now();
      scan.status.Error = why;
    }
    // Set before close(), because waiters read err without a lock as soon as the signal is closed.
    out.run->err = platform::Fail(platform::Error(why));
    Log->Warn("floating ip scan did not complete", {Attr("state", kScanError), Attr("err", why)});
    out.run->close();
    out.run->ctx->Cancel();
  }
  return out;
}

std::pair<orchestrator::ScanStatus, bool> Orchestrator::StartScan(ScanOptions opts) {
  auto s = startScan(opts);
  return {std::move(s.status), s.started};
}

// The context given here limits only the wait, not the scan. The result is copied out, since other
// callers may be waiting on the same run.
Result<ScanResult> Orchestrator::ScanAndWait(const ContextPtr& ctx, ScanOptions opts) {
  auto s = startScan(opts);
  if (!s.run->wait(ctx)) return platform::Fail(ctx->Err().value_or(platform::Error(platform::ErrCanceled)));
  if (!s.run->err) return platform::Fail(s.run->err.error());
  return s.run->result;
}

// True means that a running scan was told to stop, not that it has ended: the wait is cut off
// after cancelWait. False means nothing was running.
bool Orchestrator::CancelScan() {
  std::shared_ptr<scanRun> run;
  {
    platform::MutexLock lk(scan.mu);
    if (!scan.status.Running || !scan.run) return false;
    // Set before the context is cancelled, so that runScan, on seeing the resulting error, can
    // tell a requested stop from another failure.
    scan.cancelRequested = true;
    // A local reference is needed after the lock is released, as a new scan may replace scan.run
    // meanwhile.
    run = scan.run;
  }
  run->ctx->Cancel();
  auto bounded = platform::Context::WithTimeout(platform::Context::Background(clock()), cancelWait);
  (void)run->wait(bounded);
  return true;
}

// ---- The scan task ------------------------------------------------------------------------

void Orchestrator::runScan(std::shared_ptr<scanRun> run, ScanOptions opts) {
  // Runs the scan, then settles its final state in one locked step. The status is final before the
  // run is closed, so a woken waiter no longer finds this scan marked as running. A new scan may
  // start in between; it has its own run, and this one is still held by the parameter.
  ScanResult result;
  Status err = doScan(run->ctx, opts, result);
  std::string state;
  {
    platform::MutexLock lk(scan.mu);
    const WallTime finished = DB->Now();
    orchestrator::ScanStatus& st = scan.status;
    // Success is tested first: a scan that finished its work before noticing a cancel counts as
    // done, not cancelled.
    if (err) {
      state = std::string(kScanDone);
    } else if (scan.cancelRequested || lifetime()->Done()) {
      // A stop asked for wins over a time limit that ran out meanwhile.
      state = std::string(kScanCancelled);
      st.Error = "cancelled";
      err = platform::Fail(platform::Wrap("scan cancelled", platform::Error(platform::ErrCanceled)));
    } else if (platform::Is(err.error(), platform::ErrDeadlineExceeded)) {
      state = std::string(kScanError);
      err = platform::Fail(platform::Wrap("scan timed out", err.error()));
      st.Error = err.error().text();
    } else {
      state = std::string(kScanError);
      st.Error = err.error().text();
    }
    st.State = state;
    st.Running = false;
    st.FinishedAt = finished;
  }
  // Both fields must be in place before close(), which hands them over to waiters that take no
  // lock.
  run->result = std::move(result);
  run->err = err;
  if (!err) Log->Warn("floating ip scan did not complete", {Attr("state", state), ErrAttr(err.error())});
  run->close();
  run->ctx->Cancel();
}

// Works in a fixed order: clear if asked, list, cache the pairs, submit the free addresses, record
// the event. The first failure returns at once, and chunks stored or submitted before it are not
// undone here.
Status Orchestrator::doScan(const ContextPtr& ctx, ScanOptions opts, ScanResult& out) {
  if (opts.ClearFirst) {
    if (auto c = ClearQueue(ctx); !c) return platform::Fail(platform::Wrap("clear queue", c.error()));
    updateScan([](orchestrator::ScanStatus& st) { st.State = std::string(kScanListing); });
  }

  // Owned by this task alone: the listing calls the page callback in turn
  // on this thread.
  std::vector<std::string> free;
  // Spans all pages, so an address listed twice is queued and counted as free once.
  std::unordered_set<std::string> seen;
  // Address -> floating IP id; "" once the address was seen with two ids.
  std::unordered_map<std::string, std::string> observed;
  // Taken before the first page is requested, so the time stored with a pair is never later than
  // the moment it was seen.
  const WallTime observedAt = clock().Now();

  auto listed = OS->ListFreeFloatingIPs(
      ctx,
      // 0 or less means the paging rule's default; held within int, so
      // that no configured size wraps around into another.
      static_cast<int>(std::clamp<int64_t>(ScanPageSize, 0, std::numeric_limits<int>::max())), [&](std::vector<openstack::FloatingIP> page) -> Status {
        int64_t newFree = 0;
        for (const auto& f : page) {
          if (!usableForScan(f, FIPScope)) continue;
          if (!opts.DryRun) {
            auto [it, inserted] = observed.try_emplace(f.Address, f.ID);
            // Once cleared, an id stays cleared: with ids a, b, a for one address, b empties the
            // entry, and the third sighting differs from "" and empties it again. Usable entries
            // never have an empty id, so none can match it.
            if (!inserted && it->second != f.ID) it->second.clear();
          }
          // The port test comes first so that an entry with a port does not mark the address as
          // seen; a later entry without one can still add it.
          if (f.PortID.empty() && seen.insert(f.Address).second) {
            free.push_back(f.Address);
            newFree++;
          }
        }
        const auto discovered = static_cast<int64_t>(page.size());
        updateScan([&](orchestrator::ScanStatus& st) {
          st.Pages++;
          st.Discovered += discovered;
          st.Free += newFree;
        });
        // Stops the listing after this page once the scan is cancelled or
        // out of time.
        return ctx->Check();
      });
  if (!listed.status) return platform::Fail(platform::Wrap("list floating ips", listed.status.error()));
  const int64_t pages = listed.pages;
  // Replaces the count kept by the page callback with the listing's own total, which the event
  // also reports.
  updateScan([&](orchestrator::ScanStatus& st) { st.Pages = pages; });
  out.Free = static_cast<int64_t>(free.size());
  // Sorting the whole list before it is cut into chunks makes the order hold across chunks and not
  // just inside each.
  sortAddressesAscending(free);

  std::vector<db::FloatingIPMapping> mappings;
  mappings.reserve(observed.size());
  for (const auto& [address, id] : observed) {
    if (!id.empty()) mappings.push_back({address, id});
  }
  // With 1200 mappings the chunks are 0-500, 500-1000 and 1000-1200. An empty list, as in a dry
  // run, makes no store call.
  for (size_t at = 0; at < mappings.size(); at += scanChunkSize) {
    const size_t end = std::min(mappings.size(), at + scanChunkSize);
    std::vector<db::FloatingIPMapping> chunk(mappings.begin() + static_cast<ptrdiff_t>(at),
                                             mappings.begin() + static_cast<ptrdiff_t>(end));
    // A failure here ends the scan before any address has been submitted.
    if (auto s = DB->ConfirmFloatingIPs(ctx, FIPScope, chunk, observedAt); !s) {
      return platform::Fail(platform::Wrap("save scanned floating ips", s.error()));
    }
  }

  // Leaves with only the free count filled in, ahead of the submissions and the event.
  if (opts.DryRun) return platform::OK();

  if (!free.empty()) {
    updateScan([](orchestrator::ScanStatus& st) { st.State = std::string(kScanEnqueuing); });
    const std::string_view kind = opts.ClearFirst ? db::kRunAuto : db::kRunManual;
    for (size_t at = 0; at < free.size(); at += scanChunkSize) {
      // Lets a cancel or the time limit take effect between chunks.
      PLATFORM_RETURN_IF_ERROR(ctx->Check());
      const size_t end = std::min(free.size(), at + scanChunkSize);
      std::vector<std::string> chunk(free.begin() + static_cast<ptrdiff_t>(at),
                                     free.begin() + static_cast<ptrdiff_t>(end));
      auto r = DB->SubmitIPsAs(ctx, chunk, kind);
      if (!r) return platform::Fail(platform::Wrap("submit scanned ips", r.error()));
      appendAll(out.Submit.Added, r->Added);
      appendAll(out.Submit.Requeued, r->Requeued);
      appendAll(out.Submit.Reordered, r->Reordered);
      appendAll(out.Submit.SkippedInProgress, r->SkippedInProgress);
      // Counts are added only after a chunk was accepted, so the status of a scan that fails
      // midway still shows what went in.
      updateScan([&](orchestrator::ScanStatus& st) {
        st.Added += static_cast<int64_t>(r->Added.size());
        st.Requeued += static_cast<int64_t>(r->Requeued.size());
        st.Reordered += static_cast<int64_t>(r->Reordered.size());
        st.SkippedInProgress += static_cast<int64_t>(r->SkippedInProgress.size());
      });
    }
  }

  // Reached with no free addresses too, so such a scan is still recorded, with zero counts for the
  // submissions.
  const auto& s = out.Submit;
  event(ctx, db::kSourceTolvane, "", std::nullopt, db::kEventFIPScan,
        db::FIPScanPayload(out.Free, pages, static_cast<int64_t>(s.Added.size()),
                           static_cast<int64_t>(s.Requeued.size()), static_cast<int64_t>(s.Reordered.size()),
                           static_cast<int64_t>(s.SkippedInProgress.size())));
  return platform::OK();
}

}  // namespace orchestrator
