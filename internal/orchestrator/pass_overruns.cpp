/*
 * Turns a run of pass times into few log lines by keeping one flag, whether the last pass overran,
 * and counters that restart with each line written. An overrun that opens a spell is logged at
 * once, later ones are counted, and the next pass in time reports what is still uncounted in the
 * log. There is no locking, so calls must come from one thread.
 */
#include "internal/orchestrator/pass_overruns.h"

#include <algorithm>

namespace orchestrator {

using platform::Attr;

PassOverruns::PassOverruns(std::shared_ptr<platform::Logger> log, platform::Clock& clock,
                           platform::Duration interval, platform::Duration summary_every)
    : log_(std::move(log)), clock_(clock), interval_(interval), summary_every_(summary_every) {}

void PassOverruns::Note(platform::Duration took, const PassSteps& steps) {
  const platform::MonoTime now = clock_.Mono();
  if (took <= interval_) {
    if (!spell_) return;
    spell_ = false;
    std::vector<Attr> attrs{Attr("passes", untold_), Attr("interval", interval_)};
    // At 0 the last overrun already had its own WARN line and longest_ is zero, so no longest pass
    // is shown.
    if (untold_ > 0) attrs.push_back(Attr("longest", longest_));
    log_->Log(platform::Level::Info, "orchestrator passes within their interval again", attrs);
    untold_ = 0;
    longest_ = {};
    return;
  }
  if (!spell_) {
    spell_ = true;
    untold_ = 0;
    longest_ = {};
    last_line_ = now;
    log_->Warn("orchestrator pass took longer than its interval",
               {Attr("took", took), Attr("interval", interval_), Attr("reconcile", steps.Reconcile),
                Attr("claims", steps.Claims), Attr("claimed", steps.Claimed), Attr("window", steps.Window),
                Attr("leases", steps.Leases), Attr("finalize", steps.Finalize)});
    return;
  }
  untold_++;
  longest_ = std::max(longest_, took);
  // The period runs from the last WARN line and is checked only when a pass overruns; a summary
  // held back here keeps its counts for the next line.
  if (now - last_line_ < summary_every_) return;
  last_line_ = now;
  // The step times are those of the pass that triggers the line, which need not be the longest
  // one.
  log_->Warn("orchestrator passes took longer than their interval",
             {Attr("passes", untold_), Attr("longest", longest_), Attr("interval", interval_),
              Attr("reconcile", steps.Reconcile), Attr("claims", steps.Claims), Attr("claimed", steps.Claimed),
              Attr("window", steps.Window), Attr("leases", steps.Leases), Attr("finalize", steps.Finalize)});
  untold_ = 0;
  longest_ = {};
}

}  // namespace orchestrator
