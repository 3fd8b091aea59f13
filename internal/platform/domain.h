// The words of the queue that every layer speaks: the verdicts of an address
// and the states of a queue row, with their texts, their parsing and the SQL
// lists made from them. The store, the API and the console all take them
// from here, so that a word added or renamed changes everywhere at once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// ---- Verdicts ----------------------------------------------------------------

// The overall result of an address: the three verdicts of its checks, and
// cancelled for a row ended by an operator before it had one.
enum class Verdict { Pass, Partial, Fail, Cancelled };

// Every result, in the order the API and the console list them.
inline constexpr std::array<Verdict, 4> kVerdicts = {Verdict::Pass, Verdict::Partial, Verdict::Fail,
                                                     Verdict::Cancelled};

// The texts of the results, indexed by their enum value.
inline constexpr std::array<std::string_view, 4> kVerdictTexts = {"pass", "partial", "fail", "cancelled"};

// "pass", "partial", "fail" or "cancelled".
constexpr std::string_view Text(Verdict v) { return kVerdictTexts.at(static_cast<size_t>(v)); }

// The result the text names exactly (same case, no trimming), nullopt for
// any other text, the empty one included.
std::optional<Verdict> ParseVerdict(std::string_view s);

// Whether the text names a result exactly.
inline bool IsVerdict(std::string_view s) { return ParseVerdict(s).has_value(); }

// The texts of kVerdicts, in its order.
const std::vector<std::string>& VerdictTexts();

// The verdict of `total` checks of which `ok` (at most `total`) succeeded:
// fail when none did, pass when all did, partial between. A check that was
// expected and never came counts in `total` and not in `ok`. Cancelled never
// comes from here.
constexpr Verdict VerdictFor(int64_t ok, int64_t total) {
  if (ok == 0) return Verdict::Fail;
  if (ok == total) return Verdict::Pass;
  return Verdict::Partial;
}

// The same rule as an SQL CASE's branches over two integer expressions,
// "WHEN ok = 0 THEN 'fail' WHEN ok = total THEN 'pass' ELSE 'partial'",
// for the caller to wrap in CASE ... END.
std::string VerdictWhenSQL(std::string_view ok, std::string_view total);

// ---- Queue states --------------------------------------------------------------

// The states of a queue row, in the order of its life.
enum class IPState { Queued, AssigningFIP, AwaitingSelfCheck, Checking, Aggregating, Done, Failed, Occupied };

inline constexpr std::array<IPState, 8> kIPStates = {
    IPState::Queued,      IPState::AssigningFIP, IPState::AwaitingSelfCheck, IPState::Checking,
    IPState::Aggregating, IPState::Done,         IPState::Failed,            IPState::Occupied};

// The states of a row at work on a validator, between queued and the end.
inline constexpr std::array<IPState, 4> kActiveIPStates = {IPState::AssigningFIP, IPState::AwaitingSelfCheck,
                                                           IPState::Checking, IPState::Aggregating};

// The states that end a row's work.
inline constexpr std::array<IPState, 3> kTerminalIPStates = {IPState::Done, IPState::Failed, IPState::Occupied};

// The states of a row that ended with a verdict.
inline constexpr std::array<IPState, 2> kCompletedIPStates = {IPState::Done, IPState::Failed};

// The texts of the states, indexed by their enum value.
inline constexpr std::array<std::string_view, 8> kIPStateTexts = {
    "queued", "assigning_fip", "awaiting_self_check", "checking", "aggregating", "done", "failed", "occupied"};

constexpr std::string_view Text(IPState s) { return kIPStateTexts.at(static_cast<size_t>(s)); }

// The state the text names exactly (same case, no trimming), or nullopt.
std::optional<IPState> ParseIPState(std::string_view s);

// Whether the text names one of kActiveIPStates / kTerminalIPStates.
bool IsActiveIPStateText(std::string_view s);
bool IsTerminalIPStateText(std::string_view s);

// The texts of kIPStates, kActiveIPStates and kCompletedIPStates, in order.
const std::vector<std::string>& IPStateTexts();
const std::vector<std::string>& ActiveIPStateTexts();
const std::vector<std::string>& CompletedIPStateTexts();

// ---- SQL lists -----------------------------------------------------------------

namespace domain_internal {

// Hands the pieces of the SQL list of `set` to put, in order.
template <typename E, size_t N, typename Put>
constexpr void writeSQLList(const std::array<E, N>& set, Put put) {
  put("(");
  for (size_t i = 0; i < N; i++) {
    if (i > 0) put(", ");
    put("'");
    put(Text(set[i]));
    put("'");
  }
  put(")");
}

}  // namespace domain_internal

// The texts of `set` as a parenthesised SQL list for IN (...): "('a', 'b')".
// The texts are this file's own words, none with a quote in it.
template <typename E, size_t N>
std::string SQLList(const std::array<E, N>& set) {
  std::string out;
  domain_internal::writeSQLList(set, [&](std::string_view piece) { out += piece; });
  return out;
}

namespace domain_internal {

// The SQL list of Set kept in static storage, made by the compiler (without a
// std::string, which not every compiler can make at compile time).
template <const auto& Set>
inline constexpr auto kSQLListChars = [] {
  constexpr size_t size = [] {
    size_t n = 0;
    writeSQLList(Set, [&](std::string_view piece) { n += piece.size(); });
    return n;
  }();
  std::array<char, size> out{};
  size_t at = 0;
  writeSQLList(Set, [&](std::string_view piece) {
    for (char c : piece) out[at++] = c;
  });
  return out;
}();

}  // namespace domain_internal

// SQLList of a set of this file, as a constant.
template <const auto& Set>
inline constexpr std::string_view kSQLListOf{domain_internal::kSQLListChars<Set>.data(),
                                             domain_internal::kSQLListChars<Set>.size()};

// "('assigning_fip', 'awaiting_self_check', 'checking', 'aggregating')".
inline constexpr std::string_view kActiveIPStatesSQL = kSQLListOf<kActiveIPStates>;
// "('done', 'failed', 'occupied')".
inline constexpr std::string_view kTerminalIPStatesSQL = kSQLListOf<kTerminalIPStates>;

}  // namespace platform
