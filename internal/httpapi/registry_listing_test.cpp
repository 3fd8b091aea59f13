// The registry listing of many addresses, read by the store in pieces and
// written row by row, is byte for byte the listing computed the plain way:
// one address at a time with the statements of the registry's own rules,
// turned into the registry row with a JSON library. Under the HTTP server
// it streams, and a store failure part-way is never sent as a success.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/httpapi/csv.h"
#include "internal/httpapi/testutil.h"
#include "internal/platform/http_server_testutil.h"
#include "internal/platform/json.h"
#include "internal/platform/timetext.h"

namespace httpapi {
namespace {

using ojson = nlohmann::ordered_json;

constexpr int kAddresses = 1234;  // more than two pieces of the store's reads

class RegistryListingTest : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    if (HasFatalFailure()) return;
    // Addresses first seen in an order of their own, some at one instant
    // written two ways, and some that sort as text against their instant.
    Exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
        "INSERT INTO ip_registry (ip_address, first_seen_at, last_seen_at, next_cycle, created_at, updated_at) "
        "SELECT CASE WHEN i % 97 = 0 THEN '2001:db8::' || printf('%x', i) ELSE '10.' || (i / 250) || '.' || (i % 250) "
        "|| '.7' END, "
        "CASE i % 7 WHEN 0 THEN '2024-05-01T10:00:00Z' WHEN 1 THEN '2024-05-01 10:00:00' "
        "WHEN 2 THEN '2024-05-01T12:30:00+02:00' ELSE strftime('%Y-%m-%dT%H:%M:%fZ', '2024-04-01', '+' || ((i * 7919) "
        "% 100000) || ' seconds') END, '2024-05-02T00:00:00Z', 5, '2024-04-01T00:00:00Z', '2024-05-02T00:00:00.5Z' "
        "FROM n",
        kAddresses));
    // Up to three checked cycles: egress and ingress checks, spellings that
    // count under no direction, and check times that tie or differ only in
    // their form.
    Exec(
        "WITH RECURSIVE c(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM c WHERE k < 3), "
        "menu(m, source, type, target) AS (VALUES (1, 'egress', 'https', 'https://a.example/'), "
        "(2, 'egress', 'icmp', '198.51.100.1'), (3, 'inbound-site-1', 'tcp-443', ''), "
        "(4, 'inbound-site-2', 'TCP-22', ''), (5, 'Inbound-Site-3', 'tcp-22', ''), (6, 'relay', 'ssh', ''), "
        "(7, 'egress', '-odd', 'x'), (8, 'inbound-site-1', 'tls-443', '')) "
        "INSERT INTO checks (registry_id, cycle_id, ip_address, attempt_number, validator_id, source, check_type, "
        "target, success, latency_ms, detail, checked_at, created_at, recorded_at) "
        "SELECT r.id, c.k, r.ip_address, 1, 'v1', m.source, m.type, m.target, (r.id + m.m + c.k) % 3 <> 0, 10, 'ok', "
        "CASE (r.id + m.m) % 5 WHEN 0 THEN '2024-05-01T10:45:00Z' WHEN 1 THEN '2024-05-01T12:30:00+02:00' "
        "WHEN 2 THEN '2024-05-01 10:45:00' ELSE '2024-05-01T09:00:00.' || printf('%03d', m.m) || 'Z' END, "
        "'2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z' "
        "FROM ip_registry r CROSS JOIN c CROSS JOIN menu m WHERE c.k <= r.id % 4 AND (r.id + m.m) % 4 <> 0");
    // Queue rows for some: finished with a verdict, queued without one.
    Exec(
        "INSERT INTO ip_queue (ip_address, sequence, state, overall_result, registry_id, cycle_id, created_at, "
        "updated_at) SELECT ip_address, id, CASE WHEN id % 2 = 0 THEN 'done' ELSE 'queued' END, "
        "CASE WHEN id % 2 = 0 THEN 'partial' ELSE '' END, id, 1, '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z' "
        "FROM ip_registry WHERE id % 5 = 0");
    // Verdicts recorded for the newest checked cycle of some that left the
    // queue, in two runs (the higher run's counts), and one of an older cycle.
    Exec("INSERT INTO check_runs (id, kind, state, started_at, finalized_at) VALUES "
         "(1, 'manual', 'finalized', '2024-05-01T09:00:00Z', '2024-05-01T11:00:00Z'), "
         "(2, 'manual', 'finalized', '2024-05-01T09:00:00Z', '2024-05-01T11:00:00Z')");
    Exec(
        "INSERT INTO run_results (run_id, registry_id, ip_address, cycle_id, verdict, aggregated_at) "
        "SELECT 1, id, ip_address, id % 4, 'fail', '2024-05-01T11:00:00Z' FROM ip_registry WHERE id % 3 = 0 AND "
        "id % 4 > 0");
    Exec(
        "INSERT INTO run_results (run_id, registry_id, ip_address, cycle_id, verdict, aggregated_at) "
        "SELECT 2, id, ip_address, id % 4, 'cancelled', '2024-05-01T11:00:00Z' FROM ip_registry WHERE id % 6 = 0 "
        "AND id % 4 > 0");
    Exec(
        "INSERT INTO run_results (run_id, registry_id, ip_address, cycle_id, verdict, aggregated_at) "
        "SELECT 2, id, ip_address, 1, 'pass', '2024-05-01T11:00:00Z' FROM ip_registry WHERE id % 7 = 3 AND "
        "id % 4 > 1 AND id % 6 <> 0");
  }

  std::string text(std::string_view sql, const db::Args& args) {
    std::string out;
    auto s = db_->QueryRow(ctx_, sql, args, [&](const db::Row& r) {
      out = r.IsNull(0) ? "" : r.Text(0);
      return platform::OK();
    });
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return out;
  }
  int64_t integer(std::string_view sql, const db::Args& args) {
    auto n = db_->QueryInt(ctx_, sql, args);
    EXPECT_TRUE(n.has_value()) << n.error().text();
    return n && *n ? **n : 0;
  }
  ojson time(const std::string& stored) {
    if (stored.empty()) return nullptr;
    auto t = db::nullStringToTimePtr(stored, true);
    EXPECT_TRUE(t.has_value() && t->has_value()) << stored;
    return platform::FormatTimeText(t->value_or(platform::WallTime{}));
  }

  // The registry row of one address, one statement at a time.
  ojson plainRow(int64_t id) {
    ojson j = ojson::object();
    j["ip_address"] = text("SELECT ip_address FROM ip_registry WHERE id = ?", {id});
    j["first_seen_at"] = time(text("SELECT first_seen_at FROM ip_registry WHERE id = ?", {id}));
    j["last_seen_at"] = time(text("SELECT last_seen_at FROM ip_registry WHERE id = ?", {id}));
    j["total_cycles"] = integer("SELECT COUNT(DISTINCT cycle_id) FROM checks WHERE registry_id = ?", {id});
    const int64_t top = integer("SELECT MAX(cycle_id) FROM checks WHERE registry_id = ?", {id});
    const int64_t in_queue = integer("SELECT COUNT(*) FROM ip_queue WHERE registry_id = ?", {id});
    std::string verdict;
    if (in_queue > 0) {
      verdict = text("SELECT overall_result FROM ip_queue WHERE registry_id = ?", {id});
    } else if (top > 0) {
      verdict = text("SELECT verdict FROM run_results WHERE registry_id = ? AND cycle_id = ? AND verdict <> '' "
                     "ORDER BY run_id DESC LIMIT 1",
                     {id, top});
      if (verdict.empty()) {
        const int64_t n = integer("SELECT COUNT(*) FROM checks WHERE registry_id = ? AND cycle_id = ?", {id, top});
        const int64_t ok =
            integer("SELECT COUNT(*) FROM checks WHERE registry_id = ? AND cycle_id = ? AND success <> 0", {id, top});
        verdict = ok == 0 ? "fail" : ok == n ? "pass" : "partial";
      }
    }
    j["last_result"] = verdict;
    j["last_checked_at"] = time(text("SELECT checked_at FROM checks WHERE registry_id = ? ORDER BY cycle_id DESC, "
                                     "julianday(checked_at) DESC, checked_at DESC LIMIT 1",
                                     {id}));
    j["in_queue"] = in_queue > 0;
    j["current_state"] = in_queue > 0 ? text("SELECT state FROM ip_queue WHERE registry_id = ?", {id}) : "";
    j["last_cycle_id"] = top;
    // (direction, family) -> (total, ok) of the newest cycle's checks.
    std::map<std::pair<std::string, std::string>, std::pair<int64_t, int64_t>> levels;
    auto s = db_->Query(ctx_,
                        "SELECT source, check_type, COUNT(*), SUM(success <> 0) FROM checks WHERE registry_id = ? "
                        "AND cycle_id = ? GROUP BY source, check_type",
                        {id, top}, [&](const db::Row& r) {
                          const std::string level = db::CheckLevel(r.Text(0));
                          if (level.empty()) return platform::OK();
                          auto& t = levels[{level, db::CheckFamily(r.Text(1))}];
                          t.first += r.Int(2);
                          t.second += r.Int(3);
                          return platform::OK();
                        });
    EXPECT_TRUE(s.has_value()) << s.error().text();
    for (const char* level : {"egress", "ingress"}) {
      ojson l = ojson::object();
      int64_t total = 0, ok = 0;
      ojson by_type = ojson::array();
      for (const auto& [key, counts] : levels) {
        if (key.first != level) continue;
        total += counts.first;
        ok += counts.second;
        by_type.push_back(ojson{{"type", key.second}, {"total", counts.first}, {"ok", counts.second}});
      }
      l["total"] = total;
      l["ok"] = ok;
      l["by_type"] = by_type;
      j[level] = l;
    }
    return j;
  }

  // The listing's addresses in listing order.
  std::vector<int64_t> order() {
    std::vector<int64_t> ids;
    auto s = db_->Query(ctx_, "SELECT id FROM ip_registry ORDER BY julianday(first_seen_at), id", {},
                        [&](const db::Row& r) {
                          ids.push_back(r.Int(0));
                          return platform::OK();
                        });
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return ids;
  }

  std::string plainListing(size_t from, size_t to) {
    const auto ids = order();
    ojson list = ojson::array();
    for (size_t i = from; i < std::min(to, ids.size()); i++) list.push_back(plainRow(ids[i]));
    return platform::DumpJSON(list);
  }
};

