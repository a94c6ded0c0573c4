#pragma once
// A stop request that wakes every thread waiting in this library's I/O within milliseconds.
//
// Waits poll the socket together with this signal's descriptor, so raising it ends them at once
// instead of after the next time-out (the wait fails with IoErrorKind::stopped). What can be done
// without waiting still happens, so a final close frame can be written. Once raised it stays raised.

#include <atomic>
#include <memory>
#include <utility>

#include "brindlex/base/error.hpp"
#include "brindlex/net/descriptor.hpp"
#include "brindlex/net/net_error.hpp"

namespace brindlex::net {

class StopSignal {
 public:
  static base::Result<std::shared_ptr<StopSignal>, NetError> make();

  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Safe from any thread, any number of times.
  void request_stop() noexcept;
  [[nodiscard]] bool stop_requested() const noexcept { return requested_.load(); }
  // Readable once the stop was requested; for poll sets.
  [[nodiscard]] int descriptor() const noexcept { return descriptor_.get(); }

 private:
  explicit StopSignal(Descriptor descriptor) : descriptor_(std::move(descriptor)) {}
  Descriptor descriptor_;
  std::atomic<bool> requested_{false};
};

}  // namespace brindlex::net
