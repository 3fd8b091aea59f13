// Tests of the event log and of the exact payload bytes of the event types.
#include "internal/db/events.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/testutil.h"
#include "internal/platform/json.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// ---- Payload bytes ----------------------------------------------------------------

TEST(EventPayloadTest, ExactBytes) {
  // Holds the expected text as a literal, so a changed key order or escape form shows up even
  // where the two texts would parse to the same JSON.
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"quote in a fixed format", FIPAssociatedPayload("f1", "va\"l"), R"({"fip_id":"f1","validator_id":"va\"l"})"},
      {"backslash", FIPOccupiedPayload("f\\1", "p1"), R"({"fip_id":"f\\1","port_id":"p1"})"},
      {"control byte", LeaseExpiredPayload("a\x01z"), R"({"validator_id":"a\u0001z"})"},
      {"newline and tab", RetryOrFailPayload("a\nb\tc"), R"({"reason":"a\nb\tc"})"},
      {"cyrillic unchanged", ValidatorUnreachablePayload("валидатор-1"), R"({"validator_id":"валидатор-1"})"},
      {"invalid UTF-8 replaced", SiteUnreachablePayload("s\xff" "1"), "{\"site_id\":\"s\xEF\xBF\xBD" "1\"}"},
      {"html characters kept in a fixed format", IPDeletedPayload("<a&b>"), R"({"ip_address":"<a&b>"})"},
      {"html characters kept in a reason", RetryOrFailPayload(RetryReasonSelfCheckRetrying("egress a<b & c>d")),
       R"({"reason":"self-check failed, retrying: egress a<b & c>d"})"},
      {"line separator", SiteUnreachablePayload("a\u2028b"), R"({"site_id":"a\u2028b"})"},
      {"validator_excluded", ValidatorExcludedPayload("val-a", 2), R"({"validator_id":"val-a","failures":2})"},
      {"self_check_result", SelfCheckResultPayload(false, "egress 198.51.100.9 != 203.0.113.4"),
       R"({"success":false,"detail":"egress 198.51.100.9 != 203.0.113.4"})"},
      {"self_check_result true", SelfCheckResultPayload(true, ""), R"({"success":true,"detail":""})"},
      {"aggregated keeps its written order", AggregatedPayload("partial", 7, 5, 2, 4, 3),
       R"({"result":"partial","checks":7,"passed":5,"missing":2,"egress":4,"ingress":3})"},
      {"force_cancel", ForceCancelPayload(), ""},
      {"fip_scan", FIPScanPayload(120, 3, 100, 15, 4, 1),
       R"({"scanned_free":120,"pages":3,"added":100,"requeued":15,"reordered":4,"skipped_in_progress":1})"},
      {"diagnostic_attached", DiagnosticAttachedPayload("192.0.2.7", "f1", "", "val-a"),
       R"({"address":"192.0.2.7","fip_id":"f1","note":"","validator_id":"val-a"})"},
      {"diagnostic note escaped", DiagnosticAttachedPayload("192.0.2.7", "f1", "<a&b>", "val-a"),
       R"({"address":"192.0.2.7","fip_id":"f1","note":"\u003ca\u0026b\u003e","validator_id":"val-a"})"},
      {"auto_cycle_started enabled", AutoCycleStartedEnabledPayload(3600, 1800),
       R"({"interval_seconds":3600,"max_run_seconds":1800,"reason":"enabled"})"},
      {"auto_cycle_started run", AutoCycleStartedRunPayload(12), R"({"reason":"cycle","scanned_free":12})"},
      {"auto_cycle_stopped", AutoCycleStoppedPayload("waiting"), R"({"phase":"waiting"})"},
      {"auto_cycle_error", AutoCycleErrorPayload("list floating ips: status 503"),
       R"({"error":"list floating ips: status 503","step":"scan floating ips"})"},
      {"auto_cycle_timeout", AutoCycleTimeoutPayload(40, 1800), R"({"addresses":40,"max_run_seconds":1800})"},
      {"auto_cycle_completed", AutoCycleCompletedPayload(40, 3), R"({"addresses":40,"runs":3})"},
      {"registered", RegisteredPayload(), ""},
      {"result_dropped", ResultDroppedPayload("inbound-site-2", 3), R"({"source":"inbound-site-2","dropped":3})"},
      {"result_dropped by an agent", HeldDroppedPayload("egress", 5, 3, true, 2),
       R"({"source":"egress","dropped":5,"events":3,"complete":true,"attempt":2})"},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.got, tc.want) << tc.name;
}

