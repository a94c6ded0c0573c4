/*
 * Settles the protocol version, codec, compression and size limits of a connection. A peer checks
 * its limits, builds an offer from them and sends it under the provisional transport, since
 * nothing is agreed at that point. negotiate_transport then combines both offers into a
 * NegotiatedTransport, which can be encoded as the accept payload and decoded by the other side.
 * Limits, offers and negotiation have separate error types, so a failure shows which step refused.
 */
#pragma once
// Transport offers, their negotiation, and the transport.offer and transport.accept payloads.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/protocol/payload_error.hpp"
#include "brindlex/protocol/version.hpp"

namespace brindlex::protocol {

enum class WireCodec : std::uint8_t { Protobuf = 1 };
// The numbers set the order within an offer: {None, Zstd} is strictly increasing and passes, while
// {Zstd, None} and {None, None} do not. Zstd may be offered even though the transport in force
// uses None.
enum class Compression : std::uint8_t { None = 0, Zstd = 1 };

std::string_view wire_codec_text(WireCodec codec);        // "Protobuf"
std::string_view compression_text(Compression compression);  // "None", "Zstd"

inline constexpr std::uint32_t kMinFrameBytes = 64;
// 8 MiB for a frame; the decompressed maximum below is 32 MiB, four times as much.
inline constexpr std::uint32_t kMaxFrameBytes = 8388608;
inline constexpr std::uint32_t kMaxDecompressedBytes = 33554432;
inline constexpr std::size_t kMaxOfferEntries = 16;

struct TransportLimitError {
  enum class Kind : std::uint8_t { frame_too_small, frame_too_large, decompressed_below_frame, decompressed_too_large };
  Kind kind;
  // frame_too_small: actual, minimum; frame_too_large and decompressed_too_large: actual, maximum;
  // decompressed_below_frame: the frame limit, the decompressed limit.
  std::uint32_t first = 0;
  // Example: a frame limit of 4096 with a decompressed limit of 2048 gives
  // decompressed_below_frame, first 4096 and second 2048.
  std::uint32_t second = 0;

  [[nodiscard]] std::string text() const;
  // Names the variant and its fields ("FrameTooSmall { actual: 63, minimum: 64 }").
  [[nodiscard]] std::string debug_text() const;
  friend bool operator==(const TransportLimitError&, const TransportLimitError&) = default;
};

// The frame limit never exceeds the decompressed limit, and taking the smaller of each limit from
// two valid pairs keeps that true: 1000/4000 and 2000/3000 give 1000/3000. Negotiation relies on
// this, as it has no error kind for limits that do not fit together.
class TransportLimits {
 public:
  [[nodiscard]] std::uint32_t max_frame_bytes() const { return max_frame_bytes_; }
  [[nodiscard]] std::uint32_t max_decompressed_bytes() const { return max_decompressed_bytes_; }
  friend bool operator==(const TransportLimits&, const TransportLimits&) = default;

 private:
  friend base::Result<TransportLimits, TransportLimitError> check_transport_limits(std::uint32_t, std::uint32_t);
  TransportLimits(std::uint32_t frame, std::uint32_t decompressed)
      : max_frame_bytes_(frame), max_decompressed_bytes_(decompressed) {}
  std::uint32_t max_frame_bytes_;
  std::uint32_t max_decompressed_bytes_;
};

// Frame limit 64 to 8,388,608; decompressed limit from the frame limit to 33,554,432.
base::Result<TransportLimits, TransportLimitError> check_transport_limits(std::uint32_t max_frame_bytes,
                                                                           std::uint32_t max_decompressed_bytes);

enum class TransportOfferList : std::uint8_t { versions, codecs, compressions };

// The three lists share these kinds, so list tells which one failed: 17 versions give too_many,
// versions and count 17. foundation_version is about version 0.0 and so concerns the version list
// alone.
struct TransportOfferError {
  enum class Kind : std::uint8_t { empty, too_many, not_strictly_increasing, foundation_version };
  Kind kind;
  TransportOfferList list = TransportOfferList::versions;
  std::size_t count = 0;  // too_many

  [[nodiscard]] std::string text() const;
  friend bool operator==(const TransportOfferError&, const TransportOfferError&) = default;
};

// What one peer supports.
class TransportOffer {
 public:
  // An offer may list versions above 1.5, since just 0.0 is ruled out by value; negotiation passes
  // over them. With 1.0, 1.3, 1.5 on one side and 1.0, 1.3, 1.6 on the other, the result is 1.3.
  [[nodiscard]] const std::vector<ProtocolVersion>& versions() const { return versions_; }
  [[nodiscard]] const std::vector<WireCodec>& codecs() const { return codecs_; }
  [[nodiscard]] const std::vector<Compression>& compressions() const { return compressions_; }
  [[nodiscard]] const TransportLimits& limits() const { return limits_; }
  friend bool operator==(const TransportOffer&, const TransportOffer&) = default;

