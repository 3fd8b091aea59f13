// The schema migrations. The schema changes only by appending a migration
// with the next number; a file at version N never runs 1..N again, so the
// texts below must never change once released.
#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/internal.h"

namespace db {

using platform::Error;
using platform::Fail;
using platform::OK;
using platform::Wrapf;

namespace {

// validators and ip_queue refer to each other, so one REFERENCES clause has to name a table that
// does not exist yet. SQLite accepts this because it looks up the parent table when rows are
// written, not when the table is created. Both link columns are nullable, so either row can be
// inserted first and linked afterwards. In checks, target is NOT NULL with an empty default
// because NULLs count as distinct in a UNIQUE key: with NULL targets, the same check could be
// stored twice for one attempt.
constexpr std::string_view initSchema = R"sql(
CREATE TABLE validators (
  validator_id TEXT PRIMARY KEY,
  hostname TEXT NOT NULL DEFAULT '',
  os_port_id TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT 'unregistered',
  current_ip_id INTEGER REFERENCES ip_queue(id),
  agent_version TEXT NOT NULL DEFAULT '',
  last_heartbeat_at TIMESTAMP,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE ip_queue (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ip_address TEXT NOT NULL UNIQUE,
  sequence INTEGER NOT NULL,
  state TEXT NOT NULL DEFAULT 'queued',
  owner_validator_id TEXT REFERENCES validators(validator_id),
  fip_id TEXT NOT NULL DEFAULT '',
  attempt_number INTEGER NOT NULL DEFAULT 1,
  retry_count INTEGER NOT NULL DEFAULT 0,
  lease_expires_at TIMESTAMP,
  egress_complete BOOLEAN NOT NULL DEFAULT 0,
  site1_complete BOOLEAN NOT NULL DEFAULT 0,
  site2_complete BOOLEAN NOT NULL DEFAULT 0,
  site3_complete BOOLEAN NOT NULL DEFAULT 0,
  overall_result TEXT NOT NULL DEFAULT '',
  assigned_at TIMESTAMP,
  aggregated_at TIMESTAMP,
  fip_released_at TIMESTAMP,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_ip_queue_state_seq ON ip_queue(state, sequence);

CREATE TABLE checks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ip_id INTEGER NOT NULL REFERENCES ip_queue(id),
  ip_address TEXT NOT NULL,
  attempt_number INTEGER NOT NULL,
  validator_id TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL,
  check_type TEXT NOT NULL,
  target TEXT NOT NULL DEFAULT '',
  success BOOLEAN NOT NULL,
  latency_ms INTEGER NOT NULL DEFAULT 0,
  detail TEXT NOT NULL DEFAULT '',
  checked_at TIMESTAMP NOT NULL,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (ip_id, attempt_number, source, check_type, target)
);
CREATE INDEX idx_checks_ip_attempt ON checks(ip_id, attempt_number);

CREATE TABLE events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  source_type TEXT NOT NULL,
  source_id TEXT NOT NULL DEFAULT '',
  ip_id INTEGER REFERENCES ip_queue(id),
  event_type TEXT NOT NULL,
  payload TEXT NOT NULL DEFAULT '',
  occurred_at TIMESTAMP NOT NULL,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_events_ip ON events(ip_id);
CREATE INDEX idx_events_source ON events(source_type, source_id);
)sql";

// Unlike the tables of version 1, created_at and updated_at have no default here, so an insert
// that leaves them out fails. The tables start empty; this script seeds no sites, groups or check
// types.
constexpr std::string_view dynamicConfigSchema = R"sql(
CREATE TABLE sites (
  idx INTEGER PRIMARY KEY,
  site_id TEXT NOT NULL UNIQUE,
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL
);

CREATE TABLE target_groups (
  group_name TEXT PRIMARY KEY,
  targets TEXT NOT NULL,
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL
);

CREATE TABLE check_types (
  name TEXT PRIMARY KEY,
  enabled BOOLEAN NOT NULL DEFAULT 1,
  target_groups TEXT NOT NULL,
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL
);
)sql";

// The CHECK on the primary key limits settings to one row, with id 1. The script does not insert
// that row, so readers must cope with an empty table. Later versions add more settings as columns
// of this same row. Existing queue rows get NULL in fip_associated_at, which is why version 17
// falls back to updated_at when it dates their fip_id.
constexpr std::string_view fipSettleDelaySchema = R"sql(
ALTER TABLE ip_queue ADD COLUMN fip_associated_at TIMESTAMP;

CREATE TABLE settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  fip_settle_seconds INTEGER NOT NULL DEFAULT 0,
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL
);
)sql";

