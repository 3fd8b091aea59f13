// Run digests stand for the checks they were made from: after every write
// path of the store, each address with checks in a run has a digest equal to
// one made afresh from its checks, or is listed stale; a file without digests
// gets them built, also with writes between the builder's steps.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/internal.h"
#include "internal/db/testutil.h"

namespace db {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
constexpr int64_t kHighest = std::numeric_limits<int64_t>::max();

// ---- The stored form ------------------------------------------------------------

// Each text is kept once per digest however many an address has (the
// builder looks along a few and indexes many), also for the next address
// after one with many, and each group counts its own checks.
TEST(RunDigestBuilderTexts, EachTextOnceWhateverTheirNumber) {
  for (int targets : {1, 5, 15, 16, 17, 40, 300}) {
    SCOPED_TRACE(fmt::format("{} targets", targets));
    RunDigestBuilder b;
    auto add = [&](int64_t reg, int target, bool ok) {
      RunCheck c;
      c.RegistryID = reg;
      c.CycleID = 1;
      c.Source = target % 2 ? "egress" : "inbound-site-1";
      c.CheckType = "https";
      c.Target = fmt::format("https://t{}/", target);
      c.Success = ok;
      c.ValidatorID = target % 3 ? "v-1" : "v-2";
      c.Detail = ok ? "ok" : fmt::format("refused {}", target % 4);
      return b.Add(c, 1);
    };
    for (int64_t reg : {1, 2}) {
      for (int round = 0; round < 2; round++) {
        for (int t = 0; t < targets; t++) {
          const RunDigest* d = add(reg, t, round == 0);
          if (reg == 2 && round == 0 && t == 0) {
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->RegistryID, 1);
          } else {
            EXPECT_EQ(d, nullptr);
          }
        }
      }
    }
    const RunDigest* d = b.Finish();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->RegistryID, 2);
    std::set<std::string_view> distinct(d->Strings.begin(), d->Strings.end());
    EXPECT_EQ(distinct.size(), d->Strings.size()) << "a text kept twice";
    ASSERT_EQ(d->Groups.size(), size_t(targets));
    for (int t = 0; t < targets; t++) {
      const DigestGroup& g = d->Groups[size_t(t)];
      EXPECT_EQ(d->Strings[g.Target], fmt::format("https://t{}/", t));
      EXPECT_EQ(d->Strings[g.Source], t % 2 ? "egress" : "inbound-site-1");
      EXPECT_EQ(d->Strings[g.Validator], t % 3 ? "v-1" : "v-2");
      EXPECT_EQ(g.N, 2);
      EXPECT_EQ(g.OK, 1);
      EXPECT_EQ(g.Last, targets + t);
    }
    ASSERT_EQ(d->Failures.size(), size_t(targets));
    for (int t = 0; t < targets; t++) {
      EXPECT_EQ(d->Strings[d->Failures[size_t(t)].Detail], fmt::format("refused {}", t % 4));
    }
  }
}

