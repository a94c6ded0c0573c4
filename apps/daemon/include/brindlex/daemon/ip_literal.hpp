#pragma once
// IP address literals exactly as configuration and ownership accept them: IPv4 as four decimal
// numbers 0 to 255 without leading zeros; IPv6 in the textual forms of RFC 4291 section 2.2,
// including a final dotted IPv4 part. No host names, brackets, ports, zones or white space.

#include <string_view>

namespace brindlex::daemon {

bool is_ipv4_literal(std::string_view text);
bool is_ipv6_literal(std::string_view text);
inline bool is_ip_literal(std::string_view text) { return is_ipv4_literal(text) || is_ipv6_literal(text); }

}  // namespace brindlex::daemon
