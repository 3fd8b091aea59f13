// The store benchmark: the store's writes, claim, listings and statistics on
// a generated database of 100,000 addresses, 200 finalized check runs and
// 10,000,000 checks (bench_db.h), each beside a raw SQLite baseline where one
// exists, measured in the same run and reported as the ratio x_baseline.
//
//   store_bench [--db=PATH] [--runs-db=PATH] [--rebuild | --as-is] [--addresses=N]
//               [--run-addresses=N] [benchmark flags]
//
// The database lives at --db, else $HALVORN_BENCH_DB, else
// /tmp/halvorn-bench/store.db, and is built once and reused. The run
// analytics run on a second database, runs.db beside it (--runs-db): two
// finalized runs of 100,000 addresses (--run-addresses) with 20 checks per
// address and run. Each database is built when a benchmark first needs it. --as-is runs on
// the file as it is, unchecked (a copy with a candidate index, say).
// Benchmarks that write run on a scratch copy next to it, removed at the end,
// so the shared file stays as built. At the end a Markdown table of every
// figure is printed with its target.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_db.h"
#include "bench/flags.h"
#include "bench/raw_sqlite.h"
#include "internal/analytics/analysis.h"
#include "internal/analytics/compare.h"
#include "internal/db/db.h"
#include "internal/platform/ip.h"
#include "internal/platform/json.h"

namespace bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::WallTime;

// Elapsed seconds as a double, read from the steady clock so that a change of the system time
// cannot shorten or stretch a measurement. The callers scale it themselves, by 1e3 for the
// counters in milliseconds.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Settings taken from the command line. main fills them before registerAll runs, because
// registration already reads the shapes to choose run numbers, offsets and sample addresses.
struct Options {
  std::string path;
  bool rebuild = false;
  bool as_is = false;
  Shape shape;
  // The run analytics need whole runs of 100,000 addresses: a second
  // database of two finalized runs (two checked cycles per address).
  std::string runs_path;
  Shape runs_shape{100000, 2, 2, 10000, 16};
};

// The two Env objects below keep pointers into this object, so paths and shapes that main sets
// after their construction still reach them.
Options g_opt;

// The store's connection settings, for raw connections that stand beside it.
void storePragmas(RawDB& raw) {
  // Apart from the journal mode, which stays in the file, these settings belong to one connection,
  // so each raw handle needs its own call. The busy timeout of 5000 ms lets a raw statement wait
  // for the store's handle on the same file; without it a held lock would fail at once, and Exec
  // ends the program on failure. A negative cache_size counts KiB: -65536 is 64 MiB.
  raw.Exec(
      "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
      "PRAGMA foreign_keys = ON; PRAGMA wal_autocheckpoint = 10000; PRAGMA journal_size_limit = 67108864; "
      "PRAGMA cache_size = -65536");
}

// The open handles of a run: the shared database (read only by every
// benchmark) and, on first use, the scratch copy that writing benchmarks change.
class Env {
 public:
  // Takes pointers, not values: the global Envs are built before main has parsed the flags. What
  // they point to must outlive the Env.
  Env(const std::string* path, const Shape* shape) : path_(path), shape_(shape) {}

  // Opened on first use and kept, so later benchmarks share one warm handle. The reference holds
  // until Close().
  db::DB& Base() {
    ensure();
    if (!base_) base_ = open(*path_);
    return *base_;
  }
  // ensure() has to come first: RawDB opens with the create flag, so a missing path would
  // otherwise turn into an empty database before the builder has looked at it.
  RawDB& BaseRaw() {
    ensure();
    if (!base_raw_) {
      base_raw_ = std::make_unique<RawDB>(*path_);
      storePragmas(*base_raw_);
    }
    return *base_raw_;
  }
  // The copy is made once per Env and shared by the benchmarks that write. Their changes therefore
  // add up unless each puts its rows back, which the write benchmarks below do at the end of an
  // iteration.
  db::DB& Scratch() {
    ensure();
    if (!scratch_) {
      const std::string path = scratchPath();
      const auto start = Clock::now();
      // A program that ended early through exit leaves its scratch files behind. An old -wal file
      // must not lie beside a newly written main file, so all three names go; removing a name that
      // does not exist is no error.
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
      {
        // The inner scope closes both raw connections before the store opens the copy. The backup
        // interface reads through a connection, so pages still in the source's write-ahead log are
        // copied too, which a plain copy of the main file would miss.
        RawDB from(*path_);
        RawDB to(path);
        sqlite3_backup* b = sqlite3_backup_init(to.raw(), "main", from.raw(), "main");
        // A page count of -1 copies everything in one step, so SQLITE_DONE is the one result that
        // means a whole copy. When the init call returns null, SQLite leaves its error on the
        // destination connection, which is why that handle is the one reported.
        if (!b || sqlite3_backup_step(b, -1) != SQLITE_DONE) dieSQL(to.raw(), "copy to scratch");
        sqlite3_backup_finish(b);
      }
      std::fprintf(stderr, "scratch copy %s made in %.1f s\n", path.c_str(), since(start));
      scratch_ = open(path);
    }
    return *scratch_;
  }
  RawDB& ScratchRaw() {
    // Called for its effect: it makes the copy and opens the store on it. Without it, RawDB would
    // create an empty file under the scratch name.
    Scratch();
    if (!scratch_raw_) {
      scratch_raw_ = std::make_unique<RawDB>(scratchPath());
      storePragmas(*scratch_raw_);
    }
    return *scratch_raw_;
  }

  // Closes all handles first and deletes the scratch files last, since a connection still open
  // would go on using them. When no benchmark asked for the scratch copy, scratch_ is null and
  // nothing is deleted.
  void Close() {
    base_raw_.reset();
    scratch_raw_.reset();
    if (base_) (void)base_->Close();
    base_.reset();
    if (scratch_) {
      (void)scratch_->Close();
      scratch_.reset();
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(scratchPath() + suffix);
    }
  }

 private:
  std::string scratchPath() const { return *path_ + ".scratch"; }

  // Builds the database on first use (or checks it is there with --as-is).
  void ensure() {
    if (ensured_) return;
    // Set before the work, as a failure below ends the program and there is no second try. The
    // flag also makes --rebuild act once per Env; otherwise every accessor call would build the
    // database again.
    ensured_ = true;
    // Tested before the builder is called, so --as-is wins when --rebuild is given as well.
    if (g_opt.as_is) {
      if (!std::filesystem::exists(*path_)) {
        std::fprintf(stderr, "%s does not exist\n", path_->c_str());
        std::exit(1);
      }
      std::fprintf(stderr, "benchmark database %s used as it is\n", path_->c_str());
      return;
    }
    // Builds or reuses the file as the builder decides from the path, the shape and the rebuild
    // flag. The report tells which of the two happened, so a long wait at the start is explained
    // on stderr and kept apart from the figures on stdout.
    auto report = EnsureDatabase(*path_, *shape_, g_opt.rebuild);
    if (!report) {
      std::fprintf(stderr, "%s\n", report.error().text().c_str());
      std::exit(1);
    }
    if (report->built) {
      std::fprintf(stderr, "benchmark database %s built in %.1f s\n", path_->c_str(), report->seconds);
    } else {
      std::fprintf(stderr, "benchmark database %s reused\n", path_->c_str());
    }
  }
  // Opens a store handle for either the shared file or the scratch copy. Any failure ends the
  // program, so callers receive a usable handle and need no check.
  static std::shared_ptr<db::DB> open(const std::string& path) {
    // No upkeep of stale digests: the shared files keep them as generated
    // (every digest stale), and nothing runs beside what is measured.
    db::OpenOptions opts;
    opts.keep_digests = false;
    opts.check_file = false;  // the generator's file; its check costs about 10 s an open
    auto r = db::DB::Open(platform::Context::Background(), path, platform::RealClock(), opts);
    if (!r) {
      std::fprintf(stderr, "open %s: %s\n", path.c_str(), r.error().text().c_str());
      std::exit(1);
    }
    // The statistics are measured on their summary tables: a file without
    // them waits here until the store's builder has made them.
    if (!(*r)->RegistryStatsReady()) {
      const auto start = Clock::now();
      if (auto s = (*r)->WaitRegistryStatsReady(platform::Context::Background()); !s) {
        std::fprintf(stderr, "registry statistics tables of %s: %s\n", path.c_str(), s.error().text().c_str());
        std::exit(1);
      }
      std::fprintf(stderr, "registry statistics tables of %s built in %.1f s\n", path.c_str(), since(start));
    }
    // Like the statistics tables above, the digests are awaited before the handle is given out, so
    // their building falls into no timed iteration. The time it took goes to stderr.
    if (!(*r)->RunDigestsReady()) {
      const auto start = Clock::now();
      if (auto s = (*r)->WaitRunDigestsReady(platform::Context::Background()); !s) {
        std::fprintf(stderr, "run digests of %s: %s\n", path.c_str(), s.error().text().c_str());
        std::exit(1);
      }
      std::fprintf(stderr, "run digests of %s built in %.1f s\n", path.c_str(), since(start));
    }
    return *r;
  }

  const std::string* path_;
  const Shape* shape_;
  bool ensured_ = false;
  std::shared_ptr<db::DB> base_;
  std::unique_ptr<RawDB> base_raw_;
  std::shared_ptr<db::DB> scratch_;
  std::unique_ptr<RawDB> scratch_raw_;
};

