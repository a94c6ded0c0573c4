#pragma once
// A stop request that wakes every thread waiting in this library's I/O within milliseconds.
//
// Waits watch the socket together with this signal's wake event, so raising it ends them at once
// instead of after the next time-out (the wait fails with IoErrorKind::stopped). What can be done
// without waiting still happens, so a final close frame can be written. Once raised it stays raised.

#include <atomic>
#include <memory>
#include <utility>

#include "brindlex/base/error.hpp"
#include "brindlex/net/net_error.hpp"
#include "brindlex/platform/poll.hpp"

namespace brindlex::net {

class StopSignal {
 public:
  static base::Result<std::shared_ptr<StopSignal>, NetError> make();

  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Safe from any thread, any number of times.
  void request_stop() noexcept;
  [[nodiscard]] bool stop_requested() const noexcept { return requested_.load(); }
  // Signalled once the stop was requested and never cleared; for waits over several descriptors.
  [[nodiscard]] const platform::WakeEvent& wake_event() const noexcept { return wake_; }

 private:
  explicit StopSignal(platform::WakeEvent wake) : wake_(std::move(wake)) {}
  platform::WakeEvent wake_;
  std::atomic<bool> requested_{false};
};

}  // namespace brindlex::net
