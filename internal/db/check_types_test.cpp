/*
 * Runs the store's target group and check type calls against a test database and pins down what
 * they write, refuse and return. Tests write through the upsert calls, or through raw SQL where
 * those calls would refuse the row. They then read back through the list calls, or through SQL
 * when the stored text itself matters. Groups have to be written before the check types that name
 * them, and those types have to be deleted or changed before a group can go. Refusals are checked
 * twice, by exact message and by error kind.
 */
#include "internal/db/testutil.h"

#include <map>

namespace db {
namespace {

using testing::StoreTest;
using Names = std::vector<std::string>;

class CheckTypesTest : public StoreTest {
 protected:
  // A fatal assertion returns from this helper alone, so after a failed write the calling test
  // still runs on and may report further failures.
  void Group(std::string_view name, const Names& targets) {
    auto s = db_->UpsertTargetGroup(ctx_, name, targets);
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }
  void Type(std::string_view name, bool enabled, const std::optional<Names>& groups) {
    auto s = db_->UpsertCheckType(ctx_, name, enabled, groups);
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }
  // Keys the resolved targets by type name for easy lookup, which loses the order of the rows; a
  // test that cares about order calls ListResolvedCheckTypes itself. A failed read is reported
  // with EXPECT, since ASSERT cannot be used in a function that returns a value, and gives an
  // empty map.
  std::map<std::string, Names> Resolved() {
    auto got = db_->ListResolvedCheckTypes(ctx_);
    EXPECT_TRUE(got.has_value()) << got.error().text();
    std::map<std::string, Names> out;
    if (got) {
      for (auto& r : *got) out[r.Type] = r.Targets;
    }
    return out;
  }
};

TEST_F(CheckTypesTest, TargetGroupUpsertValidatesThenReplacesTheWholeList) {
  struct Case {
    std::string name;
    Names targets;
    const char* text;
  } refused[] = {
      {"", {"a"}, "group name must not be empty: validation failed"},
      {"g\"1", {}, "target group \"g\\\"1\" must have at least one target: validation failed"},
  };
  for (const auto& c : refused) {
    auto s = db_->UpsertTargetGroup(ctx_, c.name, c.targets);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().text(), c.text);
    EXPECT_TRUE(platform::Is(s.error(), ErrValidation));
  }
  // Neither refused call may leave a row behind, not even the one with a usable name.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM target_groups"), 0);

  // Targets are kept exactly: no trimming, no de-duplication, odd bytes intact.
  const Names odd = {" a ", "a", "a", "https://x.test/?q=<1>&r=\"2\""};
  Group("g1", {"x", "y"});
  // The clock moves only through Advance here, so Now still equals the time at which g1 was first
  // written.
  const auto created = db_->Now();
  // Without this step both timestamps would be equal, and a replacement that reset CreatedAt would
  // go unnoticed.
  clock_.Advance(std::chrono::seconds(5));
  Group("g1", odd);
  Group("g0", {"z"});

  auto got = db_->ListTargetGroups(ctx_);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  // g0 was written last yet comes first: groups are listed by name, not by insertion.
  EXPECT_EQ((*got)[0].Name, "g0");
  EXPECT_EQ((*got)[1].Name, "g1");
  EXPECT_EQ((*got)[1].Targets, odd);
  EXPECT_EQ((*got)[1].CreatedAt, created);
  EXPECT_EQ((*got)[1].UpdatedAt, db_->Now());

  // A refused replacement leaves the stored group alone.
  ASSERT_FALSE(db_->UpsertTargetGroup(ctx_, "g1", {}).has_value());
  got = db_->ListTargetGroups(ctx_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[1].Targets, odd);
}

TEST_F(CheckTypesTest, DeleteTargetGroupRefusesWhileAnyTypeNamesIt) {
  Group("g1", {"a"});
  Group("g2", {"b"});
  // Inserted out of name order; both list g1; the first by name is disabled.
  Type("zeta", true, Names{"g2", "g1"});
  Type("alpha", false, Names{"g1"});
  // Groups whose names only resemble g1 do not count.
  Group("G1", {"c"});
  Group("g1 ", {"d"});
  Type("mid", true, Names{"G1", "g1 "});

  // Both alpha and zeta list g1. The message names alpha, the first by name, although zeta was
  // inserted earlier and alpha is disabled.
  auto s = db_->DeleteTargetGroup(ctx_, "g1");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "target group \"g1\" is used by check type \"alpha\": in use");
  EXPECT_TRUE(platform::Is(s.error(), ErrInUse));

