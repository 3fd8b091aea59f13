/*
 * Checks the reply helpers by their outcome: a test writes into a fresh ResponseWriter, or parses
 * a query, and compares the status, header and exact body text or the parsed fields. The expected
 * bodies are whole strings, so a change in escaping, key order, spacing or the closing newline
 * fails here. The mapping of store failures and the paging rules run as tables, where a new case
 * is one more row.
 */
#include "internal/httpapi/reply.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/db/db.h"

namespace httpapi {
namespace {

TEST(WriteJSONTest, ContentTypeStatusEscapesAndNewline) {
  platform::ResponseWriter w;
  // Two values are there beforehand, so the check below shows that the reply replaces both and
  // doesn't just add or change one.
  w.Header().Set("Content-Type", "text/html");
  w.Header().Add("Content-Type", "text/plain");
  nlohmann::ordered_json v;
  // The keys go in out of alphabetical order, so sorting would show in the body.
  v["zeta"] = "<b>&</b>";
  v["alpha"] = nlohmann::ordered_json::array({1, 2});
  v["mid"] = nullptr;
  writeJSON(w, 202, v);
  EXPECT_EQ(w.Status(), 202);
  EXPECT_EQ(w.SentHeader().Values("Content-Type"), std::vector<std::string>{"application/json"});
  // Record fields keep their order.
  EXPECT_EQ(w.Body(), "{\"zeta\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\",\"alpha\":[1,2],\"mid\":null}\n");

  // Key/value maps come out sorted.
  platform::ResponseWriter m;
  writeJSON(m, 200, nlohmann::json{{"b", 1}, {"a", 2}});
  EXPECT_EQ(m.Body(), "{\"a\":2,\"b\":1}\n");
}

TEST(WriteJSONTest, SharedReplyRecords) {
  platform::ResponseWriter ok;
  writeJSON(ok, 200, okResponse{});
  EXPECT_EQ(ok.Body(), "{\"ok\":true}\n");

  platform::ResponseWriter err;
  // The quotes in the message must come out escaped for the body to stay valid JSON.
  writeError(err, 409, "ip \"10.0.0.1\": in use");
  EXPECT_EQ(err.Status(), 409);
  EXPECT_EQ(err.Body(), "{\"error\":\"ip \\\"10.0.0.1\\\": in use\"}\n");

  platform::ResponseWriter many;
  writeTooManyAddresses(many);
  EXPECT_EQ(many.Status(), 400);
  EXPECT_EQ(many.Body(), "{\"error\":\"too many addresses (max 10000)\"}\n");
}

TEST(WriteDBErrorTest, KindsMapToStatusesThroughWrapping) {
  struct Case {
    const platform::ErrorKind* kind;  // null: a plain error
    int status;
  };
  const std::vector<Case> cases = {
      {&db::ErrNotFound, 404},    {&db::ErrConflict, 409},     {&db::ErrBusy, 409},
      {&db::ErrInUse, 409},       {&db::ErrInvalidState, 409}, {&db::ErrValidation, 400},
      {&db::ErrClosed, 500},      {nullptr, 500},
      // The file's own failures are no refusal of the request: the store
      // could not do it.
      {&db::ErrDiskFull, 500},    {&db::ErrLocked, 500},       {&db::ErrReadOnly, 500},
      {&db::ErrCorrupt, 500},     {&db::ErrIO, 500},
  };
  for (const auto& c : cases) {
    // A null kind makes an error that has text but no db kind, and so falls through to 500.
    platform::Error base = c.kind ? platform::Error(*c.kind) : platform::Error("disk I/O error");
    // Wrapped twice, so the kind must be found two levels down, and the text reads from the
    // outermost wrap inwards.
    platform::Error err = platform::Wrap("delete ip 7", platform::Wrap("begin tx", base));
    platform::ResponseWriter w;
    writeDBError(w, err);
    EXPECT_EQ(w.Status(), c.status) << err.text();
    // base.text() goes in unescaped, which holds while no kind's text has a quote, a backslash, <,
    // > or &.
    EXPECT_EQ(w.Body(), "{\"error\":\"delete ip 7: begin tx: " + base.text() + "\"}\n");
  }

  // A kind with its own text, under a quoted address.
  platform::ResponseWriter nf;
  writeDBError(nf, platform::Wrapf(platform::Error(db::ErrNotFound), "ip {}", "\"10.0.0.9\""));
  EXPECT_EQ(nf.Status(), 404);
  EXPECT_EQ(nf.Body(), "{\"error\":\"ip \\\"10.0.0.9\\\": not found\"}\n");

  // The first kind of the table wins when a failure carries two.
  platform::ResponseWriter both;
  // ErrConflict lies below both a cause link and a wrap and must still be found.
  writeDBError(both, platform::Error::WithCause("validation failed",
                                                platform::Wrap("x", platform::Error(db::ErrConflict))));
  EXPECT_EQ(both.Status(), 409);
}

TEST(ParsePagingTest, LimitAndOffset) {
  struct Case {
    std::string query;
    std::string error;  // empty: accepted
    int64_t limit = 0, offset = 0;
    bool paged = false;
  };
  const std::string kLimit = "limit must be an integer in 1..1000";
  const std::vector<Case> cases = {
      {"", ""},
      {"limit=&offset=", ""},
      {"limit=10", "", 10, 0, true},
      {"limit=1000", "", 1000, 0, true},
      {"limit=1", "", 1, 0, true},
      {"limit=10&offset=0", "", 10, 0, true},
      {"limit=10&offset=25", "", 10, 25, true},
      {"limit=%2B10", "", 10, 0, true},  // a sign is part of a decimal integer
      {"limit=+10", kLimit},             // while '+' in a query is a blank
      {"limit=10&limit=abc", "", 10, 0, true},  // the first value counts
      {"limit=0", kLimit},
      {"limit=1001", kLimit},
      {"limit=x", kLimit},
      {"limit=-1", kLimit},
      {"limit=1.5", kLimit},
      {"limit=%2010", kLimit},
      {"limit=99999999999999999999", kLimit},
      {"offset=5", "offset requires limit"},
      {"offset=-1", "offset requires limit"},
      {"limit=10&offset=-1", "offset must be an integer >= 0"},
      {"limit=10&offset=x", "offset must be an integer >= 0"},
      {"limit=0&offset=x", kLimit},  // the limit is checked first
  };
  for (const auto& c : cases) {
    // ParseQuery decodes first: %2B reaches parsePaging as a plus sign and %20 as a blank.
    auto got = parsePaging(platform::ParseQuery(c.query));
    if (!c.error.empty()) {
      // ASSERT ends the test on failure, as error() may be read only when there is no value.
      ASSERT_FALSE(got.has_value()) << c.query;
      EXPECT_EQ(got.error().text(), c.error) << c.query;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.query << ": " << got.error().text();
    EXPECT_EQ(got->Limit, c.limit) << c.query;
    EXPECT_EQ(got->Offset, c.offset) << c.query;
    EXPECT_EQ(got->Paged, c.paged) << c.query;
  }
}

}  // namespace
}  // namespace httpapi
