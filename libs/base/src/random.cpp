#include "brindlex/base/random.hpp"

#include <cerrno>

#include <sys/random.h>

namespace brindlex::base {

Result<void, SystemError> fill_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError{"getrandom", errno});
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace brindlex::base
