/*
 * Feeds literal HTTP requests to RequestReader and checks the state it ends in, the error status,
 * the decoded body and the bytes it leaves for the next request. The shared `feed` plays the part
 * of the server's loop: it grows a buffer until FeedHead stops asking for more, drops the consumed
 * head, then drives StartBody and FeedBody. The body and fault tables run each case once per piece
 * size, so a result that depends on how the bytes were split fails one of the two runs. The tests
 * that look only at a head call FeedHead themselves.
 */
#include "internal/platform/http_wire.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::httpwire {
namespace {

// Bytes arrive as the network delivers them: in one piece, or a byte at a
// time. Both must give the same result.
const std::vector<size_t> kPieces = {1 << 20, 1};

// What one run of `feed` leaves behind. `body` and `rest` are filled only when the run ends in
// kDone, so a case that ends in kNeedMore or kError expects both empty, even if some chunk data
// was already decoded.
struct Outcome {
  RequestReader::State state = RequestReader::State::kNeedMore;
  int status = 0;
  std::string body, rest;
};

// Feeds `request` in pieces of `piece` bytes: the head through FeedHead on
// the growing buffer, then the body with the cap `max_body`.
Outcome feed(const std::string& request, size_t piece, uint64_t max_body = 1 << 20) {
  RequestReader r;
  Outcome out;
  std::string buf;
  size_t i = 0;
  // FeedHead wants the whole buffer on each call, so pieces are appended and never replaced. After
  // the loop `i` is the index of the first byte not yet fed, and with the large piece it lies far
  // past the end of the request.
  for (; i < request.size() && out.state == RequestReader::State::kNeedMore; i += piece) {
    buf += request.substr(i, piece);
    out.state = r.FeedHead(buf);
  }
  if (out.state == RequestReader::State::kError) {
    out.status = r.ErrorStatus();
    return out;
  }
  // The request ran out inside its head, so there is nothing to consume and the state stays
  // kNeedMore.
  if (out.state != RequestReader::State::kDone) return out;
  // The buffer may hold bytes beyond the head, up to the whole request with the large piece. What
  // stays after the erase is the start of the body or of the next request.
  buf.erase(0, r.Consumed());
  // A head without a body ends the run here, and FeedBody is not called.
  if (!r.Head().chunked && r.Head().content_length == 0) {
    // The clamp is needed because `i` can exceed the size, and substr throws when its start is
    // past the end.
    out.rest = buf + request.substr(std::min(i, request.size()));
    return out;
  }
  r.StartBody(max_body);
  out.state = RequestReader::State::kNeedMore;
  std::string pending = buf;
  // FeedBody runs before more input is added, because the body may have arrived together with the
  // head. With one-byte pieces the first call gets an empty view, since the head ends exactly on
  // the last byte fed.
  for (;;) {
    size_t used = 0;
    out.state = r.FeedBody(pending, &used);
    // FeedBody may leave bytes it cannot use yet. They stay in front of `pending` and are offered
    // again with the next piece.
    pending.erase(0, used);
    // Running out of input ends the loop with kNeedMore, which is how an unfinished body is
    // reported.
    if (out.state != RequestReader::State::kNeedMore || i >= request.size()) break;
    pending += request.substr(i, piece);
    i += piece;
  }
  if (out.state == RequestReader::State::kError) out.status = r.ErrorStatus();
  if (out.state == RequestReader::State::kDone) {
    out.body = r.TakeBody();
    // What follows the body is in two places: bytes already handed over but not used, and bytes
    // never fed.
    out.rest = pending + request.substr(std::min(i, request.size()));
  }
  return out;
}

TEST(RequestReaderTest, TheSameHeadWhateverThePieces) {
  // The leading empty line counts towards Consumed(), or the offset check below would miss the
  // start of BODY. The POST declares no length, so BODY is not part of this request.
  const std::string request = "\r\nPOST /a?b=1 HTTP/1.0\r\nHost: t\r\nX-Two:  a b \r\nx-two: c\r\n\r\nBODY";
  for (size_t piece : kPieces) {
    RequestReader r;
    std::string buf;
    auto state = RequestReader::State::kNeedMore;
    for (size_t i = 0; i < request.size() && state == RequestReader::State::kNeedMore; i += piece) {
      buf += request.substr(i, piece);
      state = r.FeedHead(buf);
    }
    // An assertion that ends the test, because Head() and Consumed() mean something only after
    // kDone.
    ASSERT_EQ(state, RequestReader::State::kDone) << piece;
    EXPECT_EQ(r.Head().method, "POST");
    EXPECT_EQ(r.Head().target, "/a?b=1");
    EXPECT_EQ(r.Head().minor, 0);
    // One lookup returns both fields although their names differ in case, in the order sent and
    // with the outer blanks gone.
    EXPECT_EQ(r.Head().headers.Values("X-Two"), (std::vector<std::string>{"a b", "c"}));
    EXPECT_EQ(request.substr(r.Consumed()), "BODY") << piece;
  }
}

TEST(RequestReaderTest, BodiesWhateverThePieces) {
  const std::string chunked = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, request;
    RequestReader::State state;
    int status;
    std::string body, rest;
  };
  using S = RequestReader::State;
  // The cap is 16 decoded bytes. The chunks of 3 and 10 (size line "A") give 13 and pass, while 8
  // and 9 give 17 and fail with 413. The length case has exactly five bytes, a lone LF and a lone
  // CR among them, to show that line-ending rules do not reach into body data. The endless size
  // line is far longer than kMaxChunkLine and has no line ending, so it has to be refused without
  // waiting for one.
  const std::vector<Case> cases = {
      {"length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\na\nb\rcNEXT", S::kDone, 0, "a\nb\rc", "NEXT"},
      {"chunks, extension, trailer", chunked + "3;x=y\r\nabc\r\nA\r\n01234\n6789\r\n0\r\nX-T: 1\r\n\r\nNEXT", S::kDone,
       0, "abc01234\n6789", "NEXT"},
      {"only the last chunk", chunked + "0\r\n\r\nNEXT", S::kDone, 0, "", "NEXT"},
      {"only the last chunk, with a trailer", chunked + "0\r\nX-T: 1\r\n\r\nNEXT", S::kDone, 0, "", "NEXT"},
      {"not yet ended", chunked + "3\r\nabc\r\n", S::kNeedMore, 0, "", ""},
      {"over the cap", chunked + "8\r\n01234567\r\n9\r\n012345678\r\n0\r\n\r\n", S::kError, 413, "", ""},
      {"bad size", chunked + "zz\r\n", S::kError, 400, "", ""},
      {"data longer than its size", chunked + "2\r\nabc\r\n0\r\n\r\n", S::kError, 400, "", ""},
      {"endless size line", chunked + "1" + std::string(25000, ' '), S::kError, 400, "", ""},
  };
  for (const auto& c : cases) {
    for (size_t piece : kPieces) {
      SCOPED_TRACE(c.name + " / " + std::to_string(piece));
      Outcome got = feed(c.request, piece, 16);
      EXPECT_EQ(got.state, c.state);
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.body, c.body);
      EXPECT_EQ(got.rest, c.rest);
    }
  }
}

