#include "brindlex/plugin_core/link_thread.hpp"

#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "brindlex/net/websocket.hpp"
#include "brindlex/platform/socket_owner.hpp"
#include "brindlex/plugin_bridge/registration.hpp"
#include "brindlex/plugin_core/registration.hpp"
#include "brindlex/protocol/frame.hpp"
#include "brindlex/protocol/manifest.hpp"
#include "brindlex/protocol/parameter_messages.hpp"
#include "brindlex/protocol/session.hpp"
#include "brindlex/protocol/state.hpp"
#include "brindlex/protocol/transport.hpp"

namespace brindlex::plugin_core {
namespace {

using namespace protocol;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLinkCeiling = 8192;
constexpr std::size_t kHelloBytes = 28;
constexpr std::size_t kMaxPendingCommands = 64;
constexpr std::uint64_t kExhausted = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint16_t kDuplicateInstanceCode = 4003;
constexpr std::string_view kDuplicateInstanceReason = "duplicate_plugin_instance";
constexpr ProtocolVersion kLinkVersion{1, 5};

// An attempt ends with a fault text, or without one (nothing).
using Outcome = std::optional<std::string>;

template <class T>
using Step = base::Result<T, std::string>;

net::CodecSettings client_settings() {
  net::CodecSettings settings;
  settings.max_frame_bytes = kLinkCeiling;
  settings.max_message_bytes = kLinkCeiling;
  settings.max_write_backlog = 2 * kLinkCeiling;
  settings.answer_pings = true;
  return settings;
}

std::uint32_t big_endian_u32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
         (std::uint32_t{bytes[offset + 2]} << 8) | std::uint32_t{bytes[offset + 3]};
}

ObservationCause observation_cause_of(GainCause cause) {
  switch (cause) {
    case GainCause::plugin_editor: return ObservationCause::plugin_editor;
    case GainCause::host_automation: return ObservationCause::host_automation;
    case GainCause::other: return ObservationCause::host_other;
  }
  return ObservationCause::host_other;
}

enum class OpeningStage : std::uint8_t { opening, registration };

class Attempt {
 public:
  Attempt(const Identity& instance_id, const Identity& source_id, const Identity& gain_id, LinkCells& cells,
          const LinkEnvironment& environment, std::uint64_t epoch, std::uint64_t& command_token)
      : instance_id_(instance_id), source_id_(source_id), gain_id_(gain_id), cells_(cells),
        environment_(environment), epoch_(epoch), command_token_(command_token) {}

  Outcome run() {
    while (cells_.confirmations.pop()) {
    }
    cells_.confirmation_overflow.store(false);
    cells_.set_status(LinkStatus::waiting);
    if (auto fault = open(); fault) return fault;
    cells_.set_status(LinkStatus::registering);
    if (auto fault = register_instance(); fault) return fault;
    connection_->socket().set_read_timeout(environment_.timings.tick);
    cells_.connection_epoch.store(epoch_);
    cells_.set_status(LinkStatus::registered);
    return serve();
  }

