#pragma once
// Random bytes from the operating system.

#include <cstdint>
#include <span>

#include "brindlex/base/error.hpp"

namespace brindlex::base {

Result<void, SystemError> fill_random(std::span<std::uint8_t> out);

}  // namespace brindlex::base
