#pragma once
// One owner for an operating-system descriptor (a file, socket, pipe or event).

#include <utility>

#include "brindlex/base/error.hpp"

namespace brindlex::platform {

// The operating system's own number for an open object: what is inherited by a child and
// written on its command line.
using NativeDescriptor = int;

// Owns one descriptor, or none; closes it on destruction. Movable, never copied.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(NativeDescriptor value) : value_(value) {}
  Descriptor(Descriptor&& other) noexcept : value_(std::exchange(other.value_, kNone)) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();

  [[nodiscard]] NativeDescriptor get() const { return value_; }
  [[nodiscard]] bool valid() const { return value_ != kNone; }
  // Gives up ownership: the caller closes what it gets.
  [[nodiscard]] NativeDescriptor release() { return std::exchange(value_, kNone); }
  // Closes now, for a caller that must know whether the close failed. Closing none succeeds.
  base::Result<void, base::SystemError> close();

 private:
  static constexpr NativeDescriptor kNone = -1;
  NativeDescriptor value_ = kNone;
};

}  // namespace brindlex::platform
