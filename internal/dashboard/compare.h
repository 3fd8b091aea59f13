// The run comparison page: choosing runs A and B, embedding tolvane's
// comparison for the page script, and the comparison's list routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/dashboard/client.h"
#include "internal/dashboard/dto.h"
#include "internal/dashboard/registry.h"
#include "internal/htmltmpl/value.h"
#include "internal/platform/errors.h"
#include "internal/platform/http_server.h"

namespace dashboard {

// A run id read from a query value: empty text is not set; anything else is
// set, and valid only as a decimal number above 0.
struct runIDParamResult {
  int64_t ID = 0;
  bool Set = false;
  bool Valid = false;
};
runIDParamResult runIDParam(std::string_view text);

// One run in the page's meta record.
struct compareRunMeta {
  int64_t ID = 0;
  std::string Kind;
  std::string Start;
  std::string End;
  std::string Duration;
  std::string Label;
};
compareRunMeta newCompareRunMeta(const analyticsRun& run);

// The pair chosen for the query values `base` and `target`.
struct comparePair {
  // Finished runs (finalized, with addresses), newest first; the selects
  // offer exactly these.
  std::vector<runOption> RunsA, RunsB;
  // Set when the pair can be compared.
  std::optional<analyticsRun> A, B;
  // The warning shown instead of a comparison; empty when there is none.
  std::string Warning;
};
comparePair pickComparePair(const std::vector<analyticsRun>& runs, std::string_view base, std::string_view target);

// What the comparison page shows, apart from the page head.
struct analyticsComparePageData {
  std::vector<runOption> RunsA, RunsB;
  bool HasReport = false;
  std::string DataJSON;
  // The banner's failure or warning, if any.
  std::optional<platform::Error> Err;
};
analyticsComparePageData loadComparePage(const Client& ca, const platform::Request& r);
htmltmpl::Record comparePageRecord(const analyticsComparePageData& d);

// The list and CSV routes of one comparison group (path value "group").
void serveCompareList(const Client& ca, platform::ResponseWriter& w, const platform::Request& r);
void serveCompareCSV(const Client& ca, platform::ResponseWriter& w, const platform::Request& r);

}  // namespace dashboard
