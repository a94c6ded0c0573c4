/*
 * Keeps a hosted plugin's parameters registered with the daemon, trying again whenever a
 * connection ends. Each attempt finds the daemon, opens a connection, registers a snapshot of the
 * instance and then serves. While serving, daemon commands go into the shared exchange, and the
 * plugin side's confirmations, display texts and changes come back out of it as messages. An epoch
 * number ties commands and confirmations to one connection. The run loop records each outcome,
 * pauses and starts over until a stop is requested.
 */
#include "brindlex/plugin_core/hosted_connector.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

#include "brindlex/plugin_core/daemon_connection.hpp"
#include "brindlex/plugin_core/discovery.hpp"
#include "brindlex/plugin_core/registration.hpp"
#include "brindlex/protocol/descriptor.hpp"
#include "brindlex/protocol/frame.hpp"
#include "brindlex/protocol/parameter_messages.hpp"
#include "brindlex/protocol/session.hpp"

namespace brindlex::plugin_core {
namespace {

using namespace protocol;
namespace hosted = plugin_host::hosted_bridge;

// Reaching the bound ends the connection: with 64 commands unconfirmed, the next one is a fault
// and is not queued.
constexpr std::size_t kMaxPendingCommands = 64;

// These are given by position, so their order has to follow the fields of ConnectionTexts.
const ConnectionTexts kHostedTexts{
    "daemon WebSocket limits exceed the hosted-plugin ceiling of 8192 bytes",
    "daemon sent a non-binary hosted-plugin message",
    "daemon did not accept the hosted-plugin transport",
    "daemon accepted a different hosted-plugin transport",
    "hosted plugin message sequence exhausted",
};

// How an attempt ended. A fault after the transport was accepted comes from what this side
// registers or from what the daemon answers to it: it repeats until something changes, so its
// retries back off.
struct Outcome {
  LinkStep ended;
  // Set for faults from registration onward. The run loop closes the owner's report only for
  // faults without it.
  bool after_transport = false;
};
using Kind = LinkFault::Kind;

// One try at a connection, from finding the daemon to the end of serving. Pending commands and
// text requests live in the object, so they vanish with it and cannot be answered on a later
// connection. The context and timings are held by reference and must outlive it.
class HostedAttempt {
 public:
  HostedAttempt(hosted::HostedConnectorContext& context, const HostedConnectorTimings& timings)
      : context_(context), timings_(timings) {}

  // The daemon is looked up afresh on each attempt, so one that came back on another endpoint is
  // found without restarting the connector.
  Outcome run() {
    auto endpoint_text = daemon_owner_locate(context_.runtime_directory);
    if (!endpoint_text) return fail(LinkFault{Kind::connection, endpoint_text.error().text()});
    auto endpoint = daemon_endpoint_check(*endpoint_text);
    if (!endpoint) return fail(LinkFault{Kind::connection, endpoint.error().text()});
    auto opened = DaemonConnection::open(LinkTarget{*endpoint_text, *endpoint},
                                         context_.manifest.topology().source_id,
                                         std::const_pointer_cast<net::StopSignal>(context_.stop), timings_.io_timeout,
                                         kHostedTexts);
    if (!opened) return fail(std::move(opened.error()));
    connection_.emplace(std::move(*opened));
    if (auto registered = register_instance(); !registered) return fail(std::move(registered.error()), true);
    // The transport is settled by this point, so the outcome carries the mark even when serving
    // ends cleanly.
    return {serve(), true};
  }

 private:
  static Outcome fail(LinkFault fault, bool after_transport = false) {
    return {std::unexpected(std::move(fault)), after_transport};
  }

