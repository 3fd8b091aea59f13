// Tests of the configured subnets (whole-list replacement, address order)
// and of the matcher that groups addresses by them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/testutil.h"
#include "internal/platform/errors.h"
#include "internal/platform/quote.h"

namespace db {

// Readable failure messages.
void PrintTo(const Subnet& s, std::ostream* os) { *os << s.CIDR << " [" << s.Label << "]"; }
// googletest finds PrintTo by argument-dependent lookup, so the overloads stay in namespace db
// beside their types; moved into the unnamed namespace below, they would no longer be found.
void PrintTo(const SubnetGroup& g, std::ostream* os) { *os << g.Group << " [" << g.Label << "]"; }

namespace {

using Subnets = std::vector<Subnet>;

class SubnetsTest : public testing::StoreTest {
 protected:
  // On an error this records a failure and returns an empty list, since the ASSERT macros cannot
  // be used in a function that returns a value.
  Subnets List() {
    auto r = db_->ListSubnets(ctx_);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : Subnets{};
  }
  // A failed ASSERT leaves this helper, not the test that called it, so the test goes on to its
  // own checks.
  void Replace(const Subnets& s) {
    auto r = db_->ReplaceSubnets(ctx_, s);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
};

TEST_F(SubnetsTest, ReplaceStoresNormalFormAndTheLastLabelOfEachNetwork) {
  Replace({{"10.0.0.0/8", "old"}});
  Replace({
      {"10.1.2.3/24", " Office, 2nd floor "},
      {"2001:DB8:0:0::1/32", "v6"},
      {"192.0.2.0/24", "first"},
      {"192.0.2.77/24", "second"},
  });
  EXPECT_EQ(List(), (Subnets{
                        {"10.1.2.0/24", " Office, 2nd floor "},  // labels are kept as given
                        {"192.0.2.0/24", "second"},
                        {"2001:db8::/32", "v6"},
                    }));
  // Counted in the table itself, so that the old row is shown to be deleted and not merely left
  // out of the listing.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM subnets WHERE cidr = '10.0.0.0/8'"), 0);

  // An empty list is valid input and clears the table.
  Replace({});
  EXPECT_TRUE(List().empty());
}

TEST_F(SubnetsTest, ListIsInAddressOrderThenShorterFirst) {
  Replace({
      {"192.168.0.0/16", ""},
      {"10.0.0.0/16", ""},
      {"2001:db8::/32", ""},
      {"10.0.0.0/8", ""},
      {"9.0.0.0/8", ""},             // numerically before 10, not after it as text
      {"::ffff:0.0.0.0/96", ""},     // an IPv6 prefix, after every IPv4 one
      {"2001:db8::/48", ""},
  });
  Subnets got = List();
  std::vector<std::string> cidrs;
  for (const auto& s : got) cidrs.push_back(s.CIDR);
  EXPECT_EQ(cidrs, (std::vector<std::string>{"9.0.0.0/8", "10.0.0.0/8", "10.0.0.0/16", "192.168.0.0/16",
                                             "::ffff:0.0.0.0/96", "2001:db8::/32", "2001:db8::/48"}));
}

TEST_F(SubnetsTest, ABadPrefixRefusesTheWholeListAndKeepsTheOldOne) {
  // Already in normal form and in listing order, so it can be compared with List() as it stands.
  const Subnets old = {{"10.0.0.0/8", "A"}, {"2001:db8::/32", "B"}};
  Replace(old);
  // Broken in different ways: a leading zero or a sign in the length, a length above 32 or 128, a
  // zone, a missing length, a leading blank, too few octets, no text at all.
  const char* bad[] = {
      "10.0.0.0/08", "10.0.0.0/33", "fe80::1%eth0/64", "abc", "10.0.0.0", " 10.0.0.0/8",
      "10.0.0.0/+8", "10.0.0.0/-1", "",               "2001:db8::/129", "10.0.0/8",
  };
  for (const char* cidr : bad) {
    SCOPED_TRACE(cidr);
    // The bad entry comes after a good one, which must not be written either.
    auto r = db_->ReplaceSubnets(ctx_, {{"192.0.2.0/24", "new"}, {cidr, "x"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(platform::Is(r.error(), ErrValidation));
    // The message starts with the entry quoted as it was given, so a user can find it in a long
    // list. rfind with position 0 matches at the start or nowhere.
    const std::string& text = r.error().text();
    EXPECT_EQ(text.rfind("subnet " + platform::Quote(cidr) + ": ", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(": validation failed")) << text;
    // Compared after each bad entry, so a partial write is pinned to the entry that caused it.
    EXPECT_EQ(List(), old);
  }
}

// The refused network is the middle one both as given and by address, so in either order of
// writing one row goes in before the failure and has to be undone.
TEST_F(SubnetsTest, AFailedWriteRollsTheReplacementBack) {
  const Subnets old = {{"10.0.0.0/8", "A"}};
  Replace(old);
  Exec(
      "CREATE TRIGGER refuse_doc BEFORE INSERT ON subnets WHEN NEW.cidr = '198.51.100.0/24' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = db_->ReplaceSubnets(ctx_, {{"192.0.2.0/24", ""}, {"198.51.100.0/24", ""}, {"203.0.113.0/24", ""}});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("refused"), std::string::npos) << r.error().text();
  EXPECT_EQ(List(), old);
}

// The stored list comes back with the /8 ahead of the /16, and both contain 10.1.2.3. A matcher
// that took the first hit would answer "A".
TEST_F(SubnetsTest, MatcherFromTheStoredList) {
  Replace({{"10.0.0.0/8", "A"}, {"10.1.0.0/16", "B"}});
  auto list = db_->ListSubnets(ctx_);
  ASSERT_TRUE(list.has_value()) << list.error().text();
  SubnetMatcher m = NewSubnetMatcher(*list);
  EXPECT_EQ(m.Lookup("10.1.2.3"), (SubnetGroup{"10.1.0.0/16", "B"}));
}

// Three outcomes are covered: the longest containing subnet, the outside group when usable subnets
// exist but none fits, and a /24 or /64 group when there is no usable subnet. Text that is not a
// plain address goes to the outside group in either setup.
TEST(SubnetMatcherTest, Lookup) {
  const std::string outside(kOutsideSubnets);
  const Subnets nested = {{"10.0.0.0/8", "A"}, {"10.1.0.0/16", "B"}};
  const Subnets nested_reversed = {{"10.1.0.0/16", "B"}, {"10.0.0.0/8", "A"}};
  struct Case {
    const char* name;
    Subnets subnets;
    std::string address;
    SubnetGroup want;
  };
  const Case cases[] = {
      {"longest prefix wins", nested, "10.1.2.3", {"10.1.0.0/16", "B"}},
      {"longest prefix wins whatever the given order", nested_reversed, "10.1.2.3", {"10.1.0.0/16", "B"}},
      {"only the shorter contains it", nested, "10.2.0.1", {"10.0.0.0/8", "A"}},
      {"outside every subnet", nested, "192.0.2.1", {outside, ""}},
      {"IPv6 outside the IPv4 subnets", nested, "2001:db8::1", {outside, ""}},
      {"IPv4-mapped is not IPv4", nested, "::ffff:10.1.2.3", {outside, ""}},
      {"IPv4-mapped lies in its IPv6 prefix", {{"::ffff:0:0/96", "M"}}, "::ffff:10.1.2.3",
       {"::ffff:0.0.0.0/96", "M"}},
      {"IPv4 is not in the mapped prefix", {{"::ffff:0:0/96", "M"}}, "10.1.2.3", {outside, ""}},
      {"host bits of a given prefix are cleared", {{"10.1.2.3/8", "A"}}, "10.200.0.1", {"10.0.0.0/8", "A"}},
      {"single host", {{"10.0.0.0/8", "A"}, {"10.1.2.3/32", "H"}}, "10.1.2.3", {"10.1.2.3/32", "H"}},
      {"default route holds every IPv4 address", {{"0.0.0.0/0", "any"}}, "192.0.2.1", {"0.0.0.0/0", "any"}},
      {"but no IPv6 one", {{"0.0.0.0/0", "any"}}, "2001:db8::1", {outside, ""}},
      {"IPv6 in upper case", {{"2001:db8::/32", "C"}}, "2001:DB8::1", {"2001:db8::/32", "C"}},
      {"equal networks: the first given wins", {{"10.1.0.0/16", "X"}, {"10.1.9.9/16", "Y"}}, "10.1.2.3",
       {"10.1.0.0/16", "X"}},
      {"bad entries are skipped", {{"garbage", "G"}, {"10.0.0.0/8", "A"}}, "10.1.2.3", {"10.0.0.0/8", "A"}},
      {"no subnets: IPv4 by /24", {}, "203.0.113.77", {"203.0.113.0/24", ""}},
      {"no subnets: IPv6 by /64", {}, "2001:db8:1:2:3::4", {"2001:db8:1:2::/64", ""}},
      {"no subnets: IPv4-mapped by /64", {}, "::ffff:10.1.2.3", {"::/64", ""}},
      {"only bad entries count as none", {{"10.0.0.0/33", "X"}}, "10.1.2.3", {"10.1.2.0/24", ""}},
      {"not an address", nested, "abc", {outside, ""}},
      {"not an address, no subnets", {}, "abc", {outside, ""}},
      {"empty text", {}, "", {outside, ""}},
      {"blanks around", nested, " 10.1.2.3", {outside, ""}},
      {"a prefix is not an address", {}, "10.1.2.3/24", {outside, ""}},
      {"zone", {}, "fe80::1%eth0", {outside, ""}},
      {"leading zero", nested, "10.01.2.3", {outside, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NewSubnetMatcher(c.subnets).Lookup(c.address), c.want);
  }
}

// The hashed lookup finds what a scan of every prefix, longest first, finds:
// generated nested prefixes of both families and every length, and
// addresses inside, beside and outside them.
TEST(SubnetMatcherTest, SameAsAScanOfEveryPrefix) {
  // The fixed seed makes a failure come back on the next run of the same build.
  std::mt19937 rng(42);
  // Yields 0 to n inclusive, hence the n + 1: both /0 and a full-length prefix can occur.
  auto bits = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n + 1)); };
  // Just 4 * 8 = 32 different /24 networks, so prefixes nest and collide often and many addresses
  // hit one.
  auto v4 = [&] {
    return fmt::format("10.{}.{}.{}", rng() % 4, rng() % 8, rng() % 256);
  };
  auto v6 = [&] { return fmt::format("2001:db8:{:x}:{:x}::{:x}", rng() % 4, rng() % 8, rng() % 65536); };
  Subnets subnets;
  for (int i = 0; i < 300; i++) {
    const bool four = i % 3 != 0;
    // Host bits are mostly set, so the matcher has to mask them. The numbered labels tell which of
    // several equal networks won.
    subnets.push_back({fmt::format("{}/{}", four ? v4() : v6(), four ? bits(32) : bits(128)), fmt::format("s{}", i)});
  }
  // 96 + 8 = 104 bits, so this prefix covers the mapped form of each address v4() can produce.
  subnets.push_back({"::ffff:10.0.0.0/104", "mapped"});
  subnets.push_back({"0.0.0.0/0", "any4"});
  const SubnetMatcher m = NewSubnetMatcher(subnets);

  // The reference: every usable prefix in the given order, longest first.
  std::vector<std::pair<platform::IPPrefix, Subnet>> scan;
  for (const auto& s : subnets) {
    auto p = platform::IPPrefix::Parse(s.CIDR);
    if (p) scan.push_back({p->Masked(), s});
  }
  // The stable sort keeps the given order among equal lengths, so the first of two equal networks
  // wins here as it does in the matcher.
  std::stable_sort(scan.begin(), scan.end(), [](const auto& a, const auto& b) { return a.first.Bits() > b.first.Bits(); });
  auto reference = [&](const std::string& address) -> SubnetGroup {
    auto ip = platform::IPAddr::Parse(address);
    if (!ip) return {std::string(kOutsideSubnets), ""};
    for (const auto& [p, s] : scan) {
      if (p.Contains(*ip)) return {p.String(), s.Label};
    }
    return {std::string(kOutsideSubnets), ""};
  };
  for (int i = 0; i < 20000; i++) {
    std::string address;
    // Of each five rounds, one is IPv6, one IPv4-mapped, one lies beside the generated 10.x
    // networks and two are plain IPv4.
    switch (i % 5) {
      case 0: address = v6(); break;
      case 1: address = fmt::format("::ffff:{}", v4()); break;
      case 2: address = fmt::format("192.0.2.{}", rng() % 256); break;
      default: address = v4(); break;
    }
    // ASSERT stops at the first mismatch instead of printing up to 20000 of them.
    ASSERT_EQ(m.Lookup(address), reference(address)) << address;
  }
}

}  // namespace
}  // namespace db
