/*
 * Runs buildEventViews and buildRegistryCycles on hand-built histories, with no server or page
 * involved. Small helpers make checks and events at given seconds, and a table pairs each history
 * with the cycles expected from it. The small numbers make a result easy to trace: a date of 130
 * points straight at the event that set it.
 */
#include "internal/dashboard/ipdetail.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dashboard {
namespace {

// Seconds since the epoch. at(0) would equal the zero date that means unknown, so the cases use
// times above it.
WallTime at(int64_t s) { return WallTime(std::chrono::seconds(s)); }

check chk(int64_t cycle, int64_t attempt, std::string validator, bool ok, int64_t when) {
  check c;
  c.CycleID = cycle;
  c.AttemptNumber = attempt;
  c.ValidatorID = std::move(validator);
  c.Success = ok;
  c.CheckedAt = at(when);
  return c;
}

// The source defaults to "tolvane" because restoreEventMetadata skips events from other sources;
// the case about agents names its own.
event ev(int64_t cycle, std::string type, std::string payload, int64_t when, std::string source = "tolvane") {
  event e;
  e.SourceType = std::move(source);
  e.CycleID = cycle;
  e.EventType = std::move(type);
  e.Payload = std::move(payload);
  e.OccurredAt = at(when);
  return e;
}

TEST(IPDetail, EventViewsDecodeOnlyReadableTraceroutes) {
  // In turn: a readable payload, text that is no JSON, a duration of the wrong type, which rejects
  // the whole payload, and a valid object under another event type, which is not decoded.
  auto views = buildEventViews({
      ev(1, "traceroute_result", R"({"target":"https://x","host":"x","ip":"1.2.3.4","status":"ok","duration_ms":12,"output":"<script>"})", 3),
      ev(1, "traceroute_result", "not json", 2),
      ev(1, "traceroute_result", R"({"duration_ms":"slow"})", 2),
      ev(1, "aggregated", R"({"target":"t"})", 1),
  });
  ASSERT_EQ(views.size(), 4u);
  ASSERT_TRUE(views[0].Trace.has_value());
  EXPECT_EQ(views[0].Trace->Target, "https://x");
  EXPECT_EQ(views[0].Trace->DurationMS, 12);
  EXPECT_EQ(views[0].Trace->Output, "<script>");
  EXPECT_FALSE(views[1].Trace.has_value());
  EXPECT_FALSE(views[2].Trace.has_value());
  EXPECT_FALSE(views[3].Trace.has_value());
}

struct CycleCase {
  std::string name;
  registryHistoryResponse history;
  // Expected per cycle, newest first: id, badge label, date, owner, passed.
  struct Want {
    int64_t id;
    std::string badge;
    WallTime date;
    std::string owner;
    int64_t passed;
    int64_t attempt;
  };
  std::vector<Want> want;
};

TEST(IPDetail, RegistryCycles) {
  // Cycle 9 appears in no check or event, so this queued row must not produce an entry.
  ipQueueItem queuedNew;
  queuedNew.State = "queued";
  queuedNew.CycleID = 9;
  queuedNew.CreatedAt = at(900);
  // Attempt 4 and owner "v-queue" differ from what the check in cycle 2 says, which shows that the
  // row wins. The assignment time of 250 must lose to the check's 300, since it is a fallback for
  // an unknown date.
  ipQueueItem checking;
  checking.State = "checking";
  checking.CycleID = 2;
  checking.AttemptNumber = 4;
  checking.OwnerValidatorID = "v-queue";
  checking.AssignedAt = at(250);

  // Events in a case are listed newest first, as restoreEventMetadata expects. In the partial case
  // the checks leave a date of 110 and owner "v1", since the second check names no validator; the
  // event at 130 then sets verdict and date, and the one at 120 finds the verdict taken. The text
  // "weird" is no verdict but is not empty either, so it is drawn as a "done" cycle and comes out
  // as "fail".
  std::vector<CycleCase> cases = {
      {"queued in a new cycle without data lists only the older ones",
       {.Checks = {chk(1, 1, "v1", true, 100)}, .Cycles = {{.CycleID = 1, .Verdict = "pass"}}, .CurrentIP = queuedNew},
       {{1, "pass", at(100), "v1", 1, 1}}},
      {"no stored verdict: the newest aggregated event says partial and dates it",
       {.Checks = {chk(1, 1, "v1", true, 100), chk(1, 2, "", false, 110)},
        .Events = {ev(1, "aggregated", R"({"Result":"partial"})", 130), ev(1, "aggregated", R"({"result":"pass"})", 120)},
        .Cycles = {{.CycleID = 1, .Verdict = ""}}},
       {{1, "partial", at(130), "v1", 1, 2}}},
      {"aggregated cancelled is ignored, force_cancel gives cancelled",
       {.Events = {ev(3, "aggregated", R"({"result":"cancelled"})", 50), ev(3, "force_cancel", "{}", 40)}},
       {{3, "cancelled", at(40), "", 0, 0}}},
      {"two fip_associated: the newer names the owner unless a check did",
       {.Checks = {chk(5, 1, "", true, 10), chk(6, 1, "v-check", true, 10)},
        .Events = {ev(5, "fip_associated", R"({"validator_id":"v-new"})", 9),
                   ev(5, "fip_associated", R"({"validator_id":"v-old"})", 8),
                   ev(6, "fip_associated", R"({"validator_id":"v-new"})", 9)}},
       {{6, "", at(10), "v-check", 1, 1}, {5, "", at(10), "v-new", 1, 1}}},
      {"an agent's aggregated event is no verdict, nor its fip_associated an owner",
       {.Checks = {chk(8, 1, "", true, 80)},
        .Events = {ev(8, "aggregated", R"({"result":"pass"})", 90, "pellick"),
                   ev(8, "fip_associated", R"({"validator_id":"v-fake"})", 85, "prober"),
                   ev(8, "fip_occupied", "{}", 84, "pellick")}},
       {{8, "", at(80), "", 1, 1}}},
      {"known only from events: dated by its newest event, no badge",
       {.Events = {ev(7, "fip_released", "{}", 70), ev(7, "fip_associated", "not json", 60)}},
       {{7, "", at(70), "", 0, 0}}},
      {"a stored verdict without checks of its cycle makes no entry; empty verdict shows no badge",
       {.Checks = {chk(1, 1, "", false, 5)},
        .Cycles = {{.CycleID = 1, .Verdict = "", .AggregatedAt = std::nullopt}, {.CycleID = 4, .Verdict = "pass"}}},
       {{1, "", at(5), "", 0, 1}}},
      {"the queue row replaces what the checks set; fip_occupied without queue data is occupied",
       {.Checks = {chk(2, 1, "v-check", true, 300), chk(1, 1, "", false, 5)},
        .Events = {ev(1, "fip_occupied", "{}", 6)},
        .Cycles = {{.CycleID = 2, .RunID = 11, .Verdict = "fail"}},
        .CurrentIP = checking},
       {{2, "checking", at(300), "v-queue", 1, 4}, {1, "занят", at(5), "", 0, 1}}},
      {"stored verdict and time win over the checks' time",
       {.Checks = {chk(1, 1, "", true, 5)}, .Cycles = {{.CycleID = 1, .Verdict = "weird", .AggregatedAt = at(77)}}},
       {{1, "fail", at(77), "", 1, 1}}},
  };
  for (const CycleCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = buildRegistryCycles(c.history, at(1000));
    // Stops on a wrong count, since the loop below indexes want by the size of got.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].CycleID, c.want[i].id);
      EXPECT_EQ(got[i].Badge.Label, c.want[i].badge);
      EXPECT_EQ(got[i].Date, c.want[i].date);
      // A missing owner and an empty one count as equal here.
      EXPECT_EQ(got[i].Detail.IP.OwnerValidatorID.value_or(""), c.want[i].owner);
      EXPECT_EQ(got[i].Passed, c.want[i].passed);
      EXPECT_EQ(got[i].Detail.IP.AttemptNumber, c.want[i].attempt);
    }
  }
}

// The stored entry for the same cycle disagrees on the verdict, "fail" against the row's "pass".
// Its run id and failed self-check list are still taken over, since these are copied with or
// without a queue row.
TEST(IPDetail, QueueRowCycleKeepsItsRun) {
  registryHistoryResponse h;
  ipQueueItem cur;
  cur.State = "done";
  cur.OverallResult = "pass";
  cur.CycleID = 2;
  h.CurrentIP = cur;
  h.Checks = {chk(2, 1, "v", true, 1)};
  h.Cycles = {{.CycleID = 2, .RunID = 5, .Verdict = "fail", .SelfCheckFailedOn = {"v9"}}};
  auto got = buildRegistryCycles(h, at(10));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].HasQueueData);
  EXPECT_EQ(got[0].RunID, 5);
  EXPECT_EQ(got[0].Badge.Label, "pass");  // the queue row's result, not the stored verdict
  EXPECT_EQ(got[0].Detail.SelfCheckFailedOn, std::vector<std::string>{"v9"});
}

}  // namespace
}  // namespace dashboard
