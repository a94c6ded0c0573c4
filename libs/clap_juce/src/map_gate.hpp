#pragma once
// The audio thread's hold on a wrapper's parameter map (inside process or a params flush there),
// so that the main thread can rebuild the map while the host processes: it closes the gate and
// waits until no hold is in flight; a hold taken while it is closed is refused, and that block or
// flush does without the map.

#include <atomic>
#include <thread>

namespace brindlex::clap_juce {

class MapGate {
 public:
  // real-time
  class Hold {
   public:
    explicit Hold(MapGate& gate) noexcept : gate_(gate) {
      gate_.holds_.fetch_add(1);
      open_ = !gate_.closed_.load();
    }
    ~Hold() { gate_.holds_.fetch_sub(1); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    bool open() const noexcept { return open_; }

   private:
    MapGate& gate_;
    bool open_ = false;
  };

  // Main thread: runs rebuild with no hold in flight and none taken meanwhile.
  template <typename Rebuild>
  void closed_for(Rebuild&& rebuild) {
    closed_.store(true);
    while (holds_.load() != 0) std::this_thread::yield();
    rebuild();
    closed_.store(false);
  }

 private:
  // Both sequentially consistent: a hold either sees the gate closed, or is seen by the closer.
  std::atomic<int> holds_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace brindlex::clap_juce
