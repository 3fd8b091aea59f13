/*
 * Runs small made-up runs through the analysis and compares whole lists: columns, rows, their
 * order and the JSON form. RunFixture collects sites, addresses and checks, analyse turns them
 * into an Analysis, and List is then asked for one kind at a time. Most expected cells are full
 * display texts, so a change in the texts, the target names or the sorting shows up here too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/analytics/analysis.h"
#include "internal/analytics/analytics_testutil.h"
#include "internal/platform/json.h"

namespace analytics {
namespace {

using testing::RunFixture;
using Rows = std::vector<std::vector<std::string>>;
using namespace std::chrono_literals;

// Four listed addresses (added out of address order) and a cancelled one.
RunFixture listFixture() {
  RunFixture f;
  f.sites = {{1, "alpha"}, {3, "gamma"}};
  // Not an address, so it belongs to no subnet and sorts after the real addresses although it is
  // added first. Its targets go in as z, x, y and are expected as "x, y, z".
  auto d = f.addr("not-an-ip", "fail");
  for (auto t : {"https://z/", "https://x/", "https://y/"}) f.egress(d, "https", t, false, "");
  auto c = f.addr("2001:db8::1", "partial");
  // Two paths on one host: both targets shorten to "a", so the failed targets read "a, a".
  f.egress(c, "https", "https://a/x", false, "val-2");
  f.egress(c, "https", "https://a/y", false, "val-2");
  f.egress(c, "https", "https://b/", true, "val-2");
  f.ingress(c, 3, "ssh", false, "connection refused");
  f.ingress(c, 1, "ssh", false, "i/o timeout");
  f.ingress(c, 3, "tcp-443", false, "i/o timeout");
  // This check is the late one, expected as failed after the verdict. It still counts in the
  // totals: with the three ingress checks above it makes "0 из 4", and with the three egress
  // checks 7 stored.
  f.check(c, "inbound-site-1", "tcp-443", "2001:db8::1", false, "i/o timeout", "val-1", 1s);
  // Expects 7 checks but gets 3 egress and 2 ingress ones, hence "5 из 7".
  auto a = f.addr("10.0.0.10", "pass", 7);
  f.egress(a, "https", "https://a/", true, "val-10");
  f.egress(a, "https", "https://b/", true, "val-10");
  f.egress(a, "icmp", "9.9.9.9", true);
  f.ingress(a, 1, "tcp-443", true);
  f.ingress(a, 3, "ssh", true);
  // An address without any checks, which gives the dashes and the stored count "0".
  f.addr("10.0.0.9", "pass");
  // Its https and ssh checks fail, yet no expected row below holds it: a cancelled address must
  // stay out of the lists of failures as well.
  auto e = f.addr("10.0.0.2", "cancelled");
  f.egress(e, "https", "https://a/", false);
  f.ingress(e, 1, "ssh", false);
  return f;
}

TEST(RunListTest, Kinds) {
  auto an = listFixture().analyse();
  const std::vector<std::string> addrCols = {"Адрес", "Подсеть", "Метка подсети"};
  const std::string outside = "вне списка подсетей";
  const struct {
    std::string kind;
    std::string cls;
    std::vector<std::string> columns;  // after the address columns
    Rows rows;
  } cases[] = {
      {"verdict_pass",
       "",
       {"Валидатор", "Egress", "Ingress", "Проверок в цикле"},
       {{"10.0.0.9", "10.0.0.0/24", "", "—", "—", "—", "0"},
        {"10.0.0.10", "10.0.0.0/24", "", "v10", "3 из 3", "2 из 2", "5 из 7"}}},
      {"verdict_fail",
       "",
       {"Валидатор", "Egress", "Ingress", "Проверок в цикле"},
       {{"not-an-ip", outside, "", "—", "0 из 3", "—", "3"}}},
      {"verdict_partial",
       "",
       {"Валидатор", "Egress", "Ingress", "Проверок в цикле", "Причина"},
       {{"2001:db8::1", "2001:db8::/64", "", "v2", "1 из 3", "0 из 4", "7", "Ingress и egress"}}},
      {"egress_https_any",
       "",
       {"Валидатор", "Провалено https", "Проваленные цели"},
       {{"2001:db8::1", "2001:db8::/64", "", "v2", "2 из 3", "a, a"}, {"not-an-ip", outside, "", "", "3 из 3", "x, y, z"}}},
      {"egress_https_all", "", {"Валидатор", "https-проверок", "Проваленные цели"}, {{"not-an-ip", outside, "", "", "3", "x, y, z"}}},
      {"ingress_ssh_any",
       "",
       {"Провалено ssh", "Площадки с провалом", "Ошибка"},
       {{"2001:db8::1", "2001:db8::/64", "", "2 из 2", "alpha, gamma", "отказ в соединении, таймаут"}}},
      {"ingress_ssh_all",
       "",
       {"Площадки с провалом ssh", "Ошибка"},
       {{"2001:db8::1", "2001:db8::/64", "", "alpha, gamma", "отказ в соединении, таймаут"}}},
      {"error",
       "TCP-443: таймаут",
       {"Площадка", "Валидатор", "Вердикт адреса", "Статус проверки"},
       {{"2001:db8::1", "2001:db8::/64", "", "alpha", "v1", "partial", "провал, после вердикта"},
        {"2001:db8::1", "2001:db8::/64", "", "gamma", "v1", "partial", "провал, в вердикте"}}},
      {"error", "tcp-443: таймаут", {"Площадка", "Валидатор", "Вердикт адреса", "Статус проверки"}, {}},
      {"verdict_pass",
       "TCP-443: таймаут",
       {"Валидатор", "Egress", "Ingress", "Проверок в цикле"},
       {{"10.0.0.9", "10.0.0.0/24", "", "—", "—", "—", "0"},
        {"10.0.0.10", "10.0.0.0/24", "", "v10", "3 из 3", "2 из 2", "5 из 7"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " / " + c.cls);
    auto l = an->List(c.kind, c.cls);
    // ASSERT ends the test here on an error, as the lines below read the value of l.
    ASSERT_TRUE(l.has_value()) << l.error().text();
    std::vector<std::string> cols = addrCols;
    cols.insert(cols.end(), c.columns.begin(), c.columns.end());
    EXPECT_EQ(l->Columns, cols);
    EXPECT_EQ(l->Rows, c.rows);
    // Goes through the dumped text and back, so the JSON that a reader would get is checked and
    // not just the struct.
    nlohmann::json j = *platform::ParseJSON(platform::DumpJSON(nlohmann::ordered_json(*l)));
    EXPECT_EQ(j["kind"], c.kind);
    EXPECT_EQ(j.contains("class"), !c.cls.empty());
    EXPECT_TRUE(j["rows"].is_array());
  }
}

// Checks of one kind repeated, interleaved with others: the validator shown
// is that of the address's last https check, not of the last kind of check
// first seen, and each failed check counts.
TEST(RunListTest, RepeatedChecksOfOneKind) {
  RunFixture f;
  f.sites = {{1, "alpha"}};
  auto a = f.addr("10.0.0.1", "partial");
  f.egress(a, "https", "https://a/", true, "val-2");
  f.egress(a, "https", "https://b/", false, "val-1");
  f.ingress(a, 1, "ssh", false, "i/o timeout");
  f.egress(a, "https", "https://c/", false, "val-1");
  f.egress(a, "https", "https://b/", false, "val-1");
  f.ingress(a, 1, "ssh", false, "i/o timeout");
  // Makes val-2 the validator of the last https check again, after three by val-1, so "v2" cannot
  // come from the most frequent one.
  f.egress(a, "https", "https://a/", true, "val-2");
  auto an = f.analyse();
  auto https = an->List("egress_https_any", "");
  ASSERT_TRUE(https.has_value()) << https.error().text();
  // Five https checks with three failures, b, c and b, give "3 из 5" and the sorted "b, b, c".
  EXPECT_EQ(https->Rows, (Rows{{"10.0.0.1", "10.0.0.0/24", "", "v2", "3 из 5", "b, b, c"}}));
  auto partial = an->List("verdict_partial", "");
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->Rows, (Rows{{"10.0.0.1", "10.0.0.0/24", "", "v2", "2 из 5", "0 из 2", "7", "Ingress и egress"}}));
  auto ssh = an->List("ingress_ssh_any", "");
  ASSERT_TRUE(ssh.has_value());
  // The site is listed once per failed check, while the same error text appears once for both.
  EXPECT_EQ(ssh->Rows, (Rows{{"10.0.0.1", "10.0.0.0/24", "", "2 из 2", "alpha, alpha", "таймаут"}}));
  EXPECT_EQ(an->report().Quality.IngressFailedChecks, 2);
}

// Kinds are case-sensitive, and an error list without a class is refused with its own wording. The
// last case shows that quotes and line breaks in the kind are escaped in the message.
TEST(RunListTest, UnknownLists) {
  auto an = listFixture().analyse();
  const struct {
    std::string kind, cls, message;
  } cases[] = {
      {"x", "", "unknown list \"x\""},
      {"Verdict_pass", "", "unknown list \"Verdict_pass\""},
      {"error", "", "unknown list \"error without class\""},
      {"a\"b\n", "", "unknown list \"a\\\"b\\n\""},
  };
  for (const auto& c : cases) {
    auto l = an->List(c.kind, c.cls);
    ASSERT_FALSE(l.has_value()) << c.kind;
    EXPECT_EQ(l.error().text(), c.message);
    // Callers can tell this failure by ErrUnknownList without comparing message texts.
    EXPECT_TRUE(platform::Is(l.error(), ErrUnknownList));
  }
}

TEST(RunListTest, EmptyRunListsHaveColumnsAndNoRows) {
  RunFixture f;
  auto an = f.analyse();
  auto l = an->List("verdict_pass", "");
  ASSERT_TRUE(l.has_value());
  // Three address columns and four of the verdict list.
  EXPECT_EQ(l->Columns.size(), 7u);
  EXPECT_EQ(platform::DumpJSON(nlohmann::ordered_json(*l)),
            "{\"kind\":\"verdict_pass\",\"columns\":[\"Адрес\",\"Подсеть\",\"Метка подсети\",\"Валидатор\","
            "\"Egress\",\"Ingress\",\"Проверок в цикле\"],\"rows\":[]}");
}

// Forty texts, addresses and others mixed, come out in one order however
// they were added.
TEST(RunListTest, AddressOrderIsTotal) {
  std::vector<std::string> texts;
  for (int i = 0; i < 20; i++) {
    // i * 13 reaches 247 at most, so the 20 addresses are all different and valid, and they are
    // not added in rising order.
    texts.push_back("10.0.0." + std::to_string(i * 13 % 256));
    texts.push_back("10.0.0." + std::to_string(i) + "x");
  }
  std::vector<std::string> first;
  for (int rot = 0; rot < 40; rot += 7) {
    RunFixture f;
    // Each round starts at another place in the same texts, with shifts of 0, 7, 14, 21, 28 and
    // 35, so the result must not depend on the order of adding.
    for (size_t i = 0; i < texts.size(); i++) f.addr(texts[(i + size_t(rot)) % texts.size()], "pass");
    auto an = f.analyse();
    std::vector<std::string> got;
    for (const Addr* a : an->sorted()) got.push_back(a->res.IPAddress);
    if (first.empty()) {
      first = got;
      EXPECT_EQ(got.front(), "10.0.0.0");
      // The 20 real addresses fill places 0 to 19, so place 20 holds the first text that is not an
      // address.
      EXPECT_EQ(got[20], "10.0.0.0x");
    }
    EXPECT_EQ(got, first);
  }
}

}  // namespace
}  // namespace analytics