TEST(EventPayloadTest, RetryReasons) {
  // The reason builders return plain text, not JSON. The error is appended as given, even where it
  // repeats words of the prefix.
  EXPECT_EQ(RetryReasonLookupFIP("floating ip 198.51.100.7 not found"),
            "lookup floating ip: floating ip 198.51.100.7 not found");
  EXPECT_EQ(RetryReasonAssociateFIP("status 409: port busy"), "associate floating ip: status 409: port busy");
  EXPECT_EQ(kRetryReasonLeaseExpired, "lease expired");
  EXPECT_EQ(RetryReasonSelfCheckGaveUp(3, {"val-a", "val-b", "val-c"}, "egress mismatch"),
            "self-check failed 3 times (on val-a, val-b, val-c), giving up: egress mismatch");
  // The wording does not adapt to its values: one failure still reads "1 times", and an empty
  // detail leaves the colon and the space at the end of the text.
  EXPECT_EQ(RetryReasonSelfCheckGaveUp(1, {"val-a"}, ""), "self-check failed 1 times (on val-a), giving up: ");
  EXPECT_EQ(RetryReasonSelfCheckRetrying("timeout"), "self-check failed, retrying: timeout");
  // Escaping happens once, when the reason goes into the payload. A reason builder that escaped by
  // itself would give a doubled backslash here.
  EXPECT_EQ(RetryOrFailPayload(RetryReasonSelfCheckRetrying("got \"x\"")),
            R"({"reason":"self-check failed, retrying: got \"x\""})");
}

Strings Addresses(int n) {
  Strings out;
  for (int i = 0; i < n; i++) out.push_back(fmt::format("10.0.{}.{}", i / 256, i % 256));
  return out;
}

TEST(EventPayloadTest, DeletedAddresses) {
  // An empty deletion still writes both keys, with an empty array rather than null, and no
  // "truncated".
  EXPECT_EQ(IPsDeletedPayload({}), R"({"count":0,"addresses":[]})");
  // This form escapes HTML characters although its keys keep the written order, "count" before
  // "addresses", instead of ascending byte order.
  EXPECT_EQ(IPsDeletedPayload({"10.0.0.1", "<x>"}), R"({"count":2,"addresses":["10.0.0.1","\u003cx\u003e"]})");

  // 50 is the largest list written in full, 51 the first one cut short, and 120 a list far past
  // the limit.
  for (int n : {50, 51, 120}) {
    SCOPED_TRACE(n);
    const Strings addrs = Addresses(n);
    // Both builders go through the same checks, since a cleared queue must be reported in the same
    // form as a deletion.
    for (const std::string& text : {IPsDeletedPayload(addrs), QueueClearedPayload(addrs)}) {
      EXPECT_TRUE(text.starts_with(fmt::format(R"({{"count":{},"addresses":["10.0.0.0",)", n))) << text;
      auto j = platform::ParseJSON(text);
      ASSERT_TRUE(j.has_value()) << text;
      // The count covers the whole deletion, not the listed part: for 120 addresses it is 120
      // while the array holds 50.
      EXPECT_EQ((*j)["count"], n);
      const Strings listed = (*j)["addresses"].get<Strings>();
      // Taking begin() + 50 is valid only because the sizes in this loop are at least 50; a
      // smaller size added to the loop would read past the end.
      EXPECT_EQ(listed, Strings(addrs.begin(), addrs.begin() + 50));
      if (n > 50) {
        // "truncated" has to be the last key, directly after the closed array.
        EXPECT_TRUE(text.ends_with(R"(],"truncated":true})")) << text;
      } else {
        // At exactly 50 the key is left out, not written as false, so a reader has to test for its
        // presence.
        EXPECT_FALSE(j->contains("truncated"));
      }
    }
  }
}

