// The classification of check rows as SQLite reads it: the SQL forms of the
// direction, family and key (and the registry filters made from them) must
// give what the C++ forms give, for the spellings tolvane writes and for any
// other a reporter may send.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/db/check_class.h"
#include "internal/db/internal.h"
#include "internal/db/testutil.h"
#include "internal/platform/quote.h"

namespace db {
namespace {

using namespace std::string_literals;

struct Case {
  std::string source, type, target;
  std::string level, family;  // what the rule says
};

// The written spellings first, then the odd ones: letter case, a missing or
// leading hyphen, empty texts, nothing after the prefix, SQL wildcards,
// characters beyond ASCII (never folded), a NUL and bytes that are no UTF-8.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"egress", "https", "https://a.example/", "egress", "https"},
      {"egress", "icmp", "198.51.100.1", "egress", "icmp"},
      {"egress", "ssh", "198.51.100.2:22", "egress", "ssh"},
      {InboundSource(1), "tcp-22", "", "ingress", "tcp"},
      {InboundSource(12), "tls-443", "x", "ingress", "tls"},
      {InboundSource(3), "icmp", "", "ingress", "icmp"},
      {"Inbound-Site-1", "TCP-22", "", "ingress", "tcp"},
      {"INBOUND-SITE-2", "Tls-8443", "", "ingress", "tls"},
      {"inbound-site-", "tcp-", "", "ingress", "tcp"},
      {"inbound-site-x-y", "a-b-c", "", "ingress", "a"},
      {"inbound-site", "icmp", "t", "", "icmp"},
      {"inbound-sitE", "icmp", "t", "", "icmp"},
      {"inbound-site1", "icmp", "t", "", "icmp"},
      {"xinbound-site-1", "icmp", "t", "", "icmp"},
      {" inbound-site-1", "icmp", "t", "", "icmp"},
      {"inbound_site-1", "icmp", "t", "", "icmp"},
      {"inbound%site-1", "icmp", "t", "", "icmp"},
      {"Egress", "https", "t", "", "https"},
      {"EGRESS", "https", "t", "", "https"},
      {"egress ", "https", "t", "", "https"},
      {"egress-1", "https", "t", "", "https"},
      {"relay", "ssh", "t", "", "ssh"},
      {"", "", "", "", ""},
      {"egress", "TCP", "t", "egress", "TCP"},
      {"egress", "Https", "t", "egress", "Https"},
      {"egress", "A-B-C", "t", "egress", "a"},
      {"egress", "-x", "t", "egress", "-x"},
      {"egress", "--", "t", "egress", "--"},
      {"egress", "-TCP-22", "t", "egress", "-TCP-22"},
      {"egress", "tcp_x-1", "t", "egress", "tcp_x"},
      {"egress", "%-1", "t", "egress", "%"},
      {"egress", "ДНС-53", "t", "egress", "ДНС"},
      {"egress", "ÄBC-1", "t", "egress", "Äbc"},
      {"egress", "İCMP-1", "t", "egress", "İcmp"},
      {"egress", "ﬆ-1", "t", "egress", "ﬆ"},
      {"İnbound-site-1", "icmp", "t", "", "icmp"},
      {"inbound-ſite-1", "ſsh-1", "t", "", "ſsh"},
      // An overlong UTF-8 form of "i" and of "t".
      {"\xc1\xa9" "nbound-site-1", "\xc1\xb4" "cp-1", "t", "", "\xc1\xb4" "cp"},
      {"ınbound-site-1", "icmp", "t", "", "icmp"},
      {"ＩＮＢＯＵＮＤ-site-1", "icmp", "t", "", "icmp"},
      {"inbound-site-ä", "tcp-ä", "", "ingress", "tcp"},
      {"inbound-site-\0"s, "TCP\0-1"s, "", "ingress", "tcp\0"s},
      {"egress\0"s, "\0-1"s, "t", "", "\0"s},
      {"inbound-site-\xff", "T\xc3-1", "", "ingress", "t\xc3"},
      {"\x80inbound-site-1", "\xe2\x80-\x80", "t", "", "\xe2\x80"},
  };
  return all;
}