// Serves the listings, statistics and queue writes; g_runs below serves the run analytics. Each
// has its own files, handles and scratch copy, and main closes both.
Env g_env(&g_opt.path, &g_opt.shape);
// The database of two whole runs for the run analytics.
Env g_runs(&g_opt.runs_path, &g_opt.runs_shape);

platform::ContextPtr bg() { return platform::Context::Background(); }

// Ends the benchmark with the store's error; true when r failed.
template <typename R>
bool failed(benchmark::State& st, const R& r) {
  if (r) return false;
  // SkipWithError marks the benchmark as failed but does not leave the function, so a caller that
  // gets true must break out of its loop or return.
  st.SkipWithError(r.error().text().c_str());
  return true;
}

// The per-iteration means of the measured store call and of its baseline,
// and their ratio.
void reportPair(benchmark::State& st, double store_s, double base_s) {
  // Both sums are seconds over all iterations. With 100 iterations, store_s = 0.5 and base_s =
  // 0.25, baseline_ms is 2.5 and x_baseline is 2, meaning the store took twice as long. A case
  // without a baseline passes base_s = 0 and gets neither counter, which also keeps the division
  // defined.
  if (st.iterations() == 0 || base_s <= 0) return;
  st.counters["baseline_ms"] = base_s / static_cast<double>(st.iterations()) * 1e3;
  st.counters["x_baseline"] = store_s / base_s;
}

// ---- Targets ----------------------------------------------------------------

// Target per benchmark name prefix, in milliseconds.
std::vector<std::pair<std::string, double>> g_targets;

// Called beside a registration with the same name or a leading part of it. The reporter later
// finds the figure through targetOf, so a name changed in one place must be changed in the other.
void target(const std::string& name, double ms) { g_targets.emplace_back(name, ms); }

// Finds the target for a reported name. An entry fits when it equals the name or is followed there
// by a slash: "ClaimNextQueued" fits "ClaimNextQueued/10000_queued" but would not fit
// "ClaimNextQueuedFast". The first fit in registration order wins. No fit, as for
// "SubmitIPs/10000", gives none and leaves the target cells blank.
std::optional<double> targetOf(const std::string& name) {
  for (const auto& [prefix, ms] : g_targets) {
    if (name == prefix || name.rfind(prefix + "/", 0) == 0) return ms;
  }
  return std::nullopt;
}

// ---- Writes and the claim (scratch copy) --------------------------------------

constexpr int64_t kSubmitCount = 10000;

std::vector<std::string> freshAddresses(int64_t n, int first_octet) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i++) out.push_back(fmt::format("{}.64.{}.{}", first_octet, i / 250, i % 250 + 1));
  return out;
}

// SubmitIPs of 10,000 new addresses into the open run. Baseline: bare
// inserts of the same registry and queue rows in one transaction. Both are
// removed again after each iteration.
void BM_SubmitIPs(benchmark::State& st) {
  db::DB& store = g_env.Scratch();
  RawDB& raw = g_env.ScratchRaw();
  const auto addrs = freshAddresses(kSubmitCount, 100);
  // The highest ids are taken before anything is inserted; cleanup deletes whatever lies above
  // them, so both halves of an iteration start from the same tables. An empty table has no MAX and
  // counts as 0, which makes each new row deletable.
  const int64_t max_reg = raw.Int("SELECT MAX(id) FROM ip_registry").value_or(0);
  const int64_t max_q = raw.Int("SELECT MAX(id) FROM ip_queue").value_or(0);
  const int64_t open_run =
      raw.Int("SELECT id FROM check_runs WHERE state = 'open' ORDER BY id DESC LIMIT 1").value_or(0);
  auto cleanup = [&] {
    // Queue rows carry a registry_id, so they are deleted before the registry rows they point to;
    // this connection has foreign keys switched on.
    raw.Exec(fmt::format("DELETE FROM ip_queue WHERE id > {}; DELETE FROM ip_registry WHERE id > {}", max_q, max_reg));
  };
  // Prepared once outside the loop, so the baseline pays for binding and stepping but not for
  // parsing the SQL.
  Stmt reg = raw.Prepare(
      "INSERT INTO ip_registry (ip_address, first_seen_at, last_seen_at, next_cycle, created_at, updated_at) "
      "VALUES (?, ?, ?, 2, ?, ?)");
  Stmt queue = raw.Prepare(
      "INSERT INTO ip_queue (ip_address, sequence, state, registry_id, cycle_id, run_id, sc_round_start_cycle, "
      "created_at, updated_at) VALUES (?, ?, 'queued', ?, 1, ?, 1, ?, ?)");
  double store_s = 0, base_s = 0;
  for (auto _ : st) {
    auto t = Clock::now();
    auto r = store.SubmitIPs(bg(), addrs);
    // The time is taken before the result is looked at, so the check and the cleanup stay out of
    // the figure.
    const double d = since(t);
    if (failed(st, r)) break;
    // A call that added fewer addresses did less work than the baseline will, and its ratio would
    // mean nothing.
    if (static_cast<int64_t>(r->Added.size()) != kSubmitCount) {
      st.SkipWithError("addresses were not added");
      break;
    }
    // The baseline inserts the very same addresses, so the store's rows have to be gone first.
    cleanup();
    store_s += d;
    st.SetIterationTime(d);

    t = Clock::now();
    // Read after the cleanup, so the baseline continues the queue from where the store call began:
    // with a top of 5000 its rows get the sequences 5001 to 15000.
    const int64_t top = raw.Int("SELECT MAX(sequence) FROM ip_queue").value_or(0);
    const std::string now = db::timeToDB(store.Now());
    // One transaction for all rows, so the cost of a commit is paid once and not per row.
    // IMMEDIATE takes the write lock here instead of at the first insert.
    raw.Exec("BEGIN IMMEDIATE");
    for (int64_t i = 0; i < kSubmitCount; i++) {
      const std::string& a = addrs[static_cast<size_t>(i)];
      reg.Bind(1, a).Bind(2, now).Bind(3, now).Bind(4, now).Bind(5, now).Run();
      // Must be read between the two inserts: the queue insert on this connection replaces the
      // last row id, and the queue row needs the id of its registry row.
      const int64_t id = sqlite3_last_insert_rowid(raw.raw());
      queue.Bind(1, a).Bind(2, top + 1 + i).Bind(3, id).Bind(4, open_run).Bind(5, now).Bind(6, now).Run();
    }
    raw.Exec("COMMIT");
    base_s += since(t);
    cleanup();
  }
  reportPair(st, store_s, base_s);
  st.counters["addresses"] = static_cast<double>(kSubmitCount);
}

