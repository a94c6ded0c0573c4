#pragma once
// Which local user owns the other end of a loopback TCP connection. A port that a daemon left
// behind can be taken by any local user; asking the kernel who owns the listening end tells a
// client whether it is about to talk to its own user's server.

#include <cstdint>
#include <optional>

#include "brindlex/base/error.hpp"

namespace brindlex::platform {

// The user id of this process.
std::uint32_t current_user_id();

// The owner of the server end of the loopback connection from `client_port` to `server_port`
// (IPv4 127.0.0.0/8 or IPv6 ::1): the accepted socket when the kernel lists it, else the socket
// that listens on the server port. Nothing when no such socket is listed.
base::Result<std::optional<std::uint32_t>, base::SystemError> loopback_server_owner(bool ipv6,
                                                                                    std::uint16_t server_port,
                                                                                    std::uint16_t client_port);

}  // namespace brindlex::platform
