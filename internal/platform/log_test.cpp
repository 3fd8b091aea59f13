/*
 * Checks log lines byte for byte. The fixture's sink collects each line in a vector and its fake
 * clock stands at a fixed instant, so a test can predict a whole line, which line() builds from
 * the fixed time, a level and the rest. Tables cover the quoting rule and the level chosen for
 * failed steps. One test captures real standard output, to cover the sink used when none is given.
 */
#include "internal/platform/log.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/fake_clock.h"
#include "internal/platform/quote.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// The same instant as kTime below, 10 hours and 123 ms into the day; the two must be changed
// together.
const WallTime kAt = WallTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)) + 10h + 123ms;
constexpr std::string_view kTime = "time=2024-05-01T10:00:00.123Z";
constexpr ErrorKind kRefused{"connection refused"};

// Log times are local; the tests pin the zone to UTC and restore it after.
class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    // old_tz_ stays without a value when TZ was not set, so TearDown can tell an unset variable
    // from an empty one. The text is copied because setenv may invalidate what getenv returned.
    if (const char* old = std::getenv("TZ")) old_tz_ = old;
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new zone; a changed TZ need not be noticed by each time
    // function on its own.
    tzset();
  }
  void TearDown() override {
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // The view points into a string that lives only for the duration of the sink call, so each line
  // is copied. The lambda holds `this`, so the logger must not be used after the fixture is gone.
  Logger::Sink capture() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
  // A whole line written at kAt: time, level, then `rest`.
  static std::string line(std::string_view level, std::string_view rest) {
    return std::string(kTime) + " level=" + std::string(level) + " " + std::string(rest) + "\n";
  }

  FakeClock clock{kAt};
  std::vector<std::string> lines;

 private:
  std::optional<std::string> old_tz_;
};

TEST_F(LogTest, LineLayout) {
  Logger log(capture(), Level::Info, &clock);
  log.Info("started", {{"addr", "127.0.0.1:8080"}, {"workers", 4}});
  log.Info("queue worker started");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], line("INFO", "msg=started addr=127.0.0.1:8080 workers=4"));
  EXPECT_EQ(lines[1], line("INFO", R"(msg="queue worker started")"));
}

TEST_F(LogTest, OneSinkCallPerLineEachEndingInOneNewline) {
  Logger log(capture(), Level::Debug, &clock);
  log.Info("multi\nline message", {{"detail", "a\nb"}});
  log.Warn("second");
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back(), '\n');
    // The first newline found is also the last byte, so the ones inside the message and the
    // attribute were written as escapes.
    EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
  }
  EXPECT_EQ(lines[0], line("INFO", R"(msg="multi\nline message" detail="a\nb")"));
}

TEST_F(LogTest, TimeComesFromTheClock) {
  Logger log(capture(), Level::Info, &clock);
  log.Info("a");
  clock.Advance(1500ms);
  log.Info("b");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, kTime.size()), kTime);
  // 10:00:00.123 plus 1500 ms is 10:00:01.623. The 30 characters are the 5 of "time=", the 24 of
  // the timestamp and the blank after it.
  EXPECT_EQ(lines[1].substr(0, 30), "time=2024-05-01T10:00:01.623Z ");
}

TEST_F(LogTest, LevelsAndMinimum) {
  {
    Logger log(capture(), Level::Debug, &clock);
    log.Debug("d");
    log.Info("i");
    log.Warn("w");
    log.Error("e");
    log.Log(Level::Warn, "l");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], line("DEBUG", "msg=d"));
    EXPECT_EQ(lines[1], line("INFO", "msg=i"));
    EXPECT_EQ(lines[2], line("WARN", "msg=w"));
    EXPECT_EQ(lines[3], line("ERROR", "msg=e"));
    EXPECT_EQ(lines[4], line("WARN", "msg=l"));
  }
  lines.clear();
  {
    Logger log(capture(), Level::Warn, &clock);
    log.Debug("d");
    log.Info("i");
    log.Warn("w");
    log.Error("e");
    // The minimum is inclusive: a WARN record passes a logger whose minimum is Warn.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], line("WARN", "msg=w"));
    EXPECT_EQ(lines[1], line("ERROR", "msg=e"));
    EXPECT_FALSE(log.Enabled(Level::Info));
    EXPECT_TRUE(log.Enabled(Level::Error));
  }
  EXPECT_STREQ(LevelText(Level::Debug), "DEBUG");
  EXPECT_STREQ(LevelText(Level::Info), "INFO");
  EXPECT_STREQ(LevelText(Level::Warn), "WARN");
  EXPECT_STREQ(LevelText(Level::Error), "ERROR");
}