// Again a table of at most one row, held to id 1 and left empty by the script. ports has no
// default, so whoever inserts the row must state it, while icmp stays off unless set.
constexpr std::string_view inboundChecksAdminSchema = R"sql(
CREATE TABLE inbound_checks_settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  ports TEXT NOT NULL,
  icmp BOOLEAN NOT NULL DEFAULT 0,
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL
);
)sql";

// One column per site becomes one row per site, so a further site needs no schema change. The old
// flags are dropped without being copied: a row in the middle of an attempt has no ip_site_checks
// rows after this version. Because attempt_number is part of the key, a new attempt starts with
// its own set of rows and does not overwrite those of the attempt before. site_idx has no
// REFERENCES clause, so the database does not tie it to the sites table.
constexpr std::string_view unboundedSitesSchema = R"sql(
ALTER TABLE ip_queue DROP COLUMN site1_complete;
ALTER TABLE ip_queue DROP COLUMN site2_complete;
ALTER TABLE ip_queue DROP COLUMN site3_complete;

CREATE TABLE ip_site_checks (
  ip_id INTEGER NOT NULL REFERENCES ip_queue(id),
  attempt_number INTEGER NOT NULL,
  site_idx INTEGER NOT NULL,
  complete BOOLEAN NOT NULL DEFAULT 0,
  completed_at TIMESTAMP,
  PRIMARY KEY (ip_id, attempt_number, site_idx)
);
)sql";

// SQLite adds a NOT NULL column to a table only with a non-null default, since rows already there
// must get a value. Existing sites therefore read as 'unregistered' with an empty hostname, and a
// NULL last_heartbeat_at until one is written.
constexpr std::string_view proberHeartbeatSchema = R"sql(
ALTER TABLE sites ADD COLUMN hostname TEXT NOT NULL DEFAULT '';
ALTER TABLE sites ADD COLUMN state TEXT NOT NULL DEFAULT 'unregistered';
ALTER TABLE sites ADD COLUMN last_heartbeat_at TIMESTAMP;
)sql";

// Checks are rebuilt because a foreign key cannot be relaxed in place. Older
// builds kept the checks of earlier attempts of a row; they all map to the
// row's one cycle, so when they collide on the new key the latest attempt's
// check is the one kept (copy in attempt order, later rows replace earlier).
constexpr std::string_view ipRegistrySchema = R"sql(
CREATE TABLE ip_registry (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ip_address TEXT NOT NULL UNIQUE,
  first_seen_at TIMESTAMP NOT NULL,
  last_seen_at TIMESTAMP NOT NULL,
  next_cycle INTEGER NOT NULL DEFAULT 1,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

INSERT INTO ip_registry (ip_address, first_seen_at, last_seen_at, next_cycle, created_at, updated_at)
SELECT ip_address, created_at, updated_at, attempt_number + 1, created_at, updated_at
FROM ip_queue ORDER BY id;

ALTER TABLE ip_queue ADD COLUMN registry_id INTEGER REFERENCES ip_registry(id);
ALTER TABLE ip_queue ADD COLUMN cycle_id INTEGER NOT NULL DEFAULT 1;
UPDATE ip_queue SET
  registry_id = (SELECT r.id FROM ip_registry r WHERE r.ip_address = ip_queue.ip_address),
  cycle_id = attempt_number;

CREATE TABLE checks_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  registry_id INTEGER NOT NULL REFERENCES ip_registry(id),
  cycle_id INTEGER NOT NULL,
  ip_id INTEGER REFERENCES ip_queue(id),
  ip_address TEXT NOT NULL,
  attempt_number INTEGER NOT NULL,
  validator_id TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL,
  check_type TEXT NOT NULL,
  target TEXT NOT NULL DEFAULT '',
  success BOOLEAN NOT NULL,
  latency_ms INTEGER NOT NULL DEFAULT 0,
  detail TEXT NOT NULL DEFAULT '',
  checked_at TIMESTAMP NOT NULL,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (registry_id, cycle_id, source, check_type, target)
);
-- Cycles 1..attempt_number of every address are reserved above, one per
-- attempt, so each check is filed under its own attempt's cycle: the current
-- cycle holds the current attempt's checks only. A check whose attempt lies
-- outside the row's attempts goes to the current cycle, where the latest
-- attempt wins a collision.
INSERT OR REPLACE INTO checks_new (id, registry_id, cycle_id, ip_id, ip_address, attempt_number,
  validator_id, source, check_type, target, success, latency_ms, detail, checked_at, created_at)