// ClaimNextQueued with 10,000 queued rows; the head of the queue holds rows
// this validator failed and a held address, which the claim skips. The
// claimed row and the validator are put back after each iteration. Baseline:
// the claim's statements on a raw connection in one transaction.
void BM_ClaimNextQueued(benchmark::State& st) {
  db::DB& store = g_env.Scratch();
  RawDB& raw = g_env.ScratchRaw();
  const std::string v(kClaimValidator);
  const int64_t queued = raw.Int("SELECT COUNT(*) FROM ip_queue WHERE state = 'queued'").value_or(0);
  // Together with reset_validator this undoes a claim, whichever side made it. The old updated_at
  // is written back too, so the rows look the same at the start of each iteration.
  Stmt reset_row = raw.Prepare(
      "UPDATE ip_queue SET state = 'queued', owner_validator_id = NULL, assigned_at = NULL, lease_expires_at = NULL, "
      "updated_at = ? WHERE id = ?");
  Stmt reset_validator =
      raw.Prepare("UPDATE validators SET state = 'idle', current_ip_id = NULL, updated_at = ? WHERE validator_id = ?");
  // Taken before the first claim, as a claim changes the stamp.
  const std::string v_updated = raw.Text("SELECT updated_at FROM validators WHERE validator_id = '" + v + "'");
  // Run after the store's claim and again after the baseline's. Without the validator back in
  // 'idle' and without a current address, the guarded UPDATE in b_val would change no row and the
  // baseline would measure less work.
  auto reset = [&](int64_t id, const std::string& updated) {
    reset_row.Bind(1, updated).Bind(2, id).Run();
    reset_validator.Bind(1, v_updated).Bind(2, v).Run();
  };

  Stmt b_validator = raw.Prepare("SELECT state, os_port_id FROM validators WHERE validator_id = ?");
  // Picks the first queued row in sequence that is not on hold and that this validator has not
  // failed in the current round. A failure counts from sc_round_start_cycle on: with a start of 3,
  // a failure in cycle 2 is ignored and one in cycle 3 excludes the row.
  Stmt b_pick = raw.Prepare(
      "SELECT q.id, q.ip_address, q.sequence, q.attempt_number, q.retry_count FROM ip_queue q "
      "WHERE q.state = 'queued' "
      "AND NOT EXISTS (SELECT 1 FROM diagnostic_holds h WHERE h.address = q.ip_address) "
      "AND NOT EXISTS (SELECT 1 FROM ip_self_check_failures f WHERE f.registry_id = q.registry_id "
      "  AND f.validator_id = ? AND f.cycle_id >= q.sc_round_start_cycle) "
      "ORDER BY q.sequence LIMIT 1");
  // The state is tested again in the WHERE clause, so a row that has left the queue is not
  // changed. b_val guards the validator in the same way.
  Stmt b_row = raw.Prepare(
      "UPDATE ip_queue SET state = 'assigning_fip', owner_validator_id = ?, assigned_at = ?, lease_expires_at = ?, "
      "updated_at = ? WHERE id = ? AND state = 'queued'");
  Stmt b_val = raw.Prepare(
      "UPDATE validators SET state = 'assigned', current_ip_id = ?, updated_at = ? "
      "WHERE validator_id = ? AND state = 'idle' AND current_ip_id IS NULL");
  // The row both claims take, and its updated_at to put back.
  b_pick.Bind(1, v);
  if (!b_pick.Step()) {
    st.SkipWithError("no claimable row");
    return;
  }
  // Read before the Reset, after which the statement has no current row. Every iteration must
  // claim this same id.
  const int64_t head = b_pick.Int(0);
  b_pick.Reset();
  const std::string head_updated = raw.Text(fmt::format("SELECT updated_at FROM ip_queue WHERE id = {}", head));
  // Counts the queued rows that come before the head in sequence, which are the rows a claim has
  // to pass over. It is shown as a counter, because the cost of a claim depends on it.
  const int64_t skipped = raw.Int(fmt::format("SELECT COUNT(*) FROM ip_queue WHERE state = 'queued' AND sequence < "
                                              "(SELECT sequence FROM ip_queue WHERE id = {})",
                                              head))
                              .value_or(0);

  double store_s = 0, base_s = 0;
  for (auto _ : st) {
    auto t = Clock::now();
    auto r = store.ClaimNextQueued(bg(), v, 180s);
    const double d = since(t);
    if (failed(st, r)) break;
    if (!*r) {
      st.SkipWithError("nothing claimed");
      break;
    }
    // Both sides have to take the same row to be comparable, and head_updated belongs to this row
    // alone: putting it on another one would alter the data for later iterations.
    if ((*r)->ID != head) {
      st.SkipWithError("claimed another row than the head");
      break;
    }
    store_s += d;
    st.SetIterationTime(d);
    // The CPU figure is the store call's alone: the reset and the baseline are
    // timed apart.
    st.PauseTiming();
    reset(head, head_updated);

    t = Clock::now();
    const WallTime now_t = store.Now();
    // The baseline writes the same lease of 180 s that the store call was given.
    const std::string now = db::timeToDB(now_t), until = db::timeToDB(now_t + 180s);
    raw.Exec("BEGIN IMMEDIATE");
    b_validator.Bind(1, v);
    // The row is fetched and not looked at: the step is there for what the read costs. The Reset
    // after it ends the read before the updates begin.
    b_validator.Step();
    b_validator.Reset();
    // Bound again in each round because Stmt::Reset also clears the bindings; an unbound validator
    // id would be NULL and match no recorded failure.
    b_pick.Bind(1, v);
    b_pick.Step();
    const int64_t bid = b_pick.Int(0);
    b_pick.Reset();
    b_row.Bind(1, v).Bind(2, now).Bind(3, until).Bind(4, now).Bind(5, bid).Run();
    b_val.Bind(1, bid).Bind(2, now).Bind(3, v).Run();
    raw.Exec("COMMIT");
    base_s += since(t);
    // After the first reset the queue is as it was, so the same query has found the head again,
    // and its old stamp is the right one to restore.
    reset(bid, head_updated);
    st.ResumeTiming();
  }
  reportPair(st, store_s, base_s);
  st.counters["queued"] = static_cast<double>(queued);
  st.counters["skipped"] = static_cast<double>(skipped);
}

// UpsertChecksIfOpen of a 50-record batch of new keys for a row in checking
// (26 egress, 24 ingress from three sites). Baseline: bare inserts of the
// same 50 rows in one transaction. The batch is removed after each iteration.
void BM_UpsertChecksIfOpen(benchmark::State& st) {
  db::DB& store = g_env.Scratch();
  RawDB& raw = g_env.ScratchRaw();
  Stmt row = raw.Prepare(
      "SELECT id, ip_address, attempt_number, registry_id, cycle_id, run_id, owner_validator_id FROM ip_queue "
      "WHERE state = 'checking' ORDER BY sequence LIMIT 1");
  if (!row.Step()) {
    st.SkipWithError("no row in checking");
    return;
  }
  const int64_t ip_id = row.Int(0), attempt = row.Int(2), reg = row.Int(3), cycle = row.Int(4), run = row.Int(5);
  // Text returns a view into memory that SQLite owns and that is gone after the Reset, so both
  // values are copied into strings here.
  const std::string addr(row.Text(1)), owner(row.Text(6));
  row.Reset();

  std::vector<db::Check> batch;
  const WallTime checked = store.Now();
  // Builds the batch once, so every iteration writes identical records and their construction is
  // not timed.
  for (int i = 0; i < 50; i++) {
    db::Check c;
    c.IPID = ip_id;
    c.IPAddress = addr;
    c.AttemptNumber = attempt;
    c.ValidatorID = owner;
    if (i < 26) {
      c.Source = "egress";
      c.CheckType = "https";
      c.Target = fmt::format("https://probe-{:02d}.example.net/health", i);
    } else {
      // The 24 ingress records pair three sites with eight ports, so no key repeats: i = 26, 27
      // and 28 are sites 1, 2 and 3 on tcp-8000, i = 29 is site 1 on tcp-8001, and i = 49 is site
      // 3 on tcp-8007.
      c.Source = db::InboundSource((i - 26) % 3 + 1);
      c.CheckType = fmt::format("tcp-{}", 8000 + (i - 26) / 3);
      c.Target = addr;
    }
    // Every seventh record fails, starting with i = 3 and ending with i = 45: 7 failures and 43
    // passes, so both detail texts occur in the batch.
    c.Success = i % 7 != 3;
    c.LatencyMS = 20 + i;
    c.Detail = c.Success ? "ok" : "i/o timeout";
    c.CheckedAt = checked + i * 10ms;
    batch.push_back(std::move(c));
  }
  auto cleanup = [&] {
    // Deletes by address and cycle and not by the batch's keys, so it also removes checks the
    // generated row already had in this cycle.
    raw.Exec(fmt::format("DELETE FROM checks WHERE registry_id = {} AND cycle_id = {}", reg, cycle));
  };
  // Clears the cycle before the first iteration, so that the first write also meets new keys and
  // costs the same as the later ones.
  cleanup();
  Stmt ins = raw.Prepare(
      "INSERT INTO checks (registry_id, cycle_id, ip_id, ip_address, attempt_number, validator_id, source, "
      "check_type, target, success, latency_ms, detail, checked_at, created_at, recorded_at, after_verdict, run_id) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?)");
  double store_s = 0, base_s = 0;
  for (auto _ : st) {
    auto t = Clock::now();
    auto r = store.UpsertChecksIfOpen(bg(), batch);
    const double d = since(t);
    if (failed(st, r)) break;
    // The result is counted for true entries: all 50 records have to be accepted, or the call is
    // not comparable with 50 bare inserts.
    if (std::count(r->begin(), r->end(), true) != 50) {
      st.SkipWithError("checks were not written");
      break;
    }
    store_s += d;
    st.SetIterationTime(d);
    // The CPU figure is the store call's alone: the cleanup and the baseline
    // are timed apart.
    st.PauseTiming();
    cleanup();

    t = Clock::now();
    const std::string now = db::timeToDB(store.Now());
    raw.Exec("BEGIN IMMEDIATE");
    for (const db::Check& c : batch) {
      // The numbers follow the column list of ins. after_verdict is a literal 0 there and takes no
      // parameter, which is why run_id, the last column, is number 16. created_at and recorded_at
      // both get the same moment.
      ins.Bind(1, reg).Bind(2, cycle).Bind(3, ip_id).Bind(4, c.IPAddress).Bind(5, attempt).Bind(6, c.ValidatorID);
      ins.Bind(7, c.Source).Bind(8, c.CheckType).Bind(9, c.Target).Bind(10, int64_t{c.Success ? 1 : 0});
      ins.Bind(11, c.LatencyMS).Bind(12, c.Detail).Bind(13, db::timeToDB(c.CheckedAt)).Bind(14, now).Bind(15, now);
      ins.Bind(16, run).Run();
    }
    raw.Exec("COMMIT");
    base_s += since(t);
    cleanup();
    st.ResumeTiming();
  }
  reportPair(st, store_s, base_s);
}

// ---- Listings (shared database) ------------------------------------------------

struct RegistryCase {
  // Appended to "ListRegistryPage/" to form the benchmark's name, so it has to be unique among the
  // cases.
  std::string name;
  db::RegistryFilter filter;
  int64_t offset = 0;
};

// Builds a filter in one expression for the case tables. An empty text or run 0 stands for no
// condition on that field. Five of the six arguments are strings, so their order matters: query,
// verdict, run, subnet, level, family.
db::RegistryFilter filterOf(std::string query, std::string verdict, int64_t run, std::string subnet, std::string level,
                            std::string family) {
  db::RegistryFilter f;
  f.Query = std::move(query);
  f.LastResult = std::move(verdict);
  f.RunID = run;
  f.Subnet = std::move(subnet);
  f.Level = std::move(level);
  f.Family = std::move(family);
  return f;
}

