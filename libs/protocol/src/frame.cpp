/*
 * Turns message envelopes into binary frames and back. A frame is a fixed header followed by a
 * protobuf body. Decoding checks the header against the negotiated transport, parses the body into
 * a loose `Envelope`, and then validates that into a `MessageEnvelope` whose version, identities,
 * origin and type have been checked. Encoding takes the reverse path, measuring the body and
 * testing the limits before any frame bytes are built. Both directions return errors as values
 * holding a kind and a few details, which the `text` methods turn into sentences on request.
 */
#include "brindlex/base/byte_order.hpp"
#include "brindlex/base/error.hpp"
#include "brindlex/protocol/frame.hpp"

#include <array>
#include <cstring>
#include <limits>

#include "wire.hpp"

namespace brindlex::protocol {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic{'B', 'R', 'L', 'X'};

std::string decimal(std::uint64_t value) { return std::to_string(value); }

// Formats the low eight bits only, with a leading zero kept: 10 becomes "0x0a".
std::string hex_byte(std::uint64_t value) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text = "0x";
  text += kDigits[(value >> 4) & 0xf];
  text += kDigits[value & 0xf];
  return text;
}

// What `first` and `second` mean depends on the kind, and `FrameError::text` must agree with the
// caller. For size errors they are the actual size and the limit; for unknown tags `first` is the
// tag.
FrameError frame_error(FrameError::Kind kind, std::uint64_t first = 0, std::uint64_t second = 0) {
  FrameError error{};
  error.kind = kind;
  error.first = first;
  error.second = second;
  return error;
}

// Kept apart from the checks so that their success path carries only the small identity result.
[[gnu::cold]] FrameError identity_error(const IdentityBytesError& failure) {
  // The length is copied for both kinds, but `FrameError::text` prints it only for
  // `identity_length`.
  FrameError error = frame_error(failure.kind == IdentityBytesError::Kind::length ? FrameError::Kind::identity_length
                                                                                 : FrameError::Kind::invalid_identity,
                                 failure.length);
  error.field = failure.field;
  return error;
}

// Decodes into the caller's envelope, so that the frame path copies no envelope around.
proto3::Status decode_envelope_into(std::span<const std::uint8_t> body, Envelope& envelope) {
  // Only the protobuf structure is handled here. A field missing from the body leaves its member
  // as the caller's envelope had it, so callers pass a fresh envelope and leave checks of meaning
  // to `protocol_check_envelope`.
  return proto3::read_message(body, [&](proto3::Field& field) -> proto3::Status {
    switch (field.number()) {
      case 1: return field.read(envelope.protocol_major);
      case 2: return field.read(envelope.protocol_minor);
      case 3: return field.read(envelope.session_id);
      case 4: return field.read(envelope.source_id);
      case 5: return field.read(envelope.message_id);
      case 6: return field.read(envelope.sequence);
      case 7:
        // The origin is a nested message of its own, so its absence can be told from an origin
        // with empty identities. The first is later reported as `missing_origin`, the second as an
        // identity of the wrong length.
        return field.read_message(envelope.origin, [](Envelope::Origin& origin, proto3::Field& inner) -> proto3::Status {
          switch (inner.number()) {
            case 1: return inner.read(origin.source_id);
            case 2: return inner.read(origin.message_id);
            default: return {};
          }
        });
      case 8: return field.read(envelope.timestamp_mono_ns);
      case 9: return field.read(envelope.message_type);
      case 10: return field.read(envelope.payload);
      default: return {};
    }
  });
}

