#pragma once
// The application messages of one live-topology connection after the transport was negotiated.
// The first message fixes the connection's role for its life: a plugin registers itself with
// chunks (see plugin_registration.hpp) and then only reports observations; a client resumes and
// then sends parameter commands and display-text requests. Accepted messages go to the authority;
// the rest are refused with a protocol.error (the connection stays) or a structured close.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "brindlex/base/error.hpp"
#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/daemon/authority/authority.hpp"
#include "brindlex/daemon/transport/connection_outcome.hpp"
#include "brindlex/daemon/live_topology/live_topology_session.hpp"
#include "brindlex/daemon/logging/logging.hpp"
#include "brindlex/daemon/live_topology/plugin_registration.hpp"
#include "brindlex/daemon/relay/provider_binding.hpp"
#include "brindlex/daemon/live_topology/recovery.hpp"
#include "brindlex/daemon/live_topology/live_topology_service.hpp"
#include "brindlex/protocol/frame.hpp"

namespace brindlex::daemon {

// Where the connection's answers go: the session's WebSocket in the daemon, a recorder in tests.
class LiveTopologyPeer {
 public:
  virtual ~LiveTopologyPeer() = default;
  // One whole binary message; an error is the send failure's text.
  virtual base::Result<void, std::string> send_binary(std::span<const std::uint8_t> message) = 0;
  // Sends the diagnostic's close frame; a failure to send changes nothing for the caller.
  virtual void close(CloseDiagnostic diagnostic) = 0;
};

// What the messages of one connection need of it.
struct LiveTopologyMessageContext {
  LiveTopologySession& session;
  AcceptedClientTransport accepted;
  AuthorityClient& authority;
  const ConnectionIdentity& identity;
  const Logger& logger;
  std::chrono::nanoseconds reply_timeout{std::chrono::seconds(2)};  // the transport's write time-out
  // What a registration's time limit is kept on.
  std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock();
  RegistrationLimits registration_limits{};
  std::shared_ptr<DeliveryWaker> waker{};  // wakes the connection's loop when the authority queues for it
  bool subprotocol_negotiated = false;
  // Where a registered plugin's instance is recorded with its process (nothing: not recorded), and
  // how that process is found while the connection is open.
  std::shared_ptr<RegisteredInstances> instances{};
  std::function<std::function<PeerProcess()>()> peer_process{};
};

class LiveTopologyMessages {
 public:
  // A client's resume, from its bound state.resume to the activated link. Empty: the daemon's own
  // (attach, the recovery frames through the barrier, activation). Its error is the connection's end.
  using ClientResume =
      std::function<base::Result<ClientLink, ConnectionOutcome>(const protocol::MessageEnvelope& resume)>;

  LiveTopologyMessages(LiveTopologyMessageContext context, LiveTopologyPeer& peer, ClientResume resume)
      : context_(std::move(context)), peer_(peer), resume_(std::move(resume)) {}

  // One decoded frame whose payload is within the payload bound.
  BinaryVerdict handle(const protocol::MessageEnvelope& envelope);
  // A decoded frame whose payload is beyond the payload bound: refused, the connection stays.
  BinaryVerdict refuse_oversize(const protocol::MessageEnvelope& envelope) {
    return refuse(envelope, "application payload exceeds the 2 KiB logical maximum");
  }
  // Once per turn: a registration still in progress past its time limit ends the connection.
  std::optional<ConnectionOutcome> check_registration_deadline();
  // When check_registration_deadline() next has something to do; nothing while no registration
  // is in progress. The session loop's wait ends then at the latest.
  [[nodiscard]] std::optional<base::MonotonicInstant> registration_deadline() const;
  // Once per turn, before the role's writer: what the authority raised on the role ends the
  // connection with a close that names it.
  std::optional<ConnectionOutcome> check_role_flags();

  [[nodiscard]] bool registering() const { return registration_.has_value(); }
  [[nodiscard]] PluginConnector* plugin() { return plugin_ ? &*plugin_ : nullptr; }
  [[nodiscard]] ClientLink* client() { return client_ ? &*client_ : nullptr; }
  // What the client's delivery writer checks its frames against.
  [[nodiscard]] const RecoveryBarrier& barrier() const { return barrier_; }

  // The refusal texts of a connection with a role.
  static constexpr std::string_view kPluginOnlyObservations = "only parameter.observation is accepted from a registered plugin";
  static constexpr std::string_view kClientOnlyCommands =
      "only parameter.command or parameter.display_text.request is accepted after state recovery";

 private:
  BinaryVerdict first_message(const protocol::MessageEnvelope& envelope, base::MonotonicInstant now);
  BinaryVerdict registration_chunk(const protocol::MessageEnvelope& envelope, base::MonotonicInstant now);
  BinaryVerdict complete_registration();
  base::Result<ClientLink, ConnectionOutcome> resume_client(const protocol::MessageEnvelope& envelope);
  BinaryVerdict plugin_message(const protocol::MessageEnvelope& envelope);
  BinaryVerdict client_message(const protocol::MessageEnvelope& envelope);
  // A protocol.error for the refused envelope, then its event when it has one.
  BinaryVerdict refuse(const protocol::MessageEnvelope& envelope, std::string_view text,
                       std::string_view event = {}, std::string_view event_message = {}, std::string detail = {});
  BinaryVerdict close(std::string detail, CloseDiagnostic diagnostic = CloseDiagnostic::application_protocol_error);

  LiveTopologyMessageContext context_;
  LiveTopologyPeer& peer_;
  ClientResume resume_;
  std::optional<PluginRegistrationChunks> registration_;
  std::optional<PluginConnector> plugin_;
  std::optional<RegisteredInstances::Hold> provider_binding_;  // dropped before the connector
  std::optional<ClientLink> client_;
  RecoveryBarrier barrier_;
};

}  // namespace brindlex::daemon