TEST_F(RegistryListingTest, TheWholeListingAndItsPagesAreThePlainOnesByteForByte) {
  auto whole = Admin("GET", "/api/v1/admin/registry");
  ASSERT_EQ(whole.Status(), 200) << whole.Body().substr(0, 300);
  EXPECT_EQ(whole.SentHeader().Get("Content-Type"), "application/json");
  const std::string want = plainListing(0, kAddresses) + "\n";
  ASSERT_GT(want.size(), 3 * size_t{64 << 10}) << "the listing spans several pieces of the stream";
  EXPECT_TRUE(whole.Body() == want) << "the whole listing differs from the plain one";

  const struct {
    size_t limit, offset;
  } pages[] = {{1000, 0}, {1000, 700}, {7, kAddresses - 3}, {5, kAddresses + 10}};
  for (const auto& p : pages) {
    SCOPED_TRACE(fmt::format("limit {} offset {}", p.limit, p.offset));
    auto page = Admin("GET", fmt::format("/api/v1/admin/registry?limit={}&offset={}", p.limit, p.offset));
    ASSERT_EQ(page.Status(), 200) << page.Body().substr(0, 300);
    const std::string items = plainListing(p.offset, p.offset + p.limit);
    EXPECT_TRUE(page.Body() == fmt::format(R"({{"items":{},"total":{},"limit":{},"offset":{},"run":0}})", items,
                                           kAddresses, p.limit, p.offset) +
                                   "\n")
        << page.Body().substr(0, 300);
  }
}

