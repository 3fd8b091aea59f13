/*
 * Turns a message and its attributes into one line of key=value items and hands it to a sink, by
 * default standard output. Log and Failed both go through write, which drops records below the
 * minimum level before formatting, takes the time from the clock and calls the sink once with the
 * finished line. The logger itself takes no lock; only the standard output sink does, so a custom
 * sink shared by threads needs its own.
 */
#include "internal/platform/log.h"

#include <cerrno>
#include <unistd.h>

#include "internal/platform/duration.h"
#include "internal/platform/quote.h"
#include "internal/platform/timetext.h"

namespace platform {

Attr::Attr(std::string k, Duration d) : key(std::move(k)), value(FormatDuration(d)) {}

const char* LevelText(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      i++;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // Size 1 marks a decoding failure; a genuine U+FFFD in the text takes three bytes and is not
    // mistaken for one.
    if ((d.rune == kRuneError && d.size == 1) || IsSpaceRune(d.rune) || !IsPrintRune(d.rune)) {
      return true;
    }
    i += d.size;
  }
  return false;
}

namespace {

void appendItem(std::string& out, std::string_view key, std::string_view value) {
  // An empty `out` means the first item, so `out` must hold nothing but the current line.
  if (!out.empty()) out.push_back(' ');
  if (NeedsQuoting(key)) {
    out += Quote(key);
  } else {
    out.append(key);
  }
  out.push_back('=');
  if (NeedsQuoting(value)) {
    out += Quote(value);
  } else {
    out.append(value);
  }
}

// Standard output, one write(2) per line so lines of different threads never
// mix; the lock keeps a line that needs several writes whole.
void writeStdout(std::string_view line) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A write may take only part of the line: of 100 bytes with n = 60, the next turn sends the
    // remaining 40.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

Logger::Logger(Level min, Clock* clock) : Logger(Sink(writeStdout), min, clock) {}

// The clock is kept as a plain pointer and not owned, so one passed in must outlive the logger.
Logger::Logger(Sink sink, Level min, Clock* clock)
    : sink_(std::move(sink)), min_(min), clock_(clock != nullptr ? clock : &RealClock()) {}

std::string Logger::FormatLine(WallTime t, Level level, std::string_view msg, const Attr* attrs,
                               size_t n) {
  std::string out;
  out.reserve(64 + msg.size() + n * 24);
  appendItem(out, "time", FormatLogTime(t));
  appendItem(out, "level", LevelText(level));
  appendItem(out, "msg", msg);
  for (size_t i = 0; i < n; i++) appendItem(out, attrs[i].key, attrs[i].value);
  out.push_back('\n');
  return out;
}

void Logger::write(Level level, std::string_view msg, const Attr* attrs, size_t n) {
  if (!Enabled(level)) return;
  sink_(FormatLine(clock_->Now(), level, msg, attrs, n));
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  write(level, msg, attrs.begin(), attrs.size());
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) {
  write(level, msg, attrs.data(), attrs.size());
}

void Logger::Failed(const ContextPtr& ctx, std::string_view msg, const platform::Error& err,
                    std::initializer_list<Attr> attrs) {
  const bool quiet = (ctx && ctx->Done() && Is(err, ErrCanceled)) || (toldElsewhere_ && toldElsewhere_(err));
  const Level level = quiet ? Level::Debug : Level::Error;
  // write checks the level again; checking here first spares copying the attributes and the error
  // text for a record that would be dropped.
  if (!Enabled(level)) return;
  std::vector<Attr> all(attrs);
  all.push_back(ErrAttr(err));
  write(level, msg, all.data(), all.size());
}

}  // namespace platform
