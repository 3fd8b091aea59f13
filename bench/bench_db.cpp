/*
 * Builds the benchmark's SQLite database from a Shape, or keeps the one on disk while its
 * parameters and schema still match. EnsureDatabase takes the current schema from a throwaway file
 * and compares it with the .params file and the database; on a difference it rebuilds, writing
 * configuration through the store and then rows and history through raw SQL. The generated rows
 * use no random state: outcomes, names and times are computed from address id, cycle and run
 * number. That is how the current rows and the history agree without reading each other, so a rule
 * changed on one side has to change on the other.
 */
#include "bench/bench_db.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "bench/raw_sqlite.h"
#include "internal/db/db.h"
#include "internal/platform/fake_clock.h"

namespace bench {

using namespace std::chrono_literals;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::WallTime;

namespace {

// 20 is 8 egress checks plus 4 for each of the 3 sites. buildHistory finds the site from a check's
// index, so these three numbers and the order of kCheckKinds have to change together.
constexpr int kChecksPerCycle = 20;
constexpr int kEgressChecks = 8;
constexpr int kSites = 3;

// One check of every cycle. An empty target means the checked address.
struct CheckKind {
  // The source also fixes the place in the table: egress entries first, then four in a row for
  // each site.
  const char* source;
  const char* type;
  // Egress targets repeat the ones seedConfig puts into the target groups, so the history looks
  // like the result of that configuration.
  const char* target;
  // Failures in 1000 cycles, before the cycles in which the whole address is dead. With 300, draws
  // 0 to 299 fail and 300 to 999 pass.
  int fail_per_mille;
  const char* fail_detail;
};

constexpr std::array<CheckKind, kChecksPerCycle> kCheckKinds = {{
    {"egress", "https", "https://mirror-a.example.net/health", 3, "unexpected status 503"},
    {"egress", "https", "https://mirror-b.example.net/health", 3, "unexpected status 503"},
    {"egress", "https", "https://cdn.example.org/ping", 120,
     "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
    {"egress", "https", "https://api.example.com/status", 3, "EOF"},
    {"egress", "icmp", "198.51.100.10", 3, "no reply within 2s"},
    {"egress", "icmp", "203.0.113.20", 40, "no reply within 2s"},
    {"egress", "ssh", "git.example.net:22", 3, "connection refused"},
    {"egress", "ssh", "bastion.example.org:22", 3, "i/o timeout"},
    {"inbound-site-1", "tcp-22", "", 3, "i/o timeout"},
    {"inbound-site-1", "tcp-443", "", 3, "connection refused"},
    {"inbound-site-1", "tls-443", "", 80, "tls: handshake failure"},
    {"inbound-site-1", "icmp", "", 3, "no reply within 2s"},
    {"inbound-site-2", "tcp-22", "", 300, "i/o timeout"},
    {"inbound-site-2", "tcp-443", "", 3, "connection refused"},
    {"inbound-site-2", "tls-443", "", 80, "tls: handshake failure"},
    {"inbound-site-2", "icmp", "", 3, "no reply within 2s"},
    {"inbound-site-3", "tcp-22", "", 3, "i/o timeout"},
    {"inbound-site-3", "tcp-443", "", 3, "connection refused"},
    {"inbound-site-3", "tls-443", "", 80, "tls: handshake failure"},
    {"inbound-site-3", "icmp", "", 3, "no reply within 2s"},
}};

// Per mille of cycles in which every check failed (the address was dead).
constexpr int kDeadPerMille = 20;

// Spreads neighbouring inputs over all 64 bits, so that ids and cycles counting up by one still
// give unrelated values modulo 1000. Changing a constant here changes every outcome, latency and
// floating IP id generated.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The cycle sits from bit 40 up and j in the low bits, so they can't overlap for small j. The
// callers keep their draws apart by j: 0 to 19 decide the checks, 100 to 119 the latencies and
// 1000 whether the address is dead.
uint64_t hashOf(int64_t id, int64_t cycle, int64_t j) {
  return mix(mix(static_cast<uint64_t>(id)) ^ (static_cast<uint64_t>(cycle) << 40) ^ static_cast<uint64_t>(j));
}

struct Outcome {
  std::array<bool, kChecksPerCycle> ok{};
  int passed = 0;
};

// Pure function of its arguments: buildRows calls it for the verdict in the queue row and
// buildHistory for the checks themselves, and both get the same answer. A dead address (draw under
// 20 of 1000, so about 2% of cycles) fails all checks; otherwise each check has a draw of its own.
Outcome outcomeOf(int64_t id, int64_t cycle) {
  Outcome o;
  const bool dead = hashOf(id, cycle, 1000) % 1000 < kDeadPerMille;
  for (int j = 0; j < kChecksPerCycle; j++) {
    o.ok[j] = !dead && static_cast<int>(hashOf(id, cycle, j) % 1000) >= kCheckKinds[j].fail_per_mille;
    o.passed += o.ok[j] ? 1 : 0;
  }
  return o;
}

// Only the two ends are special: 0 passed is "fail", 20 is "pass", and 1 to 19 are "partial".
std::string verdictOf(int passed) {
  if (passed == 0) return "fail";
  if (passed == kChecksPerCycle) return "pass";
  return "partial";
}

std::string validatorName(int64_t n) { return fmt::format("validator-{:02d}", n); }

// The validator that checked the address in this cycle (1..16).
std::string checkedBy(int64_t id, int64_t cycle) { return validatorName((id + cycle) % 16 + 1); }

// The id fills the last twelve hex digits, which keeps the result unique, while the hash only
// varies the start. Id 255 ends in 0000000000ff. Queue rows, mappings, events and the hold
// recompute it, so they name the same floating IP.
std::string fipOf(int64_t id) {
  return fmt::format("{:08x}-7f1c-4e0a-9b3d-{:012x}", mix(static_cast<uint64_t>(id)) & 0xffffffffULL, id);
}

std::string ts(WallTime t) { return db::timeToDB(t); }

// Every table and index of the file with its SQL, one line each.
std::string schemaText(sqlite3* db) {
  // Sorting by type and name makes the text independent of creation order, which matters because
  // build drops indexes and creates them again. Automatic indexes have a NULL sql, hence the
  // COALESCE.
  Stmt st(db, "SELECT type, name, tbl_name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
  std::string out;
  while (st.Step()) {
    out += fmt::format("{}|{}|{}|{}\n", st.Text(0), st.Text(1), st.Text(2), st.Text(3));
  }
  return out;
}

// A fingerprint used only to test two schema texts for equality. Each byte is mixed in before the
// multiplication, so order counts too.
std::string fnv(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return fmt::format("{:016x}", h);
}

// The schema a new file gets from the store's migrations: its version and
// its fingerprint.
struct FreshSchema {
  int64_t version = 0;
  std::string hash;
};

Result<FreshSchema> freshSchema(const std::string& dir) {
  // The process id in the name keeps two benchmark processes in the same directory from sharing a
  // probe file.
  const std::string path = (std::filesystem::path(dir) / fmt::format("schema-probe-{}.db", ::getpid())).string();
  auto ctx = platform::Context::Background();
  {
    // Opening a file that does not exist yet makes the store run its migrations on it. It is
    // closed again before the raw connection reads the result.
    auto opened = db::DB::Open(ctx, path);
    if (!opened) return Fail(platform::Wrap("open schema probe", opened.error()));
    (void)(*opened)->Close();
  }
  FreshSchema out;
  {
    RawDB raw(path);
    out.version = raw.Int("PRAGMA user_version").value_or(0);
    out.hash = fnv(schemaText(raw.raw()));
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  return out;
}

// EnsureDatabase compares this text byte for byte, so any changed field forces a rebuild. It says
// nothing of the generator's code: when the rows written change but the shape and schema do not,
// only a new kGeneratorVersion makes existing files count as out of date.
std::string paramsText(const Shape& s, const FreshSchema& schema) {
  return fmt::format(
      "generator={}\nschema_version={}\nschema_hash={}\naddresses={}\nruns={}\ncycles={}\nqueued={}\nactive={}\n",
      kGeneratorVersion, schema.version, schema.hash, s.addresses, s.runs, s.cycles, s.queued, s.active);
}

// A file that can't be opened reads as an empty string, which never equals the wanted parameters
// and so leads to a rebuild.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The side files go with the database, since SQLite could take an old -wal for part of the new
// file, and .params goes so that it can't vouch for a file that is no longer there.
void removeDatabase(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", ".params"}) std::filesystem::remove(path + suffix);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Config tables through the store's own operations, so they are stored
// exactly as the store stores them.
platform::Status seedConfig(const std::string& path) {
  // A fixed clock one day before the first run, so that the times taken from it are the same in
  // every build and precede the whole history.
  platform::FakeClock clock(RunStart(1) - 24h);
  auto ctx = platform::Context::Background();
  PLATFORM_ASSIGN_OR_RETURN(auto store, db::DB::Open(ctx, path, clock));
  for (int v = 1; v <= kValidators; v++) {
    PLATFORM_RETURN_IF_ERROR(store->RegisterValidator(
        ctx, validatorName(v), fmt::format("val-{:02d}.cloud.internal", v), fmt::format("port-{:02d}", v), "1.4.2"));
  }
  // The position gives the site index 1 to 3 that buildHistory writes to ip_site_checks. The
  // prober takes the part after "site-", so site-fra gets prober-fra.
  const std::array<std::string, kSites> sites = {"site-fra", "site-ams", "site-waw"};
  for (int s = 0; s < kSites; s++) {
    PLATFORM_RETURN_IF_ERROR(store->UpsertSite(ctx, s + 1, sites[s]));
    PLATFORM_RETURN_IF_ERROR(store->RegisterSiteProber(ctx, sites[s], "prober-" + sites[s].substr(5)));
  }
  PLATFORM_RETURN_IF_ERROR(store->UpsertTargetGroup(
      ctx, "mirrors", {"https://mirror-a.example.net/health", "https://mirror-b.example.net/health"}));
  PLATFORM_RETURN_IF_ERROR(
      store->UpsertTargetGroup(ctx, "web", {"https://cdn.example.org/ping", "https://api.example.com/status"}));
  PLATFORM_RETURN_IF_ERROR(store->UpsertTargetGroup(ctx, "ping", {"198.51.100.10", "203.0.113.20"}));
  PLATFORM_RETURN_IF_ERROR(store->UpsertTargetGroup(ctx, "ssh", {"git.example.net:22", "bastion.example.org:22"}));
  PLATFORM_RETURN_IF_ERROR(store->UpsertCheckType(ctx, "https", true, std::vector<std::string>{"mirrors", "web"}));
  PLATFORM_RETURN_IF_ERROR(store->UpsertCheckType(ctx, "icmp", true, std::vector<std::string>{"ping"}));
  PLATFORM_RETURN_IF_ERROR(store->UpsertCheckType(ctx, "ssh", true, std::vector<std::string>{"ssh"}));
  PLATFORM_RETURN_IF_ERROR(store->ReplaceSubnets(ctx, GeneratedSubnets()));
  const std::string now = ts(store->Now());
  PLATFORM_RETURN_IF_ERROR(
      store->Exec(ctx, "INSERT INTO settings (id, fip_settle_seconds, created_at, updated_at) VALUES (1, ?, ?, ?)",
                  {int64_t{5}, now, now}));
  PLATFORM_RETURN_IF_ERROR(store->Exec(ctx,
                                       "INSERT INTO inbound_checks_settings (id, ports, icmp, tls_checks, created_at, "
                                       "updated_at) VALUES (1, ?, ?, ?, ?, ?)",
                                       {"[22,443]", true, "null", now, now}));
  // The store has to let go of the file before build opens it raw, because SQLite can leave WAL
  // mode only while no other connection has the file open.
  return store->Close();
}

// The rows of the open run, in queue order.
struct OpenRunRows {
  std::vector<int64_t> active;  // ids, by sequence
  std::vector<int64_t> queued;  // ids, by sequence
};

// Ids ending in 4 become active and ids ending in 3 queued, so no address can be both. The first
// active ids are 4, 14, 24 and the first queued ones 3, 13, 23. A place in either list later
// decides sequence, owner and state.
OpenRunRows openRunRows(const Shape& s) {
  OpenRunRows rows;
  for (int64_t id = 1; id <= s.addresses; id++) {
    if (id % 10 == 4 && static_cast<int64_t>(rows.active.size()) < s.active) rows.active.push_back(id);
    if (id % 10 == 3 && static_cast<int64_t>(rows.queued.size()) < s.queued) rows.queued.push_back(id);
  }
  return rows;
}

// Both numbers refer to places in the queued list: 0 to 19 failed their self-check and 20 is held,
// so no row is both.
constexpr int64_t kSelfCheckFailed = 20;  // queued rows at the head that validator-17 failed
constexpr int64_t kHeldQueued = 20;       // index of the queued row held for diagnostics

// Writes the present state: one registry row, one queue row and one floating IP mapping for each
// address, all in a single transaction, then what hangs on the open run. The tables it updates
// instead of filling, such as validators and sites, need the rows from seedConfig.
void buildRows(RawDB& raw, const Shape& s) {
  const int64_t groups = s.groups();
  const int64_t per_run = s.perRun();
  const WallTime open_start = RunStart(s.openRun());
  const OpenRunRows open = openRunRows(s);
  // One element more than there are addresses, because ids start at 1 and index these directly.
  std::vector<int> open_kind(static_cast<size_t>(s.addresses) + 1, 0);  // 0 none, 1 queued, 2 active
  std::vector<int64_t> open_index(static_cast<size_t>(s.addresses) + 1, 0);
  for (size_t i = 0; i < open.queued.size(); i++) {
    open_kind[open.queued[i]] = 1;
    open_index[open.queued[i]] = static_cast<int64_t>(i);
  }
  for (size_t i = 0; i < open.active.size(); i++) {
    open_kind[open.active[i]] = 2;
    open_index[open.active[i]] = static_cast<int64_t>(i);
  }

  raw.Exec("BEGIN");
  Stmt reg = raw.Prepare(
      "INSERT INTO ip_registry (id, ip_address, first_seen_at, last_seen_at, next_cycle, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)");
  // retry_count is a literal 0, so from lease_expires_at on the parameter number is one less than
  // the column's position: the lease is the 9th column but parameter 8.
  Stmt queue = raw.Prepare(
      "INSERT INTO ip_queue (id, ip_address, sequence, state, owner_validator_id, fip_id, attempt_number, "
      "retry_count, lease_expires_at, egress_complete, overall_result, assigned_at, aggregated_at, fip_released_at, "
      "created_at, updated_at, fip_associated_at, registry_id, cycle_id, checking_started_at, run_id, sc_failures, "
      "sc_round_start_cycle) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  Stmt fip = raw.Prepare(
      "INSERT INTO floating_ip_mappings (project_id, region, address, fip_id, confirmed_at) "
      "VALUES ('bench-project', 'RegionOne', ?, ?, ?)");
  for (int64_t id = 1; id <= s.addresses; id++) {
    // Addresses are split into groups of per_run, and the groups take turns run by run. With 4
    // groups of 250 and 2 cycles, id 251 is in group 1 at place 0, and its last run is 1 + 1 + 4 *
    // 1 = 6. buildHistory does the reverse: run 6 gives group 1 and cycle 2.
    const int64_t g = (id - 1) / per_run;
    const int64_t p = (id - 1) % per_run;
    const int64_t last_run = g + 1 + groups * (s.cycles - 1);
    const WallTime first_seen = RunStart(g + 1);
    const WallTime t = RunStart(last_run) + p * 2500ms;  // claim of the last checked cycle
    const std::string addr = AddressOf(id);
    const int kind = open_kind[id];
    const int64_t idx = open_index[id];
    const bool sc_failed = kind == 1 && idx < kSelfCheckFailed;

    // One past the highest cycle the address has used. With 2 cycles of history an address outside
    // the open run gets 3, one in it gets 4 because cycle 3 is taken, and one that failed its
    // self-check gets 5 because its retry took cycle 4.
    int64_t next_cycle = s.cycles + 1;
    if (kind != 0) next_cycle = s.cycles + (sc_failed ? 3 : 2);
    const std::string last_seen = ts(kind != 0 ? open_start : RunStart(last_run));
    reg.Bind(1, id).Bind(2, addr).Bind(3, ts(first_seen)).Bind(4, last_seen).Bind(5, next_cycle);
    reg.Bind(6, ts(first_seen)).Bind(7, last_seen).Run();

    // These four values are the same for all kinds of row. Each branch below binds all the other
    // parameters, with an explicit NULL where there is no value, so nothing can carry over from
    // the address before.
    queue.Bind(1, id).Bind(2, addr).Bind(14, ts(first_seen)).Bind(17, id);
    if (kind == 0) {
      const std::string verdict = verdictOf(outcomeOf(id, s.cycles).passed);
      // Sequences stay unique and in run order: id 251 in the example above gets 5 * 250 + 0 =
      // 1250. Active rows start at runs * per_run and queued rows follow them, so with 8 such runs
      // and 16 active rows they begin at 2000 and 2016.
      queue.Bind(3, (last_run - 1) * per_run + p).Bind(4, verdict == "fail" ? "failed" : "done");
      queue.Bind(5, checkedBy(id, s.cycles)).Bind(6, fipOf(id)).Bind(7, s.cycles);
      // The offsets from t match the history of the same cycle: floating IP at 2 s, start of
      // checking at 5 s, verdict at 20 s.
      queue.Bind(8, ts(t + 185s)).Bind(9, int64_t{1}).Bind(10, verdict).Bind(11, ts(t));
      queue.Bind(12, ts(t + 20s)).Bind(13, ts(t + 22s)).Bind(15, ts(t + 22s)).Bind(16, ts(t + 2s));
      queue.Bind(18, s.cycles).Bind(19, ts(t + 5s)).Bind(20, last_run).Bind(21, int64_t{0}).Bind(22, s.cycles);
    } else if (kind == 1) {
      // A row that failed its self-check has used up the cycle after the history and waits in the
      // next one, while its round still starts at the earlier cycle (parameter 22).
      const int64_t cycle = s.cycles + (sc_failed ? 2 : 1);
      queue.Bind(3, s.runs * per_run + s.active + idx).Bind(4, "queued").BindNull(5).Bind(6, "");
      queue.Bind(7, cycle).BindNull(8).Bind(9, int64_t{0}).Bind(10, "").BindNull(11).BindNull(12).BindNull(13);
      queue.Bind(15, ts(open_start + (sc_failed ? 60s + idx * 1s : 0s))).BindNull(16).Bind(18, cycle);
      queue.BindNull(19).Bind(20, s.openRun()).Bind(21, int64_t{sc_failed ? 1 : 0}).Bind(22, s.cycles + 1);
    } else {
      // Four rows each in assigning_fip, awaiting_self_check, checking and
      // aggregating, held by validators 1..16.
      static const std::array<const char*, 4> states = {"assigning_fip", "awaiting_self_check", "checking",
                                                        "aggregating"};
      // Index 9 gives step 2, "checking". Index 16 would give step 4, past the end of the array,
      // which is why EnsureDatabase refuses more than 16 active rows. Later steps have more filled
      // in: the floating IP from step 1, the start of checking from step 2, egress complete at
      // step 3.
      const int64_t step = idx / 4;
      const WallTime claimed = open_start + 10min + idx * 3s;
      queue.Bind(3, s.runs * per_run + idx).Bind(4, states[step]).Bind(5, validatorName(idx + 1));
      queue.Bind(6, step >= 1 ? fipOf(id) : std::string()).Bind(7, s.cycles + 1).Bind(8, ts(claimed + 185s));
      queue.Bind(9, int64_t{step >= 3 ? 1 : 0}).Bind(10, "").Bind(11, ts(claimed)).BindNull(12).BindNull(13);
      queue.Bind(15, ts(claimed + 5s)).Bind(16, step >= 1 ? std::optional(ts(claimed + 2s)) : std::nullopt);
      queue.Bind(18, s.cycles + 1).Bind(19, step >= 2 ? std::optional(ts(claimed + 5s)) : std::nullopt);
      queue.Bind(20, s.openRun()).Bind(21, int64_t{0}).Bind(22, s.cycles + 1);
    }
    queue.Run();
    // confirmed_at is stored as WallTime's own tick count, unlike the text that ts writes for the
    // other times.
    fip.Bind(1, addr).Bind(2, fipOf(id)).Bind(3, static_cast<int64_t>((t + 2s).time_since_epoch().count())).Run();
  }

  // The head of the open queue: validator-17 failed the self-check of the
  // first rows in this round, and one row is held for diagnostics on
  // validator-20.
  Stmt scf = raw.Prepare(
      "INSERT INTO ip_self_check_failures (registry_id, run_id, cycle_id, attempt_number, validator_id, failed_at, "
      "detail) VALUES (?, ?, ?, ?, ?, ?, ?)");
  for (int64_t i = 0; i < kSelfCheckFailed && i < static_cast<int64_t>(open.queued.size()); i++) {
    // The failure belongs to the cycle before the one the queue row now waits in, and failed_at
    // equals that row's updated_at.
    scf.Bind(1, open.queued[i]).Bind(2, s.openRun()).Bind(3, s.cycles + 1).Bind(4, s.cycles + 1);
    scf.Bind(5, kClaimValidator).Bind(6, ts(open_start + 60s + i * 1s));
    scf.Bind(7, "egress address 192.0.2.17 does not match the assigned address").Run();
  }
  // The hold is left out when the open run has 20 queued rows or fewer.
  if (kHeldQueued < static_cast<int64_t>(open.queued.size())) {
    const int64_t held = open.queued[kHeldQueued];
    Stmt hold = raw.Prepare(
        "INSERT INTO diagnostic_holds (address, validator_id, fip_id, note, created_at, pending_item_id, port_id) "
        "VALUES (?, 'validator-20', ?, 'manual tracing', ?, NULL, 'port-20')");
    hold.Bind(1, AddressOf(held)).Bind(2, fipOf(held)).Bind(3, ts(open_start + 5min)).Run();
  }
  Stmt val = raw.Prepare(
      "UPDATE validators SET state = ?, current_ip_id = ?, last_heartbeat_at = ?, updated_at = ? WHERE validator_id = "
      "?");
  const std::string beat = ts(open_start + 1h);
  for (int64_t v = 1; v <= kValidators; v++) {
    // Validator v holds active row v - 1, the same pairing as the owner written to the queue rows.
    // The remaining ones are idle except the last, which is in diagnostics and stands for the
    // validator named in the hold.
    if (v <= static_cast<int64_t>(open.active.size())) {
      val.Bind(1, "assigned").Bind(2, open.active[v - 1]);
    } else {
      val.Bind(1, v == kValidators ? "diagnostic" : "idle").BindNull(2);
    }
    val.Bind(3, beat).Bind(4, beat).Bind(5, validatorName(v)).Run();
  }
  raw.Exec("UPDATE sites SET last_heartbeat_at = '" + beat + "'");
  // The interval of 21600 seconds is the 6 hours RunStart puts between runs.
  raw.Exec(fmt::format(
      "UPDATE auto_cycle SET enabled = 1, interval_seconds = 21600, phase = 'running', run_started_at = '{0}', "
      "last_run_started_at = '{1}', last_run_finished_at = '{2}', last_outcome = 'completed', runs_total = {3}, "
      "updated_at = '{0}'",
      ts(open_start), ts(RunStart(s.runs)), ts(RunStart(s.runs) + 2h), s.runs));

  Stmt run = raw.Prepare("INSERT INTO check_runs (id, kind, state, started_at, finalized_at) VALUES (?, ?, ?, ?, ?)");
  for (int64_t r = 1; r <= s.openRun(); r++) {
    run.Bind(1, r).Bind(2, r % 4 == 1 ? "manual" : "auto").Bind(4, ts(RunStart(r)));
    if (r <= s.runs) {
      // A run is finalized when its last address gets its verdict. With 250 addresses that is 249
      // * 2.5 + 20 = 642.5 s after the start.
      run.Bind(3, "finalized").Bind(5, ts(RunStart(r) + (per_run - 1) * 2500ms + 20s));
    } else {
      run.Bind(3, "open").BindNull(5);
    }
    run.Run();
  }
  raw.Exec("COMMIT");
}

// The history: run by run, in the order the control service would have
// written it, every address of the run with its checks, events, site
// completions and run result.
void buildHistory(RawDB& raw, const Shape& s) {
  const int64_t groups = s.groups();
  const int64_t per_run = s.perRun();
  Stmt check = raw.Prepare(
      "INSERT INTO checks (registry_id, cycle_id, ip_id, ip_address, attempt_number, validator_id, source, "
      "check_type, target, success, latency_ms, detail, checked_at, created_at, recorded_at, after_verdict, run_id) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?)");
  Stmt event = raw.Prepare(
      "INSERT INTO events (source_type, source_id, ip_id, event_type, payload, occurred_at, created_at, registry_id, "
      "cycle_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  Stmt site = raw.Prepare(
      "INSERT INTO ip_site_checks (ip_id, attempt_number, site_idx, complete, completed_at) VALUES (?, ?, ?, 1, ?)");
  Stmt result = raw.Prepare(
      "INSERT INTO run_results (run_id, registry_id, ip_address, cycle_id, verdict, verdict_derived, aggregated_at, "
      "expected_checks, recorded_checks) VALUES (?, ?, ?, ?, ?, 0, ?, ?, ?)");

  const auto start = std::chrono::steady_clock::now();
  // The open run gets no history: its active rows have no checks, whatever their state. Each run
  // is a transaction of its own.
  for (int64_t r = 1; r <= s.runs; r++) {
    raw.Exec("BEGIN");
    const int64_t g = (r - 1) % groups;
    const int64_t cycle = (r - 1) / groups + 1;
    for (int64_t p = 0; p < per_run; p++) {
      const int64_t id = g * per_run + p + 1;
      const std::string addr = AddressOf(id);
      const std::string validator = checkedBy(id, cycle);
      const WallTime t = RunStart(r) + p * 2500ms;
      const Outcome o = outcomeOf(id, cycle);
      const std::string verdict = verdictOf(o.passed);

      event.Bind(1, "tolvane").Bind(2, "").Bind(3, id).Bind(4, "fip_associated");
      event.Bind(5, fmt::format(R"({{"fip_id":"{}","validator_id":"{}"}})", fipOf(id), validator));
      event.Bind(6, ts(t + 2s)).Bind(7, ts(t + 2s)).Bind(8, id).Bind(9, cycle).Run();
      event.Bind(1, "pellick").Bind(2, validator).Bind(3, id).Bind(4, "self_check_result");
      event.Bind(5, R"({"success":true,"detail":"egress address matches"})");
      event.Bind(6, ts(t + 5s)).Bind(7, ts(t + 5s)).Bind(8, id).Bind(9, cycle).Run();

      // Results are recorded in batches after the checks were made. The last egress check is at 6
      // + 7 * 0.3 = 8.1 s and the batch at 9 s; the sites' batches follow at 12, 13 and 14 s, all
      // before the verdict at 20 s.
      const std::string egress_recorded = ts(t + 9s);
      std::array<std::string, kSites> site_recorded;
      for (int k = 0; k < kSites; k++) site_recorded[k] = ts(t + 12s + k * 1s);
      for (int j = 0; j < kChecksPerCycle; j++) {
        const CheckKind& kind = kCheckKinds[j];
        const bool egress = j < kEgressChecks;
        // Check 13 gives (13 - 8) / 4 = 1, the second site, and is the second of its four checks,
        // so it was made at 8 + 1 + 0.15 = 9.15 s.
        const int site_k = egress ? 0 : (j - kEgressChecks) / 4;
        const WallTime checked = egress ? t + 6s + j * 300ms : t + 8s + site_k * 1s + ((j - kEgressChecks) % 4) * 150ms;
        const uint64_t h = hashOf(id, cycle, j + 100);
        // Passed checks take 4 to 183 ms. Failed ones take a flat 2000 ms at odd and 5000 ms at
        // even indexes, like timeouts. The draw is separate from the outcome's, so latency does
        // not hint at how close a check came to failing.
        const int64_t latency = o.ok[j] ? static_cast<int64_t>(4 + h % 180) : (j % 2 ? 2000 : 5000);
        const std::string& recorded = egress ? egress_recorded : site_recorded[site_k];
        check.Bind(1, id).Bind(2, cycle).Bind(3, id).Bind(4, addr).Bind(5, cycle).Bind(6, validator);
        check.Bind(7, kind.source).Bind(8, kind.type).Bind(9, kind.target[0] ? std::string_view(kind.target) : addr);
        check.Bind(10, int64_t{o.ok[j] ? 1 : 0}).Bind(11, latency).Bind(12, o.ok[j] ? "ok" : kind.fail_detail);
        check.Bind(13, ts(checked)).Bind(14, recorded).Bind(15, recorded).Bind(16, r).Run();
      }
      for (int k = 0; k < kSites; k++) site.Bind(1, id).Bind(2, cycle).Bind(3, k + 1).Bind(4, site_recorded[k]).Run();

      event.Bind(1, "tolvane").Bind(2, "").Bind(3, id).Bind(4, "aggregated");
      event.Bind(5, fmt::format(R"({{"result":"{}","checks":{},"passed":{},"missing":0,"egress":{},"ingress":{}}})",
                                verdict, kChecksPerCycle, o.passed, kEgressChecks, kChecksPerCycle - kEgressChecks));
      event.Bind(6, ts(t + 20s)).Bind(7, ts(t + 20s)).Bind(8, id).Bind(9, cycle).Run();

      // Expected and recorded counts are equal, in line with "missing":0 in the event: the history
      // has no incomplete cycles.
      result.Bind(1, r).Bind(2, id).Bind(3, addr).Bind(4, cycle).Bind(5, verdict).Bind(6, ts(t + 20s));
      result.Bind(7, int64_t{kChecksPerCycle}).Bind(8, int64_t{kChecksPerCycle}).Run();
    }
    raw.Exec("COMMIT");
    if (r % 20 == 0 || r == s.runs) {
      std::fprintf(stderr, "  runs 1..%lld written (%lld checks), %.1f s\n", static_cast<long long>(r),
                   static_cast<long long>(r * per_run * kChecksPerCycle), secondsSince(start));
    }
  }
}

platform::Status build(const std::string& path, const Shape& s) {
  removeDatabase(path);
  PLATFORM_RETURN_IF_ERROR(seedConfig(path));
  {
    // Without a journal, a build that is interrupted can leave a broken file. EnsureDatabase
    // allows for that by writing .params only at the very end. The negative cache size counts KiB,
    // so the cache may grow to 2 GiB.
    RawDB raw(path);
    // The file is ours alone while it is built: no journal, no syncs, a
    // cache that holds the indexes being filled.
    raw.Exec(
        "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA temp_store = MEMORY; "
        "PRAGMA cache_size = -2097152");
    // Secondary indexes of the big tables are dropped and made again at the
    // end with their own SQL text, which is faster than keeping them while
    // loading and leaves the schema as the migrations wrote it.
    std::vector<std::pair<std::string, std::string>> indexes;
    {
      // Indexes without SQL belong to UNIQUE or PRIMARY KEY constraints and can't be dropped, so
      // they stay. The inner block ends the query before the drops, since SQLite refuses to drop
      // an index while a statement is still reading. Names and SQL are copied because column text
      // does not outlive the next step.
      Stmt st = raw.Prepare(
          "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
          "AND tbl_name IN ('checks', 'events', 'run_results') ORDER BY name");
      while (st.Step()) indexes.emplace_back(std::string(st.Text(0)), std::string(st.Text(1)));
    }
    for (const auto& [name, sql] : indexes) raw.Exec("DROP INDEX " + name);
    buildRows(raw, s);
    buildHistory(raw, s);
    const auto start = std::chrono::steady_clock::now();
    for (const auto& [name, sql] : indexes) raw.Exec(sql);
    std::fprintf(stderr, "  %zu indexes made again, %.1f s\n", indexes.size(), secondsSince(start));
    // WAL mode is kept in the file itself, so later connections find it set.
    raw.Exec("PRAGMA journal_mode = WAL");
  }
  return platform::OK();
}

}  // namespace

// Spreads ids over 1000 networks, one host in each per round: id 1301 gives slot 300 and host 2,
// so the last three octets are 1, 44 and 2. Slots 980 to 999 are the IPv6 networks. The host must
// stay at 254 or below, which limits ids to 254000.
std::string AddressOf(int64_t registry_id) {
  const int64_t n = registry_id - 1;
  const int64_t slot = n % 1000;
  const int64_t host = n / 1000 + 1;
  if (slot >= 980) return fmt::format("2001:db8:{:x}::{:x}", slot - 980, host);
  return fmt::format("10.{}.{}.{}", slot / 256, slot % 256, host);
}

// Laid out to match AddressOf, with overlaps on purpose to exercise the lookup: slots 0 to 899 lie
// in both a /24 and a /20, 900 to 959 in a /20 only, and 960 to 979 in no subnet. The IPv6 slots
// have a /48 each, and no generated address falls into the /16 reserves.
std::vector<db::Subnet> GeneratedSubnets() {
  std::vector<db::Subnet> out;
  for (int j = 0; j < 900; j++)
    out.push_back({fmt::format("10.{}.{}.0/24", j / 256, j % 256), fmt::format("pool-{:03d}", j)});
  for (int k = 0; k < 60; k++) {
    out.push_back({fmt::format("10.{}.{}.0/20", k / 16, (k % 16) * 16), fmt::format("block-{:02d}", k)});
  }
  for (int k = 0; k < 20; k++) out.push_back({fmt::format("2001:db8:{:x}::/48", k), fmt::format("v6-{:02d}", k)});
  for (int k = 0; k < 20; k++) out.push_back({fmt::format("10.{}.0.0/16", 100 + k), fmt::format("reserve-{:02d}", k)});
  return out;
}

// Runs count from 1 and are 6 hours apart, so run 6 starts 30 hours after run 1.
WallTime RunStart(int64_t run) {
  return WallTime(std::chrono::sys_days(std::chrono::year(2024) / 1 / 1)) + (run - 1) * 6h;
}

Result<BuildReport> EnsureDatabase(const std::string& path, const Shape& shape, bool force) {
  // Each limit keeps a rule of the generator: whole groups with equally many cycles, host numbers
  // up to 254, four active rows for each of four states, and at most one id in ten for each of the
  // active and queued lists, so that both fill up.
  if (shape.runs % shape.cycles != 0 || shape.addresses % shape.groups() != 0 || shape.addresses > 254000 ||
      shape.active > 16 || shape.queued > shape.addresses / 10 || shape.active > shape.addresses / 10) {
    return Fail(Error("benchmark database: unsupported shape"));
  }
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) std::filesystem::create_directories(dir);
  PLATFORM_ASSIGN_OR_RETURN(FreshSchema schema, freshSchema(dir.empty() ? "." : dir.string()));
  const std::string want = paramsText(shape, schema);

  BuildReport report;
  if (force) {
    report.reason = "rebuild requested";
  } else if (!std::filesystem::exists(path)) {
    report.reason = "no database yet";
  } else if (readFile(path + ".params") != want) {
    report.reason = "parameters or schema changed";
  } else {
    // .params only tells how the file was built. The file may have changed since, for instance by
    // a store with newer migrations, so its own version and schema are read as well, raw, so that
    // looking does not migrate it.
    RawDB raw(path);
    if (raw.Int("PRAGMA user_version").value_or(0) != schema.version || fnv(schemaText(raw.raw())) != schema.hash) {
      report.reason = "schema of the file differs";
    }
  }
  // An empty reason means the file can be used as it is.
  if (report.reason.empty()) return report;

  // Taken away before any work, so that a build that stops half-way is not mistaken for a finished
  // one: the next call finds no parameters and starts again.
  std::filesystem::remove(path + ".params");
  std::fprintf(stderr, "building benchmark database %s (%s): %lld addresses, %lld runs, %lld checks\n", path.c_str(),
               report.reason.c_str(), static_cast<long long>(shape.addresses), static_cast<long long>(shape.runs),
               static_cast<long long>(shape.checks()));
  const auto start = std::chrono::steady_clock::now();
  PLATFORM_RETURN_IF_ERROR(build(path, shape));

  // The store must open it as current: no migration runs, nothing changes.
  {
    auto ctx = platform::Context::Background();
    PLATFORM_ASSIGN_OR_RETURN(auto store, db::DB::Open(ctx, path));
    PLATFORM_ASSIGN_OR_RETURN(auto version, store->QueryInt(ctx, "PRAGMA user_version"));
    PLATFORM_ASSIGN_OR_RETURN(auto checks, store->QueryInt(ctx, "SELECT COUNT(*) FROM checks"));
    PLATFORM_RETURN_IF_ERROR(store->Close());
    if (version.value_or(0) != schema.version || checks.value_or(0) != shape.checks()) {
      return Fail(Error("benchmark database: built file does not check out"));
    }
  }
  {
    // Compared after the store has opened and closed the file, so this covers both the indexes
    // made again by build and any change made by the open itself.
    RawDB raw(path);
    if (fnv(schemaText(raw.raw())) != schema.hash) {
      return Fail(Error("benchmark database: schema differs from the store's migrations"));
    }
  }
  report.built = true;
  report.seconds = secondsSince(start);
  // Written last, once the checks have passed, and renamed into place so that .params is there
  // whole or not at all. The temporary stream is closed at the end of its statement, before the
  // rename.
  std::ofstream(path + ".params.tmp") << want;
  std::filesystem::rename(path + ".params.tmp", path + ".params");
  return report;
}

}  // namespace bench