  LinkStep register_instance() {
    auto& exchange = context_.exchange;
    auto snapshot = exchange.snapshot();
    if (!snapshot) return link_fault(Kind::local, snapshot.error().text());
    // The check takes the session id of this connection, so the registration is built anew for
    // each attempt.
    auto registration = hosted::hosted_parameter_snapshot_check(context_.manifest, connection_->session_id(), *snapshot);
    if (!registration) return link_fault(Kind::message, registration.error().text());
    auto messages = hosted_registration_messages(*registration);
    if (!messages) return link_fault(Kind::message, messages.error().text());
    // Keeps the three identities that were registered. They are compared with the daemon's answer
    // below and go to the owner in the report.
    hosted::HostedConnectorReport report{{registration->session().source_manifest().front().source_id(),
                                          registration->session().plugin_manifest().front().plugin_id(),
                                          registration->session().instance_manifest().front().instance_id()},
                                         registration->manifest().parameters().size()};
    for (auto& message : *messages) {
      if (message.message_type == MessageType::SessionSetup) ++report.setup_messages;
      if (message.message_type == MessageType::ParameterManifest) ++report.manifest_messages;
      if (message.message_type == MessageType::StateSnapshot) ++report.snapshot_messages;
      // Only the payload is moved out; the message type was read for the counts first.
      if (auto sent = connection_->send(message.message_type, std::move(message.payload)); !sent) return sent;
    }

    // This wait still runs under the longer-lived io_timeout from the opening, and receive()
    // passes over pings until the answer arrives.
    auto answer = connection_->receive();
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->kind == DaemonConnection::Received::Kind::close) {
      return link_fault(Kind::daemon, "daemon closed the WebSocket: " + net::describe_close(answer->close));
    }
    if (answer->kind == DaemonConnection::Received::Kind::non_binary) {
      return link_fault(Kind::daemon, std::string(kHostedTexts.non_binary));
    }
    auto envelope = protocol_decode_frame(answer->payload, connection_->transport());
    if (!envelope) return link_fault(Kind::message, envelope.error().text());
    if (envelope->message_type != MessageType::SessionSetup) {
      return link_fault(Kind::daemon, "daemon did not acknowledge hosted plugin registration");
    }
    auto acknowledged = protocol_decode_session_setup(envelope->payload);
    if (!acknowledged) return link_fault(Kind::message, acknowledged.error().text());
    const auto& sources = acknowledged->source_manifest();
    const auto& plugins = acknowledged->plugin_manifest();
    const auto& instances = acknowledged->instance_manifest();
    // The answer must name this session and exactly the one source, plugin and instance that were
    // registered. The size checks stand before the front() calls because an empty list has no
    // front to read.
    if (acknowledged->table().session_id() != connection_->session_id() || sources.size() != 1 ||
        plugins.size() != 1 || instances.size() != 1 || sources.front().source_id() != report.identity.source_id ||
        plugins.front().plugin_id() != report.identity.plugin_id ||
        instances.front().instance_id() != report.identity.instance_id) {
      return link_fault(Kind::daemon, "daemon acknowledged a different hosted plugin identity");
    }

    // From here a read gives up after one tick, and serve() takes that as another turn. Set before
    // the acknowledgement, the same timeout would have failed a slower answer, since receive()
    // treats it as a fault.
    connection_->websocket().socket().set_read_timeout(timings_.tick);
    // The plugin side's confirmations and changes end the read wait; the socket goes before the
    // slots that hold the event.
    connection_->websocket().socket().set_read_wake(exchange.wake_event());
    // The epoch begins only after the daemon's acknowledgement. Its number is kept to recognise
    // confirmations that belong to another connection.
    auto epoch = exchange.begin_epoch();
    if (!epoch) return link_fault(Kind::local, epoch.error().text());
    epoch_ = epoch->second;
    // Takes the snapshot that was sent to the daemon, not a newer one.
    exchange.apply_generations(*snapshot);
    // The flag is shared by all attempts, and exchange() returns its previous value, so only the
    // first registration sends a report. The result is ignored because the run loop may already
    // have closed the report after an earlier failure.
    if (!context_.registered_once->exchange(true)) (void)context_.report->send(report);
    // No command of this epoch has been queued yet, so whatever waits here belongs to earlier ones
    // and is dropped.
    while (exchange.take_confirmation()) {
    }
    return {};
  }

  // Command echoes pass the command's origin, while changes made in the plugin pass none, which
  // makes the observation its own origin.
  LinkStep observe(const Identity& instance, const Identity& parameter, double value,
                                     ObservationCause cause, std::optional<MessageOrigin> origin) {
    return connection_->send(MessageType::ParameterObservation,
                             protocol_encode_parameter_observation({instance, parameter, value, cause}),
                             std::move(origin));
  }

