/*
 * Describes what each side of a connection can use, picks a transport both share, and converts
 * offers and accepts to and from their wire form. An offer holds bounded, strictly rising lists
 * plus size limits; negotiate_transport reduces two offers to one NegotiatedTransport, which can
 * be sent as an accept. Decoders first collect raw numbers, then turn them into typed values and
 * finish in the same factory functions that local callers use, so decoded values obey the same
 * rules. Each layer has its own error type, and decoding wraps the inner ones in PayloadError as
 * text.
 */
#include "brindlex/base/error.hpp"
#include "brindlex/protocol/transport.hpp"

#include <algorithm>

#include "wire.hpp"

namespace brindlex::protocol {
namespace {

std::string_view list_name(TransportOfferList list) {
  switch (list) {
    case TransportOfferList::versions: return "versions";
    case TransportOfferList::codecs: return "codecs";
    case TransportOfferList::compressions: return "compressions";
  }
  return {};
}

// rises must be a strict comparison, so that equal neighbours fail and duplicates are refused
// along with wrong order. A list of one entry passes without calling it. The last member of the
// error carries the list size for too_many and is 0 for the other kinds.
template <class T, class Rises>
base::Result<void, TransportOfferError> check_list(const std::vector<T>& list, TransportOfferList name,
                                                    Rises&& rises) {
  using Kind = TransportOfferError::Kind;
  if (list.empty()) return std::unexpected(TransportOfferError{Kind::empty, name, 0});
  if (list.size() > kMaxOfferEntries) return std::unexpected(TransportOfferError{Kind::too_many, name, list.size()});
  for (std::size_t index = 1; index < list.size(); ++index) {
    if (!rises(list[index - 1], list[index])) {
      return std::unexpected(TransportOfferError{Kind::not_strictly_increasing, name, 0});
    }
  }
  return {};
}

bool contains(const std::vector<ProtocolVersion>& versions, ProtocolVersion version) {
  return std::find(versions.begin(), versions.end(), version) != versions.end();
}

PayloadError unknown_tag(std::string_view what, std::uint32_t code) {
  PayloadError error = PayloadError::of(PayloadError::Kind::unknown_transport_tag, code);
  error.detail = what;
  return error;
}

// Codes stay plain integers here, so a value without a matching enumerator can still be reported
// by number instead of being cast first.
struct OfferWire {
  std::vector<wire::Version> versions;
  std::vector<std::uint32_t> codecs;
  std::vector<std::uint32_t> compressions;
  std::uint32_t max_frame_bytes = 0;
  std::uint32_t max_decompressed_bytes = 0;
};

// version is optional because an accept without one is an error. The other fields start at 0,
// which means an absent codec is later refused as unknown, while an absent compression passes the
// tag check as code 0.
struct AcceptWire {
  std::optional<wire::Version> version;
  std::uint32_t codec = 0;
  std::uint32_t compression = 0;
  std::uint32_t max_frame_bytes = 0;
  std::uint32_t max_decompressed_bytes = 0;
};

base::Result<TransportLimits, PayloadError> limits_of(std::uint32_t frame, std::uint32_t decompressed) {
  auto limits = check_transport_limits(frame, decompressed);
  if (!limits) {
    return std::unexpected(PayloadError::wrapping(PayloadError::Kind::invalid_transport_limits, limits.error().text()));
  }
  return *limits;
}

}  // namespace

std::string_view wire_codec_text(WireCodec) { return "Protobuf"; }

std::string_view compression_text(Compression compression) {
  return compression == Compression::None ? "None" : "Zstd";
}

std::string TransportLimitError::text() const {
  const auto a = std::to_string(first);
  const auto b = std::to_string(second);
  switch (kind) {
    case Kind::frame_too_small: return "frame limit " + a + " is below minimum " + b;
    case Kind::frame_too_large: return "frame limit " + a + " exceeds hard maximum " + b;
    // This kind stores the frame limit first and the decompressed limit second, so the sentence
    // prints them in reverse order.
    case Kind::decompressed_below_frame: return "decompressed limit " + b + " is below frame limit " + a;
    case Kind::decompressed_too_large: return "decompressed limit " + a + " exceeds hard maximum " + b;
  }
  return {};
}

std::string TransportLimitError::debug_text() const {
  const auto a = std::to_string(first);
  const auto b = std::to_string(second);
  switch (kind) {
    case Kind::frame_too_small: return "FrameTooSmall { actual: " + a + ", minimum: " + b + " }";
    case Kind::frame_too_large: return "FrameTooLarge { actual: " + a + ", maximum: " + b + " }";
    case Kind::decompressed_below_frame: return "DecompressedBelowFrame { frame: " + a + ", decompressed: " + b + " }";
    case Kind::decompressed_too_large: return "DecompressedTooLarge { actual: " + a + ", maximum: " + b + " }";
  }
  return {};
}

// Enforces kMinFrameBytes <= frame <= decompressed <= kMaxDecompressedBytes, with frame also
// capped by kMaxFrameBytes; values equal to a bound pass. The decompressed limit needs no minimum
// of its own because it cannot be below a frame limit that has already been checked.
base::Result<TransportLimits, TransportLimitError> check_transport_limits(std::uint32_t max_frame_bytes,
                                                                           std::uint32_t max_decompressed_bytes) {
  using Kind = TransportLimitError::Kind;
  if (max_frame_bytes < kMinFrameBytes) {
    return std::unexpected(TransportLimitError{Kind::frame_too_small, max_frame_bytes, kMinFrameBytes});
  }
  if (max_frame_bytes > kMaxFrameBytes) {
    return std::unexpected(TransportLimitError{Kind::frame_too_large, max_frame_bytes, kMaxFrameBytes});
  }
  if (max_decompressed_bytes < max_frame_bytes) {
    return std::unexpected(
        TransportLimitError{Kind::decompressed_below_frame, max_frame_bytes, max_decompressed_bytes});
  }
  if (max_decompressed_bytes > kMaxDecompressedBytes) {
    return std::unexpected(
        TransportLimitError{Kind::decompressed_too_large, max_decompressed_bytes, kMaxDecompressedBytes});
  }
  return TransportLimits(max_frame_bytes, max_decompressed_bytes);
}

std::string TransportOfferError::text() const {
  const std::string name(list_name(list));
  switch (kind) {
    case Kind::empty: return "transport offer " + name + " cannot be empty";
    case Kind::too_many:
      return "transport offer has " + std::to_string(count) + " " + name + "; maximum is " +
             std::to_string(kMaxOfferEntries);
    case Kind::not_strictly_increasing: return "transport offer " + name + " must be unique and strictly increasing";
    case Kind::foundation_version: return "transport offers cannot advertise foundation version 0.0";
  }
  return {};
}

// The lists are checked in the order versions, codecs, compressions, and the first failure is the
// one reported. Limits need no check here, as a TransportLimits value comes from
// check_transport_limits.
base::Result<TransportOffer, TransportOfferError> transport_offer_new(std::vector<ProtocolVersion> versions,
                                                                       std::vector<WireCodec> codecs,
                                                                       std::vector<Compression> compressions,
                                                                       TransportLimits limits) {
  if (auto checked = check_list(versions, TransportOfferList::versions, std::less<>{}); !checked) {
    return std::unexpected(checked.error());
  }
  // One codec exists, so two entries can never rise.
  if (auto checked = check_list(codecs, TransportOfferList::codecs, [](WireCodec, WireCodec) { return false; });
      !checked) {
    return std::unexpected(checked.error());
  }
  if (auto checked = check_list(compressions, TransportOfferList::compressions, std::less<>{}); !checked) {
    return std::unexpected(checked.error());
  }
  if (contains(versions, ProtocolVersion{0, 0})) {
    return std::unexpected(TransportOfferError{TransportOfferError::Kind::foundation_version});
  }
  return TransportOffer(std::move(versions), std::move(codecs), std::move(compressions), limits);
}

std::string TransportSupportError::text() const {
  switch (kind) {
    case Kind::version_not_implemented: return "protocol version " + version.text() + " is not implemented";
    case Kind::codec_not_implemented: return "wire codec " + std::string(wire_codec_text(codec)) + " is not implemented";
    case Kind::compression_not_implemented:
      return "compression " + std::string(compression_text(compression)) + " is not implemented";
  }
  return {};
}

// An offer may list versions and compression modes that cannot be run; this is where a single
// choice is held against what is implemented: 1.0 up to the newest minor, without compression. The
// codec parameter is unnamed because only one codec exists.
base::Result<NegotiatedTransport, TransportSupportError> negotiated_transport_new(ProtocolVersion version,
                                                                                   WireCodec,
                                                                                   Compression compression,
                                                                                   TransportLimits limits) {
  if (version.major != 1 || version.minor > kNewestProtocolVersion.minor) {
    return std::unexpected(TransportSupportError{TransportSupportError::Kind::version_not_implemented, version});
  }
  if (compression != Compression::None) {
    return std::unexpected(
        TransportSupportError{TransportSupportError::Kind::compression_not_implemented, version, {}, compression});
  }
  return NegotiatedTransport(version, limits);
}

// The result is dereferenced without a test because these arguments cannot fail: minor 0 is never
// above the newest minor, and the compression is None. Tightening negotiated_transport_new to
// refuse 1.0 would break this.
NegotiatedTransport provisional_transport(TransportLimits limits) {
  return *negotiated_transport_new(ProtocolVersion{1, 0}, WireCodec::Protobuf, Compression::None, limits);
}

std::string NegotiationError::text() const {
  switch (kind) {
    case Kind::no_common_version: return "no mutually supported protocol version";
    case Kind::no_common_codec: return "no mutually supported binary codec";
    case Kind::no_common_compression: return "no mutually supported compression mode";
  }
  return {};
}

// Swapping local and remote gives the same result, since each test needs both sides and the limits
// are minima. Two ends that run this on the same pair of offers therefore agree.
base::Result<NegotiatedTransport, NegotiationError> negotiate_transport(const TransportOffer& local,
                                                                         const TransportOffer& remote) {
  std::optional<ProtocolVersion> chosen;
  // Walks down from the newest minor, so the first match is the highest shared version. Offers of
  // 1.0 and 1.1 against 1.0 alone settle on 1.0. The counter is a signed int because an unsigned
  // one would wrap below 0 and never end the loop.
  for (int minor = kNewestProtocolVersion.minor; minor >= 0 && !chosen; --minor) {
    const ProtocolVersion candidate{1, static_cast<std::uint16_t>(minor)};
    if (contains(local.versions(), candidate) && contains(remote.versions(), candidate)) chosen = candidate;
  }
  if (!chosen) return std::unexpected(NegotiationError{NegotiationError::Kind::no_common_version});
  // With a single codec in existence, two non-empty lists must have it in common.
  if (local.codecs().empty() || remote.codecs().empty()) {
    return std::unexpected(NegotiationError{NegotiationError::Kind::no_common_codec});
  }
  auto has_none = [](const TransportOffer& offer) {
    return std::find(offer.compressions().begin(), offer.compressions().end(), Compression::None) !=
           offer.compressions().end();
  };
  // Only None is looked for, because negotiated_transport_new refuses any other mode. Two offers
  // that share nothing but Zstd therefore end in no_common_compression.
  if (!has_none(local) || !has_none(remote)) {
    return std::unexpected(NegotiationError{NegotiationError::Kind::no_common_compression});
  }
  // Minima of valid limits are valid limits.
  const auto limits = check_transport_limits(
      std::min(local.limits().max_frame_bytes(), remote.limits().max_frame_bytes()),
      std::min(local.limits().max_decompressed_bytes(), remote.limits().max_decompressed_bytes()));
  // Neither dereference can fail. The smaller decompressed limit is never below the smaller frame
  // limit, since each side's own pair is ordered: 100 with 400 against 200 with 300 gives 100 with
  // 300. The version was chosen from the range the factory accepts.
  return *negotiated_transport_new(*chosen, WireCodec::Protobuf, Compression::None, *limits);
}

// Unknown tags and bad limits are reported before the list rules run, because transport_offer_new
// needs typed values. A payload without versions is not caught by the reading step; its empty list
// is refused there.
base::Result<TransportOffer, PayloadError> protocol_decode_transport_offer(std::span<const std::uint8_t> payload) {
  OfferWire offer;
  auto decoded = wire::read(payload, kMaxControlPayloadBytes, [&](proto3::Field& field) -> proto3::Status {
    switch (field.number()) {
      case 1: return field.read_message(offer.versions, wire::read_version);
      case 2: return field.read(offer.codecs);
      case 3: return field.read(offer.compressions);
      case 4: return field.read(offer.max_frame_bytes);
      case 5: return field.read(offer.max_decompressed_bytes);
      default: return {};
    }
  });
  if (!decoded) return std::unexpected(decoded.error());

  std::vector<ProtocolVersion> versions;
  versions.reserve(offer.versions.size());
  for (const auto& version : offer.versions) {
    auto checked = wire::to_version(version);
    if (!checked) return std::unexpected(checked.error());
    versions.push_back(*checked);
  }
  std::vector<WireCodec> codecs;
  for (const auto code : offer.codecs) {
    if (code != 1) return std::unexpected(unknown_tag("wire codec", code));
    codecs.push_back(WireCodec::Protobuf);
  }
  std::vector<Compression> compressions;
  for (const auto code : offer.compressions) {
    // The test must come before the cast, which would otherwise turn an unknown code into a
    // Compression value with no name.
    if (code > 1) return std::unexpected(unknown_tag("compression", code));
    compressions.push_back(static_cast<Compression>(code));
  }
  // A limit absent from the payload arrives here as 0 and is judged like any other number.
  auto limits = limits_of(offer.max_frame_bytes, offer.max_decompressed_bytes);
  if (!limits) return std::unexpected(limits.error());
  auto built = transport_offer_new(std::move(versions), std::move(codecs), std::move(compressions), *limits);
  if (!built) return std::unexpected(PayloadError::wrapping(PayloadError::Kind::invalid_transport_offer, built.error().text()));
  return std::move(*built);
}

std::vector<std::uint8_t> protocol_encode_transport_offer(const TransportOffer& offer) {
  return proto3::encode([&](auto& sink) {
    for (const auto version : offer.versions()) wire::write_version(sink, 1, version);
    // Codecs and compressions go out as packed lists of numbers, while versions repeat field 1 as
    // nested messages. The field numbers must match the switch in protocol_decode_transport_offer.
    sink.packed(2, offer.codecs(), [](WireCodec codec) { return std::uint64_t{static_cast<std::uint8_t>(codec)}; });
    sink.packed(3, offer.compressions(),
                [](Compression compression) { return std::uint64_t{static_cast<std::uint8_t>(compression)}; });
    sink.uint32(4, offer.limits().max_frame_bytes());
    sink.uint32(5, offer.limits().max_decompressed_bytes());
  });
}

std::vector<std::uint8_t> protocol_encode_transport_accept(const NegotiatedTransport& transport) {
  return proto3::encode([&](auto& sink) {
    wire::write_version(sink, 1, transport.version());
    // Fields 2 and 3 hold one value each here, not a list as in an offer, though the numbers are
    // the same.
    sink.enumeration(2, static_cast<std::int32_t>(transport.codec()));
    sink.enumeration(3, static_cast<std::int32_t>(transport.compression()));
    sink.uint32(4, transport.max_frame_bytes());
    sink.uint32(5, transport.max_decompressed_bytes());
  });
}

base::Result<NegotiatedTransport, PayloadError> protocol_decode_transport_accept(
    std::span<const std::uint8_t> payload) {
  AcceptWire accept;
  auto decoded = wire::read(payload, kMaxControlPayloadBytes, [&](proto3::Field& field) -> proto3::Status {
    switch (field.number()) {
      case 1: return field.read_message(accept.version, wire::read_version);
      case 2: return field.read(accept.codec);
      case 3: return field.read(accept.compression);
      case 4: return field.read(accept.max_frame_bytes);
      case 5: return field.read(accept.max_decompressed_bytes);
      default: return {};
    }
  });
  if (!decoded) return std::unexpected(decoded.error());
  if (!accept.version) return std::unexpected(PayloadError::of(PayloadError::Kind::missing_version));
  auto version = wire::to_version(*accept.version);
  if (!version) return std::unexpected(version.error());
  if (accept.codec != 1) return std::unexpected(unknown_tag("wire codec", accept.codec));
  // Codes 0 and 1 pass as known. Whether the mode can be used is decided by
  // negotiated_transport_new below, so a known mode that is not supported comes back as
  // not_implemented, and only a code above 1 as an unknown tag.
  if (accept.compression > 1) return std::unexpected(unknown_tag("compression", accept.compression));
  auto limits = limits_of(accept.max_frame_bytes, accept.max_decompressed_bytes);
  if (!limits) return std::unexpected(limits.error());
  auto transport = negotiated_transport_new(*version, WireCodec::Protobuf,
                                            static_cast<Compression>(accept.compression), *limits);
  if (!transport) {
    return std::unexpected(PayloadError::wrapping(PayloadError::Kind::not_implemented, transport.error().text()));
  }
  return *transport;
}

}  // namespace brindlex::protocol