// Under the server the listing goes out while it is read (chunked), with
// the same bytes; a store failure once it has started cuts the reply, and
// one before gives the 500 of a failed listing.
TEST_F(RegistryListingTest, UnderTheServerTheListingStreamsAndAFailureIsNeverASuccess) {
  platform::Served served(h_);
  const std::string want = plainListing(0, kAddresses) + "\n";
  const std::string request = fmt::format("GET /api/v1/admin/registry HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n\r\n",
                                          testing::kAdminToken);
  {
    platform::RawConn c(served.port());
    ASSERT_TRUE(c.connected());
    c.send(request);
    auto reply = c.read();
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.chunked) << "the listing was not streamed";
    EXPECT_TRUE(reply.complete);
    EXPECT_TRUE(reply.body == want) << "the streamed listing differs from the plain one";
  }

  // A check time that cannot be read, in the last piece of the listing (of
  // an address with checks).
  const auto ids = order();
  auto checked = [&](size_t from) {
    while (ids[from] % 4 == 0) from++;
    return ids[from];
  };
  Exec("UPDATE checks SET checked_at = 'not a time' WHERE registry_id = ?", {checked(kAddresses - 20)});
  {
    platform::RawConn c(served.port());
    c.send(request);
    auto reply = c.read();
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(reply.complete) << "a failed listing ended as a success";
    EXPECT_LT(reply.body.size(), want.size());
    EXPECT_TRUE(platform::eventually([&] { return c.closedByPeer(); })) << "the connection stayed open";
  }
  // In the first piece: nothing has gone out yet, so it is answered as a
  // failure.
  Exec("UPDATE checks SET checked_at = 'not a time' WHERE registry_id = ?", {checked(3)});
  auto failed = Admin("GET", "/api/v1/admin/registry");
  EXPECT_EQ(failed.Status(), 500);
  EXPECT_NE(failed.Body().find("\"error\""), std::string::npos) << failed.Body();
  {
    platform::RawConn c(served.port());
    c.send(request);
    auto reply = c.read();
    EXPECT_EQ(reply.status, 500) << reply.body.substr(0, 200);
    EXPECT_TRUE(reply.complete);
  }
}

