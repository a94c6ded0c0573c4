/*
 * Handles the binary messages of one live-topology connection after its transport has been
 * negotiated. The first message picks the role: state.resume makes the peer a client, while
 * session.setup starts a plugin registration that becomes a plugin once its chunks are complete
 * and the authority has accepted it. From then on handle routes by whichever of plugin_,
 * registration_ and client_ is set. A payload that does not decode in an established role is
 * refused and the connection goes on, whereas an error from the authority ends it. The
 * registration deadline and the flags raised on a link or connector are checked by separate calls,
 * outside message handling.
 */
#include "brindlex/daemon/live_topology/live_topology_messages.hpp"

#include <utility>

#include "brindlex/protocol/parameter_messages.hpp"
#include "brindlex/protocol/protocol_error.hpp"
#include "brindlex/protocol/resume.hpp"

namespace brindlex::daemon {
namespace {

using protocol::MessageType;

// A verdict's first part says whether the message counts as the peer's activity; its second, when
// set, is the outcome that ends the connection.
BinaryVerdict accepted() { return {true, std::nullopt}; }
BinaryVerdict ended(ConnectionOutcome outcome) { return {false, std::move(outcome)}; }

}  // namespace

// The end with a structured close, as opposed to an abrupt outcome, which is returned without
// calling close on the peer. The returned verdict always has its end set, and callers that need
// only the outcome rely on this. Both the peer and the outcome get the same diagnostic.
BinaryVerdict LiveTopologyMessages::close(std::string detail, CloseDiagnostic diagnostic) {
  registration_.reset();  // a closed registration leaves nothing behind
  peer_.close(diagnostic);
  return ended(ConnectionOutcome::closed_with(diagnostic, std::move(detail)));
}

// Answers one message with a protocol.error that names its message id and carries its origin, so
// the peer can match the two, and leaves the connection open. The peer is sent only the given
// text; the detail goes to the log, shortened to its bound. If the answer cannot be built, framed
// or sent, the connection ends abruptly instead.
BinaryVerdict LiveTopologyMessages::refuse(const protocol::MessageEnvelope& envelope, std::string_view text,
                                           std::string_view event, std::string_view event_message,
                                           std::string detail) {
  auto error = protocol::protocol_error_new(protocol::ProtocolErrorCode::message_refused, std::string(text),
                                            envelope.message_id, false, {});
  if (!error) return ended(ConnectionOutcome::abrupt(error.error().text()));
  auto frame = context_.session.encode_application_frame(MessageType::ProtocolError,
                                                         protocol::protocol_encode_protocol_error(*error),
                                                         context_.accepted.negotiated, envelope.origin);
  if (!frame) return ended(ConnectionOutcome::abrupt(frame.error().text()));
  if (auto sent = peer_.send_binary(frame->bytes); !sent) return ended(ConnectionOutcome::abrupt(sent.error()));
  // Without an event name the refusal is answered but not logged.
  if (!event.empty()) {
    const auto& identity = context_.identity;
    context_.logger.warn(kTransportTarget, event_message,
                         {{"correlation_id", identity.correlation_id},
                          {"event", std::string(event)},
                          {"peer", identity.peer},
                          {"connection_id", identity.connection_id},
                          {"detail", bound_diagnostic_detail(std::move(detail))}});
  }
  return {};  // refused: not the peer's activity
}

// At most one role is set at a time: first_message runs only while none is, and
// complete_registration resets registration_ before it sets plugin_. A plugin's messages are
// routed before the clock is read, as they need no time.
BinaryVerdict LiveTopologyMessages::handle(const protocol::MessageEnvelope& envelope) {
  if (plugin_) return plugin_message(envelope);
  const base::MonotonicInstant now = context_.clock->now();
  if (registration_) return registration_chunk(envelope, now);
  if (client_) return client_message(envelope);
  return first_message(envelope, now);
}

// A registration is still in time at the deadline itself. With a limit of 60,000 ms it passes at
// 60,000 and is closed at any later instant. Without a registration in progress there is nothing
// to check.
std::optional<ConnectionOutcome> LiveTopologyMessages::check_registration_deadline() {
  if (!registration_ || context_.clock->now() <= registration_->deadline()) return std::nullopt;
  return close(PluginRegistrationChunks::time_limit_text()).end;
}

std::optional<base::MonotonicInstant> LiveTopologyMessages::registration_deadline() const {
  // Past the deadline itself: the check closes only once it has passed.
  if (!registration_) return std::nullopt;
  // Waking exactly at the deadline would find the check above still satisfied and close nothing,
  // so the wake-up is set one millisecond later.
  return registration_->deadline() + std::chrono::milliseconds(1);
}

// The flags are tested in a fixed order and the first one raised decides the diagnostic, so a
// client whose topology changed and whose queue also overflowed is told of the topology. Raising a
// flag does not close anything; the connection ends only when this is called.
std::optional<ConnectionOutcome> LiveTopologyMessages::check_role_flags() {
  if (client_) {
    // A client that cannot take topology deliveries would go on with handles that no longer exist.
    if (client_->topology_changed()) {
      return close("source topology changed; reconnect for a fresh baseline", CloseDiagnostic::source_topology_changed)
          .end;
    }
    if (client_->taken_over()) {
      return close("live session was resumed on another connection", CloseDiagnostic::session_taken_over).end;
    }
    if (client_->delivery_overflowed()) return close("bounded authoritative delivery queue overflowed").end;
  }
  if (plugin_) {
    if (plugin_->observation_unbound()) return close("plugin observation identity is not bound to the connection").end;
    if (plugin_->command_queue_overflowed()) return close("bounded plugin command queue overflowed").end;
  }
  return std::nullopt;
}

// The identity is checked before the type, so no payload is decoded and no role started for a
// message from another session or source, or for one that is not its own causal root.
BinaryVerdict LiveTopologyMessages::first_message(const protocol::MessageEnvelope& envelope,
                                                  base::MonotonicInstant now) {
  if (!envelope_bound_to(envelope, context_.session.session_id(), context_.accepted.client_source_id)) {
    return close("initial application message identity is not bound to the accepted connection");
  }
  switch (envelope.message_type) {
    case MessageType::SessionSetup: {
      // The registration's time limit runs from the instant passed here, which handle read before
      // routing the message.
      auto started = PluginRegistrationChunks::start(envelope, context_.session.session_id(), context_.accepted,
                                                     context_.registration_limits, now);
      if (!started) return close(std::move(started.error()));
      registration_.emplace(std::move(*started));
      return accepted();
    }
    case MessageType::StateResume: {
      // When resume_ is set it is called in place of resume_client. Its error is already a
      // finished outcome, so it is passed on without a second close.
      auto link = resume_ ? resume_(envelope) : resume_client(envelope);
      if (!link) return ended(std::move(link.error()));
      client_.emplace(std::move(*link));
      return accepted();
    }
    default:
      return close("initial application message must be state.resume or plugin session.setup");
  }
}

// Attaches the client to the authority, sends its whole recovery baseline, and only then activates
// it. Failures to decode, attach, encode or activate close the connection in a structured way;
// failures of the barrier or of a send end it abruptly. On any failure no link is returned, so
// client_ stays unset.
base::Result<ClientLink, ConnectionOutcome> LiveTopologyMessages::resume_client(
    const protocol::MessageEnvelope& envelope) {
  const auto closed = [&](std::string detail) {
    return std::unexpected(*close(std::move(detail)).end);
  };
  const auto abrupt = [](std::string detail) { return std::unexpected(ConnectionOutcome::abrupt(std::move(detail))); };
  auto request = protocol::protocol_decode_state_resume(envelope.payload);
  if (!request) return closed(request.error().text());
  auto attached = authority_attach_client(context_.authority, context_.identity.connection_id,
                                          context_.session.session_id(), context_.accepted.client_source_id,
                                          context_.accepted.negotiated.max_frame_bytes(), *request,
                                          context_.reply_timeout, context_.subprotocol_negotiated, context_.waker);
  if (!attached) return closed(attached.error().text());
  auto& [link, recovery] = *attached;
  // Every frame is encoded before the first is sent, so an encoding failure leaves the peer
  // without a partial baseline.
  auto frames = encode_recovery_baseline(context_.session, context_.accepted, recovery);
  if (!frames) return closed(frames.error().text());
  // The barrier must know the mode and the number of state frames before the first send, since
  // each frame is checked against them.
  if (auto configured = configure_recovery_barrier(barrier_, recovery.plan.mode, frames->recovery_frame_count);
      !configured) {
    return abrupt(configured.error().text());
  }
  for (const auto& frame : frames->frames) {
    if (auto sent = peer_.send_binary(frame.bytes); !sent) return abrupt(sent.error());
    // Checked after the send so that the barrier counts only frames that were really handed over.
    if (auto checked = check_recovery_barrier(barrier_, frame.message_type); !checked) {
      return abrupt(checked.error().text());
    }
  }
  // Frames that were each in order may still be too few: with three expected and two sent the
  // barrier is not complete, and live deltas would stay held back.
  if (!barrier_.complete()) return abrupt("application handshake ended before recovery completed");
  if (auto activated = authority_activate_client_baseline(link, context_.reply_timeout); !activated) {
    return closed(activated.error().text());
  }
  const auto& identity = context_.identity;
  const auto& plan = recovery.plan;
  const auto version = context_.accepted.negotiated.version();
  std::vector<LogField> fields = {{"correlation_id", identity.correlation_id},
                                  {"event", "application_handshake_complete"},
                                  {"peer", identity.peer},
                                  {"connection_id", identity.connection_id},
                                  {"protocol_version", version.text()},
                                  {"recovery_mode", std::string(protocol::state_resume_mode_text(plan.mode))},
                                  {"recovery_reason", std::string(protocol::state_resume_reason_text(plan.reason))}};
  // The field is left out of the log, rather than written as zero, when the plan has no requested
  // revision.
  if (plan.requested_revision) fields.push_back({"requested_revision", *plan.requested_revision});
  fields.push_back({"state_revision", plan.state_revision});
  fields.push_back({"recovery_deliveries", std::uint64_t{plan.delivery_count}});
  context_.logger.log(LogLevel::info, kTransportTarget,
                      "fresh runtime session activated after deterministic state recovery", fields);
  // The move must be written out, because link is a structured binding into attached and would
  // otherwise be treated as an lvalue.
  return std::move(link);
}

// The chunk that completes the registration is also the one that triggers validation and the
// reply, so its verdict is that of complete_registration.
BinaryVerdict LiveTopologyMessages::registration_chunk(const protocol::MessageEnvelope& envelope,
                                                       base::MonotonicInstant now) {
  auto progress = registration_->add(envelope, context_.session.session_id(), now);
  if (!progress) return close(std::move(progress.error()));
  if (*progress == PluginRegistrationChunks::Progress::more) return accepted();
  return complete_registration();
}

// Validates the chunks, registers the source with the authority, sends the reply, and sets plugin_
// last. Until the reply has been sent the connector is a local, so an early return cannot leave
// the connection in the plugin role.
BinaryVerdict LiveTopologyMessages::complete_registration() {
  auto completed = registration_->complete(context_.session.session_id());
  if (!completed) return close(std::move(completed.error()));
  // Origin and source are copied out because the reset below destroys the registration they are
  // read from.
  const auto origin = registration_->first_origin();
  const auto client_source = registration_->client_source_id();
  registration_.reset();  // what was held is validated; the chunks are no longer needed
  // Copied before the registration is moved to the authority. Taking the front relies on a
  // validated registration that names at least one instance.
  const auto instance_id = completed->registration.session().instance_manifest().front().instance_id();
  auto connector = authority_register_plugin_source(context_.authority, context_.identity.connection_id,
                                                    context_.session.session_id(), client_source,
                                                    std::move(completed->registration), context_.reply_timeout,
                                                    context_.waker);
  if (!connector) {
    if (connector.error().kind == AuthorityError::Kind::duplicate_live_connector) {
      // The id reported by the authority is preferred; the registration's first instance stands in
      // when the error carries none.
      const auto owned = connector.error().instance_id.value_or(instance_id);
      return close("plugin instance " + owned.text() + " is already owned by a live connector",
                   CloseDiagnostic::duplicate_plugin_instance);
    }
    return close(connector.error().text());
  }
  // On a failure below the connector goes out of scope, which unregisters the connection.
  auto reply = context_.session.encode_application_frame(MessageType::SessionSetup, std::move(completed->reply_payload),
                                                         context_.accepted.negotiated, origin);
  if (!reply) return close(reply.error().text());
  // A failed send ends abruptly, while a reply that could not be framed is still reported by a
  // structured close.
  if (auto sent = peer_.send_binary(reply->bytes); !sent) return ended(ConnectionOutcome::abrupt(sent.error()));
  plugin_.emplace(std::move(*connector));
  // The binding is taken only after the reply has gone out, and only when the context has an
  // instance registry. Without a peer_process a callable that returns a default PeerProcess is
  // passed.
  if (context_.instances) {
    provider_binding_.emplace(context_.instances->hold(
        instance_id, context_.peer_process ? context_.peer_process() : [] { return PeerProcess{}; }));
  }
  const auto& identity = context_.identity;
  context_.logger.info(kTransportTarget, "plugin source registered through the canonical setup sequence",
                       {{"correlation_id", identity.correlation_id},
                        {"event", "plugin_source_handshake_complete"},
                        {"peer", identity.peer},
                        {"connection_id", identity.connection_id},
                        {"source_id", client_source.text()},
                        {"instance_id", instance_id.text()}});
  return accepted();
}

// Takes two kinds of message, display-text answers and observations. A payload that does not
// decode is refused and the plugin stays connected; a decoded message that the authority does not
// take closes the connection.
BinaryVerdict LiveTopologyMessages::plugin_message(const protocol::MessageEnvelope& envelope) {
  if (envelope.message_type == MessageType::ParameterDisplayTextResponse) {
    // The plugin's text for a request the daemon passed on to it; the authority matches it.
    auto response = protocol::protocol_decode_display_text_response(envelope.payload);
    if (!response) {
      return refuse(envelope, "parameter.display_text.response payload is invalid", "parameter_display_text_rejected",
                    "plugin display-text response payload was rejected without state mutation",
                    response.error().text());
    }
    if (auto submitted =
            authority_submit_plugin_display_text(*plugin_, protocol::envelope_header_of(envelope), *response);
        !submitted) {
      return close(submitted.error().text());
    }
    return accepted();
  }
  // This also covers a further session.setup: once the plugin role is set, it is refused and does
  // not start a new registration.
  if (envelope.message_type != MessageType::ParameterObservation) return refuse(envelope, kPluginOnlyObservations);
  auto observation = protocol::protocol_decode_parameter_observation(envelope.payload);
  if (!observation) {
    return refuse(envelope, "parameter.observation payload is invalid", "plugin_observation_rejected",
                  "plugin observation payload was rejected without state mutation", observation.error().text());
  }
  if (auto submitted =
          authority_submit_plugin_observation(*plugin_, protocol::envelope_header_of(envelope), *observation);
      !submitted) {
    return close(submitted.error().text());
  }
  return accepted();
}

// Commands and display-text requests are decoded here and handed to the authority with the
// envelope's header. As on the plugin side, a bad payload costs the client one message, while an
// authority error costs it the connection.
BinaryVerdict LiveTopologyMessages::client_message(const protocol::MessageEnvelope& envelope) {
  switch (envelope.message_type) {
    case MessageType::ParameterCommand: {
      auto command = protocol::protocol_decode_parameter_command(envelope.payload);
      if (!command) {
        return refuse(envelope, "parameter.command payload is invalid", "parameter_command_rejected",
                      "parameter command payload was rejected without state mutation", command.error().text());
      }
      if (auto submitted = authority_submit_parameter_command(*client_, protocol::envelope_header_of(envelope), *command);
          !submitted) {
        return close(submitted.error().text());
      }
      return accepted();
    }
    case MessageType::ParameterDisplayTextRequest: {
      auto request = protocol::protocol_decode_display_text_request(envelope.payload);
      if (!request) {
        return refuse(envelope, "parameter.display_text.request payload is invalid", "parameter_display_text_rejected",
                      "display-text request payload was rejected without state mutation", request.error().text());
      }
      if (auto submitted =
              authority_submit_display_text_request(*client_, protocol::envelope_header_of(envelope), *request);
          !submitted) {
        return close(submitted.error().text());
      }
      return accepted();
    }
    // A second state.resume ends up here too, so a client cannot resume again on the same
    // connection; it is told so and stays attached.
    default:
      return refuse(envelope, kClientOnlyCommands);
  }
}

}  // namespace brindlex::daemon