std::vector<RegistryCase> registryCases() {
  // Ten runs before the newest: with 200 runs this is run 190, which has later runs after it. It
  // is computed on each call, after the flags are parsed. In the same way the last page starts at
  // addresses - 50, which is offset 99,950 for 100,000 addresses.
  const int64_t late_run = g_opt.shape.runs - 10;
  return {
      {"plain", {}, 0},
      {"plain_last_page", {}, g_opt.shape.addresses - 50},
      {"query", filterOf("10.2.1", "", 0, "", "", ""), 0},
      {"verdict_fail", filterOf("", "fail", 0, "", "", ""), 0},
      {"run", filterOf("", "", late_run, "", "", ""), 0},
      {"run_verdict", filterOf("", "partial", late_run, "", "", ""), 0},
      {"subnet_24", filterOf("", "", 0, "10.1.7.0/24", "", ""), 0},
      {"subnet_16", filterOf("", "", 0, "10.0.0.0/16", "", ""), 0},
      {"egress_https", filterOf("", "", 0, "", "egress", "https"), 0},
      {"egress_https_pass", filterOf("", "pass", 0, "", "egress", "https"), 0},
      {"ingress_tcp_fail", filterOf("", "fail", 0, "", "ingress", "tcp"), 0},
      {"ingress", filterOf("", "", 0, "", "ingress", ""), 0},
      {"all_filters", filterOf("10.", "pass", late_run, "10.0.0.0/14", "egress", "https"), 0},
  };
}

// ListRegistryPage, 50 rows. Baseline (plain listing only): the same page of
// bare registry rows and the count, without summaries, on a raw connection.
void BM_ListRegistryPage(benchmark::State& st, const RegistryCase& c) {
  db::DB& store = g_env.Base();
  // The bare page has no counterpart for a filter, so a single condition switches the baseline
  // off. The offset is not a filter: plain_last_page keeps its baseline and uses the same offset
  // there.
  const bool with_base = c.filter.Query.empty() && c.filter.LastResult.empty() && c.filter.RunID == 0 &&
                         c.filter.Subnet.empty() && c.filter.Level.empty() && c.filter.Family.empty();
  // Left empty for filtered cases, which then neither open the raw connection nor prepare a
  // statement.
  std::optional<Stmt> count, page;
  if (with_base) {
    count.emplace(g_env.BaseRaw().Prepare("SELECT COUNT(*) FROM ip_registry"));
    page.emplace(g_env.BaseRaw().Prepare(
        "SELECT id, ip_address, first_seen_at, last_seen_at, next_cycle, created_at, updated_at FROM ip_registry "
        "ORDER BY julianday(first_seen_at), id LIMIT 50 OFFSET ?"));
  }
  if (failed(st, store.ListRegistryPage(bg(), c.filter, 50, c.offset))) return;  // warm-up
  double store_s = 0, base_s = 0;
  int64_t total = 0, rows = 0;
  for (auto _ : st) {
    auto t = Clock::now();
    auto r = store.ListRegistryPage(bg(), c.filter, 50, c.offset);
    const double d = since(t);
    if (failed(st, r)) break;
    store_s += d;
    st.SetIterationTime(d);
    // The pair holds the rows of the page first and the number of matching addresses second. Both
    // become counters, so a case that matches nothing can be told from a fast one.
    rows = static_cast<int64_t>(r->first.size());
    total = r->second;
    if (with_base) {
      t = Clock::now();
      count->Step();
      benchmark::DoNotOptimize(count->Int(0));
      count->Reset();
      // Bound inside the loop because Reset clears the bindings.
      page->Bind(1, c.offset);
      std::string sink;
      while (page->Step()) {
        // All seven columns are copied into a string, so the baseline pays for reading the values
        // and not just for finding the rows. DoNotOptimize below keeps the compiler from dropping
        // the unused copies.
        for (int i = 0; i < 7; i++) sink = page->Text(i);
      }
      page->Reset();
      benchmark::DoNotOptimize(sink);
      base_s += since(t);
    }
  }
  // For a filtered case base_s is still 0 and this adds no counters.
  reportPair(st, store_s, base_s);
  st.counters["rows"] = static_cast<double>(rows);
  st.counters["total"] = static_cast<double>(total);
}

struct QueueCase {
  std::string name;
  db::IPFilter filter;
};

// ListIPsPage, 50 rows. Baseline: the same count and page statements on a
// raw connection, every column read as text.
void BM_ListIPsPage(benchmark::State& st, const QueueCase& c) {
  db::DB& store = g_env.Base();
  // The store's own conditions, with the case's constant values written in.
  std::string where;
  // Starts the clause with WHERE and joins further conditions with AND. The states "done" and
  // "failed" alone give " WHERE state IN ('done', 'failed')"; a case without conditions leaves the
  // text empty and reads the whole table.
  auto add = [&](const std::string& cond) { where += (where.empty() ? " WHERE " : " AND ") + cond; };
  if (!c.filter.States.empty()) {
    std::string in;
    for (const auto& state : c.filter.States) in += (in.empty() ? "'" : ", '") + state + "'";
    add("state IN (" + in + ")");
  }
  // Matches the text anywhere in the address, not just at its start: "10.1." also finds 110.1.2.3.
  if (!c.filter.Query.empty()) add("instr(ip_address, '" + c.filter.Query + "') > 0");
  if (!c.filter.Result.empty()) add("overall_result = '" + c.filter.Result + "'");
  // The IS NULL term is 0 for a row with a time and 1 for one without, so rows not yet aggregated
  // come last even though the times run downwards. The sequence and the id settle ties, which
  // keeps the page the same from call to call.
  const std::string order =
      c.filter.Order == db::kOrderAggregatedAtDesc
          ? " ORDER BY julianday(aggregated_at) IS NULL, julianday(aggregated_at) DESC, sequence, id"
          : " ORDER BY sequence, id";
  Stmt count = g_env.BaseRaw().Prepare("SELECT COUNT(*) FROM ip_queue" + where);
  Stmt page = g_env.BaseRaw().Prepare(
      fmt::format("SELECT {} FROM ip_queue{}{} LIMIT 50 OFFSET 0", db::kIPQueueColumns, where, order));
  // The first call also warms the caches and is not measured; an error ends the benchmark before
  // the loop.
  if (failed(st, store.ListIPsPage(bg(), c.filter, 50, 0))) return;
  double store_s = 0, base_s = 0;
  int64_t total = 0;
  for (auto _ : st) {
    auto t = Clock::now();
    auto r = store.ListIPsPage(bg(), c.filter, 50, 0);
    const double d = since(t);
    if (failed(st, r)) break;
    store_s += d;
    st.SetIterationTime(d);
    total = r->second;

    t = Clock::now();
    count.Step();
    benchmark::DoNotOptimize(count.Int(0));
    count.Reset();
    std::string sink;
    while (page.Step()) {
      // The column count comes from the statement, so the loop follows kIPQueueColumns when that
      // list changes.
      for (int i = 0; i < page.Columns(); i++) sink = page.Text(i);
    }
    page.Reset();
    benchmark::DoNotOptimize(sink);
    base_s += since(t);
  }
  reportPair(st, store_s, base_s);
  st.counters["total"] = static_cast<double>(total);
}

// 100,000 lookups of the registered addresses in the matcher of the 1,000
// stored subnets. Baseline: parsing the same addresses, which every lookup
// starts with.
void BM_SubnetLookup(benchmark::State& st) {
  // The database is needed just for the subnet list. From here on the benchmark works in memory,
  // on a matcher built once outside the timed part.
  auto subnets = g_env.Base().ListSubnets(bg());
  if (failed(st, subnets)) return;
  const db::SubnetMatcher m = db::NewSubnetMatcher(*subnets);
  std::vector<std::string> addrs;
  for (int64_t id = 1; id <= g_opt.shape.addresses; id++) addrs.push_back(AddressOf(id));
  double store_s = 0, base_s = 0;
  size_t outside = 0;
  for (auto _ : st) {
    auto t = Clock::now();
    // Set back for each pass, so the counter tells how many addresses of one pass lie in no subnet
    // and does not grow with the iterations. Its use after the loop also keeps the lookups from
    // being optimized away.
    outside = 0;
    for (const auto& a : addrs) outside += m.Lookup(a).Label.empty() ? 1 : 0;
    const double d = since(t);
    store_s += d;
    st.SetIterationTime(d);

    t = Clock::now();
    size_t ok = 0;
    for (const auto& a : addrs) ok += platform::IPAddr::Parse(a).has_value() ? 1 : 0;
    benchmark::DoNotOptimize(ok);
    base_s += since(t);
  }
  reportPair(st, store_s, base_s);
  st.counters["subnets"] = static_cast<double>(m.size());
  st.counters["lookups"] = static_cast<double>(addrs.size());
  st.counters["outside"] = static_cast<double>(outside);
  // Mean cost of one lookup: 0.02 s per pass over 100,000 addresses is 200 ns. The max keeps the
  // division defined when no iteration ran.
  st.counters["ns_per_lookup"] =
      store_s / static_cast<double>(std::max<int64_t>(1, st.iterations())) / static_cast<double>(addrs.size()) * 1e9;
}

