#include "brindlex/net/stop_signal.hpp"

#include <cerrno>
#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

namespace brindlex::net {

base::Result<std::shared_ptr<StopSignal>, NetError> StopSignal::make() {
  Descriptor descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!descriptor.valid()) return std::unexpected(NetError::from_errno("eventfd", errno));
  return std::shared_ptr<StopSignal>(new StopSignal(std::move(descriptor)));
}

void StopSignal::request_stop() noexcept {
  if (requested_.exchange(true)) return;
  // The counter is never read back, so the descriptor stays readable and wakes every waiter,
  // now and later.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(descriptor_.get(), &one, sizeof one);
}

}  // namespace brindlex::net