 private:
  // Discovery up to the accepted transport.
  Outcome open() {
    auto target = environment_.discover();
    if (!target) return target.error();
    auto url = net::WebSocketUrl::parse(target->endpoint_text);
    if (!url) return url.error().text();
    const bool ipv6 = target->endpoint.host == LoopbackEndpoint::Host::ipv6;
    auto address = ipv6 ? net::SocketAddress::from_host("::1", target->endpoint.port)
                        : net::SocketAddress::from_host("127.0.0.1", target->endpoint.port);
    if (!address) return address.error().text();
    auto stream = net::TcpStream::connect(*address, environment_.timings.io_timeout, cells_.stop.signal());
    if (!stream) return stream.error().text();
    if (auto set = stream->set_no_delay(true); !set) return set.error().text();
    stream->set_read_timeout(environment_.timings.io_timeout);
    stream->set_write_timeout(environment_.timings.io_timeout);
    if (auto fault = check_server_owner(*stream, ipv6, target->endpoint.port); fault) return fault;

    net::ClientHandshakeOptions handshake;
    handshake.host = url->authority;
    handshake.target = url->target;
    auto connection = net::WebSocketConnection::connect(std::make_unique<net::TcpStream>(std::move(*stream)),
                                                        handshake, client_settings());
    if (!connection) return connection.error().text();
    connection_.emplace(std::move(*connection));

    auto hello = read_binary(OpeningStage::opening);
    if (!hello) return hello.error();
    auto limits = check_hello(*hello);
    if (!limits) return limits.error();
    const NegotiatedTransport provisional = provisional_transport(*limits);

    auto offer_message = read_binary(OpeningStage::opening);
    if (!offer_message) return offer_message.error();
    auto offer_envelope = protocol_decode_frame(*offer_message, provisional);
    if (!offer_envelope) return offer_envelope.error().text();
    if (offer_envelope->message_type != MessageType::TransportOffer) {
      return std::string("daemon did not send transport.offer after its hello");
    }
    session_id_ = offer_envelope->session_id;
    auto daemon_offer = protocol_decode_transport_offer(offer_envelope->payload);
    if (!daemon_offer) return daemon_offer.error().text();
    auto own_offer = transport_offer_new({kLinkVersion}, {WireCodec::Protobuf}, {Compression::None}, *limits);
    if (!own_offer) return own_offer.error().text();
    auto negotiated = negotiate_transport(*own_offer, *daemon_offer);
    if (!negotiated) return negotiated.error().text();
    negotiated_ = *negotiated;

    sequence_ = 1;
    if (auto fault = send(MessageType::TransportOffer, protocol_encode_transport_offer(*own_offer), std::nullopt,
                          ProtocolVersion{1, 0}, provisional);
        fault) {
      return fault;
    }

    auto accept_message = read_binary(OpeningStage::opening);
    if (!accept_message) return accept_message.error();
    auto accept_envelope = protocol_decode_frame(*accept_message, *negotiated_);
    if (!accept_envelope) return accept_envelope.error().text();
    if (accept_envelope->message_type != MessageType::TransportAccept) {
      return std::string("daemon did not accept the negotiated transport");
    }
    auto accepted = protocol_decode_transport_accept(accept_envelope->payload);
    if (!accepted) return accepted.error().text();
    if (!(*accepted == *negotiated_)) return std::string("daemon accepted a different transport");
    return std::nullopt;
  }

  // A port left by a daemon that died can be bound by any local user: only our own user's server
  // may see the registration.
  Outcome check_server_owner(const net::TcpStream& stream, bool ipv6, std::uint16_t server_port) {
    auto local = stream.local_address();
    if (!local) return local.error().text();
    auto owner = platform::loopback_server_owner(ipv6, server_port, local->port());
    if (!owner) return owner.error().text();
    if (!*owner || **owner != platform::current_user_id()) {
      return std::string("daemon endpoint is not served by this user");
    }
    return std::nullopt;
  }

  Step<TransportLimits> check_hello(const std::vector<std::uint8_t>& hello) {
    if (hello.size() != kHelloBytes || std::memcmp(hello.data(), "QXWS", 4) != 0 || hello[4] != 1 || hello[5] != 0 ||
        hello[6] != 0 || hello[7] != kHelloBytes) {
      return std::unexpected(std::string(kHelloRefused));
    }
    const std::uint32_t frame = big_endian_u32(hello, 8);
    const std::uint32_t message = big_endian_u32(hello, 12);
    if (frame > kLinkCeiling || message > kLinkCeiling) return std::unexpected(std::string(kHelloLimitsTooLarge));
    auto limits = check_transport_limits(frame, message);
    if (!limits) return std::unexpected(limits.error().text());
    return *limits;
  }

  // The next binary message of the opening or of the registration answer; pings are answered.
  Step<std::vector<std::uint8_t>> read_binary(OpeningStage stage) {
    for (;;) {
      auto event = connection_->read();
      if (!event) return std::unexpected(event.error().text());
      switch (event->kind) {
        case net::WebSocketEvent::Kind::ping:
        case net::WebSocketEvent::Kind::pong:
          if (auto flushed = connection_->flush(); !flushed) return std::unexpected(flushed.error().text());
          continue;
        case net::WebSocketEvent::Kind::close:
          if (stage == OpeningStage::opening) {
            return std::unexpected("daemon closed the WebSocket: " + net::describe_close(event->close));
          }
          if (event->close && event->close->code == kDuplicateInstanceCode &&
              event->close->reason == kDuplicateInstanceReason) {
            cells_.identity_conflict.store(true);
            cells_.set_status(LinkStatus::identity_conflict);
            return std::unexpected(std::string("live duplicate plugin identity requires a fresh instance ID"));
          }
          return std::unexpected("daemon closed plugin registration: " + net::describe_close(event->close));
        case net::WebSocketEvent::Kind::text:
          return std::unexpected(std::string(stage == OpeningStage::opening
                                                 ? "daemon sent a non-binary application message"
                                                 : "daemon sent a non-binary plugin registration response"));
        case net::WebSocketEvent::Kind::binary: return std::move(event->payload);
      }
    }
  }

