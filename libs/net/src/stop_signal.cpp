#include "brindlex/net/stop_signal.hpp"

namespace brindlex::net {

base::Result<std::shared_ptr<StopSignal>, NetError> StopSignal::make() {
  auto wake = platform::WakeEvent::make();
  if (!wake) return std::unexpected(NetError::from_errno(wake.error().operation, wake.error().code));
  return std::shared_ptr<StopSignal>(new StopSignal(std::move(*wake)));
}

void StopSignal::request_stop() noexcept {
  if (requested_.exchange(true)) return;
  // The event is never cleared, so it wakes every waiter, now and later.
  wake_.signal();
}

}  // namespace brindlex::net
