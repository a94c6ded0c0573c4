/*
 * Renders a failed system call as text, looking the errno up on demand.
 */
#include "brindlex/base/error.hpp"

#include <cstring>

namespace brindlex::base {

std::string SystemError::detail() const { return std::strerror(code); }

std::string SystemError::text() const { return operation + ": " + detail(); }

}  // namespace brindlex::base