// What a listing holds while it waits for its client is charged to the
// server's budget with its stream, before it reads anything: a listing the
// budget cannot hold is answered 503 before any byte, and the room comes
// back when a listing's client goes away or the listing ends.
TEST_F(RegistryListingTest, AListingTheBudgetCannotHoldIs503BeforeAnyByte) {
  const std::string request = fmt::format("GET /api/v1/admin/registry HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n\r\n",
                                          testing::kAdminToken);
  const std::string want = plainListing(0, kAddresses) + "\n";
  auto options = [](size_t budget) {
    platform::HTTPServerOptions o;
    o.max_buffered_bytes = budget;
    o.max_body_bytes = budget / 2;  // the one client's share is the whole budget
    o.write_timeout = std::chrono::hours(1);  // only the client ends a listing here
    o.min_send_rate = 0;
    return o;
  };
  {
    // Room for the stream alone, not for what the listing holds.
    platform::Served served(h_, options(platform::ResponseWriter::kStreamMemory + (64 << 10)));
    platform::RawConn c(served.port());
    c.send(request);
    auto reply = c.read();
    EXPECT_EQ(reply.status, 503) << reply.body.substr(0, 200);
    EXPECT_EQ(reply.body.find("\"ip_address\""), std::string::npos) << "rows went out";
    EXPECT_TRUE(platform::eventually([&] { return served.server().GetStats().buffered_bytes == 0; }));
  }
  // Room for one listing at a time.
  platform::Served served(h_, options(2 * platform::ResponseWriter::kStreamMemory + (512 << 10)));
  auto holder = std::make_unique<platform::RawConn>(served.port(), 4096);
  holder->send(request);
  ASSERT_TRUE(holder->receivedSome());
  {
    platform::RawConn next(served.port());
    next.send(request);
    EXPECT_EQ(next.read().status, 503);
  }
  holder.reset();  // its client goes away mid-listing
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i == 0 ? "after a client went away" : "after a listing ended");
    std::optional<platform::RawConn::Reply> reply;
    ASSERT_TRUE(platform::eventually([&] {
      platform::RawConn again(served.port());
      again.send(request);
      reply = again.read();
      return reply->status != 503;
    })) << "the room did not come back";
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(reply->complete);
    EXPECT_TRUE(reply->body == want) << "the listing differs from the plain one";
  }
}