TEST(RunDigestFormat, RoundTripsAndRefusesDamagedForms) {
  RunDigestBuilder b;
  auto check = [](int64_t reg, int64_t cycle, std::string source, std::string type, std::string target, bool ok,
                  std::string validator, std::string detail, WallTime at, bool after) {
    RunCheck c;
    c.RegistryID = reg;
    c.CycleID = cycle;
    c.Source = std::move(source);
    c.CheckType = std::move(type);
    c.Target = std::move(target);
    c.Success = ok;
    c.ValidatorID = std::move(validator);
    c.Detail = std::move(detail);
    c.RecordedAt = at;
    c.AfterVerdict = after;
    return c;
  };
  const WallTime before_epoch = WallTime(std::chrono::nanoseconds(-1'500'000'123));
  const WallTime t = WallTime(std::chrono::nanoseconds(1'714'557'600'123'456'789));
  EXPECT_EQ(b.Add(check(4, 1, "egress", "https", "https://a/", false, "v", "old cycle", t, false), 2), nullptr);
  EXPECT_EQ(b.Add(check(4, 2, "egress", "https", "https://a/", true, "v", "ok", t, false), 2), nullptr);
  EXPECT_EQ(b.Add(check(4, 2, "inbound-site-1", "ssh-22", "10.0.0.1", false, "", "тайм-аут\n", before_epoch, true), 2),
            nullptr);
  EXPECT_EQ(b.Add(check(4, 2, "egress", "https", "https://a/", false, "v", "", t, false), 2), nullptr);
  const RunDigest* d = b.Add(check(9, 1, "egress", "icmp", "9.9.9.9", true, "", "", t, false), std::nullopt);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->RegistryID, 4);
  EXPECT_EQ(d->CycleID, 2);
  EXPECT_TRUE(d->Rechecked);
  EXPECT_EQ(d->Stored, 3);
  ASSERT_EQ(d->Groups.size(), 2u);
  EXPECT_EQ(d->Groups[0].N, 2);
  EXPECT_EQ(d->Groups[0].OK, 1);
  EXPECT_EQ(d->Groups[0].Last, 2);
  ASSERT_EQ(d->Failures.size(), 2u);
  EXPECT_EQ(d->Strings[d->Failures[0].Detail], "тайм-аут\n");
  EXPECT_TRUE(d->Failures[0].AfterVerdict);
  EXPECT_EQ(d->Failures[0].RecordedAt, before_epoch);

  const std::string blob = EncodeRunDigest(*d);
  RunDigest back;
  ASSERT_TRUE(DecodeRunDigest(blob, back).has_value());
  EXPECT_EQ(EncodeRunDigest(back), blob);
  EXPECT_EQ(back.Strings, d->Strings);
  EXPECT_EQ(back.Failures[1].RecordedAt, t);
  EXPECT_EQ(back.Groups[1].Last, 1);

  const RunDigest* last = b.Finish();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->RegistryID, 9);
  EXPECT_FALSE(last->CycleID.has_value());
  EXPECT_EQ(last->Stored, 0);
  EXPECT_EQ(b.Finish(), nullptr);

  const struct {
    std::string what;
    std::string bytes;
  } damaged[] = {
      {"empty", ""},
      {"another form", "\x02" + blob.substr(1)},
      {"cut short", blob.substr(0, blob.size() - 1)},
      {"trailing bytes", blob + "x"},
      {"a count past the end", std::string("\x01\x00\x7f", 3)},
      {"an index past the texts", std::string("\x01\x01\x01\x01x\x01\x05\x00\x00\x00\x01\x01\x00\x00", 14)},
      {"an endless integer", std::string("\x01\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12)},
  };
  for (const auto& c : damaged) {
    RunDigest x;
    EXPECT_FALSE(DecodeRunDigest(c.bytes, x).has_value()) << c.what;
  }
}

// ---- Digests in the store ---------------------------------------------------------

// The stored form of a digest with its columns, to compare.
using Kept = std::tuple<std::optional<int64_t>, bool, std::string>;

Kept keptOf(const RunDigest& d) { return {d.CycleID, d.Rechecked, d.CycleID ? EncodeRunDigest(d) : ""}; }

// Every address with checks in a covered run has a digest equal to one made
// afresh from its checks, or is listed stale; no other address has a digest.
// Returns how many stale addresses there are.
int ExpectDigestsTrue(const platform::ContextPtr& ctx, DB& db, const std::string& when) {
  SCOPED_TRACE(when);
  std::set<int64_t> runs;
  auto q = db.Query(ctx, "SELECT run_id FROM checks WHERE run_id IS NOT NULL UNION SELECT run_id FROM run_digests "
                         "UNION SELECT run_id FROM run_digest_stale", {}, [&](const Row& r) {
    runs.insert(r.Int(0));
    return platform::OK();
  });
  EXPECT_TRUE(q.has_value()) << q.error().text();
  int stale_n = 0;
  for (int64_t run : runs) {
    auto cov = db.GetRunDigestCoverage(ctx, run);
    EXPECT_TRUE(cov.has_value());
    if (!cov || !cov->Covered) continue;
    const std::set<int64_t> stale(cov->Stale.begin(), cov->Stale.end());
    stale_n += static_cast<int>(stale.size());
    std::map<int64_t, int64_t> cycles;
    auto results = db.ListRunResults(ctx, run);
    EXPECT_TRUE(results.has_value());
    for (const auto& r : results.value_or(std::vector<RunResult>{})) cycles[r.RegistryID] = r.CycleID;
    std::map<int64_t, Kept> fresh, stored;
    RunDigestBuilder b;
    auto keep = [&](const RunDigest* d) {
      if (d) fresh[d->RegistryID] = keptOf(*d);
    };
    auto walked = db.EachRunCheck(ctx, run, kLowest, kHighest, [&](const RunCheck& c) {
      std::optional<int64_t> cycle;
      if (auto it = cycles.find(c.RegistryID); it != cycles.end()) cycle = it->second;
      keep(b.Add(c, cycle));
    });
    keep(b.Finish());
    EXPECT_TRUE(walked.has_value()) << walked.error().text();
    auto read = db.EachRunDigest(ctx, run, kLowest, kHighest, [&](const RunDigest& d) { stored[d.RegistryID] = keptOf(d); });
    EXPECT_TRUE(read.has_value()) << read.error().text();
    for (const auto& [reg, want] : fresh) {
      if (stale.count(reg)) continue;
      auto it = stored.find(reg);
      if (it == stored.end()) {
        ADD_FAILURE() << "run " << run << " registry id " << reg << ": no digest and not stale";
        continue;
      }
      EXPECT_TRUE(it->second == want) << "run " << run << " registry id " << reg << ": the digest differs";
    }
    for (const auto& [reg, got] : stored) {
      EXPECT_TRUE(fresh.count(reg) || stale.count(reg))
          << "run " << run << " registry id " << reg << ": a digest without checks";
    }
  }
  return stale_n;
}

class RunDigestsTest : public testing::QueueTest {
 protected:
  // These tests look at the stale lists as the writes leave them.
  RunDigestsTest() { options_.keep_digests = false; }

  void SetUp() override {
    QueueTest::SetUp();
    AddValidator("v-1");
  }

  // Claims the next queued address and stores `checks` of it (source, type,
  // target, success); then its verdict, unless `verdict` is empty. Returns
  // its queue row.
  IPQueueItem CheckNext(const std::vector<std::tuple<std::string, std::string, std::string, bool>>& checks,
                    const std::string& verdict) {
    Exec("UPDATE validators SET state = 'idle', current_ip_id = NULL WHERE validator_id = 'v-1'");
    auto claimed = db_->ClaimNextQueued(ctx_, "v-1", 90s);
    EXPECT_TRUE(claimed.has_value() && claimed->has_value()) << "nothing to claim";
    if (!claimed || !claimed->has_value()) return {};
    const IPQueueItem item = **claimed;
    EXPECT_TRUE(db_->SetFIPAssociated(ctx_, item.ID, "v-1", item.AttemptNumber, "fip", 90s).has_value());
    EXPECT_TRUE(db_->SetChecking(ctx_, item.ID, "v-1", item.AttemptNumber, 90s).has_value());
    std::vector<db::Check> batch;
    for (const auto& [source, type, target, ok] : checks) {
      db::Check k;
      k.IPID = item.ID;
      k.IPAddress = item.IPAddress;
      k.AttemptNumber = item.AttemptNumber;
      k.Source = source;
      k.CheckType = type;
      k.Target = target;
      k.Success = ok;
      k.Detail = ok ? "ok" : "refused";
      k.ValidatorID = "v-1";
      k.CheckedAt = db_->Now();
      batch.push_back(k);
    }
    EXPECT_TRUE(db_->UpsertChecksIfOpen(ctx_, batch).has_value());
    if (!verdict.empty()) {
      EXPECT_TRUE(db_->SetAggregating(ctx_, item.ID).has_value());
      EXPECT_TRUE(db_->FinishIPExpected(ctx_, item.ID, verdict, 3).has_value());
      EXPECT_TRUE(db_->ReleaseFIP(ctx_, item.ID, "v-1").has_value());
    }
    clock_.Advance(1min);
    return item;
  }

  std::vector<int64_t> Stale(int64_t run) {
    auto cov = db_->GetRunDigestCoverage(ctx_, run);
    EXPECT_TRUE(cov.has_value() && cov->Covered);
    return cov ? cov->Stale : std::vector<int64_t>{};
  }

  int64_t Count(std::string_view sql, const Args& args = {}) {
    auto n = db_->QueryInt(ctx_, sql, args);
    EXPECT_TRUE(n.has_value()) << sql;
    return n ? n->value_or(0) : -1;
  }

  void DropDigests() {
    for (const char* t : {"digest_checks_insert", "digest_checks_delete", "digest_checks_update",
                          "digest_results_insert", "digest_results_delete", "digest_results_update"}) {
      Exec(fmt::format("DROP TRIGGER {}", t));
    }
    for (const char* t : {"run_digests", "run_digest_stale", "run_digest_progress"}) Exec(fmt::format("DROP TABLE {}", t));
  }

  // A few runs of the pool: checks, verdicts, a recheck, a cancel, a delete.
  void Work(int rounds) {
    const std::vector<std::tuple<std::string, std::string, std::string, bool>> menu = {
        {"egress", "https", "https://a.example/", true},  {"egress", "https", "https://b.example/", false},
        {"egress", "icmp", "9.9.9.9", true},              {"inbound-site-1", "tcp-443", "x", false},
        {"inbound-site-2", "ssh-22", "x", true},
    };
    for (int round = 0; round < rounds; round++) {
      ASSERT_OK(db_->SubmitIPs(ctx_, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}));
      CheckNext(menu, "partial");
      // Rechecked within the open run: a second cycle.
      auto second = CheckNext({menu[0], menu[3]}, "fail");
      ASSERT_OK(db_->SubmitIPs(ctx_, {second.IPAddress}));
      auto cancelled = CheckNext({menu[2]}, "");
      ASSERT_TRUE(db_->CancelIP(ctx_, cancelled.ID).has_value());
      auto deleted = CheckNext({menu[1], menu[4]}, "");
      ASSERT_TRUE(db_->DeleteIP(ctx_, deleted.ID).has_value());
      CheckNext({menu[0], menu[1], menu[4]}, "pass");  // the rechecked address again
      ASSERT_OK(db_->FinalizeRuns(ctx_));
      clock_.Advance(26h);
    }
  }
};

TEST_F(RunDigestsTest, DigestsFollowEveryWritePath) {
  ASSERT_TRUE(db_->RunDigestsReady()) << "a new file has nothing to build";
  Work(2);
  if (HasFatalFailure()) return;
  ExpectDigestsTrue(ctx_, *db_, "after the runs");
  const int64_t run = Count("SELECT MAX(run_id) FROM run_results");
  // A recorded verdict (or a cancel) makes its address's digest at once; only
  // the address deleted before its verdict, whose checks stay behind, is left
  // stale.
  EXPECT_EQ(Stale(run).size(), 1u);
  EXPECT_GT(Count("SELECT COUNT(*) FROM run_digests WHERE run_id = ? AND rechecked = 1", {run}), 0);

  const int64_t reg = Count("SELECT MIN(registry_id) FROM run_results WHERE run_id = ? AND verdict <> 'cancelled'", {run});
  const struct {
    std::string name;
    std::string sql;
  } changes[] = {
      {"a late check",
       "INSERT INTO checks (registry_id, cycle_id, ip_address, attempt_number, source, check_type, target, success, "
       "checked_at, run_id, after_verdict) SELECT registry_id, cycle_id, ip_address, 1, 'egress', 'https', "
       "'https://late.example/', 0, '2024-05-01T10:00:00Z', run_id, 1 FROM run_results WHERE run_id = ?1 AND "
       "registry_id = ?2"},
      {"a check's outcome flipped",
       "UPDATE checks SET success = 1 - success WHERE id = (SELECT MIN(id) FROM checks WHERE run_id = ?1 AND "
       "registry_id = ?2)"},
      {"a check deleted", "DELETE FROM checks WHERE id = (SELECT MAX(id) FROM checks WHERE run_id = ?1 AND registry_id = ?2)"},
      {"a check moved to another cycle",
       "UPDATE checks SET cycle_id = cycle_id + 1000 WHERE id = (SELECT MIN(id) FROM checks WHERE run_id = ?1 AND "
       "registry_id = ?2)"},
      {"a result moved to another cycle", "UPDATE run_results SET cycle_id = cycle_id + 1000 WHERE run_id = ?1 AND registry_id = ?2"},
      {"a result deleted", "DELETE FROM run_results WHERE run_id = ?1 AND registry_id = ?2"},
      {"every check of the address deleted", "DELETE FROM checks WHERE run_id = ?1 AND registry_id = ?2"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    Exec(c.sql, {run, reg});
    const auto stale = Stale(run);
    EXPECT_TRUE(std::binary_search(stale.begin(), stale.end(), reg)) << "the address is not stale";
    ExpectDigestsTrue(ctx_, *db_, c.name);
    // Made afresh, so that the next change has to list it again.
    ASSERT_OK(db_->InTx(ctx_, [&](Tx& tx) { return refreshRunDigestOn(ctx_, tx, run, reg); }));
    const auto after = Stale(run);
    EXPECT_FALSE(std::binary_search(after.begin(), after.end(), reg)) << "still stale once made afresh";
    ExpectDigestsTrue(ctx_, *db_, c.name + ", made afresh");
  }
  ASSERT_OK(db_->PruneRegistryHistory(ctx_, Count("SELECT MAX(registry_id) FROM run_results"), 1));
  ExpectDigestsTrue(ctx_, *db_, "history pruned");

  // A reader keeps what it made only while the run is unchanged since it
  // read the run's data version; then the address is no longer stale.
  auto version = db_->RunDataVersion(ctx_, run);
  ASSERT_TRUE(version.has_value());
  Exec("INSERT INTO checks (registry_id, cycle_id, ip_address, attempt_number, source, check_type, target, success, "
       "checked_at, run_id) SELECT registry_id, cycle_id, ip_address, 2, 'egress', 'icmp', '1.1.1.1', 1, "
       "'2024-05-01T10:00:00Z', run_id FROM run_results WHERE run_id = ? AND registry_id <> ? LIMIT 1",
       {run, reg});
  auto kept = db_->PutRunDigests(ctx_, run, *version, {}, {reg});
  ASSERT_TRUE(kept.has_value()) << kept.error().text();
  EXPECT_FALSE(*kept) << "kept although the run changed";
  version = db_->RunDataVersion(ctx_, run);
  kept = db_->PutRunDigests(ctx_, run, *version, {}, {reg});
  ASSERT_TRUE(kept.has_value() && *kept);
  const auto stale = Stale(run);
  EXPECT_FALSE(std::binary_search(stale.begin(), stale.end(), reg));
  ExpectDigestsTrue(ctx_, *db_, "kept by a reader");
}

TEST_F(RunDigestsTest, AFileWithoutDigestsGetsThemBuiltAlsoWithWritesBetweenSteps) {
  Work(2);
  if (HasFatalFailure()) return;
  DropDigests();
  ASSERT_OK(db_->Close());
  db_.reset();
  {
    // The build driven by hand in steps of one registry id, with the store at
    // work between them.
    auto raw = DB::OpenRaw(ctx_, path(), clock_);
    ASSERT_TRUE(raw.has_value()) << raw.error().text();
    ASSERT_OK(ensureRunDigestTables(ctx_, **raw));
    std::swap(db_, *raw);
    int steps = 0;
    for (bool done = false; !done; steps++) {
      ASSERT_LT(steps, 1000) << "the build does not end";
      auto r = db_->InTx(ctx_, [&](Tx& tx) { return buildRunDigestsStep(ctx_, tx, 1); });
      ASSERT_TRUE(r.has_value()) << r.error().text();
      done = *r == BuilderStep::kDone;
      if (steps == 7) Work(1);
      if (HasFatalFailure()) return;
    }
    EXPECT_GT(steps, 10);
    ExpectDigestsTrue(ctx_, *db_, "built by hand between writes");
    ASSERT_OK(db_->Close());
    db_.reset();
  }
  // A file without them at all: Open starts the builder.
  Reopen();
  DropDigests();
  Reopen();
  auto bounded = platform::Context::WithTimeout(ctx_, 60s);
  ASSERT_OK(db_->WaitRunDigestsReady(bounded));
  ExpectDigestsTrue(ctx_, *db_, "built on open");
  // The build makes the digests of addresses without a result too.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM run_digest_stale"), 0);
}

// The digests a reader keeps come back as they were handed over, with and
// without a cycle, rechecked or not, whatever their sizes, and they replace
// those there were.
TEST_F(RunDigestsTest, KeptDigestsReadBackAsHandedOver) {
  auto digestOf = [](int64_t reg, int targets) {
    RunDigest d;
    d.RegistryID = reg;
    d.CycleID = 3;
    d.Stored = targets;
    std::vector<std::string> texts;
    for (int t = 0; t < targets; t++) texts.push_back(fmt::format("https://t{}-{}/", reg, t));
    for (const auto& t : texts) d.Strings.push_back(t);
    for (int t = 0; t < targets; t++) d.Groups.push_back(DigestGroup{uint32_t(t), uint32_t(t), uint32_t(t), 0, 1, 1, t});
    return ToStored(d);
  };
  std::vector<StoredRunDigest> put = {digestOf(5, 1), digestOf(6, 300), StoredRunDigest{7, std::nullopt, true, {}},
                                      StoredRunDigest{8, std::nullopt, false, {}}, digestOf(9, 2)};
  put[1].Rechecked = true;
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round == 0 ? "new" : "replacing");
    if (round == 1) std::reverse(put.begin(), put.end());
    auto version = db_->RunDataVersion(ctx_, 12);
    ASSERT_TRUE(version.has_value()) << version.error().text();
    auto kept = db_->PutRunDigests(ctx_, 12, *version, put, {});
    ASSERT_TRUE(kept.has_value()) << kept.error().text();
    EXPECT_TRUE(*kept);
    std::map<int64_t, StoredRunDigest> back;
    auto read = db_->EachRunDigest(ctx_, 12, kLowest, kHighest, [&](const RunDigest& d) { back[d.RegistryID] = ToStored(d); });
    ASSERT_TRUE(read.has_value()) << read.error().text();
    ASSERT_EQ(back.size(), put.size());
    for (const auto& want : put) {
      const StoredRunDigest& got = back[want.RegistryID];
      EXPECT_EQ(got.CycleID, want.CycleID) << want.RegistryID;
      EXPECT_EQ(got.Rechecked, want.Rechecked) << want.RegistryID;
      EXPECT_EQ(got.Blob, want.Blob) << want.RegistryID;
    }
    EXPECT_EQ(Int("SELECT COUNT(*) FROM run_digests WHERE run_id = 12 AND digest IS NULL"), 2);
  }
}

