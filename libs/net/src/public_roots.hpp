#pragma once
// The public web root certificates compiled into the program (generated at build time from the
// ca-certificates package).

#include <cstddef>
#include <string_view>

namespace brindlex::net::detail {

std::string_view public_root_certificates_pem();
std::size_t public_root_certificate_count();

}  // namespace brindlex::net::detail
