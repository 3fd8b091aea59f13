#include "internal/platform/http_wire.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/http_server.h"

namespace platform::httpwire {
namespace {

// Bytes arrive as the network delivers them: in one piece, or a byte at a
// time. Both must give the same result.
const std::vector<size_t> kPieces = {1 << 20, 1};

TEST(HeadReaderTest, TheSameHeadWhateverThePieces) {
  const std::string request = "\r\nPOST /a?b=1 HTTP/1.0\r\nHost: t\r\nX-Two:  a b \r\nx-two: c\n\r\nBODY";
  for (size_t piece : kPieces) {
    HeadReader r;
    std::string buf;
    auto state = HeadReader::State::kNeedMore;
    for (size_t i = 0; i < request.size() && state == HeadReader::State::kNeedMore; i += piece) {
      buf += request.substr(i, piece);
      state = r.Feed(buf);
    }
    ASSERT_EQ(state, HeadReader::State::kDone) << piece;
    EXPECT_EQ(r.Head().method, "POST");
    EXPECT_EQ(r.Head().target, "/a?b=1");
    EXPECT_EQ(r.Head().minor, 0);
    EXPECT_EQ(r.Head().headers.Values("X-Two"), (std::vector<std::string>{"a b", "c"}));
    EXPECT_EQ(request.substr(r.Consumed()), "BODY") << piece;
  }
}

TEST(ChunkedReaderTest, TheSameBodyWhateverThePieces) {
  struct Case {
    std::string name, data;
    ChunkedReader::State state;
    std::string body, rest, error;
  };
  const std::vector<Case> cases = {
      {"chunks, extension, trailer", "3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\nNEXT",
       ChunkedReader::State::kDone, "abc0123456789", "NEXT", ""},
      {"bare LF endings", "2\nab\n0\n\n", ChunkedReader::State::kDone, "ab", "", ""},
      {"not yet ended", "3\r\nabc\r\n", ChunkedReader::State::kNeedMore, "abc", "", ""},
      {"over the cap", "8\r\n01234567\r\n9\r\n", ChunkedReader::State::kError, "01234567", "",
       "http: request body too large"},
      {"bad size", "zz\r\n", ChunkedReader::State::kError, "", "", "malformed chunked encoding"},
      {"data longer than its size", "2\r\nabc\r\n", ChunkedReader::State::kError, "ab", "",
       "malformed chunked encoding"},
      {"endless size line", "1" + std::string(5000, ' '), ChunkedReader::State::kError, "", "",
       "malformed chunked encoding"},
  };
  for (const auto& c : cases) {
    for (size_t piece : kPieces) {
      ChunkedReader r(16);
      std::string body;
      std::string rest;
      auto state = ChunkedReader::State::kNeedMore;
      for (size_t i = 0; i < c.data.size(); i += piece) {
        std::string part = c.data.substr(i, piece);
        if (state != ChunkedReader::State::kNeedMore) {
          rest += part;
          continue;
        }
        size_t used = 0;
        state = r.Feed(part, body, &used);
        if (state == ChunkedReader::State::kDone) rest += part.substr(used);
      }
      EXPECT_EQ(state, c.state) << c.name << " / " << piece;
      EXPECT_EQ(body, c.body) << c.name << " / " << piece;
      if (state == ChunkedReader::State::kDone) {
        EXPECT_EQ(rest, c.rest) << c.name << " / " << piece;
      }
      if (state == ChunkedReader::State::kError) {
        EXPECT_EQ(r.Err().text(), c.error) << c.name << " / " << piece;
      }
    }
  }
}

}  // namespace
}  // namespace platform::httpwire