TEST_F(RunDigestsTest, DigestsOfAnotherVersionAreBuiltAgain) {
  Work(1);
  if (HasFatalFailure()) return;
  Exec("UPDATE run_digests SET rechecked = 1 - rechecked");
  Exec("UPDATE run_digest_progress SET version = version + 100");
  Reopen();
  auto bounded = platform::Context::WithTimeout(ctx_, 60s);
  ASSERT_OK(db_->WaitRunDigestsReady(bounded));
  ExpectDigestsTrue(ctx_, *db_, "rebuilt");
}

TEST_F(RunDigestsTest, AnAddressWhoseChecksCannotBeReadStaysStale) {
  Work(1);
  if (HasFatalFailure()) return;
  const int64_t run = Count("SELECT MAX(run_id) FROM run_results");
  const int64_t reg = Count("SELECT MIN(registry_id) FROM run_results WHERE run_id = ?", {run});
  Exec("UPDATE checks SET recorded_at = 'not a time' WHERE id = (SELECT MIN(id) FROM checks WHERE run_id = ? AND "
       "registry_id = ?)",
       {run, reg});
  DropDigests();
  Reopen();
  auto bounded = platform::Context::WithTimeout(ctx_, 60s);
  ASSERT_OK(db_->WaitRunDigestsReady(bounded));
  EXPECT_EQ(Stale(run), std::vector<int64_t>{reg});
  EXPECT_GT(Count("SELECT COUNT(*) FROM run_digests WHERE run_id = ?", {run}), 0) << "the others were made";
}