// Every framing fault is refused, however the bytes arrive.
TEST(RequestReaderTest, FramingFaultsAreRefused) {
  const std::string host = "Host: t\r\n";
  const std::string chunked = "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, request;
    int status;
  };
  // Some literals are built with care. The NUL case passes its length, 24 (16 for the request
  // line, 8 for the field), because a plain literal would end at the NUL. A hex escape takes in
  // every hex digit after it, so the letter following \x01 or \x7f is a z, or the literal is split
  // in two before the b.
  const std::vector<Case> cases = {
      {"bare LF after the request line", "GET / HTTP/1.1\n" + host + "\r\n", 400},
      {"bare LF after a field", "GET / HTTP/1.1\r\nHost: t\n\r\n", 400},
      {"bare LF as the empty line", "GET / HTTP/1.1\r\n" + host + "\n", 400},
      {"bare LF before the request line", "\nGET / HTTP/1.1\r\n" + host + "\r\n", 400},
      {"bare CR in a field", "GET / HTTP/1.1\r\nX: a\rb\r\n" + host + "\r\n", 400},
      {"folded field", "GET / HTTP/1.1\r\n" + host + "X: a\r\n b\r\n\r\n", 400},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n", 24) + host + "\r\n", 400},
      {"control byte in a value", "GET / HTTP/1.1\r\nX: a\x01z\r\n" + host + "\r\n", 400},
      {"DEL in a value", "GET / HTTP/1.1\r\nX: a\x7fz\r\n" + host + "\r\n", 400},
      {"non-ASCII in the target", "GET /caf\xc3\xa9 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\n" + host + host + "\r\n", 400},
      {"HTTP/1.0 with two Host fields", "GET / HTTP/1.0\r\n" + host + host + "\r\n", 400},
      {"empty Host on HTTP/1.1", "GET / HTTP/1.1\r\nHost: \r\n\r\n", 400},
      {"Host with userinfo", "GET / HTTP/1.1\r\nHost: user@t\r\n\r\n", 400},
      {"Host with a path", "GET / HTTP/1.1\r\nHost: t/x\r\n\r\n", 400},
      {"Host with a blank", "GET / HTTP/1.1\r\nHost: t u\r\n\r\n", 400},
      {"Host list", "GET / HTTP/1.1\r\nHost: t, u\r\n\r\n", 400},
      {"Host with a port of letters", "GET / HTTP/1.1\r\nHost: t:http\r\n\r\n", 400},
      {"Host with a port too large", "GET / HTTP/1.1\r\nHost: t:65536\r\n\r\n", 400},
      {"Host with an empty port", "GET / HTTP/1.1\r\nHost: t:\r\n\r\n", 400},
      {"Host with a bad IPv6 literal", "GET / HTTP/1.1\r\nHost: [::g]\r\n\r\n", 400},
      {"Host with a bad escape", "GET / HTTP/1.1\r\nHost: t%zz\r\n\r\n", 400},
      {"fragment in the target", "GET /a#b HTTP/1.1\r\n" + host + "\r\n", 400},
      {"absolute form with a fragment", "GET http://x/a#b HTTP/1.1\r\n" + host + "\r\n", 400},
      {"absolute form, only a fragment", "GET http://x#/api/v1/admin/status HTTP/1.1\r\n" + host + "\r\n", 400},
      {"absolute form with userinfo", "GET http://u:p@x/ HTTP/1.1\r\n" + host + "\r\n", 400},
      {"absolute form without a host", "GET http:///a HTTP/1.1\r\n" + host + "\r\n", 400},
      {"target not starting with a slash", "GET api HTTP/1.1\r\n" + host + "\r\n", 400},
      {"asterisk for GET", "GET * HTTP/1.1\r\n" + host + "\r\n", 400},
      {"another scheme", "GET ftp://x/ HTTP/1.1\r\n" + host + "\r\n", 400},
      {"CONNECT", "CONNECT t:443 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"conflicting Content-Length",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"repeated Content-Length",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 1\r\n\r\na", 400},
      {"Content-Length list", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1, 1\r\n\r\na", 400},
      {"signed Content-Length", "POST / HTTP/1.1\r\n" + host + "Content-Length: +1\r\n\r\na", 400},
      {"length beside chunked",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"other transfer coding", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"Expect other than 100-continue", "POST / HTTP/1.1\r\n" + host + "Expect: 200-ok\r\n\r\n", 417},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n" + host + "\r\n", 505},
      {"no version", "GET /\r\n" + host + "\r\n", 400},
      {"bare LF after a chunk size", chunked + "1\nx\r\n0\r\n\r\n", 400},
      {"bare LF after chunk data", chunked + "1\r\nx\n0\r\n\r\n", 400},
      {"bare LF after the last chunk", chunked + "1\r\nx\r\n0\n\r\n", 400},
      {"bare LF as the closing line", chunked + "1\r\nx\r\n0\r\n\n", 400},
      {"bare CR in a chunk extension", chunked + "1;a\rb\r\nx\r\n0\r\n\r\n", 400},
      {"control byte in a chunk extension", chunked + "1;a\x01" "b\r\nx\r\n0\r\n\r\n", 400},
      {"blank after a chunk size", chunked + "1 \r\nx\r\n0\r\n\r\n", 400},
      {"malformed trailer", chunked + "1\r\nx\r\n0\r\nno colon\r\n\r\n", 400},
      {"control byte in a trailer", chunked + "1\r\nx\r\n0\r\nX-T: a\x01\r\n\r\n", 400},
      {"bare LF in a trailer", chunked + "1\r\nx\r\n0\r\nX-T: a\n\r\n", 400},
  };
  for (const auto& c : cases) {
    for (size_t piece : kPieces) {
      SCOPED_TRACE(c.name + " / " + std::to_string(piece));
      Outcome got = feed(c.request, piece);
      // A fault must be reported by the last byte of its request. A reader that kept waiting would
      // show here as kNeedMore with status 0.
      EXPECT_EQ(got.state, RequestReader::State::kError);
      EXPECT_EQ(got.status, c.status);
    }
  }
}

