/*
 * Checks how a request body becomes a record: which bodies count as absent, cut short, malformed
 * or too deep, how keys find their fields, and the exact text of each type error. Most cases go
 * through readInto, which builds a request in memory and hands it to readJSON with a sampleRequest
 * whose fields cover the kinds of value in use. The last test sends the same call through a real
 * server and client, where the client's framing decides whether a length is declared. The texts
 * matter because the routes pass them on to the client after "invalid body: ".
 */
#include "internal/httpapi/body.h"

#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/httpapi/reply.h"
#include "internal/platform/net_errors.h"
#include "internal/platform/serving_testutil.h"

namespace httpapi {
namespace {

// A record inside a record, there to test decoding of nested lists and the path an error gives,
// such as groups[0].name.
struct targetGroup {
  std::string Name;
  std::vector<std::string> Targets;
  // Self is deduced, so the one list of fields serves a const record as well as one being filled.
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("name", self.Name);
    f.Bind("targets", self.Targets);
  }
};

// One field of each kind the decoder is tested on. ID and Count start at "unset" and -1, values
// that an empty string or a zero in a body could not produce, so a test can tell a field left
// alone from one that was decoded.
struct sampleRequest {
  std::string ID = "unset";
  bool Force = false;
  int64_t Count = -1;
  // Narrower than a JSON number, so that 70000 and -1 must be refused and not wrapped.
  uint16_t Port = 0;
  double Ratio = 0;
  // Optional around the list, so that null, which clears it, differs from [], which sets an empty
  // one.
  std::optional<std::vector<std::string>> IPs;
  std::vector<targetGroup> Groups;
  std::map<std::string, int> Weights;
  std::optional<int64_t> Limit;
  // Takes a value of any shape as it is, which lets the nesting test build deep bodies that still
  // decode.
  nlohmann::ordered_json Extra;

  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    f.Bind("id", self.ID);
    f.Bind("force", self.Force);
    f.Bind("count", self.Count);
    f.Bind("port", self.Port);
    f.Bind("ratio", self.Ratio);
    f.Bind("ips", self.IPs);
    f.Bind("groups", self.Groups);
    f.Bind("weights", self.Weights);
    f.Bind("limit", self.Limit);
    f.Bind("extra", self.Extra);
  }
};

// With chunked set the request has no declared length, so readJSON cannot take its early exit for
// a length of 0 and has to read the body even when it is empty.
platform::Status readInto(const std::string& body, sampleRequest& out, bool chunked = false) {
  platform::Request r("POST", "/");
  if (chunked) {
    r.SetChunkedBody(body);
  } else {
    r.SetBody(body);
  }
  return readJSON(r, out);
}

// Two forms of the same case: a request that never had a body, and one whose body is declared with
// length 0.
TEST(ReadJSONTest, NoBodyLeavesTheTargetAlone) {
  sampleRequest s;
  platform::Request none("POST", "/");
  ASSERT_TRUE(readJSON(none, s).has_value());
  platform::Request zero("POST", "/");
  zero.SetBody("");
  ASSERT_TRUE(readJSON(zero, s).has_value());
  EXPECT_FALSE(zero.BodyRead());  // not even looked at
  EXPECT_EQ(s.ID, "unset");
  EXPECT_EQ(s.Count, -1);
}

