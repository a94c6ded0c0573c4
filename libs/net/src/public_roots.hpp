#pragma once
// The public web root certificates compiled into the program (generated at build time from the
// ca-certificates package).

#include <span>
#include <string_view>

namespace brindlex::net::detail {

// One PEM certificate each.
std::span<const std::string_view> public_root_certificates();

}  // namespace brindlex::net::detail
