// The queue's words as SQLite reads them: the SQL forms of the verdict rule
// and of the state lists must give what their C++ forms give.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "internal/db/internal.h"
#include "internal/db/testutil.h"
#include "internal/platform/domain.h"

namespace db {
namespace {

class WordsSQLTest : public testing::StoreTest {};

TEST_F(WordsSQLTest, VerdictRuleInSQLMatchesTheCxxRule) {
  const std::string sql = "SELECT CASE " + platform::VerdictWhenSQL("?1", "?2") + " END";
  for (int64_t total = 0; total <= 4; total++) {
    for (int64_t ok = 0; ok <= total; ok++) {
      EXPECT_EQ(Text(sql, {ok, total}), platform::Text(platform::VerdictFor(ok, total))) << ok << "/" << total;
      if (total > 0) {
        EXPECT_EQ(derivedVerdict(total, ok), platform::Text(platform::VerdictFor(ok, total)));
      }
    }
  }
  EXPECT_EQ(derivedVerdict(0, 0), "");
}

TEST_F(WordsSQLTest, StateListsInSQLMatchTheCxxSets) {
  for (platform::IPState s : platform::kIPStates) {
    const std::string text(platform::Text(s));
    EXPECT_EQ(Int(fmt::format("SELECT ? IN {}", activeStatesSQL()), {text}), IsActiveIPState(text) ? 1 : 0) << text;
    EXPECT_EQ(Int(fmt::format("SELECT ? IN {}", kTerminalStatesSQL), {text}), IsTerminalIPState(text) ? 1 : 0)
        << text;
  }
}

}  // namespace
}  // namespace db
