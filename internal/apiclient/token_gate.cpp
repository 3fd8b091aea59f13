/*
 * Keeps what is known of a refused token in two places under one mutex: a flag with a doubling
 * wait for the gated calls, and a set of routes for the others. Do asks Open, makes the call
 * without the lock and hands the outcome to Note; NoteUngated touches only the set. Both switch
 * state through change, which compares flag and set together before and after and logs only when
 * that turns.
 */
#include "internal/apiclient/token_gate.h"

#include <algorithm>
#include <vector>

namespace apiclient {

bool TokenRefused(const platform::Error& err) { return platform::HTTPStatusOf(err) == 401; }

const platform::ErrorKind ErrHeldBack("held back: tolvane refused the agent token");

// `first` is raised to a second because doubling a wait of zero would stay zero. max_ is computed
// from first_, so first_ must stay declared before it.
TokenGate::TokenGate(std::string token_env, std::shared_ptr<platform::Logger> log, platform::Duration first,
                     platform::Duration max)
    : env_(std::move(token_env)),
      log_(std::move(log)),
      first_(std::max(first, platform::Duration(std::chrono::seconds(1)))),
      max_(std::max(max, first_)) {}

// Reserves nothing: once retry_at_ has come, callers get through until one of them notes a
// refusal.
bool TokenGate::Open(platform::MonoTime now) const {
  platform::MutexLock lk(mu_);
  return !refused_ || now >= retry_at_;
}

bool TokenGate::Refused() const {
  platform::MutexLock lk(mu_);
  return refused_;
}

template <typename F>
void TokenGate::change(F&& f, const platform::Error* cause) {
  const bool before = refused_ || !routes_.empty();
  f();
  const bool after = refused_ || !routes_.empty();
  if (!before && after) {
    std::vector<platform::Attr> attrs = {platform::Attr("env", env_)};
    if (refused_) attrs.push_back(platform::Attr("retry_in", wait_));
    if (cause != nullptr) attrs.push_back(platform::ErrAttr(*cause));
    log_->Log(platform::Level::Error, "tolvane refused the agent token: check the token variable", attrs);
  } else if (before && !after) {
    log_->Info("tolvane accepts the agent token again", {platform::Attr("env", env_)});
  }
}

void TokenGate::Note(const platform::Result<bool>& outcome, platform::MonoTime now) {
  const int status = outcome ? 200 : platform::HTTPStatusOf(outcome.error());
  if (status == 0) return;  // no answer: nothing learnt about the token
  platform::MutexLock lk(mu_);
  if (status != 401) {
    change([&]() REQUIRES(mu_) { refused_ = false; }, nullptr);
    return;
  }
  if (!refused_) {
    change(
        [&]() REQUIRES(mu_) {
          refused_ = true;
          wait_ = first_;
          retry_at_ = now + wait_;
        },
        &outcome.error());
    return;
  }
  // With a first wait of 5s, refusals of calls made at 0s and 0.01s leave retry_at_ at 5s; one
  // made at 5s doubles the wait to 10s and moves it to 15s.
  if (now < retry_at_) return;  // let through with another call that was refused first
  wait_ = std::min(wait_ * 2, max_);
  retry_at_ = now + wait_;
}

bool TokenGate::NoteUngated(std::string_view route, const platform::Result<bool>& outcome) {
  const int status = outcome ? 200 : platform::HTTPStatusOf(outcome.error());
  if (status == 0) return false;
  platform::MutexLock lk(mu_);
  if (status != 401) {
    change([&]() REQUIRES(mu_) { routes_.erase(std::string(route)); }, nullptr);
    return false;
  }
  change([&]() REQUIRES(mu_) { routes_.insert(std::string(route)); }, &outcome.error());
  return true;
}

platform::Result<bool> TokenGate::Do(const platform::ContextPtr& ctx, const Client& client, std::string_view method,
                                     std::string_view path, const std::optional<nlohmann::ordered_json>& body,
                                     const ReplyDecoder& out) {
  // Note must get the time from before the call: with the time of the reply, a slow call could
  // seem to come after retry_at_ and double the wait again.
  const platform::MonoTime now = ctx->clock().Mono();
  if (!Open(now)) return platform::Fail(platform::Error(ErrHeldBack));
  auto got = client.Do(ctx, method, path, body, out);
  Note(got, now);
  return got;
}

}  // namespace apiclient
