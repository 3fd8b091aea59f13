// View methods of the reply records and the duration texts the pages show.
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "internal/dashboard/dto.h"
#include "internal/platform/domain.h"

namespace dashboard {

// Shows at most two units, picked by the largest one that is not zero. Rounding comes before the
// split, so 59.5 s becomes 60 whole seconds and reads "1 мин 00 с", not "60 с". In the hour form
// the left-over seconds are dropped: 3725 s gives "1 ч 02 мин".
std::string fmtDuration(Duration d) {
  constexpr int64_t kSecond = 1'000'000'000;
  int64_t ns = d.count();
  // A negative span shows as zero; Elapsed relies on this when the end lies before the start.
  if (ns < 0) ns = 0;
  // Whole seconds, halves away from zero; no addition that could overflow.
  int64_t total = ns / kSecond;
  if (ns % kSecond >= kSecond / 2) ++total;
  const int64_t h = total / 3600;
  const int64_t m = total % 3600 / 60;
  const int64_t s = total % 60;
  if (h > 0) return fmt::format("{} ч {:02} мин", h, m);
  if (m > 0) return fmt::format("{} мин {:02} с", m, s);
  return fmt::format("{} с", s);
}

std::string secondsToMinutes(int64_t seconds) {
  char buf[128];
  const double minutes = static_cast<double>(seconds) / 60.0;
  // With no precision given, to_chars writes the fewest digits that read back as the same double,
  // and the fixed format keeps exponents out: 90 gives "1.5" and 6'000'000'000'000 gives
  // "100000000000". An int64_t divided by 60 is far shorter than the buffer.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, minutes, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", minutes);
  return std::string(buf, end);
}

// ---- Scans -------------------------------------------------------------------

std::string scanStatusDTO::StateLabel() const {
  if (State == "done") return "готово";
  if (State == "error") return "ошибка";
  if (State == "listing") return "читаются страницы";
  if (State == "clearing") return "очистка";
  if (State == "enqueuing") return "ставятся в очередь";
  if (State == "cancelled") return "отменено";
  if (State.empty() || State == "idle") return "нет активного сканирования";
  // A state without a translation is shown as it is, so a new one stays visible on the page;
  // PillClass makes it neutral.
  return State;
}

std::string scanStatusDTO::PillClass() const {
  if (State == "done") return "pill-success";
  if (State == "error") return "pill-danger";
  if (State == "listing" || State == "clearing" || State == "enqueuing") return "pill-info";
  if (State == "cancelled") return "pill-cancel";
  return "pill-neutral";
}

// Running outweighs the state: "done" with Running still set does not count as finished.
bool scanStatusDTO::Finished() const {
  return !Running && (State == "done" || State == "error" || State == "cancelled");
}

int64_t scanStatusDTO::Handled() const { return Added + Requeued + Reordered + SkippedInProgress; }

// While enqueuing, progress can be measured only once Free is positive; zero or a negative value
// keeps the bar indeterminate.
bool scanStatusDTO::Indeterminate() const {
  return State == "clearing" || State == "listing" || (State == "enqueuing" && Free <= 0);
}

std::string scanStatusDTO::Elapsed(WallTime now) const {
  if (!StartedAt) return "";
  // A finish time is ignored while Running is set, and a stopped scan without one is measured up
  // to now.
  const WallTime end = (!Running && FinishedAt) ? *FinishedAt : now;
  int64_t span = 0;
  // Time points at opposite ends of the range can differ by more than int64_t holds. The span is
  // then pinned to the maximum, or to zero when the end comes first.
  if (__builtin_sub_overflow(end.time_since_epoch().count(), StartedAt->time_since_epoch().count(), &span)) {
    span = end > *StartedAt ? INT64_MAX : 0;
  }
  return fmtDuration(Duration(span));
}

// ---- Registry ----------------------------------------------------------------

namespace {
std::string classOf(int64_t total, int64_t ok) {
  // No checks at all is a class of its own and is settled before the verdict is asked for.
  if (total == 0) return "none";
  switch (platform::VerdictFor(ok, total)) {
    case platform::Verdict::Pass: return "ok";
    case platform::Verdict::Fail: return "fail";
    default: return "part";
  }
}
}  // namespace

std::string resultClass(const levelResult& l) { return classOf(l.Total, l.OK); }
std::string resultClass(const typeStat& t) { return classOf(t.Total, t.OK); }

// ---- Configuration -----------------------------------------------------------

std::string inboundChecksDTO::TLSMode() const {
  // Unset and empty differ: no list means automatic, while a list that is present but empty turns
  // the checks off.
  if (!TLSChecks) return "auto";
  if (TLSChecks->empty()) return "disabled";
  return "custom";
}

std::string autoCycleDTO::IntervalMinutes() const { return secondsToMinutes(IntervalSeconds); }
std::string autoCycleDTO::MaxRunMinutes() const { return secondsToMinutes(MaxRunSeconds); }

std::string autoCycleDTO::PhaseLabel() const {
  if (Phase == "idle") return "ожидает запуска";
  if (Phase == "running") return "идёт проверка";
  if (Phase == "waiting") return "пауза между циклами";
  if (Phase == "scanning") return "сканирование Floating IP";
  return Phase;
}

std::string autoCycleDTO::OutcomeLabel() const {
  if (LastOutcome.empty()) return "—";
  if (LastOutcome == "completed") return "завершён";
  if (LastOutcome == "stopped") return "остановлен";
  if (LastOutcome == "timeout") return "превышено время ожидания";
  if (LastOutcome == "no_free_ips") return "нет свободных IP";
  if (LastOutcome == "error") return "ошибка";
  return LastOutcome;
}

// An outcome that is empty or unknown gets the neutral pill, though OutcomeLabel shows a dash for
// the first and the raw text for the second.
std::string autoCycleDTO::OutcomePillClass() const {
  if (LastOutcome == "completed") return "pill-success";
  if (LastOutcome == "stopped" || LastOutcome == "timeout" || LastOutcome == "no_free_ips") return "pill-warning";
  if (LastOutcome == "error") return "pill-danger";
  return "pill-neutral";
}

}  // namespace dashboard