// The breakdown lists of many addresses go out row by row with the bytes of
// the whole-body answer: JSON as the dump of the same value, CSV as the file
// of the same rows; under the server they stream with those bytes too.
TEST_F(RegistryListingTest, LargeBreakdownListsAreTheWholeBodyAnswersByteForByte) {
  // More checks of the two listed keys in every newest cycle, with details
  // that the encoders escape or quote.
  Exec(
      "WITH RECURSIVE t(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM t WHERE k < 4), "
      "menu(source, family, target, detail) AS (VALUES ('egress', 'https', 'https://a.example/', "
      "'say \"hi\", <b>&amp;</b>'), ('inbound-site-1', 'tcp', '', 'таймаут' || char(10) || '=1+1')) "
      "INSERT INTO checks (registry_id, cycle_id, ip_address, attempt_number, validator_id, source, check_type, "
      "target, success, latency_ms, detail, checked_at, created_at, recorded_at) "
      "SELECT r.id, (SELECT MAX(cycle_id) FROM checks WHERE registry_id = r.id), r.ip_address, 1, 'v2', m.source, "
      "m.family || '-' || (8000 + t.k), m.target, (r.id + t.k) % 2, t.k, m.detail || t.k, '2024-05-01T10:50:00Z', "
      "'2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z' "
      "FROM ip_registry r CROSS JOIN t CROSS JOIN menu m WHERE r.id % 4 <> 0");
  platform::Served served(h_);
  const std::string base = "/api/v1/admin/registry/breakdown/list?";
  const struct {
    std::string query;
    std::string source, family, target;  // the checks it lists, of the newest cycles
  } lists[] = {
      {"direction=egress&protocol=https&key=https://a.example/", "egress", "https", "https://a.example/"},
      {"direction=ingress&protocol=tcp&key=inbound-site-1", "inbound-site-1", "tcp", ""},
  };
  for (const auto& l : lists) {
    SCOPED_TRACE(l.query);
    auto json = Admin("GET", base + l.query);
    ASSERT_EQ(json.Status(), 200) << json.Body().substr(0, 300);
    ASSERT_TRUE(ojson::accept(json.Body())) << json.Body().substr(0, 300);
    const ojson whole = ojson::parse(json.Body());
    ASSERT_GT(json.Body().size(), 3 * size_t{64 << 10}) << "the list spans several pieces of the stream";
    EXPECT_TRUE(json.Body() == platform::DumpJSON(whole) + "\n") << "the JSON list differs from the whole body";
    EXPECT_EQ(static_cast<int64_t>(whole["rows"].size()),
              integer("SELECT COUNT(*) FROM checks c WHERE source = ?1 AND (check_type = ?2 OR check_type GLOB ?2 "
                      "|| '-*') AND target = ?3 AND cycle_id = (SELECT MAX(cycle_id) FROM checks WHERE registry_id = "
                      "c.registry_id)",
                      {l.source, l.family, l.target}));

    std::vector<std::string> columns = whole["columns"].get<std::vector<std::string>>();
    std::vector<std::vector<std::string>> rows;
    for (const auto& row : whole["rows"]) rows.push_back(row.get<std::vector<std::string>>());
    auto csv = Admin("GET", base + l.query + "&format=csv");
    ASSERT_EQ(csv.Status(), 200) << csv.Body().substr(0, 300);
    EXPECT_TRUE(csv.Body() == encodeCSV(columns, rows)) << "the CSV list differs from the file of the same rows";

    for (const auto& [query, body] : {std::pair{l.query, json.Body()}, std::pair{l.query + "&format=csv", csv.Body()}}) {
      platform::RawConn c(served.port());
      ASSERT_TRUE(c.connected());
      c.send(fmt::format("GET {}{} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n\r\n", base, query,
                         testing::kAdminToken));
      auto reply = c.read();
      EXPECT_EQ(reply.status, 200) << query;
      EXPECT_TRUE(reply.chunked) << query << ": not streamed";
      EXPECT_TRUE(reply.complete) << query;
      EXPECT_TRUE(reply.body == body) << query << ": the streamed list differs";
    }
  }
}

}  // namespace
}  // namespace httpapi
