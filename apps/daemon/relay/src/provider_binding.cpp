/*
 * Ties a provider to a plugin instance through the process behind each connection. hold() files an
 * entry under a new ticket, and destroying the returned Hold erases it. admit() seeks an entry
 * with the same instance and an equal peer, then returns a check on that one ticket. The mutex
 * guards the entries and the ticket counter.
 */
#include "brindlex/daemon/relay/provider_binding.hpp"

#include <vector>

#include "brindlex/base/hex.hpp"
#include "brindlex/platform/peer_process.hpp"

namespace brindlex::daemon {

std::function<PeerProcess()> loopback_peer_lookup(net::WebSocketConnection& connection) {
  auto local = connection.socket().local_address();
  auto remote = connection.socket().peer_address();
  if (!local || !remote) return [] { return PeerProcess{}; };
  // The endpoints are captured by value, so the lookup keeps no reference to the connection.
  return [ours = local->endpoint(), theirs = remote->endpoint()] {
    const auto found = platform::loopback_peer_process(ours, theirs);
    if (!found) return PeerProcess{};
    return PeerProcess{found->user_id, found->process_id};
  };
}

PeerProcess loopback_peer_of(net::WebSocketConnection& connection) { return loopback_peer_lookup(connection)(); }

RegisteredInstances::Hold::~Hold() {
  // Zero marks a moved-from Hold; real tickets start at 1.
  if (ticket_ == 0) return;
  if (auto owner = owner_.lock()) owner->release(ticket_);
}

RegisteredInstances::Hold RegisteredInstances::hold(const protocol::Identity& instance,
                                                    std::function<PeerProcess()> peer) {
  std::lock_guard lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  entries_.emplace(ticket, Entry{base::hex_encode(instance.bytes()), std::move(peer)});
  return Hold(weak_from_this(), ticket);
}

std::optional<std::function<bool()>> RegisteredInstances::admit(const std::string& instance_id,
                                                                const PeerProcess& peer) {
  // Two unknown peers would compare equal, so a peer without a user is refused first.
  if (!peer.user_id) return std::nullopt;
  std::vector<std::pair<std::uint64_t, std::function<PeerProcess()>>> candidates;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [ticket, entry] : entries_) {
      if (entry.instance_hex == instance_id) candidates.emplace_back(ticket, entry.peer);
    }
  }
  // Looked up outside the lock: registrations come and go meanwhile, and the check below sees that.
  for (const auto& [ticket, registered] : candidates) {
    // Both fields must match: user 1000 with process 42 does not equal user 1000 with no process.
    if (registered() != peer || !holds(ticket)) continue;
    // Bound to the ticket, not the instance: if ticket 3 is released and the plugin registers
    // again as 7, this check stays false.
    return [owner = weak_from_this(), ticket = ticket] {
      auto self = owner.lock();
      return self && self->holds(ticket);
    };
  }
  return std::nullopt;
}

void RegisteredInstances::release(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  entries_.erase(ticket);
}

bool RegisteredInstances::holds(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  return entries_.contains(ticket);
}

}  // namespace brindlex::daemon