// Each failure must fall on the right side of one line: the input ended too soon, or a byte in it
// was wrong. The first kind has fixed texts and error kinds, the second the parser's own message.
TEST(ReadJSONTest, BodiesThatDoNotDecode) {
  struct Case {
    std::string name, body;
    bool chunked;
    std::string error;  // exact text; empty: any parser message
    const platform::ErrorKind* kind;
  };
  // "tru" ends while the literal is still being matched, so the parser stops past the last byte
  // and it counts as cut short. In {"a":x the bad byte is the sixth of six: the parser stops on
  // it, not past it, so that one stays a syntax error although nothing follows.
  const std::vector<Case> cases = {
      // Announced without a length, then empty: the reader's end of input.
      {"chunked empty", "", true, "EOF", &platform::ErrEOF},
      {"white space only", " \r\n\t", false, "EOF", &platform::ErrEOF},
      {"cut short", "{\"id\": \"a", false, "unexpected EOF", &platform::ErrUnexpectedEOF},
      {"cut after a key", "{\"id\"", true, "unexpected EOF", &platform::ErrUnexpectedEOF},
      {"open array", "[1,", false, "unexpected EOF", &platform::ErrUnexpectedEOF},
      {"open string", "\"abc", false, "unexpected EOF", &platform::ErrUnexpectedEOF},
      {"part of a literal", "tru", false, "unexpected EOF", &platform::ErrUnexpectedEOF},
      {"not JSON", "id=1", false, "", nullptr},
      {"bare word", "nope", false, "", nullptr},
      {"bad last byte", "{\"a\":x", false, "", nullptr},
      {"bad byte then more", "{\"a\":x}", true, "", nullptr},
  };
  for (const auto& c : cases) {
    sampleRequest s;
    auto st = readInto(c.body, s, c.chunked);
    ASSERT_FALSE(st.has_value()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().text(), c.error) << c.name;
    }
    if (c.kind) {
      EXPECT_TRUE(platform::Is(st.error(), *c.kind)) << c.name;
    }
    if (c.error.empty()) {
      // A syntax error, not the end of the input.
      EXPECT_FALSE(platform::Is(st.error(), platform::ErrEOF) || platform::Is(st.error(), platform::ErrUnexpectedEOF))
          << c.name << ": " << st.error().text();
    }
    // The parser library puts its exception name and number in brackets before the message.
    // readJSONValue cuts that off, and it must not reach a client.
    EXPECT_EQ(st.error().text().find("[json.exception"), std::string::npos) << st.error().text();
    EXPECT_FALSE(st.error().text().empty()) << c.name;
  }
}

TEST(ReadJSONTest, NestingIsBoundedBeforeDecoding) {
  // Writes the opening text depth times and then the closing text as often, so nested(2, "[", "]")
  // gives [[]].
  auto nested = [](int depth, std::string_view open, std::string_view close) {
    std::string out;
    for (int i = 0; i < depth; i++) out += open;
    for (int i = 0; i < depth; i++) out += close;
    return out;
  };
  const std::string tooDeep = "json: nesting deeper than 64 levels";
  struct Case {
    std::string name, body, error;  // error empty: decodes
  };
  // The outer object is a level of its own: 63 arrays inside it make 64 and pass, 64 make 65 and
  // fail. The string case holds an escaped quote followed by a bracket; a scan that took \" for
  // the end of the string would start counting too early. In the last case the depth is back at 0
  // after {}, so the brackets behind it are not counted.
  const std::vector<Case> cases = {
      {"64 levels", R"({"extra":)" + nested(63, "[", "]") + "}", ""},
      {"65 levels", R"({"extra":)" + nested(64, "[", "]") + "}", tooDeep},
      {"objects count too", R"({"extra":)" + nested(64, R"({"a":)", "}") + "}", tooDeep},
      // 200 KB of open arrays: refused, not parsed, never closed.
      {"200 KB of open arrays", R"({"extra":)" + std::string(200'000, '['), tooDeep},
      {"brackets inside strings", R"({"id":")" + std::string(100, '[') + R"(\"]"})", ""},
      {"deep after the first value", "{}" + std::string(100, '['), ""},
  };
  for (const auto& c : cases) {
    sampleRequest s;
    auto st = readInto(c.body, s);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().text(), c.error) << c.name;
    }
  }
}

// Two fields whose names fold to the same key.
struct twoFields {
  std::string Lower, Upper;
  template <typename Self, typename F>
  static void bindFields(Self& self, F& f) {
    // The order of these two lines matters: a key that is equal to neither name but folds to both
    // goes to the field bound first.
    f.Bind("name", self.Lower);
    f.Bind("NAME", self.Upper);
  }
};

