/*
 * Drives the admin configuration routes with tables of requests and compares status, body and
 * content type with what the client must receive. Some tests first bring the store or the engine
 * into a certain state through db_ and o_; all of them then hand a list of steps to Run, which
 * sends them in order against the same fixture. A step therefore sees what the steps before it
 * wrote, and moving, adding or dropping one changes what later ones must expect. A closing GET in
 * a table shows what refused requests left stored, not just what they answered.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/httpapi/testutil.h"

namespace httpapi {
namespace {

using namespace std::chrono_literals;

// GoogleTest builds a new fixture object for each test, so no test depends on another. The tables
// count on two idle validators being there at the start, v1 on port-v1 and v2 on port-v2, neither
// with a heartbeat.
class ConfigRoutesTest : public testing::RouteTest {
 protected:
  // One request and what it must answer: the status and the exact body, or
  // only the body's beginning when `prefix` is set.
  struct Step {
    std::string method;
    std::string target;
    // No value means that Admin is given no body at all, which is not the same as the text "{}".
    // In the tables a bare {} in this place is the empty optional, while "{}" in quotes is an
    // empty JSON object.
    std::optional<std::string> body;
    int status;
    // Compared byte for byte, so key order, spacing and the newline that ends a reply all count.
    std::string reply;
    bool prefix = false;
  };
  // The checks are EXPECT, not ASSERT: after a mismatch the remaining steps still run. When a step
  // that should have written something fails, later mismatches may only be its consequences, so
  // read the first one first.
  void Run(const std::vector<Step>& steps) {
    for (const auto& s : steps) {
      auto w = Admin(s.method, s.target, s.body);
      const std::string label = s.method + " " + s.target + " " + s.body.value_or("<none>");
      EXPECT_EQ(w.Status(), s.status) << label << " -> " << w.Body();
      if (s.prefix) {
        EXPECT_TRUE(w.Body().starts_with(s.reply)) << label << " -> " << w.Body();
      } else {
        EXPECT_EQ(w.Body(), s.reply) << label;
      }
      // Checked for prefix steps and error replies as well, so an error sent as plain text would
      // fail here even with the right status.
      EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json") << label;
    }
  }
  // The error reply of `text`, which holds JSON escapes of its own already:
  // only <, > and & are still to be escaped as every reply escapes them.
  static std::string Err(const std::string& text) {
    std::string out = "{\"error\":\"";
    for (char c : text) {
      if (c == '<') {
        out += "\\u003c";
      } else if (c == '>') {
        out += "\\u003e";
      } else if (c == '&') {
        out += "\\u0026";
      } else {
        out += c;
      }
    }
    return out + "\"}\n";
  }
  static std::string OK() { return "{\"ok\":true}\n"; }
};

// The fixture's two validators have to be deleted before the validator list can be empty. The
// configuration lists must then answer [] and not null, so a client can loop over them without a
// special case; the list under /admin/validators differs and answers null.
TEST_F(ConfigRoutesTest, ListsAreEmptyListsWhenNothingIsStored) {
  Run({
      {"GET", "/api/v1/admin/config/validators", {}, 200,
       R"([{"validator_id":"v1","hostname":"","os_port_id":"port-v1","state":"idle","last_heartbeat_at":null},)"
       R"({"validator_id":"v2","hostname":"","os_port_id":"port-v2","state":"idle","last_heartbeat_at":null}])"
       "\n"},
      {"DELETE", "/api/v1/admin/config/validators/v1", {}, 200, OK()},
      {"DELETE", "/api/v1/admin/config/validators/v2", {}, 200, OK()},
      {"GET", "/api/v1/admin/config/validators", {}, 200, "[]\n"},
      // The queue routes' validator list is the store's record list, null when empty.
      {"GET", "/api/v1/admin/validators", {}, 200, "null\n"},
      {"GET", "/api/v1/admin/config/sites", {}, 200, "[]\n"},
      {"GET", "/api/v1/admin/config/targets", {}, 200, "[]\n"},
      {"GET", "/api/v1/admin/config/check-types", {}, 200, "[]\n"},
  });
}

// A missing body and "{}" both get as far as the validator_id check, whereas a body cut off in the
// middle is a decoding error. Keys match in any letter case, as the v4 row shows. The final list
// sums up the writes: v1 is gone, v3 has the port from its PUT, and v4 has the empty port from its
// "{}" PUT, since the PUT with the number 7 was refused before it changed anything.
TEST_F(ConfigRoutesTest, ValidatorsAreCreatedChangedAndDeleted) {
  Run({
      {"POST", "/api/v1/admin/config/validators", "{}", 400, Err("validator_id must not be empty")},
      {"POST", "/api/v1/admin/config/validators", std::nullopt, 400, Err("validator_id must not be empty")},
      {"POST", "/api/v1/admin/config/validators", "{\"validator_id\":", 400, Err("invalid body: unexpected EOF")},
      {"POST", "/api/v1/admin/config/validators", R"({"validator_id":"v1","os_port_id":"p"})", 409,
       Err(R"(validator \"v1\": conflict)")},
      // The reply is built from the request; an empty port is allowed.
      {"POST", "/api/v1/admin/config/validators", R"({"validator_id":"v3"})", 201,
       R"({"validator_id":"v3","hostname":"","os_port_id":"","state":"idle","last_heartbeat_at":null})"
       "\n"},
      {"POST", "/api/v1/admin/config/validators", R"({"Validator_ID":"v4","OS_Port_ID":"port-v4"})", 201,
       R"({"validator_id":"v4","hostname":"","os_port_id":"port-v4","state":"idle","last_heartbeat_at":null})"
       "\n"},
      {"PUT", "/api/v1/admin/config/validators/v9", R"({"os_port_id":"p"})", 404, Err(R"(validator \"v9\": not found)")},
      {"PUT", "/api/v1/admin/config/validators/v3", R"({"os_port_id":"port-v3"})", 200, OK()},
      // An absent port wipes it.
      {"PUT", "/api/v1/admin/config/validators/v4", "{}", 200, OK()},
      {"PUT", "/api/v1/admin/config/validators/v4", R"({"os_port_id":7})", 400,
       Err("invalid body: json: cannot unmarshal number 7 into field os_port_id of type string")},
      {"DELETE", "/api/v1/admin/config/validators/v9", {}, 404, Err(R"(validator \"v9\": not found)")},
      {"DELETE", "/api/v1/admin/config/validators/v1", {}, 200, OK()},
      {"GET", "/api/v1/admin/config/validators", {}, 200,
       R"([{"validator_id":"v2","hostname":"","os_port_id":"port-v2","state":"idle","last_heartbeat_at":null},)"
       R"({"validator_id":"v3","hostname":"","os_port_id":"port-v3","state":"idle","last_heartbeat_at":null},)"
       R"({"validator_id":"v4","hostname":"","os_port_id":"","state":"idle","last_heartbeat_at":null}])"
       "\n"},
  });
}

// A validator carrying an address keeps its port and its row; one on
// diagnostic cannot be deleted.
TEST_F(ConfigRoutesTest, BusyValidatorsKeepTheirPortAndRow) {
  // Makes v1 the owner of an address. The next line asserts that it really is v1, because the
  // expected messages below name that validator.
  int64_t id = Associated("203.0.113.5");
  ASSERT_EQ(Row(id).OwnerValidatorID, "v1");
  // Puts v2 on diagnostic, so that the two reasons for a busy refusal are met by two different
  // validators in one table.
  ASSERT_TRUE(db_->ClaimDiagnosticAtPort(ctx_, "v2", "", "198.51.100.9", "fip-x", "").has_value());
  // The row id is known only at run time, so the message is put together here; changing the port
  // and deleting the validator must be refused with the same text.
  const std::string owns = R"(validator \"v1\" owns ip_id )" + std::to_string(id) + ": busy";
  Run({
      {"PUT", "/api/v1/admin/config/validators/v1", R"({"os_port_id":"port-new"})", 409, Err(owns)},
      {"DELETE", "/api/v1/admin/config/validators/v1", {}, 409, Err(owns)},
      {"DELETE", "/api/v1/admin/config/validators/v2", {}, 409, Err(R"(validator \"v2\" is on diagnostic: busy)")},
  });
  // A 409 alone would not prove that nothing was written before the refusal, so the stored port,
  // the address held and the state are read back past the routes.
  EXPECT_EQ(Validator("v1").OSPortID, "port-v1");
  EXPECT_EQ(Holder("v1"), "assigned/" + std::to_string(id));
  EXPECT_EQ(Validator("v2").State, "diagnostic");
}

// A validator and a site each get two heartbeats ten seconds apart, and both lists must show the
// later one although the store does not have it yet. v2 and s2 send none and must stay null, so a
// heartbeat noted for one name cannot leak into another's row.
TEST_F(ConfigRoutesTest, ListsShowTheNewerInMemoryHeartbeat) {
  ASSERT_TRUE(db_->UpsertSite(ctx_, 1, "s1").has_value());
  ASSERT_TRUE(db_->UpsertSite(ctx_, 2, "s2").has_value());
  // The first heartbeats are stored; the next ones, within a minute, are only
  // noted in memory.
  ASSERT_TRUE(o_->ValidatorHeartbeat(ctx_, "v1").has_value());
  ASSERT_TRUE(o_->SiteHeartbeat(ctx_, "s1").has_value());
  // Stays below the minute after which a heartbeat would be stored again. The odd microseconds
  // test the time format: 10.123456 s after the start must read 10:00:10.123Z, with three digits
  // of fraction.
  clock_.Advance(10s + 123456us);
  ASSERT_TRUE(o_->ValidatorHeartbeat(ctx_, "v1").has_value());
  ASSERT_TRUE(o_->SiteHeartbeat(ctx_, "s1").has_value());
  // The store must still hold the first heartbeat here. If the second had been written too, the
  // lists could show the right time without looking into memory, and the test would prove nothing.
  ASSERT_EQ(Validator("v1").LastHeartbeatAt, db::testing::TestEpoch());
  Run({
      {"GET", "/api/v1/admin/config/validators", {}, 200,
       R"([{"validator_id":"v1","hostname":"","os_port_id":"port-v1","state":"idle",)"
       R"("last_heartbeat_at":"2024-05-01T10:00:10.123Z"},)"
       R"({"validator_id":"v2","hostname":"","os_port_id":"port-v2","state":"idle","last_heartbeat_at":null}])"
       "\n"},
      {"GET", "/api/v1/admin/config/sites", {}, 200,
       R"([{"index":1,"site_id":"s1","hostname":"","state":"unregistered",)"
       R"("last_heartbeat_at":"2024-05-01T10:00:10.123Z"},)"
       R"({"index":2,"site_id":"s2","hostname":"","state":"unregistered","last_heartbeat_at":null}])"
       "\n"},
  });
}

// Covers what counts as a slot index in the path. Text, a fraction, a leading space (%20) and a
// number too large for 64 bits are no integers; 0 and -1 are integers and fail later, at the range
// check, with another message; "+2" is accepted as 2. A site_id may sit in one slot only, so s1 is
// refused for slot 3 while slot 1 has it.
TEST_F(ConfigRoutesTest, SiteSlotsAndTheirIndex) {
  const std::string index = Err("index must be an integer");
  ASSERT_TRUE(db_->UpsertSite(ctx_, 1, "s1").has_value());
  // Registers s1 with a host name, so that slot 1 differs from a new one. The PUT on slot 1
  // further down must nevertheless answer with an empty hostname and "unregistered".
  ASSERT_TRUE(db_->RegisterSiteProber(ctx_, "s1", "probe-host").has_value());
  Run({
      // The index is read before the body.
      {"PUT", "/api/v1/admin/config/sites/abc", "{not json", 400, index},
      {"PUT", "/api/v1/admin/config/sites/99999999999999999999", R"({"site_id":"x"})", 400, index},
      {"PUT", "/api/v1/admin/config/sites/1.5", R"({"site_id":"x"})", 400, index},
      {"PUT", "/api/v1/admin/config/sites/%202", R"({"site_id":"x"})", 400, index},
      {"PUT", "/api/v1/admin/config/sites/0", R"({"site_id":"x"})", 400,
       Err("site index must be >= 1, got 0: validation failed")},
      {"PUT", "/api/v1/admin/config/sites/-1", R"({"site_id":"x"})", 400,
       Err("site index must be >= 1, got -1: validation failed")},
      {"PUT", "/api/v1/admin/config/sites/3", "{}", 400, Err("site_id must not be empty: validation failed")},
      {"PUT", "/api/v1/admin/config/sites/3", R"({"site_id":"s1"})", 409,
       Err(R"(site_id \"s1\" already assigned to slot 1: conflict)")},
      {"PUT", "/api/v1/admin/config/sites/+2", R"({"site_id":"s2"})", 200,
       R"({"index":2,"site_id":"s2","hostname":"","state":"unregistered","last_heartbeat_at":null})"
       "\n"},
      // Rewriting a registered slot: the reply is built from the request.
      {"PUT", "/api/v1/admin/config/sites/1", R"({"site_id":"s1"})", 200,
       R"({"index":1,"site_id":"s1","hostname":"","state":"unregistered","last_heartbeat_at":null})"
       "\n"},
      {"DELETE", "/api/v1/admin/config/sites/x", {}, 400, index},
      {"DELETE", "/api/v1/admin/config/sites/7", {}, 404, Err("site slot 7: not found")},
      {"DELETE", "/api/v1/admin/config/sites/1", {}, 200, OK()},
      {"GET", "/api/v1/admin/config/sites", {}, 200,
       R"([{"index":2,"site_id":"s2","hostname":"","state":"unregistered","last_heartbeat_at":null}])"
       "\n"},
  });
}

// Follows the link between the two kinds of record. A check type may name only stored target
// groups, and the error names the first unknown one: gX, not gY. A group cannot be deleted while a
// type uses it, so g1 is refused until https is gone. For a type's targets, absent and null both
// come back as null but [] stays []. The check types are written as https, icmp, dns, tcp and
// listed by name.
TEST_F(ConfigRoutesTest, TargetGroupsAndCheckTypes) {
  Run({
      {"PUT", "/api/v1/admin/config/targets/g1", "{}", 400,
       Err(R"(target group \"g1\" must have at least one target: validation failed)")},
      {"PUT", "/api/v1/admin/config/targets/g1", R"({"targets":[]})", 400,
       Err(R"(target group \"g1\" must have at least one target: validation failed)")},
      {"PUT", "/api/v1/admin/config/targets/g1", R"({"targets":["https://a.example/","b.example"]})", 200,
       R"({"name":"g1","targets":["https://a.example/","b.example"]})"
       "\n"},
      {"PUT", "/api/v1/admin/config/targets/g%202", R"({"targets":["c"]})", 200,
       R"({"name":"g 2","targets":["c"]})"
       "\n"},
      // An absent flag disables the type; the echo holds the path name.
      {"PUT", "/api/v1/admin/config/check-types/https", R"({"targets":["g1"]})", 200,
       R"({"name":"https","enabled":false,"targets":["g1"]})"
       "\n"},
      {"PUT", "/api/v1/admin/config/check-types/icmp", R"({"enabled":true})", 200,
       R"({"name":"icmp","enabled":true,"targets":null})"
       "\n"},
      {"PUT", "/api/v1/admin/config/check-types/dns", R"({"enabled":true,"targets":null})", 200,
       R"({"name":"dns","enabled":true,"targets":null})"
       "\n"},
      {"PUT", "/api/v1/admin/config/check-types/tcp", R"({"enabled":true,"targets":[]})", 200,
       R"({"name":"tcp","enabled":true,"targets":[]})"
       "\n"},
      {"PUT", "/api/v1/admin/config/check-types/bad", R"({"targets":["g1","gX","gY"]})", 400,
       Err(R"(check type \"bad\" references unknown target group \"gX\": validation failed)")},
      {"GET", "/api/v1/admin/config/check-types", {}, 200,
       R"([{"name":"dns","enabled":true,"targets":null},{"name":"https","enabled":false,"targets":["g1"]},)"
       R"({"name":"icmp","enabled":true,"targets":null},{"name":"tcp","enabled":true,"targets":[]}])"
       "\n"},
      {"DELETE", "/api/v1/admin/config/targets/g1", {}, 409,
       Err(R"(target group \"g1\" is used by check type \"https\": in use)")},
      {"DELETE", "/api/v1/admin/config/check-types/nope", {}, 404, Err(R"(check type \"nope\": not found)")},
      {"DELETE", "/api/v1/admin/config/check-types/https", {}, 200, OK()},
      {"DELETE", "/api/v1/admin/config/targets/g1", {}, 200, OK()},
      {"DELETE", "/api/v1/admin/config/targets/g1", {}, 404, Err(R"(target group \"g1\": not found)")},
      {"GET", "/api/v1/admin/config/targets", {}, 200,
       R"([{"name":"g 2","targets":["c"]}])"
       "\n"},
  });
}

// The three values are not written as one unit, and the order of the steps shows it. With 2, 0, 7
// written and then reset to 0, 0, 7, a PUT of settle 5 and retention -1 is refused, yet the next
// GET gives 5, 0, 7: the first write stayed. The attempts range is different, as it is checked
// before anything is written. The settle limit is strict: 120 + 60 equals 180 and is refused.
TEST_F(ConfigRoutesTest, OrchestratorSettingsAreCheckedThenWrittenOneByOne) {
  const std::string path = "/api/v1/admin/config/orchestrator";
  // Arguments in the order of the reply's keys: settle seconds, retention cycles, attempts.
  // settings(5, 3, 7) is the reply after the first PUT, and the PUT and GET replies share this
  // form.
  auto settings = [](int settle, int keep, int attempts) {
    return "{\"fip_settle_seconds\":" + std::to_string(settle) + ",\"history_retention_cycles\":" +
           std::to_string(keep) + ",\"self_check_max_attempts\":" + std::to_string(attempts) + "}\n";
  };
  const std::string range = Err("self_check_max_attempts must be in 1..50");
  Run({
      {"GET", path, {}, 200, settings(0, 0, 5)},
      {"PUT", path, R"({"fip_settle_seconds":5,"history_retention_cycles":3,"self_check_max_attempts":7})", 200,
       settings(5, 3, 7)},
      // The range check comes before any write.
      {"PUT", path, R"({"self_check_max_attempts":51})", 400, range},
      {"PUT", path, R"({"self_check_max_attempts":0,"fip_settle_seconds":1})", 400, range},
      {"GET", path, {}, 200, settings(5, 3, 7)},
      // Absent delays are written as 0; absent attempts stay.
      {"PUT", path, "{}", 200, settings(0, 0, 7)},
      {"PUT", path, R"({"fip_settle_seconds":2,"self_check_max_attempts":null})", 200, settings(2, 0, 7)},
      {"PUT", path, std::nullopt, 200, settings(0, 0, 7)},
      // A later write's refusal leaves the earlier one stored.
      {"PUT", path, R"({"fip_settle_seconds":5,"history_retention_cycles":-1})", 400,
       Err("history_retention_cycles must be >= 0: validation failed")},
      {"GET", path, {}, 200, settings(5, 0, 7)},
      {"PUT", path, R"({"fip_settle_seconds":-1})", 400, Err("fip_settle_seconds must be >= 0: validation failed")},
      {"PUT", path, R"({"fip_settle_seconds":120})", 400,
       Err("fip_settle_seconds (120) + self_check_timeout_seconds (60) must be < lease_ttl_seconds (180): "
           "validation failed")},
      // A sum past the int64 range is refused alike, never wrapped.
      {"PUT", path, R"({"fip_settle_seconds":9223372036854775807})", 400,
       Err("fip_settle_seconds (9223372036854775807) + self_check_timeout_seconds (60) must be < "
           "lease_ttl_seconds (180): validation failed")},
      {"PUT", path, R"({"fip_settle_seconds":"5"})", 400,
       Err("invalid body: json: cannot unmarshal string into field fip_settle_seconds of type int64")},
      {"GET", path, {}, 200, settings(5, 0, 7)},
  });
}

// For tls_checks an absent key, null and [] mean three things: keep the stored list, store null,
// store an empty list. Ports and icmp have no such "keep" form; leaving icmp out writes false. The
// refused requests differ from the stored value in ports, flag or list, so the last GET would show
// if any part of them had been written.
TEST_F(ConfigRoutesTest, InboundChecksKeepTheThreeFormsOfTheTLSList) {
  const std::string path = "/api/v1/admin/config/inbound-checks";
  const std::string with13 = R"({"ports":[22,443],"icmp":true,"tls_checks":[{"port":443,"version":"1.3"}]})"
                             "\n";
  // The state after a PUT of port 80 alone: the TLS entry survives from the first PUT, while icmp
  // falls back from true to false. It is written once more before the refusals, which makes it the
  // value that the last GET compares with.
  const std::string kept = R"({"ports":[80],"icmp":false,"tls_checks":[{"port":443,"version":"1.3"}]})"
                           "\n";
  const std::string none = R"({"ports":[80],"icmp":false,"tls_checks":null})"
                           "\n";
  // Only the beginning is compared for "invalid tls_checks: ", as the decoder's own words follow.
  // A null inside the list counts as an entry with port 0, hence the message about port 0, and an
  // empty version is refused like a missing one.
  Run({
      {"GET", path, {}, 200, R"({"ports":[],"icmp":false,"tls_checks":null})"
                             "\n"},
      {"PUT", path, R"({"ports":[22,443],"icmp":true,"tls_checks":[{"port":443,"version":"1.3"}]})", 200, with13},
      // No key: the list stays; ports and flag are always written.
      {"PUT", path, R"({"ports":[80]})", 200, kept},
      {"GET", path, {}, 200, kept},
      {"PUT", path, R"({"ports":[80],"tls_checks":null})", 200, none},
      {"GET", path, {}, 200, none},
      // Keys match in any letter case.
      {"PUT", path, R"({"TLS_Checks":[],"Ports":[443]})", 200, R"({"ports":[443],"icmp":false,"tls_checks":[]})"
                                                              "\n"},
      {"PUT", path, R"({"ports":[80],"tls_checks":[{"port":443,"version":"1.3"}]})", 200, kept},
      // Refusals change nothing of the request.
      {"PUT", path, R"({"ports":[22],"tls_checks":"x"})", 400, "{\"error\":\"invalid tls_checks: ", true},
      {"PUT", path, R"({"ports":[22],"tls_checks":[{"port":"443"}]})", 400, "{\"error\":\"invalid tls_checks: ", true},
      {"PUT", path, R"({"ports":[8443],"tls_checks":[{"port":443}]})", 400,
       Err("TLS port 443 requires version 1.2 or 1.3: validation failed")},
      {"PUT", path, R"({"ports":[8443],"tls_checks":[{"port":443,"version":""}]})", 400,
       Err("TLS port 443 requires version 1.2 or 1.3: validation failed")},
      {"PUT", path, R"({"ports":[8443],"tls_checks":[null]})", 400,
       Err("TLS port 0 is outside 1..65535: validation failed")},
      {"PUT", path, R"({"ports":[0]})", 400, Err("port 0 out of range 1..65535: validation failed")},
      {"PUT", path, R"({"ports":[65536],"icmp":true})", 400, Err("port 65536 out of range 1..65535: validation failed")},
      {"PUT", path, R"({"ports":[22,22],"tls_checks":null})", 400, Err("duplicate port 22: validation failed")},
      {"PUT", path, R"({"ports":"22"})", 400,
       Err("invalid body: json: cannot unmarshal string into field ports of type []int64")},
      {"GET", path, {}, 200, kept},
  });
}

}  // namespace
}  // namespace httpapi
