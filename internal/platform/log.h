// Structured log lines: `time=… level=… msg=… key=value …`, one write per
// line. Keys and values that hold a blank, "=", a double quote or a control
// character, or that are empty, are written quoted with Go's escapes.
#pragma once

#include <concepts>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"

namespace platform {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

const char* LevelText(Level l);

// One key=value attribute of a record; the value is kept as text.
struct Attr {
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Attr(std::string k, T v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, Duration d);
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.text()) {}

  std::string key;
  std::string value;
};

// The error attribute of a failed step: key "err".
inline Attr ErrAttr(const Error& e) { return Attr("err", e); }

// Whether a key or value must be quoted in a log line.
bool NeedsQuoting(std::string_view s);

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard output. Records below `min` are dropped.
  explicit Logger(Level min = Level::Info, Clock* clock = nullptr);
  // Writes each line (with its newline) to `sink`, one call per line.
  Logger(Sink sink, Level min = Level::Info, Clock* clock = nullptr);

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs);
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Error, msg, attrs); }

  // A failed step of work done under ctx: `msg` with `attrs` and the error
  // as "err", at ERROR; at DEBUG when the work was cut short by the end of
  // ctx (ctx has ended and the error is its cancellation), since a stop is
  // not a failure.
  void Failed(const ContextPtr& ctx, std::string_view msg, const platform::Error& err,
              std::initializer_list<Attr> attrs = {});
  // Failures that another part tells in the log on its own (once per
  // episode, say) and Failed writes at DEBUG rather than once per failed
  // step. Set before the logger is shared; none by default.
  void SetToldElsewhere(std::function<bool(const platform::Error&)> told) { toldElsewhere_ = std::move(told); }

  bool Enabled(Level level) const { return level >= min_; }

  // The text of one record, newline included.
  static std::string FormatLine(WallTime t, Level level, std::string_view msg, const Attr* attrs,
                                size_t n);

 private:
  void write(Level level, std::string_view msg, const Attr* attrs, size_t n);

  Sink sink_;
  Level min_;
  Clock* clock_;
  std::function<bool(const platform::Error&)> toldElsewhere_;
};

}  // namespace platform
