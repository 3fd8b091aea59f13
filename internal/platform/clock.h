// The injectable clock: wall time for what is stored or compared with stored
// times, monotonic time for intervals, and timers that fire on the clock's own
// time so that tests can drive them with a fake clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace platform {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using MonoTime = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

// A pending call of a function at a point in time.
class Timer {
 public:
  virtual ~Timer() = default;
  // Cancels the call. Returns true when the call had not started; false when it
  // ran or is running. When it is running on another thread, Stop waits until
  // it has returned, so whatever the function touches may be freed afterwards.
  // Calling Stop from inside the function itself does not wait.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Current wall time (UTC), full precision.
  virtual WallTime Now() const = 0;
  // Current monotonic time; never goes backwards, unaffected by wall changes.
  virtual MonoTime Mono() const = 0;
  // Calls fn once, on a thread of the clock, when `after` has passed on the
  // monotonic clock. fn must be short and must not wait on other timers.
  // The returned timer cancels the call when stopped; dropping it does not.
  virtual std::unique_ptr<Timer> AfterFunc(Duration after, std::function<void()> fn) = 0;
};

// The process's real clock. Its timers run on one background thread that lives
// until the process exits.
Clock& RealClock();

}  // namespace platform
