#include "brindlex/base/error.hpp"

#include <cstring>

namespace brindlex::base {

std::string SystemError::text() const { return operation + ": " + std::strerror(code); }

}  // namespace brindlex::base
