// The YAML loader shared by the programs' configuration files, and the
// decoders it fills records with.
//
// Decoding follows one set of rules for every file: keys are matched exactly
// and unknown keys are ignored; a key given twice in one mapping is refused;
// null (an empty value, `~` or `null`) leaves a scalar or a section at its
// zero value and makes a list, a map or an optional empty; integers are
// decimal only ("010" is ten), booleans are true or false; a value of the
// wrong type fails with its key path ("orchestrator.poll_interval_seconds:
// cannot read \"abc\" as an integer").
//
// A record type R is made decodable by specializing yamlDecoder<R> with
//   static platform::Status decode(const YAML::Node&, const std::string& path, R&);
// usually by a call to decodeYAMLMap with one yamlField per key.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "internal/platform/duration.h"
#include "internal/platform/errors.h"

namespace config {

// Reads the file at `path` whole and hands its first YAML document to
// `decode` (a null node for an empty file or one holding only comments).
// Failures: "read config <path>: <read error>" and "parse config <path>:
// <YAML or decode error>". yaml-cpp exceptions do not escape.
platform::Status loadYAML(const std::string& path,
                          const std::function<platform::Status(const YAML::Node& root)>& decode);

template <typename T>
struct yamlDecoder;  // specialized per decodable type

// Decodes `node`, found at key path `path` ("" for the document), into `out`.
template <typename T>
platform::Status decodeYAML(const YAML::Node& node, const std::string& path, T& out) {
  return yamlDecoder<T>::decode(node, path, out);
}

// Reads the file at `path` into the record `out` (see the other overload).
template <typename T>
platform::Status loadYAML(const std::string& path, T& out) {
  return loadYAML(path, [&out](const YAML::Node& root) { return decodeYAML(root, "", out); });
}

// Key paths: "a.b" below a mapping key, "a[2]" below a list index.
std::string yamlKeyPath(const std::string& path, std::string_view key);
std::string yamlIndexPath(const std::string& path, size_t index);

// "<path>: <what>", or just <what> at the document's root.
platform::Error yamlError(const std::string& path, std::string_view what);

// How a node is named in an error: a scalar as its quoted text, otherwise
// "a list" or "a mapping".
std::string yamlDescribe(const YAML::Node& node);

// Calls `fn(key, keyPath, value)` for each entry of a mapping in file order.
// null gives no entries; another node kind, a key that is not a text or a key
// given twice fails.
platform::Status forEachYAMLEntry(
    const YAML::Node& node, const std::string& path,
    const std::function<platform::Status(const std::string& key, const std::string& keyPath,
                                         const YAML::Node& value)>& fn);

// One known key of a record and how its value is decoded.
struct yamlField {
  std::string_view key;
  std::function<platform::Status(const YAML::Node& value, const std::string& path)> decode;
};

template <typename T>
yamlField field(std::string_view key, T& out) {
  return {key, [&out](const YAML::Node& value, const std::string& path) { return decodeYAML(value, path, out); }};
}

// Decodes a mapping by its known keys; other keys are ignored.
platform::Status decodeYAMLMap(const YAML::Node& node, const std::string& path,
                               std::initializer_list<yamlField> fields);

// Defaults of loaded records. A text or list takes its default when empty; a
// number under the rule "zero" only when 0 (a negative value stays), under
// the rule "zero or less" when 0 or negative.
inline void defaultText(std::string& v, std::string_view def) {
  if (v.empty()) v = std::string(def);
}
inline void defaultIfZero(int64_t& v, int64_t def) {
  if (v == 0) v = def;
}
inline void defaultIfNotPositive(int64_t& v, int64_t def) {
  if (v <= 0) v = def;
}
template <typename T>
void defaultList(std::vector<T>& v, const std::vector<T>& def) {
  if (v.empty()) v = def;
}

// The variable that holds the agent token unless an agent's file names another.
inline constexpr std::string_view kDefaultAgentTokenEnv = "TOLVANE_AGENT_TOKEN";

// The values an integer key may take once its default is filled in, both
// ends included.
struct IntRange {
  int64_t Min;
  int64_t Max;
};

// The lower end of a range that refuses no small value.
inline constexpr int64_t kAnyInt = std::numeric_limits<int64_t>::min();
// The longest duration in seconds a key may hold: what the saturating time
// arithmetic keeps exactly (platform::CappedSeconds).
inline constexpr int64_t kMaxSeconds = platform::kMaxCappedSeconds;

// A key of a loaded record (its key path), its value and its range.
struct RangedKey {
  std::string Key;
  int64_t Value;
  IntRange Range;
};

// A refusal of a loaded file: "config <path>: <what>".
platform::Error configError(const std::string& path, std::string_view what);

// Refuses the first value outside its range with "config <path>: <key>:
// <value> is out of range [<min>, <max>]", or "... <value> is above <max>"
// when the range has no lower end (kAnyInt).
platform::Status checkRanges(const std::string& path, std::initializer_list<RangedKey> keys);

// Refuses an id that is empty or not valid UTF-8: "<key> is required" (as the
// other required keys are told) or "config <path>: <key>: <quoted id> is not
// valid UTF-8".
platform::Status checkID(const std::string& path, const std::string& key, const std::string& id);

// The range of every agent's poll interval, in seconds: a timer needs a
// positive period, and tolvane's own poll interval is at most an hour.
inline constexpr IntRange kAgentPollRange{1, 3600};
// The agents' check and self-check time-outs, in seconds (pellick.cpp says why).
inline constexpr IntRange kCheckTimeoutRange{1, 3600};
// The agents' count of ICMP echoes: 0 or less sends none and the check fails.
inline constexpr IntRange kICMPCountRange{kAnyInt, 100};

// The checks both agents' files end with, after their identity: "tolvane_url
// is required", then the poll interval's range.
platform::Status checkAgentBasics(const std::string& path, const std::string& tolvane_url,
                                  int64_t poll_interval_seconds);

template <>
struct yamlDecoder<int64_t> {
  static platform::Status decode(const YAML::Node& node, const std::string& path, int64_t& out);
};

template <>
struct yamlDecoder<bool> {
  static platform::Status decode(const YAML::Node& node, const std::string& path, bool& out);
};

template <>
struct yamlDecoder<std::string> {
  static platform::Status decode(const YAML::Node& node, const std::string& path, std::string& out);
};

template <typename T>
struct yamlDecoder<std::optional<T>> {
  static platform::Status decode(const YAML::Node& node, const std::string& path, std::optional<T>& out) {
    if (node.IsNull()) {
      out.reset();
      return platform::OK();
    }
    T value{};
    PLATFORM_RETURN_IF_ERROR(decodeYAML(node, path, value));
    out = std::move(value);
    return platform::OK();
  }
};

template <typename T>
struct yamlDecoder<std::vector<T>> {
  static platform::Status decode(const YAML::Node& node, const std::string& path, std::vector<T>& out) {
    out.clear();
    if (node.IsNull()) return platform::OK();
    if (!node.IsSequence()) return platform::Fail(yamlError(path, "cannot read " + yamlDescribe(node) + " as a list"));
    out.reserve(node.size());
    size_t i = 0;
    for (const auto& item : node) {
      T value{};
      PLATFORM_RETURN_IF_ERROR(decodeYAML(item, yamlIndexPath(path, i++), value));
      out.push_back(std::move(value));
    }
    return platform::OK();
  }
};

template <typename T>
struct yamlDecoder<std::map<std::string, T>> {
  static platform::Status decode(const YAML::Node& node, const std::string& path, std::map<std::string, T>& out) {
    out.clear();
    return forEachYAMLEntry(node, path,
                            [&out](const std::string& key, const std::string& keyPath,
                                   const YAML::Node& value) -> platform::Status {
                              T decoded{};
                              PLATFORM_RETURN_IF_ERROR(decodeYAML(value, keyPath, decoded));
                              out.emplace(key, std::move(decoded));
                              return platform::OK();
                            });
  }
};

}  // namespace config