// An absolute-form target keeps what follows its authority as the path,
// and its authority is the request's host, whatever the Host field says.
TEST(RequestReaderTest, TargetsInAbsoluteFormKeepWhatFollowsTheAuthority) {
  struct Case {
    std::string method, target, want, host;
  };
  const Case cases[] = {
      {"GET", "http://x/api/v1?a=1", "/api/v1?a=1", "x"},
      {"GET", "HTTPS://x:8080/p", "/p", "x:8080"},
      {"GET", "hTTp://x?/api/v1/admin/status", "/?/api/v1/admin/status", "x"},
      {"GET", "http://x", "/", "x"},
      {"GET", "http://[::1]:80/v6", "/v6", "[::1]:80"},
      {"GET", "/origin", "/origin", "other"},
      {"OPTIONS", "*", "*", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RequestReader r;
    ASSERT_EQ(r.FeedHead(c.method + " " + c.target + " HTTP/1.1\r\nHost: other\r\n\r\n"), RequestReader::State::kDone);
    EXPECT_EQ(r.Head().target, c.want);
    // Comparing the full list also shows that the authority replaces the sent Host value and is
    // not added beside it.
    EXPECT_EQ(r.Head().headers.Values("Host"), std::vector<std::string>{c.host});
  }
}

// Host values that name a host, with or without a port, pass.
TEST(RequestReaderTest, HostValuesThatNameAHostPass) {
  // 65535 is the highest port accepted; the fault table holds 65536 as the first one refused.
  for (const char* host : {"t", "console:8090", "127.0.0.1:1", "[::1]", "[2001:db8::1]:443", "xn--e1afmkfd.example",
                           "a_b~c.d", "host%41", "h!$&'()*+;=", "t:65535"}) {
    SCOPED_TRACE(host);
    RequestReader r;
    EXPECT_EQ(r.FeedHead(std::string("GET / HTTP/1.1\r\nHost: ") + host + "\r\n\r\n"), RequestReader::State::kDone);
  }
  // HTTP/1.0 may leave the Host empty, or leave it out.
  RequestReader empty10;
  // The same empty value on HTTP/1.1 is in the fault table with status 400.
  EXPECT_EQ(empty10.FeedHead("GET / HTTP/1.0\r\nHost: \r\n\r\n"), RequestReader::State::kDone);
}

}  // namespace
}  // namespace platform::httpwire
