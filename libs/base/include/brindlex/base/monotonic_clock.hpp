#pragma once
// The one monotonic clock. Code that keeps deadlines, paces work or measures a lapse reads it
// through `MonotonicClock`, so that a test can hand it a `ManualClock` and step time exactly
// instead of waiting for it. The steady form reads std::chrono::steady_clock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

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
  // Waits on `changed`, whose mutex `lock` holds, until `ready()` or until this clock reaches
  // `deadline`; answers ready() as it is on return, under the lock. The steady clock waits on the
  // system's time; a manual clock's wait ends when its owner notifies or when time is advanced
  // past the deadline, and never by itself.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                          MonotonicInstant deadline, const std::function<bool()>& ready) const = 0;
  // Milliseconds since this clock's epoch, for callers that keep time as a number.
  [[nodiscard]] double milliseconds() const {
    return std::chrono::duration<double, std::milli>(now().time_since_epoch()).count();
  }
};

class SteadyClock final : public MonotonicClock {
 public:
  [[nodiscard]] MonotonicInstant now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, MonotonicInstant deadline,
                  const std::function<bool()>& ready) const override {
    return changed.wait_until(lock, deadline, ready);
  }
};

// The process's steady clock, shared: it holds no state, so one instance serves every owner.
[[nodiscard]] std::shared_ptr<const MonotonicClock> steady_clock();

// Time moves only when a test advances it (or a sleep on it does); any thread may read it. It
// starts an hour after its epoch, so that an instant a little before "now" is still a valid one.
// Advancing wakes every wait on this clock, so that one whose deadline has come ends; it takes each
// waiter's mutex to do so, so the clock is not advanced while one of them is held.
class ManualClock : public MonotonicClock {
 public:
  ManualClock() = default;
  explicit ManualClock(MonotonicInstant start) : nanoseconds_(start.time_since_epoch().count()) {}
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;
  [[nodiscard]] MonotonicInstant now() const override { return current(); }
  void sleep_for(std::chrono::nanoseconds duration) const override { advance(duration); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, MonotonicInstant deadline,
                  const std::function<bool()>& ready) const override;
  void advance(std::chrono::nanoseconds duration) const;

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* changed;
    int wakers = 0;  // advances that are waking it; it leaves the list only once none is
  };
  // This clock's own time: a wait reads it rather than now(), which a test's clock may hold up.
  [[nodiscard]] MonotonicInstant current() const {
    return MonotonicInstant(std::chrono::nanoseconds(nanoseconds_.load()));
  }

  mutable std::atomic<std::int64_t> nanoseconds_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
  mutable std::mutex waiters_mutex_;
  mutable std::condition_variable waiters_changed_;
  mutable std::vector<Waiter*> waiters_;
};

}  // namespace brindlex::base