// ---- The upkeep of stale digests --------------------------------------------------

class DigestUpkeepTest : public RunDigestsTest {
 protected:
  DigestUpkeepTest() {
    options_.keep_digests = true;
    options_.digest_poll = 100ms;
  }

  // Finalized runs that still have stale digests.
  std::vector<int64_t> StaleFinalized() {
    std::vector<int64_t> runs;
    auto q = db_->Query(ctx_,
                        "SELECT DISTINCT s.run_id FROM run_digest_stale s JOIN check_runs r ON r.id = s.run_id "
                        "WHERE r.state = 'finalized' ORDER BY s.run_id",
                        {}, [&](const Row& r) {
                          runs.push_back(r.Int(0));
                          return platform::OK();
                        });
    EXPECT_TRUE(q.has_value()) << q.error().text();
    return runs;
  }

  // Waits (at most 30 s) until no finalized run has stale digests.
  void ExpectRemade(const std::string& after) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!StaleFinalized().empty()) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "after " << after << ": stale digests of finalized runs not remade within 30 s";
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ExpectDigestsTrue(ctx_, *db_, after);
  }

  // An address checked in two cycles of one finalized run: pruning its
  // history leaves its digest stale.
  int64_t Rechecked() {
    const int64_t reg = Count(
        "SELECT c.registry_id FROM checks c JOIN check_runs r ON r.id = c.run_id AND r.state = 'finalized' "
        "GROUP BY c.run_id, c.registry_id HAVING COUNT(DISTINCT c.cycle_id) > 1 ORDER BY c.registry_id LIMIT 1");
    EXPECT_GT(reg, 0);
    return reg;
  }

  // A change committed by another connection to the file, as an operator's
  // sqlite3 shell would make it.
  void ExecElsewhere(const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(raw, 5000);
    char* err = nullptr;
    const int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(raw);
  }
};

