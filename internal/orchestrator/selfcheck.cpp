// What an agent is told to work on, what its self-check report does to the
// address, and the settle delay after association.
#include <chrono>

#include <fmt/format.h>

#include "internal/orchestrator/orchestrator.h"

namespace orchestrator {

Result<Assignment> Orchestrator::AssignmentForValidator(const ContextPtr& ctx, std::string_view validator_id) {
  PLATFORM_ASSIGN_OR_RETURN(auto v, DB->GetValidator(ctx, validator_id));
  if (!v.CurrentIPID) return Assignment{};
  PLATFORM_ASSIGN_OR_RETURN(auto row, DB->GetIP(ctx, *v.CurrentIPID));
  if (row.State != "awaiting_self_check" && row.State != "checking") return Assignment{};
  if (row.State == "awaiting_self_check") {
    PLATFORM_ASSIGN_OR_RETURN(bool settled, isFIPSettled(ctx, row));
    if (!settled) return Assignment{};
  }
  PLATFORM_ASSIGN_OR_RETURN(auto types, DB->ListResolvedCheckTypes(ctx));
  Assignment out;
  out.Item = std::move(row);
  for (auto& t : types) out.Checks.push_back(CheckConfig{std::move(t.Type), std::move(t.Targets)});
  return out;
}

Result<bool> Orchestrator::isFIPSettled(const ContextPtr& ctx, const db::IPQueueItem& row) {
  PLATFORM_ASSIGN_OR_RETURN(auto settings, DB->GetSettings(ctx));
  if (settings.FIPSettleSeconds > 0 && row.FIPAssociatedAt) {
    return DB->Now() >= platform::SecondsAfter(*row.FIPAssociatedAt, settings.FIPSettleSeconds);
  }
  return true;
}

Status Orchestrator::SelfCheckResult(const ContextPtr& ctx, std::string_view validator_id, int64_t ip_id, bool success,
                                     std::string_view detail, std::optional<int64_t> attempt) {
  const std::string payload = db::SelfCheckResultPayload(success, detail);
  if (attempt) {
    RecordEventForAttempt(ctx, db::kSourcePellick, validator_id, ip_id, *attempt, db::kEventSelfCheckResult, payload);
  } else {
    event(ctx, db::kSourcePellick, validator_id, ip_id, db::kEventSelfCheckResult, payload);
  }
  PLATFORM_ASSIGN_OR_RETURN(auto row, DB->GetIP(ctx, ip_id));
  const std::string vid(validator_id);
  // A report of an earlier attempt (sent again after its answer was lost,
  // while the row went round again) says nothing of the current one.
  if (attempt && *attempt != row.AttemptNumber) {
    Log->Warn("ignoring a self-check of another attempt",
              {Attr("validator", validator_id), Attr("ip_id", ip_id), Attr("attempt", *attempt),
               Attr("current_attempt", row.AttemptNumber)});
    return OK();
  }
  if (row.State != "awaiting_self_check" || row.OwnerValidatorID != vid) {
    Log->Warn(success ? "ignoring self-check success for an address the validator does not hold"
                      : "ignoring failed self-check for an address the validator does not hold",
              {Attr("validator", validator_id), Attr("ip_id", ip_id), Attr("state", row.State)});
    return OK();
  }
  if (success) {
    if (auto s = DB->SetChecking(ctx, ip_id, vid, row.AttemptNumber, leaseTTL()); !s) {
      if (!platform::Is(s.error(), db::ErrInvalidState)) return s;
      // Moved on between the read and the update: as if it had been read so.
      Log->Warn("ignoring self-check success for an address the validator does not hold",
                {Attr("validator", validator_id), Attr("ip_id", ip_id)});
    }
    return OK();
  }
  // Everything below is decided for the attempt as read (the report's own
  // when it names one): a copy of this report that comes in again while the
  // row has gone round must not touch the attempt that follows, neither its
  // floating IP (the detach spares one held by another attempt) nor its
  // count (FailSelfCheck takes only this attempt).
  if (!row.FIPID.empty()) {
    if (auto s = detachFromValidator(ctx, row.FIPID, vid, {vid, row.ID, row.AttemptNumber}); !s) {
      Log->Failed(ctx, "disassociate fip after failed self-check", s.error(),
                  {Attr("ip_id", ip_id), Attr("fip_id", row.FIPID)});
    }
  }
  return failSelfCheck(ctx, row, vid, detail);
}

Status Orchestrator::failSelfCheck(const ContextPtr& ctx, const db::IPQueueItem& row, const std::string& validator_id,
                                   std::string_view detail) {
  PLATFORM_ASSIGN_OR_RETURN(auto settings, DB->GetSettings(ctx));
  auto r = DB->FailSelfCheck(ctx, row.ID, validator_id, row.AttemptNumber, detail, settings.SelfCheckMaxAttempts);
  if (!r) {
    if (platform::Is(r.error(), db::ErrInvalidState)) {
      Log->Warn("ignoring failed self-check for an address the validator does not hold",
                {Attr("validator", validator_id), Attr("ip_id", row.ID), Attr("attempt", row.AttemptNumber)});
      return OK();
    }
    return Fail(r.error());
  }
  if (r->Failed) {
    event(ctx, db::kSourceTolvane, "", row.ID, db::kEventRetryOrFail,
          db::RetryOrFailPayload(db::RetryReasonSelfCheckGaveUp(r->Failures, r->Validators, detail)));
    return OK();
  }
  event(ctx, db::kSourceTolvane, "", row.ID, db::kEventRetryOrFail,
        db::RetryOrFailPayload(db::RetryReasonSelfCheckRetrying(detail)));
  if (!r->NewRound) {
    event(ctx, db::kSourceTolvane, "", row.ID, db::kEventValidatorExcluded,
          db::ValidatorExcludedPayload(validator_id, r->Failures));
  }
  return OK();
}

Status Orchestrator::SetFIPSettleSeconds(const ContextPtr& ctx, int64_t seconds) {
  PLATFORM_RETURN_IF_ERROR(db::CheckSettleDelay(seconds, Cfg.SelfCheckTimeoutSeconds, Cfg.LeaseTTLSeconds));
  return DB->SetFIPSettleSeconds(ctx, seconds);
}

}  // namespace orchestrator