  // A clean end (a stop, or the daemon's close) succeeds.
  LinkStep serve() {
    auto& exchange = context_.exchange;
    auto& slots = exchange.slots();
    DaemonConnection::ServeTurn turn;
    turn.take_wake = [&] { exchange.take_wake(); };
    turn.stop_requested = [&] { return context_.stop->stop_requested(); };
    turn.look = [&]() -> LinkStep {
      // The epoch can move on without this connection. Its registration is then out of date, so it
      // ends with a fault and the next attempt registers a new snapshot.
      if (slots.connection_epoch() != epoch_) {
        return link_fault(Kind::local, "hosted state replaced; beginning a fresh parameter connection epoch");
      }
      if (slots.failed()) return link_fault(Kind::local, "hosted parameter real-time exchange failed");
      while (auto confirmation = exchange.take_confirmation()) {
        // Late confirmations from another epoch are only counted. Their tokens were never in this
        // attempt's pending_, so looking them up would end the connection for no reason.
        if (confirmation->epoch != epoch_) {
          slots.count_stale();
          continue;
        }
        const auto pending = pending_.find(confirmation->token);
        // Within the current epoch each token was recorded when its command was queued, so an
        // unknown one means the two sides disagree.
        if (pending == pending_.end()) {
          return link_fault(Kind::local, "hosted parameter confirmation did not match a pending command");
        }
        // Copied before the erase, which invalidates the iterator.
        const MessageOrigin origin = pending->second;
        pending_.erase(pending);
        auto instance = Identity::make(confirmation->instance_id);
        auto parameter = Identity::make(confirmation->parameter_id);
        if (!instance || !parameter) {
          return link_fault(Kind::local, "hosted parameter confirmation did not match a pending command");
        }
        if (auto observed = observe(*instance, *parameter, confirmation->value, ObservationCause::command_echo, origin);
            !observed) {
          return observed;
        }
        // Counted only after the echo was sent.
        slots.count_confirmed();
      }
      // The plugin's texts for what the daemon asked, under the request's origin; a value the plugin
      // formats no text for (or one the display rules refuse) gets no answer, and the daemon's
      // wait for it runs out.
      while (auto answer = context_.texts->take_answer()) {
        const auto asked = text_asks_.find(answer->token);
        // An unknown text token is skipped without a fault, unlike an unknown confirmation token.
        if (asked == text_asks_.end()) continue;
        // Binds to a copy of the pair, so request and origin outlast the erase on the next line.
        const auto [request, origin] = asked->second;
        text_asks_.erase(asked);
        if (!answer->text || !parameter_display_text_validate(*answer->text)) continue;
        if (auto sent = connection_->send(
                MessageType::ParameterDisplayTextResponse,
                protocol_encode_display_text_response(
                    {request.instance_id, request.parameter_id, request.normalized_value, std::move(*answer->text)}),
                origin);
            !sent) {
          return sent;
        }
      }
      // Comes after the confirmations, so within one look the command echoes go out before the
      // plugin's own changes.
      for (const auto& change : exchange.collect_changes()) {
        if (auto observed = observe(change.instance_id, change.parameter_id, change.value,
                                    ObservationCause::plugin_editor, std::nullopt);
            !observed) {
          return observed;
        }
        // Marked only once the send succeeded. If it fails, the change is left unmarked.
        exchange.mark_observed(change.generation, change.slot_index);
      }
      return {};
    };
    turn.on_binary = [&](std::span<const std::uint8_t> message) { return handle_binary(message); };
    // Any close by the daemon counts as a clean end here; the run loop then pauses and makes a new
    // attempt.
    turn.on_close = [](const std::optional<net::CloseFrame>& /*close*/) -> LinkStep { return {}; };
    turn.non_binary = kHostedTexts.non_binary;
    return connection_->serve(turn);
  }

  LinkStep handle_binary(std::span<const std::uint8_t> message) {
    auto envelope = protocol_decode_frame(message, connection_->transport());
    if (!envelope) return link_fault(Kind::message, envelope.error().text());
    if (envelope->message_type == MessageType::ParameterDisplayTextRequest) return ask_text(*envelope);
    // Other message types are ignored and leave the connection running.
    if (envelope->message_type != MessageType::ParameterCommand) return {};
    auto command = protocol_decode_parameter_command(envelope->payload);
    if (!command) return link_fault(Kind::message, command.error().text());
    // Checked before queuing, so a command never reaches the plugin side without room to remember
    // its origin.
    if (pending_.size() >= kMaxPendingCommands) {
      return link_fault(Kind::local, "hosted parameter pending-command bound was reached");
    }
    const hosted::HostedCommandRequest request{command->normalized_value, command->instance_id, command->parameter_id,
                                               command->phase};
    auto token = context_.exchange.enqueue(request, epoch_);
    if (!token) return link_fault(Kind::local, token.error().text());
    // Recording after the enqueue is early enough even if the plugin side confirms at once:
    // confirmations are taken in look(), on this same thread, after this handler has returned.
    pending_.emplace(*token, envelope->origin);
    return {};
  }