TEST_F(LogTest, DefaultMinimumIsInfo) {
  // With no clock given the time cannot be predicted, so the checks below look only at the start
  // and the tail of the line.
  Logger log(capture());
  EXPECT_FALSE(log.Enabled(Level::Debug));
  EXPECT_TRUE(log.Enabled(Level::Info));
  log.Debug("hidden", {{"k", "v"}});
  EXPECT_TRUE(lines.empty());
  log.Info("shown");
  ASSERT_EQ(lines.size(), 1u);
  // The real clock is used when none is given.
  EXPECT_EQ(lines[0].substr(0, 5), "time=");
  EXPECT_NE(lines[0].find(" level=INFO msg=shown\n"), std::string::npos) << lines[0];
}

TEST_F(LogTest, AttrValueForms) {
  Logger log(capture(), Level::Info, &clock);
  const std::string owned = "owned";
  const std::string_view view = "view";
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, and 18446744073709551615 is the
  // largest uint64_t, so a detour through floating point or a signed type would show. "chars"
  // guards the const char* overload: without it the pointer would convert to bool and be written
  // as true.
  log.Info("attrs", {
                        {"yes", true},
                        {"no", false},
                        {"n", 42},
                        {"neg", -7},
                        {"big", int64_t{9007199254740993}},
                        {"ubig", uint64_t{18446744073709551615u}},
                        {"took", Duration(90s)},
                        {"wait", Duration(250ms)},
                        {"zero", Duration(0)},
                        {"s", owned},
                        {"v", view},
                        {"c", "chars"},
                        {"e", Error(kRefused)},
                        ErrAttr(Wrap("dial 127.0.0.1:9", kRefused)),
                        ErrAttr(Errorf("eof")),
                    });
  ASSERT_EQ(lines.size(), 1u);
  // Both err attributes are expected, in the order given: repeated keys are neither merged nor
  // dropped.
  EXPECT_EQ(lines[0], line("INFO",
                           "msg=attrs yes=true no=false n=42 neg=-7 big=9007199254740993 "
                           "ubig=18446744073709551615 took=1m30s wait=250ms zero=0s s=owned v=view "
                           "c=chars e=\"connection refused\" "
                           "err=\"dial 127.0.0.1:9: connection refused\" err=eof"));
}

TEST_F(LogTest, VectorOfAttrs) {
  Logger log(capture(), Level::Info, &clock);
  std::vector<Attr> attrs;
  attrs.emplace_back("a", 1);
  attrs.emplace_back("b", "two words");
  log.Log(Level::Error, "failed step", attrs);
  // The vector overload obeys the minimum level too, so only the record before this one arrives.
  log.Log(Level::Debug, "dropped", attrs);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], line("ERROR", R"(msg="failed step" a=1 b="two words")"));
}

TEST_F(LogTest, KeysAndValuesQuotedWhenNeeded) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  // Equal columns mean the text is written bare. The NUL row gives its length explicitly, since a
  // view made from the literal alone would end at the NUL and be empty. The "cut" row ends in two
  // bytes of a three-byte sequence, and each of them is escaped by itself.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"10.0.0.1:443", "10.0.0.1:443"},
      {"https://h/p?a&b#c", "https://h/p?a&b#c"},
      {"{\"a\"}", R"("{\"a\"}")"},
      {"a b", R"("a b")"},
      {" lead", R"(" lead")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"tab\there", R"("tab\there")"},
      {"new\nline", R"("new\nline")"},
      {"\r", R"("\r")"},
      {std::string_view("\x00", 1), R"("\x00")"},
      {"bell\x07", R"("bell\a")"},
      {"del\x7f", R"("del\x7f")"},
      {"bad\xff", R"("bad\xff")"},
      {"cut\xe4\xb8", R"("cut\xe4\xb8")"},
      {"nb\u00a0sp", R"("nb\u00a0sp")"},
      {"wide\u3000sp", R"("wide\u3000sp")"},
      {"line\u2028sep", R"("line\u2028sep")"},
      {"zero\u200bwidth", R"("zero\u200bwidth")"},
      {"bom\ufeff", R"("bom\ufeff")"},
      {"nel\u0085", R"("nel\u0085")"},
      {"rtl\u061cmark", R"("rtl\u061cmark")"},
      // A backslash alone does not force quoting; with another reason it is escaped.
      {R"(C:\temp\x)", R"(C:\temp\x)"},
      {R"(a\ b)", R"("a\\ b")"},
      // Printable non-ASCII text stays bare.
      {"Привет", "Привет"},
      {"日本語", "日本語"},
      {"caf\u00e9", "caf\u00e9"},
      {"\U0001F600", "\U0001F600"},
  };
  for (const auto& c : cases) {
    lines.clear();
    Logger log(capture(), Level::Info, &clock);
    // The text serves as both key and value, so one line exercises both quoting decisions.
    log.Info("m", {{std::string(c.text), c.text}});
    ASSERT_EQ(lines.size(), 1u);
    std::string want = line("INFO", "msg=m " + std::string(c.written) + "=" + std::string(c.written));
    EXPECT_EQ(lines[0], want) << "text bytes: " << testing::PrintToString(std::string(c.text));
    // Quoting adds at least the two quote marks, so a written form that differs from the text is
    // the same as a need for quoting.
    EXPECT_EQ(NeedsQuoting(c.text), c.text != c.written) << testing::PrintToString(std::string(c.text));

    // The message follows the same rule.
    lines.clear();
    log.Info(c.text);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], line("INFO", "msg=" + std::string(c.written)));
  }
}

