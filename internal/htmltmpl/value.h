// The dynamic values that templates read.
//
// A template sees its data as one `Value`: null, a flag, a 64-bit integer, a
// double, a UTF-8 text, a wall-clock time, a list, a map with text keys, a
// record with named fields, or one of the two trusted wrappers (`SafeHTML`,
// `TrustedJSON`). Page code converts its C++ records into values once per
// request (one `toValue(const T&)` per record type) and hands the result to
// `Set::Execute`.
//
// Values are immutable once built. Lists, maps and records are shared, not
// copied, when a Value is copied, so passing values around is cheap and any
// number of threads may read the same value at once.
//
// How templates treat each kind:
//
//   kind    | truth          | printed as                | in JavaScript
//   --------+----------------+---------------------------+-------------------
//   Null    | false          | "" (nothing)              | null
//   Bool    | the flag       | "true" / "false"          | true / false
//   Int     | != 0           | decimal                   | the number
//   Double  | != 0           | shortest round-trip form  | the number (finite only)
//   Text    | != ""          | the text, escaped         | a string literal
//   Time    | true           | error (use a function)    | RFC 3339 string
//   List    | not empty      | error                     | an array
//   Map     | not empty      | error                     | an object
//   Record  | true           | error                     | an object (all fields)
//   HTML    | != ""          | verbatim in HTML text; escaped elsewhere
//   JSON    | true           | its text, escaped         | the JSON, checked
//
// Field access (`.Name`, `$x.Name`):
//   - on a Record: the field or method of that name; a name the record does not
//     have is an execution error, so a misspelt field fails the render;
//   - on a Map: the entry of that key, or the map's zero element when the key
//     is missing (Null when the map has none);
//   - on Null: Null, so `.AutoCycle.Enabled` is simply false when `AutoCycle`
//     could not be fetched;
//   - on any other kind: an execution error.
//
// `range` walks a List (index Int, element) or a Map (key Text, element) in
// ascending key order (byte order of the UTF-8 keys); Null ranges zero times.
//
// Converting records, for example:
//
//   Value toValue(const bannerData& b) {
//     return Record().Add("Message", b.Message).Add("Client", b.Client);
//   }
//   Value toValue(const scanStatusDTO& s, platform::WallTime now) {
//     Record r;
//     r.Add("State", s.State).Add("Pages", s.Pages);
//     r.Add("StateLabel", s.StateLabel());           // a view method, computed now
//     r.Add("FinishedAt", s.FinishedAt);             // std::optional: Null when empty
//     r.AddMethod("Elapsed", [s, now] { return Value(fmtDuration(s.Elapsed(now))); });
//     return r;
//   }
//   Value page = Record().Extend(pageDataRecord).Add("Rows", ListOf(rows, toValueOfRow));
#pragma once

#include <cstddef>
#include <cstdint>
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/platform/errors.h"

namespace htmltmpl {

class Value;
class Map;
class Record;

using List = std::vector<Value>;

// HTML the caller vouches for: written as it stands where a template prints it
// in HTML text. In every other context (attributes, URLs, RCDATA, scripts) it
// is treated as a plain text and escaped for that context.
struct SafeHTML {
  std::string html;
};

// A JSON text the caller vouches for (for example a reply body relayed as
// received). Inside `<script type="application/json">` it is checked to be one
// JSON value and written byte for byte, except that `<`, `>`, `&`, U+2028 and
// U+2029 are written as \u escapes (they can only occur inside strings, where
// the escape means the same character). In JavaScript contexts it is checked
// and re-encoded as a JavaScript-safe literal. An invalid text is an
// execution error.
struct TrustedJSON {
  std::string json;
};

enum class Kind { Null, Bool, Int, Double, Text, Time, List, Map, Record, HTML, JSON };

// "null", "bool", "int", "double", "text", "time", "list", "map", "record",
// "html", "json": the names used in error messages.
std::string_view KindName(Kind k);

class Value {
 public:
  Value() = default;  // Null
  Value(std::nullptr_t) {}  // NOLINT: implicit on purpose
  Value(bool b) : v_(b) {}  // NOLINT
  // Every integer type converts to Int. Unsigned values above INT64_MAX wrap;
  // nothing in the console carries such numbers.
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  Value(double d) : v_(d) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(platform::WallTime t) : v_(t) {}  // NOLINT
  Value(List l);  // NOLINT
  Value(Map m);  // NOLINT
  Value(Record r);  // NOLINT
  Value(SafeHTML h) : v_(std::move(h)) {}  // NOLINT
  Value(TrustedJSON j) : v_(std::move(j)) {}  // NOLINT
  // An optional is Null when empty, else its value converted as above.
  template <typename T>
  Value(const std::optional<T>& o) : Value(o ? Value(*o) : Value()) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }

