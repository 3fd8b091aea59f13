/*
 * Exercises the admin queue, scan and validator routes end to end, mostly comparing replies byte
 * for byte, so key order, null versus empty list and the trailing newline are all part of what is
 * pinned down. Tests put rows in place through fixture helpers, or force a state with direct SQL,
 * then send a request and read the reply or the store. Rows, clock, mock cloud and orchestrator
 * are shared by the steps of a test, so later expectations depend on what earlier steps left
 * behind. One test uses a real socket, and two pass their own context to show what happens when a
 * client goes away.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/httpapi/records.h"
#include "internal/httpapi/testutil.h"
#include "internal/platform/ip.h"
#include "internal/platform/raw_exchange_testutil.h"
#include "internal/platform/json.h"
#include "internal/platform/serving_testutil.h"

namespace httpapi {
namespace {

using namespace std::chrono_literals;

class AdminQueueTest : public testing::RouteTest {
 protected:
  // The addresses of a listing reply (a bare list or a page's items).
  static std::vector<std::string> Addresses(const std::string& body) {
    // Exceptions are off for the parse itself. A reply of null parses to a JSON null, which
    // iterates as empty, so an empty queue gives an empty vector.
    auto j = nlohmann::json::parse(body, nullptr, false);
    // The assignment takes its argument by value, so the items are copied out before the page
    // object that holds them is replaced.
    if (j.is_object()) j = j["items"];
    std::vector<std::string> out;
    for (const auto& item : j) out.push_back(item["IPAddress"].get<std::string>());
    return out;
  }
  // Nothing is escaped here, so the entries must not hold quotes or backslashes. Two entries a and
  // b give {"addresses":["a","b"]}, and no entries give an empty list.
  static std::string Body(const std::vector<std::string>& addresses) {
    std::string out = R"({"addresses":[)";
    for (size_t i = 0; i < addresses.size(); i++) out += (i ? ",\"" : "\"") + addresses[i] + "\"";
    return out + "]}";
  }
};

TEST_F(AdminQueueTest, StatusCountsStatesVerdictsAndValidators) {
  auto w = Admin("GET", "/api/v1/admin/status");
  EXPECT_EQ(w.Status(), 200);
  // The four known verdicts are listed even at zero, while a state appears only once a row has it.
  // The two validators come from the fixture.
  EXPECT_EQ(w.Body(),
            "{\"ips_by_state\":{},\"results_by_overall\":{\"cancelled\":0,\"fail\":0,\"partial\":0,\"pass\":0},"
            "\"total_ips\":0,\"total_validators\":2}\n");
  Submit("203.0.113.5");
  Submit("203.0.113.6");
  int64_t c = Submit("203.0.113.7");
  // A verdict outside the known four gets its own key, sorted in among them. The two rows still
  // queued have no verdict and add nothing to results_by_overall.
  Exec("UPDATE ip_queue SET state = 'done', overall_result = 'odd' WHERE id = ?", {c});
  EXPECT_EQ(Admin("GET", "/api/v1/admin/status").Body(),
            "{\"ips_by_state\":{\"done\":1,\"queued\":2},"
            "\"results_by_overall\":{\"cancelled\":0,\"fail\":0,\"odd\":1,\"partial\":0,\"pass\":0},"
            "\"total_ips\":3,\"total_validators\":2}\n");
}

TEST_F(AdminQueueTest, ListingHasThreeReplyShapes) {
  // A bare question mark or a lone ampersand carries no parameter, so these count as having no
  // query, and an empty queue is then null.
  for (const char* target : {"/api/v1/admin/ips", "/api/v1/admin/ips?", "/api/v1/admin/ips?&"}) {
    EXPECT_EQ(Admin("GET", target).Body(), "null\n") << target;
  }
  // One parameter is enough to switch to the filtered form, even if its name is unknown or empty
  // or it has no value. Its empty reply is [] and not null.
  for (const char* target : {"/api/v1/admin/ips?x=1", "/api/v1/admin/ips?=x", "/api/v1/admin/ips?foo"}) {
    EXPECT_EQ(Admin("GET", target).Body(), "[]\n") << target;
  }
  // Only a limit brings the page object with its total and offset.
  EXPECT_EQ(Admin("GET", "/api/v1/admin/ips?limit=5").Body(), "{\"items\":[],\"total\":0,\"limit\":5,\"offset\":0}\n");

  int64_t a = Submit("203.0.113.5");
  Submit("203.0.113.6");
  Submit("198.51.100.7");
  auto all = Admin("GET", "/api/v1/admin/ips");
  EXPECT_EQ(Addresses(all.Body()), (std::vector<std::string>{"203.0.113.5", "203.0.113.6", "198.51.100.7"}));
  // A queue row goes out as the store's record: field names as keys, in order.
  auto first = nlohmann::ordered_json::parse(all.Body())[0];
  // The keys are compared as a sequence, which works because ordered_json keeps them as they were
  // sent; the plain json type would sort them.
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "IPAddress", "Sequence", "State", "OwnerValidatorID", "FIPID",
                                            "AttemptNumber", "RetryCount", "LeaseExpiresAt", "EgressComplete",
                                            "OverallResult", "AssignedAt", "CheckingStartedAt", "FIPAssociatedAt",
                                            "AggregatedAt", "FIPReleasedAt", "RegistryID", "CycleID", "CreatedAt",
                                            "UpdatedAt"}));
  EXPECT_EQ(first["ID"], a);
  // Fields without a value are sent as null, not left out.
  EXPECT_TRUE(first["OwnerValidatorID"].is_null());
  EXPECT_TRUE(first["LeaseExpiresAt"].is_null());
  EXPECT_EQ(first["CreatedAt"], "2024-05-01T10:00:00Z");

  auto page = Admin("GET", "/api/v1/admin/ips?limit=2");
  auto j = nlohmann::ordered_json::parse(page.Body());
  EXPECT_EQ(j["items"].size(), 2u);
  // The total counts the matching rows, not those on the page: 3 here, with 2 items returned.
  EXPECT_EQ(j["total"], 3);
  EXPECT_EQ(j["limit"], 2);
  EXPECT_EQ(j["offset"], 0);
  // Skipping two of the three rows leaves one, so a last page may be shorter than its limit.
  EXPECT_EQ(Addresses(Admin("GET", "/api/v1/admin/ips?limit=2&offset=2").Body()),
            std::vector<std::string>{"198.51.100.7"});
  // The query decodes to " 203.0 " with a space on either side; it still matches, so the search
  // text is trimmed first.
  EXPECT_EQ(Addresses(Admin("GET", "/api/v1/admin/ips?q=%20203.0%20").Body()),
            (std::vector<std::string>{"203.0.113.5", "203.0.113.6"}));
}

// The whole queue streams row by row with the bytes of the reply built
// whole: a few rows, and more than a chunk of the store's rows and a piece
// of the stream.
TEST_F(AdminQueueTest, TheWholeQueueStreamsTheBytesOfTheBuiltReply) {
  for (size_t n : {size_t{3}, size_t{1200}}) {
    std::vector<std::string> addresses;
    // The index is spread over the last three octets to keep the addresses distinct: 1199 is 4 *
    // 256 + 175 and gives 10.0.4.175.
    for (size_t i = addresses.size(); i < n; i++) addresses.push_back(fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255));
    ASSERT_TRUE(db_->SubmitIPs(ctx_, addresses).has_value());
    // Finishing some of the rows puts both set and null timestamps and verdicts into the compared
    // bytes.
    Exec("UPDATE ip_queue SET state = 'done', overall_result = 'pass', aggregated_at = '2024-05-01T10:00:05Z' "
         "WHERE id % 7 = 0");
    // An empty filter with limit 0 and offset 0 reads the queue without paging, to match the
    // unpaged request below.
    auto rows = db_->ListIPsPage(ctx_, db::IPFilter{}, 0, 0);
    ASSERT_TRUE(rows.has_value());
    const std::string built = platform::DumpJSON(wire::Encode(toBodies(rows->first))) + "\n";
    auto w = Admin("GET", "/api/v1/admin/ips");
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
    // Sizes are compared first, so a truncated or doubled stream shows up as two numbers. The
    // content check below uses a plain boolean, which keeps a mismatch from printing both bodies
    // in full.
    EXPECT_EQ(w.Body().size(), built.size()) << n;
    EXPECT_TRUE(w.Body() == built) << n;
    // The next round needs an empty queue, since its first addresses are the same as this round's
    // and would otherwise meet existing rows.
    Exec("DELETE FROM ip_queue");
  }
}

// A client that shuts down its sending side once its request is out gets
// the whole answer, over a real socket: the half-close is not a cancel.
TEST_F(AdminQueueTest, AHalfClosedRequestIsAnswered) {
  for (int i = 0; i < 3; i++) Submit(fmt::format("203.0.113.{}", 10 + i));
  platform::HTTPServerOptions opts;
  opts.admit = server_->Admitter();
  platform::HTTPServer server(h_, std::move(opts));
  // Port 0 lets the system pick a free port, which server.Port() then reports to the client side.
  ASSERT_TRUE(server.Listen("127.0.0.1:0").has_value());
  // Declared after the server, so it is destroyed before it.
  platform::Serving serving(server, "the API server");
  for (const char* target : {"/api/v1/admin/status", "/api/v1/admin/ips", "/api/v1/admin/registry"}) {
    SCOPED_TRACE(target);
    // The in-process reply is the reference for the socket's bytes; nothing changes the queue
    // between the two.
    const std::string want = Admin("GET", target).Body();
    for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
      int fd = platform::DialAndSend(
          server.Port(), fmt::format("GET {} {}\r\nHost: t\r\nAuthorization: Bearer {}\r\n\r\n", target, version,
                                     testing::kAdminToken));
      ASSERT_GE(fd, 0);
      ::shutdown(fd, SHUT_WR);
      // Bounds each read to 30 seconds, so a connection the server fails to close cannot hang the
      // test.
      timeval tv{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      std::string got;
      char buf[4096];
      // Reads until recv returns 0, when the server has closed its side, or -1 on an error or the
      // timeout. The answer may arrive in several pieces, hence the appending.
      for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) got.append(buf, static_cast<size_t>(n));
      ::close(fd);
      // The status line says HTTP/1.1 for a 1.0 request too.
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << version << "\n" << got;
      // The body must follow the blank line directly and end the stream, so chunk sizes around it
      // would fail this check.
      EXPECT_TRUE(got.ends_with("\r\n\r\n" + want)) << version << "\n" << got;
    }
  }
}

TEST_F(AdminQueueTest, ListingFiltersAndTheirRefusals) {
  // After the updates below, .5 has failed with a time of 10:00:09, .6 is checking, .7 is done
  // with a time of 10:00:05, and .8, submitted last, is still queued.
  int64_t a = Submit("203.0.113.5");
  int64_t b = Submit("203.0.113.6");
  int64_t c = Submit("203.0.113.7");
  Exec("UPDATE ip_queue SET state = 'checking' WHERE id = ?", {b});
  Exec("UPDATE ip_queue SET state = 'done', overall_result = 'pass', aggregated_at = '2024-05-01T10:00:05Z' "
       "WHERE id = ?",
       {c});
  Exec("UPDATE ip_queue SET state = 'failed', overall_result = 'fail', aggregated_at = '2024-05-01T10:00:09Z' "
       "WHERE id = ?",
       {a});
  Submit("203.0.113.8");
  struct Case {
    std::string query;
    int status;
    std::string want;  // the addresses, or the error body
  };
  const std::string states = "queued, assigning_fip, awaiting_self_check, checking, aggregating, done, failed, occupied";
  // State lists skip empty and blank entries, but names must match in case, and result and order
  // are not trimmed. Descending aggregation time puts .5 (10:00:09) before .7 (10:00:05), then the
  // rows without a time, .6 and .8. Where two parameters are bad, the expected error shows which
  // is checked first: limit before state, state before result. The raw strings need the j
  // delimiter because the messages themselves contain a parenthesis followed by a quote.
  const std::vector<Case> cases = {
      {"state=queued,%20,checking", 200, "203.0.113.6 203.0.113.8"},
      {"state=,,done", 200, "203.0.113.7"},
      {"state=Queued", 400, R"j({"error":"invalid state \"Queued\" (valid: )j" + states + R"j()"})j"},
      {"result=pass", 200, "203.0.113.7"},
      {"result=%20pass", 400, R"j({"error":"invalid result \" pass\" (valid: pass, partial, fail, cancelled)"})j"},
      {"result=PASS", 400, R"j({"error":"invalid result \"PASS\" (valid: pass, partial, fail, cancelled)"})j"},
      {"order=aggregated_at_desc", 200, "203.0.113.5 203.0.113.7 203.0.113.6 203.0.113.8"},
      {"order=sequence", 200, "203.0.113.5 203.0.113.6 203.0.113.7 203.0.113.8"},
      {"order=%20sequence", 400, R"j({"error":"invalid order \" sequence\" (valid: sequence, aggregated_at_desc)"})j"},
      {"limit=0&state=bogus", 400, R"j({"error":"limit must be an integer in 1..1000"})j"},
      {"offset=1", 400, R"j({"error":"offset requires limit"})j"},
      {"state=bogus&result=bogus", 400, R"j({"error":"invalid state \"bogus\" (valid: )j" + states + R"j()"})j"},
  };
  // The loop's c is the case and hides the row id c from above.
  for (const auto& c : cases) {
    auto w = Admin("GET", "/api/v1/admin/ips?" + c.query);
    EXPECT_EQ(w.Status(), c.status) << c.query;
    if (c.status != 200) {
      EXPECT_EQ(w.Body(), c.want + "\n") << c.query;
      continue;
    }
    std::string got;
    // Joins the addresses with single spaces in reply order, so the comparison covers the sorting
    // as well as the filtering.
    for (const auto& addr : Addresses(w.Body())) got += (got.empty() ? "" : " ") + addr;
    EXPECT_EQ(got, c.want) << c.query;
  }
}

TEST_F(AdminQueueTest, DetailOfOneAddress) {
  auto unknown = Admin("GET", "/api/v1/admin/ips/198.51.100.1");
  EXPECT_EQ(unknown.Status(), 404);
  EXPECT_EQ(unknown.Body(), "{\"error\":\"unknown ip: 198.51.100.1\"}\n");

  int64_t id = Submit("203.0.113.5");
  auto fresh = Admin("GET", "/api/v1/admin/ips/203.0.113.5");
  EXPECT_EQ(fresh.Status(), 200);
  const std::string body = fresh.Body();
  // Matched as text up to the closing newline: a new item has null checks and events, but an empty
  // list of failed validators.
  const size_t checks = body.find(",\"checks\":null,\"events\":null,\"self_check_failed_on\":[]}\n");
  EXPECT_NE(checks, std::string::npos) << body;
  EXPECT_TRUE(body.starts_with("{\"ip\":{\"ID\":" + std::to_string(id) + ",")) << body;

  // Checked, finished and submitted again: the new attempt shows none of
  // the old attempt's checks.
  Tick();
  // The tick has handed the item to a validator. The self-check must be reported under that
  // owner's id, and only then do the check, the egress mark and the next tick take the item to
  // done.
  const std::string first = Row(id).OwnerValidatorID.value_or("");
  ASSERT_TRUE(o_->SelfCheckResult(ctx_, first, id, true, "ok").has_value());
  AddCheck(id, "egress", "https", "old", true);
  ASSERT_TRUE(MarkEgress(id).has_value());
  Tick();
  ASSERT_EQ(State(id), "done");
  auto done = nlohmann::ordered_json::parse(Admin("GET", "/api/v1/admin/ips/203.0.113.5").Body());
  EXPECT_EQ(done["checks"].size(), 1u);
  EXPECT_EQ(done["checks"][0]["Target"], "old");
  // Submitting a finished address reuses its row, so the same id stays valid below while the
  // attempt number rises to 2.
  ASSERT_TRUE(db_->SubmitIPs(ctx_, {"203.0.113.5"}).has_value());
  auto requeued = nlohmann::ordered_json::parse(Admin("GET", "/api/v1/admin/ips/203.0.113.5").Body());
  EXPECT_EQ(requeued["ip"]["AttemptNumber"], 2);
  EXPECT_TRUE(requeued["checks"].is_null()) << requeued["checks"].dump();
  // The fixture's list runs oldest first and the reply newest first, so the reply's first event
  // must be the list's last.
  EXPECT_EQ(requeued["events"][0]["EventType"], Events(id).back().Type) << "newest first";
  EXPECT_EQ(requeued["events"].size(), Events(id).size());

  // A failed self-check of the new round names its validator.
  Tick();
  const std::string second = Row(id).OwnerValidatorID.value_or("");
  // Without an owner the failed report below would have no validator to name.
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(o_->SelfCheckResult(ctx_, second, id, false, "nope").has_value());
  auto failed = nlohmann::ordered_json::parse(Admin("GET", "/api/v1/admin/ips/203.0.113.5").Body());
  EXPECT_EQ(failed["self_check_failed_on"], nlohmann::ordered_json::array({second}));
}

TEST_F(AdminQueueTest, SubmitTakesAddressesOnlyInTheirCanonicalForm) {
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  // A repeat within one body counts as a reorder of the address just added. Spaces, upper case and
  // an unshortened IPv6 form are accepted and stored canonically, while an empty list and a
  // missing field give the same error. The bad-address case builds its text from the parser's own
  // error, with JSONString escaping the quotes. The last case sends a string where a list belongs
  // and leaves its want empty, so only the status is checked.
  const std::vector<Case> cases = {
      {R"({"addresses":["203.0.113.5","203.0.113.5"]})", 200,
       R"({"added":["203.0.113.5"],"requeued":[],"reordered":["203.0.113.5"],"skipped_in_progress":[]})"},
      {R"({"addresses":[" 2001:DB8::0:1 "]})", 200,
       R"({"added":["2001:db8::1"],"requeued":[],"reordered":[],"skipped_in_progress":[]})"},
      {R"({"addresses":[]})", 400, R"({"error":"addresses must not be empty: validation failed"})"},
      {"{}", 400, R"({"error":"addresses must not be empty: validation failed"})"},
      {R"({"addresses":["198.51.100.1","10.0.0.1;x"]})", 400,
       R"({"error":)" +
           platform::JSONString("address \"10.0.0.1;x\": " + platform::IPAddr::Parse("10.0.0.1;x").error().text() +
                                ": validation failed") +
           "}"},
      {R"({"addresses":"203.0.113.5"})", 400, ""},
  };
  for (const auto& c : cases) {
    auto w = Admin("POST", "/api/v1/admin/ips", c.body);
    EXPECT_EQ(w.Status(), c.status) << c.body;
    if (!c.want.empty()) {
      EXPECT_EQ(w.Body(), c.want + "\n") << c.body;
    }
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_queue WHERE ip_address = '198.51.100.1'"), 0) << "all or nothing";

  // The limit counts entries, not distinct addresses: 10001 copies of one address are refused, and
  // 10000, after the pop_back below, are accepted.
  std::vector<std::string> many(maxAddressesPerRequest + 1, "198.51.100.2");
  auto w = Admin("POST", "/api/v1/admin/ips", Body(many));
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(w.Body(), "{\"error\":\"too many addresses (max 10000)\"}\n");
  many.pop_back();
  EXPECT_EQ(Admin("POST", "/api/v1/admin/ips", Body(many)).Status(), 200);
}

TEST_F(AdminQueueTest, ScanFlagsStatusAndWaiting) {
  auto idle = Admin("GET", "/api/v1/admin/ips/scan");
  EXPECT_EQ(idle.Status(), 200);
  EXPECT_EQ(idle.Body(),
            "{\"state\":\"idle\",\"running\":false,\"dry_run\":false,\"pages\":0,\"discovered\":0,\"free\":0,"
            "\"added\":0,\"requeued\":0,\"reordered\":0,\"skipped_in_progress\":0,\"started_at\":null,"
            "\"finished_at\":null,\"error\":\"\"}\n");
  // dry_run is checked before wait, so the first case names dry_run although both are bad. The
  // value 1 is a valid flag, which lets the second case reach wait; 2 is not.
  for (const auto& [query, want] : std::vector<std::pair<std::string, std::string>>{
           {"dry_run=yes&wait=zz", "dry_run must be true or false"},
           {"dry_run=1&wait=zz", "wait must be true or false"},
           {"wait=2", "wait must be true or false"}}) {
    auto w = Admin("POST", "/api/v1/admin/ips/scan?" + query);
    EXPECT_EQ(w.Status(), 400) << query;
    EXPECT_EQ(w.Body(), "{\"error\":\"" + want + "\"}\n");
  }

  mock_->Seed("fip-a", "203.0.113.5", openstack::kMockProjectID);
  mock_->Seed("fip-b", "203.0.113.6", openstack::kMockProjectID);
  // Flags may be in upper case. A waiting request gets 200 with the scan's full result, not the
  // running status.
  auto waited = Admin("POST", "/api/v1/admin/ips/scan?wait=TRUE");
  EXPECT_EQ(waited.Status(), 200);
  EXPECT_EQ(waited.Body(), "{\"scanned_free\":2,\"added\":[\"203.0.113.5\",\"203.0.113.6\"],\"requeued\":[],"
                           "\"reordered\":[],\"skipped_in_progress\":[]}\n");

  // The scan's own failure is a 502 of a waiting request.
  mock_->SetListFailure(platform::Error("boom"));
  auto failed = Admin("POST", "/api/v1/admin/ips/scan?wait=1");
  EXPECT_EQ(failed.Status(), 502);
  EXPECT_NE(failed.Body().find("boom"), std::string::npos) << failed.Body();
  // The failure stays set until it is cleared, and the next scan has to get as far as its delayed
  // listing.
  mock_->SetListFailure(std::nullopt);

  // A scan held in its listing: a request without waiting is shown the
  // running scan (its dry-run flag, not the request's own), and a waiting
  // request whose context ends gets 502 while the scan goes on.
  mock_->SetPageDelay(std::chrono::hours(1));
  auto started = Admin("POST", "/api/v1/admin/ips/scan?dry_run=TRUE");
  EXPECT_EQ(started.Status(), 202);
  // The 202 reply already shows the scan as running, with its start time set.
  auto j = nlohmann::json::parse(started.Body());
  EXPECT_EQ(j["running"], true);
  EXPECT_EQ(j["dry_run"], true);
  EXPECT_TRUE(j["started_at"].is_string());
  auto joined = nlohmann::json::parse(Admin("POST", "/api/v1/admin/ips/scan?dry_run=false").Body());
  EXPECT_EQ(joined["dry_run"], true);
  // An equal start time shows that the second request joined the first scan and did not start
  // another.
  EXPECT_EQ(joined["started_at"], j["started_at"]);

  auto ended = platform::Context::WithCancel(platform::Context::Background());
  // The context is ended before the request is sent, so its wait finishes at once despite the
  // hour's delay.
  ended->Cancel();
  auto gone = testing::serve(h_, {"POST", "/api/v1/admin/ips/scan?wait=true", {testing::bearer(testing::kAdminToken)},
                                  std::nullopt, false, "127.0.0.1:1", ended});
  EXPECT_EQ(gone.Status(), 502);
  EXPECT_EQ(gone.Body(), "{\"error\":\"context canceled\"}\n");
  EXPECT_TRUE(o_->ScanStatus().Running);
  // Stops the scan that is still held in its listing; true means there was one to cancel.
  EXPECT_TRUE(o_->CancelScan());
}

TEST_F(AdminQueueTest, CancelDeleteAndClear) {
  auto unknown = Admin("POST", "/api/v1/admin/ips/198.51.100.1/cancel");
  EXPECT_EQ(unknown.Status(), 404);
  EXPECT_EQ(unknown.Body(), "{\"error\":\"ip \\\"198.51.100.1\\\": not found\"}\n");
  EXPECT_EQ(Admin("DELETE", "/api/v1/admin/ips/198.51.100.1").Status(), 404);

  int64_t done = Submit("203.0.113.9");
  Exec("UPDATE ip_queue SET state = 'done', overall_result = 'pass' WHERE id = ?", {done});
  auto finished = Admin("POST", "/api/v1/admin/ips/203.0.113.9/cancel");
  EXPECT_EQ(finished.Status(), 409);
  // Doubled braces are fmt's escape for literal ones; only the single pair takes the row id.
  EXPECT_EQ(finished.Body(), fmt::format("{{\"error\":\"ip_id {} already finished: invalid state\"}}\n", done));

  int64_t q = Submit("203.0.113.5");
  auto ok = Admin("POST", "/api/v1/admin/ips/203.0.113.5/cancel");
  EXPECT_EQ(ok.Status(), 200);
  EXPECT_EQ(ok.Body(), "{\"ok\":true}\n");
  // Cancelling a queued item ends it as failed with the verdict cancelled, but keeps its row. It
  // takes the DELETE below to remove it.
  EXPECT_EQ(Row(q).State + "/" + Row(q).OverallResult, "failed/cancelled");
  EXPECT_EQ(Admin("DELETE", "/api/v1/admin/ips/203.0.113.5").Body(), "{\"ok\":true}\n");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ip_queue WHERE id = ?", {q}), 0);

  for (const char* body : {R"({"addresses":[]})", "{}"}) {
    auto w = Admin("POST", "/api/v1/admin/ips/delete", std::string(body));
    EXPECT_EQ(w.Status(), 400);
    EXPECT_EQ(w.Body(), "{\"error\":\"addresses must not be empty\"}\n");
  }
  Submit("203.0.113.6");
  // Unlike a submit with a bad address, a delete with an unknown one still succeeds: what exists
  // is deleted and the rest is listed as not found.
  auto split = Admin("POST", "/api/v1/admin/ips/delete", Body({"203.0.113.6", "198.51.100.1"}));
  EXPECT_EQ(split.Body(), "{\"deleted\":[\"203.0.113.6\"],\"not_found\":[\"198.51.100.1\"]}\n");
  auto many = Admin("POST", "/api/v1/admin/ips/delete",
                    Body(std::vector<std::string>(maxAddressesPerRequest + 1, "198.51.100.1")));
  EXPECT_EQ(many.Status(), 400);
  EXPECT_EQ(many.Body(), "{\"error\":\"too many addresses (max 10000)\"}\n");

  Exec("DELETE FROM ip_queue");
  EXPECT_EQ(Admin("POST", "/api/v1/admin/ips/clear").Body(), "{\"deleted\":[],\"count\":0}\n");
  Submit("203.0.113.7");
  // This item is in the middle of its check with a floating IP attached, so clearing must also
  // undo the attachment and not just drop the row.
  Checking("203.0.113.8");
  EXPECT_EQ(Admin("POST", "/api/v1/admin/ips/clear").Body(),
            "{\"deleted\":[\"203.0.113.7\",\"203.0.113.8\"],\"count\":2}\n");
  EXPECT_EQ(PortOf(FIP("203.0.113.8")), "") << "its floating IP was detached";
}

// The client that asked for a cancel may go away: the cancel still finishes.
TEST_F(AdminQueueTest, ACancelOutlivesItsRequest) {
  int64_t id = Associated("203.0.113.5");
  auto request = platform::Context::WithCancel(platform::Context::Background());
  // Ends the request's own context from inside the cloud call, at the point where the cancel is
  // half done.
  cloud_->beforeDisassociate = [&](const std::string&) { request->Cancel(); };
  auto w = testing::serve(h_, {"POST", "/api/v1/admin/ips/203.0.113.5/cancel",
                               {testing::bearer(testing::kAdminToken)}, std::nullopt, false, "127.0.0.1:1", request});
  // Shows that the hook really ran; otherwise the checks below would pass without testing
  // anything.
  EXPECT_TRUE(request->Err().has_value()) << "the request ended while the cloud call ran";
  EXPECT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(Row(id).State + "/" + Row(id).OverallResult, "failed/cancelled");
  EXPECT_EQ(PortOf(FIP("203.0.113.5")), "");
}

TEST_F(AdminQueueTest, ValidatorsAreTheStoreRecordsWithTheNewestHeartbeat) {
  ASSERT_TRUE(o_->ValidatorHeartbeat(ctx_, "v1").has_value());
  clock_.Advance(10s);
  // The stored UpdatedAt stays at 10:00:00 while the reply's LastHeartbeatAt moves to 10:00:10, so
  // the listing must overlay the newer time from memory on the store's record.
  ASSERT_TRUE(o_->ValidatorHeartbeat(ctx_, "v1").has_value());  // in memory only
  auto w = Admin("GET", "/api/v1/admin/validators");
  EXPECT_EQ(w.Status(), 200);
  auto list = nlohmann::ordered_json::parse(w.Body());
  ASSERT_EQ(list.size(), 2u);
  // Dumping the parsed text again removes differences in layout but keeps the key order, so the
  // order of the fields is compared too.
  EXPECT_EQ(list[0].dump(), nlohmann::ordered_json::parse(R"({"ValidatorID":"v1","Hostname":"","OSPortID":"port-v1",)"
                                                          R"("State":"idle","CurrentIPID":null,"AgentVersion":"",)"
                                                          R"("LastHeartbeatAt":"2024-05-01T10:00:10Z",)"
                                                          R"("CreatedAt":"2024-05-01T10:00:00Z",)"
                                                          R"("UpdatedAt":"2024-05-01T10:00:00Z"})")
                                .dump());
  // The second validator has sent no heartbeat, so its time is null.
  EXPECT_TRUE(list[1]["LastHeartbeatAt"].is_null());

  // With both validators gone the listing is null, like the unfiltered listing of an empty queue.
  ASSERT_TRUE(db_->DeleteValidator(ctx_, "v1").has_value());
  ASSERT_TRUE(db_->DeleteValidator(ctx_, "v2").has_value());
  EXPECT_EQ(Admin("GET", "/api/v1/admin/validators").Body(), "null\n");
}

}  // namespace
}  // namespace httpapi
