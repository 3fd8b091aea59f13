#include "internal/apiclient/client.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/platform/json.h"
#include "internal/platform/quote.h"
#include "internal/platform/url.h"

namespace apiclient {
namespace {

using platform::Error;
using platform::Fail;

// An HTTP method is a token: visible ASCII without separators.
bool validMethod(std::string_view m) {
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return !m.empty() && std::all_of(m.begin(), m.end(), [&](char c) {
    return c > ' ' && c < 0x7f && kSeparators.find(c) == std::string_view::npos;
  });
}

// The id as one path segment: escaped, and "." or ".." with their dots
// escaped too, since URL handling folds those segments away.
std::string segment(std::string_view id) {
  if (id == "." || id == "..") return id == "." ? "%2E" : "%2E%2E";
  return platform::PathEscape(id);
}

}  // namespace

platform::Result<bool> Client::Do(const platform::ContextPtr& ctx, std::string_view method, std::string_view path,
                                  const std::optional<nlohmann::ordered_json>& body, const ReplyDecoder& out) const {
  platform::HTTPRequest req;
  req.method = method.empty() ? "GET" : std::string(method);
  req.url = BaseURL + std::string(path);
  if (!validMethod(req.method)) {
    return Fail(Error("build request: net/http: invalid method " + platform::Quote(req.method)));
  }
  if (auto parsed = platform::ParseURL(req.url); !parsed) return Fail(platform::Wrap("build request", parsed.error()));
  if (body) {
    req.body = platform::DumpJSON(*body);
    req.headers.Set("Content-Type", "application/json");
  }
  if (!Token.empty()) req.headers.Set("Authorization", "Bearer " + Token);
  req.timeout = Timeout;
  req.redirects = platform::RedirectPolicy::None();

  auto reply = HTTPClient->Do(ctx, req);
  if (!reply) return Fail(platform::Wrapf(reply.error(), "{} {}", method, path));
  if (reply->status == 204) return false;
  if (reply->status >= 300) {
    return Fail(platform::Errorf("{} {}: status {}: {}", method, path, reply->status, reply->body)
                    .WithHTTPStatus(reply->status));
  }
  // tolvane answered: a reply that does not decode still carries its
  // status, so that no caller takes it for a request that found no answer.
  if (out && !reply->body.empty()) {
    auto decoded = platform::ParseJSON(reply->body);
    if (!decoded) {
      return Fail(
          platform::Wrapf(decoded.error(), "{} {}: decode response", method, path).WithHTTPStatus(reply->status));
    }
    if (auto filled = out(*decoded); !filled) {
      return Fail(
          platform::Wrapf(filled.error(), "{} {}: decode response", method, path).WithHTTPStatus(reply->status));
    }
  }
  return true;
}

bool Retryable(const platform::Error& err) {
  const int status = platform::HTTPStatusOf(err);
  return status == 0 || status >= 500;
}

std::string AgentPath(std::string_view validator_id, std::string_view route) {
  return fmt::format("/api/v1/agents/{}/{}", segment(validator_id), route);
}

std::string ProberPath(std::string_view site_id, std::string_view route) {
  return fmt::format("/api/v1/probers/{}/{}", segment(site_id), route);
}

}  // namespace apiclient
