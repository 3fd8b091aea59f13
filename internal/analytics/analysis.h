// The analysis of one finished check run: Load reads the run from the store,
// Compute streams its checks into per-address aggregates and builds the
// Report. The run lists (List) and the run comparison (compare.h) read the
// aggregates. An Analysis is never changed once Compute returns, so several
// threads may read one at the same time without a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/analytics/labels.h"
#include "internal/analytics/report.h"
#include "internal/db/run_digests.h"
#include "internal/db/runs.h"
#include "internal/db/subnets.h"
#include "internal/platform/context.h"
#include "internal/platform/domain.h"
#include "internal/platform/errors.h"
#include "internal/platform/ip.h"

namespace db {
class DB;
}

namespace analytics {

// The asked-for list does not exist. Errors of this kind read
// `unknown list "<what>"`.
inline constexpr platform::ErrorKind ErrUnknownList{"unknown list"};
platform::Error unknownList(std::string_view what);

// The verdicts that compare and index the transition counts.
inline constexpr std::string_view kVerdictPass = platform::Text(platform::Verdict::Pass);
inline constexpr std::string_view kVerdictPartial = platform::Text(platform::Verdict::Partial);
inline constexpr std::string_view kVerdictFail = platform::Text(platform::Verdict::Fail);
inline constexpr std::string_view kVerdictCancelled = platform::Text(platform::Verdict::Cancelled);

// The per-check step Compute hands to Each.
using CheckStep = std::function<void(const db::RunCheck&)>;
// The per-address step Compute hands to EachDigest.
using DigestStep = std::function<void(const db::RunDigest&)>;

// What Compute works on.
struct Input {
  db::CheckRun Run;
  std::vector<db::RunResult> Results;  // one per address, ascending registry id
  std::vector<db::Subnet> Subnets;
  analytics::SiteNames SiteNames;
  int64_t Rechecked = 0;  // read once Each has returned: Each may set it as it walks
  std::optional<platform::IPPrefix> Subnet;  // masked; the report covers only addresses inside it
  // Calls the step once for every check of the run's result cycles (of the
  // addresses in scope), then returns the store's error, if any.
  std::function<platform::Status(const CheckStep&)> Each;
  // Instead of Each: calls the step with the digest of every address in
  // scope whose result cycle has checks (made for that cycle), then returns
  // the store's error, if any.
  std::function<platform::Status(const DigestStep&)> EachDigest;
};

// An index into Analysis::names: the analysis keeps every text that many
// addresses share (groups, targets, sites, validator ids, classes) once.
using NameID = uint32_t;
// Name 0 is always the empty text.
inline constexpr NameID kEmptyName = 0;

struct TypeStat {
  int64_t n = 0;   // checks seen
  int64_t ok = 0;  // of them successful
  void add(bool success) {
    n++;
    if (success) ok++;
  }
  bool anyFailed() const { return n > 0 && ok < n; }
  bool allFailed() const { return n > 0 && ok == 0; }
};

// One failed ingress check.
struct FailedIngress {
  NameID cls = kEmptyName;
  NameID site = kEmptyName;
  NameID validator = kEmptyName;
  bool late = false;
};

// The aggregate of one address of the run.
struct Addr {
  db::RunResult res;
  platform::IPAddr ip;  // the zero value when the address text does not read
  NameID subnet = kEmptyName;
  NameID subnetLabel = kEmptyName;
  TypeStat egress;
  TypeStat ingress;
  int64_t stored = 0;  // checks seen, whatever their direction
  struct {
    TypeStat st;
    NameID validator = kEmptyName;     // of the last https check seen
    std::vector<NameID> failedTargets;  // normalised target of every failed check, in order seen
  } https;
  struct {
    TypeStat st;
    std::vector<NameID> sites;  // site of every failed check, in order seen
    std::vector<NameID> errs;   // distinct failure reasons
  } ssh;
  std::vector<std::pair<NameID, NameID>> failedTargets;  // distinct (family, target) of failed egress checks
  std::vector<FailedIngress> failedIngress;
  int64_t lateFailed = 0;

  bool cancelled() const { return res.Verdict == kVerdictCancelled; }
  // The expected check count is known and not all of them were stored.
  bool incomplete() const { return res.ExpectedChecks >= 0 && stored < res.ExpectedChecks; }
  bool egressFailed() const { return egress.ok < egress.n; }
  bool ingressFailed() const { return ingress.ok < ingress.n; }
};

// A run list: the addresses behind one figure of the report.
struct RunList {
  std::string Kind;
  std::string Class;  // left out when empty
  std::vector<std::string> Columns;
  std::vector<std::vector<std::string>> Rows;
};
void to_json(nlohmann::ordered_json& j, const RunList& l);

// Where a list's rows go one at a time, so that a large list is never held
// whole: `begin` gets the list's head (every field but the rows), then `row`
// each row in order (its cells valid during the call).
template <typename Head>
struct RowSink {
  std::function<void(const Head& head)> begin;
  std::function<void(std::span<const std::string> cells)> row;
};

// The whole list that `each` (an EachListRow bound to its arguments but the
// sink) hands over: its head with every row in Rows.
template <typename Head, typename Each>
platform::Result<Head> collectList(const Each& each) {
  Head out;
  PLATFORM_RETURN_IF_ERROR(each(RowSink<Head>{[&](const Head& head) { out = head; },
                                              [&](std::span<const std::string> cells) {
                                                out.Rows.emplace_back(cells.begin(), cells.end());
                                              }}));
  return out;
}

class Analysis {
 public:
  const analytics::Report& report() const { return report_; }
  const std::vector<Addr>& addrs() const { return addrs_; }
  const analytics::SiteNames& siteNames() const { return siteNames_; }
  const std::string& name(NameID id) const { return names_[id]; }

  // The non-cancelled addresses in address order (platform::AddressTextLess).
  std::vector<const Addr*> sorted() const;
  // The names ordered by their site slot (siteIndexOf), equal slots keeping
  // their order.
  std::vector<std::string> sortSites(const std::vector<NameID>& sites) const;

  // The list of `kind` (class only for the kind "error"); ErrUnknownList
  // for an unknown kind or the kind "error" without a class.
  platform::Result<RunList> List(std::string_view kind, std::string_view cls) const;
  // The same list into `sink`; on ErrUnknownList nothing reaches it.
  platform::Status EachListRow(std::string_view kind, std::string_view cls, const RowSink<RunList>& sink) const;

 private:
  friend class Builder;
  analytics::Report report_;
  std::vector<Addr> addrs_;  // every result in scope, Results order, cancelled included
  std::vector<uint32_t> sorted_;  // indexes of the non-cancelled addrs_ in address order
  analytics::SiteNames siteNames_;
  std::vector<std::string> names_;
};

// Builds the analysis of the input. The only error is the one Each returns.
platform::Result<Analysis> Compute(const Input& in);

// How many addresses one store walk covers at most: each walk holds the
// store's connection, so the checks are read in chunks of this many results.
inline constexpr size_t kWalkChunk = 500;

// Reads the run from the store and computes its analysis, over the whole
// run or the addresses inside `prefix` (already masked). The first failing
// store call ends it with its error unchanged.
platform::Result<Analysis> Load(const platform::ContextPtr& ctx, db::DB& store, int64_t run_id,
                                const std::optional<platform::IPPrefix>& prefix);

// The host of a URL target without port or brackets; any other target with
// one trailing "/" cut.
std::string normalizeTarget(std::string_view target);

// "%d из %d" of successes and total, or "—" when the total is 0.
std::string okOf(const TypeStat& st);

}  // namespace analytics