template <class Sink>
void write_envelope(Sink& sink, const Envelope& envelope) {
  // The field numbers must match `decode_envelope_into`. The sink type is a template parameter so
  // that one list of fields serves whichever sinks the encoder passes in; the output must depend
  // on the envelope alone, or the computed size and the written bytes would disagree.
  sink.uint32(1, envelope.protocol_major);
  sink.uint32(2, envelope.protocol_minor);
  sink.bytes(3, envelope.session_id);
  sink.bytes(4, envelope.source_id);
  sink.bytes(5, envelope.message_id);
  sink.uint64(6, envelope.sequence);
  if (envelope.origin) {
    sink.message(7, [&](auto& inner) {
      inner.bytes(1, envelope.origin->source_id);
      inner.bytes(2, envelope.origin->message_id);
    });
  }
  sink.uint64(8, envelope.timestamp_mono_ns);
  sink.uint32(9, envelope.message_type);
  sink.bytes(10, envelope.payload);
}

Envelope view_of(const MessageEnvelope& envelope) {
  Envelope view;
  view.protocol_major = envelope.version.major;
  view.protocol_minor = envelope.version.minor;
  view.session_id = envelope.session_id.bytes();
  view.source_id = envelope.source_id.bytes();
  view.message_id = envelope.message_id.bytes();
  view.sequence = envelope.sequence;
  // The origin is set without a condition, so a frame built from a `MessageEnvelope` carries the
  // field that decoding insists on.
  view.origin = Envelope::Origin{envelope.origin.source_id.bytes(), envelope.origin.message_id.bytes()};
  view.timestamp_mono_ns = envelope.timestamp_mono_ns;
  // The enumeration becomes its wire number here; `message_type_from_code` undoes this on the
  // decoding side.
  view.message_type = message_type_code(envelope.message_type);
  view.payload = envelope.payload;
  return view;
}

}  // namespace

std::string FrameError::text() const {
  // Each case reads only the members that its kind fills in, so a new kind needs both a case here
  // and code that sets those members.
  switch (kind) {
    case Kind::too_short: return "frame is " + decimal(first) + " bytes; minimum is " + decimal(second);
    case Kind::too_large: return "frame is " + decimal(first) + " bytes; maximum is " + decimal(second);
    case Kind::bad_magic: return "binary frame magic is invalid";
    case Kind::unsupported_framing_version: return "unsupported binary framing version " + decimal(first);
    case Kind::unknown_codec_tag: return "unknown wire codec tag " + decimal(first);
    case Kind::unknown_compression_tag: return "unknown compression tag " + decimal(first);
    case Kind::codec_mismatch:
      return "frame codec " + std::string(wire_codec_text(WireCodec::Protobuf)) + " does not match negotiated codec " +
             std::string(wire_codec_text(WireCodec::Protobuf));
    case Kind::compression_mismatch:
      return "frame compression " + std::string(compression_text(frame_compression)) +
             " does not match negotiated compression " + std::string(compression_text(negotiated_compression));
    case Kind::compression_not_implemented:
      return "compression " + std::string(compression_text(frame_compression)) + " is not implemented";
    case Kind::reserved_bits_set: return "reserved frame bits are non-zero: " + hex_byte(first);
    case Kind::length_mismatch:
      return "frame declares " + decimal(first) + " body bytes but contains " + decimal(second);
    case Kind::body_too_large:
      return "frame body is " + decimal(first) + " bytes; decompressed maximum is " + decimal(second);
    case Kind::malformed_envelope: return "malformed protobuf envelope: " + detail;
    case Kind::version_mismatch:
      return "envelope version " + envelope_version.text() + " does not match negotiated version " +
             negotiated_version.text();
    case Kind::identity_length:
      return std::string(identity_field_name(field)) + " has " + decimal(first) + " bytes; expected 16";
    case Kind::invalid_identity:
      return "invalid " + std::string(identity_field_name(field)) + ": " +
             IdentityError{IdentityError::Kind::nil}.text();
    case Kind::zero_sequence: return "message sequence must be non-zero";
    case Kind::missing_origin: return "message origin is required";
    // These three kinds bring a finished sentence from the check that failed, so `detail` is
    // passed on unchanged.
    case Kind::invalid_version:
    case Kind::unknown_message_type:
    case Kind::message_version: return detail;
  }
  // Reached only if `kind` holds a value outside the cases above.
  return detail;
}

