/*
 * Converts reply records and page parts into the values the templates read, with overloads chosen
 * by type. Stored fields go in as they are, while view methods run here once, so a template sees
 * their results as ordinary fields and can't tell them apart. The string keys are the link to the
 * templates: renaming one means changing each template that reads it.
 */
#include "internal/dashboard/values.h"

namespace dashboard {

using htmltmpl::Record;
using htmltmpl::Value;

Value toValue(const ipQueueItem& it) {
  Record r;
  r.Add("ID", it.ID).Add("IPAddress", it.IPAddress).Add("Sequence", it.Sequence).Add("State", it.State);
  r.Add("OwnerValidatorID", it.OwnerValidatorID).Add("FIPID", it.FIPID).Add("AttemptNumber", it.AttemptNumber);
  r.Add("RetryCount", it.RetryCount).Add("LeaseExpiresAt", it.LeaseExpiresAt).Add("EgressComplete", it.EgressComplete);
  r.Add("OverallResult", it.OverallResult).Add("AssignedAt", it.AssignedAt).Add("FIPAssociatedAt", it.FIPAssociatedAt);
  r.Add("AggregatedAt", it.AggregatedAt).Add("FIPReleasedAt", it.FIPReleasedAt).Add("CycleID", it.CycleID);
  r.Add("CreatedAt", it.CreatedAt).Add("UpdatedAt", it.UpdatedAt);
  return r;
}

// The zero given to the map is what a lookup of an absent key yields, so a state with no entries
// shows as 0. It is an int64_t like the counts, so both print alike.
Value countsValue(const std::map<std::string, int64_t>& counts) {
  htmltmpl::Map m{Value(int64_t{0})};
  for (const auto& [k, v] : counts) m.Set(k, v);
  return m;
}

Value toValue(const statusResponse& s) {
  return Record()
      .Add("TotalIPs", s.TotalIPs)
      .Add("IPsByState", countsValue(s.IPsByState))
      .Add("TotalValidators", s.TotalValidators)
      .Add("ResultsByOverall", countsValue(s.ResultsByOverall));
}

// Elapsed is worked out here from `now`, so the record is a snapshot and doesn't advance while the
// page is drawn.
Value toValue(const scanStatusDTO& s, WallTime now) {
  Record r;
  r.Add("State", s.State).Add("Running", s.Running).Add("DryRun", s.DryRun).Add("Pages", s.Pages);
  r.Add("Discovered", s.Discovered).Add("Free", s.Free).Add("Added", s.Added).Add("Requeued", s.Requeued);
  r.Add("Reordered", s.Reordered).Add("SkippedInProgress", s.SkippedInProgress).Add("StartedAt", s.StartedAt);
  r.Add("FinishedAt", s.FinishedAt).Add("Error", s.Error);
  r.Add("StateLabel", s.StateLabel()).Add("PillClass", s.PillClass()).Add("Finished", s.Finished());
  r.Add("Handled", s.Handled()).Add("Indeterminate", s.Indeterminate()).Add("Elapsed", s.Elapsed(now));
  return r;
}

// Carries both units: the minutes fill the form, so 90 stored seconds show as 1.5, which
// parseMinutes turns back into 90 on saving.
Value toValue(const autoCycleDTO& a) {
  Record r;
  r.Add("Enabled", a.Enabled).Add("IntervalSeconds", a.IntervalSeconds).Add("MaxRunSeconds", a.MaxRunSeconds);
  r.Add("Phase", a.Phase).Add("RunStartedAt", a.RunStartedAt).Add("NextRunAt", a.NextRunAt);
  r.Add("LastRunStartedAt", a.LastRunStartedAt).Add("LastRunFinishedAt", a.LastRunFinishedAt);
  r.Add("LastOutcome", a.LastOutcome).Add("LastError", a.LastError).Add("LastScannedFree", a.LastScannedFree);
  r.Add("RunsTotal", a.RunsTotal);
  r.Add("IntervalMinutes", a.IntervalMinutes()).Add("MaxRunMinutes", a.MaxRunMinutes());
  r.Add("PhaseLabel", a.PhaseLabel()).Add("OutcomeLabel", a.OutcomeLabel()).Add("OutcomePillClass", a.OutcomePillClass());
  return r;
}

Value toValue(const Badge& b) { return Record().Add("Class", b.Class).Add("Label", b.Label); }

// Each pair in Keep becomes a small record with Key and Value, so a template can loop over them
// and read both by name.
Value toValue(const PagerData& p) {
  return Record()
      .Add("Wrap", p.Wrap)
      .Add("Page", p.Page)
      .Add("PerPage", p.PerPage)
      .Add("Total", p.Total)
      .Add("Pages", p.Pages)
      .Add("From", p.From)
      .Add("To", p.To)
      .Add("PrevURL", p.PrevURL)
      .Add("NextURL", p.NextURL)
      .Add("Base", p.Base)
      .Add("Keep", htmltmpl::ListOf(p.Keep, [](const std::pair<std::string, std::string>& kv) {
             return htmltmpl::Value(htmltmpl::Record().Add("Key", kv.first).Add("Value", kv.second));
           }));
}

}  // namespace dashboard
