// What an agent does when tolvane refuses its token.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "internal/apiclient/client.h"
#include "internal/platform/clock.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/log.h"

namespace apiclient {

// Whether tolvane refused the request's agent token (status 401): the
// agent's token and tolvane's differ, a fault of the configuration that no
// retry mends. The same request goes through once an operator makes the
// two agree, without a restart of the agent.
bool TokenRefused(const platform::Error& err);

// A call that needs the token, not made because tolvane refuses the token
// and the gate's wait is not over. It has no HTTP status, so Retryable
// holds for it: the caller keeps what it would have sent.
extern const platform::ErrorKind ErrHeldBack;

// The calls of one agent that need the agent token, gated while tolvane
// refuses it. The first refusal logs one ERROR naming the token's variable;
// from then on such calls wait, `first` after that refusal and twice as long
// after each further one, at most `max`, and the agent holds what they would
// have sent. The first answer of tolvane that is not a refusal ends it
// (INFO). Times are on the monotonic clock the caller passes. Safe for
// concurrent use.
class TokenGate {
 public:
  static constexpr platform::Duration kMaxWait = std::chrono::minutes(1);

  TokenGate(std::string token_env, std::shared_ptr<platform::Logger> log, platform::Duration first,
            platform::Duration max = kMaxWait);

  // Whether a call that needs the token may go at `now`.
  bool Open(platform::MonoTime now) const;
  // Notes the outcome of such a call that went at `now`. A refusal closes
  // the gate; any other answer of tolvane opens it. A call that found no
  // answer changes nothing. A refusal of a call that went while another
  // one was already refused (both let through together) does not lengthen
  // the wait again.
  void Note(const platform::Result<bool>& outcome, platform::MonoTime now);
  // Whether tolvane refuses the token as far as the agent knows.
  bool Refused() const;

  // client.Do of a request that needs the token, through the gate at the
  // context clock's now: ErrHeldBack without a call while it is closed,
  // else the call, whose outcome is noted.
  platform::Result<bool> Do(const platform::ContextPtr& ctx, const Client& client, std::string_view method,
                            std::string_view path, const std::optional<nlohmann::ordered_json>& body);

 private:
  const std::string env_;
  const std::shared_ptr<platform::Logger> log_;
  const platform::Duration first_;
  const platform::Duration max_;

  mutable std::mutex mu_;
  bool refused_ = false;           // guarded by mu_
  platform::Duration wait_{0};     // guarded by mu_: the last wait
  platform::MonoTime retry_at_{};  // guarded by mu_: when the next call may go
};

}  // namespace apiclient
