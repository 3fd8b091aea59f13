// The analytics page of one finished run: choosing the run, embedding
// tolvane's report with the console's meta record for the page script, and
// the run list routes behind its tiles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/dashboard/client.h"
#include "internal/dashboard/dto.h"
#include "internal/dashboard/registry.h"
#include "internal/htmltmpl/value.h"
#include "internal/platform/errors.h"
#include "internal/platform/http_server.h"

namespace dashboard {

// The run shown for the wanted id (0: none wanted) among tolvane's runs
// (newest first): the first finalized run with addresses, of that id when
// one is wanted; with the select's options and the links to the older and
// newer finished runs.
struct analyticsRunChoice {
  std::optional<analyticsRun> Chosen;
  std::vector<runOption> Options;
  std::optional<int64_t> Prev;  // the older finished run
  std::optional<int64_t> Next;  // the newer finished run
  bool AnyFinished = false;     // some run can be picked
};
analyticsRunChoice chooseAnalyticsRun(const std::vector<analyticsRun>& runs, int64_t wanted);

// What the analytics page shows, apart from the page head.
struct analyticsPageData {
  std::vector<runOption> Runs;
  int64_t RunID = 0;
  std::string PrevURL, NextURL, CompareURL;
  std::string Subnet, Direction, Protocol;
  std::vector<subnetOption> SubnetOptions;
  bool Filtered = false;
  std::optional<breakdownView> Breakdown;
  std::string DataJSON;
  bool HasRun = false;
  // Some run is finished, so the note that none is stays away even when the
  // wanted one is not among them or its report failed.
  bool AnyFinished = false;
  // The banner's failure or warning, if any.
  std::optional<platform::Error> Err;
};
analyticsPageData loadAnalyticsPage(const Client& ca, const platform::Request& r);
htmltmpl::Record analyticsPageRecord(const analyticsPageData& d);

}  // namespace dashboard
