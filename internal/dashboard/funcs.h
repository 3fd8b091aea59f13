// The values the console's templates format: status badges, Russian plural
// forms and local times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/htmltmpl/template.h"
#include "internal/platform/clock.h"

namespace dashboard {

struct Badge {
  std::string Class;  // pill-neutral, pill-info, pill-success, ...
  std::string Label;
};

// The badge of a queue row. `fipAssociatedAt` and `settleSeconds` decide the
// "warming up" badge of awaiting_self_check, compared with `now`.
Badge ipBadge(std::string_view state, std::string_view overall, std::optional<platform::WallTime> fipAssociatedAt,
              int64_t settleSeconds, platform::WallTime now);
// The badge of a validator or site state.
Badge validatorBadge(std::string_view state);
// "адрес", "адреса" or "адресов", agreeing with n.
std::string pluralAddr(int64_t n);
// "YYYY-MM-DD HH:MM:SS" in the process's local time zone; "—" for the zero
// time.
std::string fmtTime(platform::WallTime t);

// The functions the templates call: ipBadge, validatorBadge, proberBadge,
// fmtTime, deref, join, joinInts, pluralAddr and dict. `clock` is read when
// a queue badge is rendered.
htmltmpl::FuncMap funcMap(platform::Clock& clock);

}  // namespace dashboard
