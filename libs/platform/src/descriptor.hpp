#pragma once
// File descriptors as this library's sources use them: one owner that closes, and whole writes.

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "brindlex/base/error.hpp"

namespace brindlex::platform::detail {

// Owns one descriptor (or none, when negative); closes it on destruction.
class OwnedDescriptor {
 public:
  explicit OwnedDescriptor(int value) : value_(value) {}
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  ~OwnedDescriptor() {
    if (value_ >= 0) {
      close(value_);
    }
  }

  [[nodiscard]] int get() const { return value_; }
  [[nodiscard]] bool valid() const { return value_ >= 0; }
  // Closes now, for a caller that must know whether the close failed: 0, or -1 with errno.
  int close_now() { return close(std::exchange(value_, -1)); }

 private:
  int value_;
};

// Writes all of `content`, retrying interrupted and partial writes.
inline base::Result<void, base::SystemError> write_all(int descriptor, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = write(descriptor, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(base::SystemError{"write", errno});
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace brindlex::platform::detail