TEST_F(DigestUpkeepTest, StaleDigestsOfFinalizedRunsAreRemadeSoonAfter) {
  Work(2);
  if (HasFatalFailure()) return;
  // An address of an open run, checked but without its verdict yet.
  ASSERT_OK(db_->SubmitIPs(ctx_, {"10.0.0.9"}));
  CheckNext({{"egress", "https", "https://a.example/", true}}, "");
  const int64_t open_run = Count("SELECT MAX(id) FROM check_runs WHERE state = 'open'");
  ASSERT_GT(open_run, 0);
  // Addresses deleted before their verdict left stale digests in the runs
  // finalized since.
  ExpectRemade("the runs");

  const int64_t run = Count("SELECT MAX(run_id) FROM run_results WHERE run_id <> ?", {open_run});
  const int64_t reg = Count("SELECT MIN(registry_id) FROM run_results WHERE run_id = ? AND verdict <> 'cancelled'",
                            {run});
  ExecElsewhere(fmt::format("UPDATE checks SET success = 1 - success, detail = 'fixed by hand' WHERE run_id = {} AND "
                            "registry_id = {}",
                            run, reg));
  ExpectRemade("a change by another connection");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM run_digest_stale WHERE run_id = ?", {run}), 0);

  // Pruning the older cycle of the address checked twice in a run.
  ASSERT_OK(db_->PruneRegistryHistory(ctx_, Rechecked(), 1));
  ExpectRemade("history pruned");

  // The open run's stale digests are left to its verdicts.
  EXPECT_GT(Count("SELECT COUNT(*) FROM run_digest_stale WHERE run_id = ?", {open_run}), 0);
}

