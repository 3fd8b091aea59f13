/*
 * Covers the ingress settings row from absence through reading, changing and refusal. Most tests
 * seed the row by SQL, because SetInboundChecks updates but never inserts, and then compare what
 * GetInboundChecks returns or what the columns hold. The central concern is the TLS list's
 * distinct forms (null, empty, filled) and that a change which does not mention TLS leaves the
 * stored form alone.
 */
#include "internal/db/testutil.h"

namespace db {
namespace {

using inbound::TLSCheck;
using testing::StoreTest;

class InboundChecksTest : public StoreTest {
 protected:
  // Takes the JSON texts unchecked, so malformed ones can be stored. The two times are in
  // different forms on purpose: created_at has a blank and no zone, updated_at has T and Z.
  void Seed(std::string_view ports, std::string_view tls) {
    Exec("INSERT INTO inbound_checks_settings (id, ports, icmp, created_at, updated_at, tls_checks) "
         "VALUES (1, ?, 1, '2024-05-01 09:00:00', '2024-05-01T09:00:00Z', ?)",
         {ports, tls});
  }
};

TEST_F(InboundChecksTest, NoRowBeforeSeeding) {
  auto got = db_->GetInboundChecks(ctx_);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(platform::Is(got.error(), ErrNotFound));

  // The port is valid, so the call passes validation and the error comes from the UPDATE matching
  // no row.
  auto set = db_->SetInboundChecks(ctx_, {443}, false, TLSChecksArg::NotGiven());
  ASSERT_FALSE(set.has_value());
  EXPECT_TRUE(platform::Is(set.error(), ErrNotFound));
}

TEST_F(InboundChecksTest, ReadsStoredForms) {
  Seed("null", "null");
  auto got = db_->GetInboundChecks(ctx_);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(got->Ports.empty());  // a stored null reads as an empty list
  EXPECT_TRUE(got->ICMP);
  EXPECT_FALSE(got->TLSChecks.has_value());
  EXPECT_EQ(got->CreatedAt, testing::T("2024-05-01T09:00:00Z"));  // SQLite's form read as UTC
}

TEST_F(InboundChecksTest, BadStoredTextFailsTheRead) {
  // Each case spoils one column and keeps the other decodable, so the prefix shows which decoder
  // failed.
  struct Case {
    const char* ports;
    const char* tls;
    const char* prefix;
  } cases[] = {
      {"[22,\"x\"]", "null", "decode inbound check ports: "},
      {"{}", "null", "decode inbound check ports: "},
      {"[22]", "[{\"port\":\"443\"}]", "decode inbound TLS checks: "},
      {"[22]", "x{", "decode inbound TLS checks: "},
  };
  for (const auto& c : cases) {
    // The seeded id is fixed at 1, so the previous case's row must go before the next insert.
    Exec("DELETE FROM inbound_checks_settings");
    Seed(c.ports, c.tls);
    auto got = db_->GetInboundChecks(ctx_);
    ASSERT_FALSE(got.has_value()) << c.ports << " " << c.tls;
    EXPECT_TRUE(got.error().text().starts_with(c.prefix)) << got.error().text();
  }
}

TEST_F(InboundChecksTest, EachTLSFormRoundTripsAndNotGivenKeepsIt) {
  Seed("[443]", "null");
  // The last list is not in port order, so the comparison also shows that the given order is kept.
  const std::vector<TLSChecksArg> forms = {
      TLSChecksArg::Null(),
      TLSChecksArg::List({}),
      TLSChecksArg::List({{8443, "1.3"}, {443, "1.2"}}),
  };
  for (const auto& form : forms) {
    ASSERT_TRUE(db_->SetInboundChecks(ctx_, {22, 443}, true, form).has_value());
    auto got = db_->GetInboundChecks(ctx_);
    ASSERT_TRUE(got.has_value());
    // Compares optionals, so a null form read back as an empty list would fail.
    EXPECT_EQ(got->TLSChecks, form.checks);
    EXPECT_EQ(got->Ports, (std::vector<int64_t>{22, 443}));

    // A change without the TLS argument keeps the stored form.
    clock_.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(db_->SetInboundChecks(ctx_, {80}, false, TLSChecksArg::NotGiven()).has_value());
    got = db_->GetInboundChecks(ctx_);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->TLSChecks, form.checks);
    EXPECT_EQ(got->Ports, (std::vector<int64_t>{80}));
    EXPECT_FALSE(got->ICMP);
    // The clock moved a second after the first change, so a match means the second one wrote
    // updated_at too, though it left TLS out.
    EXPECT_EQ(got->UpdatedAt, db_->Now());
  }
  // The row still holds the last form, even though the final write was a NotGiven change.
  EXPECT_EQ(Text("SELECT tls_checks FROM inbound_checks_settings"),
            "[{\"port\":8443,\"version\":\"1.3\"},{\"port\":443,\"version\":\"1.2\"}]");
}

TEST_F(InboundChecksTest, InvalidChangesWriteNothing) {
  Seed("[22]", "[]");
  // The TLS cases use a valid port list, so they get past the port check. In the last one both
  // port 70000 and version "x" are wrong, and the port is what gets reported.
  struct Case {
    std::vector<int64_t> ports;
    TLSChecksArg tls;
    const char* text;
  } cases[] = {
      {{0}, TLSChecksArg::NotGiven(), "port 0 out of range 1..65535: validation failed"},
      {{22, 65536}, TLSChecksArg::NotGiven(), "port 65536 out of range 1..65535: validation failed"},
      {{443, 443}, TLSChecksArg::NotGiven(), "duplicate port 443: validation failed"},
      {{443}, TLSChecksArg::List({{443, "1.2"}, {443, "1.3"}}), "duplicate TLS port 443: validation failed"},
      {{443}, TLSChecksArg::List({{443, ""}}), "TLS port 443 requires version 1.2 or 1.3: validation failed"},
      {{443}, TLSChecksArg::List({{70000, "x"}}), "TLS port 70000 is outside 1..65535: validation failed"},
  };
  for (const auto& c : cases) {
    auto s = db_->SetInboundChecks(ctx_, c.ports, false, c.tls);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().text(), c.text);
    EXPECT_TRUE(platform::Is(s.error(), ErrValidation));
  }
  // One look after the loop is enough: a write by any case would have replaced [22], as none of
  // them passes that list.
  EXPECT_EQ(Text("SELECT ports || ' ' || tls_checks FROM inbound_checks_settings"), "[22] []");
}

}  // namespace
}  // namespace db
