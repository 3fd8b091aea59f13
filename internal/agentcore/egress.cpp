// The egress run: the assignment's checks made from this machine, their
// results posted in batches while the run goes on, a traceroute towards
// every HTTPS target that failed, and the completion of the address.
#include <algorithm>
#include <climits>
#include <iterator>
#include <thread>
#include <vector>

#include "internal/agentcore/agent.h"
#include "internal/agentcore/internal.h"
#include "internal/checkrunner/traceroute.h"
#include "internal/platform/json.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"
#include "internal/platform/tick_wait.h"
#include "internal/platform/timetext.h"

namespace agentcore {

using platform::Attr;
using platform::ContextPtr;
using platform::ErrAttr;

namespace {

// Used when the configured flush period is zero or negative.
constexpr platform::Duration kDefaultFlushPeriod = std::chrono::seconds(5);

// Holds a 64-bit setting to the range of int instead of letting it wrap: with a 32-bit int,
// 3000000000 becomes 2147483647.
int clampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

wire::EgressResult resultOf(const Assignment& a, const checkrunner::Result& r, const std::string& target) {
  return {a.IPID,      wire::KnownAttempt(a.Attempt), r.CheckType, target, r.Success, r.LatencyMS,
          r.Detail, platform::FormatTimeText(r.CheckedAt)};
}

}  // namespace

std::string egressHost(std::string_view target) {
  constexpr std::string_view kHTTPS = "https://";
  constexpr std::string_view kHTTP = "http://";
  if (target.starts_with(kHTTPS) && target.size() > kHTTPS.size()) {
    target.remove_prefix(kHTTPS.size());
  } else if (target.starts_with(kHTTP) && target.size() > kHTTP.size()) {
    target.remove_prefix(kHTTP.size());
  }
  return std::string(target.substr(0, target.find_first_of("/:")));
}

// The reports of one run not posted yet: results from the check loop and
// traceroute events whose post failed, to be tried again. The flusher and
// the final step take them whole.
struct Agent::Batch {
  // Guards both lists against the check loop, the traceroute threads and the flusher, which all
  // use the batch at once.
  platform::Mutex mu;
  std::vector<wire::EgressResult> items GUARDED_BY(mu);
  std::vector<wire::AgentEvent> events GUARDED_BY(mu);