SELECT c.id, q.registry_id,
  CASE WHEN c.attempt_number BETWEEN 1 AND q.attempt_number THEN c.attempt_number ELSE q.cycle_id END,
  c.ip_id, c.ip_address, c.attempt_number,
  c.validator_id, c.source, c.check_type, c.target, c.success, c.latency_ms, c.detail, c.checked_at, c.created_at
FROM checks c JOIN ip_queue q ON q.id = c.ip_id
ORDER BY c.attempt_number, c.id;
DROP TABLE checks;
ALTER TABLE checks_new RENAME TO checks;
CREATE INDEX idx_checks_registry_cycle ON checks(registry_id, cycle_id);
CREATE INDEX idx_checks_ip_attempt ON checks(ip_id, attempt_number);

ALTER TABLE events ADD COLUMN registry_id INTEGER REFERENCES ip_registry(id);
ALTER TABLE events ADD COLUMN cycle_id INTEGER NOT NULL DEFAULT 0;
UPDATE events SET
  registry_id = (SELECT q.registry_id FROM ip_queue q WHERE q.id = events.ip_id),
  cycle_id = COALESCE((SELECT q.cycle_id FROM ip_queue q WHERE q.id = events.ip_id), 0)
WHERE ip_id IS NOT NULL;
CREATE INDEX idx_events_registry ON events(registry_id, cycle_id);

ALTER TABLE settings ADD COLUMN history_retention_cycles INTEGER NOT NULL DEFAULT 0;
)sql";

// The single row is inserted here, so code can update id 1 without first checking that it exists.
// It starts with enabled 0, so migrating a file does not by itself switch this feature on. The
// values in the INSERT repeat the column defaults; the columns it leaves out take theirs.
constexpr std::string_view autoCycleSchema = R"sql(
CREATE TABLE auto_cycle (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  enabled INTEGER NOT NULL DEFAULT 0,
  interval_seconds INTEGER NOT NULL DEFAULT 3600,
  max_run_seconds INTEGER NOT NULL DEFAULT 0,
  phase TEXT NOT NULL DEFAULT 'idle',
  run_started_at TIMESTAMP,
  next_run_at TIMESTAMP,
  last_run_started_at TIMESTAMP,
  last_run_finished_at TIMESTAMP,
  last_outcome TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  last_scanned_free INTEGER NOT NULL DEFAULT 0,
  runs_total INTEGER NOT NULL DEFAULT 0,
  updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT INTO auto_cycle (id, enabled, interval_seconds, max_run_seconds, phase) VALUES (1, 0, 3600, 0, 'idle');
)sql";

// Version 7 added registry_id to ip_queue without an index, so finding the queue row of a registry
// entry meant scanning the table. The second index has state first, so it serves queries that fix
// a state and then filter or sort by aggregated_at. Neither index is unique, so existing data
// cannot make this version fail.
constexpr std::string_view scaleIndexesSchema = R"sql(
CREATE INDEX idx_ip_queue_registry ON ip_queue(registry_id);
CREATE INDEX idx_ip_queue_state_aggregated ON ip_queue(state, aggregated_at);
)sql";

// recorded_at is added as nullable and then filled from created_at, because SQLite does not allow
// CURRENT_TIMESTAMP as the default of an added column; later inserts have to supply it.
// after_verdict becomes 1 only for a check made strictly later than the aggregation of the queue
// row with the same registry_id and cycle_id. With aggregated_at 12:00:00, a check at 12:00:05
// gets 1 and one at 12:00:00 keeps 0. julianday compares instants, not text; a time it cannot
// parse gives NULL, so the flag stays 0. Version 11 counts the rows with 0 as recorded checks.
constexpr std::string_view verdictIntegritySchema = R"sql(
ALTER TABLE ip_queue ADD COLUMN checking_started_at TIMESTAMP;

