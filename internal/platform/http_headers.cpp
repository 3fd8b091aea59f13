/*
 * Fields live in one ordered vector that is scanned from the front, and each name comparison goes
 * through EqualFold, so names are stored in the case they were given.
 */
#include "internal/platform/http_headers.h"

#include <algorithm>

namespace platform {

namespace {

// Independent of the locale, unlike std::tolower; bytes outside 'A' to 'Z', UTF-8 ones included,
// pass unchanged.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // Also keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

std::string Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  std::string own(name);  // `name` may point into a field that Del removes
  // The new field goes to the end, not into the old one's place: setting A in A, B, A gives B, A.
  Del(own);
  Add(own, std::move(value));
}

void Headers::Add(std::string_view name, std::string value) { fields_.emplace_back(std::string(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

}  // namespace platform
