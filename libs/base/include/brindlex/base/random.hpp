#pragma once
// Random bytes from a cryptographically secure generator.

#include <cstdint>
#include <span>
#include <string>

#include "brindlex/base/error.hpp"

namespace brindlex::base {

struct RandomError {
  std::string detail;  // the generator's own words

  [[nodiscard]] std::string text() const;  // "random bytes: <detail>"
};

Result<void, RandomError> fill_random(std::span<std::uint8_t> out);

}  // namespace brindlex::base
