/*
 * Implements the dynamically typed values a template works with, plus the keyed and named
 * containers they can hold. Lists, maps and records are moved into shared const storage once
 * wrapped in a Value, so fill them through Set, Add, AddMethod or Extend first. Reading goes
 * through Find and Get, whose answers for a missing name differ between Map and Record.
 */
#include "internal/htmltmpl/value.h"

#include <cassert>

namespace htmltmpl {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Double: return "double";
    case Kind::Text: return "text";
    case Kind::Time: return "time";
    case Kind::List: return "list";
    case Kind::Map: return "map";
    case Kind::Record: return "record";
    case Kind::HTML: return "html";
    case Kind::JSON: return "json";
  }
  return "?";
}

Value::Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
Value::Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}
Value::Value(Record r) : v_(std::make_shared<const Record>(std::move(r))) {}

// Precondition: the kind is Text, HTML or JSON. Any other kind reaches the default branch, where
// std::get throws std::bad_variant_access.
const std::string& Value::AsText() const {
  switch (kind()) {
    case Kind::HTML: return std::get<SafeHTML>(v_).html;
    case Kind::JSON: return std::get<TrustedJSON>(v_).json;
    default: return std::get<std::string>(v_);
  }
}

// Text counts by emptiness alone, so "0" and "false" are true.
bool Value::Truthy() const {
  switch (kind()) {
    case Kind::Null: return false;
    case Kind::Bool: return AsBool();
    case Kind::Int: return AsInt() != 0;
    case Kind::Double: return AsDouble() != 0;
    case Kind::Text:
    case Kind::HTML: return !AsText().empty();
    case Kind::List: return !AsList().empty();
    case Kind::Map: return !AsMap().empty();
    case Kind::Time:
    case Kind::Record:
    // True whatever the content, even for a record with no fields or JSON text of "null".
    case Kind::JSON: return true;
  }
  return false;
}

Map::Map(Value zero) : zero_(std::make_shared<const Value>(std::move(zero))) {}

Map& Map::Set(std::string key, Value v) {
  entries_.insert_or_assign(std::move(key), std::move(v));
  return *this;
}

const Value* Map::Find(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

// A missing key yields the map's zero value, or Null without one; only Find can tell a missing key
// from a stored Null.
Value Map::Get(std::string_view key) const {
  if (const Value* v = Find(key)) return *v;
  return zero_ ? *zero_ : Value();
}

Record::Field* Record::find(std::string_view name) {
  for (Field& f : fields_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Record& Record::Add(std::string name, Value v) {
  if (Field* f = find(name)) {
    f->value = std::move(v);
    // Get tests method first, so a leftover callable would hide the new value.
    f->method = nullptr;
  } else {
    fields_.push_back(Field{std::move(name), std::move(v), nullptr});
  }
  return *this;
}

Record& Record::AddMethod(std::string name, Method m) {
  assert(m);
  if (Field* f = find(name)) {
    f->value = Value();
    f->method = std::move(m);
  } else {
    fields_.push_back(Field{std::move(name), Value(), std::move(m)});
  }
  return *this;
}

// On a name clash other wins, in the existing position: {a:1, b:2} extended with {b:3, c:4} gives
// {a:1, b:3, c:4}.
Record& Record::Extend(const Record& other) {
  for (const Field& f : other.fields_) {
    if (f.method) {
      AddMethod(f.name, f.method);
    } else {
      Add(f.name, f.value);
    }
  }
  return *this;
}

bool Record::Has(std::string_view name) const {
  for (const Field& f : fields_) {
    if (f.name == name) return true;
  }
  return false;
}

// nullopt means no such name, while a failing method comes back as an engaged optional holding its
// error. Methods run again on each call, as no result is stored.
std::optional<platform::Result<Value>> Record::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (f.name != name) continue;
    if (f.method) return f.method();
    return platform::Result<Value>(f.value);
  }
  return std::nullopt;
}

}  // namespace htmltmpl