// A store read without a raw twin: timed as it is, after one warm-up call.
void readBench(benchmark::State& st, const std::function<platform::Status()>& op) {
  // Calls op once untimed, so the first measured call finds warm caches. Variables that op writes
  // for counters keep the values of its last successful call. Benchmarks that use this function
  // must be registered with UseManualTime, since the time comes from SetIterationTime.
  if (auto s = op(); !s) {
    st.SkipWithError(s.error().text().c_str());
    return;
  }
  for (auto _ : st) {
    const auto t = Clock::now();
    auto s = op();
    st.SetIterationTime(since(t));
    if (!s) {
      st.SkipWithError(s.error().text().c_str());
      break;
    }
  }
}

// Brings results of different types to one status, so a single table can hold all the calls. The
// value is dropped inside op, so the timed span includes freeing what the call returned.
template <typename R>
platform::Status asStatus(const R& r) {
  if (!r) return platform::Fail(r.error());
  return platform::OK();
}

// The other listings the console pages call, on a typical address and the
// newest finalized run.
void registerConsoleReads() {
  const int64_t run = g_opt.shape.runs;
  // Picks an address that the newest run covers. The runs take turns over groups() blocks of
  // perRun() ids: with 4 blocks of 1000, run 200 falls on block 199 % 4 = 3, and the id is 3017.
  const int64_t reg = g_opt.shape.perRun() * ((run - 1) % g_opt.shape.groups()) + 17;
  const std::string addr = AddressOf(reg);
  const std::vector<std::pair<std::string, std::function<platform::Status()>>> reads = {
      {"ListRuns", [] { return asStatus(g_env.Base().ListRuns(bg())); }},
      {"GetRun", [run] { return asStatus(g_env.Base().GetRun(bg(), run)); }},
      {"ListRunResults", [run] { return asStatus(g_env.Base().ListRunResults(bg(), run)); }},
      {"EachRunCheck",
       [run] {
         // The bounds span the whole int64 range and so leave out no check. Counting gives the
         // callback a visible result, and the figure covers the walk over all of the run's checks.
         int64_t n = 0;
         auto s = g_env.Base().EachRunCheck(bg(), run, std::numeric_limits<int64_t>::min(),
                                            std::numeric_limits<int64_t>::max(), [&](const db::RunCheck&) { n++; });
         benchmark::DoNotOptimize(n);
         return s;
       }},
      {"RunDataVersion", [run] { return asStatus(g_env.Base().RunDataVersion(bg(), run)); }},
      {"CountRecheckedInRun", [run] { return asStatus(g_env.Base().CountRecheckedInRun(bg(), run)); }},
      {"CountIPsByState", [] { return asStatus(g_env.Base().CountIPsByState(bg())); }},
      {"CountIPsByResult", [] { return asStatus(g_env.Base().CountIPsByResult(bg())); }},
      {"AnyNonTerminalIP", [] { return asStatus(g_env.Base().AnyNonTerminalIP(bg())); }},
      {"GetRegistryByAddress", [addr] { return asStatus(g_env.Base().GetRegistryByAddress(bg(), addr)); }},
      {"ListRegistryCycles", [reg] { return asStatus(g_env.Base().ListRegistryCycles(bg(), reg)); }},
      {"ListChecksForRegistry", [reg] { return asStatus(g_env.Base().ListChecksForRegistry(bg(), reg)); }},
      {"ListEventsForRegistry", [reg] { return asStatus(g_env.Base().ListEventsForRegistry(bg(), reg)); }},
      {"ListSubnets", [] { return asStatus(g_env.Base().ListSubnets(bg())); }},
      {"ListValidators", [] { return asStatus(g_env.Base().ListValidators(bg())); }},
      {"ListSites", [] { return asStatus(g_env.Base().ListSites(bg())); }},
      {"ListDiagnosticHolds", [] { return asStatus(g_env.Base().ListDiagnosticHolds(bg())); }},
  };
  for (const auto& [name, op] : reads) {
    const std::string full = "Console/" + name;
    // The capture makes its own copy of the function: the benchmark runs long after this function
    // has returned and its table is gone. Registering opens no database either, because Base() is
    // called inside the functions.
    benchmark::RegisterBenchmark(full.c_str(), [op = op](benchmark::State& st) { readBench(st, op); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    target(full, 1000);
  }
}

// ---- Registry statistics (shared database) ----------------------------------------

struct StatsCase {
  std::string name;
  db::RegistryFilter filter;
  bool period = false;  // every run of the generated history, else the default 30
};

// Start of the period as a whole day: a first run at 14:30 gives that day. Without a period both
// ends are none, and the store applies its own default.
std::optional<db::Day> periodFrom(bool period) {
  if (!period) return std::nullopt;
  return std::chrono::floor<std::chrono::days>(RunStart(1));
}
// The end is the day of the last run in the main shape, so these two functions suit the database
// of g_env and not the one of g_runs.
std::optional<db::Day> periodTo(bool period) {
  if (!period) return std::nullopt;
  return std::chrono::floor<std::chrono::days>(RunStart(g_opt.shape.runs));
}

// Registers the statistics reads in five groups that share one pattern: a fixed filter, an untimed
// first call through readBench, and counters taken from the last result. The filters are chosen to
// differ in how much they narrow: none beyond level and family, one run, a wide or a narrow
// subnet, a verdict or a query.
void registerStats() {
  const int64_t late_run = g_opt.shape.runs - 10;
  const std::vector<StatsCase> breakdowns = {
      {"egress_https", filterOf("", "", 0, "", "egress", "https")},
      {"egress_https_run", filterOf("", "", late_run, "", "egress", "https")},
      {"egress_https_subnet_16", filterOf("", "", 0, "10.0.0.0/16", "egress", "https")},
      {"egress_https_subnet_24", filterOf("", "", 0, "10.1.7.0/24", "egress", "https")},
      {"egress_https_pass", filterOf("", "pass", 0, "", "egress", "https")},
      {"ingress_tcp", filterOf("", "", 0, "", "ingress", "tcp")},
      {"ingress_tcp_run_query", filterOf("10.", "", late_run, "", "ingress", "tcp")},
  };
  for (const StatsCase& c : breakdowns) {
    const std::string name = "RegistryBreakdown/" + c.name;
    benchmark::RegisterBenchmark(name.c_str(),
                                 [f = c.filter](benchmark::State& st) {
                                   // Declared outside the timed function so that its last result
                                   // can be published after the loop. The values stay 0 when the
                                   // call fails.
                                   int64_t rows = 0, addresses = 0;
                                   readBench(st, [&] {
                                     auto r = g_env.Base().RegistryBreakdown(bg(), f);
                                     if (r) {
                                       rows = static_cast<int64_t>(r->Rows.size());
                                       addresses = r->Addresses;
                                     }
                                     return asStatus(r);
                                   });
                                   st.counters["rows"] = static_cast<double>(rows);
                                   st.counters["addresses"] = static_cast<double>(addresses);
                                 })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    target(name, 1000);
  }

  // The second member is the key of the breakdown row whose addresses are listed: a target for the
  // egress cases and an inbound source for the ingress case.
  const std::vector<std::pair<StatsCase, std::string>> lists = {
      {{"egress_https_cdn", filterOf("", "", 0, "", "egress", "https")}, "https://cdn.example.org/ping"},
      {{"egress_https_run_cdn", filterOf("", "", late_run, "", "egress", "https")}, "https://cdn.example.org/ping"},
      {{"ingress_tcp_site2", filterOf("", "", 0, "", "ingress", "tcp")}, "inbound-site-2"},
  };
  for (const auto& [c, key] : lists) {
    const std::string name = "RegistryBreakdownList/" + c.name;
    benchmark::RegisterBenchmark(name.c_str(),
                                 [f = c.filter, key = key](benchmark::State& st) {
                                   int64_t rows = 0;
                                   readBench(st, [&] {
                                     auto r = g_env.Base().RegistryBreakdownList(bg(), key, f);
                                     if (r) rows = static_cast<int64_t>(r->size());
                                     return asStatus(r);
                                   });
                                   st.counters["rows"] = static_cast<double>(rows);
                                 })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    target(name, 1000);
  }

  // The last member chooses the period. The same egress filter appears with all runs and with the
  // default period, so the two figures show how the cost grows with the number of runs.
  const std::vector<StatsCase> trends = {
      {"egress_https_all_runs", filterOf("", "", 0, "", "egress", "https"), true},
      {"egress_all_runs", filterOf("", "", 0, "", "egress", ""), true},
      {"ingress_tcp_all_runs", filterOf("", "", 0, "", "ingress", "tcp"), true},
      {"egress_https_all_runs_subnet_16", filterOf("", "", 0, "10.0.0.0/16", "egress", "https"), true},
      {"egress_https_30_runs", filterOf("", "", 0, "", "egress", "https"), false},
  };
  for (const StatsCase& c : trends) {
    const std::string name = "RegistryTrend/" + c.name;
    benchmark::RegisterBenchmark(name.c_str(),
                                 [c](benchmark::State& st) {
                                   int64_t runs = 0, points = 0;
                                   readBench(st, [&] {
                                     auto r = g_env.Base().RegistryTrend(bg(), periodFrom(c.period), periodTo(c.period),
                                                                         c.filter);
                                     if (r) {
                                       runs = static_cast<int64_t>(r->Runs.size());
                                       points = static_cast<int64_t>(r->Points.size());
                                     }
                                     return asStatus(r);
                                   });
                                   st.counters["runs"] = static_cast<double>(runs);
                                   st.counters["points"] = static_cast<double>(points);
                                 })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    target(name, 1000);
  }

  const std::vector<StatsCase> always = {
      {"egress_https_all_runs", filterOf("", "", 0, "", "egress", "https"), true},
      {"ingress_all_runs", filterOf("", "", 0, "", "ingress", ""), true},
      {"egress_https_all_runs_query", filterOf("10.1.", "", 0, "", "egress", "https"), true},
      {"egress_https_30_runs", filterOf("", "", 0, "", "egress", "https"), false},
  };
  for (const StatsCase& c : always) {
    const std::string name = "RegistryAlwaysPass/" + c.name;
    benchmark::RegisterBenchmark(name.c_str(),
                                 [c](benchmark::State& st) {
                                   int64_t runs = 0, addresses = 0, passed = 0;
                                   readBench(st, [&] {
                                     auto r = g_env.Base().RegistryAlwaysPass(bg(), periodFrom(c.period),
                                                                              periodTo(c.period), c.filter);
                                     if (r) {
                                       runs = r->Runs;
                                       addresses = r->Addresses;
                                       passed = r->Passed;
                                     }
                                     return asStatus(r);
                                   });
                                   st.counters["runs"] = static_cast<double>(runs);
                                   st.counters["addresses"] = static_cast<double>(addresses);
                                   st.counters["passed"] = static_cast<double>(passed);
                                 })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    target(name, 1000);
  }
  {
    // Uses the filter and period of RegistryAlwaysPass/egress_https_all_runs, so the cost of
    // listing the addresses can be held against that of counting them.
    const StatsCase c{"egress_https_all_runs", filterOf("", "", 0, "", "egress", "https"), true};
    const std::string name = "RegistryAlwaysPassList/" + c.name;
    benchmark::RegisterBenchmark(name.c_str(),
                                 [c](benchmark::State& st) {
                                   int64_t rows = 0;
                                   readBench(st, [&] {
                                     auto r = g_env.Base().RegistryAlwaysPassList(bg(), periodFrom(c.period),
                                                                                  periodTo(c.period), c.filter);
                                     if (r) rows = static_cast<int64_t>(r->first.size());
                                     return asStatus(r);
                                   });
                                   st.counters["rows"] = static_cast<double>(rows);
                                 })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    target(name, 1000);
  }
}

// ---- Run analytics (the database of two whole runs) ---------------------------------

// The newest finalized run of the runs database is the report's run; the one
// before it is the comparison's base.
int64_t reportRun() { return g_opt.runs_shape.runs; }
// Runs are numbered from 1 to runs_shape.runs, so the default of two runs gives base 1 and report
// 2. The runs shape must hold at least two runs for the comparison.
int64_t baseRun() { return g_opt.runs_shape.runs - 1; }

// All loads of a run go through this function, so the report, the comparison, the list and the
// load behind the waiting writes measure the same call.
platform::Result<analytics::Analysis> loadRun(db::DB& store, int64_t run) {
  return analytics::Load(bg(), store, run, std::nullopt);
}

// A cold report: Load and Compute of the whole run. Baseline: the run's
// checks stepped on a raw connection, the same columns, nothing kept; it is
// walked as often as the report, after the timed loop, so that neither the
// wall nor the CPU figure of the report includes it.
void BM_RunReportCold(benchmark::State& st) {
  db::DB& store = g_runs.Base();
  RawDB& raw = g_runs.BaseRaw();
  Stmt walk = raw.Prepare(
      "SELECT registry_id, cycle_id, source, check_type, target, success, validator_id, detail, "
      "COALESCE(recorded_at, created_at), after_verdict FROM checks WHERE run_id = ?");
  double store_s = 0, base_s = 0;
  int64_t addresses = 0, checks = 0;
  for (auto _ : st) {
    auto t = Clock::now();
    auto an = loadRun(store, reportRun());
    const double d = since(t);
    if (failed(st, an)) break;
    // The size of the analysed run is kept as a counter; reading it comes after the clock has been
    // stopped.
    addresses = an->report().Summary.Addresses;
    store_s += d;
    st.SetIterationTime(d);
  }
  // After the loop, iterations() is the number of reports made, so the two sums cover equally many
  // passes and their ratio compares like with like.
  for (int64_t i = 0; i < st.iterations(); i++) {
    const auto t = Clock::now();
    // The run has to be bound for each walk because Reset clears it; comparing run_id with NULL
    // would match no row.
    walk.Bind(1, reportRun());
    checks = 0;
    while (walk.Step()) {
      // Reads the target and the detail, the fourth and seventh columns counted from 0, so that
      // SQLite has to deliver the texts and not merely step over the rows.
      benchmark::DoNotOptimize(walk.Text(4).size() + walk.Text(7).size());
      checks++;
    }
    walk.Reset();
    base_s += since(t);
  }
  reportPair(st, store_s, base_s);
  st.counters["addresses"] = static_cast<double>(addresses);
  st.counters["checks"] = static_cast<double>(checks);
}

// What a cache hit costs: the run, its data version and the subnet list read
// afresh (the lookup itself is a map probe under a lock).
void BM_RunReportHitReads(benchmark::State& st) {
  db::DB& store = g_runs.Base();
  // The macro returns at the first call that fails, and readBench then reports that error. The
  // three reads are timed together as one figure.
  readBench(st, [&]() -> platform::Status {
    PLATFORM_RETURN_IF_ERROR(store.GetRun(bg(), reportRun()));
    PLATFORM_RETURN_IF_ERROR(store.RunDataVersion(bg(), reportRun()));
    PLATFORM_RETURN_IF_ERROR(store.ListSubnets(bg()));
    return platform::OK();
  });
}

// A cold comparison: both runs loaded, then compared and written as JSON.
// "compare_ms" is the comparison of the two analyses alone.
void BM_RunCompareCold(benchmark::State& st) {
  db::DB& store = g_runs.Base();
  double compare_s = 0;
  int64_t changed = 0;
  for (auto _ : st) {
    const auto t = Clock::now();
    auto a = loadRun(store, baseRun());
    if (failed(st, a)) break;
    auto b = loadRun(store, reportRun());
    if (failed(st, b)) break;
    // A second clock starts once both runs are loaded, so compare_ms covers building the
    // comparison and writing it as JSON. The iteration time runs from t and includes the two loads
    // as well.
    const auto tc = Clock::now();
    // The analyses are moved into shared pointers, which avoids copying a whole run. Both are
    // loaded anew in the next iteration, so the emptied originals are not used again.
    analytics::Comparison c = analytics::Compare(std::make_shared<const analytics::Analysis>(std::move(*a)),
                                                 std::make_shared<const analytics::Analysis>(std::move(*b)));
    benchmark::DoNotOptimize(platform::DumpJSON(nlohmann::ordered_json(c)).size());
    compare_s += since(tc);
    changed = c.Groups.Changed;
    st.SetIterationTime(since(t));
  }
  if (st.iterations() > 0) st.counters["compare_ms"] = compare_s / static_cast<double>(st.iterations()) * 1e3;
  st.counters["changed"] = static_cast<double>(changed);
}

// A run list of a cached analysis: the pass addresses of the whole run.
void BM_RunList(benchmark::State& st) {
  // Loaded once before the loop: the figure stands for a list taken from an analysis already in
  // memory, plus writing it as JSON.
  auto an = loadRun(g_runs.Base(), reportRun());
  if (failed(st, an)) return;
  int64_t rows = 0;
  for (auto _ : st) {
    const auto t = Clock::now();
    auto l = an->List("verdict_pass", "");
    if (failed(st, l)) break;
    rows = static_cast<int64_t>(l->Rows.size());
    benchmark::DoNotOptimize(platform::DumpJSON(nlohmann::ordered_json(*l)).size());
    st.SetIterationTime(since(t));
  }
  st.counters["rows"] = static_cast<double>(rows);
}

// The registry statistics the console shows for one whole run.
void registerRunStats() {
  // Repeats some of the reads above on g_runs, where one run covers far more addresses. The prefix
  // "WholeRun/" keeps these names, and so their targets, apart from those of the main database.
  const int64_t run = reportRun();
  const std::vector<std::pair<std::string, std::function<platform::Status()>>> reads = {
      {"RegistryBreakdown/egress_https_run",
       [run] { return asStatus(g_runs.Base().RegistryBreakdown(bg(), filterOf("", "", run, "", "egress", "https"))); }},
      {"RegistryBreakdown/ingress_tcp_run",
       [run] { return asStatus(g_runs.Base().RegistryBreakdown(bg(), filterOf("", "", run, "", "ingress", "tcp"))); }},
      {"RegistryTrend/egress_https",
       [] { return asStatus(g_runs.Base().RegistryTrend(bg(), std::nullopt, std::nullopt,
                                                         filterOf("", "", 0, "", "egress", "https"))); }},
      {"RegistryAlwaysPass/egress_https",
       [] { return asStatus(g_runs.Base().RegistryAlwaysPass(bg(), std::nullopt, std::nullopt,
                                                              filterOf("", "", 0, "", "egress", "https"))); }},
      {"ListRegistryPage/run_50",
       [run] { return asStatus(g_runs.Base().ListRegistryPage(bg(), filterOf("", "", run, "", "", ""), 50, 0)); }},
      {"ListRegistryPage/run_egress_https_50", [run] {
         return asStatus(g_runs.Base().ListRegistryPage(bg(), filterOf("", "", run, "", "egress", "https"), 50, 0));
       }},
  };
  for (const auto& [name, op] : reads) {
    const std::string full = "WholeRun/" + name;
    benchmark::RegisterBenchmark(full.c_str(), [op = op](benchmark::State& st) { readBench(st, op); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    target(full, 1000);
  }
}

void registerRunAnalytics() {
  // The count is fixed because a cold report is slow; left open, the library would go on until its
  // minimum time is reached. The baseline walks the run the same number of times.
  benchmark::RegisterBenchmark("RunReport/cold", BM_RunReportCold)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  target("RunReport/cold", 2500);
  benchmark::RegisterBenchmark("RunReport/cache_hit_reads", BM_RunReportHitReads)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  target("RunReport/cache_hit_reads", 50);
  benchmark::RegisterBenchmark("RunCompare/cold", BM_RunCompareCold)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(2);
  target("RunCompare/cold", 5000);
  benchmark::RegisterBenchmark("RunList/verdict_pass", BM_RunList)->UseManualTime()->Unit(benchmark::kMillisecond);
  target("RunList/verdict_pass", 1000);
  registerRunStats();
}

// ---- A write while a long read holds the connection ---------------------------

// The latency of a validator heartbeat (one small UPDATE) issued from this
// thread while another thread reads on the same handle. Baseline: the same
// write with no read running. `back_to_back` false: each write is issued at a
// random moment of one read, and the read is awaited before the next one.
// True: the other thread repeats the read without pause, as a page polled by
// several consoles would, and the writes come at random gaps.
void BM_WriteDuringLoad(benchmark::State& st, Env& env, const std::function<platform::Status(db::DB&)>& load,
                        bool back_to_back) {
  // Works on the scratch copy since the heartbeats write. The load receives this same handle,
  // because the benchmark is about the wait between two users of one handle.
  db::DB& store = env.Scratch();
  const std::string v(kHeartbeatValidator);
  double idle_s = 0;
  constexpr int kIdle = 50;
  // The baseline is measured first, while no other thread exists. An error here returns before a
  // thread has been started, so nothing is left to join.
  for (int i = 0; i < kIdle; i++) {
    const auto t = Clock::now();
    if (auto s = store.Heartbeat(bg(), v); !s) {
      st.SkipWithError(s.error().text().c_str());
      return;
    }
    idle_s += since(t);
  }
  // One load alone, with no write beside it. Its length sets the range of the random gaps below
  // and is shown as load_ms.
  const auto t_load = Clock::now();
  if (auto s = load(store); !s) {
    st.SkipWithError(s.error().text().c_str());
    return;
  }
  const double load_s = since(t_load);

  std::atomic<bool> stop{false};
  // The counter and the stop flag are atomic because the worker and this thread share them.
  // load_error is written under the mutex.
  std::atomic<int64_t> loads{0};
  std::mutex mu;
  std::string load_error;
  auto runLoad = [&] {
    // The do-while form makes at least one load: exactly one when back_to_back is false, otherwise
    // one after another until stop is set. A failed load keeps its message and ends the thread;
    // the error is reported after the join.
    do {
      if (auto s = load(store); !s) {
        std::lock_guard lk(mu);
        load_error = s.error().text();
        return;
      }
      loads++;
    } while (back_to_back && !stop.load());
  };
  std::optional<std::thread> worker;
  if (back_to_back) {
    worker.emplace(runLoad);
    // Gives the worker time to get into its first read before writes are issued.
    std::this_thread::sleep_for(20ms);
  }
  // A fixed seed gives the same series of random numbers in every run of the program. Gaps end at
  // 0.9 of the load's length, so that the write falls within the read: a load of 200 ms gives gaps
  // from 0 to 180 ms.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> gap(0, load_s * 0.9);
  std::vector<double> lat;
  for (auto _ : st) {
    // Pausing affects the CPU figure, which would otherwise include starting the thread and the
    // sleep. The reported time is the one passed to SetIterationTime and covers just the
    // heartbeat.
    st.PauseTiming();
    std::optional<std::thread> one;
    if (!back_to_back) one.emplace(runLoad);
    std::this_thread::sleep_for(std::chrono::duration<double>(gap(rng)));
    st.ResumeTiming();
    const auto t = Clock::now();
    auto s = store.Heartbeat(bg(), v);
    const double d = since(t);
    st.SetIterationTime(d);
    lat.push_back(d);
    // The join comes before the check of s on purpose: leaving the loop with a thread still
    // joinable would destroy it in that state, and std::thread then terminates the program. It
    // also ensures that single reads do not overlap.
    if (one) {
      st.PauseTiming();
      one->join();
      st.ResumeTiming();
    }
    if (!s) {
      st.SkipWithError(s.error().text().c_str());
      break;
    }
  }
  // Set before the join, as the worker repeats its load until it sees the flag. Standing after the
  // loop, it is also reached when the loop was left through an error.
  stop = true;
  if (worker) worker->join();
  // Read without the mutex: all threads that could write it have been joined by now.
  if (!load_error.empty()) st.SkipWithError(load_error.c_str());
  if (lat.empty()) return;
  std::sort(lat.begin(), lat.end());
  // Picks from the sorted latencies by rank: with 10 samples, q = 0.5 gives index 5, the sixth
  // smallest. The min keeps q = 1 on the last element.
  auto pct = [&](double q) { return lat[std::min(lat.size() - 1, static_cast<size_t>(q * lat.size()))] * 1e3; };
  double sum = 0;
  for (double d : lat) sum += d;
  st.counters["p50_ms"] = pct(0.5);
  st.counters["mean_ms"] = sum / static_cast<double>(lat.size()) * 1e3;
  // SummaryReporter looks for this counter by name and judges the target by it in place of the CPU
  // time.
  st.counters["max_ms"] = lat.back() * 1e3;
  st.counters["load_ms"] = load_s * 1e3;
  st.counters["loads"] = static_cast<double>(loads.load());
  st.counters["baseline_ms"] = idle_s / kIdle * 1e3;
  // Compares mean with mean: the heartbeat beside a load against the heartbeat alone. A value of 3
  // means that a write took three times as long on average.
  st.counters["x_baseline"] = (sum / static_cast<double>(lat.size())) / (idle_s / kIdle);
}

// ---- Summary -------------------------------------------------------------------

// The console output, then a Markdown table of every figure with its target.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // The library calls this as benchmarks finish. The rows are collected here and printed by
  // Finalize, so the table comes out in one piece after the console lines.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // With repetitions the library also reports aggregates such as the mean; those are left out,
      // and the table has one row per measured run.
      if (r.run_type != Run::RT_Iteration) continue;
      Row row;
      row.name = r.benchmark_name();
      // Takes off what the library appends, so the name equals the one given to target():
      // "RunReport/cold/iterations:3/manual_time" first loses "/manual_time" and then
      // "/iterations:3". Each erase cuts from the match to the end of the name.
      if (auto p = row.name.find("/manual_time"); p != std::string::npos) row.name.erase(p);
      if (auto p = row.name.find("/real_time"); p != std::string::npos) row.name.erase(p);
      if (auto p = row.name.find("/iterations:"); p != std::string::npos) row.name.erase(p);
      row.error = r.error_occurred ? r.error_message : "";
      // The adjusted times are per iteration and in the unit the benchmark was registered with.
      // For a benchmark with manual time, the real time is the one it set itself.
      row.ms = r.GetAdjustedRealTime() * toMs(r.time_unit);
      row.cpu_ms = r.GetAdjustedCPUTime() * toMs(r.time_unit);
      row.iterations = r.iterations;
      for (const auto& [k, c] : r.counters) row.counters[k] = c.value;
      rows_.push_back(std::move(row));
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    // A target is met by the CPU time of one call (the wall time on a shared
    // machine is shown beside it), or, for a write waiting behind a read, by
    // the longest wait.
    std::printf("\n| benchmark | time (wall) | CPU | target | met | baseline | x baseline | notes |\n");
    std::printf("|---|---:|---:|---:|:---:|---:|---:|---|\n");
    for (const Row& r : rows_) {
      if (!r.error.empty()) {
        // A failed benchmark keeps its place in the table: the message goes to the notes, and the
        // cells between stay empty so that the column count fits the header.
        std::printf("| %s | error | | | | | | %s |\n", r.name.c_str(), r.error.c_str());
        continue;
      }
      const auto t = targetOf(r.name);
      std::string base, ratio, notes;
      if (auto it = r.counters.find("baseline_ms"); it != r.counters.end()) base = ms(it->second);
      if (auto it = r.counters.find("x_baseline"); it != r.counters.end()) ratio = fmt::format("{:.2f}", it->second);
      for (const auto& [k, v] : r.counters) {
        if (k == "baseline_ms" || k == "x_baseline") continue;
        // The remaining counters are joined as "name=value" in alphabetical order, the order of
        // the map. Names that end in "_ms" are printed as durations, others with six significant
        // digits, as in "rows=50, total=100000".
        notes +=
            fmt::format("{}{}={}", notes.empty() ? "" : ", ", k, k.ends_with("_ms") ? ms(v) : fmt::format("{:.6g}", v));
      }
      double judged = r.cpu_ms;
      // The write-behind-a-read benchmarks set max_ms, so its presence selects the rule: a longest
      // wait of 180 ms meets a target of 200 ms even if the CPU time is tiny. A value equal to the
      // target still counts as met.
      if (auto it = r.counters.find("max_ms"); it != r.counters.end()) judged = it->second;
      std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", r.name.c_str(), ms(r.ms).c_str(), ms(r.cpu_ms).c_str(),
                  t ? ms(*t).c_str() : "", t ? (judged <= *t ? "yes" : "**no**") : "", base.c_str(), ratio.c_str(),
                  notes.c_str());
    }
    std::fflush(stdout);
  }

 private:
  struct Row {
    std::string name, error;
    double ms = 0;
    double cpu_ms = 0;
    int64_t iterations = 0;
    std::map<std::string, double> counters;
  };
  // Factor from the library's time unit to milliseconds. The benchmarks here are registered in
  // milliseconds; the other cases keep the table right for one registered otherwise.
  static double toMs(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kNanosecond:
        return 1e-6;
      case benchmark::kMicrosecond:
        return 1e-3;
      case benchmark::kMillisecond:
        return 1;
      case benchmark::kSecond:
        return 1e3;
    }
    return 1;
  }
  // Fewer decimals for larger values, so the columns stay readable: 250.4 becomes "250 ms", 12.34
  // becomes "12.34 ms" and 0.5 becomes "0.500 ms".
  static std::string ms(double v) {
    if (v >= 100) return fmt::format("{:.0f} ms", v);
    if (v >= 1) return fmt::format("{:.2f} ms", v);
    return fmt::format("{:.3f} ms", v);
  }
  std::vector<Row> rows_;
};

