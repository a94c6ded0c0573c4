/*
 * Closes an owned file descriptor on destruction or before taking over another's; a negative value
 * means none is held.
 */
#include "brindlex/net/descriptor.hpp"

#include <unistd.h>

namespace brindlex::net {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (value_ >= 0) ::close(value_);
    value_ = std::exchange(other.value_, -1);
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (value_ >= 0) ::close(value_);
}

}  // namespace brindlex::net