  void add(wire::EgressResult result) {
    platform::MutexLock lk(mu);
    items.push_back(std::move(result));
  }
  void addEvent(wire::AgentEvent body) {
    platform::MutexLock lk(mu);
    events.push_back(std::move(body));
  }
  Unsent take(const Assignment& a) {
    platform::MutexLock lk(mu);
    // Both lists are emptied under one lock, so a report is either in the batch or with the taker,
    // never in both. The last field is the completion flag; it starts false, so a periodic flush
    // cannot complete the address early.
    return Unsent{a.IPID, a.Attempt, std::exchange(items, {}), std::exchange(events, {}), false};
  }
  // What a flush could not post goes back in front of what came meanwhile.
  void putBack(Unsent failed) {
    platform::MutexLock lk(mu);
    // Keeps the order of the checks: with r1 and r2 put back while r3 was added, the batch reads
    // r1, r2, r3.
    items.insert(items.begin(), std::make_move_iterator(failed.results.begin()),
                 std::make_move_iterator(failed.results.end()));
    events.insert(events.begin(), std::make_move_iterator(failed.events.begin()),
                  std::make_move_iterator(failed.events.end()));
  }
};

// Returns an empty function for an unknown type, which the caller logs and skips. HTTPS gets the
// target whole, while ICMP and SSH get only its host.
checkrunner::CheckFunc Agent::buildCheck(const std::string& type, const std::string& target) {
  const config::AgentChecks& c = cfg_.Checks;
  if (type == "https") {
    return checkrunner::HTTPSWithRetry(target, secondsOf(c.HTTPSTimeoutSeconds), clampInt(c.HTTPSAttempts),
                                       secondsOf(c.HTTPSRetryDelaySeconds), opts_.checks);
  }
  if (type == "icmp") {
    return checkrunner::ICMPEcho(egressHost(target), clampInt(c.ICMPCount), secondsOf(c.ICMPTimeoutSeconds),
                                 opts_.checks);
  }
  if (type == "ssh") return checkrunner::SSHBanner(egressHost(target), secondsOf(c.SSH.TimeoutSeconds), opts_.checks);
  return nullptr;
}

// Runs the checks one after another on the calling thread while the flusher posts what has
// gathered. Returns only after both the flusher and the traceroutes have ended and the final post
// has succeeded, run out of tries or been cut short.
void Agent::runChecks(const ContextPtr& ctx, const Assignment& a) {
  const config::AgentChecks& c = cfg_.Checks;
  Batch batch;
  // The flusher stops through its own flag, never by ending a context: a
  // post in flight goes on to its end, and the run waits for it.
  platform::TickWait flushTick(ctx->clock(),
                               c.ResultsFlushSeconds > 0 ? secondsOf(c.ResultsFlushSeconds) : kDefaultFlushPeriod);
  std::thread flusher([&] {
    while (flushTick.Wait(ctx)) {
      Unsent due = batch.take(a);
      // sendUnsent removes what it has dealt with from due, so only the remainder goes back and
      // nothing already posted is sent twice.
      if (!sendUnsent(ctx, due)) batch.putBack(std::move(due));
    }
  });

  std::vector<std::thread> traces;
  for (const CheckConfig& entry : a.Checks) {
    for (const std::string& target : entry.Targets) {
      if (entry.Type == "ssh" && !c.SSH.Enabled) continue;
      checkrunner::CheckFunc check = buildCheck(entry.Type, target);
      if (!check) {
        log_->Warn("unknown check type", {Attr("type", entry.Type)});
        continue;
      }
      const checkrunner::Result r = check(ctx);
      batch.add(resultOf(a, r, target));
      if (entry.Type == "https" && !r.Success && c.Traceroute.IsEnabled()) {
        // A trace gets its own thread so that it does not hold up the next check. It uses the
        // batch and the assignment by reference, which is sound only because every trace is joined
        // before this method returns.
        traces.emplace_back([this, ctx, &batch, &a, target] { runTraceroute(ctx, batch, a, target); });
      }
    }
  }
  // The order matters: traces may still add events, and the flusher may still put reports back.
  // Taking the rest before both have ended would lose those reports.
  for (std::thread& t : traces) t.join();
  flushTick.Stop();
  flusher.join();

  Unsent rest = batch.take(a);
  rest.complete = true;
  // The first try is immediate and each configured wait allows one more, so waits of 1 ms and 2 ms
  // give three tries. A context that is done ends the loop early.
  for (size_t tries = 0; !sendUnsent(ctx, rest); tries++) {
    if (tries >= opts_.final_post_waits.size() || ctx->Done()) break;
    if (!platform::Sleep(ctx, opts_.final_post_waits[tries])) break;
  }
  // The address counts as handled even if reports are left over; those are kept in unsent_ and do
  // not cause the checks to be repeated here.
  lastHandledIPID_ = a.IPID;
  lastHandledAttempt_ = a.Attempt;
  if (!rest.empty()) {
    log_->Warn("reports kept for the next polls", {Attr("ip_id", a.IPID), Attr("results", rest.results.size()),
                                                   Attr("events", rest.events.size())});
    unsent_ = std::move(rest);
  }
}

// Posts results, then events, then the completion, and stops at the first post that should be
// retried. The completion therefore never overtakes the reports it closes. Any outcome other than
// Retry settles an item, so a refused report is not sent again. On false, u holds exactly what is
// still to be sent.
bool Agent::sendUnsent(const ContextPtr& ctx, Unsent& u) {
  if (!u.results.empty()) {
    if (postResults(ctx, u.results) == PostOutcome::Retry) return false;
    u.results.clear();
  }
  while (!u.events.empty()) {
    if (sendEvent(ctx, u.events.front()) == PostOutcome::Retry) return false;
    // Erased one at a time, so a retry resumes at the event that failed.
    u.events.erase(u.events.begin());
  }
  if (u.complete) {
    if (postComplete(ctx, u.ipID, u.attempt) == PostOutcome::Retry) return false;
    u.complete = false;
  }
  return true;
}

// Gives up the kept reports but records their counts in dropped_, so that sendDroppedReports can
// tell tolvane how much was lost.
void Agent::dropUnsent() {
  if (!unsent_) return;
  const Unsent& u = *unsent_;
  log_->Warn("kept reports dropped", {Attr("ip_id", u.ipID), Attr("attempt", u.attempt),
                                      Attr("results", u.results.size()), Attr("events", u.events.size()),
                                      Attr("complete", u.complete)});
  dropped_.Add(u.ipID, u.attempt, static_cast<int64_t>(u.results.size()), static_cast<int64_t>(u.events.size()),
               u.complete);
  unsent_.reset();
}

void Agent::sendDroppedReports(const ContextPtr& ctx) {
  if (dropped_.empty()) return;
  // Goes over the results route with an empty result list. The record is cleared unless the post
  // should be retried, in which case a later call sends it again.
  const wire::EgressResults body{{}, dropped_.Held()};
  if (postWithToken(ctx, "results", wire::Encode(body), "post dropped report") != PostOutcome::Retry) dropped_.Clear();
}

Agent::PostOutcome Agent::postResults(const ContextPtr& ctx, const std::vector<wire::EgressResult>& results) {
  const wire::EgressResults body{results, {}};
  return postWithToken(ctx, "results", wire::Encode(body), "post results", {}, apiclient::LogRefusedResults(log_));
}

Agent::PostOutcome Agent::postComplete(const ContextPtr& ctx, int64_t ip_id, int64_t attempt) {
  const wire::AgentCompletion body{ip_id, wire::KnownAttempt(attempt)};
  return postWithToken(ctx, "complete", wire::Encode(body), "post complete");
}

// Runs on its own thread during runChecks. Posts its event directly and does not wait for the next
// flush.
void Agent::runTraceroute(const ContextPtr& ctx, Batch& batch, const Assignment& a, const std::string& target) {
  const config::TracerouteCfg& c = cfg_.Checks.Traceroute;
  log_->Info("traceroute start", {Attr("target", target)});
  checkrunner::TraceConfig tc;
  tc.Timeout = secondsOf(c.TimeoutSeconds);
  tc.MaxHops = clampInt(c.MaxHops);
  tc.PollInterval = secondsOf(c.PollIntervalSeconds);
  tc.Program = opts_.traceroute_program;
  tc.Resolver = opts_.checks.resolver;
  const checkrunner::TraceResult tr = checkrunner::Traceroute(ctx, target, tc);
  log_->Info("traceroute finish", {Attr("target", target), Attr("ip", tr.IP), Attr("status", tr.Status),
                                   Attr("duration_ms", tr.DurationMS)});
  // The ordered type writes keys in the order they are assigned, so moving these lines changes the
  // payload's bytes.
  nlohmann::ordered_json payload;
  payload["target"] = tr.Target;
  payload["host"] = tr.Host;
  payload["ip"] = tr.IP;
  payload["status"] = tr.Status;
  payload["duration_ms"] = tr.DurationMS;
  payload["output"] = tr.Output;
  // The key is present only when there is an error to tell.
  if (!tr.Error.empty()) payload["error"] = tr.Error;
  std::string text;
  // An exception leaving a thread's function would end the whole process, so a payload that cannot
  // be written costs only this one event.
  try {
    text = platform::DumpJSON(payload);
  } catch (const std::exception& e) {
    log_->Error("marshal traceroute event", {Attr("err", e.what())});
    return;
  }
  // A post that may go through later waits in the run's batch: the flusher
  // and the final step try it again.
  wire::AgentEvent body = eventBody(a.IPID, a.Attempt, "traceroute_result", text);
  if (sendEvent(ctx, body) == PostOutcome::Retry) batch.addEvent(std::move(body));
}

}  // namespace agentcore
