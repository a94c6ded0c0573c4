#pragma once
// Whole writes to a descriptor, as this library's sources need them.

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "brindlex/base/error.hpp"

namespace brindlex::platform::detail {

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
