#pragma once
// Which local process may provide presets and auditions for a plugin instance: the one that has the
// instance registered on a live-topology connection, for as long as that registration lasts. Without
// this, any local process could claim an instance first and read every browser's requests for it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "brindlex/daemon/relay/provider_gate.hpp"
#include "brindlex/net/websocket.hpp"
#include "brindlex/protocol/identity.hpp"

namespace brindlex::daemon {

// The process at the other end of a loopback connection, as far as the system tells.
PeerProcess loopback_peer_of(net::WebSocketConnection& connection);
// The same, looked up when called: finding the process means reading the system's socket and
// process tables, which a registration should not wait for. Call it while the connection is open.
std::function<PeerProcess()> loopback_peer_lookup(net::WebSocketConnection& connection);

// Shared by the live-topology sessions, which record the instances their plugins registered, and
// both relay registries, which admit providers against them. Any thread.
class RegisteredInstances final : public ProviderGate, public std::enable_shared_from_this<RegisteredInstances> {
 public:
  // Kept by a registered plugin's connection; the registration ends when it is dropped.
  class Hold {
   public:
    Hold(Hold&& other) noexcept : owner_(std::move(other.owner_)), ticket_(std::exchange(other.ticket_, 0)) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    friend class RegisteredInstances;
    Hold(std::weak_ptr<RegisteredInstances> owner, std::uint64_t ticket) : owner_(std::move(owner)), ticket_(ticket) {}
    std::weak_ptr<RegisteredInstances> owner_;
    std::uint64_t ticket_;
  };

  static std::shared_ptr<RegisteredInstances> make() { return std::shared_ptr<RegisteredInstances>(new RegisteredInstances()); }

  // Records that the process `peer` finds registered `instance`; it is looked up only when a provider
  // asks for the instance. A peer whose user the system does not name binds no provider, but the
  // plugin's registration itself stands.
  [[nodiscard]] Hold hold(const protocol::Identity& instance, std::function<PeerProcess()> peer);
  [[nodiscard]] Hold hold(const protocol::Identity& instance, const PeerProcess& peer) {
    return hold(instance, [peer] { return peer; });
  }

  // The relay's instance ids are the identity's 32 lower-case hex digits. A provider is admitted when
  // its process is one that holds the instance: the same user and, where the system names one for
  // either, the same process.
  std::optional<std::function<bool()>> admit(const std::string& instance_id, const PeerProcess& peer) override;

 private:
  RegisteredInstances() = default;
  struct Entry {
    std::string instance_hex;
    std::function<PeerProcess()> peer;
  };
  void release(std::uint64_t ticket);
  bool holds(std::uint64_t ticket);

  std::mutex mutex_;
  std::uint64_t next_ticket_ = 1;
  std::map<std::uint64_t, Entry> entries_;
};

}  // namespace brindlex::daemon
