/*
 * Drains queues of outgoing items into binary frames, one queue for clients and two for plugins.
 * Each loop polls its source, turns the item into a typed payload with its origin, has the session
 * frame it and hands the bytes to a sender. An empty poll ends the loop with success; a failed
 * poll, encoding or send ends it with that error's text. Topology deliveries take another route,
 * because their encoder returns finished frames. The overloads that take a connection bind it and
 * its queue to the versions that work on plain callables.
 */
#include "brindlex/daemon/live_topology/live_topology_writers.hpp"

#include <variant>

#include "brindlex/daemon/live_topology/baseline_batching.hpp"
#include "brindlex/protocol/protocol_error.hpp"

namespace brindlex::daemon {
namespace {

using protocol::MessageType;

// One message before framing. The origin is handed to the session along with the bytes, so both
// must come from the same queued item.
struct Payload {
  MessageType type;
  std::vector<std::uint8_t> bytes;
  Origin origin;
};

base::Result<void, std::string> send_payload(const BinarySender& send, LiveTopologySession& session,
                                             const protocol::NegotiatedTransport& transport, Payload payload) {
  // Checked before the session is asked to frame anything, so an oversized payload leaves the
  // session untouched. The limit is inclusive: a payload of exactly kLogicalPayloadMaximum bytes
  // passes, and one byte more is refused.
  if (payload.bytes.size() > kLogicalPayloadMaximum) {
    return std::unexpected(std::string(protocol::message_type_name(payload.type)) + " payload is " +
                           std::to_string(payload.bytes.size()) + " bytes; logical maximum is " +
                           std::to_string(kLogicalPayloadMaximum));
  }
  auto frame = session.encode_application_frame(payload.type, std::move(payload.bytes), transport, payload.origin);
  if (!frame) return std::unexpected(frame.error().text());
  return send(frame->bytes);
}

// The returned sender keeps a reference, so it must not outlive the connection. It also turns the
// connection's error into text, the one error form the loops above and below pass on.
BinarySender over(net::WebSocketConnection& connection) {
  return [&connection](std::span<const std::uint8_t> bytes) -> base::Result<void, std::string> {
    if (auto sent = connection.send_binary(bytes); !sent) return std::unexpected(sent.error().text());
    return {};
  };
}

}  // namespace

base::Result<void, std::string> write_client_deliveries(const BinarySender& send, LiveTopologySession& session,
                                                        const protocol::NegotiatedTransport& transport,
                                                        const RecoveryBarrier& barrier, const DeliverySource& next) {
  // Read once, before the first poll, so the answer holds for the whole call. A topology delivery
  // sent by this loop does not unlock the deltas queued behind it.
  const bool baseline_sent = barrier.complete();
  for (;;) {
    auto polled = next();
    if (!polled) return std::unexpected(polled.error().text());
    if (!*polled) return {};
    auto& delivery = **polled;
    if (auto* topology = std::get_if<TopologyDelivery>(&delivery)) {
      // One topology delivery can become several frames. They are already encoded, so they go
      // straight to the sender; passing them through send_payload would frame them twice. If a
      // send fails partway, the earlier frames have already gone out.
      auto frames = encode_topology_frames(session, topology->baseline, transport);
      if (!frames) return std::unexpected(frames.error().text());
      for (const auto& frame : *frames) {
        if (auto sent = send(frame.bytes); !sent) return sent;
      }
      continue;
    }
    if (std::holds_alternative<StateDeltaDelivery>(delivery) ||
        std::holds_alternative<CoalescedStateDeltaDelivery>(delivery)) {
      // A delta changes state the client must already have, so it ends the call while the barrier
      // is incomplete. With an acknowledgement and then a delta queued, the acknowledgement is
      // sent first and the delta then returns the error.
      if (!baseline_sent) return std::unexpected(LiveTopologyError::of(LiveTopologyError::Kind::delta_before_recovery_baseline).text());
    }
    // The lambda is instantiated for each alternative of the variant, so it needs a branch for
    // topology as well, although the loop has continued past that case by now. Single and
    // coalesced deltas share one message type but need different encoders.
    Payload payload = std::visit(
        [](auto& item) -> Payload {
          using T = std::decay_t<decltype(item)>;
          if constexpr (std::is_same_v<T, AcknowledgementDelivery>) {
            return {MessageType::ParameterAcknowledgement,
                    protocol::protocol_encode_parameter_acknowledgement(item.acknowledgement), item.origin};
          } else if constexpr (std::is_same_v<T, DisplayTextResponseDelivery>) {
            return {MessageType::ParameterDisplayTextResponse,
                    protocol::protocol_encode_display_text_response(item.response), item.origin};
          } else if constexpr (std::is_same_v<T, StateDeltaDelivery>) {
            return {MessageType::StateDelta, protocol::protocol_encode_state_delta(item.delta), item.origin};
          } else if constexpr (std::is_same_v<T, CoalescedStateDeltaDelivery>) {
            return {MessageType::StateDelta, protocol::protocol_encode_update_batch(item.batch), item.origin};
          } else if constexpr (std::is_same_v<T, ProtocolErrorDelivery>) {
            return {MessageType::ProtocolError, protocol::protocol_encode_protocol_error(item.error), item.origin};
          } else {
            return {MessageType::ProtocolError, {}, item.origin};  // topology: handled above
          }
        },
        delivery);
    if (auto sent = send_payload(send, session, transport, std::move(payload)); !sent) return sent;
  }
}

namespace {

// Sends what `next` gives until it has no more, each as `payload_of` makes it.
template <class Source, class PayloadOf>
base::Result<void, std::string> write_each(const BinarySender& send, LiveTopologySession& session,
                                           const protocol::NegotiatedTransport& transport, const Source& next,
                                           const PayloadOf& payload_of) {
  for (;;) {
    auto polled = next();
    if (!polled) return std::unexpected(polled.error().text());
    if (!*polled) return {};
    // The double dereference passes through the poll result and then the optional item, so both
    // checks above must come first.
    if (auto sent = send_payload(send, session, transport, payload_of(**polled)); !sent) return sent;
  }
}

}  // namespace

base::Result<void, std::string> write_plugin_commands(const BinarySender& send, LiveTopologySession& session,
                                                      const protocol::NegotiatedTransport& transport,
                                                      const CommandSource& next) {
  return write_each(send, session, transport, next, [](const QueuedPluginCommand& queued) {
    return Payload{MessageType::ParameterCommand, protocol::protocol_encode_parameter_command(queued.command),
                   queued.origin};
  });
}

base::Result<void, std::string> write_plugin_text_requests(const BinarySender& send, LiveTopologySession& session,
                                                           const protocol::NegotiatedTransport& transport,
                                                           const TextRequestSource& next) {
  return write_each(send, session, transport, next, [](const ForwardedDisplayTextRequest& forwarded) {
    return Payload{MessageType::ParameterDisplayTextRequest, protocol::protocol_encode_display_text_request(forwarded.request),
                   forwarded.origin};
  });
}

base::Result<void, std::string> write_client_deliveries(net::WebSocketConnection& connection,
                                                        LiveTopologySession& session,
                                                        const protocol::NegotiatedTransport& transport,
                                                        const RecoveryBarrier& barrier, ClientLink& link) {
  return write_client_deliveries(over(connection), session, transport, barrier, [&link] { return link.poll_delivery(); });
}

base::Result<void, std::string> write_plugin_commands(net::WebSocketConnection& connection,
                                                      LiveTopologySession& session,
                                                      const protocol::NegotiatedTransport& transport,
                                                      PluginConnector& connector) {
  // Text requests are polled only after the command queue has reported empty, so waiting commands
  // go out first. If a command fails, the call returns before it takes any text request from the
  // connector.
  if (auto written =
          write_plugin_commands(over(connection), session, transport, [&connector] { return connector.poll_command(); });
      !written) {
    return written;
  }
  return write_plugin_text_requests(over(connection), session, transport,
                                    [&connector] { return connector.poll_text_request(); });
}

}  // namespace brindlex::daemon