// Every payload of the catalogue is JSON (or the empty text for the types
// without one), whatever the texts and numbers it is built from, and valid
// texts come back unchanged.
TEST(EventPayloadTest, EveryPayloadParsesWithAwkwardInputs) {
  struct Input {
    std::string text;
    // True when the text must come back unchanged. Invalid bytes are replaced on writing, so for
    // those inputs the original cannot be compared.
    bool valid_utf8;
  };
  // The fourth text tries to close the string and the object around it. The one with a NUL passes
  // its length, 8, because the constructor from a plain literal would stop after "nul". The
  // invalid ones are bytes that never occur in UTF-8, a two-byte lead without its second byte, and
  // the surrogate U+D800 encoded in three bytes.
  const Input inputs[] = {
      {"", true},
      {"\"", true},
      {"\\", true},
      {"\"}],{\"x\":", true},
      {std::string("nul\0byte", 8), true},
      {"\x01\x1f\x7f", true},
      {"<script>&amp;</script>", true},
      {"\u2028\u2029", true},
      {"адрес 10.0.0.1", true},
      {"\xff\xfe", false},
      {"\xc3", false},
      {"a\xed\xa0\x80z", false},  // an encoded surrogate
  };
  // The two limits show that numbers are written as whole integers: a detour through double could
  // not bring the maximum back exactly. Parity matters too, because some builders below derive
  // their boolean from it: -1 and the maximum give true, 0 and the minimum give false.
  const int64_t numbers[] = {0, -1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};

  struct Builder {
    std::string type;
    // Every builder is called with a text and a number, and a lambda ignores the one its payload
    // has no use for, so a single loop can drive them all.
    std::function<std::string(const std::string&, int64_t)> build;
    Strings text_keys;  // keys that hold the text
    Strings int_keys;   // keys that hold the number
  };
  // The key lists name only values that must equal the input. Fixed texts such as
  // "reason":"enabled" and the derived booleans are left out, and the two address lists have none
  // because their texts sit inside an array. A type with an empty payload cannot be a row here,
  // since the loop requires a JSON object.
  const std::vector<Builder> builders = {
      {"fip_associated", [](auto& s, int64_t) { return FIPAssociatedPayload(s, s); }, {"fip_id", "validator_id"}, {}},
      {"fip_occupied", [](auto& s, int64_t) { return FIPOccupiedPayload(s, s); }, {"fip_id", "port_id"}, {}},
      {"retry_or_fail", [](auto& s, int64_t) { return RetryOrFailPayload(s); }, {"reason"}, {}},
      {"validator_excluded", [](auto& s, int64_t n) { return ValidatorExcludedPayload(s, n); }, {"validator_id"},
       {"failures"}},
      {"self_check_result", [](auto& s, int64_t n) { return SelfCheckResultPayload(n % 2 != 0, s); }, {"detail"}, {}},
      {"aggregated", [](auto& s, int64_t n) { return AggregatedPayload(s, n, n, n, n, n); }, {"result"},
       {"checks", "passed", "missing", "egress", "ingress"}},
      {"lease_expired", [](auto& s, int64_t) { return LeaseExpiredPayload(s); }, {"validator_id"}, {}},
      {"ip_deleted", [](auto& s, int64_t) { return IPDeletedPayload(s); }, {"ip_address"}, {}},
      {"ips_deleted", [](auto& s, int64_t) { return IPsDeletedPayload({s, s}); }, {}, {}},
      {"queue_cleared", [](auto& s, int64_t) { return QueueClearedPayload({s}); }, {}, {}},
      {"fip_scan", [](auto&, int64_t n) { return FIPScanPayload(n, n, n, n, n, n); }, {},
       {"scanned_free", "pages", "added", "requeued", "reordered", "skipped_in_progress"}},
      {"validator_unreachable", [](auto& s, int64_t) { return ValidatorUnreachablePayload(s); }, {"validator_id"}, {}},
      {"site_unreachable", [](auto& s, int64_t) { return SiteUnreachablePayload(s); }, {"site_id"}, {}},
      {"diagnostic_attached", [](auto& s, int64_t) { return DiagnosticAttachedPayload(s, s, s, s); },
       {"address", "fip_id", "note", "validator_id"}, {}},
      {"auto_cycle_started enabled", [](auto&, int64_t n) { return AutoCycleStartedEnabledPayload(n, n); }, {},
       {"interval_seconds", "max_run_seconds"}},
      {"auto_cycle_started run", [](auto&, int64_t n) { return AutoCycleStartedRunPayload(n); }, {}, {"scanned_free"}},
      {"auto_cycle_stopped", [](auto& s, int64_t) { return AutoCycleStoppedPayload(s); }, {"phase"}, {}},
      {"auto_cycle_error", [](auto& s, int64_t) { return AutoCycleErrorPayload(s); }, {"error"}, {}},
      {"auto_cycle_timeout", [](auto&, int64_t n) { return AutoCycleTimeoutPayload(n, n); }, {},
       {"addresses", "max_run_seconds"}},
      {"auto_cycle_completed", [](auto&, int64_t n) { return AutoCycleCompletedPayload(n, n); }, {},
       {"addresses", "runs"}},
      {"result_dropped", [](auto& s, int64_t n) { return ResultDroppedPayload(s, n); }, {"source"}, {"dropped"}},
      {"result_dropped by an agent", [](auto& s, int64_t n) { return HeldDroppedPayload(s, n, n, n % 2 != 0, n); },
       {"source"}, {"dropped", "events", "attempt"}},
  };

  for (const auto& b : builders) {
    for (size_t i = 0; i < std::size(inputs); i++) {
      for (int64_t n : numbers) {
        // Names the input by its index, because the text itself may hold control or invalid bytes
        // that would garble the failure message.
        SCOPED_TRACE(fmt::format("{} input #{} number {}", b.type, i, n));
        const Input& in = inputs[i];
        std::string text;
        // nlohmann's dump throws on invalid UTF-8 unless told to replace it, so an object-form
        // builder without that setting would fail here.
        ASSERT_NO_THROW(text = b.build(in.text, n));
        auto j = platform::ParseJSON(text);
        ASSERT_TRUE(j.has_value()) << text << ": " << j.error().text();
        // The lookups by key below throw on anything but an object, so this has to stop the test
        // first.
        ASSERT_TRUE(j->is_object()) << text;
        for (const auto& k : b.text_keys) {
          // On a missing key the non-const operator[] inserts a null, so an absent key fails this
          // check by name instead of throwing.
          ASSERT_TRUE((*j)[k].is_string()) << k;
          if (in.valid_utf8) {
            EXPECT_EQ((*j)[k].get<std::string>(), in.text) << k;
          }
        }
        for (const auto& k : b.int_keys) EXPECT_EQ((*j)[k].get<int64_t>(), n) << k;
        // The JSON-object forms write nothing HTML-sensitive raw; the fixed
        // formats keep ordinary text byte for byte.
        const bool object_form = b.type.starts_with("diagnostic_") || b.type.starts_with("auto_cycle_") ||
                                 b.type == "ips_deleted" || b.type == "queue_cleared";
        if (object_form) {
          // Holds for the whole text, keys included. The escapes that replace these characters
          // contain none of them.
          EXPECT_EQ(text.find_first_of("<>&"), std::string::npos) << text;
        } else if (in.text == "<script>&amp;</script>" && !b.text_keys.empty()) {
          // Only this input is searched for in raw form: it has HTML characters but no quote,
          // backslash or control character, so a fixed format has nothing to escape in it.
          // Builders without a text key, such as fip_scan, cannot contain it and are skipped.
          EXPECT_NE(text.find(in.text), std::string::npos) << text;
        }
      }
    }
  }
}

