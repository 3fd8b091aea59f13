/*
 * Builds the table of functions that templates call by name. Each entry checks the number and
 * kinds of its arguments, unpacks them, calls a plain C++ formatter or a helper here, and wraps
 * the answer as a template value. Bad arguments come back as an error result, not an exception,
 * with the function's name in the text. The ipBadge entry alone depends on outside state, the
 * clock.
 */
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/dashboard/funcs.h"
#include "internal/dashboard/runfmt.h"
#include "internal/dashboard/values.h"

namespace dashboard {

using htmltmpl::Kind;
using htmltmpl::Value;
using platform::Fail;
using platform::Result;

namespace {

platform::Error argError(std::string_view fn, std::string_view want) {
  return platform::Errorf("{}: want {}", fn, want);
}

// Shared by join and joinInts, with elem as the one element kind accepted. A null list gives an
// empty text; a single element of another kind fails the whole call. The integers 1 and 22 with
// "/" give "1/22".
Result<std::string> joinValues(std::span<const Value> args, Kind elem, std::string_view fn) {
  // The size test must stay first, since the tests after it index into args.
  if (args.size() != 2 || args[1].kind() != Kind::Text || (args[0].kind() != Kind::List && !args[0].IsNull())) {
    return Fail(argError(fn, "a list and a separator"));
  }
  std::string out;
  if (args[0].IsNull()) return out;
  bool first = true;
  for (const Value& v : args[0].AsList()) {
    if (v.kind() != elem) return Fail(argError(fn, elem == Kind::Int ? "a list of integers" : "a list of texts"));
    if (!first) out += args[1].AsText();
    first = false;
    out += elem == Kind::Int ? std::to_string(v.AsInt()) : v.AsText();
  }
  return out;
}

// How dict prints a key that is not a text.
std::string printed(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "<nil>";
    case Kind::Bool: return v.AsBool() ? "true" : "false";
    case Kind::Int: return std::to_string(v.AsInt());
    case Kind::Double: return fmt::format("{}", v.AsDouble());
    default: return std::string(htmltmpl::KindName(v.kind()));
  }
}

}  // namespace

// The ipBadge entry keeps a reference to clock, so the clock must outlive the returned map and
// whatever holds a copy of it.
htmltmpl::FuncMap funcMap(platform::Clock& clock) {
  htmltmpl::FuncMap m;
  m["ipBadge"] = [&clock](std::span<const Value> a) -> Result<Value> {
    if (a.size() != 4 || a[0].kind() != Kind::Text || a[1].kind() != Kind::Text ||
        (a[2].kind() != Kind::Time && !a[2].IsNull()) || a[3].kind() != Kind::Int) {
      return Fail(argError("ipBadge", "state, result, association time and settle seconds"));
    }
    // A null time stays an empty optional, so the badge skips its settling test instead of
    // comparing with a zero time.
    std::optional<platform::WallTime> assoc;
    if (a[2].kind() == Kind::Time) assoc = a[2].AsTime();
    return toValue(ipBadge(a[0].AsText(), a[1].AsText(), assoc, a[3].AsInt(), clock.Now()));
  };
  // Two names share this one function, so an argument error under proberBadge also says
  // "validatorBadge".
  auto stateBadge = [](std::span<const Value> a) -> Result<Value> {
    if (a.size() != 1 || a[0].kind() != Kind::Text) return Fail(argError("validatorBadge", "a state"));
    return toValue(validatorBadge(a[0].AsText()));
  };
  m["validatorBadge"] = stateBadge;
  m["proberBadge"] = stateBadge;
  m["fmtTime"] = [](std::span<const Value> a) -> Result<Value> {
    if (a.size() != 1) return Fail(argError("fmtTime", "one value"));
    // Values that are not times, null among them, show a dash and not an error, so a template can
    // pass an unset time.
    return Value(a[0].kind() == Kind::Time ? fmtTime(a[0].AsTime()) : std::string("—"));
  };
  m["deref"] = [](std::span<const Value> a) -> Result<Value> {
    if (a.size() != 1) return Fail(argError("deref", "one value"));
    // Null, empty and non-text values all become a dash; an integer is not printed.
    if (a[0].kind() != Kind::Text || a[0].AsText().empty()) return Value("—");
    return a[0];
  };
  m["join"] = [](std::span<const Value> a) -> Result<Value> {
    auto s = joinValues(a, Kind::Text, "join");
    if (!s) return Fail(s.error());
    return Value(std::move(*s));
  };
  m["joinInts"] = [](std::span<const Value> a) -> Result<Value> {
    auto s = joinValues(a, Kind::Int, "joinInts");
    if (!s) return Fail(s.error());
    return Value(std::move(*s));
  };
  m["pluralAddr"] = [](std::span<const Value> a) -> Result<Value> {
    if (a.size() != 1 || a[0].kind() != Kind::Int) return Fail(argError("pluralAddr", "an integer"));
    return Value(pluralAddr(a[0].AsInt()));
  };
  // Counts are shown grouped in threes, as on every page of the console.
  m["groupThousands"] = [](std::span<const Value> a) -> Result<Value> {
    if (a.size() != 1 || a[0].kind() != Kind::Int) return Fail(argError("groupThousands", "an integer"));
    return Value(groupThousands(a[0].AsInt()));
  };
  m["dict"] = [](std::span<const Value> a) -> Result<Value> {
    if (a.size() % 2 != 0) return Fail(platform::Error("dict: odd number of arguments"));
    htmltmpl::Map out;
    // Arguments are taken in pairs, key then value. The even count checked above keeps i + 1 in
    // range. No arguments give an empty map.
    for (size_t i = 0; i < a.size(); i += 2) {
      if (a[i].kind() != Kind::Text) return Fail(platform::Errorf("dict: key {} is not a string", printed(a[i])));
      out.Set(a[i].AsText(), a[i + 1]);
    }
    return Value(std::move(out));
  };
  return m;
}

}  // namespace dashboard
