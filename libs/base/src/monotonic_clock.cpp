#include "brindlex/base/monotonic_clock.hpp"

#include <algorithm>
#include <thread>

namespace brindlex::base {

void SteadyClock::sleep_for(std::chrono::nanoseconds duration) const { std::this_thread::sleep_for(duration); }

std::shared_ptr<const MonotonicClock> steady_clock() {
  static const auto shared = std::make_shared<const SteadyClock>();
  return shared;
}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                             MonotonicInstant deadline, const std::function<bool()>& ready) const {
  if (ready() || current() >= deadline) return ready();
  Waiter self{lock.mutex(), &changed};
  {
    const std::scoped_lock listed(waiters_mutex_);
    waiters_.push_back(&self);
  }
  // The time is looked at after joining the list: an advance either came before (and is seen
  // here) or wakes this wait, since it takes the mutex held here until the wait lets it go.
  while (!ready() && current() < deadline) changed.wait(lock);
  // Leaving the list waits for an advance that is waking this wait, which needs the mutex.
  lock.unlock();
  {
    std::unique_lock listed(waiters_mutex_);
    waiters_changed_.wait(listed, [&] { return self.wakers == 0; });
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
  }
  lock.lock();
  return ready();
}

void ManualClock::advance(std::chrono::nanoseconds duration) const {
  nanoseconds_ += duration.count();
  std::vector<Waiter*> woken;
  {
    const std::scoped_lock listed(waiters_mutex_);
    woken = waiters_;
    for (Waiter* waiter : woken) ++waiter->wakers;
  }
  for (Waiter* waiter : woken) {
    const std::scoped_lock held(*waiter->mutex);
    waiter->changed->notify_all();
  }
  {
    const std::scoped_lock listed(waiters_mutex_);
    for (Waiter* waiter : woken) --waiter->wakers;
  }
  waiters_changed_.notify_all();
}

}  // namespace brindlex::base