// ---- The event log ---------------------------------------------------------------

class EventsFixture : public testing::StoreTest {
 protected:
  // Submits the address and returns the id of its row. For an address whose row is done this
  // requeues that row and returns the same id; after a deletion it makes a new row. The tests
  // below use it for both.
  int64_t QueueRow(const std::string& addr) {
    auto r = db_->SubmitIPs(ctx_, {addr});
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return Int("SELECT id FROM ip_queue WHERE ip_address = ?", {addr});
  }

  // Builds an event with the control service as source and an empty source id and payload; tests
  // overwrite what they need. Without a time it takes the store's clock at the moment of this
  // call, not of the insert, so advance the clock before calling it.
  Event Mk(std::optional<int64_t> ip_id, std::string type, std::optional<platform::WallTime> at = std::nullopt) {
    Event e;
    e.SourceType = std::string(kSourceTolvane);
    e.IPID = ip_id;
    e.EventType = std::move(type);
    e.OccurredAt = at.value_or(db_->Now());
    return e;
  }

  // A failed ASSERT leaves only this helper, so the calling test goes on and its later checks may
  // fail as a consequence.
  void Insert(const Event& e) {
    auto s = db_->InsertEvent(ctx_, e);
    ASSERT_TRUE(s.has_value()) << s.error().text();
  }

