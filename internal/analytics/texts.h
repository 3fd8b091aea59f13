// The display texts of the run analytics: reason labels, error reasons,
// column headers, cell texts, indicator names and change texts. Reports,
// lists and comparisons carry them ready to show, so every one is written
// once, here.
#pragma once

#include <array>
#include <string_view>

namespace analytics::texts {

// ---- Partial-verdict reasons, in report order ----
inline constexpr std::string_view kReasonEgressOnly = "Только egress";
// The reasons name the mixes of three faults: ingress, egress and an incomplete set. Three faults
// give 2^3 - 1 = 7 non-empty mixes, and kReasonOther makes the eighth entry.
inline constexpr std::string_view kReasonIngressEgress = "Ingress и egress";
inline constexpr std::string_view kReasonEgressIncomplete = "Egress и неполный набор";
inline constexpr std::string_view kReasonAll = "Ingress, egress и неполный набор";
inline constexpr std::string_view kReasonIncompleteOnly = "Только неполный набор";
inline constexpr std::string_view kReasonIngressOnly = "Только ingress";
inline constexpr std::string_view kReasonIngressIncomplete = "Ingress и неполный набор";
inline constexpr std::string_view kReasonOther = "Прочее";

// The size is written out, so it must grow with the list: a ninth entry without it does not
// compile, while a size larger than the list compiles and leaves empty texts at the end.
inline constexpr std::array<std::string_view, 8> kReasonOrder = {
    kReasonEgressOnly,     kReasonIngressEgress, kReasonEgressIncomplete,  kReasonAll,
    kReasonIncompleteOnly, kReasonIngressOnly,   kReasonIngressIncomplete, kReasonOther,
};

// ---- Failure reasons of failed checks ----
inline constexpr std::string_view kErrBannerNotAllowed = "баннер «Not allowed»";
inline constexpr std::string_view kErrUnexpectedBanner = "неожиданный баннер";
inline constexpr std::string_view kErrNoRoute = "нет маршрута";
inline constexpr std::string_view kErrTimeExceeded = "time exceeded";
inline constexpr std::string_view kErrRefused = "отказ в соединении";
inline constexpr std::string_view kErrNoReply = "нет ответа";
// Follows the check type in a report's error names, as in "TCP-443: таймаут". The name is part of
// what clients receive, so rewording it changes the report.
inline constexpr std::string_view kErrTimeout = "таймаут";
inline constexpr std::string_view kErrOther = "прочее";

// ---- Column headers of run lists ----
inline constexpr std::string_view kColAddress = "Адрес";
inline constexpr std::string_view kColSubnet = "Подсеть";
inline constexpr std::string_view kColSubnetLabel = "Метка подсети";
inline constexpr std::string_view kColValidator = "Валидатор";
inline constexpr std::string_view kColEgress = "Egress";
inline constexpr std::string_view kColIngress = "Ingress";
inline constexpr std::string_view kColChecksInCycle = "Проверок в цикле";
inline constexpr std::string_view kColReason = "Причина";
inline constexpr std::string_view kColHTTPSFailed = "Провалено https";
inline constexpr std::string_view kColFailedTargets = "Проваленные цели";
inline constexpr std::string_view kColHTTPSChecks = "https-проверок";
inline constexpr std::string_view kColSSHFailed = "Провалено ssh";
inline constexpr std::string_view kColSitesFailed = "Площадки с провалом";
inline constexpr std::string_view kColError = "Ошибка";
// Differs from kColSitesFailed only by the ssh at its end; the two headers are separate texts and
// a change to one does not reach the other.
inline constexpr std::string_view kColSitesFailedSSH = "Площадки с провалом ssh";
inline constexpr std::string_view kColSite = "Площадка";
inline constexpr std::string_view kColAddressVerdict = "Вердикт адреса";
inline constexpr std::string_view kColCheckStatus = "Статус проверки";

// ---- Cells ----
inline constexpr std::string_view kNone = "—";  // an em dash: nothing to show
// Both spaces belong to the text: without them 5 and 7 would read "5из7".
inline constexpr std::string_view kOf = " из ";  // "5 из 7"
inline constexpr std::string_view kFailedLate = "провал, после вердикта";
// Pairs with kFailedLate: the two tell a failure that the verdict took in from one that came after
// it.
inline constexpr std::string_view kFailedInVerdict = "провал, в вердикте";

// ---- Comparison indicators, in bit order ----
inline constexpr std::string_view kIndPass = "pass";
// The three verdict indicators are spelled like the verdicts of the run results, in lower-case
// Latin, unlike the phrases after them.
inline constexpr std::string_view kIndPartial = "partial";
inline constexpr std::string_view kIndFail = "fail";
inline constexpr std::string_view kIndHTTPSAny = "Egress https: есть провалы";
// Stricter than the text before it: with one failed check out of three, "есть провалы" holds and
// "все провалены" does not.
inline constexpr std::string_view kIndHTTPSAll = "Egress https: все провалены";
inline constexpr std::string_view kIndSSHAny = "Ingress ssh: есть провалы";
inline constexpr std::string_view kIndSSHAll = "Ingress ssh: все провалены";

// ---- Comparison columns ----
inline constexpr std::string_view kColVerdict = "Вердикт";
inline constexpr std::string_view kColIndicators = "Индикаторы";
// The arrow is typed into this header and the two after it, not taken from kArrow, so a change of
// arrow has to be made in each place.
inline constexpr std::string_view kColVerdictAB = "Вердикт (A → B)";
inline constexpr std::string_view kColEgressAB = "Egress (A → B)";
inline constexpr std::string_view kColIngressAB = "Ingress (A → B)";
inline constexpr std::string_view kColWhatChanged = "Что изменилось";

// ---- Change texts ----
inline constexpr std::string_view kArrow = " → ";
inline constexpr std::string_view kUnchanged = "без изменений";
// This and the five texts after it are prefixes whose trailing space is part of the text, so a
// value can follow directly: with kArrow between two verdicts it reads "вердикт pass → fail".
inline constexpr std::string_view kChangeVerdict = "вердикт ";
inline constexpr std::string_view kChangeEntered = "вошёл в: ";
inline constexpr std::string_view kChangeExited = "вышел из: ";
inline constexpr std::string_view kChangeHTTPSTargets = "https: провалены цели ";
inline constexpr std::string_view kChangeSSHSites = "ssh: площадки ";
inline constexpr std::string_view kChangeValidator = "валидатор ";
// Neither the ASCII hyphen nor the em dash of kNone, so a search for "-" does not find it. In
// UTF-8 it takes three bytes, which is what size() returns.
inline constexpr std::string_view kMinus = "−";  // U+2212, before a removed entry
// Brings its own space after the semicolon, so the pieces it joins need none.
inline constexpr std::string_view kStepSep = "; ";

}  // namespace analytics::texts