ALTER TABLE checks ADD COLUMN recorded_at TIMESTAMP;
UPDATE checks SET recorded_at = created_at;

ALTER TABLE checks ADD COLUMN after_verdict INTEGER NOT NULL DEFAULT 0;
UPDATE checks SET after_verdict = 1
WHERE EXISTS (
  SELECT 1 FROM ip_queue q
  WHERE q.registry_id = checks.registry_id
    AND q.cycle_id = checks.cycle_id
    AND q.aggregated_at IS NOT NULL
    AND julianday(checks.checked_at) > julianday(q.aggregated_at)
);
)sql";

// Runs are rebuilt from the checks already stored: cycles are grouped into
// one run until the gap between the latest checks of consecutive cycles is
// more than an hour. Times are compared as instants (whole milliseconds);
// an event payload that is not valid JSON reads as an empty object.
constexpr std::string_view checkRunsSchema = R"sql(
CREATE TABLE check_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL DEFAULT 'manual',
  state TEXT NOT NULL DEFAULT 'open',
  started_at TIMESTAMP NOT NULL,
  finalized_at TIMESTAMP
);

CREATE TABLE run_results (
  run_id INTEGER NOT NULL,
  registry_id INTEGER NOT NULL,
  ip_address TEXT NOT NULL,
  cycle_id INTEGER NOT NULL,
  verdict TEXT NOT NULL,
  verdict_derived INTEGER NOT NULL DEFAULT 0,
  aggregated_at TIMESTAMP NOT NULL,
  expected_checks INTEGER,
  recorded_checks INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (run_id, registry_id)
);
CREATE INDEX idx_run_results_registry ON run_results(registry_id);

CREATE TABLE subnets (
  cidr TEXT PRIMARY KEY,
  label TEXT NOT NULL DEFAULT ''
);

ALTER TABLE ip_queue ADD COLUMN run_id INTEGER;
ALTER TABLE checks ADD COLUMN run_id INTEGER;
CREATE INDEX idx_checks_run ON checks(run_id, registry_id, cycle_id);

UPDATE checks SET validator_id = COALESCE((
  SELECT json_extract(CASE WHEN json_valid(e.payload) THEN e.payload ELSE '{}' END, '$.validator_id')
  FROM events e
  WHERE e.event_type = 'fip_associated'
    AND e.registry_id = checks.registry_id
    AND e.cycle_id = checks.cycle_id
  ORDER BY e.id DESC LIMIT 1
), '')
WHERE source LIKE 'inbound-site-%' AND validator_id = '';