std::string FrameEncodeError::text() const {
  switch (kind) {
    case Kind::version_mismatch:
      return "envelope version " + envelope_version.text() + " does not match negotiated version " +
             negotiated_version.text();
    case Kind::codec_not_encodable: return "cannot encode wire codec " + std::string(wire_codec_text(codec));
    case Kind::compression_not_encodable: return "cannot encode compression " + std::string(compression_text(compression));
    case Kind::body_too_large:
      return "protobuf body is " + decimal(length) + " bytes; decompressed maximum is " + decimal(maximum);
    case Kind::too_large: return "frame is " + decimal(length) + " bytes; maximum is " + decimal(maximum);
    case Kind::length_overflow: return "frame length exceeds numeric bounds";
    case Kind::encoding_failed: return "protobuf encoding failed: " + detail;
  }
  return {};
}

// Success means only that the bytes parsed. Version, identities, sequence, origin and message type
// are still unchecked until `protocol_check_envelope` has accepted the result.
base::Result<Envelope, proto3::DecodeError> protocol_decode_envelope(std::span<const std::uint8_t> body) {
  Envelope envelope;
  if (auto status = decode_envelope_into(body, envelope); !status) return std::unexpected(status.error());
  return envelope;
}

std::vector<std::uint8_t> protocol_encode_envelope(const Envelope& envelope) {
  return proto3::encode([&](auto& sink) { write_envelope(sink, envelope); });
}

// Validates in a fixed order and stops at the first failure, so an envelope with several faults
// reports the earliest: with a wrong version and a zero sequence, the caller sees
// `version_mismatch`. The version comes first because it decides whether the rest can be
// interpreted as agreed.
base::Result<MessageEnvelope, FrameError> protocol_check_envelope(const Envelope& envelope, ProtocolVersion version) {
  // Versions within 16 bits are checked here; the others take the checked path for its error.
  auto checked_version = envelope.protocol_major <= 0xffff && envelope.protocol_minor <= 0xffff
                             ? base::Result<ProtocolVersion, ProtocolVersionError>(
                                   ProtocolVersion{static_cast<std::uint16_t>(envelope.protocol_major),
                                                   static_cast<std::uint16_t>(envelope.protocol_minor)})
                             : protocol_version_from_wire(envelope.protocol_major, envelope.protocol_minor);
  // The range test has to precede the casts to 16 bits, because a major version of 65536 would
  // otherwise wrap to 0 and could pass for a real version.
  if (!checked_version) {
    FrameError error = frame_error(FrameError::Kind::invalid_version);
    error.detail = checked_version.error().text();
    return std::unexpected(error);
  }
  if (*checked_version != version) {
    FrameError error = frame_error(FrameError::Kind::version_mismatch);
    error.envelope_version = *checked_version;
    error.negotiated_version = version;
    return std::unexpected(error);
  }
  // Each identity is checked with its own `IdentityField`, so the error can name the member that
  // failed, and a wrong length is told apart from a nil value.
  const auto session_id = Identity::from_bytes(envelope.session_id, IdentityField::session_id);
  if (!session_id) return std::unexpected(identity_error(session_id.error()));
  const auto source_id = Identity::from_bytes(envelope.source_id, IdentityField::source_id);
  if (!source_id) return std::unexpected(identity_error(source_id.error()));
  const auto message_id = Identity::from_bytes(envelope.message_id, IdentityField::message_id);
  if (!message_id) return std::unexpected(identity_error(message_id.error()));
  // In proto3 a missing number reads as 0, so this also refuses envelopes that never set a
  // sequence.
  if (envelope.sequence == 0) return std::unexpected(frame_error(FrameError::Kind::zero_sequence));
  // Must stay ahead of the two origin checks below, which dereference the optional.
  if (!envelope.origin) return std::unexpected(frame_error(FrameError::Kind::missing_origin));
  const auto origin_source = Identity::from_bytes(envelope.origin->source_id, IdentityField::origin_source_id);
  if (!origin_source) return std::unexpected(identity_error(origin_source.error()));
  const auto origin_message = Identity::from_bytes(envelope.origin->message_id, IdentityField::origin_message_id);
  if (!origin_message) return std::unexpected(identity_error(origin_message.error()));
  auto type = message_type_from_code(envelope.message_type);
  if (!type) {
    FrameError error = frame_error(FrameError::Kind::unknown_message_type, envelope.message_type);
    error.detail = type.error().text();
    return std::unexpected(error);
  }
  // A known type may still not be allowed in the agreed version, so this check needs both the
  // decoded type and the validated version.
  if (auto gate = protocol_check_message_version(*type, *checked_version); !gate) {
    FrameError error = frame_error(FrameError::Kind::message_version);
    error.detail = gate.error().text();
    return std::unexpected(error);
  }
  // The payload is copied into a new vector, so the result owns its bytes independently of the
  // input envelope.
  return MessageEnvelope{*checked_version,
                         *type,
                         *session_id,
                         *source_id,
                         *message_id,
                         envelope.sequence,
                         MessageOrigin{*origin_source, *origin_message},
                         envelope.timestamp_mono_ns,
                         std::vector<std::uint8_t>(envelope.payload.begin(), envelope.payload.end())};
}