std::string label(const Case& c) { return platform::Quote(c.source) + " " + platform::Quote(c.type); }

class CheckClassTest : public testing::StoreTest {
 protected:
  // The row of a case as a check row `c`.
  static constexpr std::string_view kRow = "(SELECT ?1 AS source, ?2 AS check_type, ?3 AS target) c";

  Args args(const Case& c) { return {c.source, c.type, c.target}; }

  // Reads one row of texts (NULL as "<null>") of `columns` over the case.
  std::vector<std::string> row(const Case& c, const std::vector<std::string>& columns) {
    std::string sql = "SELECT ";
    for (size_t i = 0; i < columns.size(); i++) sql += (i ? ", " : "") + columns[i];
    sql += fmt::format(" FROM {}", kRow);
    std::vector<std::string> out;
    auto s = db_->QueryRow(ctx_, sql, args(c), [&](const Row& r) {
      for (size_t i = 0; i < columns.size(); i++) out.push_back(r.IsNull(i) ? "<null>" : std::string(r.View(i)));
      return platform::OK();
    });
    EXPECT_TRUE(s.has_value()) << sql << ": " << s.error().text();
    return out;
  }
};

TEST_F(CheckClassTest, TheCxxFormsFollowTheRule) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(label(c));
    EXPECT_EQ(CheckLevel(c.source), c.level);
    EXPECT_EQ(CheckFamily(c.type), c.family);
    EXPECT_EQ(CheckKey(c.source, c.target), c.level == kLevelIngress ? c.source : c.target);
  }
  EXPECT_EQ(InboundSource(7), "inbound-site-7");
  EXPECT_EQ(IngressSlotText(InboundSource(7)), "7");
  EXPECT_EQ(IngressSlotText("Inbound-Site-12"), "12");
  EXPECT_EQ(IngressSlotText("inbound-site-"), "");
  EXPECT_EQ(IngressSlotText("relay-3"), "relay-3");
}

TEST_F(CheckClassTest, TheSQLFormsGiveWhatTheCxxFormsGive) {
  const std::vector<std::string> columns = {
      checkLevelSQL("c"),
      checkFamilySQL("c"),
      checkKeySQL("c"),
      fmt::format("({}) + 0", checkIsEgressSQL("c")),
      fmt::format("({}) + 0", checkIsIngressSQL("c")),
      // The stored values are texts, compared as the summary tables are.
      fmt::format("typeof({})", checkFamilySQL("c")),
      fmt::format("typeof({})", checkKeySQL("c")),
  };
  for (const Case& c : cases()) {
    SCOPED_TRACE(label(c));
    const std::string level = CheckLevel(c.source);
    const std::vector<std::string> want = {level,
                                           CheckFamily(c.type),
                                           std::string(CheckKey(c.source, c.target)),
                                           level == kLevelEgress ? "1" : "0",
                                           level == kLevelIngress ? "1" : "0",
                                           "text",
                                           "text"};
    EXPECT_EQ(row(c, columns), want);
    if (!level.empty()) {
      EXPECT_EQ(row(c, {checkKeyColumnSQL("c", level)}),
                std::vector<std::string>{std::string(CheckKey(c.source, c.target))});
    }
  }
}