  // Truth as `if`, `with`, `and`, `or` and `not` see it (table above).
  bool Truthy() const;

  // The payload. Each accessor requires the matching kind (checked with an
  // assertion); `AsText` serves Text, HTML and JSON alike.
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  double AsDouble() const { return std::get<double>(v_); }
  const std::string& AsText() const;
  platform::WallTime AsTime() const { return std::get<platform::WallTime>(v_); }
  const List& AsList() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const Map& AsMap() const { return *std::get<std::shared_ptr<const Map>>(v_); }
  const Record& AsRecord() const { return *std::get<std::shared_ptr<const Record>>(v_); }

 private:
  // The alternatives are in the order of `Kind`.
  std::variant<std::monostate, bool, int64_t, double, std::string, platform::WallTime,
               std::shared_ptr<const List>, std::shared_ptr<const Map>,
               std::shared_ptr<const Record>, SafeHTML, TrustedJSON>
      v_;
};

// A map from texts to values, kept in ascending key order. A map may carry a
// zero element: what `index m "key"` and `.key` give for a key it does not
// hold (for example Int 0 for a map of counts, so a missing count prints 0).
class Map {
 public:
  Map() = default;
  // An empty map whose missing keys read as `zero`.
  explicit Map(Value zero);

  // Sets `key` to `v` (replacing an earlier value). Returns *this for chaining.
  Map& Set(std::string key, Value v);

  // The entry of `key`; nullptr when missing.
  const Value* Find(std::string_view key) const;
  // The entry of `key`, else the zero element, else Null.
  Value Get(std::string_view key) const;

  const std::map<std::string, Value, std::less<>>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::map<std::string, Value, std::less<>> entries_;
  std::shared_ptr<const Value> zero_;
};

// A record: named fields in the order they were added. A field is either a
// stored value or a method, a function without arguments that is called each
// time a template reads the name (for view methods such as `StateLabel`, or a
// figure that depends on the clock). Methods are called from the rendering
// thread and must be safe to call from several threads at once; an error they
// return ends the render with that error.
class Record {
 public:
  using Method = std::function<platform::Result<Value>()>;

  // Adds (or replaces) a stored field. Returns *this for chaining.
  Record& Add(std::string name, Value v);
  // Adds (or replaces) a method field.
  Record& AddMethod(std::string name, Method m);
  // Appends every field of `other`, in its order (replacing same-named ones),
  // for a page record that begins with the fields of a shared head record.
  Record& Extend(const Record& other);

  // Whether the record has a field of this name.
  bool Has(std::string_view name) const;
  // The field's value (a method is called); std::nullopt when the record has
  // no such field.
  std::optional<platform::Result<Value>> Get(std::string_view name) const;

  struct Field {
    std::string name;
    Value value;    // for a stored field
    Method method;  // set for a method field
  };
  const std::vector<Field>& fields() const { return fields_; }

 private:
  Field* find(std::string_view name);
  std::vector<Field> fields_;
};

// A list of `items`, each converted with `Value(item)`.
template <typename T>
List ListOf(const std::vector<T>& items) {
  List out;
  out.reserve(items.size());
  for (const T& item : items) out.emplace_back(item);
  return out;
}

// A list of `items`, each converted with `convert(item)` (for example a
// record's `toValue`).
template <typename T, typename F>
List ListOf(const std::vector<T>& items, F convert) {
  List out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(Value(convert(item)));
  return out;
}

}  // namespace htmltmpl