// Bytes 0 to 3 hold the magic, 4 the framing version, 5 the codec tag, 6 the compression tag, 7
// the reserved bits, and 8 to 11 the body length in big-endian order. The checks follow that
// layout, and the body is parsed only after all of them have passed.
base::Result<MessageEnvelope, FrameError> protocol_decode_frame(std::span<const std::uint8_t> frame,
                                                                 const NegotiatedTransport& transport) {
  using Kind = FrameError::Kind;
  const std::size_t n = frame.size();
  // Must come first: the fixed offsets read below need a full header, and `n - kFrameHeaderBytes`
  // would wrap around to a huge number for a shorter frame.
  if (n < kFrameHeaderBytes) return std::unexpected(frame_error(Kind::too_short, n, kFrameHeaderBytes));
  if (n > transport.max_frame_bytes()) return std::unexpected(frame_error(Kind::too_large, n, transport.max_frame_bytes()));
  if (!std::equal(kMagic.begin(), kMagic.end(), frame.begin())) return std::unexpected(frame_error(Kind::bad_magic));
  if (frame[4] != kFramingVersion) return std::unexpected(frame_error(Kind::unsupported_framing_version, frame[4]));
  if (frame[5] != static_cast<std::uint8_t>(WireCodec::Protobuf)) {
    return std::unexpected(frame_error(Kind::unknown_codec_tag, frame[5]));
  }
  // With Protobuf the only codec, the frame's codec always equals the transport's.
  if (frame[6] > 1) return std::unexpected(frame_error(Kind::unknown_compression_tag, frame[6]));
  // The test above leaves only 0 and 1, so the cast cannot produce a value without a meaning.
  const auto compression = static_cast<Compression>(frame[6]);
  if (compression != transport.compression()) {
    FrameError error = frame_error(Kind::compression_mismatch);
    error.frame_compression = compression;
    error.negotiated_compression = transport.compression();
    return std::unexpected(error);
  }
  if (frame[7] != 0) return std::unexpected(frame_error(Kind::reserved_bits_set, frame[7]));
  const std::uint32_t declared = base::read_be<std::uint32_t>(frame, 8);
  // The match must be exact, which refuses both cut-off frames and trailing bytes. A header
  // declaring 50 body bytes fails when 49 or 51 follow it.
  if (declared != n - kFrameHeaderBytes) {
    return std::unexpected(frame_error(Kind::length_mismatch, declared, n - kFrameHeaderBytes));
  }
  // This limit is separate from the frame limit: a frame can be within `max_frame_bytes` and still
  // hold a body larger than the transport accepts.
  if (declared > transport.max_decompressed_bytes()) {
    return std::unexpected(frame_error(Kind::body_too_large, declared, transport.max_decompressed_bytes()));
  }
  Envelope envelope;
  if (auto status = decode_envelope_into(frame.subspan(kFrameHeaderBytes), envelope); !status) {
    FrameError error = frame_error(Kind::malformed_envelope);
    error.detail = status.error().text();
    return std::unexpected(error);
  }
  return protocol_check_envelope(envelope, transport.version());
}

