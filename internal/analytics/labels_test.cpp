/*
 * Checks the label functions, normalizeTarget and the display texts against tables of inputs and
 * exact results. Each test holds its own table and walks it with EXPECT checks, which carry on
 * after a mismatch, so one wrong case does not hide the next. The tests share no state and can run
 * in any order. A change to a label or a display text has to be made here as well.
 */
#include "internal/analytics/labels.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/analytics/analysis.h"
#include "internal/analytics/texts.h"

namespace analytics {
namespace {

// Digits count when they stand at the very end, whatever comes before them: "validator-007" gives
// 7, while "val-9x" gives no number and keeps its whole id as the label. Two cases mark the edge
// of the range: 9223372036854775807 is the largest int64_t and still reads, the run of nines does
// not. Length alone is no limit, as the long run of zeros before a 1 still gives 1. A Cyrillic
// prefix does no harm, since the scan from the end stops at the hyphen.
TEST(LabelsTest, ValidatorNumbers) {
  const struct {
    std::string id;
    int64_t number;
    std::string short_label;
  } cases[] = {
      {"val-9", 9, "v9"},
      {"val-10", 10, "v10"},
      {"validator-007", 7, "v7"},
      {"42", 42, "v42"},
      {"val-0", 0, "v0"},
      {"", kNoNumber, ""},
      {"abc", kNoNumber, "abc"},
      {"val-9x", kNoNumber, "val-9x"},
      {"val-", kNoNumber, "val-"},
      {"v-99999999999999999999", kNoNumber, "v-99999999999999999999"},  // beyond 64 bits: no number
      {"v-9223372036854775807", 9223372036854775807, "v9223372036854775807"},
      {"v-00000000000000000000000000001", 1, "v1"},
      {"вал-5", 5, "v5"},
  };
  for (const auto& c : cases) {
    // Both functions get the same id, so the table ties them together: each row with kNoNumber
    // expects the id back unchanged, each other row expects "v" and the number without leading
    // zeros.
    EXPECT_EQ(validatorNumber(c.id), c.number) << c.id;
    EXPECT_EQ(ShortValidator(c.id), c.short_label) << c.id;
  }
}

// The two directions are not exact inverses. The empty name finds slot 4, whose id is empty, but
// the source of slot 4 gives "site-4", because siteNameOf treats an empty id as no name.
TEST(LabelsTest, SiteSlots) {
  // Slot 3 has an id that looks like the fallback name of slot 7, which shows whether the lookup
  // by id comes before the reading of the number. Slots 0 and 2 are left out, so results for them
  // come from the number alone.
  const SiteNames names = {{1, "alpha"}, {3, "site-7"}, {4, ""}};
  const struct {
    std::string name;
    int64_t slot;
  } index_cases[] = {
      {"alpha", 1},  {"site-7", 3},  // the configured id wins over the number in it
      {"site-9", 9}, {"site-10", 10}, {"site-+2", 2}, {"12", 12}, {"beta", kNoNumber},
      {"site-x", kNoNumber},         {"", 4} /* the slot whose id is empty */, {"site-99999999999999999999", kNoNumber},
  };
  // "site-+2" gives 2, so a plus sign is accepted after the prefix, and "12" reads without any
  // prefix. "site-x" and the number too large for 64 bits fail both as a suffix and as a whole
  // name, which leaves kNoNumber.
  for (const auto& c : index_cases) EXPECT_EQ(siteIndexOf(names, c.name), c.slot) << c.name;

  // A slot that is not a number, is missing or is too large reads as 0. The names above have no
  // slot 0, so these three sources come out as "site-0".
  const struct {
    std::string source;
    std::string name;
  } name_cases[] = {
      {"inbound-site-1", "alpha"},  {"inbound-site-3", "site-7"},  {"inbound-site-4", "site-4"},
      {"inbound-site-9", "site-9"}, {"inbound-site-abc", "site-0"}, {"inbound-site-", "site-0"},
      {"inbound-site-99999999999999999999", "site-0"},
      {"Inbound-Site-1", "alpha"},  // an ingress source in other capitals
  };
  for (const auto& c : name_cases) EXPECT_EQ(siteNameOf(names, c.source), c.name) << c.source;
}

// The detail is matched in any case and the type is written in capitals. For icmp a timeout and an
// unmatched detail both give the "no reply" text, but a refused connection keeps its own reason.
// The type alone decides this: "icmp time exceeded in transit" on tcp-22 is not treated as an icmp
// check. "context deadline exceeded" does not contain "time exceeded", so it gets past that test
// and counts as a timeout.
TEST(LabelsTest, ErrorClasses) {
  const struct {
    std::string type;
    std::string detail;
    std::string cls;
  } cases[] = {
      {"tcp-443", "dial tcp 10.0.0.1:443: i/o timeout", "TCP-443: таймаут"},
      {"tcp-443", "context deadline exceeded", "TCP-443: таймаут"},
      {"tcp-22", "connect: connection refused", "TCP-22: отказ в соединении"},
      {"tcp-22", "connect: no route to host", "TCP-22: нет маршрута"},
      {"tcp-22", "icmp time exceeded in transit", "TCP-22: time exceeded"},
      {"ssh", "unexpected banner prefix \"Not allowed\"", "SSH: баннер «Not allowed»"},
      {"ssh", "UNEXPECTED BANNER PREFIX \"NOT ALLOWED\"", "SSH: баннер «Not allowed»"},
      {"ssh", "unexpected banner prefix \"HTTP/1.1\"", "SSH: неожиданный баннер"},
      {"ssh", "EOF", "SSH: прочее"},
      {"icmp", "read: i/o timeout", "ICMP: нет ответа"},
      {"ICMP", "no echo reply", "ICMP: нет ответа"},
      {"icmp", "connection refused", "ICMP: отказ в соединении"},
      {"tls-443", "tls: handshake failure", "TLS-443: прочее"},
      {"", "", ": прочее"},
  };
  // With type and detail both empty the separator and the general reason remain, so a class is
  // never an empty text. EachListRow needs this, as it refuses the "error" list when the class is
  // empty.
  for (const auto& c : cases) EXPECT_EQ(ErrorClassOf(c.type, c.detail), c.cls) << c.type << " / " << c.detail;
}

// All eight combinations of the three flags are listed, each with a different text. Since the
// flags are plain bools, a call with two of them swapped would still compile; the rows with just
// one side failed would catch a swap of egress and ingress inside reasonName.
TEST(LabelsTest, ReasonNames) {
  const struct {
    bool e, i, inc;
    std::string_view want;
  } cases[] = {
      {true, true, true, texts::kReasonAll},
      {true, true, false, texts::kReasonIngressEgress},
      {true, false, true, texts::kReasonEgressIncomplete},
      {true, false, false, texts::kReasonEgressOnly},
      {false, true, true, texts::kReasonIngressIncomplete},
      {false, true, false, texts::kReasonIngressOnly},
      {false, false, true, texts::kReasonIncompleteOnly},
      {false, false, false, texts::kReasonOther},
  };
  for (const auto& c : cases) EXPECT_EQ(reasonName(c.e, c.i, c.inc), c.want) << c.e << c.i << c.inc;
}

TEST(LabelsTest, NormalizeTarget) {
  const struct {
    std::string target;
    std::string want;
  } cases[] = {
      {"https://[2001:db8::1]:8443/x", "2001:db8::1"},
      {"https://u@h.example:8443/p", "h.example"},
      {"ssh://h:22", "h"},
      {"//h/p", "h"},
      {"git.example.org:22", "git.example.org:22"},
      {"10.0.0.1:22", "10.0.0.1:22"},
      {"9.9.9.9", "9.9.9.9"},
      {"foo//", "foo/"},
      {"https://", "https:/"},
      {"https://a.example/", "a.example"},
      {"https://203.0.113.5/", "203.0.113.5"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeTarget(c.target), c.want) << c.target;
}

// The display texts, byte for byte, code points spelt out.
TEST(LabelsTest, TextsExact) {
  // Some Cyrillic and Latin letters look the same on screen, and so do several dashes. The escapes
  // make such a mix-up visible, which a table typed in plain letters would not. Texts used as
  // separators are listed with their spaces, since the code that joins cells adds none.
  const struct {
    std::string_view got;
    std::string_view want;
  } cases[] = {
      {texts::kReasonEgressOnly, "\u0422\u043e\u043b\u044c\u043a\u043e egress"},
      {texts::kReasonIngressEgress, "Ingress \u0438 egress"},
      {texts::kReasonEgressIncomplete, "Egress \u0438 \u043d\u0435\u043f\u043e\u043b\u043d\u044b\u0439 \u043d\u0430\u0431\u043e\u0440"},
      {texts::kReasonAll, "Ingress, egress \u0438 \u043d\u0435\u043f\u043e\u043b\u043d\u044b\u0439 \u043d\u0430\u0431\u043e\u0440"},
      {texts::kReasonIncompleteOnly, "\u0422\u043e\u043b\u044c\u043a\u043e \u043d\u0435\u043f\u043e\u043b\u043d\u044b\u0439 \u043d\u0430\u0431\u043e\u0440"},
      {texts::kReasonIngressOnly, "\u0422\u043e\u043b\u044c\u043a\u043e ingress"},
      {texts::kReasonIngressIncomplete, "Ingress \u0438 \u043d\u0435\u043f\u043e\u043b\u043d\u044b\u0439 \u043d\u0430\u0431\u043e\u0440"},
      {texts::kReasonOther, "\u041f\u0440\u043e\u0447\u0435\u0435"},
      {texts::kErrBannerNotAllowed, "\u0431\u0430\u043d\u043d\u0435\u0440 \u00abNot allowed\u00bb"},
      {texts::kErrUnexpectedBanner, "\u043d\u0435\u043e\u0436\u0438\u0434\u0430\u043d\u043d\u044b\u0439 \u0431\u0430\u043d\u043d\u0435\u0440"},
      {texts::kErrNoRoute, "\u043d\u0435\u0442 \u043c\u0430\u0440\u0448\u0440\u0443\u0442\u0430"},
      {texts::kErrTimeExceeded, "time exceeded"},
      {texts::kErrRefused, "\u043e\u0442\u043a\u0430\u0437 \u0432 \u0441\u043e\u0435\u0434\u0438\u043d\u0435\u043d\u0438\u0438"},
      {texts::kErrNoReply, "\u043d\u0435\u0442 \u043e\u0442\u0432\u0435\u0442\u0430"},
      {texts::kErrTimeout, "\u0442\u0430\u0439\u043c\u0430\u0443\u0442"},
      {texts::kErrOther, "\u043f\u0440\u043e\u0447\u0435\u0435"},
      {texts::kColAddress, "\u0410\u0434\u0440\u0435\u0441"},
      {texts::kColSubnet, "\u041f\u043e\u0434\u0441\u0435\u0442\u044c"},
      {texts::kColSubnetLabel, "\u041c\u0435\u0442\u043a\u0430 \u043f\u043e\u0434\u0441\u0435\u0442\u0438"},
      {texts::kColValidator, "\u0412\u0430\u043b\u0438\u0434\u0430\u0442\u043e\u0440"},
      {texts::kColEgress, "Egress"},
      {texts::kColIngress, "Ingress"},
      {texts::kColChecksInCycle, "\u041f\u0440\u043e\u0432\u0435\u0440\u043e\u043a \u0432 \u0446\u0438\u043a\u043b\u0435"},
      {texts::kColReason, "\u041f\u0440\u0438\u0447\u0438\u043d\u0430"},
      {texts::kColHTTPSFailed, "\u041f\u0440\u043e\u0432\u0430\u043b\u0435\u043d\u043e https"},
      {texts::kColFailedTargets, "\u041f\u0440\u043e\u0432\u0430\u043b\u0435\u043d\u043d\u044b\u0435 \u0446\u0435\u043b\u0438"},
      {texts::kColHTTPSChecks, "https-\u043f\u0440\u043e\u0432\u0435\u0440\u043e\u043a"},
      {texts::kColSSHFailed, "\u041f\u0440\u043e\u0432\u0430\u043b\u0435\u043d\u043e ssh"},
      {texts::kColSitesFailed, "\u041f\u043b\u043e\u0449\u0430\u0434\u043a\u0438 \u0441 \u043f\u0440\u043e\u0432\u0430\u043b\u043e\u043c"},
      {texts::kColError, "\u041e\u0448\u0438\u0431\u043a\u0430"},
      {texts::kColSitesFailedSSH, "\u041f\u043b\u043e\u0449\u0430\u0434\u043a\u0438 \u0441 \u043f\u0440\u043e\u0432\u0430\u043b\u043e\u043c ssh"},
      {texts::kColSite, "\u041f\u043b\u043e\u0449\u0430\u0434\u043a\u0430"},
      {texts::kColAddressVerdict, "\u0412\u0435\u0440\u0434\u0438\u043a\u0442 \u0430\u0434\u0440\u0435\u0441\u0430"},
      {texts::kColCheckStatus, "\u0421\u0442\u0430\u0442\u0443\u0441 \u043f\u0440\u043e\u0432\u0435\u0440\u043a\u0438"},
      {texts::kNone, "\u2014"},
      {texts::kOf, " \u0438\u0437 "},
      {texts::kFailedLate, "\u043f\u0440\u043e\u0432\u0430\u043b, \u043f\u043e\u0441\u043b\u0435 \u0432\u0435\u0440\u0434\u0438\u043a\u0442\u0430"},
      {texts::kFailedInVerdict, "\u043f\u0440\u043e\u0432\u0430\u043b, \u0432 \u0432\u0435\u0440\u0434\u0438\u043a\u0442\u0435"},
      {texts::kIndPass, "pass"},
      {texts::kIndPartial, "partial"},
      {texts::kIndFail, "fail"},
      {texts::kIndHTTPSAny, "Egress https: \u0435\u0441\u0442\u044c \u043f\u0440\u043e\u0432\u0430\u043b\u044b"},
      {texts::kIndHTTPSAll, "Egress https: \u0432\u0441\u0435 \u043f\u0440\u043e\u0432\u0430\u043b\u0435\u043d\u044b"},
      {texts::kIndSSHAny, "Ingress ssh: \u0435\u0441\u0442\u044c \u043f\u0440\u043e\u0432\u0430\u043b\u044b"},
      {texts::kIndSSHAll, "Ingress ssh: \u0432\u0441\u0435 \u043f\u0440\u043e\u0432\u0430\u043b\u0435\u043d\u044b"},
      {texts::kColVerdict, "\u0412\u0435\u0440\u0434\u0438\u043a\u0442"},
      {texts::kColIndicators, "\u0418\u043d\u0434\u0438\u043a\u0430\u0442\u043e\u0440\u044b"},
      {texts::kColVerdictAB, "\u0412\u0435\u0440\u0434\u0438\u043a\u0442 (A \u2192 B)"},
      {texts::kColEgressAB, "Egress (A \u2192 B)"},
      {texts::kColIngressAB, "Ingress (A \u2192 B)"},
      {texts::kColWhatChanged, "\u0427\u0442\u043e \u0438\u0437\u043c\u0435\u043d\u0438\u043b\u043e\u0441\u044c"},
      {texts::kArrow, " \u2192 "},
      {texts::kUnchanged, "\u0431\u0435\u0437 \u0438\u0437\u043c\u0435\u043d\u0435\u043d\u0438\u0439"},
      {texts::kChangeVerdict, "\u0432\u0435\u0440\u0434\u0438\u043a\u0442 "},
      {texts::kChangeEntered, "\u0432\u043e\u0448\u0451\u043b \u0432: "},
      {texts::kChangeExited, "\u0432\u044b\u0448\u0435\u043b \u0438\u0437: "},
      {texts::kChangeHTTPSTargets, "https: \u043f\u0440\u043e\u0432\u0430\u043b\u0435\u043d\u044b \u0446\u0435\u043b\u0438 "},
      {texts::kChangeSSHSites, "ssh: \u043f\u043b\u043e\u0449\u0430\u0434\u043a\u0438 "},
      {texts::kChangeValidator, "\u0432\u0430\u043b\u0438\u0434\u0430\u0442\u043e\u0440 "},
      {texts::kMinus, "\u2212"},
      {texts::kStepSep, "; "},
  };
  // string_view compares length and bytes, so a lost space at either end fails too.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // The Latin A and B of the comparison headers.
  EXPECT_NE(texts::kColVerdictAB.find("(A "), std::string_view::npos);
  // A Cyrillic look-alike takes two bytes in UTF-8 and would not match the one-byte Latin letter,
  // so the search would give npos.
  EXPECT_NE(texts::kColVerdictAB.find(" B)"), std::string_view::npos);
}

}  // namespace
}  // namespace analytics
