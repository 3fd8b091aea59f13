// The agents' JSON client of tolvane's API. pellick and prober each make one
// Client at start-up and share it, unchanged, with all their workers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/platform/clock.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/http_client.h"

namespace apiclient {

// Fills the caller's record from the JSON value of a reply. An error says
// what did not fit; Do puts the method, path and "decode response" before it.
using ReplyDecoder = std::function<platform::Status(const nlohmann::json& value)>;

// Holds no mutable state: Do may run on any number of threads at once (the
// HTTP client's connection pool is the only shared part).
struct Client {
  // tolvane's base URL. Request paths are appended to it as they are: no
  // slash is added or removed.
  std::string BaseURL;
  // Sends every request; connections are reused between requests.
  std::shared_ptr<const platform::HTTPClient> HTTPClient;
  // Time limit of each request, connect to last reply byte (0 or less: none),
  // set by the program's start-up.
  platform::Duration Timeout{0};
  // The agent token, sent as "Authorization: Bearer <token>"; when empty no
  // Authorization header is sent at all.
  std::string Token;

  // Sends one request to BaseURL + path and reads the reply. `body`, when
  // given, goes as compact JSON with "Content-Type: application/json".
  // Redirects are never followed (the token would go along). Returns:
  //   - 204: false; `out` is not called;
  //   - another status below 300: true; `out` gets the decoded body unless
  //     the body is empty or `out` is null. A body that is not JSON, or that
  //     `out` refuses, fails with "<method> <path>: decode response: <why>",
  //     carrying the reply's status (tolvane did answer);
  //   - 300 or above: the error "<method> <path>: status <code>: <body>"
  //     carrying the status (platform::HTTPStatusOf), body exactly as received;
  //   - a request that cannot be built: "build request: <why>";
  //   - a transport failure: "<method> <path>: <HTTP client error>", e.g.
  //     `POST /api/v1/agents/register: Post "http://h/...": connection refused`,
  //     keeping the cause's kind (cancellation, deadline, network).
  // A reply body cut off part-way fails as a transport failure rather than
  // counting what was read. Never retries.
  platform::Result<bool> Do(const platform::ContextPtr& ctx, std::string_view method, std::string_view path,
                            const std::optional<nlohmann::ordered_json>& body = std::nullopt,
                            const ReplyDecoder& out = nullptr) const;
};

// Whether a failed Do may succeed when sent again unchanged: tolvane gave no
// answer (a transport failure), or answered with a server error (5xx). An
// answer of 4xx is final: the same request would be refused again, and a
// 2xx reply that did not decode was taken.
bool Retryable(const platform::Error& err);

// "/api/v1/agents/<validator id>/<route>", the id escaped as one path segment
// (platform::PathEscape; "." and ".." as "%2E" and "%2E%2E").
std::string AgentPath(std::string_view validator_id, std::string_view route);
// "/api/v1/probers/<site id>/<route>", the id escaped as one path segment.
std::string ProberPath(std::string_view site_id, std::string_view route);

}  // namespace apiclient