CREATE TEMP TABLE m11_groups AS
WITH g AS (
  SELECT registry_id, cycle_id,
         CAST(round(MAX(julianday(checked_at)) * 86400000.0) AS INTEGER) AS t
  FROM checks
  GROUP BY registry_id, cycle_id
), o AS (
  SELECT registry_id, cycle_id, t,
         LAG(t) OVER (ORDER BY t, registry_id, cycle_id) AS prev_t
  FROM g
)
SELECT registry_id, cycle_id, t,
  (SELECT c.checked_at FROM checks c
    WHERE c.registry_id = o.registry_id AND c.cycle_id = o.cycle_id
    ORDER BY julianday(c.checked_at) IS NULL, julianday(c.checked_at), c.id LIMIT 1) AS first_at,
  (SELECT c.checked_at FROM checks c
    WHERE c.registry_id = o.registry_id AND c.cycle_id = o.cycle_id
    ORDER BY julianday(c.checked_at) IS NULL, julianday(c.checked_at) DESC, c.id DESC LIMIT 1) AS last_at,
  1 + SUM(CASE WHEN prev_t IS NOT NULL AND t - prev_t > 3600000 THEN 1 ELSE 0 END)
        OVER (ORDER BY t, registry_id, cycle_id ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS run_no
FROM o;
CREATE INDEX temp.m11_groups_key ON m11_groups(registry_id, cycle_id);

INSERT INTO check_runs (id, kind, state, started_at, finalized_at)
SELECT r.run_no, 'manual', 'finalized',
  (SELECT g.first_at FROM m11_groups g WHERE g.run_no = r.run_no
    ORDER BY julianday(g.first_at) IS NULL, julianday(g.first_at), g.first_at LIMIT 1),
  (SELECT g.last_at FROM m11_groups g WHERE g.run_no = r.run_no
    ORDER BY julianday(g.last_at) IS NULL, julianday(g.last_at) DESC, g.last_at DESC LIMIT 1)
FROM (SELECT DISTINCT run_no FROM m11_groups) r
ORDER BY r.run_no;

UPDATE checks SET run_id = (
  SELECT g.run_no FROM m11_groups g WHERE g.registry_id = checks.registry_id AND g.cycle_id = checks.cycle_id);
UPDATE ip_queue SET run_id = (
  SELECT g.run_no FROM m11_groups g WHERE g.registry_id = ip_queue.registry_id AND g.cycle_id = ip_queue.cycle_id);

INSERT INTO run_results (run_id, registry_id, ip_address, cycle_id, verdict, verdict_derived,
  aggregated_at, expected_checks, recorded_checks)
WITH best AS (
  SELECT run_no, registry_id, MAX(cycle_id) AS cycle_id FROM m11_groups GROUP BY run_no, registry_id
), stats AS (
  SELECT registry_id, cycle_id, COUNT(*) AS n, SUM(success <> 0) AS ok, SUM(after_verdict = 0) AS n_before
  FROM checks GROUP BY registry_id, cycle_id
), src AS (
  SELECT b.run_no, b.registry_id, b.cycle_id, r.ip_address, s.n, s.ok, s.n_before, g.last_at,
    q.id AS q_id, q.overall_result, q.aggregated_at AS q_aggregated_at,
    (SELECT CASE WHEN json_valid(e.payload) THEN e.payload ELSE '{}' END FROM events e
      WHERE e.event_type = 'aggregated' AND e.registry_id = b.registry_id AND e.cycle_id = b.cycle_id
      ORDER BY e.id DESC LIMIT 1) AS p
  FROM best b
  JOIN ip_registry r ON r.id = b.registry_id
  JOIN stats s ON s.registry_id = b.registry_id AND s.cycle_id = b.cycle_id
  JOIN m11_groups g ON g.registry_id = b.registry_id AND g.cycle_id = b.cycle_id
  LEFT JOIN ip_queue q ON q.registry_id = b.registry_id AND q.cycle_id = b.cycle_id
)
SELECT run_no, registry_id, ip_address, cycle_id,
  CASE WHEN q_id IS NOT NULL AND overall_result <> '' THEN overall_result
       WHEN ok = 0 THEN 'fail'
       WHEN ok = n THEN 'pass'
       ELSE 'partial' END,
  CASE WHEN q_id IS NOT NULL AND overall_result <> '' THEN 0 ELSE 1 END,
  CASE WHEN q_id IS NOT NULL AND overall_result <> '' AND q_aggregated_at IS NOT NULL THEN q_aggregated_at
       ELSE last_at END,
  CASE WHEN json_extract(p, '$.checks') IS NOT NULL AND json_extract(p, '$.missing') IS NOT NULL
       THEN json_extract(p, '$.checks') + json_extract(p, '$.missing') END,
  COALESCE(json_extract(p, '$.checks'), n_before)
FROM src
ORDER BY run_no, registry_id;

-- A run that holds a queue row still at work is not over: it stays open and
-- is finalized once its last row finishes, like any other run.
UPDATE check_runs SET state = 'open', finalized_at = NULL
WHERE id IN (SELECT run_id FROM ip_queue
             WHERE run_id IS NOT NULL AND state NOT IN ('done', 'failed', 'occupied'));

DROP TABLE temp.m11_groups;
)sql";

// registry_id and run_id have no REFERENCES clause, so a failure record can outlive the rows it
// names. run_id may be NULL, for a failure that belongs to no run. The index serves lookups by
// registry_id alone as well as by registry_id and validator_id together, but not by validator_id
// alone. Existing queue rows start with no failures counted, and sc_round_start_cycle 0 lies below
// 1, the default start of next_cycle.
constexpr std::string_view selfCheckFailuresSchema = R"sql(
CREATE TABLE ip_self_check_failures (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  registry_id INTEGER NOT NULL,
  run_id INTEGER,
  cycle_id INTEGER NOT NULL,
  attempt_number INTEGER NOT NULL,
  validator_id TEXT NOT NULL,
  failed_at TIMESTAMP NOT NULL,
  detail TEXT NOT NULL DEFAULT ''
);
CREATE INDEX idx_sc_failures_registry ON ip_self_check_failures(registry_id, validator_id);

