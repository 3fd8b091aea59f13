// The comparison of two finished runs, a base run (A) and a target run (B),
// address by address: which addresses are new, left, common, changed; how
// each indicator moved; how verdicts moved. Its lists name the addresses of
// each group with a text that says what changed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/analytics/analysis.h"

namespace analytics {

// The comparison indicators, in bit order of the membership mask.
struct indicator {
  std::string_view key;
  std::string_view name;
  bool (*has)(const Addr&);
};
extern const std::array<indicator, 7> indicators;

// The mask of the indicators that hold for the address (bit i: indicator i).
uint8_t membership(const Addr& a);

// The three verdicts that index the transition counts; -1 for any other.
inline constexpr std::array<std::string_view, 3> verdicts = {kVerdictPass, kVerdictPartial, kVerdictFail};
int verdictIndex(std::string_view verdict);

struct CompareRun {
  RunInfo Run;
  int64_t Addresses = 0;  // the report's non-cancelled addresses
};

struct CompareGroups {
  int64_t New = 0, Left = 0, Common = 0, Changed = 0, Same = 0;
};

struct IndicatorDiff {
  std::string Key;
  std::string Name;
  int64_t Base = 0, Target = 0, Delta = 0, New = 0, Left = 0, Entered = 0, Exited = 0;
};

struct Transitions {
  std::array<std::array<int64_t, 3>, 3> Matrix{};  // row: verdict in A, column: verdict in B
  std::array<int64_t, 3> New{};                     // new addresses by verdict in B
  std::array<int64_t, 3> Left{};                    // left addresses by verdict in A
};

// One address of the comparison; a side is null when the address is not in
// that run (or was cancelled there).
struct cmpRow {
  std::string ip;
  const Addr* a = nullptr;
  const Addr* b = nullptr;
  uint8_t ma = 0;
  uint8_t mb = 0;
  bool common() const { return a != nullptr && b != nullptr; }
  bool changed() const { return common() && ma != mb; }
};

struct CompareFilter {
  std::string Indicator;  // an indicator key, or empty
  std::string From;       // a verdict, or empty
  std::string To;
};

struct CompareList {
  std::string Group;
  std::string Indicator;  // left out when empty
  std::vector<std::string> Columns;
  std::vector<std::vector<std::string>> Rows;
};
void to_json(nlohmann::ordered_json& j, const CompareList& l);

class Comparison {
 public:
  CompareRun Base, Target;
  CompareGroups Groups;
  std::vector<IndicatorDiff> Indicators;
  analytics::Transitions Transitions;
  int64_t CancelledBase = 0, CancelledTarget = 0;

  // The rows in address order.
  const std::vector<cmpRow>& rows() const { return rows_; }

  // The list of a group, narrowed by the filter; ErrUnknownList when the
  // group, indicator or filter is not one that exists.
  platform::Result<CompareList> List(std::string_view group, const CompareFilter& filter) const;
  // The same list into `sink`; on ErrUnknownList nothing reaches it.
  platform::Status EachListRow(std::string_view group, const CompareFilter& f, const RowSink<CompareList>& sink) const;

  // What changed for the address, "без изменений" when its indicators did not.
  std::string changeText(const cmpRow& row) const;

 private:
  friend Comparison Compare(std::shared_ptr<const Analysis> base, std::shared_ptr<const Analysis> target);
  std::vector<cmpRow> rows_;
  std::shared_ptr<const Analysis> base_;    // owns the records behind rows_[i].a
  std::shared_ptr<const Analysis> target_;  // owns the records behind rows_[i].b
};
void to_json(nlohmann::ordered_json& j, const Comparison& c);

// Compares two analyses (both non-null). Never fails. The comparison keeps
// both analyses alive.
Comparison Compare(std::shared_ptr<const Analysis> base, std::shared_ptr<const Analysis> target);

// The names of the indicators in the mask, joined by ", "; "—" when none.
std::string indicatorsCell(uint8_t mask);

}  // namespace analytics