  // Reduces a listing to its event types in listing order, so one comparison covers both the order
  // and the number of events.
  static Strings Types(const std::vector<Event>& list) {
    Strings out;
    for (const auto& e : list) out.push_back(e.EventType);
    return out;
  }
};

using EventLogTest = EventsFixture;

TEST_F(EventLogTest, InsertStoresTheRecordAndItsQueueRowsIdentity) {
  const int64_t id = QueueRow("10.0.0.1");
  const int64_t reg = Int("SELECT registry_id FROM ip_queue WHERE id = ?", {id});
  // Nine fractional digits, and a time a day before the store's clock, show that the occurrence
  // time is kept in full and is not replaced by the time of insertion.
  Event e = Mk(id, std::string(kEventFIPAssociated), testing::T("2024-04-30T09:00:00.123456789Z"));
  e.SourceType = std::string(kSourcePellick);
  e.SourceID = "val-a";
  e.Payload = FIPAssociatedPayload("f1", "val-a");
  e.ID = 99;           // ignored
  e.RegistryID = 555;  // ignored
  e.CycleID = 42;      // ignored
  // Moves the clock between building and inserting, so created_at can only match if it is read at
  // insertion: 10:00:00 plus 1500 ms is stored as 10:00:01.5Z.
  clock_.Advance(1500ms);
  Insert(e);

  auto list = db_->ListEventsForIP(ctx_, id);
  ASSERT_TRUE(list.has_value()) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  const Event& got = list->front();
  EXPECT_NE(got.ID, 99);
  EXPECT_EQ(got.SourceType, "pellick");
  EXPECT_EQ(got.SourceID, "val-a");
  EXPECT_EQ(got.IPID, id);
  EXPECT_EQ(got.RegistryID, reg);
  // A first submission runs in cycle 1, so the 42 set above has not been used.
  EXPECT_EQ(got.CycleID, 1);
  EXPECT_EQ(got.EventType, "fip_associated");
  EXPECT_EQ(got.Payload, R"({"fip_id":"f1","validator_id":"val-a"})");
  EXPECT_EQ(got.OccurredAt, e.OccurredAt);
  // Reads the columns as raw text, since parsed times would hide the stored form: fractions
  // without trailing zeros and a final Z.
  EXPECT_EQ(Text("SELECT occurred_at || ' / ' || created_at FROM events"),
            "2024-04-30T09:00:00.123456789Z / 2024-05-01T10:00:01.5Z");
}

TEST_F(EventLogTest, RequeuedRowGivesLaterEventsTheNewCycle) {
  const int64_t id = QueueRow("10.0.0.1");
  Insert(Mk(id, "first"));
  // Sets the state directly, because the next submission has to find a finished row to requeue it
  // in place.
  Exec("UPDATE ip_queue SET state = 'done' WHERE id = ?", {id});
  clock_.Advance(1s);
  ASSERT_EQ(QueueRow("10.0.0.1"), id);  // requeued in place, cycle 2
  ASSERT_EQ(Int("SELECT cycle_id FROM ip_queue WHERE id = ?", {id}), 2);
  Insert(Mk(id, "second"));

  auto list = db_->ListEventsForIP(ctx_, id);
  ASSERT_TRUE(list.has_value());
  // The newest event comes first, so index 0 below is the one from cycle 2. The earlier event
  // keeps cycle 1: the cycle is copied into the event at insertion, not looked up when listing.
  ASSERT_EQ(Types(*list), (Strings{"second", "first"}));
  EXPECT_EQ((*list)[0].CycleID, 2);
  EXPECT_EQ((*list)[1].CycleID, 1);
}