  // With alpha gone the refusal moves on to zeta, which lists g1 second, so the position in the
  // list does not matter.
  ASSERT_TRUE(db_->DeleteCheckType(ctx_, "alpha").has_value());
  s = db_->DeleteTargetGroup(ctx_, "g1");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "target group \"g1\" is used by check type \"zeta\": in use");

  // Only a disabled user is enough.
  Type("zeta", false, Names{"g1"});
  s = db_->DeleteTargetGroup(ctx_, "g1");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(platform::Is(s.error(), ErrInUse));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM target_groups WHERE group_name = 'g1'"), 1);

  ASSERT_TRUE(db_->DeleteCheckType(ctx_, "zeta").has_value());
  // The type mid still exists at this point, so its lists of G1 and "g1 " did not hold g1 back.
  EXPECT_TRUE(db_->DeleteTargetGroup(ctx_, "g1").has_value());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM target_groups WHERE group_name = 'g1'"), 0);
  // Four groups were created; g2, G1 and "g1 " remain.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM target_groups"), 3);

  s = db_->DeleteTargetGroup(ctx_, "g1");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "target group \"g1\": not found");
  EXPECT_TRUE(platform::Is(s.error(), ErrNotFound));
}

TEST_F(CheckTypesTest, UpsertCheckTypeValidatesBeforeWriting) {
  Group("g1", {"a"});
  Type("https", true, Names{"g1"});
  struct Case {
    std::string name;
    std::optional<Names> groups;
    const char* text;
  } refused[] = {
      {"", Names{"g1"}, "check type name must not be empty: validation failed"},
      {"https", Names{"g1", "nope1", "nope2"},
       "check type \"https\" references unknown target group \"nope1\": validation failed"},
      {"icmp", Names{"G1"}, "check type \"icmp\" references unknown target group \"G1\": validation failed"},
  };
  // Each call passes enabled = false while the stored https row is enabled, so a write made before
  // validation would show in the flag. With two unknown names the message gives the first in list
  // order, nope1, and G1 does not match the stored g1 because case counts.
  for (const auto& c : refused) {
    auto s = db_->UpsertCheckType(ctx_, c.name, false, c.groups);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().text(), c.text);
    EXPECT_TRUE(platform::Is(s.error(), ErrValidation));
  }
  // Joins every row of the table into one string, so this one comparison shows both that https
  // kept its flag and list and that no icmp row was added.
  EXPECT_EQ(Text("SELECT group_concat(name || ' ' || enabled || ' ' || target_groups, ';') FROM check_types"),
            "https 1 [\"g1\"]");
}

TEST_F(CheckTypesTest, AbsentAndEmptyGroupListsStayApart) {
  Group("g1", {"a"});
  Type("none", true, std::nullopt);
  Type("empty", true, Names{});
  Type("one", true, Names{"g1"});
  EXPECT_EQ(Text("SELECT target_groups FROM check_types WHERE name = 'none'"), "null");
  EXPECT_EQ(Text("SELECT target_groups FROM check_types WHERE name = 'empty'"), "[]");

  auto got = db_->ListCheckTypes(ctx_);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Name, "empty");
  // Wrapping the expected list in an optional matters: a present but empty list is not equal to
  // nullopt, which is the difference under test.
  EXPECT_EQ((*got)[0].TargetGroups, std::optional<Names>(Names{}));
  EXPECT_EQ((*got)[1].Name, "none");
  EXPECT_EQ((*got)[1].TargetGroups, std::nullopt);
  EXPECT_EQ((*got)[2].TargetGroups, std::optional<Names>(Names{"g1"}));

  // Both resolve to no targets.
  auto resolved = Resolved();
  EXPECT_EQ(resolved["none"], Names{});
  EXPECT_EQ(resolved["empty"], Names{});

  // A replacement changes flag and list, keeps created_at; the list can go
  // back to null.
  const auto created = db_->Now();
  // Moves time on so that the replacement's UpdatedAt differs from the CreatedAt that has to
  // survive.
  clock_.Advance(std::chrono::seconds(3));
  Type("one", false, std::nullopt);
  got = db_->ListCheckTypes(ctx_);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE((*got)[2].Enabled);
  EXPECT_EQ((*got)[2].TargetGroups, std::nullopt);
  EXPECT_EQ((*got)[2].CreatedAt, created);
  EXPECT_EQ((*got)[2].UpdatedAt, db_->Now());
}