ALTER TABLE ip_queue ADD COLUMN sc_failures INTEGER NOT NULL DEFAULT 0;
ALTER TABLE ip_queue ADD COLUMN sc_round_start_cycle INTEGER NOT NULL DEFAULT 0;
ALTER TABLE settings ADD COLUMN self_check_max_attempts INTEGER NOT NULL DEFAULT 5;
)sql";

// The UNIQUE key that version 7 put on checks begins with registry_id and cycle_id, and SQLite
// backs it with an index of its own. Lookups by that pair stay indexed after this drop, and
// inserts have one index fewer to maintain. If that UNIQUE key is ever changed, this index may be
// needed again.
constexpr std::string_view dropChecksIndexSchema = R"sql(
DROP INDEX IF EXISTS idx_checks_registry_cycle;
)sql";

// The two separate UNIQUE columns make holds one to one: an address has at most one hold and a
// validator has at most one. A second hold on either side fails at insert, even if the other
// column differs. An empty fip_id stands for no id yet, and version 17 skips such rows.
constexpr std::string_view diagnosticHoldsSchema = R"sql(
CREATE TABLE diagnostic_holds (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  address TEXT NOT NULL UNIQUE,
  validator_id TEXT NOT NULL UNIQUE,
  fip_id TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL
);
)sql";

// The default is the four-letter text 'null', not SQL NULL, so an existing settings row can be
// told apart by its text but not with IS NULL.
constexpr std::string_view inboundTLSChecksSchema = R"sql(
ALTER TABLE inbound_checks_settings ADD COLUMN tls_checks TEXT NOT NULL DEFAULT 'null';
)sql";

// The CHECK fixes the list of statuses, and SQLite cannot alter it in place, so a new status needs
// the table rebuilt as version 7 does for checks. idx_diagnostic_pending holds only unfinished
// items, so it stays small as finished ones pile up; a query must carry a matching status
// condition to use it. An added column cannot be declared UNIQUE, hence the separate unique index,
// which lets at most one hold point at an item while many holds have no item.
constexpr std::string_view diagnosticOperationsSchema = R"sql(
CREATE TABLE diagnostic_operations (
  id TEXT PRIMARY KEY,
  note TEXT NOT NULL,
  request_hash TEXT NOT NULL,
  created_at TEXT NOT NULL
);

CREATE TABLE diagnostic_operation_items (
  id INTEGER PRIMARY KEY,
  operation_id TEXT NOT NULL REFERENCES diagnostic_operations(id),
  address TEXT NOT NULL,
  requested_validator TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'queued' CHECK (status IN ('queued', 'running', 'attached', 'rejected')),
  validator_id TEXT NOT NULL DEFAULT '',
  port_id TEXT NOT NULL DEFAULT '',
  fip_id TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  retry_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_diagnostic_operation_items ON diagnostic_operation_items(operation_id, id);
CREATE INDEX idx_diagnostic_pending ON diagnostic_operation_items(id) WHERE status IN ('queued', 'running');

ALTER TABLE diagnostic_holds ADD COLUMN pending_item_id INTEGER REFERENCES diagnostic_operation_items(id);
CREATE UNIQUE INDEX idx_diagnostic_pending_hold ON diagnostic_holds(pending_item_id) WHERE pending_item_id IS NOT NULL;
)sql";

// The legacy candidates keep, per address, the newest floating IP id that
// older data shows; at equal times a hold beats a queue row, a queue row an
// operation item, an item an event, and a higher row id a lower one.
constexpr std::string_view floatingIPsSchema = R"sql(
CREATE TABLE floating_ip_mappings (
  project_id TEXT NOT NULL,
  region TEXT NOT NULL,
  address TEXT NOT NULL,
  fip_id TEXT NOT NULL,
  confirmed_at INTEGER NOT NULL,
  PRIMARY KEY (project_id, region, address)
) WITHOUT ROWID;

CREATE TABLE floating_ip_legacy_candidates (
  address TEXT PRIMARY KEY,
  fip_id TEXT NOT NULL
) WITHOUT ROWID;