  Outcome send(MessageType type, std::vector<std::uint8_t> payload, std::optional<MessageOrigin> origin,
               ProtocolVersion version, const NegotiatedTransport& transport) {
    if (sequence_ == kExhausted) return std::string("plugin message sequence exhausted");
    const std::uint64_t sequence = sequence_++;
    const Identity message_id = protocol_derive_message_id(*session_id_, source_id_, sequence);
    if (auto admitted = protocol_check_message_version(type, version); !admitted) return admitted.error().text();
    const MessageEnvelope envelope{version,
                                   type,
                                   *session_id_,
                                   source_id_,
                                   message_id,
                                   sequence,
                                   origin.value_or(MessageOrigin{source_id_, message_id}),
                                   0,
                                   std::move(payload)};
    auto frame = protocol_encode_frame(envelope, transport);
    if (!frame) return frame.error().text();
    if (auto sent = connection_->send_binary(*frame); !sent) return sent.error().text();
    if (auto flushed = connection_->flush(); !flushed) return flushed.error().text();
    return std::nullopt;
  }

  Outcome send_message(MessageType type, std::vector<std::uint8_t> payload,
                       std::optional<MessageOrigin> origin = std::nullopt) {
    return send(type, std::move(payload), std::move(origin), kLinkVersion, *negotiated_);
  }

  Outcome register_instance() {
    last_seen_change_ = cells_.gain.change_count();
    const double value = cells_.gain.reading().value;
    if (auto checked = protocol_check_normalized_value(value); !checked) return checked.error().text();
    auto registration =
        plugin_registration_build(*session_id_, instance_id_, link_instance_display_name(instance_id_), value);
    if (!registration) return registration.error().text();
    if (auto fault = send_message(MessageType::SessionSetup, protocol_encode_session_setup(registration->session()));
        fault) {
      return fault;
    }
    if (auto fault =
            send_message(MessageType::ParameterManifest, protocol_encode_parameter_manifest(registration->manifest()));
        fault) {
      return fault;
    }
    if (auto fault = send_message(MessageType::StateSnapshot, protocol_encode_state_snapshot(registration->snapshot()));
        fault) {
      return fault;
    }
    auto answer = read_binary(OpeningStage::registration);
    if (!answer) return answer.error();
    auto envelope = protocol_decode_frame(*answer, *negotiated_);
    if (!envelope) return envelope.error().text();
    if (envelope->message_type != MessageType::SessionSetup) {
      return "plugin registration expected session.setup acknowledgement, received " +
             std::string(message_type_name(envelope->message_type));
    }
    auto acknowledged = protocol_decode_session_setup(envelope->payload);
    if (!acknowledged) return acknowledged.error().text();
    if (!(*acknowledged == registration->session())) return std::string("daemon acknowledged a different plugin registration");
    return std::nullopt;
  }

  Outcome observe(float value, ObservationCause cause, std::optional<MessageOrigin> origin) {
    const double widened = value;
    if (auto checked = protocol_check_normalized_value(widened); !checked) return checked.error().text();
    return send_message(MessageType::ParameterObservation,
                        protocol_encode_parameter_observation({instance_id_, gain_id_, widened, cause}),
                        std::move(origin));
  }

  Outcome serve() {
    for (;;) {
      if (cells_.stop.requested()) {
        (void)connection_->close(std::nullopt);
        (void)connection_->flush();
        return std::nullopt;
      }
      if (cells_.confirmation_overflow.exchange(false)) return std::string("JUCE confirmation queue overflowed");
      while (auto confirmation = cells_.confirmations.pop()) {
        const auto pending = pending_.find(confirmation->token);
        if (pending == pending_.end()) continue;
        const MessageOrigin origin = pending->second;
        pending_.erase(pending);
        if (auto fault = observe(confirmation->value, ObservationCause::command_echo, origin); fault) return fault;
      }
      const std::uint64_t change_count = cells_.gain.change_count();
      if (change_count != last_seen_change_) {
        const GainReading reading = cells_.gain.reading();
        if (auto fault = observe(reading.value, observation_cause_of(reading.cause), std::nullopt); fault) return fault;
        last_seen_change_ = change_count;
      }

      auto event = connection_->read();
      if (!event) {
        const auto& error = event.error();
        if (error.is_timeout()) continue;
        if (error.kind == net::WebSocketError::Kind::io && error.io.kind == net::IoErrorKind::stopped) continue;
        if (error.kind == net::WebSocketError::Kind::connection_closed ||
            error.kind == net::WebSocketError::Kind::already_closed) {
          return std::nullopt;
        }
        return error.text();
      }
      switch (event->kind) {
        case net::WebSocketEvent::Kind::ping:
        case net::WebSocketEvent::Kind::pong:
          if (auto flushed = connection_->flush(); !flushed) return flushed.error().text();
          break;
        case net::WebSocketEvent::Kind::text: return std::string("daemon sent a non-binary control message");
        case net::WebSocketEvent::Kind::close:
          return "daemon closed plugin connection: " + net::describe_close(event->close);
        case net::WebSocketEvent::Kind::binary:
          if (auto fault = handle_binary(event->payload); fault) return fault;
          break;
      }
    }
  }

