#pragma once
// Who holds the other end of a loopback TCP connection: the daemon binds what a local peer may do
// to the process it is, not to what it says.

#include <cstdint>
#include <optional>

#include "brindlex/platform/socket.hpp"

namespace brindlex::platform {

struct PeerProcess {
  std::uint32_t user_id = 0;
  std::optional<std::uint32_t> process_id;  // when the process is ours to inspect
  friend bool operator==(const PeerProcess&, const PeerProcess&) = default;
};

// The owner of the socket whose local endpoint is `peer` and whose remote endpoint is `local` (our
// end of the connection); nothing when no such socket is known (not loopback, or already gone).
std::optional<PeerProcess> loopback_peer_process(const IpEndpoint& local, const IpEndpoint& peer);

}  // namespace brindlex::platform
