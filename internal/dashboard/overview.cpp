/*
 * Gathers the overview's data and renders it, as a full page or as a fragment. loadOverview starts
 * the calls to tolvane together, then collects them in a fixed order: status and the address lists
 * are required, while auto-cycle, scan and diagnostics leave a gap and a log line when they fail.
 * computeProgress derives the percentage and the time left from the counts and the latest
 * completions, and toValue turns the result into a template record.
 */
#include "internal/dashboard/overview.h"

#include <future>
#include <limits>
#include <system_error>
#include <type_traits>
#include <utility>

#include "internal/dashboard/values.h"
#include "internal/platform/domain.h"
#include "internal/platform/quote.h"

namespace dashboard {

using htmltmpl::ListOf;
using htmltmpl::Record;
using htmltmpl::Value;
using platform::Attr;
using platform::Request;
using platform::ResponseWriter;

namespace {

const std::vector<std::string>& kActiveStates = platform::ActiveIPStateTexts();
const std::vector<std::string>& kCompletedStates = platform::CompletedIPStateTexts();
const std::vector<std::string>& kResults = platform::VerdictTexts();

// Zero stands for a state the reply leaves out, and unlike operator[] the lookup adds no entry.
int64_t countOf(const std::map<std::string, int64_t>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

// `f` running on a thread of its own, or, when no thread can be had, run
// when its result is asked for.
template <typename F>
std::future<std::invoke_result_t<F>> started(F f) {
  try {
    // The launch policy is named because the default one may defer the call, and the calls would
    // then run one after another.
    return std::async(std::launch::async, f);
  } catch (const std::system_error&) {
    // A deferred call runs inside get, on the thread that asks, and does not run at all if get is
    // never reached.
    return std::async(std::launch::deferred, f);
  }
}

bool isResult(const std::string& s) {
  for (const auto& r : kResults) {
    if (s == r) return true;
  }
  return false;
}

}  // namespace

// The completed list must be newest first, as the span is front minus back. If five samples are
// enough, five completions over 8 minutes make four gaps of 2 minutes, so 10 addresses left give
// 20 minutes. ETA stays empty when no estimate can be made.
overviewProgress computeProgress(const statusResponse& status, const std::vector<ipQueueItem>& completed,
                                 bool allowEstimate) {
  overviewProgress p;
  const auto& by = status.IPsByState;
  p.Total = status.TotalIPs;
  p.Done = countOf(by, "done") + countOf(by, "failed") + countOf(by, "occupied");
  for (const auto& s : kActiveStates) p.Active += countOf(by, s);
  p.Queued = countOf(by, "queued");
  // The wide type keeps Done * 100 from overflowing. The division cuts off the fraction: 199 of
  // 200 gives 99, so 100 is not shown early.
  if (p.Total > 0) p.Percent = static_cast<int64_t>(static_cast<__int128>(p.Done) * 100 / p.Total);
  const int64_t remaining = p.Active + p.Queued;
  // With nothing in work the queue is not moving (no validator takes work,
  // say): the pace of earlier completions says nothing about what is left.
  if (!allowEstimate || remaining <= 0 || p.Active <= 0) return p;

  std::vector<WallTime> times;
  for (const auto& it : completed) {
    if (it.AggregatedAt) times.push_back(*it.AggregatedAt);
  }
  // kETAMinSamples has to be at least 1, because front and back below need an element.
  if (times.size() < kETAMinSamples) return p;
  // Times far apart (or a clock gone wild) must not overflow the span or
  // the product; both saturate.
  const __int128 span = static_cast<__int128>(times.front().time_since_epoch().count()) -
                        static_cast<__int128>(times.back().time_since_epoch().count());
  // Equal or reversed times give no pace. A single sample also stops here, before the division by
  // size minus one.
  if (span <= 0) return p;
  const __int128 per = span / static_cast<__int128>(times.size() - 1);
  const __int128 total = per * remaining;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  p.ETA = fmtDuration(Duration(total > kMax ? kMax : static_cast<int64_t>(total)));
  return p;
}

Record toValue(const overviewData& d, WallTime now) {
  auto item = [](const ipQueueItem& it) { return toValue(it); };
  Record r = pageRecord(d.Page);
  r.Add("Status", toValue(d.Status));
  r.Add("ActiveItems", ListOf(d.ActiveItems, item)).Add("ActiveTotal", d.ActiveTotal);
  r.Add("QueuedItems", ListOf(d.QueuedItems, item)).Add("QueuedTotal", d.QueuedTotal);
  r.Add("LastCompleted", ListOf(d.LastCompleted, item)).Add("Breakdown", countsValue(d.Breakdown));
  r.Add("LastN", d.LastN).Add("PollSeconds", d.PollSeconds).Add("Query", d.Query).Add("StatusFilter", d.StatusFilter);
  const overviewProgress& p = d.Progress;
  r.Add("Progress", Record()
                        .Add("Total", p.Total)
                        .Add("Done", p.Done)
                        .Add("Active", p.Active)
                        .Add("Queued", p.Queued)
                        .Add("Percent", p.Percent)
                        .Add("ETA", p.ETA));
  r.Add("AutoCycle", d.AutoCycle ? toValue(*d.AutoCycle) : Value());
  r.Add("Scan", d.Scan ? toValue(*d.Scan, now) : Value());
  r.Add("Diagnostics", d.Diagnostics);
  r.Add("Loaded", d.Loaded);
  return r;
}

std::pair<overviewData, std::optional<platform::Error>> Server::loadOverview(const Request& r) const {
  const auto& ctx = r.Context();
  // A failed load keeps the configured count and interval, so the page still
  // polls and recovers on its own.
  overviewData empty;
  empty.LastN = Cfg.LastCompletedCount < 1 ? kDefaultLastCompleted : Cfg.LastCompletedCount;
  empty.PollSeconds = Cfg.OverviewPollIntervalS;
  auto fail = [&](const platform::Error& e) { return std::make_pair(empty, std::optional<platform::Error>(e)); };

  overviewData d = empty;
  d.Query = std::string(platform::TrimSpace(r.Query().Get("q")));
  const std::string filter = r.Query().Get("status");
  // An unknown status is dropped, so the page loads as if no filter were set.
  if (isResult(filter)) d.StatusFilter = filter;

  // Every call is made at once: the page waits for the slowest, not for the
  // sum. The failures still count in the order the calls are listed.
  const bool lists = d.StatusFilter.empty();
  // The lambdas borrow ctx and d, so Query, StatusFilter and LastN must not change until the
  // results are in. On an early return the futures are destroyed before d, and their destructors
  // wait for calls still running.
  auto status = started([&] { return CA.Status(ctx); });
  auto active = started([&] {
    return lists ? CA.ListIPsPage(ctx, ipsQuery{kActiveStates, d.Query, "", "sequence", kOverviewActiveLimit, 0})
                 : platform::Result<ipsPage>(ipsPage{});
  });
  auto queued = started([&] {
    return lists ? CA.ListIPsPage(ctx, ipsQuery{{"queued"}, d.Query, "", "sequence", kOverviewQueueLimit, 0})
                 : platform::Result<ipsPage>(ipsPage{});
  });
  auto done = started([&] {
    // Newest first is the order computeProgress relies on.
    return CA.ListIPsPage(ctx, ipsQuery{kCompletedStates, d.Query, d.StatusFilter, "aggregated_at_desc", d.LastN, 0});
  });
  auto autoCycle = started([&] { return CA.GetAutoCycle(ctx); });
  auto scan = started([&] { return CA.ScanStatus(ctx); });
  auto diagnostics = started([&] { return CA.ListDiagnostics(ctx); });

  auto st = status.get();
  auto act = active.get();
  auto que = queued.get();
  auto fin = done.get();
  if (!st) return fail(st.error());
  d.Status = std::move(*st);
  // With a status filter neither list is asked for (addresses in work or in
  // the queue have no result yet).
  if (!act) return fail(act.error());
  if (!que) return fail(que.error());
  d.ActiveItems = std::move(act->Items);
  d.ActiveTotal = act->Total;
  d.QueuedItems = std::move(que->Items);
  d.QueuedTotal = que->Total;
  if (!fin) return fail(fin.error());
  d.LastCompleted = std::move(fin->Items);

  // Presetting zero keeps verdicts without completions in the breakdown. A result text outside
  // kResults would add a key of its own.
  for (const auto& res : kResults) d.Breakdown[res] = 0;
  for (const auto& it : d.LastCompleted) d.Breakdown[it.OverallResult]++;

  // Under a filter or a search LastCompleted is just a subset, so its pace would not fit the
  // unfiltered counts in Status; no estimate is made then.
  d.Progress = computeProgress(d.Status, d.LastCompleted, d.StatusFilter.empty() && d.Query.empty());

  // The required data is in at this point, and the failures handled below do not undo it.
  d.Loaded = true;

  if (auto ac = autoCycle.get(); ac) {
    d.AutoCycle = std::move(*ac);
  } else {
    Log->Warn("overview: auto-cycle status unavailable", {platform::ErrAttr(ac.error())});
  }
  if (auto sc = scan.get(); sc) {
    // A scan that is not running is left out, so a Scan that is set means one is in progress.
    if (sc->Running) d.Scan = std::move(*sc);
  } else {
    Log->Warn("overview: scan status unavailable", {platform::ErrAttr(sc.error())});
  }
  if (auto diag = diagnostics.get(); diag) {
    d.Diagnostics = static_cast<int64_t>(diag->size());
  } else {
    Log->Warn("overview: diagnostics list unavailable", {platform::ErrAttr(diag.error())});
  }
  return {std::move(d), std::nullopt};
}

// On failure d still holds the configured count and interval, so the page renders with the error
// in its banner.
void Server::handleOverview(ResponseWriter& w, Request& r) {
  auto [d, err] = loadOverview(r);
  d.Page.ActiveNav = "overview";
  d.Page.Banner = bannerFor(err);
  renderPage(w, r, "overview_page", toValue(d, Clock().Now()));
}

// Loads the same data as the full page, but hands the error to renderFragment instead of putting
// it in a banner.
void Server::handleOverviewFragment(ResponseWriter& w, Request& r) {
  auto [d, err] = loadOverview(r);
  d.Page.ActiveNav = "overview";
  const Value v = toValue(d, Clock().Now());
  renderFragment(w, "overview_tables", v, err);
  std::string out;
  // The statistics are rendered into a string of their own and written after the tables; a
  // template error is logged and does not stop the handler.
  if (auto s = Templates().Execute(out, "overview_stats_oob", v); !s) {
    Log->Error("render overview stats oob", {platform::ErrAttr(s.error())});
  }
  w.Write(out);
}

}  // namespace dashboard
