// Test support for the loaders: a folder of its own per test, holding the
// configuration files the test writes.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace config::testing {

// "a.b.c" with `value` as nested YAML mappings.
inline std::string nested(const std::string& key_path, const std::string& value) {
  std::string out;
  std::string indent;
  size_t start = 0;
  for (size_t dot; (dot = key_path.find('.', start)) != std::string::npos; start = dot + 1) {
    out += indent + key_path.substr(start, dot - start) + ":\n";
    indent += "  ";
  }
  return out + indent + key_path.substr(start) + ": " + value + "\n";
}

// A value outside its key's range, and the range as the refusal tells it.
struct OutOfRange {
  std::string key;    // the key path
  std::string value;  // as written in the file
  std::string range;  // "[1, 3600]", or "above 100" for a range without a bottom
};

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "config_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const std::string& f : files_) ::unlink(f.c_str());
    ::rmdir(dir_.c_str());
  }

  // Writes `text` to a new file in the test's folder and returns its path.
  std::string write(const std::string& text) {
    std::string path = dir_ + "/config" + std::to_string(files_.size()) + ".yaml";
    std::ofstream(path, std::ios::binary) << text;
    files_.push_back(path);
    return path;
  }

  // Loads `text` with `loader`, which must succeed.
  template <typename Loader>
  auto loadOK(Loader loader, const std::string& text) {
    auto got = loader(write(text));
    EXPECT_TRUE(got.has_value()) << text << "\n-> " << got.error().text();
    return got.value_or(typename decltype(got)::value_type{});
  }

  // Loads `text` with `loader`, which must fail, and returns the error text.
  template <typename Loader>
  std::string loadError(Loader loader, const std::string& text) {
    auto got = loader(write(text));
    EXPECT_FALSE(got.has_value()) << text;
    return got ? std::string() : got.error().text();
  }

  // Loads the file `text(c)` with `loader` for each case, which must fail with
  // "config <path>: <key>: <value> is out of range <range>".
  template <typename Loader, typename Text>
  void expectOutOfRange(Loader loader, const std::vector<OutOfRange>& cases, Text text) {
    for (const OutOfRange& c : cases) {
      const std::string body = text(c);
      const std::string got = loadError(loader, body);
      // A range without a bottom is told by its top: "above 100".
      const std::string tail = c.range.starts_with("above ") ? " is " + c.range : " is out of range " + c.range;
      EXPECT_EQ(got, "config " + files_.back() + ": " + c.key + ": " + c.value + tail) << body;
    }
  }

  std::string dir_;
  std::vector<std::string> files_;
};

}  // namespace config::testing
