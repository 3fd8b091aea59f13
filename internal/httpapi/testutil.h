// Test support for the API: requests served straight through a handler, a
// logger whose lines the test reads back, and a fixture that serves the API
// over a real store file and a real engine on the in-memory cloud.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/httpapi/server.h"
#include "internal/orchestrator/testutil.h"
#include "internal/platform/http_server.h"
#include "internal/platform/log.h"

namespace httpapi::testing {

struct Call {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::optional<std::string> body = std::nullopt;  // with a declared length
  bool chunked = false;                            // send `body` without one
  std::string remote = "127.0.0.1:40000";          // the connection's address
  platform::ContextPtr ctx = nullptr;              // the request's context; background when none
};

// Serves one request through `h`, as the server would hand it over.
inline platform::ResponseWriter serve(const platform::Handler& h, const Call& c, platform::Request* seen = nullptr) {
  platform::Request r(c.method, c.target);
  r.SetRemoteAddr(c.remote);
  if (c.ctx) r.SetContext(c.ctx);
  for (const auto& [k, v] : c.headers) r.Header().Add(k, v);
  if (c.body) {
    if (c.chunked) {
      r.SetChunkedBody(*c.body);
    } else {
      r.SetBody(*c.body);
    }
  }
  platform::ResponseWriter w;
  h(w, r);
  if (seen != nullptr) *seen = r;
  return w;
}

inline std::pair<std::string, std::string> bearer(std::string_view token) {
  return {"Authorization", "Bearer " + std::string(token)};
}

// A logger at `level` that keeps its lines.
class CapturedLog {
 public:
  explicit CapturedLog(platform::Level level = platform::Level::Debug)
      : logger_(std::make_shared<platform::Logger>(
            [this](std::string_view line) {
              std::lock_guard lk(mu_);
              lines_.emplace_back(line);
            },
            level)) {}

  std::shared_ptr<platform::Logger> logger() const { return logger_; }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The lines that hold `part`.
  std::vector<std::string> with(std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  void clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<platform::Logger> logger_;
};

inline constexpr const char* kAdminToken = "admin-token-1";
inline constexpr const char* kAgentToken = "agent-token-1";

// The API over a store file, the engine and the in-memory cloud of
// orchestrator::testing::EngineTest (validators v1 and v2 seeded idle with
// ports, one fake clock), with both tokens set.
class RouteTest : public orchestrator::testing::EngineTest {
 public:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    server_ = Server::New(db_, o_, logs_.Logger());
    server_->WithAuth(kAdminToken, kAgentToken);
    h_ = server_->Handler();
  }

  // A request with the agent token, the admin token, or none.
  platform::ResponseWriter Agent(std::string method, std::string target, std::optional<std::string> body = {}) {
    return serve(h_, {std::move(method), std::move(target), {bearer(kAgentToken)}, std::move(body)});
  }
  platform::ResponseWriter Admin(std::string method, std::string target, std::optional<std::string> body = {}) {
    return serve(h_, {std::move(method), std::move(target), {bearer(kAdminToken)}, std::move(body)});
  }
  platform::ResponseWriter Open(std::string method, std::string target, std::optional<std::string> body = {}) {
    return serve(h_, {std::move(method), std::move(target), {}, std::move(body)});
  }

  std::shared_ptr<Server> server_;
  platform::Handler h_;
};

}  // namespace httpapi::testing
