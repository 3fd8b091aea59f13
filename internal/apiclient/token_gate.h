// What an agent does when tolvane refuses its token.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "internal/apiclient/client.h"
#include "internal/platform/clock.h"
#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/log.h"
#include "internal/platform/mutex.h"
#include "internal/platform/thread_annotations.h"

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
// (INFO). Calls that are never held back (heartbeats, polls) note their
// outcome too, route by route: a refusal of any of them is the same one
// ERROR, and the INFO comes once no route is refused any more, so that a
// refused token is said once however many routes find it out. Times are on
// the monotonic clock the caller passes. Safe for concurrent use.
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
  // Notes the outcome of a call on `route` that is not held back by the
  // gate: a refusal is remembered for the route (and said, unless another
  // refusal was said already), any other answer forgets it; a call that
  // found no answer changes nothing. It does not close the gate: the calls
  // it holds back find out for themselves. Returns whether the outcome was
  // a refusal, which the caller leaves unlogged.
  bool NoteUngated(std::string_view route, const platform::Result<bool>& outcome);
  // Whether tolvane refuses the token as far as the gated calls know.
  bool Refused() const;

  // client.Do of a request that needs the token, through the gate at the
  // context clock's now: ErrHeldBack without a call while it is closed,
  // else the call (with `out` as its reply decoder), whose outcome is noted.
  platform::Result<bool> Do(const platform::ContextPtr& ctx, const Client& client, std::string_view method,
                            std::string_view path, const std::optional<nlohmann::ordered_json>& body,
                            const ReplyDecoder& out = nullptr);

 private:
  const std::string env_;
  const std::shared_ptr<platform::Logger> log_;
  const platform::Duration first_;
  const platform::Duration max_;

  // Logs the one ERROR when nothing was refused before the change `f` makes,
  // the one INFO when nothing is refused after it. `f` runs with mu_ held
  // too: `[&]() REQUIRES(mu_) {...}`.
  template <typename F>
  void change(F&& f, const platform::Error* cause) REQUIRES(mu_);

  mutable platform::Mutex mu_;
  bool refused_ GUARDED_BY(mu_) = false;  // the gated calls
  std::set<std::string> routes_ GUARDED_BY(mu_);  // ungated routes refused
  platform::Duration wait_ GUARDED_BY(mu_){0};  // the last wait
  platform::MonoTime retry_at_ GUARDED_BY(mu_){};  // when the next call may go
};

}  // namespace apiclient