  // A text request the daemon passed on: the plugin's owner is asked for it on its own thread. One
  // for a parameter this registration does not have, or beyond the owner's bound, is not answered.
  LinkStep ask_text(const MessageEnvelope& envelope) {
    auto request = protocol_decode_display_text_request(envelope.payload);
    if (!request) return link_fault(Kind::message, request.error().text());
    const auto slot = context_.exchange.slots().find_address({request->instance_id, request->parameter_id});
    if (!slot) return {};
    // The daemon's pair of ids leads to a slot index, and the binding at that index gives the
    // native id the plugin's owner is asked with.
    const auto token = context_.texts->ask(context_.exchange.slots().bindings()[*slot].native_id, request->normalized_value);
    // Without a token nothing is remembered. A token that is given out again replaces its older
    // request.
    if (token) text_asks_.insert_or_assign(*token, std::pair{*request, envelope.origin});
    return {};
  }

  hosted::HostedConnectorContext& context_;
  const HostedConnectorTimings& timings_;
  // Empty until run() has opened the connection; registration and serving both need it filled.
  std::optional<DaemonConnection> connection_;
  std::uint64_t epoch_ = 0;
  // Command tokens with the origin their echo must carry; an entry goes when its confirmation is
  // taken.
  std::map<std::uint64_t, MessageOrigin> pending_;
  // Text tokens with the original request, whose ids and value are repeated in the response. A
  // request that gets no answer stays until the attempt is destroyed.
  std::map<std::uint64_t, std::pair<DisplayTextRequest, MessageOrigin>> text_asks_;
};

}  // namespace

std::chrono::milliseconds HostedConnectorDiagnostics::attempt_ended(const LinkStep& ended,
                                                                    const HostedConnectorTimings& timings) {
  // The connector's thread writes the reading while others may ask for it, so both methods lock
  // the same mutex.
  const std::lock_guard lock(mutex_);
  ++reading_.attempts;
  if (ended) {
    reading_.repeats = 0;
  } else {
    const std::string fault = ended.error().text();
    // Counts the same fault text in a row: faults A, A, B give 1, 2, 1. A clean end resets the
    // count to 0, so A after it starts at 1 again.
    reading_.repeats = reading_.last_fault == fault ? reading_.repeats + 1 : 1;
    reading_.last_fault = fault;
  }
  // The pause is the same whatever the outcome; the repeat count only goes into the reading.
  return timings.retry;
}

HostedConnectorDiagnostics::Reading HostedConnectorDiagnostics::reading() const {
  const std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so it does not change while the caller looks at it.
  return reading_;
}

void hosted_connector_run(hosted::HostedConnectorContext& context, const HostedConnectorTimings& timings,
                          HostedConnectorDiagnostics& diagnostics) {
  for (;;) {
    if (context.stop->stop_requested()) return;
    // A new object for each pass, so nothing of the last connection carries over except what the
    // context holds.
    HostedAttempt attempt(context, timings);
    const Outcome outcome = attempt.run();
    // Checked again so that an attempt cut short by a stop is neither recorded nor allowed to
    // close the report. A stop during the pause below ends it early, because the wait is on the
    // stop signal's own event.
    if (context.stop->stop_requested()) return;
    const auto pause = diagnostics.attempt_ended(outcome.ended, timings);
    // No daemon answered at all: the owner's wait for a registration would only run out, so it
    // ends now. The connector keeps trying.
    if (!outcome.ended && !outcome.after_transport) context.report->close();
    (void)platform::wait_ready(context.stop->wake_event().descriptor(), platform::Interest::readable, pause, nullptr);
  }
}

hosted::HostedConnectorBody hosted_connector_body(HostedConnectorTimings timings,
                                                  std::shared_ptr<HostedConnectorDiagnostics> diagnostics) {
  // Callers who want to see the reading pass their own object; without one, the body still needs
  // somewhere to record.
  if (!diagnostics) diagnostics = std::make_shared<HostedConnectorDiagnostics>();
  // The lambda holds the timings by value and shares the diagnostics, so the references given to
  // the run loop last as long as the body itself.
  return [timings, diagnostics](hosted::HostedConnectorContext& context) {
    hosted_connector_run(context, timings, *diagnostics);
  };
}

}  // namespace brindlex::plugin_core
