// The console's names of tolvane's admin reply records, the query records the
// pages fill, and the view methods the templates call on them.
//
// The replies are the bodies of internal/wire/admin_bodies.h, read by
// wire::Decode leniently where tolvane may grow: unknown keys are ignored, an
// absent key or a null leaves the field at its zero value (or without a
// value, for the optional fields). A value of the wrong JSON type is an error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/wire/admin_bodies.h"

namespace dashboard {

using platform::Duration;
using platform::WallTime;

// ---- Query records -----------------------------------------------------------

struct ipsQuery {
  std::vector<std::string> States{};
  std::string Q{};
  std::string Result{};
  std::string Order{};
  int64_t Limit = 0;
  int64_t Offset = 0;
};

struct registryQuery {
  std::string Q{};
  std::string LastResult{};
  int64_t Run = 0;
  std::string Subnet{};
  std::string Direction{};
  std::string Protocol{};
  int64_t Limit = 0;
  int64_t Offset = 0;
};

struct compareFilter {
  std::string Indicator{};
  std::string From{};
  std::string To{};
};

// ---- Reply records -------------------------------------------------------------
//
// tolvane's bodies (internal/wire/admin_bodies.h), with the view methods of
// the pages on the few that have them.

using ipQueueItem = wire::admin::QueueItem;
using check = wire::admin::Check;
using event = wire::admin::Event;

// ---- Queue and scans ---------------------------------------------------------

using statusResponse = wire::admin::Status;
using ipsPage = wire::admin::IPsPage;
using ipDetailResponse = wire::admin::IPDetail;
using submitIPsResponse = wire::admin::SubmitResult;
using deleteIPsResponse = wire::admin::DeleteIPsResult;
using clearQueueResponse = wire::admin::ClearQueueResult;

struct scanStatusDTO : wire::admin::ScanStatus {
  std::string StateLabel() const;
  std::string PillClass() const;
  bool Finished() const;
  int64_t Handled() const;
  bool Indeterminate() const;
  // The scan's running time up to `now` (or up to its end once finished);
  // empty without a start time.
  std::string Elapsed(WallTime now) const;
};

// ---- Registry ----------------------------------------------------------------

using typeStat = wire::admin::TypeStat;
using levelResult = wire::admin::LevelResult;
// The result class of a family's or a direction's checks: "none", "ok",
// "fail" or "partial".
std::string resultClass(const typeStat& t);
std::string resultClass(const levelResult& l);

using registryItem = wire::admin::RegistryItem;
using registryPage = wire::admin::RegistryPage;
using breakdownRow = wire::admin::BreakdownRow;
// A class, not an alias: the registry page has a function of this name.
struct registryBreakdown : wire::admin::RegistryBreakdown {};
using registryCycle = wire::admin::RegistryCycle;
using registryHistoryResponse = wire::admin::RegistryHistory;

// ---- Analytics ---------------------------------------------------------------

using analyticsRun = wire::admin::AnalyticsRun;

// ---- Configuration -----------------------------------------------------------

using validatorDTO = wire::admin::ValidatorConfig;
using siteDTO = wire::admin::SiteConfig;
using targetGroupDTO = wire::admin::TargetGroup;
using checkTypeDTO = wire::admin::CheckTypeConfig;
using orchestratorSettingsDTO = wire::admin::OrchestratorSettings;

struct inboundChecksDTO : wire::admin::InboundChecks {
  std::string TLSMode() const;
};

struct autoCycleDTO : wire::admin::AutoCycle {
  std::string IntervalMinutes() const;
  std::string MaxRunMinutes() const;
  std::string PhaseLabel() const;
  std::string OutcomeLabel() const;
  std::string OutcomePillClass() const;
};

using subnetEntry = wire::admin::Subnet;
using subnetList = wire::admin::SubnetList;

// ---- Diagnostics -------------------------------------------------------------

using diagnosticDTO = wire::admin::DiagnosticHold;
using diagnosticResult = wire::admin::DiagnosticResult;

struct diagnosticOperation : wire::admin::DiagnosticOperation {
  // Filled by the diagnostics page, never read from a reply.
  bool Poll = false;
  bool Immediate = false;
  std::string Message{};
  std::string RetryID{};
  std::string NextKey{};
};

// One address to put on (or start an operation for) diagnostics; an empty
// validator lets tolvane choose.
using diagnosticAttachItem = wire::admin::DiagnosticItem;

// ---- Shared formats ----------------------------------------------------------

// "%d ч %02d мин", "%d мин %02d с" or "%d с" of a span rounded to whole
// seconds (halves away from zero); a negative span counts as 0.
std::string fmtDuration(Duration d);

// Seconds as minutes in the shortest plain decimal form that reads back the
// same: 300 gives "5", 90 gives "1.5".
std::string secondsToMinutes(int64_t seconds);

}  // namespace dashboard