TEST_F(DigestUpkeepTest, AFileWithStaleDigestsHasThemRemadeOnOpen) {
  Work(1);
  if (HasFatalFailure()) return;
  ASSERT_OK(db_->Close());
  db_.reset();
  ExecElsewhere("UPDATE checks SET detail = 'changed while closed' WHERE run_id IS NOT NULL");
  options_.digest_poll = std::chrono::hours(1);  // only the first round can take them
  Reopen();
  ExpectRemade("opening the file");
}

// A Close that is refused (from inside a transaction) leaves the handle as
// it was, with its background upkeep.
TEST_F(DigestUpkeepTest, ARefusedCloseLeavesTheUpkeepRunning) {
  Work(1);
  if (HasFatalFailure()) return;
  // Only the round at open and nudges wake it from here: the run's stale
  // digests are there before the handle opens, so that round takes them
  // however late its thread starts.
  options_.digest_poll = std::chrono::hours(1);
  Reopen();
  ExpectRemade("the run");
  auto s = db_->InTx(ctx_, [&](Tx&) -> Status {
    auto closed = db_->Close();
    EXPECT_FALSE(closed.has_value());
    if (!closed) {
      EXPECT_TRUE(platform::Is(closed.error(), ErrReentrant)) << closed.error().text();
    }
    return platform::OK();
  });
  ASSERT_OK(s);
  ASSERT_OK(db_->PruneRegistryHistory(ctx_, Rechecked(), 1));
  ExpectRemade("history pruned after the refused Close");
}

}  // namespace
}  // namespace db
