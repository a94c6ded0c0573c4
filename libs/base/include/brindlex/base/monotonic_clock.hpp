#pragma once
// The one monotonic clock. Code that keeps deadlines, paces work or measures a lapse reads it
// through `MonotonicClock`, so that a test can hand it a `ManualClock` and step time exactly
// instead of waiting for it. The steady form reads std::chrono::steady_clock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace brindlex::base {

using MonotonicInstant = std::chrono::steady_clock::time_point;

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  [[nodiscard]] virtual MonotonicInstant now() const = 0;
  // Lets `duration` of this clock's time pass: the steady clock sleeps the thread, a manual clock
  // advances itself. For the few places that must pause without anything to wait on; anything
  // that waits for an event waits on the event with a deadline instead.
  virtual void sleep_for(std::chrono::nanoseconds duration) const = 0;
  // Milliseconds since this clock's epoch, for callers that keep time as a number.
  [[nodiscard]] double milliseconds() const {
    return std::chrono::duration<double, std::milli>(now().time_since_epoch()).count();
  }
};

class SteadyClock final : public MonotonicClock {
 public:
  [[nodiscard]] MonotonicInstant now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) const override;
};

// The process's steady clock, shared: it holds no state, so one instance serves every owner.
[[nodiscard]] std::shared_ptr<const MonotonicClock> steady_clock();

// Time moves only when a test advances it (or a sleep on it does); any thread may read it. It
// starts an hour after its epoch, so that an instant a little before "now" is still a valid one.
class ManualClock : public MonotonicClock {
 public:
  ManualClock() = default;
  explicit ManualClock(MonotonicInstant start) : nanoseconds_(start.time_since_epoch().count()) {}
  [[nodiscard]] MonotonicInstant now() const override {
    return MonotonicInstant(std::chrono::nanoseconds(nanoseconds_.load()));
  }
  void sleep_for(std::chrono::nanoseconds duration) const override { advance(duration); }
  void advance(std::chrono::nanoseconds duration) const { nanoseconds_ += duration.count(); }

 private:
  mutable std::atomic<std::int64_t> nanoseconds_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
};

}  // namespace brindlex::base
