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

  std::string dir_;
  std::vector<std::string> files_;
};

}  // namespace config::testing