// Checks stored as any writer may: the summary table of the newest cycle
// counts them under the C++ forms' direction, family and key, whether the
// triggers counted them as they came or the builder counted them afterwards.
TEST_F(CheckClassTest, TheSummaryTablesCountByTheCxxForms) {
  using Counts = std::map<std::vector<std::string>, int64_t>;
  Counts want;
  for (const Case& c : cases()) {
    want[{CheckLevel(c.source), CheckFamily(c.type), std::string(CheckKey(c.source, c.target))}]++;
  }
  auto stored = [&] {
    Counts got;
    auto s = db_->Query(ctx_, "SELECT level, family, key, total FROM stats_latest", {}, [&](const Row& r) {
      got[{std::string(r.View(0)), std::string(r.View(1)), std::string(r.View(2))}] += r.Int(3);
      return platform::OK();
    });
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return got;
  };
  ASSERT_TRUE(db_->RegistryStatsReady());
  Exec("INSERT INTO ip_registry (ip_address, first_seen_at, last_seen_at, next_cycle, created_at, updated_at) "
       "VALUES ('10.0.0.1', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z', 2, '2024-05-01T10:00:00Z', "
       "'2024-05-01T10:00:00Z')");
  for (const Case& c : cases()) {
    Exec("INSERT INTO checks (registry_id, cycle_id, ip_address, attempt_number, validator_id, source, check_type, "
         "target, success, latency_ms, detail, checked_at, created_at, recorded_at) SELECT id, 1, ip_address, 1, "
         "'v1', ?, ?, ?, 1, 5, 'ok', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z' FROM "
         "ip_registry",
         args(c));
  }
  EXPECT_EQ(stored(), want) << "counted by the triggers";

  ASSERT_TRUE(dropRegistryStatsTables(ctx_, *db_).has_value());
  ASSERT_TRUE(ensureRegistryStatsTables(ctx_, *db_).has_value());
  for (bool done = false; !done;) {
    auto step = db_->InTx(ctx_, [&](Tx& tx) { return buildRegistryStatsStep(ctx_, tx, 100); });
    ASSERT_TRUE(step.has_value()) << step.error().text();
    done = *step == BuilderStep::kDone;
  }
  EXPECT_EQ(stored(), want) << "counted by the builder";
}

// The filters' form of the family test gives what the family gives, for the
// families it is for.
TEST_F(CheckClassTest, TheFamilyTestGivesWhatTheFamilyGives) {
  std::vector<std::string> families = RegistryFamilies();
  families.insert(families.end(), {"a", "x1", "t"});
  for (const std::string& family : families) {
    for (char ch : family) ASSERT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) << family;
    for (const Case& c : cases()) {
      SCOPED_TRACE(fmt::format("{} family={}", label(c), family));
      Args a = args(c);
      a.push_back(family);
      EXPECT_EQ(Int(fmt::format("SELECT ({}) + 0 FROM {}", checkFamilyIsSQL("c", "?4"), kRow), a),
                CheckFamily(c.type) == family ? 1 : 0);
    }
  }
}

// The registry filters select a check by its direction and family as the
// C++ forms name them, for every direction and known family.
TEST_F(CheckClassTest, TheRegistryFiltersSelectWhatTheCxxFormsName) {
  std::vector<std::string> levels = {""};
  for (const auto& l : RegistryLevels()) levels.push_back(l);
  std::vector<std::string> families = {""};
  for (const auto& f : RegistryFamilies()) families.push_back(f);
  for (const Case& c : cases()) {
    for (const auto& level : levels) {
      for (const auto& family : families) {
        SCOPED_TRACE(fmt::format("{} level={} family={}", label(c), level, family));
        const registrySlice slice{0, level, family};
        ASSERT_TRUE(slice.validate().has_value());
        const SQLFragment cond = slice.scopeCond();
        Args a = args(c);
        // The filter's own arguments follow the row's three.
        std::string sql = cond.sql;
        size_t at = 0;
        for (size_t i = 0; i < cond.args.size(); i++) {
          at = sql.find('?', at);
          ASSERT_NE(at, std::string::npos);
          const std::string numbered = fmt::format("?{}", 4 + i);
          sql.replace(at, 1, numbered);
          at += numbered.size();
          a.push_back(cond.args[i]);
        }
        const bool want =
            (level.empty() || CheckLevel(c.source) == level) && (family.empty() || CheckFamily(c.type) == family);
        EXPECT_EQ(Int(fmt::format("SELECT ({}) + 0 FROM {}", sql, kRow), a), want ? 1 : 0);
      }
    }
  }
}

}  // namespace
}  // namespace db