WITH ev AS (
  SELECT e.id, e.event_type, e.registry_id, e.occurred_at,
         CASE WHEN json_valid(e.payload) THEN e.payload ELSE '{}' END AS p
  FROM events e
  WHERE e.event_type IN ('fip_associated', 'fip_occupied', 'diagnostic_attached', 'diagnostic_detached')
), cand(address, fip_id, observed, rank, row_id) AS (
  SELECT ip_address, fip_id, COALESCE(fip_associated_at, updated_at), 3, id
  FROM ip_queue WHERE fip_id <> ''
  UNION ALL
  SELECT address, fip_id, created_at, 4, id
  FROM diagnostic_holds WHERE fip_id <> ''
  UNION ALL
  SELECT i.address, i.fip_id, o.created_at, 2, i.id
  FROM diagnostic_operation_items i JOIN diagnostic_operations o ON o.id = i.operation_id
  WHERE i.fip_id <> ''
  UNION ALL
  SELECT CASE WHEN ev.event_type IN ('diagnostic_attached', 'diagnostic_detached')
              THEN json_extract(ev.p, '$.address') ELSE r.ip_address END,
         json_extract(ev.p, '$.fip_id'), ev.occurred_at, 1, ev.id
  FROM ev LEFT JOIN ip_registry r ON r.id = ev.registry_id
  WHERE json_type(ev.p, '$.fip_id') = 'text'
), usable AS (
  SELECT * FROM cand
  WHERE typeof(address) = 'text' AND address <> '' AND fip_id IS NOT NULL AND fip_id <> ''
), ranked AS (
  SELECT address, fip_id,
         ROW_NUMBER() OVER (PARTITION BY address
                            ORDER BY julianday(observed) IS NULL, julianday(observed) DESC,
                                     rank DESC, row_id DESC) AS rn
  FROM usable
)
INSERT INTO floating_ip_legacy_candidates (address, fip_id)
SELECT address, fip_id FROM ranked WHERE rn = 1;

ALTER TABLE diagnostic_holds ADD COLUMN port_id TEXT NOT NULL DEFAULT '';
UPDATE diagnostic_holds SET port_id = COALESCE(
  (SELECT i.port_id FROM diagnostic_operation_items i WHERE i.id = diagnostic_holds.pending_item_id), '')
WHERE pending_item_id IS NOT NULL;
)sql";

}  // namespace

// The version is compared with the number stored in the database file: a file at 10 gets 11 to 17,
// in that order. Order matters beyond the numbering, because later scripts read what earlier ones
// built. Version 10 matches on the registry_id and cycle_id of version 7, version 11 counts by the
// after_verdict of version 10, and version 17 collects ids from the tables of versions 14 and 16.
const std::vector<Migration>& Migrations() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid. Entries must stay in ascending order, since the runner does not sort them and
  // both it and LatestSchemaVersion take the last entry as the highest.
  static const std::vector<Migration> list = {
      {1, "initSchema", initSchema},
      {2, "dynamicConfigSchema", dynamicConfigSchema},
      {3, "fipSettleDelaySchema", fipSettleDelaySchema},
      {4, "inboundChecksAdminSchema", inboundChecksAdminSchema},
      {5, "unboundedSitesSchema", unboundedSitesSchema},
      {6, "proberHeartbeatSchema", proberHeartbeatSchema},
      {7, "ipRegistrySchema", ipRegistrySchema},
      {8, "autoCycleSchema", autoCycleSchema},
      {9, "scaleIndexesSchema", scaleIndexesSchema},
      {10, "verdictIntegritySchema", verdictIntegritySchema},
      {11, "checkRunsSchema", checkRunsSchema},
      {12, "selfCheckFailuresSchema", selfCheckFailuresSchema},
      {13, "dropChecksIndexSchema", dropChecksIndexSchema},
      {14, "diagnosticHoldsSchema", diagnosticHoldsSchema},
      {15, "inboundTLSChecksSchema", inboundTLSChecksSchema},
      {16, "diagnosticOperationsSchema", diagnosticOperationsSchema},
      {17, "floatingIPsSchema", floatingIPsSchema},
  };
  return list;
}

// Calling back() needs a non-empty list, which the fixed table above guarantees.
int LatestSchemaVersion() { return Migrations().back().version; }

