#include "internal/apiclient/token_gate.h"

#include <algorithm>

namespace apiclient {

bool TokenRefused(const platform::Error& err) { return platform::HTTPStatusOf(err) == 401; }

const platform::ErrorKind ErrHeldBack("held back: tolvane refused the agent token");

TokenGate::TokenGate(std::string token_env, std::shared_ptr<platform::Logger> log, platform::Duration first,
                     platform::Duration max)
    : env_(std::move(token_env)),
      log_(std::move(log)),
      first_(std::max(first, platform::Duration(std::chrono::seconds(1)))),
      max_(std::max(max, first_)) {}

bool TokenGate::Open(platform::MonoTime now) const {
  std::lock_guard lk(mu_);
  return !refused_ || now >= retry_at_;
}

bool TokenGate::Refused() const {
  std::lock_guard lk(mu_);
  return refused_;
}

void TokenGate::Note(const platform::Result<bool>& outcome, platform::MonoTime now) {
  const int status = outcome ? 200 : platform::HTTPStatusOf(outcome.error());
  if (status == 0) return;  // no answer: nothing learnt about the token
  std::lock_guard lk(mu_);
  if (status != 401) {
    if (refused_) {
      refused_ = false;
      log_->Info("tolvane accepts the agent token again", {platform::Attr("env", env_)});
    }
    return;
  }
  if (!refused_) {
    refused_ = true;
    wait_ = first_;
    retry_at_ = now + wait_;
    log_->Error("tolvane refused the agent token: check the token variable",
                {platform::Attr("env", env_), platform::Attr("retry_in", wait_), platform::ErrAttr(outcome.error())});
    return;
  }
  if (now < retry_at_) return;  // let through with another call that was refused first
  wait_ = std::min(wait_ * 2, max_);
  retry_at_ = now + wait_;
}

platform::Result<bool> TokenGate::Do(const platform::ContextPtr& ctx, const Client& client, std::string_view method,
                                     std::string_view path, const std::optional<nlohmann::ordered_json>& body) {
  const platform::MonoTime now = ctx->clock().Mono();
  if (!Open(now)) return platform::Fail(platform::Error(ErrHeldBack));
  auto got = client.Do(ctx, method, path, body);
  Note(got, now);
  return got;
}

}  // namespace apiclient
