/*
 * Runs BootstrapFromConfig on the store of the shared fixture and reads the seeded tables back as
 * text, to fix when the configuration is written and when what is stored wins. Most sections are
 * written just while their table is empty, but the address list is queued again on a later start,
 * skipping addresses already present. Each test builds a config, runs the bootstrap, then compares
 * rows or the exact error text. Where a restart matters, the test calls Reopen() and then the
 * bootstrap again on the same data.
 */
#include "internal/db/testutil.h"

namespace db {
namespace {

using testing::StoreTest;

// A config that passes the bootstrap as it stands, so a test can change one section and know that
// any refusal comes from that change. Two rules tie the sections together: settle delay plus
// self-check time-out must stay below the lease (10 + 60 = 70 < 180), and the group "web" named by
// "https" must be among the Targets.
config::Tolvane sampleConfig() {
  config::Tolvane c;
  c.Orchestrator.SelfCheckTimeoutSeconds = 60;
  c.Orchestrator.LeaseTTLSeconds = 180;
  c.Orchestrator.FIPSettleSeconds = 10;
  c.Validators = {{"val-a", "port-a"}, {"val-b", "port-b"}};
  c.Sites = {{"site-1", 1}, {"site-2", 2}};
  c.Targets = {{"web", {"https://127.0.0.1/", "https://127.0.0.2/"}}};
  // The missing group list of "icmp" is not the same as an empty one: it is stored as the JSON
  // text null and shows up below as "icmp/0/null".
  c.CheckTypes = {{"https", true, std::vector<std::string>{"web"}}, {"icmp", false, std::nullopt}};
  c.Inbound.Ports = {22, 443};
  c.Inbound.ICMP = true;
  c.IPAddresses = {"127.0.0.10", "127.0.0.11"};
  return c;
}

// Gives the tests one string that stands for the whole seeded state, so that "nothing changed" is
// a single comparison.
class BootstrapTest : public StoreTest {
 protected:
  // Every seeded table as text, to compare two starts.
  std::string Tables() {
    std::string out;
    // One line of output per table, in this order, which the expected text relies on. Times are
    // not selected, so they cannot make two starts differ. The queue is not included either,
    // because it may grow on a later start; tests query it on its own.
    for (const char* sql : {
             "SELECT group_concat(validator_id || '/' || os_port_id || '/' || state, ' ') FROM validators",
             "SELECT group_concat(idx || '/' || site_id, ' ') FROM sites",
             "SELECT group_concat(group_name || '=' || targets, ' ') FROM target_groups",
             "SELECT group_concat(name || '/' || enabled || '/' || target_groups, ' ') FROM check_types",
             "SELECT fip_settle_seconds || '/' || history_retention_cycles || '/' || self_check_max_attempts FROM settings",
             "SELECT ports || '/' || icmp || '/' || tls_checks FROM inbound_checks_settings",
         }) {
      out += Text(sql) + "\n";
    }
    return out;
  }
};

TEST_F(BootstrapTest, FreshDatabaseIsSeededAndASecondStartOnlyQueues) {
  auto cfg = sampleConfig();
  ASSERT_TRUE(db_->BootstrapFromConfig(ctx_, cfg).has_value());
  // In the settings line "10/0/5" only the 10 comes from sampleConfig(); it sets neither the
  // retention nor the attempts, so 0 and 5 are defaults. The unset TLS list is the text null, not
  // an SQL NULL, which would turn the whole concatenated line into NULL.
  EXPECT_EQ(Tables(),
            "val-a/port-a/idle val-b/port-b/idle\n"
            "1/site-1 2/site-2\n"
            "web=[\"https://127.0.0.1/\",\"https://127.0.0.2/\"]\n"
            "https/1/[\"web\"] icmp/0/null\n"
            "10/0/5\n"
            "[22,443]/1/null\n");
  EXPECT_EQ(Text("SELECT group_concat(ip_address || '@' || sequence, ' ') FROM ip_queue"),
            "127.0.0.10@0 127.0.0.11@1");

  // The operator finished one address; the file changed everywhere.
  Exec("UPDATE ip_queue SET state = 'done', overall_result = 'pass' WHERE ip_address = '127.0.0.10'");
  // Taken before the config is changed, so it holds the values of the first start.
  const std::string before = Tables();
  cfg.Validators = {{"val-z", "port-z"}};
  cfg.Sites = {{"site-9", 9}};
  cfg.Targets = {{"other", {"127.0.0.3"}}};
  cfg.CheckTypes = {{"ssh", true, std::nullopt}};
  cfg.Orchestrator.FIPSettleSeconds = 20;
  cfg.Inbound.Ports = {80};
  cfg.IPAddresses = {"127.0.0.10", "127.0.0.11", "127.0.0.12"};
  Reopen();
  ASSERT_TRUE(db_->BootstrapFromConfig(ctx_, cfg).has_value());
  EXPECT_EQ(Tables(), before);
  // The finished address is neither queued again nor renumbered, the waiting one keeps its place,
  // and the new one goes behind both with sequence 2.
  EXPECT_EQ(Text("SELECT group_concat(ip_address || '@' || state || '@' || sequence, ' ') FROM ip_queue"),
            "127.0.0.10@done@0 127.0.0.11@queued@1 127.0.0.12@queued@2");
}

// Only the two times are set here, since even a settle delay of 0 is held against them: 0 + 60 <
// 180.
TEST_F(BootstrapTest, EmptySectionsSeedDefaults) {
  config::Tolvane cfg;
  cfg.Orchestrator.SelfCheckTimeoutSeconds = 60;
  cfg.Orchestrator.LeaseTTLSeconds = 180;
  ASSERT_TRUE(db_->BootstrapFromConfig(ctx_, cfg).has_value());
  // An empty port list is stored as "[]", while the absent TLS list is stored as null.
  EXPECT_EQ(Text("SELECT ports || '/' || icmp || '/' || tls_checks FROM inbound_checks_settings"), "[]/0/null");
  EXPECT_EQ(Int("SELECT fip_settle_seconds FROM settings"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM check_runs"), 0);  // an empty address list opens no run
}

// A settle delay stored under a longer lease (or a shorter self-check
// time-out) is checked again against the file at every start: the lease
// would run out while addresses settle. The refusal names the least lease
// that fits and leaves the stored delay as it was.
TEST_F(BootstrapTest, AStoredSettleDelayThatNoLongerFitsTheLeaseIsRefused) {
  auto cfg = sampleConfig();
  ASSERT_TRUE(db_->BootstrapFromConfig(ctx_, cfg).has_value());
  // Accepted under the lease of the first start: 100 + 60 = 160 < 180. The file still says 10,
  // which would fit every case below, so a refusal can only come from the stored 100.
  ASSERT_TRUE(db_->SetFIPSettleSeconds(ctx_, 100).has_value());
  // The sum must be strictly below the lease, so the least lease is the sum plus one: 100 + 60
  // gives 161 and 100 + 90 gives 191. The last case starts with exactly 161 to check that the
  // advice in the message works.
  struct Case {
    int64_t lease, timeout;
    const char* error;  // empty: starts
  } cases[] = {
      {150, 60,
       "bootstrap settings: the stored fip_settle_seconds (100) + orchestrator.self_check_timeout_seconds (60) must "
       "be < orchestrator.lease_ttl_seconds (150): a lease would run out while an address settles or is "
       "self-checked; start with orchestrator.lease_ttl_seconds of at least 161, then lower the settle delay "
       "through the settings if the lease is to stay as it was: validation failed"},
      {180, 90,
       "bootstrap settings: the stored fip_settle_seconds (100) + orchestrator.self_check_timeout_seconds (90) must "
       "be < orchestrator.lease_ttl_seconds (180): a lease would run out while an address settles or is "
       "self-checked; start with orchestrator.lease_ttl_seconds of at least 191, then lower the settle delay "
       "through the settings if the lease is to stay as it was: validation failed"},
      {161, 60, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("lease {} timeout {}", c.lease, c.timeout));
    cfg.Orchestrator.LeaseTTLSeconds = c.lease;
    cfg.Orchestrator.SelfCheckTimeoutSeconds = c.timeout;
    Reopen();
    auto s = db_->BootstrapFromConfig(ctx_, cfg);
    // An empty text begins with its terminating zero, which marks the case that must start.
    if (*c.error == 0) {
      EXPECT_TRUE(s.has_value()) << s.error().text();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().text(), c.error);
    }
    // Checked after refused and accepted starts alike: neither may replace the stored 100 with the
    // file's 10.
    EXPECT_EQ(Int("SELECT fip_settle_seconds FROM settings"), 100);
  }
}

// The two lists clash on different keys: validators on their id, so "val-a" ends with "port-2",
// and sites on their slot, so slot 1 ends with "site-x" although the site names differ.
TEST_F(BootstrapTest, DuplicateEntriesKeepTheLaterOne) {
  auto cfg = sampleConfig();
  cfg.Validators = {{"val-a", "port-1"}, {"val-a", "port-2"}};
  cfg.Sites = {{"site-1", 1}, {"site-x", 1}};
  ASSERT_TRUE(db_->BootstrapFromConfig(ctx_, cfg).has_value());
  EXPECT_EQ(Text("SELECT group_concat(validator_id || '/' || os_port_id, ' ') FROM validators"), "val-a/port-2");
  EXPECT_EQ(Text("SELECT group_concat(idx || '/' || site_id, ' ') FROM sites"), "1/site-x");
}

TEST_F(BootstrapTest, FailedSectionLeavesItsTableEmptyAndIsSeededNextTime) {
  // spoil breaks one section of a good config and mend repairs that same section; table is where
  // the section is stored. The settle cases cover the limit itself (120 + 60 = 180 is refused, 119
  // + 60 = 179 passes) and INT64_MAX, where a plain addition of 60 would overflow.
  struct Case {
    const char* name;
    void (*spoil)(config::Tolvane&);
    void (*mend)(config::Tolvane&);
    const char* table;
    const char* error;
  } cases[] = {
      {"site slot 0", [](config::Tolvane& c) { c.Sites = {{"s1", 1}, {"s2", 0}}; },
       [](config::Tolvane& c) { c.Sites = {{"s1", 1}, {"s2", 2}}; }, "sites",
       "bootstrap sites: seed site s2: site index must be >= 1, got 0: validation failed"},
      {"unknown group",
       [](config::Tolvane& c) { c.CheckTypes = {{"icmp", true, std::nullopt}, {"https", true, std::vector<std::string>{"nope"}}}; },
       [](config::Tolvane& c) { c.CheckTypes = {{"https", true, std::vector<std::string>{"web"}}}; }, "check_types",
       "bootstrap check types: seed check type https: check type \"https\" references unknown target group "
       "\"nope\": validation failed"},
      {"settle too long", [](config::Tolvane& c) { c.Orchestrator.FIPSettleSeconds = 120; },
       [](config::Tolvane& c) { c.Orchestrator.FIPSettleSeconds = 119; }, "settings",
       "bootstrap settings: fip_settle_seconds (120) + self_check_timeout_seconds (60) must be < "
       "lease_ttl_seconds (180): validation failed"},
      {"settle past the int64 range",
       [](config::Tolvane& c) { c.Orchestrator.FIPSettleSeconds = INT64_MAX; },
       [](config::Tolvane& c) { c.Orchestrator.FIPSettleSeconds = 0; }, "settings",
       "bootstrap settings: fip_settle_seconds (9223372036854775807) + self_check_timeout_seconds (60) must be < "
       "lease_ttl_seconds (180): validation failed"},
      {"negative settle", [](config::Tolvane& c) { c.Orchestrator.FIPSettleSeconds = -1; },
       [](config::Tolvane& c) { c.Orchestrator.FIPSettleSeconds = 0; }, "settings",
       "bootstrap settings: fip_settle_seconds must be >= 0: validation failed"},
      {"bad TLS version",
       [](config::Tolvane& c) { c.Inbound.TLSChecks = std::vector<inbound::TLSCheck>{{443, "1.1"}}; },
       [](config::Tolvane& c) { c.Inbound.TLSChecks = std::vector<inbound::TLSCheck>{{443, "1.3"}}; },
       "inbound_checks_settings", "bootstrap inbound checks: TLS port 443 requires version 1.2 or 1.3"},
      {"repeated port", [](config::Tolvane& c) { c.Inbound.Ports = {443, 443}; },
       [](config::Tolvane& c) { c.Inbound.Ports = {443}; }, "inbound_checks_settings",
       "bootstrap inbound checks: duplicate port 443: validation failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, and a table that still had rows from the case before would not
    // be seeded, so the spoiled section would go unnoticed.
    for (const char* t : {"validators", "sites", "check_types", "target_groups", "settings", "inbound_checks_settings"}) {
      Exec(fmt::format("DELETE FROM {}", t));
    }
    auto cfg = sampleConfig();
    c.spoil(cfg);
    auto s = db_->BootstrapFromConfig(ctx_, cfg);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), c.error);
    // Some cases put a good entry before the bad one, such as slot 1 before slot 0, so a count of
    // 0 shows that the section is written as a whole or not at all.
    EXPECT_EQ(Int(fmt::format("SELECT COUNT(*) FROM {}", c.table)), 0);
    c.mend(cfg);
    auto again = db_->BootstrapFromConfig(ctx_, cfg);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_GT(Int(fmt::format("SELECT COUNT(*) FROM {}", c.table)), 0);

    // Once seeded, the table is never written from the file again, so the
    // same spoiled section no longer stops a start.
    const std::string seeded = Tables();
    // For the settle cases the start also passes the check of the stored delay, because that check
    // reads the mended value: 119 + 60 < 180, whatever the file says now.
    c.spoil(cfg);
    auto later = db_->BootstrapFromConfig(ctx_, cfg);
    ASSERT_TRUE(later.has_value()) << later.error().text();
    EXPECT_EQ(Tables(), seeded);
  }
}

}  // namespace
}  // namespace db
