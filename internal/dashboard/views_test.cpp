/*
 * Checks the texts and CSS classes that the dashboard's reply records produce, with no server or
 * store involved. Most tests walk a table of cases: each case fills a fresh record with just the
 * fields the method reads, then compares the result with the exact text or flag. The expected
 * strings are the Russian page texts, so a change of wording in the views must be made here too.
 * Current time is passed in as an argument, which keeps the elapsed-time cases repeatable.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/dashboard/dto.h"

namespace dashboard {
namespace {

using namespace std::chrono_literals;

TEST(FmtDuration, Forms) {
  struct Case {
    Duration d;
    std::string want;
  };
  // The pair 59500ms and 59499ms sits on either side of the rounding limit, and the first also
  // carries into the minute form. Duration::max() shows that rounding up at the top of the range
  // does not overflow.
  const std::vector<Case> cases = {
      {0s, "0 с"},
      {-5s, "0 с"},
      {59s, "59 с"},
      {61s, "1 мин 01 с"},
      {59500ms, "1 мин 00 с"},
      {59499ms, "59 с"},
      {3600s, "1 ч 00 мин"},
      {3725s, "1 ч 02 мин"},
      {1h + 2min + 59s, "1 ч 02 мин"},
      {Duration::max(), "2562047 ч 47 мин"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(fmtDuration(tc.d), tc.want) << tc.d.count();
  }
}

TEST(SecondsToMinutes, ShortestPlainForm) {
  struct Case {
    int64_t seconds;
    std::string want;
  };
  // 100 seconds has no exact value in minutes, so it shows the shortest digits that still identify
  // the double. The last case is large enough that a general format could switch to an exponent.
  for (const Case& tc : std::vector<Case>{{300, "5"}, {90, "1.5"}, {100, "1.6666666666666667"}, {0, "0"},
                                          {6'000'000'000'000, "100000000000"}}) {
    EXPECT_EQ(secondsToMinutes(tc.seconds), tc.want) << tc.seconds;
  }
}

TEST(ScanStatusView, LabelsAndPills) {
  struct Case {
    std::string state;
    std::string label, pill;
  };
  // "paused" stands for a state the views do not know: its label is the raw text and its pill is
  // neutral.
  const std::vector<Case> cases = {
      {"done", "готово", "pill-success"},
      {"error", "ошибка", "pill-danger"},
      {"listing", "читаются страницы", "pill-info"},
      {"clearing", "очистка", "pill-info"},
      {"enqueuing", "ставятся в очередь", "pill-info"},
      {"cancelled", "отменено", "pill-cancel"},
      {"", "нет активного сканирования", "pill-neutral"},
      {"idle", "нет активного сканирования", "pill-neutral"},
      {"paused", "paused", "pill-neutral"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.state);
    scanStatusDTO s;
    s.State = tc.state;
    EXPECT_EQ(s.StateLabel(), tc.label);
    EXPECT_EQ(s.PillClass(), tc.pill);
  }
}

TEST(ScanStatusView, Progress) {
  struct Case {
    std::string state;
    bool running;
    int64_t free;
    bool finished, indeterminate;
  };
  // The two "done" rows differ only in running, which alone decides whether the scan is finished.
  // "clearing" stays indeterminate even with 5 free, whereas "enqueuing" changes between 0 and 3.
  const std::vector<Case> cases = {
      {"done", false, 0, true, false},
      {"done", true, 0, false, false},
      {"error", false, 0, true, false},
      {"cancelled", false, 0, true, false},
      {"idle", false, 0, false, false},
      {"listing", true, 0, false, true},
      {"clearing", true, 5, false, true},
      {"enqueuing", true, 0, false, true},
      {"enqueuing", true, -1, false, true},
      {"enqueuing", true, 3, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.state + (tc.running ? " running" : "") + " free " + std::to_string(tc.free));
    scanStatusDTO s;
    s.State = tc.state;
    s.Running = tc.running;
    s.Free = tc.free;
    EXPECT_EQ(s.Finished(), tc.finished);
    EXPECT_EQ(s.Indeterminate(), tc.indeterminate);
  }
  scanStatusDTO s;
  // Four different addends make a field that is left out or counted twice change the sum.
  s.Added = 1;
  s.Requeued = 2;
  s.Reordered = 3;
  s.SkippedInProgress = 4;
  EXPECT_EQ(s.Handled(), 10);
}

TEST(ScanStatusView, Elapsed) {
  // Now is 90 seconds after the start and the usual finish 10 seconds after it, so the text tells
  // which end was used: "1 мин 30 с" or "10 с".
  const WallTime start = WallTime{} + 1000h;
  const WallTime now = start + 90s;
  struct Case {
    std::string name;
    std::optional<WallTime> started, finished;
    bool running;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"not started", std::nullopt, std::nullopt, false, ""},
      {"running counts to now", start, start + 10s, true, "1 мин 30 с"},
      {"finished counts to the end", start, start + 10s, false, "10 с"},
      {"stopped without an end counts to now", start, std::nullopt, false, "1 мин 30 с"},
      {"end before start", start, start - 10s, false, "0 с"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    scanStatusDTO s;
    s.StartedAt = tc.started;
    s.FinishedAt = tc.finished;
    s.Running = tc.running;
    EXPECT_EQ(s.Elapsed(now), tc.want);
  }
}

TEST(ResultClass, ByCounts) {
  struct Case {
    int64_t total, ok;
    std::string want;
  };
  for (const Case& tc : std::vector<Case>{{0, 0, "none"}, {3, 3, "ok"}, {3, 0, "fail"}, {3, 1, "part"}}) {
    // Both overloads get the same counts and must agree, as they share one classifier. The
    // initialisers are positional, so reordering the record's fields would break them.
    EXPECT_EQ(resultClass(levelResult{tc.total, tc.ok, {}}), tc.want);
    EXPECT_EQ(resultClass(typeStat{"tcp", tc.total, tc.ok}), tc.want);
  }
}

TEST(AutoCycleView, Labels) {
  struct PhaseCase {
    std::string phase, want;
  };
  // "other" is no known phase and must come back unchanged.
  for (const PhaseCase& tc : std::vector<PhaseCase>{{"idle", "ожидает запуска"},
                                                    {"running", "идёт проверка"},
                                                    {"waiting", "пауза между циклами"},
                                                    {"scanning", "сканирование Floating IP"},
                                                    {"other", "other"}}) {
    autoCycleDTO a;
    a.Phase = tc.phase;
    EXPECT_EQ(a.PhaseLabel(), tc.want);
  }
  struct OutcomeCase {
    std::string outcome, label, pill;
  };
  // The label and the pill are checked together because separate chains of comparisons choose
  // them; an outcome added to just one would show up here.
  const std::vector<OutcomeCase> outcomes = {
      {"", "—", "pill-neutral"},
      {"completed", "завершён", "pill-success"},
      {"stopped", "остановлен", "pill-warning"},
      {"timeout", "превышено время ожидания", "pill-warning"},
      {"no_free_ips", "нет свободных IP", "pill-warning"},
      {"error", "ошибка", "pill-danger"},
      {"odd", "odd", "pill-neutral"},
  };
  for (const OutcomeCase& tc : outcomes) {
    SCOPED_TRACE(tc.outcome);
    autoCycleDTO a;
    a.LastOutcome = tc.outcome;
    EXPECT_EQ(a.OutcomeLabel(), tc.label);
    EXPECT_EQ(a.OutcomePillClass(), tc.pill);
  }
  autoCycleDTO a;
  a.IntervalSeconds = 90;
  a.MaxRunSeconds = 300;
  EXPECT_EQ(a.IntervalMinutes(), "1.5");
  EXPECT_EQ(a.MaxRunMinutes(), "5");
}

}  // namespace
}  // namespace dashboard