TEST(ReadJSONTest, KeysMatchFieldsAndTheFirstValueIsAllThatIsRead) {
  sampleRequest s;
  // Names and keys differ in case on purpose, an unknown key is skipped with all it holds, and the
  // text after the closing brace is not JSON, which would fail if it were parsed.
  auto st = readInto(
      R"({"ID":"a","Id":"b","unknown":{"deep":[1]},"FORCE":true,"count":42,"port":443,"ratio":1,)"
      R"("ips":["10.0.0.1"],"groups":[{"name":"g","TARGETS":["x","y"]}],"weights":{"b":2,"a":1},)"
      R"("limit":null,"extra":{"k":[1,"2"]}} trailing {garbage)",
      s);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(s.ID, "b");  // both keys fold to "id"; the later one counts
  EXPECT_TRUE(s.Force);
  EXPECT_EQ(s.Count, 42);
  EXPECT_EQ(s.Port, 443);
  // The body has the integer 1, which a floating-point field accepts. The reverse, 1.5 into an
  // integer, is an error.
  EXPECT_EQ(s.Ratio, 1.0);
  ASSERT_TRUE(s.IPs.has_value());
  EXPECT_EQ(*s.IPs, std::vector<std::string>{"10.0.0.1"});
  ASSERT_EQ(s.Groups.size(), 1u);
  EXPECT_EQ(s.Groups[0].Name, "g");
  EXPECT_EQ(s.Groups[0].Targets, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(s.Weights, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  EXPECT_FALSE(s.Limit.has_value());
  EXPECT_EQ(s.Extra.dump(), R"({"k":[1,"2"]})");

  // An exact match wins over a field that only folds to the key.
  twoFields t;
  platform::Request r("POST", "/");
  // Keys are taken in the order sent: NAME sets Upper to "u", name sets Lower to "l", and Name,
  // which matches neither exactly, then overwrites Lower with "folded".
  r.SetBody(R"({"NAME":"u","name":"l","Name":"folded"})");
  ASSERT_TRUE(readJSON(r, t).has_value());
  EXPECT_EQ(t.Upper, "u");
  EXPECT_EQ(t.Lower, "folded");  // no exact field: the first field that folds
}

TEST(ReadJSONTest, NullAndAbsentKeysAreTellable) {
  sampleRequest s;
  // The fields are filled beforehand so that each can show whether null clears it, as with the
  // optional ones, or leaves it as it was, as with the plain number.
  s.IPs = std::vector<std::string>{"old"};
  s.Weights = {{"keep", 1}};
  s.Count = 5;
  s.Limit = 3;
  ASSERT_TRUE(readInto(R"({"ips":null,"count":null,"limit":null,"weights":{"new":2}})", s).has_value());
  EXPECT_FALSE(s.IPs.has_value());
  EXPECT_EQ(s.Count, 5);  // null leaves a number alone
  EXPECT_FALSE(s.Limit.has_value());
  EXPECT_EQ(s.Weights, (std::map<std::string, int>{{"keep", 1}, {"new", 2}}));  // maps merge

  sampleRequest e;
  ASSERT_TRUE(readInto(R"({"ips":[]})", e).has_value());
  ASSERT_TRUE(e.IPs.has_value());
  EXPECT_TRUE(e.IPs->empty());

  sampleRequest n;
  // A null in place of the whole object is accepted like a null number: no field changes and no
  // error comes back.
  ASSERT_TRUE(readInto("null", n).has_value());
  EXPECT_EQ(n.ID, "unset");
}

TEST(ReadJSONTest, ValuesOfTheWrongTypeNameTheirField) {
  struct Case {
    std::string body, error;
  };
  // The text shows the number as parsed, not as typed: 1e2 is read as floating point, prints as
  // 100.0 and is refused for an integer although its value is whole. 9223372036854775808 is one
  // more than the largest int64. Errors inside lists and maps give the full path, ips[1] or
  // weights.a.
  const std::vector<Case> cases = {
      {R"({"id":5})", "json: cannot unmarshal number 5 into field id of type string"},
      {R"({"force":"yes"})", "json: cannot unmarshal string into field force of type bool"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into field count of type int64"},
      {R"({"count":1e2})", "json: cannot unmarshal number 100.0 into field count of type int64"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field count of type int64"},
      {R"({"port":70000})", "json: cannot unmarshal number 70000 into field port of type uint16"},
      {R"({"port":-1})", "json: cannot unmarshal number -1 into field port of type uint16"},
      {R"({"ratio":"1"})", "json: cannot unmarshal string into field ratio of type float64"},
      {R"({"ips":"10.0.0.1"})", "json: cannot unmarshal string into field ips of type []string"},
      {R"({"ips":["a",7]})", "json: cannot unmarshal number 7 into field ips[1] of type string"},
      {R"({"groups":[{"name":1}]})", "json: cannot unmarshal number 1 into field groups[0].name of type string"},
      {R"({"weights":{"a":"x"}})", "json: cannot unmarshal string into field weights.a of type int32"},
      {R"({"weights":[1]})", "json: cannot unmarshal array into field weights of type map[string]int32"},
      {R"([1,2])", "json: cannot unmarshal array into value of type object"},
      {R"("text")", "json: cannot unmarshal string into value of type object"},
      // The first error is returned; the fields after it are still decoded.
      {R"({"id":1,"force":"x","count":7})", "json: cannot unmarshal number 1 into field id of type string"},
  };
  for (const auto& c : cases) {
    sampleRequest s;
    auto st = readInto(c.body, s);
    ASSERT_FALSE(st.has_value()) << c.body;
    EXPECT_EQ(st.error().text(), c.error) << c.body;
  }
  // The loop above looks at the error alone. This reads its last body again to see the record:
  // count was set to 7 although id and force before it had failed.
  sampleRequest s;
  (void)readInto(R"({"id":1,"force":"x","count":7})", s);
  EXPECT_EQ(s.Count, 7);
}

// Over a real connection, a chunked upload of nothing reaches the reader as a
// body without a declared length and fails with its end-of-input error,
// while a declared length of 0 leaves the record as it was.
TEST(ReadJSONTest, ChunkedEmptyBodyOverTheServer) {
  // Answers as the routes do: 400 with the decoder's text on a failure, otherwise the decoded id,
  // so that "unset" in a reply means the record was not touched.
  platform::HTTPServer server([](platform::ResponseWriter& w, platform::Request& r) {
    sampleRequest s;
    auto st = readJSON(r, s);
    if (!st) {
      writeError(w, 400, "invalid body: " + st.error().text());
      return;
    }
    writeJSON(w, 200, nlohmann::ordered_json{{"id", s.ID}});
  });
  // Port 0 lets the system choose a free port, which the client then asks the server for.
  ASSERT_TRUE(server.Listen("127.0.0.1:0").has_value());
  platform::Serving serving(server, "the body test's server");
  httplib::Client c("127.0.0.1", server.Port());
  c.set_read_timeout(10, 0);

  // A content provider given without a length makes the client send the body in chunks. It ends at
  // once without writing, so nothing but the end marker goes out.
  auto chunked = c.Post(
      "/x", [](size_t, httplib::DataSink& sink) {
        sink.done();
        return true;
      },
      "application/json");
  ASSERT_TRUE(chunked) << httplib::to_string(chunked.error());
  EXPECT_EQ(chunked->status, 400);
  EXPECT_EQ(chunked->body, "{\"error\":\"invalid body: EOF\"}\n");

  // An empty string is sent with a declared length of 0, so the same empty body succeeds here
  // where the chunked one failed.
  auto empty = c.Post("/x", "", "application/json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, "{\"id\":\"unset\"}\n");

  auto full = c.Post("/x", R"({"id":"z"})", "application/json");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->body, "{\"id\":\"z\"}\n");
}

}  // namespace
}  // namespace httpapi
