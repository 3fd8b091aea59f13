#include "internal/config/load.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <set>

#include "internal/platform/quote.h"

namespace config {
namespace {

// The system's text for an errno value: the C library's, starting lower-case.
std::string errnoText(int err) {
  char buf[256];
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

platform::Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::Fail(platform::Errorf("open {}: {}", path, errnoText(errno)));
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return platform::Fail(platform::Errorf("read {}: {}", path, errnoText(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Whether a scalar was written plainly (not quoted, no tag) or carries the
// explicit standard tag `tag`.
bool plainOrTagged(const YAML::Node& node, std::string_view tag) {
  return node.Tag() == "?" || node.Tag() == tag;
}

// The scalar as named in an error about reading it as `type`.
platform::Error cannotRead(const YAML::Node& node, const std::string& path, std::string_view type) {
  std::string what = node.IsScalar() && node.Tag() == "!" ? "the quoted text " + yamlDescribe(node) : yamlDescribe(node);
  return yamlError(path, fmt::format("cannot read {} as {}", what, type));
}

}  // namespace

platform::Status loadYAML(const std::string& path,
                          const std::function<platform::Status(const YAML::Node& root)>& decode) {
  auto text = readWholeFile(path);
  if (!text) return platform::Fail(platform::Wrapf(text.error(), "read config {}", path));

  platform::Status decoded;
  try {
    YAML::Node root = YAML::Load(*text);
    decoded = decode(root);
  } catch (const std::exception& e) {
    decoded = platform::Fail(platform::Error(e.what()));
  }
  if (!decoded) return platform::Fail(platform::Wrapf(decoded.error(), "parse config {}", path));
  return platform::OK();
}

std::string yamlKeyPath(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return fmt::format("{}.{}", path, key);
}

std::string yamlIndexPath(const std::string& path, size_t index) { return fmt::format("{}[{}]", path, index); }

platform::Error yamlError(const std::string& path, std::string_view what) {
  if (path.empty()) return platform::Error(std::string(what));
  return platform::Errorf("{}: {}", path, what);
}

std::string yamlDescribe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar: return platform::Quote(node.Scalar());
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Null: return "null";
    case YAML::NodeType::Undefined: break;
  }
  return "nothing";
}

platform::Status forEachYAMLEntry(
    const YAML::Node& node, const std::string& path,
    const std::function<platform::Status(const std::string& key, const std::string& keyPath,
                                         const YAML::Node& value)>& fn) {
  if (node.IsNull()) return platform::OK();
  if (!node.IsMap()) return platform::Fail(yamlError(path, "cannot read " + yamlDescribe(node) + " as a mapping"));
  std::set<std::string, std::less<>> seen;
  for (auto it = node.begin(); it != node.end(); ++it) {
    // The iterator yields a temporary pair: keep copies (handles to the same nodes).
    const YAML::Node key = it->first;
    const YAML::Node value = it->second;
    if (!key.IsScalar()) {
      return platform::Fail(yamlError(path, "cannot read " + yamlDescribe(key) + " as a mapping key"));
    }
    const std::string& name = key.Scalar();
    if (!seen.insert(name).second) {
      return platform::Fail(yamlError(path, fmt::format("key {} given twice (line {})", platform::Quote(name),
                                                        key.Mark().line + 1)));
    }
    PLATFORM_RETURN_IF_ERROR(fn(name, yamlKeyPath(path, name), value));
  }
  return platform::OK();
}

platform::Status decodeYAMLMap(const YAML::Node& node, const std::string& path,
                               std::initializer_list<yamlField> fields) {
  return forEachYAMLEntry(node, path,
                          [&](const std::string& key, const std::string& keyPath, const YAML::Node& value) {
                            for (const yamlField& f : fields) {
                              if (f.key == key) return f.decode(value, keyPath);
                            }
                            return platform::OK();
                          });
}

platform::Status yamlDecoder<int64_t>::decode(const YAML::Node& node, const std::string& path, int64_t& out) {
  if (node.IsNull()) return platform::OK();
  if (!node.IsScalar() || !plainOrTagged(node, "tag:yaml.org,2002:int")) {
    return platform::Fail(cannotRead(node, path, "an integer"));
  }
  // Decimal only, with an optional sign: "010" is ten, "0x10" and "1_000" are refused.
  std::string_view text = node.Scalar();
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return platform::Fail(cannotRead(node, path, "an integer"));
  }
  if (text[0] == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return platform::Fail(cannotRead(node, path, "a 64-bit integer"));
  }
  out = value;
  return platform::OK();
}

platform::Status yamlDecoder<bool>::decode(const YAML::Node& node, const std::string& path, bool& out) {
  if (node.IsNull()) return platform::OK();
  if (node.IsScalar() && plainOrTagged(node, "tag:yaml.org,2002:bool")) {
    const std::string& s = node.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") {
      out = true;
      return platform::OK();
    }
    if (s == "false" || s == "False" || s == "FALSE") {
      out = false;
      return platform::OK();
    }
  }
  return platform::Fail(cannotRead(node, path, "a boolean"));
}

platform::Status yamlDecoder<std::string>::decode(const YAML::Node& node, const std::string& path, std::string& out) {
  if (node.IsNull()) return platform::OK();
  if (!node.IsScalar()) return platform::Fail(yamlError(path, "cannot read " + yamlDescribe(node) + " as a text"));
  out = node.Scalar();
  return platform::OK();
}

platform::Error configError(const std::string& path, std::string_view what) {
  return platform::Errorf("config {}: {}", path, what);
}

platform::Status checkRanges(const std::string& path, std::initializer_list<RangedKey> keys) {
  for (const RangedKey& k : keys) {
    if (k.Value < k.Range.Min || k.Value > k.Range.Max) {
      if (k.Range.Min == kAnyInt) {
        return platform::Fail(configError(path, fmt::format("{}: {} is above {}", k.Key, k.Value, k.Range.Max)));
      }
      return platform::Fail(configError(
          path, fmt::format("{}: {} is out of range [{}, {}]", k.Key, k.Value, k.Range.Min, k.Range.Max)));
    }
  }
  return platform::OK();
}

platform::Status checkID(const std::string& path, const std::string& key, const std::string& id) {
  if (id.empty()) return platform::Fail(platform::Error(key + " is required"));
  for (std::string_view rest = id; !rest.empty();) {
    const platform::DecodedRune r = platform::DecodeRune(rest);
    if (r.rune == platform::kRuneError && r.size == 1) {
      return platform::Fail(configError(path, fmt::format("{}: {} is not valid UTF-8", key, platform::Quote(id))));
    }
    rest.remove_prefix(r.size);
  }
  return platform::OK();
}

platform::Status checkAgentBasics(const std::string& path, const std::string& tolvane_url,
                                  int64_t poll_interval_seconds) {
  if (tolvane_url.empty()) return platform::Fail(platform::Error("tolvane_url is required"));
  return checkRanges(path, {{"poll_interval_seconds", poll_interval_seconds, kAgentPollRange}});
}

}  // namespace config
