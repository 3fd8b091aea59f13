// The log lines of one test of the agents' client, in the order written.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/log.h"

namespace apiclient::testutil {

class Lines {
 public:
  std::shared_ptr<platform::Logger> Logger() {
    return std::make_shared<platform::Logger>([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  std::vector<std::string> Get() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // As many lines as parts, each holding its part.
  void Expect(const std::vector<std::string>& parts) const {
    const auto got = Get();
    ASSERT_EQ(got.size(), parts.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_THAT(got[i], ::testing::HasSubstr(parts[i]));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace apiclient::testutil
