/*
 * Pins the words of the verdicts and queue states, the sets the states fall into, and the SQL made
 * from them. Parsing is checked by a round trip through Text, and the lists are compared with
 * literal words as well as with each other, so a renamed word must be changed here too.
 */
#include "internal/platform/domain.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(DomainWordsTest, VerdictsParseTheirOwnTextsAndNothingElse) {
  std::set<std::string_view> seen;
  for (Verdict v : kVerdicts) {
    // insert reports false for a text already seen, so two verdicts sharing a word would fail
    // here; parsing could then return only the first of them.
    EXPECT_TRUE(seen.insert(Text(v)).second) << Text(v);
    EXPECT_EQ(ParseVerdict(Text(v)), v) << Text(v);
  }
  EXPECT_EQ(VerdictTexts(), (std::vector<std::string>{"pass", "partial", "fail", "cancelled"}));
  // kVerdictTexts follows the enum's values and VerdictTexts follows kVerdicts, so equality shows
  // that both have the same order.
  EXPECT_EQ(std::vector<std::string>(kVerdictTexts.begin(), kVerdictTexts.end()), VerdictTexts());
  // Near misses: other case, outer spaces, another spelling, a queue state's word, a word cut
  // short and one with more after it.
  for (std::string_view bad : {"", "Pass", " pass", "pass ", "canceled", "done", "pas", "passed"}) {
    EXPECT_FALSE(ParseVerdict(bad)) << '"' << bad << '"';
    EXPECT_FALSE(IsVerdict(bad)) << '"' << bad << '"';
  }
}

TEST(DomainWordsTest, IPStatesParseTheirOwnTextsAndNothingElse) {
  std::set<std::string_view> seen;
  for (IPState s : kIPStates) {
    EXPECT_TRUE(seen.insert(Text(s)).second) << Text(s);
    EXPECT_EQ(ParseIPState(Text(s)), s) << Text(s);
  }
  EXPECT_EQ(IPStateTexts(), (std::vector<std::string>{"queued", "assigning_fip", "awaiting_self_check", "checking",
                                                      "aggregating", "done", "failed", "occupied"}));
  // "active" is the name of a set, not of a state, and "cancelled" is a verdict only.
  for (std::string_view bad : {"", "Queued", "queued ", "active", "assigning", "cancelled"}) {
    EXPECT_FALSE(ParseIPState(bad)) << '"' << bad << '"';
  }
}

// Every state is exactly one of queued, active or terminal; the completed
// states are the terminal ones that carry a verdict.
TEST(DomainWordsTest, StateSetsSplitTheLifeOfARow) {
  for (IPState s : kIPStates) {
    const bool active = IsActiveIPStateText(Text(s)), terminal = IsTerminalIPStateText(Text(s));
    // Each term is 0 or 1, so a sum of 0 means a state in no group and 2 means a state in two.
    EXPECT_EQ(int(s == IPState::Queued) + int(active) + int(terminal), 1) << Text(s);
  }
  EXPECT_EQ(ActiveIPStateTexts(), (std::vector<std::string>{"assigning_fip", "awaiting_self_check", "checking",
                                                            "aggregating"}));
  EXPECT_EQ(CompletedIPStateTexts(), (std::vector<std::string>{"done", "failed"}));
  for (const std::string& s : CompletedIPStateTexts()) EXPECT_TRUE(IsTerminalIPStateText(s)) << s;
  EXPECT_FALSE(IsActiveIPStateText("active"));
}

// The SQL lists are made from the enums' texts, in their order.
TEST(DomainWordsTest, SQLListsAreTheEnumsTexts) {
  // Builds the list separately from writeSQLList, so the two can disagree: for a and b it makes
  // "('a'" and then adds ", 'b'" and ")".
  auto listOf = [](const std::vector<std::string>& texts) {
    std::string out = "(";
    for (size_t i = 0; i < texts.size(); i++) out += (i ? ", '" : "'") + texts[i] + "'";
    return out + ")";
  };
  EXPECT_EQ(kActiveIPStatesSQL, listOf(ActiveIPStateTexts()));
  EXPECT_EQ(kActiveIPStatesSQL, "('assigning_fip', 'awaiting_self_check', 'checking', 'aggregating')");
  EXPECT_EQ(kTerminalIPStatesSQL, "('done', 'failed', 'occupied')");
  EXPECT_EQ(SQLList(kVerdicts), listOf(VerdictTexts()));
  // Checked while compiling, which also proves that the list is a constant expression.
  static_assert(kSQLListOf<kCompletedIPStates> == "('done', 'failed')");
}

// The rule in C++ and as SQL give the same verdict for every count of checks.
TEST(DomainWordsTest, VerdictRuleAndItsSQLAgree) {
  struct Case {
    int64_t ok, total;
    Verdict want;
  };
  // 0 of 0 meets both conditions, ok = 0 and ok = total; the zero test comes first, so the verdict
  // is fail.
  for (const Case& c : {Case{0, 1, Verdict::Fail}, Case{0, 5, Verdict::Fail}, Case{1, 1, Verdict::Pass},
                        Case{5, 5, Verdict::Pass}, Case{1, 5, Verdict::Partial}, Case{4, 5, Verdict::Partial},
                        Case{0, 0, Verdict::Fail}}) {
    EXPECT_EQ(VerdictFor(c.ok, c.total), c.want) << c.ok << "/" << c.total;
  }
  EXPECT_EQ(VerdictWhenSQL("k", "n"), "WHEN k = 0 THEN 'fail' WHEN k = n THEN 'pass' ELSE 'partial'");
}

}  // namespace
}  // namespace platform