// Each migration runs in a transaction of its own, together with the update of the stored version
// number, so the file is always at a whole version. If version 12 fails, the file stays at 11 with
// everything up to there kept, and the next call resumes at 12. The list must be in ascending
// order. log may be null, in which case nothing is reported except through the returned status.
Status runMigrations(const ContextPtr& ctx, DB& db, const std::vector<Migration>& list, platform::Logger* log) {
  // SQLite keeps user_version inside the database file, and it is 0 in a new one, so a fresh file
  // runs the entire list.
  auto current = db.QueryInt(ctx, "PRAGMA user_version");
  if (!current) return Fail(platform::Wrap("read user_version", current.error()));
  // A query that succeeds but yields no value counts as version 0.
  int64_t have = current->value_or(0);
  // The empty case avoids calling back() on an empty vector. It occurs when MigrateTo is asked for
  // a version below 1.
  const int64_t latest = list.empty() ? 0 : list.back().version;
  if (have > latest) {
    // Written by a newer build: what this build knows of it is still there
    // (migrations only add), so it opens; the operator learns of it.
    if (log) {
      // For example, a file at 19 opened with a list that ends at 17 logs both numbers here.
      log->Warn("database schema is newer than this program knows; opening it anyway",
                {platform::Attr("schema_version", have), platform::Attr("known_version", latest)});
    }
    // The stored number is left alone, so the newer program will not repeat its migrations later.
    // The caller gets plain success and cannot tell this case from an up-to-date file by the
    // status.
    return OK();
  }
  // The usual case for a file already migrated: no transaction is opened and nothing is logged.
  if (have == latest) return OK();
  const int64_t from = have;
  // A monotonic clock keeps the reported duration right even if the system time is changed during
  // a long migration.
  const platform::MonoTime start = db.clock().Mono();
  if (log) {
    // Logged before any work starts, so a run that takes long or fails still shows which versions
    // it set out from and aimed for.
    log->Info("migrating database", {platform::Attr("from_version", from), platform::Attr("to_version", latest)});
  }
  for (const Migration& m : list) {
    // With a file at 10, entries 1 to 10 are passed over and 11 is the first to run. Running an
    // old one again would fail on tables that already exist.
    if (m.version <= have) continue;
    // If a transaction cannot be started, the function returns here, and migrations committed in
    // earlier rounds stay in place.
    PLATFORM_ASSIGN_OR_RETURN(auto tx, db.Begin(ctx));
    // A script holds many statements and may fail halfway, for instance after version 7 has
    // dropped the old checks table. Rolling back undoes all of them, including the temporary table
    // that version 11 works with.
    if (auto s = tx->ExecScript(ctx, m.sql); !s) {
      (void)tx->Rollback();
      // The result of the rollback is discarded so that the caller sees the script's own error,
      // with the number of the migration that caused it.
      return Fail(Wrapf(s.error(), "apply migration {}", m.version));
    }
    if (auto s = tx->ExecScript(ctx, fmt::format("PRAGMA user_version={}", m.version)); !s) {
      (void)tx->Rollback();
      return Fail(Wrapf(s.error(), "set user_version={}", m.version));
    }
    // A failed commit ends the whole run, since the next migration may build on the one that was
    // just lost.
    if (auto s = tx->Commit(); !s) return Fail(Wrapf(s.error(), "commit migration {}", m.version));
  }
  if (log) {
    // Reached only when every pending migration has been committed; the duration covers all of
    // them together.
    log->Info("database migrated", {platform::Attr("from_version", from), platform::Attr("to_version", latest),
                                    platform::Attr("took", db.clock().Mono() - start)});
  }
  return OK();
}

// Brings a file up to the given version and no further. It cannot take a file back: if the file is
// already past that version, the runner treats it as newer than the list and returns success
// without changing it. A version above the latest applies the full list.
Status MigrateTo(const ContextPtr& ctx, DB& db, int version) {
  std::vector<Migration> list;
  for (const Migration& m : Migrations()) {
    // The bound is inclusive, so 7 selects versions 1 to 7. Copying in the order of the full list
    // keeps the ascending order that the runner relies on.
    if (m.version <= version) list.push_back(m);
  }
  // No logger is passed, so that parameter takes its declared default.
  return runMigrations(ctx, db, list);
}

}  // namespace db