// A report that names its attempt is filed with that attempt's cycle, as
// the store numbered it while the row ran that attempt, whichever way the
// row went round again: a row made anew for an address whose earlier row
// was deleted (so its cycles run ahead of its attempts), a lease reclaim, a
// failed self-check and a submission after its verdict.
TEST_F(EventLogTest, InsertForAttemptFilesTheEventWithThatAttemptsCycle) {
  const std::string addr = "10.0.0.1";
  // Deletes a first row so that the address has already used cycle 1. The new row then starts at
  // attempt 1 in cycle 2, and code that took the attempt for the cycle would be caught.
  auto first = db_->DeleteIP(ctx_, QueueRow(addr));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  const int64_t id = QueueRow(addr);
  std::map<int64_t, int64_t> cycle_of;  // attempt -> the row's cycle during it
  // Records the row's current pair and must run once after each transition. If a transition left
  // the attempt unchanged, its entry would be overwritten and the size check below would fail.
  auto note = [&] {
    cycle_of[Int("SELECT attempt_number FROM ip_queue WHERE id = ?", {id})] =
        Int("SELECT cycle_id FROM ip_queue WHERE id = ?", {id});
  };
  note();
  Exec("UPDATE ip_queue SET state = 'checking' WHERE id = ?", {id});
  ASSERT_TRUE(db_->RequeueOrFail(ctx_, id, "", 1, 5, std::nullopt).has_value());
  note();
  ASSERT_TRUE(db_->RegisterValidator(ctx_, "val-a", "host-a", "port-a", "dev").has_value());
  // The state and owner are set by hand so that val-a, the validator named in the next call, holds
  // the row when it reports the failure.
  Exec("UPDATE ip_queue SET state = 'awaiting_self_check', owner_validator_id = 'val-a' WHERE id = ?", {id});
  ASSERT_TRUE(db_->FailSelfCheck(ctx_, id, "val-a", 2, "no match", 5).has_value());
  note();
  Exec("UPDATE ip_queue SET state = 'done', owner_validator_id = NULL WHERE id = ?", {id});
  ASSERT_EQ(QueueRow(addr), id);
  note();
  // Four entries mean that the three transitions each gave a new attempt number. The loop below
  // relies on this, as does the use of 5 as an attempt that never ran.
  ASSERT_EQ(cycle_of.size(), 4u);
  ASSERT_EQ(cycle_of.at(1), 2) << "the deleted row had cycle 1";

  auto insert = [&](std::optional<int64_t> ip_id, int64_t attempt) {
    Event e = Mk(ip_id, "self_check_result");
    auto got = db_->InsertEventForAttempt(ctx_, e, attempt);
    EXPECT_TRUE(got.has_value()) << got.error().text();
    // False stands for an attempt that was not found. A database error would also read as false
    // here, but the expectation above has already failed the test by then.
    return got.value_or(false);
  };
  for (const auto& [attempt, cycle] : cycle_of) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(insert(id, attempt));
    // The row is in its last attempt by now, so an insert that copied the row's present cycle
    // would be wrong for the earlier attempts.
    EXPECT_EQ(Int("SELECT cycle_id FROM events ORDER BY id DESC LIMIT 1"), cycle);
    EXPECT_EQ(Int("SELECT registry_id FROM events ORDER BY id DESC LIMIT 1"),
              Int("SELECT registry_id FROM ip_queue WHERE id = ?", {id}));
  }
  // Attempts the row never had, a row that does not exist, and no row.
  for (int64_t attempt : {int64_t{0}, int64_t{-1}, int64_t{5}, std::numeric_limits<int64_t>::min()}) {
    // 5 lies just past the last attempt, and the smallest int64 covers arithmetic on the attempt
    // at its limit. None of these may be an error or fall back to the current cycle.
    EXPECT_FALSE(insert(id, attempt)) << attempt;
  }
  // Unlike a plain insert, which fails the foreign key, an unknown row is answered here with false
  // and no error.
  EXPECT_FALSE(insert(id + 100, 1));
  EXPECT_FALSE(insert(std::nullopt, 1));
  // One event per known attempt. The count also shows that the refused inserts stored nothing and
  // that the deletion and the requeues wrote no events of their own.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events"), 4);
}