TEST_F(LogTest, FormatLineMatchesWhatIsWritten) {
  Attr attrs[] = {{"k", "v w"}};
  EXPECT_EQ(Logger::FormatLine(kAt, Level::Warn, "m", attrs, 1), line("WARN", R"(msg=m k="v w")"));
  // With a count of 0 the attribute pointer is not read, so null is allowed. The empty message
  // still appears, as a pair of quotes.
  EXPECT_EQ(Logger::FormatLine(kAt, Level::Info, "", nullptr, 0), line("INFO", R"(msg="")"));
}

TEST_F(LogTest, DefaultSinkIsStandardOutput) {
  Logger log(Level::Info, &clock);
  // The capture has to start before the first record. It redirects the file descriptor itself, so
  // it also catches the sink's direct write(2) calls, which bypass the stdio buffers.
  testing::internal::CaptureStdout();
  log.Info("to stdout", {{"k", 1}});
  log.Debug("not written");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, line("INFO", R"(msg="to stdout" k=1)"));
}

TEST_F(LogTest, AFailureIsAnErrorUnlessItsWorkWasCutShortByItsContext) {
  FakeClock contexts{kAt};  // the log's clock stays at kAt
  auto live = Context::Background(contexts);
  auto cancelled = Context::WithCancel(live);
  // Ends only the child; `live` must remain running, since cases below use it as the context that
  // has not ended.
  cancelled->Cancel();
  auto expired = Context::WithTimeout(live, 1s);
  // Reaches the one-second timeout exactly, which already counts as expired.
  contexts.Advance(1s);
  // Without this check the deadline case could get its ERROR merely because the context was still
  // live, and not because a deadline differs from a cancellation.
  ASSERT_TRUE(expired->Done());
  // Wrapped, so the cases also show that the cancellation is recognised beneath added text.
  const Error canceledErr = Wrap("sweep expired leases", Error(ErrCanceled));
  struct Case {
    const char* name;
    ContextPtr ctx;
    Error err;
    std::string_view want;  // level; "" for a DEBUG record (dropped at INFO)
    bool told = false;      // with a logger that leaves failures of kToldKind to another part
  };
  static constexpr ErrorKind kToldKind{"disk full"};
  const Error toldErr = Wrap("finalize runs", Error(kToldKind));
  // Rows differ from a neighbour in one condition where they can: the same cancellation under an
  // ended and a live context, and the same told error with and without the rule. The last two rows
  // show that the rule neither hides other failures nor disturbs the handling of cancellations.
  const Case cases[] = {
      {"cancelled context, its cancellation", cancelled, canceledErr, ""},
      {"live context, a cancellation from elsewhere", live, canceledErr, "ERROR"},
      {"cancelled context, another failure", cancelled, Error("sql: database is closed"), "ERROR"},
      {"expired context, its deadline", expired, Error(ErrDeadlineExceeded), "ERROR"},
      {"no context", nullptr, canceledErr, "ERROR"},
      {"a failure told elsewhere", live, toldErr, "", true},
      {"a failure told elsewhere, without that rule", live, toldErr, "ERROR", false},
      {"another failure beside the rule", live, Error("sql: database is closed"), "ERROR", true},
      {"a cancellation beside the rule", cancelled, canceledErr, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs at both minimums. At Info a lowered record leaves no line; at Debug the same
    // record must appear marked DEBUG, which proves it was lowered and not lost.
    for (Level min : {Level::Info, Level::Debug}) {
      lines.clear();
      Logger log(capture(), min, &clock);
      if (c.told) log.SetToldElsewhere([](const Error& e) { return Is(e, kToldKind); });
      log.Failed(c.ctx, "step", c.err, {{"ip_id", 7}});
      // Quote is applied unconditionally, which matches the logger only for error texts that need
      // quoting. A new case with a one-word error would be logged bare and fail here.
      const std::string rest = "msg=step ip_id=7 err=" + Quote(c.err.text());
      if (!c.want.empty()) {
        EXPECT_EQ(lines, std::vector<std::string>{line(c.want, rest)});
      } else if (min == Level::Debug) {
        EXPECT_EQ(lines, std::vector<std::string>{line("DEBUG", rest)});
      } else {
        // The message is evaluated only when the check fails, and then lines[0] exists.
        EXPECT_TRUE(lines.empty()) << lines[0];
      }
    }
  }
}

}  // namespace
}  // namespace platform
