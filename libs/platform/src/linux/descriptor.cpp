#include "brindlex/platform/descriptor.hpp"

#include <unistd.h>

#include <cerrno>

namespace brindlex::platform {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    (void)close();  // the old one is replaced; nobody is left to hear that its close failed
    value_ = std::exchange(other.value_, kNone);
  }
  return *this;
}

Descriptor::~Descriptor() { (void)close(); }

base::Result<void, base::SystemError> Descriptor::close() {
  if (value_ == kNone) {
    return {};
  }
  // Never retried on EINTR: on Linux the descriptor is gone either way, and a retry could close
  // one that another thread has opened meanwhile.
  if (::close(std::exchange(value_, kNone)) != 0) {
    return std::unexpected(base::SystemError{"close", errno});
  }
  return {};
}

}  // namespace brindlex::platform
