#pragma once
// The binary frame: a 12-byte header ("BRLX", framing version, codec, compression, reserved,
// big-endian body length) and one Protocol Buffers `Envelope`, checked against a transport.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/proto3/error.hpp"
#include "brindlex/protocol/identity.hpp"
#include "brindlex/protocol/transport.hpp"
#include "brindlex/protocol/version.hpp"

namespace brindlex::protocol {

inline constexpr std::size_t kFrameHeaderBytes = 12;
inline constexpr std::uint8_t kFramingVersion = 1;

// The envelope as it travels, before any check. Byte fields are views into the decoded input.
struct Envelope {
  struct Origin {
    std::span<const std::uint8_t> source_id;
    std::span<const std::uint8_t> message_id;
  };
  std::uint32_t protocol_major = 0;
  std::uint32_t protocol_minor = 0;
  std::span<const std::uint8_t> session_id;
  std::span<const std::uint8_t> source_id;
  std::span<const std::uint8_t> message_id;
  std::uint64_t sequence = 0;
  std::optional<Origin> origin;
  std::uint64_t timestamp_mono_ns = 0;
  std::uint32_t message_type = 0;
  std::span<const std::uint8_t> payload;
};

// Ordered by source id, then message id.
struct MessageOrigin {
  Identity source_id;
  Identity message_id;

  // source id ":" message id
  [[nodiscard]] std::string text() const { return source_id.text() + ":" + message_id.text(); }
  friend auto operator<=>(const MessageOrigin&, const MessageOrigin&) = default;
};

// The checked envelope; it owns its payload.
struct MessageEnvelope {
  ProtocolVersion version;
  MessageType message_type;
  Identity session_id;
  Identity source_id;
  Identity message_id;
  std::uint64_t sequence;  // never 0
  MessageOrigin origin;
  std::uint64_t timestamp_mono_ns;
  std::vector<std::uint8_t> payload;

  friend bool operator==(const MessageEnvelope&, const MessageEnvelope&) = default;
};

// What requests and ledgers keep of an envelope: every field but the payload.
struct EnvelopeHeader {
  std::uint64_t sequence = 0;
  Identity session_id;
  Identity source_id;
  Identity message_id;
  MessageOrigin origin;
  std::uint64_t timestamp_mono_ns = 0;
  ProtocolVersion version;
  MessageType message_type = MessageType::TransportOffer;

  friend bool operator==(const EnvelopeHeader&, const EnvelopeHeader&) = default;
};

inline EnvelopeHeader envelope_header_of(const MessageEnvelope& envelope) {
  return EnvelopeHeader{envelope.sequence,  envelope.session_id,        envelope.source_id,
                        envelope.message_id, envelope.origin,           envelope.timestamp_mono_ns,
                        envelope.version,    envelope.message_type};
}

struct FrameError {
  enum class Kind : std::uint8_t {
    too_short,
    too_large,
    bad_magic,
    unsupported_framing_version,
    unknown_codec_tag,
    unknown_compression_tag,
    codec_mismatch,
    compression_mismatch,
    compression_not_implemented,
    reserved_bits_set,
    length_mismatch,
    body_too_large,
    malformed_envelope,
    invalid_version,
    version_mismatch,
    identity_length,
    invalid_identity,
    zero_sequence,
    missing_origin,
    unknown_message_type,
    message_version,
  };
  Kind kind;
  // too_short, too_large, length_mismatch, body_too_large: the length found and the bound (or the
  // actual body length); unsupported_framing_version, unknown_*_tag, reserved_bits_set: the byte
  // or code in `first`; identity_length: the length in `first`.
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  Compression frame_compression = Compression::None;       // compression_*
  Compression negotiated_compression = Compression::None;  // compression_mismatch
  ProtocolVersion envelope_version;                        // version_mismatch
  ProtocolVersion negotiated_version;                      // version_mismatch
  IdentityField field = IdentityField::session_id;         // identity_length, invalid_identity
  // malformed_envelope: the decoder's description; invalid_version, unknown_message_type,
  // message_version: the wrapped error's text.
  std::string detail;

  [[nodiscard]] std::string text() const;
};

struct FrameEncodeError {
  enum class Kind : std::uint8_t {
    version_mismatch,
    codec_not_encodable,
    compression_not_encodable,
    body_too_large,
    too_large,
    length_overflow,
    encoding_failed,
  };
  Kind kind;
  std::uint64_t length = 0;   // body_too_large, too_large
  std::uint64_t maximum = 0;  // body_too_large, too_large
  ProtocolVersion envelope_version;
  ProtocolVersion negotiated_version;
  WireCodec codec = WireCodec::Protobuf;
  Compression compression = Compression::None;
  std::string detail;  // encoding_failed: the encoder's description

  [[nodiscard]] std::string text() const;
};

// Decodes and checks one whole binary message against the transport in force.
base::Result<MessageEnvelope, FrameError> protocol_decode_frame(std::span<const std::uint8_t> frame,
                                                                 const NegotiatedTransport& transport);
// The caller has applied protocol_check_message_version to the envelope's type and version.
base::Result<std::vector<std::uint8_t>, FrameEncodeError> protocol_encode_frame(const MessageEnvelope& envelope,
                                                                                 const NegotiatedTransport& transport);

base::Result<Envelope, proto3::DecodeError> protocol_decode_envelope(std::span<const std::uint8_t> body);
std::vector<std::uint8_t> protocol_encode_envelope(const Envelope& envelope);
base::Result<MessageEnvelope, FrameError> protocol_check_envelope(const Envelope& envelope, ProtocolVersion version);

// The size steps of encoding: an envelope of `envelope_length` bytes fits a frame of the transport,
// whose length this returns.
base::Result<std::uint32_t, FrameEncodeError> protocol_check_frame_length(std::uint64_t envelope_length,
                                                                           const NegotiatedTransport& transport);

}  // namespace brindlex::protocol