base::Result<std::uint32_t, FrameEncodeError> protocol_check_frame_length(std::uint64_t envelope_length,
                                                                           const NegotiatedTransport& transport) {
  FrameEncodeError error{};
  // Subtracting from the limit avoids adding to an unchecked length, where a value near the 64-bit
  // maximum would wrap to a small sum and pass. A length of 4294967295 is refused here, since the
  // header would push the total past 32 bits.
  if (envelope_length > std::numeric_limits<std::uint32_t>::max() - kFrameHeaderBytes) {
    error.kind = FrameEncodeError::Kind::length_overflow;
    return std::unexpected(error);
  }
  // The body limit is tested before the frame limit, so an envelope that breaks both is reported
  // as `body_too_large`.
  if (envelope_length > transport.max_decompressed_bytes()) {
    error.kind = FrameEncodeError::Kind::body_too_large;
    error.length = envelope_length;
    error.maximum = transport.max_decompressed_bytes();
    return std::unexpected(error);
  }
  const std::uint64_t frame_length = envelope_length + kFrameHeaderBytes;
  if (frame_length > transport.max_frame_bytes()) {
    error.kind = FrameEncodeError::Kind::too_large;
    error.length = frame_length;
    error.maximum = transport.max_frame_bytes();
    return std::unexpected(error);
  }
  // The overflow test at the top guarantees that the sum fits, so this cast loses nothing.
  return static_cast<std::uint32_t>(frame_length);
}

base::Result<std::vector<std::uint8_t>, FrameEncodeError> protocol_encode_frame(const MessageEnvelope& envelope,
                                                                                 const NegotiatedTransport& transport) {
  // Encoding checks the version just as decoding does, so a message made for another version fails
  // at the sender with both versions in the error.
  if (envelope.version != transport.version()) {
    FrameEncodeError error{};
    error.kind = FrameEncodeError::Kind::version_mismatch;
    error.envelope_version = envelope.version;
    error.negotiated_version = transport.version();
    return std::unexpected(error);
  }
  // Protobuf without compression is the only transport that can be built, so the codec and
  // compression checks of encoding have nothing to refuse here.
  const Envelope view = view_of(envelope);
  // The lambda holds a reference to `view`, which must therefore stay alive for as long as
  // `encoding` may run it.
  const auto encode = [&](auto& sink) { write_envelope(sink, view); };
  proto3::Encoding encoding(encode);
  const std::size_t body_length = encoding.size();
  // The size is known before the frame is built, so an oversized envelope is refused without
  // allocating its bytes.
  auto frame_length = protocol_check_frame_length(body_length, transport);
  if (!frame_length) return std::unexpected(frame_length.error());

  // The argument leaves room in front of the body for the header, which is filled in below.
  std::vector<std::uint8_t> frame = encoding.bytes(kFrameHeaderBytes);
  // Completeness can be judged only after the bytes are written. A mismatch would make the
  // declared length wrong, so the frame is dropped and an error returned.
  if (!encoding.complete()) {
    FrameEncodeError error{};
    error.kind = FrameEncodeError::Kind::encoding_failed;
    error.detail = "the envelope did not fill its computed size";
    return std::unexpected(error);
  }
  std::memcpy(frame.data(), kMagic.data(), kMagic.size());
  frame[4] = kFramingVersion;
  frame[5] = static_cast<std::uint8_t>(WireCodec::Protobuf);
  frame[6] = static_cast<std::uint8_t>(Compression::None);
  frame[7] = 0;
  // The header stores the body length without the header itself, which is what
  // `protocol_decode_frame` compares against. The earlier length check makes the narrowing to 32
  // bits lossless.
  base::write_be(frame, 8, static_cast<std::uint32_t>(body_length));
  return frame;
}

}  // namespace brindlex::protocol
