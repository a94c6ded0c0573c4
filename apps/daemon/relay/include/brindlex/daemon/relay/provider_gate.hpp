#pragma once
// The relay's view of who may provide presets and auditions for a plugin instance.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace brindlex::daemon {

// Who is at the other end of a connection, as far as the operating system tells.
struct PeerProcess {
  std::optional<std::uint32_t> user_id;
  std::optional<std::uint32_t> process_id;
  friend bool operator==(const PeerProcess&, const PeerProcess&) = default;
};

// Decides which connections may provide for an instance: the daemon binds a provider to a
// live-topology registration of the same instance from the same peer process. Without a gate the
// first provider of an instance is taken.
class ProviderGate {
 public:
  virtual ~ProviderGate() = default;
  // Nothing: refused. Otherwise a check that stays true while the provider may go on serving; the
  // provider session asks it between its reads.
  virtual std::optional<std::function<bool()>> admit(const std::string& instance_id, const PeerProcess& peer) = 0;
};

}  // namespace brindlex::daemon
