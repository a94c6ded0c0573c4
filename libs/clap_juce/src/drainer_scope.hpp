#pragma once
// Marks the thread that drains a wrapper's outgoing events now (inside process or a params
// flush): the changes that thread makes itself take the drainer's ring, without a lock.

#include <atomic>
#include <thread>

namespace brindlex::clap_juce {

class DrainerScope {
 public:
  // real-time
  explicit DrainerScope(std::atomic<std::thread::id>& drainer) noexcept
      : drainer_(drainer), previous_(drainer.exchange(std::this_thread::get_id(), std::memory_order_acq_rel)) {}
  ~DrainerScope() { drainer_.store(previous_, std::memory_order_release); }
  DrainerScope(const DrainerScope&) = delete;
  DrainerScope& operator=(const DrainerScope&) = delete;

 private:
  std::atomic<std::thread::id>& drainer_;
  std::thread::id previous_;
};

}  // namespace brindlex::clap_juce
