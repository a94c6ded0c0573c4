/*
 * Performs the server's side of the transport handshake and builds the outgoing frames of one
 * connection. A session is made with a fixed bootstrap transport and the server's own offer; it
 * encodes that offer, checks the client's offer against it, and then encodes the acceptance under
 * the agreed terms. Handshake and application frames go through one encoder, which owns the
 * message sequence, so numbers and ids are not reused within a session. Errors carry a kind and a
 * few typed fields, and are turned into text only on request.
 */
#include "brindlex/daemon/live_topology/live_topology_session.hpp"

#include <array>
#include <limits>

#include "brindlex/base/uuid.hpp"

namespace brindlex::daemon {
namespace {

using protocol::MessageType;

// The version both sides speak until they have agreed on one.
constexpr protocol::ProtocolVersion kBootstrapVersion{1, 0};
// The bytes in front of the envelope in a frame. Both the minimum frame size and the second look
// at a refused first message depend on it.
constexpr std::size_t kFrameHeaderBytes = 12;

std::string name_of(MessageType type) { return std::string(protocol::message_type_name(type)); }

LiveTopologyError setup(std::string text) {
  return LiveTopologyError::of(LiveTopologyError::Kind::handshake_setup, std::move(text));
}
LiveTopologyError invalid_offer(std::string text) {
  return LiveTopologyError::of(LiveTopologyError::Kind::invalid_client_offer, std::move(text));
}

}  // namespace

// Worked out once, on the first call, by encoding a real envelope instead of adding up field
// sizes, so the result follows the encoder if the format changes.
std::uint32_t minimum_negotiated_frame_bytes() {
  // The largest envelope any of our frames can have around a full logical payload: every varint
  // at its widest, both origin identities present.
  static const std::uint32_t minimum = [] {
    const std::array<std::uint8_t, 16> identity{};
    const std::vector<std::uint8_t> payload(kLogicalPayloadMaximum, 0xFF);
    protocol::Envelope widest;
    widest.protocol_major = protocol::kNewestProtocolVersion.major;
    widest.protocol_minor = protocol::kNewestProtocolVersion.minor;
    widest.session_id = identity;
    widest.source_id = identity;
    widest.message_id = identity;
    // The largest values take the most room as varints: ten bytes for a full 64-bit number and
    // five for a full 32-bit one, against one byte for a small number.
    widest.sequence = std::numeric_limits<std::uint64_t>::max();
    widest.origin = protocol::Envelope::Origin{identity, identity};
    widest.timestamp_mono_ns = std::numeric_limits<std::uint64_t>::max();
    widest.message_type = std::numeric_limits<std::uint32_t>::max();
    widest.payload = payload;
    // The header is added because the result is compared with a limit on whole frames, not on
    // envelopes.
    return static_cast<std::uint32_t>(kFrameHeaderBytes + protocol::protocol_encode_envelope(widest).size());
  }();
  return minimum;
}

// Kinds that concern a message type or a size build their text from the typed fields, so those
// must be set by whoever creates the error. The detail string does not appear for them.
std::string LiveTopologyError::text() const {
  switch (kind) {
    case Kind::handshake_setup: return "application handshake setup failed: " + detail;
    case Kind::invalid_client_offer: return "client transport offer is invalid: " + detail;
    case Kind::unexpected_first_message: return "expected client transport.offer, received " + name_of(received);
    case Kind::negotiation_failed: return "transport negotiation failed: " + detail;
    case Kind::baseline_failed: return "fake-source baseline failed: " + detail;
    case Kind::payload_too_large:
      return name_of(received) + " payload is " + std::to_string(bytes) + " bytes; negotiated logical maximum is " +
             std::to_string(maximum);
    case Kind::frame_encode: return "could not encode application handshake frame: " + detail;
    case Kind::baseline_order:
      return "baseline order expected " + name_of(expected) + ", received " + name_of(received);
    case Kind::recovery_barrier_not_configured: return "state recovery barrier was not configured";
    case Kind::recovery_barrier_already_configured: return "state recovery barrier was already configured";
    case Kind::recovery_order:
      return "state recovery expected " + name_of(expected) + ", received " + name_of(received);
    case Kind::unexpected_recovery_delivery:
      return "unexpected recovery delivery " + name_of(received) + " after the selected range";
    case Kind::delta_before_recovery_baseline:
      return "state delta is forbidden until the complete recovery baseline is sent";
  }
  // Reached only when kind holds none of the values listed above.
  return detail;
}

// Every failure here is reported as handshake setup, since nothing has been exchanged with the
// client yet. The one frame limit serves for both limits and goes into the bootstrap transport as
// well as the offer.
base::Result<LiveTopologySession, LiveTopologyError> LiveTopologySession::make(
    std::uint32_t frame_limit, std::shared_ptr<const base::MonotonicClock> clock) {
  auto limits = protocol::check_transport_limits(frame_limit, frame_limit);
  if (!limits) return std::unexpected(setup(limits.error().text()));
  // The server's offer has to be encoded before any terms exist, so it uses this fixed choice: the
  // bootstrap version, Protobuf and no compression.
  auto bootstrap = protocol::negotiated_transport_new(kBootstrapVersion, protocol::WireCodec::Protobuf,
                                                      protocol::Compression::None, *limits);
  if (!bootstrap) return std::unexpected(setup(bootstrap.error().text()));
  // Lists one version, one codec and one compression, which leaves the client no alternatives to
  // choose from.
  auto offer = protocol::transport_offer_new({protocol::kNewestProtocolVersion}, {protocol::WireCodec::Protobuf},
                                             {protocol::Compression::None}, *limits);
  if (!offer) return std::unexpected(setup(offer.error().text()));
  auto source = protocol::protocol_parse_identity(kDaemonSourceIdText);
  if (!source) return std::unexpected(setup(source.error().text()));
  // Each connection speaks under a session id of its own.
  auto drawn = base::Uuid::random_v4();
  if (!drawn) return std::unexpected(setup(drawn.error().text()));
  auto session = protocol::Identity::make(*drawn);
  if (!session) return std::unexpected(setup(session.error().text()));
  // A null clock falls back to the steady clock, so later code can use the stored clock unchecked.
  return LiveTopologySession(std::move(*offer), *bootstrap, *session, *source,
                             clock ? std::move(clock) : base::steady_clock());
}

// Numbers, identifies, stamps and encodes one message. The payload must already be encoded for the
// given type, and the transport decides the version written into the envelope.
base::Result<ApplicationFrame, LiveTopologyError> LiveTopologySession::encode_application_frame(
    MessageType type, std::vector<std::uint8_t> payload, const protocol::NegotiatedTransport& transport,
    const std::optional<protocol::MessageOrigin>& origin) {
  const std::uint64_t sequence = next_sequence_;
  // The largest value is never sent. Once the counter reaches it every further call fails, because
  // wrapping round would repeat sequence numbers and the message ids derived from them.
  if (sequence == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(setup("message sequence exhausted"));
  next_sequence_ = sequence + 1;  // used up even if this message fails below
  const auto message_id = protocol::protocol_derive_message_id(session_id_, source_id_, sequence);
  const auto elapsed = clock_->now() - started_;
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // Time is counted from the start of the session. A negative span becomes zero, as casting it to
  // unsigned would give an enormous timestamp.
  const auto timestamp = nanoseconds < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(nanoseconds);
  // Refuses a type that the transport's version does not allow. The number is already spent by
  // then: if message 7 fails here, the next one is 8 and the receiver sees a gap.
  if (auto allowed = protocol::protocol_check_message_version(type, transport.version()); !allowed) {
    return std::unexpected(setup(allowed.error().text()));
  }
  // Without an origin the message names itself, its own source and id, as the root of its causal
  // chain. The client's offer is held to the same form below.
  const protocol::MessageEnvelope envelope{transport.version(),
                                           type,
                                           session_id_,
                                           source_id_,
                                           message_id,
                                           sequence,
                                           origin.value_or(protocol::MessageOrigin{source_id_, message_id}),
                                           timestamp,
                                           std::move(payload)};
  auto bytes = protocol::protocol_encode_frame(envelope, transport);
  if (!bytes) return std::unexpected(LiveTopologyError::of(LiveTopologyError::Kind::frame_encode, bytes.error().text()));
  return ApplicationFrame{std::move(*bytes), type};
}

base::Result<ApplicationFrame, LiveTopologyError> LiveTopologySession::encode_server_transport_offer() {
  return encode_application_frame(MessageType::TransportOffer, protocol::protocol_encode_transport_offer(local_offer_),
                                  bootstrap_);
}

// This frame is already encoded under the negotiated terms, not the bootstrap ones.
base::Result<ApplicationFrame, LiveTopologyError> LiveTopologySession::encode_transport_accept_frame(
    const AcceptedClientTransport& accepted) {
  return encode_application_frame(MessageType::TransportAccept,
                                  protocol::protocol_encode_transport_accept(accepted.negotiated), accepted.negotiated);
}

// Checks the client's first message step by step and stops at the first fault. It changes nothing
// in the session; the caller stores the result.
base::Result<AcceptedClientTransport, LiveTopologyError> LiveTopologySession::accept_client_transport_offer(
    std::span<const std::uint8_t> message) const {
  auto envelope = protocol::protocol_decode_frame(message, bootstrap_);
  if (!envelope) {
    // A later message type is refused by the bootstrap version before its type is looked at;
    // the client still hears that its first message was not an offer.
    if (envelope.error().kind == protocol::FrameError::Kind::message_version && message.size() > kFrameHeaderBytes) {
      // Skips the header and decodes the bare envelope just to read its type. If that fails, or
      // the type is unknown or is an offer after all, the general error below is returned.
      if (auto raw = protocol::protocol_decode_envelope(message.subspan(kFrameHeaderBytes))) {
        if (auto type = protocol::message_type_from_code(raw->message_type);
            type && *type != MessageType::TransportOffer) {
          auto error = LiveTopologyError::of(LiveTopologyError::Kind::unexpected_first_message);
          error.received = *type;
          return std::unexpected(error);
        }
      }
    }
    return std::unexpected(invalid_offer(envelope.error().text()));
  }
  if (envelope->message_type != MessageType::TransportOffer) {
    auto error = LiveTopologyError::of(LiveTopologyError::Kind::unexpected_first_message);
    error.received = envelope->message_type;
    return std::unexpected(error);
  }
  // The client must repeat the session id from the server's offer, which ties its answer to this
  // connection.
  if (envelope->session_id != session_id_) {
    return std::unexpected(invalid_offer("transport.offer session does not match the server session"));
  }
  // An offer starts a chain, so its origin has to be its own source and message id; one that
  // points to another message is rejected.
  if (envelope->origin != protocol::MessageOrigin{envelope->source_id, envelope->message_id}) {
    return std::unexpected(invalid_offer("transport.offer must be a causal root"));
  }
  auto offer = protocol::protocol_decode_transport_offer(envelope->payload);
  if (!offer) return std::unexpected(invalid_offer(offer.error().text()));
  // Both offers are well formed at this point, so a failure means they have no common terms and
  // gets a kind of its own.
  auto negotiated = protocol::negotiate_transport(local_offer_, *offer);
  if (!negotiated) {
    return std::unexpected(LiveTopologyError::of(LiveTopologyError::Kind::negotiation_failed, negotiated.error().text()));
  }
  // A smaller limit would refuse full-sized payloads half-way through a recovery.
  if (negotiated->max_frame_bytes() < minimum_negotiated_frame_bytes()) {
    return std::unexpected(LiveTopologyError::of(
        LiveTopologyError::Kind::negotiation_failed,
        "negotiated frame limit of " + std::to_string(negotiated->max_frame_bytes()) + " bytes is below the " +
            std::to_string(minimum_negotiated_frame_bytes()) + " bytes a " + std::to_string(kLogicalPayloadMaximum) +
            "-byte payload needs"));
  }
  // The client's source id comes from its offer envelope and is kept together with the agreed
  // terms.
  return AcceptedClientTransport{envelope->source_id, *negotiated};
}

}  // namespace brindlex::daemon