 private:
  friend base::Result<TransportOffer, TransportOfferError> transport_offer_new(std::vector<ProtocolVersion>,
                                                                               std::vector<WireCodec>,
                                                                               std::vector<Compression>,
                                                                               TransportLimits);
  TransportOffer(std::vector<ProtocolVersion> versions, std::vector<WireCodec> codecs,
                 std::vector<Compression> compressions, TransportLimits limits)
      : versions_(std::move(versions)), codecs_(std::move(codecs)), compressions_(std::move(compressions)),
        limits_(limits) {}
  std::vector<ProtocolVersion> versions_;
  std::vector<WireCodec> codecs_;
  std::vector<Compression> compressions_;
  TransportLimits limits_;
};

// Each list 1 to 16 entries, strictly increasing; no version 0.0.
base::Result<TransportOffer, TransportOfferError> transport_offer_new(std::vector<ProtocolVersion> versions,
                                                                       std::vector<WireCodec> codecs,
                                                                       std::vector<Compression> compressions,
                                                                       TransportLimits limits);

struct TransportSupportError {
  enum class Kind : std::uint8_t { version_not_implemented, codec_not_implemented, compression_not_implemented };
  Kind kind;
  // Read the field that matches kind; the defaults of codec and compression are themselves
  // supported values and say nothing about the cause.
  ProtocolVersion version;
  WireCodec codec = WireCodec::Protobuf;
  Compression compression = Compression::None;

  [[nodiscard]] std::string text() const;
  friend bool operator==(const TransportSupportError&, const TransportSupportError&) = default;
};

// The transport in force on a connection: always Protobuf without compression.
class NegotiatedTransport {
 public:
  [[nodiscard]] ProtocolVersion version() const { return version_; }
  // Codec and compression are constants, not fields, so two transports are equal when version and
  // limits are. Supporting another codec or compression would need stored values here, which the
  // defaulted comparison would then take in.
  [[nodiscard]] WireCodec codec() const { return WireCodec::Protobuf; }
  [[nodiscard]] Compression compression() const { return Compression::None; }
  [[nodiscard]] const TransportLimits& limits() const { return limits_; }
  [[nodiscard]] std::uint32_t max_frame_bytes() const { return limits_.max_frame_bytes(); }
  [[nodiscard]] std::uint32_t max_decompressed_bytes() const { return limits_.max_decompressed_bytes(); }
  friend bool operator==(const NegotiatedTransport&, const NegotiatedTransport&) = default;

 private:
  // This is the one friend of the private constructor. provisional_transport and
  // negotiate_transport therefore also have to obtain their result through it, and a rule added in
  // the factory reaches them too.
  friend base::Result<NegotiatedTransport, TransportSupportError> negotiated_transport_new(ProtocolVersion,
                                                                                           WireCodec, Compression,
                                                                                           TransportLimits);
  NegotiatedTransport(ProtocolVersion version, TransportLimits limits) : version_(version), limits_(limits) {}
  ProtocolVersion version_;
  TransportLimits limits_;
};

base::Result<NegotiatedTransport, TransportSupportError> negotiated_transport_new(ProtocolVersion version,
                                                                                   WireCodec codec,
                                                                                   Compression compression,
                                                                                   TransportLimits limits);

// Frames the two transport.offer messages before negotiation: version 1.0 with the peer's own limits.
NegotiatedTransport provisional_transport(TransportLimits limits);

// Carries no values, since the caller already holds both offers. Limits have no kind here because
// two valid pairs always have a common one.
struct NegotiationError {
  enum class Kind : std::uint8_t { no_common_version, no_common_codec, no_common_compression };
  Kind kind;

  [[nodiscard]] std::string text() const;
  friend bool operator==(const NegotiationError&, const NegotiationError&) = default;
};

// The newest common version 1.0 to 1.5, Protobuf, None, the smaller limits; symmetric in its arguments.
base::Result<NegotiatedTransport, NegotiationError> negotiate_transport(const TransportOffer& local,
                                                                         const TransportOffer& remote);

base::Result<TransportOffer, PayloadError> protocol_decode_transport_offer(std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> protocol_encode_transport_offer(const TransportOffer& offer);
std::vector<std::uint8_t> protocol_encode_transport_accept(const NegotiatedTransport& transport);
// The decoded values have to pass negotiated_transport_new, so an accept naming an unsupported
// codec or compression ends as a PayloadError, not as a transport that quietly reports Protobuf
// and None.
base::Result<NegotiatedTransport, PayloadError> protocol_decode_transport_accept(
    std::span<const std::uint8_t> payload);

}  // namespace brindlex::protocol
