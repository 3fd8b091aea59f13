#pragma once

// Files compiled into the program (templates, style sheets, scripts, fonts). The table is
// generated at build time by halvorn_embed() in cmake/Embed.cmake; nothing is read from disk
// at run time.

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One embedded file: its name relative to the embedded folder ("vendor/htmx.min.js") and its
// bytes, which live for the whole run of the program.
struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

// A read-only view of one embedded folder. Names are exact: there is no path cleaning, so
// "../x" or "a//b" never name a file.
class EmbeddedFS {
 public:
  EmbeddedFS() = default;
  // files must be sorted by name (the generator writes them so) and outlive the view.
  explicit EmbeddedFS(std::span<const EmbeddedFile> files) : files_(files) {}

  // The bytes of the file called name, or nullopt when there is none.
  std::optional<std::string_view> Read(std::string_view name) const {
    auto it = std::lower_bound(files_.begin(), files_.end(), name,
                               [](const EmbeddedFile& f, std::string_view n) { return f.name < n; });
    if (it == files_.end() || it->name != name) return std::nullopt;
    return it->data;
  }

  // The names that begin with prefix, in byte order.
  std::vector<std::string> List(std::string_view prefix = {}) const {
    std::vector<std::string> names;
    for (const auto& f : files_) {
      if (f.name.starts_with(prefix)) names.emplace_back(f.name);
    }
    return names;
  }

  std::span<const EmbeddedFile> Files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;
};

}  // namespace platform