// ---- Registration --------------------------------------------------------------

void registerAll() {
  // Five iterations are enough here, since each handles 10,000 addresses twice and cleans up
  // twice. No target is registered, so its target cells stay blank.
  benchmark::RegisterBenchmark("SubmitIPs/10000", BM_SubmitIPs)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(5);
  benchmark::RegisterBenchmark("ClaimNextQueued/10000_queued", BM_ClaimNextQueued)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  target("ClaimNextQueued", 5);
  benchmark::RegisterBenchmark("UpsertChecksIfOpen/50", BM_UpsertChecksIfOpen)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  target("UpsertChecksIfOpen", 5);

  for (const RegistryCase& c : registryCases()) {
    const std::string name = "ListRegistryPage/" + c.name;
    // The case is captured by value: the vector it comes from lives just as long as this loop, and
    // the benchmark runs later.
    benchmark::RegisterBenchmark(name.c_str(), [c](benchmark::State& st) { BM_ListRegistryPage(st, c); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    target(name, 1000);
  }

  // Builds a queue filter from the three fields the cases vary. The order is given as a view and
  // copied into the filter, which owns its text.
  auto queueFilter = [](std::vector<std::string> states, std::string query, std::string_view order) {
    db::IPFilter f;
    f.States = std::move(states);
    f.Query = std::move(query);
    f.Order = std::string(order);
    return f;
  };
  const std::vector<QueueCase> queue_cases = {
      {"aggregated_desc", queueFilter({}, "", db::kOrderAggregatedAtDesc)},
      {"aggregated_desc_done", queueFilter({"done", "failed"}, "", db::kOrderAggregatedAtDesc)},
      {"aggregated_desc_query", queueFilter({}, "10.1.", db::kOrderAggregatedAtDesc)},
      {"sequence", queueFilter({}, "", db::kOrderSequence)},
  };
  for (const QueueCase& c : queue_cases) {
    const std::string name = "ListIPsPage/" + c.name;
    benchmark::RegisterBenchmark(name.c_str(), [c](benchmark::State& st) { BM_ListIPsPage(st, c); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    target(name, 1000);
  }

  registerConsoleReads();

  benchmark::RegisterBenchmark("SubnetLookup/100000x1000", BM_SubnetLookup)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);

  registerStats();

  const db::RegistryFilter breakdown = filterOf("", "", 0, "", "egress", "https");
  // Takes the store as a parameter and does not call g_env.Base(): the read has to use the scratch
  // handle that the heartbeats use, or the two would not meet on it.
  auto breakdownLoad = [breakdown](db::DB& s) { return asStatus(s.RegistryBreakdown(bg(), breakdown)); };
  benchmark::RegisterBenchmark("WriteDuringBreakdown/egress_https",
                               [breakdownLoad](benchmark::State& st) { BM_WriteDuringLoad(st, g_env, breakdownLoad, false); })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(10);
  benchmark::RegisterBenchmark("WriteDuringBreakdown/egress_https_back_to_back",
                               [breakdownLoad](benchmark::State& st) { BM_WriteDuringLoad(st, g_env, breakdownLoad, true); })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(10);

  // The longest wait of a heartbeat while the slowest registry reads run.
  const std::vector<std::pair<std::string, std::function<platform::Status(db::DB&)>>> registryReads = {
      {"trend_subnet_16",
       [](db::DB& s) {
         return asStatus(s.RegistryTrend(bg(), periodFrom(true), periodTo(true),
                                         filterOf("", "", 0, "10.0.0.0/16", "egress", "https")));
       }},
      {"breakdown_list_ingress_tcp_site2",
       [](db::DB& s) {
         return asStatus(s.RegistryBreakdownList(bg(), "inbound-site-2", filterOf("", "", 0, "", "ingress", "tcp")));
       }},
      {"list_ingress", [](db::DB& s) {
         return asStatus(s.ListRegistryPage(bg(), filterOf("", "", 0, "", "ingress", ""), 50, 0));
       }},
  };
  // For each of these reads, single writes are measured at a random moment of one read. The target
  // of 200 ms applies to the longest of the five waits, through max_ms.
  for (const auto& [name, load] : registryReads) {
    const std::string full = "WriteDuringRegistryRead/" + name;
    benchmark::RegisterBenchmark(full.c_str(),
                                 [load = load](benchmark::State& st) { BM_WriteDuringLoad(st, g_env, load, false); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    target(full, 200);
  }

  registerRunAnalytics();
  // Drops the analysis and keeps the status, so a whole report load fits the signature that
  // BM_WriteDuringLoad expects.
  auto reportLoad = [](db::DB& s) -> platform::Status {
    PLATFORM_RETURN_IF_ERROR(loadRun(s, reportRun()));
    return platform::OK();
  };
  // The longest wait of an agent's write while a cold report walks the run.
  benchmark::RegisterBenchmark("WriteDuringRunReport/cold",
                               [reportLoad](benchmark::State& st) { BM_WriteDuringLoad(st, g_runs, reportLoad, false); })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(10);
  target("WriteDuringRunReport/cold", 200);
}

}  // namespace
}  // namespace bench

// The order matters: the program's own flags are taken out first, then the library reads the rest,
// and registration comes last because it depends on both the shapes and a complete command line.
int main(int argc, char** argv) {
  using namespace bench;
  const char* env_path = std::getenv("HALVORN_BENCH_DB");
  // A variable that is set but empty counts as unset. A --db flag overrides either value further
  // down.
  g_opt.path = env_path && *env_path ? env_path : "/tmp/halvorn-bench/store.db";
  int out = 1;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    std::string v;
    if (takeFlag(a, "--db", &v)) {
      g_opt.path = v;
    } else if (takeFlag(a, "--rebuild", nullptr)) {
      g_opt.rebuild = true;
    } else if (takeFlag(a, "--as-is", nullptr)) {
      g_opt.as_is = true;
    } else if (takeFlag(a, "--addresses", &v)) {
      g_opt.shape.addresses = std::stoll(v);
      // Keeps the queued rows at a tenth of the addresses, so a smaller database has the same
      // proportions: 20,000 addresses give 2,000 queued.
      g_opt.shape.queued = g_opt.shape.addresses / 10;
    } else if (takeFlag(a, "--runs-db", &v)) {
      g_opt.runs_path = v;
    } else if (takeFlag(a, "--run-addresses", &v)) {
      g_opt.runs_shape.addresses = std::stoll(v);
      g_opt.runs_shape.queued = g_opt.runs_shape.addresses / 10;
    } else {
      // Arguments not taken above are moved forward in their order for the library. out starts at
      // 1 to keep the program name and never passes i, so no argument is overwritten before it is
      // read.
      argv[out++] = argv[i];
    }
  }
  argc = out;
  // The summary table goes with the console output only; any other
  // --benchmark_format is left to the library's own reporter.
  bool console = true;
  for (int i = 1; i < argc; i++) {
    std::string v;
    // Looked up before Initialize, which removes the library's flags from argv. When the flag is
    // repeated, the last value decides.
    if (takeFlag(argv[i], "--benchmark_format", &v)) console = v == "console";
  }
  // Done after all flags are read, so it follows --db wherever that stands: a store at
  // /tmp/halvorn-bench/store.db puts the runs beside it as /tmp/halvorn-bench/runs.db.
  if (g_opt.runs_path.empty()) {
    g_opt.runs_path = (std::filesystem::path(g_opt.path).parent_path() / "runs.db").string();
  }
  benchmark::Initialize(&argc, argv);
  // A mistyped flag ends the program here, before any database is built or opened.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  registerAll();

  // Each database is built (or checked) when a benchmark first needs it.
  if (console) {
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  // Called explicitly, since destroying the global Envs at exit would close the handles but leave
  // the scratch files on disk.
  g_env.Close();
  g_runs.Close();
  benchmark::Shutdown();
  return 0;
}