TEST_F(CheckTypesTest, ResolutionExpandsEnabledTypesInListOrder) {
  Group("g1", {"a", "b"});
  Group("g2", {"b", "c"});
  Type("https", true, Names{"g2", "g1"});
  Type("tcp-443", true, Names{"g1", "g1"});
  Type("icmp", false, Names{"g1"});
  Type("ssh", true, std::nullopt);
  // A group name that is no group (left by an older file) contributes nothing.
  Exec("INSERT INTO check_types (name, enabled, target_groups, created_at, updated_at) "
       "VALUES ('dns', 1, '[\"gone\",\"g2\"]', '2024-05-01 09:00:00', '2024-05-01 09:00:00')");

  // The dns row had to go in by SQL because UpsertCheckType refuses unknown groups. ssh appears in
  // the result although it has no targets, while the disabled icmp is left out.
  auto got = db_->ListResolvedCheckTypes(ctx_);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  std::vector<std::string> order;
  for (const auto& r : *got) order.push_back(r.Type);
  EXPECT_EQ(order, (Names{"dns", "https", "ssh", "tcp-443"}));

  auto resolved = Resolved();
  // g2 gives b, c and then g1 gives a, b; the second b stays. In the same way tcp-443, which lists
  // g1 twice, gets a, b twice.
  EXPECT_EQ(resolved["https"], (Names{"b", "c", "a", "b"}));
  EXPECT_EQ(resolved["tcp-443"], (Names{"a", "b", "a", "b"}));
  EXPECT_EQ(resolved["dns"], (Names{"b", "c"}));
  EXPECT_EQ(resolved["ssh"], Names{});

  // The disabled type is still listed.
  auto all = db_->ListCheckTypes(ctx_);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 5u);
}

TEST_F(CheckTypesTest, UndecodableStoredRowsFailTheReads) {
  struct Case {
    const char* sql;
    const char* prefix;        // of the failing group read; "" for a check type row
    const char* types_prefix;  // of the failing check type reads; null for a group row
  } cases[] = {
      {"INSERT INTO target_groups VALUES ('g\"x', 'x{', '2024-05-01 09:00:00', '2024-05-01 09:00:00')",
       "decode targets for group \"g\\\"x\": ", nullptr},
      {"INSERT INTO target_groups VALUES ('g', '{\"a\":1}', '2024-05-01 09:00:00', '2024-05-01 09:00:00')",
       "decode targets for group \"g\": ", nullptr},
      {"INSERT INTO check_types VALUES ('t', 1, '[1]', '2024-05-01 09:00:00', '2024-05-01 09:00:00')", "",
       "decode target_groups for check type \"t\": "},
      {"INSERT INTO check_types VALUES ('t', 1, 'nope', '2024-05-01 09:00:00', '2024-05-01 09:00:00')", "",
       "decode target_groups for check type \"t\": "},
  };
  // The bad values cover text that is not JSON, JSON of the wrong shape (an object for a list) and
  // a list whose element is a number.
  for (const auto& c : cases) {
    // Both tables are emptied so that the one bad row is the sole possible cause of a failure.
    Exec("DELETE FROM check_types");
    Exec("DELETE FROM target_groups");
    Exec(c.sql);
    auto groups = db_->ListTargetGroups(ctx_);
    auto types = db_->ListCheckTypes(ctx_);
    auto resolved = db_->ListResolvedCheckTypes(ctx_);
    // No group is called other, yet a bad check type row has to surface as a decode error instead
    // of not found: the types are read for users of the group first.
    auto del = db_->DeleteTargetGroup(ctx_, "other");
    if (c.types_prefix == nullptr) {
      ASSERT_FALSE(groups.has_value()) << c.sql;
      // Just the start is compared, as the rest of the message carries the decoder's own detail.
      EXPECT_TRUE(groups.error().text().starts_with(c.prefix)) << groups.error().text();
      // The resolution and the check type upsert read the groups first.
      ASSERT_FALSE(resolved.has_value());
      EXPECT_TRUE(resolved.error().text().starts_with(c.prefix)) << resolved.error().text();
      // Even an empty group list, with nothing to look up, fails here.
      auto up = db_->UpsertCheckType(ctx_, "u", true, Names{});
      ASSERT_FALSE(up.has_value());
      EXPECT_TRUE(up.error().text().starts_with(c.prefix)) << up.error().text();
    } else {
      // Listing groups does not touch check_types, so it still works beside a bad type row.
      EXPECT_TRUE(groups.has_value());
      ASSERT_FALSE(types.has_value()) << c.sql;
      EXPECT_TRUE(types.error().text().starts_with(c.types_prefix)) << types.error().text();
      ASSERT_FALSE(resolved.has_value());
      EXPECT_TRUE(resolved.error().text().starts_with(c.types_prefix)) << resolved.error().text();
      ASSERT_FALSE(del.has_value());
      EXPECT_TRUE(del.error().text().starts_with(c.types_prefix)) << del.error().text();
    }
  }
}

TEST_F(CheckTypesTest, DeleteCheckType) {
  Type("https", true, std::nullopt);
  // https is present while icmp is deleted, so not found concerns the name and not an empty table;
  // the later delete of https succeeds because this call left it alone.
  auto s = db_->DeleteCheckType(ctx_, "icmp");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "check type \"icmp\": not found");
  EXPECT_TRUE(platform::Is(s.error(), ErrNotFound));
  EXPECT_TRUE(db_->DeleteCheckType(ctx_, "https").has_value());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM check_types"), 0);
}

}  // namespace
}  // namespace db
