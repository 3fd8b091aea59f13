// The registry list page: its filter, run and subnet selects, the chart of
// successful checks per target or site, and the chart's list routes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dashboard/client.h"
#include "internal/dashboard/dto.h"
#include "internal/dashboard/paging.h"
#include "internal/htmltmpl/value.h"
#include "internal/platform/domain.h"
#include "internal/platform/errors.h"
#include "internal/platform/http_server.h"
#include "internal/platform/url.h"

namespace dashboard {

inline constexpr std::array<std::string_view, 2> kRegistryDirections = {"egress", "ingress"};
inline constexpr std::array<std::string_view, 5> kRegistryProtocols = {"icmp", "tcp", "ssh", "https", "tls"};
inline constexpr std::array<std::string_view, 4> kRegistryResults = platform::kVerdictTexts;

// One option of a run select (the registry, analytics and comparison pages).
struct runOption {
  int64_t ID = 0;
  std::string Label;
  bool Disabled = false;
  bool Selected = false;
};

// One option of a subnet select.
struct subnetOption {
  std::string CIDR;  // the value sent back
  std::string Text;  // what the option shows
  bool Selected = false;
};

struct breakdownRowView {
  std::string Key;
  std::string Label;
  std::string Width;  // percent, one decimal, decimal point
  std::string Text;
  std::string Tip;
};

// The chart of successful checks per egress target or ingress site.
struct breakdownView {
  std::string Title;
  std::string Scope;
  std::string Slice;
  std::string QS;    // the page's filter, encoded, for the list links
  std::string Hint;  // set instead of a chart while direction or protocol is missing
  std::string Err;   // set when the chart data could not be read
  int64_t Addresses = 0;
  std::vector<breakdownRowView> Rows;
};

// Run, subnet, direction and protocol of `q`; values that do not validate
// are left empty (run 0), so they never reach tolvane.
registryQuery parseSliceFilter(const platform::Values& q);
// parseSliceFilter plus the trimmed `q` and the `status` result filter.
registryQuery parseRegistryQuery(const platform::Values& q);

// The run select: tolvane's order, finalized runs without addresses left out
// unless chosen, a chosen run tolvane does not list appended as "Запуск N".
std::vector<runOption> registryRunOptions(const std::vector<analyticsRun>& runs, int64_t chosen);
// The subnet select: one option per configured subnet, and a chosen subnet
// that is not configured appended with " (нет в списке)".
std::vector<subnetOption> registrySubnetOptions(const std::vector<subnetEntry>& subnets, std::string_view chosen);

// "66,7" for 2 of 3, "100" for 3 of 3, "0" when `whole` is 0.
std::string pct1(int64_t part, int64_t whole);

// The page parameters under the console's keys (q, status, run > 0, subnet,
// direction, protocol), each only when set: the pager links and the chart's
// list links carry them.
platform::QueryValues registryPageParams(const registryQuery& f);

// The chart for filter `f`: none without direction and protocol, a hint with
// only one of them, else the rows of tolvane's breakdown (or its error).
std::optional<breakdownView> registryBreakdown(const Client& ca, const platform::ContextPtr& ctx,
                                               const platform::QueryValues& pageParams, const registryQuery& f);

// What the registry page shows; the record of the template registry_page
// apart from the page head.
struct registryPageData {
  std::vector<registryItem> Items;
  std::string Query;
  std::string StatusFilter;
  int64_t Run = 0;
  std::string Subnet;
  std::string Direction;
  std::string Protocol;
  bool Scoped = false;
  std::vector<runOption> Runs;
  std::vector<subnetOption> SubnetOptions;
  std::optional<breakdownView> Breakdown;
  std::string AnalyticsURL;
  int64_t Page = 1;
  int64_t PerPage = kDefaultPerPage;
  int64_t Total = 0;
  PagerData Pager;
  // The failures the banner reports, in the order they are to be weighed.
  std::vector<platform::Error> Errs;
};

// Reads the registry page for request `r` (query keys q, status, run, subnet,
// direction, protocol, per_page, page). An htmx refresh that is not a
// history restore skips the run and subnet calls.
registryPageData loadRegistryPage(const Client& ca, const platform::Request& r);

// The page record's fields below PageData, for the templates.
htmltmpl::Record registryPageRecord(const registryPageData& d);

// The list and CSV routes behind a chart row.
void serveRegistryBreakdownList(const Client& ca, platform::ResponseWriter& w, const platform::Request& r);
void serveRegistryBreakdownCSV(const Client& ca, platform::ResponseWriter& w, const platform::Request& r);

// Template values of the shared select records.
htmltmpl::Value toValue(const runOption& o);
htmltmpl::Value toValue(const subnetOption& o);
htmltmpl::Value toValue(const breakdownView& b);

}  // namespace dashboard
