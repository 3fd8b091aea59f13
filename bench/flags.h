// Command-line flags of the benchmarks, read before Google Benchmark sees
// the rest.
#pragma once

#include <string>
#include <string_view>

namespace bench {

// Whether `arg` is the flag `name`: "--name" alone when `value` is null,
// "--name=..." (the text after "=" into *value) otherwise.
inline bool takeFlag(std::string_view arg, std::string_view name, std::string* value) {
  if (arg.rfind(name, 0) != 0) return false;
  if (arg.size() == name.size()) return value == nullptr;
  if (arg[name.size()] != '=' || !value) return false;
  *value = std::string(arg.substr(name.size() + 1));
  return true;
}

}  // namespace bench
