// HTTP header fields, as the server hands them to handlers and as the client
// sends and receives them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Whether two ASCII texts are equal without regard to letter case (header
// names, tokens).
bool EqualFold(std::string_view a, std::string_view b);

// Header fields in the order given or received. Names compare without regard
// to letter case; several fields may share a name, their values kept in order.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}
  explicit Headers(std::vector<Field> fields) : fields_(std::move(fields)) {}

  // The value of the first field of this name; "" when there is none.
  std::string Get(std::string_view name) const;
  // The values of every field of this name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of this name with one field holding `value`.
  void Set(std::string_view name, std::string value);
  // Appends a field, keeping the fields already there under the same name.
  void Add(std::string_view name, std::string value);
  // Removes every field of this name.
  void Del(std::string_view name);
  // Every field, in order.
  const std::vector<Field>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

// The client's name for the same type.
using HTTPHeaders = Headers;

}  // namespace platform