// A report kept once per address, cycle and target: a copy of it in the
// same cycle is not inserted; another target, another type, the next cycle
// and an event without a queue row each are.
TEST_F(EventLogTest, InsertOncePerTargetKeepsOneReportPerCycleAndTarget) {
  const int64_t id = QueueRow("10.0.0.1");
  const int64_t other = QueueRow("10.0.0.2");
  // Returns whether the event was stored. The target is passed beside the payload and should match
  // the one inside it, since later calls are compared with the stored payloads.
  auto once = [&](std::optional<int64_t> ip_id, const std::string& type, const std::string& payload,
                  const std::string& target) {
    Event e = Mk(ip_id, type);
    e.SourceType = std::string(kSourcePellick);
    e.Payload = payload;
    auto r = db_->InsertEventOncePerTarget(ctx_, e, target);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(false);
  };
  const std::string x = R"({"target":"https://x.test/","status":"timeout"})";
  // Agents' payloads are stored as sent: one that is not JSON, or names its
  // target otherwise, must neither break nor match the look-up.
  Insert([&] {
    // Stored before any step runs, so this row and the next are present at every later look-up for
    // the address.
    Event e = Mk(id, "traceroute_result");
    e.Payload = "not json";
    return e;
  }());
  Insert([&] {
    Event e = Mk(id, "traceroute_result");
    // A target that is a number, not a string: valid JSON that still must not count as a report
    // for a URL.
    e.Payload = R"({"target":7})";
    return e;
  }());
  struct Step {
    std::string name;
    std::optional<int64_t> ip_id;
    std::string type, payload, target;
    bool inserted;
  };
  // The order matters, because the refusals depend on rows stored by earlier steps. The third step
  // changes only the status and is still refused, so the comparison is by target and not by whole
  // payload. Without a queue row there is no address or cycle to compare, so both of those are
  // stored.
  const std::vector<Step> steps = {
      {"first report", id, "traceroute_result", x, "https://x.test/", true},
      {"the same again", id, "traceroute_result", x, "https://x.test/", false},
      {"the same target, other fields", id, "traceroute_result", R"({"target":"https://x.test/","status":"ok"})",
       "https://x.test/", false},
      {"another target", id, "traceroute_result", R"({"target":"https://y.test/"})", "https://y.test/", true},
      {"another type", id, "other_report", x, "https://x.test/", true},
      {"another address", other, "traceroute_result", x, "https://x.test/", true},
      {"no queue row", std::nullopt, "traceroute_result", x, "https://x.test/", true},
      {"no queue row again", std::nullopt, "traceroute_result", x, "https://x.test/", true},
  };
  for (const Step& s : steps) EXPECT_EQ(once(s.ip_id, s.type, s.payload, s.target), s.inserted) << s.name;
  // Besides the types, this shows that the refused copy left no row. The two odd payloads stored
  // first differ from x and are not counted.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE ip_id = ? AND payload = ?", {id, x}), 2) << "one of each type";

  Exec("UPDATE ip_queue SET state = 'done' WHERE id = ?", {id});
  ASSERT_EQ(QueueRow("10.0.0.1"), id);  // requeued in place, cycle 2
  // The same report was refused in cycle 1. It is accepted again because the requeued row has
  // moved on to cycle 2.
  EXPECT_TRUE(once(id, "traceroute_result", x, "https://x.test/")) << "the next cycle";
  EXPECT_FALSE(once(id, "traceroute_result", x, "https://x.test/"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events WHERE ip_id = ? AND cycle_id = 2", {id}), 1);

  // An unknown queue row fails as a plain insert does.
  auto r = db_->InsertEventOncePerTarget(ctx_, Mk(int64_t{999}, "traceroute_result"), "https://x.test/");
  // An error, not a false: a caller can tell a missing queue row from a report that is already
  // stored.
  EXPECT_FALSE(r.has_value());
}

TEST_F(EventLogTest, EventWithoutQueueRowHasNoIdentityAndIsNotInTheHistory) {
  const int64_t id = QueueRow("10.0.0.1");
  const int64_t reg = Int("SELECT registry_id FROM ip_queue WHERE id = ?", {id});
  Insert(Mk(std::nullopt, std::string(kEventQueueCleared)));
  Insert(Mk(id, "named"));

  // The table holds NULL for the registry identity, though an Event read back shows 0. coalesce
  // makes the NULLs visible, since joining text with a NULL would make the whole result NULL.
  EXPECT_EQ(Text("SELECT coalesce(registry_id, 'NULL') || '/' || cycle_id || '/' || coalesce(ip_id, 'NULL') "
                 "FROM events WHERE event_type = 'queue_cleared'"),
            "NULL/0/NULL");
  auto hist = db_->ListEventsForRegistry(ctx_, reg);
  ASSERT_TRUE(hist.has_value());
  EXPECT_EQ(Types(*hist), (Strings{"named"}));
  // Asking for registry 0 must not return the events without an identity, even though their
  // RegistryID reads as 0.
  auto none = db_->ListEventsForRegistry(ctx_, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(EventLogTest, UnknownQueueRowFailsTheInsert) {
  auto s = db_->InsertEvent(ctx_, Mk(424242, "posted"));
  ASSERT_FALSE(s.has_value());
  // The text is SQLite's own, with nothing put before it, as insertEvent promises for database
  // errors.
  EXPECT_EQ(s.error().text(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM events"), 0);
}

TEST_F(EventLogTest, DeletedRowKeepsItsHistory) {
  const int64_t id = QueueRow("10.0.0.1");
  const int64_t reg = Int("SELECT registry_id FROM ip_queue WHERE id = ?", {id});
  Insert(Mk(id, "a"));
  clock_.Advance(1s);
  Insert(Mk(id, "b"));
  // Deleting the row clears ip_id in its events but leaves the events in place. The registry
  // identity and the cycle survive because they were copied at insertion.
  ASSERT_TRUE(db_->DeleteIP(ctx_, id).has_value());

  auto hist = db_->ListEventsForRegistry(ctx_, reg);
  ASSERT_TRUE(hist.has_value()) << hist.error().text();
  ASSERT_EQ(Types(*hist), (Strings{"b", "a"}));
  for (const auto& e : *hist) {
    EXPECT_FALSE(e.IPID.has_value());
    EXPECT_EQ(e.RegistryID, reg);
    EXPECT_EQ(e.CycleID, 1);
  }
  // The old id no longer leads to the events; after a deletion the registry identity is the only
  // way to this history.
  auto by_ip = db_->ListEventsForIP(ctx_, id);
  ASSERT_TRUE(by_ip.has_value());
  EXPECT_TRUE(by_ip->empty());
}

TEST_F(EventLogTest, ListingsOrderByInstantThenNewestID) {
  const int64_t id = QueueRow("10.0.0.1");
  const int64_t reg = Int("SELECT registry_id FROM ip_queue WHERE id = ?", {id});
  // As texts "…00Z" sorts after "…00.5Z"; as instants it is the earliest.
  Insert(Mk(id, "whole-1", testing::T("2024-05-01T10:00:00Z")));
  Insert(Mk(id, "half", testing::T("2024-05-01T10:00:00.5Z")));
  Insert(Mk(id, "whole-2", testing::T("2024-05-01T10:00:00Z")));
  Insert(Mk(id, "quarter", testing::T("2024-05-01T10:00:00.25Z")));
  // The time given here is only a placeholder, replaced by the update below, because InsertEvent
  // cannot write SQLite's form.
  Insert(Mk(id, "sqlite-form", testing::T("2024-05-01T09:00:00Z")));
  // A row written in SQLite's own form, a second after the others.
  Exec("UPDATE events SET occurred_at = '2024-05-01 10:00:01' WHERE event_type = 'sqlite-form'");
  // By instant: 10:00:01, then .5, then .25, then the two at 10:00:00. Those tie, and whole-2 goes
  // first because it was inserted later and has the higher id. As text, the SQLite form would sort
  // lowest, since its space comes before the T.
  const Strings want = {"sqlite-form", "half", "quarter", "whole-2", "whole-1"};

  auto by_ip = db_->ListEventsForIP(ctx_, id);
  ASSERT_TRUE(by_ip.has_value()) << by_ip.error().text();
  EXPECT_EQ(Types(*by_ip), want);
  auto by_reg = db_->ListEventsForRegistry(ctx_, reg);
  ASSERT_TRUE(by_reg.has_value()) << by_reg.error().text();
  EXPECT_EQ(Types(*by_reg), want);
}

TEST_F(EventLogTest, UnreadableTimeFailsTheListing) {
  const int64_t id = QueueRow("10.0.0.1");
  Insert(Mk(id, "a"));
  // created_at plays no part in the order, yet a bad value in it must still fail the read.
  Exec("UPDATE events SET created_at = 'soon'");
  // The listing fails as a whole instead of leaving out the bad row, so a caller never takes a
  // partial history for a full one.
  EXPECT_FALSE(db_->ListEventsForIP(ctx_, id).has_value());
  EXPECT_FALSE(db_->ListEventsForRegistry(ctx_, Int("SELECT registry_id FROM ip_queue")).has_value());
}

}  // namespace
}  // namespace db
