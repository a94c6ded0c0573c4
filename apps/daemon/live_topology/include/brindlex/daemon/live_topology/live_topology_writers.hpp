#pragma once
// The two writers of a live-topology connection: a client's queued deliveries and a registered
// plugin's queued commands. Each drains its queue completely and stops at the first failure,
// returning its text; what was sent stays sent and the failed item is lost. The worker decides how
// the connection ends.

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "brindlex/base/error.hpp"
#include "brindlex/daemon/authority/authority.hpp"
#include "brindlex/daemon/live_topology/live_topology_session.hpp"
#include "brindlex/daemon/live_topology/recovery.hpp"
#include "brindlex/net/websocket.hpp"

namespace brindlex::daemon {

// Sends one whole binary message; the text of a failure.
using BinarySender = std::function<base::Result<void, std::string>(std::span<const std::uint8_t>)>;
using DeliverySource = std::function<base::Result<std::optional<ClientDelivery>, AuthorityError>()>;
using CommandSource = std::function<base::Result<std::optional<QueuedPluginCommand>, AuthorityError>()>;
using TextRequestSource = std::function<base::Result<std::optional<ForwardedDisplayTextRequest>, AuthorityError>()>;

// State deltas leave only once the barrier was complete when the call began; every other kind
// leaves regardless. Single payloads above kLogicalPayloadMaximum are refused.
base::Result<void, std::string> write_client_deliveries(const BinarySender& send, LiveTopologySession& session,
                                                        const protocol::NegotiatedTransport& transport,
                                                        const RecoveryBarrier& barrier, const DeliverySource& next);
base::Result<void, std::string> write_plugin_commands(const BinarySender& send, LiveTopologySession& session,
                                                      const protocol::NegotiatedTransport& transport,
                                                      const CommandSource& next);
// Each as parameter.display_text.request under the daemon's own origin, which the answer carries.
base::Result<void, std::string> write_plugin_text_requests(const BinarySender& send, LiveTopologySession& session,
                                                           const protocol::NegotiatedTransport& transport,
                                                           const TextRequestSource& next);

// The connection's own: over its WebSocket, from its link or connector (its commands, then the
// display-text requests for it).
base::Result<void, std::string> write_client_deliveries(net::WebSocketConnection& connection,
                                                        LiveTopologySession& session,
                                                        const protocol::NegotiatedTransport& transport,
                                                        const RecoveryBarrier& barrier, ClientLink& link);
base::Result<void, std::string> write_plugin_commands(net::WebSocketConnection& connection,
                                                      LiveTopologySession& session,
                                                      const protocol::NegotiatedTransport& transport,
                                                      PluginConnector& connector);

}  // namespace brindlex::daemon