  Outcome handle_binary(const std::vector<std::uint8_t>& message) {
    auto envelope = protocol_decode_frame(message, *negotiated_);
    if (!envelope) return envelope.error().text();
    if (envelope->message_type != MessageType::ParameterCommand) return std::nullopt;
    auto command = protocol_decode_parameter_command(envelope->payload);
    if (!command) return command.error().text();
    if (command->instance_id != instance_id_ || command->parameter_id != gain_id_ ||
        pending_.size() >= kMaxPendingCommands) {
      return std::string("plugin received an invalid or overflowing command");
    }
    if (command_token_ == kExhausted) return std::string("plugin command token exhausted");
    BrindlexDaemonLinkCommand record{};
    record.token = command_token_;
    record.epoch = epoch_;
    record.change_count = cells_.gain.change_count();
    record.value = command->normalized_value ? static_cast<float>(*command->normalized_value)
                                             : cells_.gain.reading().value;
    record.phase = static_cast<std::uint32_t>(command->phase);
    record.has_value = command->normalized_value ? 1 : 0;
    if (!cells_.commands.push(record)) return std::string("JUCE command queue is unavailable or full");
    pending_.emplace(command_token_, envelope->origin);
    ++command_token_;
    return std::nullopt;
  }

  const Identity& instance_id_;
  const Identity& source_id_;
  const Identity& gain_id_;
  LinkCells& cells_;
  const LinkEnvironment& environment_;
  std::uint64_t epoch_;
  std::uint64_t& command_token_;

  std::optional<net::WebSocketConnection> connection_;
  std::optional<Identity> session_id_;
  std::optional<NegotiatedTransport> negotiated_;
  std::uint64_t sequence_ = 1;
  std::uint64_t last_seen_change_ = 0;
  std::map<std::uint64_t, MessageOrigin> pending_;
};

}  // namespace

LinkEnvironment default_link_environment() {
  LinkEnvironment environment;
  environment.discover = []() -> base::Result<LinkTarget, std::string> {
    auto found = daemon_link_discover();
    if (!found) return std::unexpected(found.error().text());
    return LinkTarget{std::move(found->endpoint_text), found->endpoint};
  };
  return environment;
}

std::string link_instance_display_name(const Identity& instance_id) {
  return "Brindlex " + instance_id.text().substr(0, 8);
}

void daemon_link_run(const Identity& instance_id, LinkCells& cells, const LinkEnvironment& environment) {
  const auto& timings = environment.timings;
  const auto source_id = plugin_bridge::plugin_bridge_source_id();
  const auto gain_id = plugin_bridge::gain_parameter_id();
  std::optional<Clock::time_point> start;
  std::uint64_t epoch = 1;
  std::uint64_t command_token = 1;
  for (;;) {
    if (cells.stop.requested()) {
      cells.connection_epoch.store(0);
      cells.set_status(LinkStatus::idle);
      return;
    }
    if (cells.current_status() == LinkStatus::identity_conflict) {
      (void)cells.stop.sleep_for(timings.tick);
      continue;
    }
    if (!cells.activated.load()) {
      cells.set_status(LinkStatus::waiting);
      start.reset();
      (void)cells.stop.sleep_for(timings.tick);
      continue;
    }
    if (!start) start = Clock::now();
    if (Clock::now() - *start < timings.start_delay) {
      cells.set_status(LinkStatus::waiting);
      (void)cells.stop.sleep_for(timings.tick);
      continue;
    }

    Outcome outcome;
    if (!source_id || !gain_id) {
      outcome = (!source_id ? source_id.error() : gain_id.error()).text();
    } else {
      Attempt attempt(instance_id, *source_id, *gain_id, cells, environment, epoch, command_token);
      outcome = attempt.run();
    }
    const auto ended = Clock::now();
    if (environment.attempt_ended) environment.attempt_ended(outcome ? *outcome : std::string());
    if (cells.stop.requested()) continue;
    cells.connection_epoch.store(0);
    epoch = epoch == kExhausted ? 1 : epoch + 1;
    if (cells.current_status() != LinkStatus::identity_conflict) {
      cells.set_status(outcome ? LinkStatus::failed : LinkStatus::idle);
    }
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(timings.retry_delay -
                                                                                 (Clock::now() - ended));
    if (remaining.count() > 0) (void)cells.stop.sleep_for(remaining);
  }
}

}  // namespace brindlex::plugin_core
