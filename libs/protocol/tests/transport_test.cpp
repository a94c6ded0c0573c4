/*
 * Pins down transport limits, offers, negotiation and the offer and accept payloads. The typed
 * constructors are tested first, then the decoders, which read raw bytes and report the same list,
 * limit and support errors after their own size, wire format and tag checks. Rows often hold two
 * faults, and the message expected is that of the check that runs first, so reordering checks
 * fails them. Payload builders start from valid fields and let a row change some of them.
 */
#include "brindlex/protocol/transport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "brindlex/proto3/writer.hpp"
#include "test_support.hpp"

namespace brindlex::protocol {
namespace {

using testing::bytes_of;

TransportLimits limits(std::uint32_t frame, std::uint32_t decompressed) {
  return check_transport_limits(frame, decompressed).value();
}

// The codec list is fixed to Protobuf, so two offers made here have their codec in common and can
// differ in versions, compressions and limits.
TransportOffer offer(std::vector<ProtocolVersion> versions, std::vector<Compression> compressions = {Compression::None},
                     std::uint32_t frame = 8192, std::uint32_t decompressed = 8192) {
  return transport_offer_new(std::move(versions), {WireCodec::Protobuf}, std::move(compressions),
                             limits(frame, decompressed))
      .value();
}

TEST(TransportLimits, ChecksInOrder) {
  struct Case {
    std::uint32_t frame;
    std::uint32_t decompressed;
    const char* error;
  };
  // A null error marks a pair that must be accepted. The frame limit is checked completely before
  // the decompressed one: 63 with 10 and 8388609 with 1 also have a decompressed limit below the
  // frame, but the frame is reported. The accepted rows sit on the bounds 64, 8388608 and
  // 33554432.
  const std::vector<Case> cases = {
      {64, 64, nullptr},
      {63, 10, "frame limit 63 is below minimum 64"},
      {8388608, 8388608, nullptr},
      {8388609, 1, "frame limit 8388609 exceeds hard maximum 8388608"},
      {1000, 999, "decompressed limit 999 is below frame limit 1000"},
      {64, 33554432, nullptr},
      {64, 33554433, "decompressed limit 33554433 exceeds hard maximum 33554432"},
  };
  for (const auto& c : cases) {
    const auto checked = check_transport_limits(c.frame, c.decompressed);
    if (c.error == nullptr) {
      ASSERT_TRUE(checked.has_value()) << c.frame;
      EXPECT_EQ(checked->max_frame_bytes(), c.frame);
      EXPECT_EQ(checked->max_decompressed_bytes(), c.decompressed);
    } else {
      ASSERT_FALSE(checked.has_value()) << c.error;
      EXPECT_EQ(checked.error().text(), c.error);
    }
  }
  EXPECT_EQ(check_transport_limits(63, 64).error().debug_text(), "FrameTooSmall { actual: 63, minimum: 64 }");
  EXPECT_EQ(check_transport_limits(1000, 999).error().debug_text(),
            "DecompressedBelowFrame { frame: 1000, decompressed: 999 }");
}

TEST(TransportOffer, ChecksListsInOrder) {
  using V = std::vector<ProtocolVersion>;
  using C = std::vector<WireCodec>;
  using Z = std::vector<Compression>;
  struct Case {
    const char* name;
    V versions;
    C codecs;
    Z compressions;
    const char* error;
  };
  const C protobuf{WireCodec::Protobuf};
  const Z none{Compression::None};
  // For a list, emptiness and count come before order: 17 copies of 1.0 are reported as too many,
  // not as repeated. Versions compare by major first, so 2.0 followed by 1.9 is falling. Version
  // 0.0 is refused after the three lists have passed, which is why the row with empty codecs
  // reports the codecs. Zstd alone is a valid offer, although negotiation cannot settle on it.
  const std::vector<Case> cases = {
      {"canonical", {{1, 5}}, protobuf, none, nullptr},
      {"no versions", {}, {}, {}, "transport offer versions cannot be empty"},
      {"17 versions", V(17, ProtocolVersion{1, 0}), protobuf, none, "transport offer has 17 versions; maximum is 16"},
      {"repeated version", {{1, 1}, {1, 1}}, protobuf, none,
       "transport offer versions must be unique and strictly increasing"},
      {"falling version", {{2, 0}, {1, 9}}, protobuf, none,
       "transport offer versions must be unique and strictly increasing"},
      {"foundation only after all lists", {{0, 0}}, {}, none, "transport offer codecs cannot be empty"},
      {"17 codecs", {{1, 5}}, C(17, WireCodec::Protobuf), none, "transport offer has 17 codecs; maximum is 16"},
      {"repeated codec", {{1, 5}}, {WireCodec::Protobuf, WireCodec::Protobuf}, none,
       "transport offer codecs must be unique and strictly increasing"},
      {"no compressions", {{1, 5}}, protobuf, {}, "transport offer compressions cannot be empty"},
      {"17 compressions", {{1, 5}}, protobuf, Z(17, Compression::None),
       "transport offer has 17 compressions; maximum is 16"},
      {"falling compressions", {{1, 5}}, protobuf, {Compression::Zstd, Compression::None},
       "transport offer compressions must be unique and strictly increasing"},
      {"repeated compression", {{1, 5}}, protobuf, {Compression::None, Compression::None},
       "transport offer compressions must be unique and strictly increasing"},
      {"foundation version", {{0, 0}, {1, 0}}, protobuf, none,
       "transport offers cannot advertise foundation version 0.0"},
      {"Zstd alone", {{1, 5}}, protobuf, {Compression::Zstd}, nullptr},
      {"both compressions", {{1, 0}, {1, 5}, {2, 0}}, protobuf, {Compression::None, Compression::Zstd}, nullptr},
  };
  for (const auto& c : cases) {
    const auto built = transport_offer_new(c.versions, c.codecs, c.compressions, limits(8192, 8192));
    if (c.error == nullptr) {
      EXPECT_TRUE(built.has_value()) << c.name;
    } else {
      ASSERT_FALSE(built.has_value()) << c.name;
      EXPECT_EQ(built.error().text(), c.error) << c.name;
    }
  }
}

TEST(Negotiation, PicksTheNewestCommonVersionAndSmallerLimitsInEitherOrder) {
  struct Case {
    const char* name;
    TransportOffer local;
    TransportOffer remote;
    std::optional<ProtocolVersion> version;
    const char* error;
  };
  // A version must be both shared and implemented: the second row shares 1.6 and 2.0 and still
  // finds no match. The row with 1.4 against 1.5 has no compression in common either, so the
  // version is settled first. Sharing Zstd does not help, because it is not an implemented mode.
  const std::vector<Case> cases = {
      {"newest common", offer({{1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}}), offer({{1, 3}, {1, 4}, {2, 0}}),
       ProtocolVersion{1, 4}, nullptr},
      {"only unknown common", offer({{1, 5}, {1, 6}, {2, 0}}), offer({{1, 6}, {2, 0}}), std::nullopt,
       "no mutually supported protocol version"},
      {"one common", offer({{1, 5}}), offer({{1, 0}, {1, 5}}), ProtocolVersion{1, 5}, nullptr},
      {"version before compression", offer({{1, 4}}, {Compression::Zstd}), offer({{1, 5}}), std::nullopt,
       "no mutually supported protocol version"},
      {"only Zstd common", offer({{1, 5}}, {Compression::Zstd}), offer({{1, 5}}, {Compression::None, Compression::Zstd}),
       std::nullopt, "no mutually supported compression mode"},
      {"None chosen over Zstd", offer({{1, 5}}, {Compression::None, Compression::Zstd}), offer({{1, 5}}),
       ProtocolVersion{1, 5}, nullptr},
  };
  for (const auto& c : cases) {
    // Both directions must give the same outcome, otherwise the two peers could settle on
    // different transports.
    for (const bool swapped : {false, true}) {
      const auto result = swapped ? negotiate_transport(c.remote, c.local) : negotiate_transport(c.local, c.remote);
      if (c.error == nullptr) {
        ASSERT_TRUE(result.has_value()) << c.name;
        // Rows without an error must set a version, since it is dereferenced here.
        EXPECT_EQ(result->version(), *c.version) << c.name;
        EXPECT_EQ(result->compression(), Compression::None);
      } else {
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().text(), c.error) << c.name;
      }
    }
  }
  // The two limits are minimized separately: the frame is min(8192, 4096) = 4096 and the
  // decompressed limit is min(8192, 16384) = 8192. The pair stays valid, because the smaller frame
  // cannot exceed either side's decompressed limit.
  const auto a = offer({{1, 5}}, {Compression::None}, 8192, 8192);
  const auto b = offer({{1, 5}}, {Compression::None}, 4096, 16384);
  EXPECT_EQ(negotiate_transport(a, b)->limits(), limits(4096, 8192));
  EXPECT_EQ(negotiate_transport(b, a)->limits(), limits(4096, 8192));
  // Offers built here share Protobuf and cannot reach this error, so its text is checked on an
  // error made by hand.
  EXPECT_EQ(NegotiationError{NegotiationError::Kind::no_common_codec}.text(), "no mutually supported binary codec");
}

TEST(NegotiatedTransport, BuildsOnlyImplementedTransports) {
  const auto l = limits(8192, 8192);
  EXPECT_EQ(negotiated_transport_new({1, 6}, WireCodec::Protobuf, Compression::None, l).error().text(),
            "protocol version 1.6 is not implemented");
  EXPECT_EQ(negotiated_transport_new({2, 0}, WireCodec::Protobuf, Compression::None, l).error().text(),
            "protocol version 2.0 is not implemented");
  EXPECT_EQ(negotiated_transport_new({1, 5}, WireCodec::Protobuf, Compression::Zstd, l).error().text(),
            "compression Zstd is not implemented");
  EXPECT_EQ((TransportSupportError{TransportSupportError::Kind::codec_not_implemented, {}}).text(),
            "wire codec Protobuf is not implemented");
  // The provisional transport uses version 1.0 and takes over the limits it is given.
  const auto provisional = provisional_transport(l);
  EXPECT_EQ(provisional.version(), (ProtocolVersion{1, 0}));
  EXPECT_EQ(provisional.limits(), l);
}

// Raw payloads for the decoders: each field written as given, even when it holds a default.
using Encode = std::function<void(proto3::Sizer&)>;
// The defaults are valid except for the empty version list, which valid_offer() fills. Numbers are
// wider than the protocol allows, so a row can hold values the typed API would refuse.
struct Fields {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> versions;  // major, minor
  std::vector<std::uint64_t> codecs{1};
  std::vector<std::uint64_t> compressions{0};
  // An empty optional leaves the field out, and the decoder then reads the limit as 0.
  std::optional<std::uint64_t> frame = 8192;
  std::optional<std::uint64_t> decompressed = 8192;
  bool unpacked = false;
};

std::vector<std::uint8_t> offer_payload(const Fields& fields) {
  return proto3::encode([&](auto& sink) {
    for (const auto& [major, minor] : fields.versions) {
      sink.message(1, [&](auto& inner) {
        inner.uint32(1, major);
        inner.uint32(2, minor);
      });
    }
    if (fields.unpacked) {
      // One key per element instead of one packed run. The _present form matters for compression
      // None: its tag is 0, and an element dropped as a default would shorten the list.
      for (const auto codec : fields.codecs) sink.uint64_present(2, codec);
      for (const auto compression : fields.compressions) sink.uint64_present(3, compression);
    } else {
      sink.packed(2, fields.codecs, [](std::uint64_t value) { return value; });
      sink.packed(3, fields.compressions, [](std::uint64_t value) { return value; });
    }
    sink.optional_uint64(4, fields.frame);
    sink.optional_uint64(5, fields.decompressed);
  });
}

Fields valid_offer() {
  Fields fields;
  fields.versions = {{1, 5}};
  return fields;
}

// Takes the fields by value, so the change applies to a copy that belongs to the row.
Fields with(Fields fields, const std::function<void(Fields&)>& change) {
  change(fields);
  return fields;
}

TEST(TransportOfferPayload, CanonicalOfferHasExactBytesAndRoundTrips) {
  const auto canonical = offer({{1, 5}});
  // The packed lists are 12 01 01 for the codec and 1a 01 00 for the compression, where the zero
  // is written because it is a list element. The limits are varints: 80 40 is 0 + 64 * 128 = 8192.
  const auto bytes = protocol_encode_transport_offer(canonical);
  EXPECT_EQ(bytes, bytes_of({0x0A, 0x04, 0x08, 0x01, 0x10, 0x05, 0x12, 0x01, 0x01, 0x1A, 0x01, 0x00, 0x20, 0x80, 0x40,
                             0x28, 0x80, 0x40}));
  EXPECT_EQ(protocol_decode_transport_offer(bytes).value(), canonical);

  // Covers lists with several elements and limits at the two extremes that still form a valid
  // pair.
  const auto wide = offer({{1, 0}, {1, 5}, {2, 0}}, {Compression::None, Compression::Zstd}, 64, 33554432);
  EXPECT_EQ(protocol_decode_transport_offer(protocol_encode_transport_offer(wide)).value(), wide);

  // Unpacked lists, a limit beyond 32 bits and unknown fields all read as the canonical offer does.
  const auto unpacked = offer_payload(with(valid_offer(), [](Fields& f) {
    f.unpacked = true;
    // Only the low 32 bits count, which leaves 8192, as protobuf does when it reads a uint32.
    f.frame = (std::uint64_t{1} << 32) + 8192;
  }));
  // The bytes f8 01 form the key 248, field 31 with wire type 0, and 07 is its value. Placed
  // first, the field must be skipped without losing what follows.
  const auto unknown = testing::concat(bytes_of({0xf8, 0x01, 0x07}), unpacked);
  EXPECT_EQ(protocol_decode_transport_offer(unknown).value(), canonical);
}

TEST(TransportOfferPayload, RefusesInCheckOrder) {
  const std::vector<std::uint8_t> oversized(4097, 0);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    const char* error;
  };
  // An empty payload fails on the frame limit, because tags have nothing to reject and limits come
  // before the list rules. The short byte rows break the wire format: 20 80 promises another
  // varint byte, and 12 03 01 announces three bytes but has one. A codec of -1 is sent as 64 one
  // bits and reported by its low 32 bits, 4294967295.
  const std::vector<Case> cases = {
      {"4097 bytes", oversized, "structured payload is 4097 bytes; maximum is 4096"},
      {"4096 bytes reach the decoder", testing::largest_control_payload(), "frame limit 0 is below minimum 64"},
      {"empty", {}, "frame limit 0 is below minimum 64"},
      {"truncated", bytes_of({0x20, 0x80}), "malformed protobuf payload: truncated varint"},
      {"version not length-delimited", bytes_of({0x08, 0x01}),
       "malformed protobuf payload: field 1 has wire type 0; expected 2"},
      {"limit not a varint", bytes_of({0x22, 0x00}), "malformed protobuf payload: field 4 has wire type 2; expected 0"},
      {"packed run past the end", bytes_of({0x12, 0x03, 0x01}),
       "malformed protobuf payload: field 2 runs past the end of the input"},
      {"major too large", offer_payload(with(valid_offer(), [](Fields& f) { f.versions = {{70000, 70000}}; })),
       "protocol major version exceeds u16"},
      {"minor too large", offer_payload(with(valid_offer(), [](Fields& f) { f.versions = {{1, 70000}}; })),
       "protocol minor version exceeds u16"},
      {"codec 2", offer_payload(with(valid_offer(), [](Fields& f) { f.codecs = {2}; })), "unknown wire codec tag 2"},
      {"codec -1", offer_payload(with(valid_offer(), [](Fields& f) { f.codecs = {~std::uint64_t{0}}; })),
       "unknown wire codec tag 4294967295"},
      {"compression 2", offer_payload(with(valid_offer(), [](Fields& f) { f.compressions = {2}; })),
       "unknown compression tag 2"},
      {"codecs before compressions", offer_payload(with(valid_offer(), [](Fields& f) {
         // Both tags are unknown, and the codec is the one reported.
         f.codecs = {0};
         f.compressions = {5};
       })),
       "unknown wire codec tag 0"},
      {"tags before limits", offer_payload(with(valid_offer(), [](Fields& f) {
         f.compressions = {2};
         // A missing frame limit would be refused as 0, but the unknown tag is found first.
         f.frame = std::nullopt;
       })),
       "unknown compression tag 2"},
      {"limits before lists", offer_payload(with(Fields{}, [](Fields& f) { f.decompressed = 100; })),
       "decompressed limit 100 is below frame limit 8192"},
      {"no codecs", offer_payload(with(valid_offer(), [](Fields& f) { f.codecs = {}; })),
       "transport offer codecs cannot be empty"},
      {"codecs [1, 1]", offer_payload(with(valid_offer(), [](Fields& f) { f.codecs = {1, 1}; })),
       "transport offer codecs must be unique and strictly increasing"},
      {"compressions [1, 0]", offer_payload(with(valid_offer(), [](Fields& f) { f.compressions = {1, 0}; })),
       "transport offer compressions must be unique and strictly increasing"},
      {"compressions [0, 0]", offer_payload(with(valid_offer(), [](Fields& f) { f.compressions = {0, 0}; })),
       "transport offer compressions must be unique and strictly increasing"},
      {"17 versions", offer_payload(with(valid_offer(), [](Fields& f) {
         f.versions.clear();
         // Versions 1.0 to 1.16 are distinct and ascending, so nothing but their count is at
         // fault.
         for (std::uint32_t minor = 0; minor < 17; ++minor) f.versions.emplace_back(1, minor);
       })),
       "transport offer has 17 versions; maximum is 16"},
      {"versions [1.1, 1.1]", offer_payload(with(valid_offer(), [](Fields& f) { f.versions = {{1, 1}, {1, 1}}; })),
       "transport offer versions must be unique and strictly increasing"},
      {"foundation version", offer_payload(with(valid_offer(), [](Fields& f) { f.versions = {{0, 0}, {1, 0}}; })),
       "transport offers cannot advertise foundation version 0.0"},
  };
  for (const auto& c : cases) {
    const auto decoded = protocol_decode_transport_offer(c.payload);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().text(), c.error) << c.name;
  }
  // An offer of Zstd alone decodes: whether it can be used is left to negotiation.
  EXPECT_TRUE(protocol_decode_transport_offer(
                  offer_payload(with(valid_offer(), [](Fields& f) { f.compressions = {1}; }))).has_value());
}

struct AcceptFields {
  // The defaults describe a valid accept for version 1.5. The parts are 32 bits wide so that 65536
  // can be written, and resetting the optional leaves the version field out.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> version = std::pair{1U, 5U};
  std::uint64_t codec = 1;
  std::uint64_t compression = 0;
  std::uint64_t frame = 8192;
  std::uint64_t decompressed = 8192;
};

std::vector<std::uint8_t> accept_payload(const AcceptFields& fields) {
  return proto3::encode([&](auto& sink) {
    if (fields.version) {
      sink.message(1, [&](auto& inner) {
        inner.uint32(1, fields.version->first);
        inner.uint32(2, fields.version->second);
      });
    }
    sink.uint64(2, fields.codec);
    sink.uint64(3, fields.compression);
    sink.uint64(4, fields.frame);
    sink.uint64(5, fields.decompressed);
  });
}

AcceptFields accept_with(const std::function<void(AcceptFields&)>& change) {
  AcceptFields fields;
  change(fields);
  return fields;
}

TEST(TransportAcceptPayload, RoundTripsAndRefusesInCheckOrder) {
  const auto negotiated = testing::transport(5, 4096, 8192);
  const auto bytes = protocol_encode_transport_accept(negotiated);
  // Field 3 is absent between 10 01 and 20 80 20, because compression None is 0 and a plain proto3
  // field leaves out its default. The frame limit 80 20 is 32 * 128 = 4096.
  EXPECT_EQ(bytes, bytes_of({0x0a, 0x04, 0x08, 0x01, 0x10, 0x05, 0x10, 0x01, 0x20, 0x80, 0x20, 0x28, 0x80, 0x40}));
  EXPECT_EQ(protocol_decode_transport_accept(bytes).value(), negotiated);
  // Version 1.0 leaves its minor out.
  EXPECT_EQ(protocol_encode_transport_accept(testing::transport(0, 64, 64)),
            bytes_of({0x0a, 0x02, 0x08, 0x01, 0x10, 0x01, 0x20, 0x40, 0x28, 0x40}));

  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    const char* error;
  };
  // In contrast to an offer, an accept names a settled transport, so an unimplemented version or
  // Zstd is an error here. A missing version is refused as such, while one present with both parts
  // 0 is read as 0.0 and refused as not implemented. The value 65536 is the first that does not
  // fit in u16.
  const std::vector<Case> cases = {
      {"4097 bytes", std::vector<std::uint8_t>(4097, 0), "structured payload is 4097 bytes; maximum is 4096"},
      {"malformed", bytes_of({0x0a, 0x05, 0x08}), "malformed protobuf payload: field 1 runs past the end of the input"},
      {"no version", accept_payload(accept_with([](AcceptFields& f) { f.version.reset(); })),
       "negotiated version is required"},
      {"major too large", accept_payload(accept_with([](AcceptFields& f) { f.version = std::pair{65536U, 0U}; })),
       "protocol major version exceeds u16"},
      {"minor too large", accept_payload(accept_with([](AcceptFields& f) { f.version = std::pair{1U, 65536U}; })),
       "protocol minor version exceeds u16"},
      {"codec 0", accept_payload(accept_with([](AcceptFields& f) { f.codec = 0; })), "unknown wire codec tag 0"},
      {"compression 2", accept_payload(accept_with([](AcceptFields& f) { f.compression = 2; })),
       "unknown compression tag 2"},
      {"limits before the version is judged", accept_payload(accept_with([](AcceptFields& f) {
         // Version 1.7 is not implemented either, but the limits are checked before support is.
         f.version = std::pair{1U, 7U};
         f.frame = 0;
       })),
       "frame limit 0 is below minimum 64"},
      {"version 1.7", accept_payload(accept_with([](AcceptFields& f) { f.version = std::pair{1U, 7U}; })),
       "protocol version 1.7 is not implemented"},
      {"empty version is 0.0", accept_payload(accept_with([](AcceptFields& f) { f.version = std::pair{0U, 0U}; })),
       "protocol version 0.0 is not implemented"},
      {"Zstd", accept_payload(accept_with([](AcceptFields& f) { f.compression = 1; })),
       "compression Zstd is not implemented"},
      {"frame limit 63", accept_payload(accept_with([](AcceptFields& f) { f.frame = 63; })),
       "frame limit 63 is below minimum 64"},
      {"frame limit above the maximum before the decompressed limit",
       accept_payload(accept_with([](AcceptFields& f) {
         // The frame is one above its maximum and the decompressed limit is below the frame; the
         // frame is judged first.
         f.frame = 8388609;
         f.decompressed = 40;
       })),
       "frame limit 8388609 exceeds hard maximum 8388608"},
      {"decompressed below frame", accept_payload(accept_with([](AcceptFields& f) { f.decompressed = 8191; })),
       "decompressed limit 8191 is below frame limit 8192"},
      {"decompressed above the maximum",
       accept_payload(accept_with([](AcceptFields& f) { f.decompressed = 33554433; })),
       "decompressed limit 33554433 exceeds hard maximum 33554432"},
      {"version before compression", accept_payload(accept_with([](AcceptFields& f) {
         // Neither the version nor Zstd is implemented, and the version is named.
         f.version = std::pair{1U, 6U};
         f.compression = 1;
       })),
       "protocol version 1.6 is not implemented"},
      {"no version whatever else", accept_payload(accept_with([](AcceptFields& f) {
         // The codec tag and the frame limit are wrong too, but a missing version is reported
         // ahead of both.
         f.version.reset();
         f.codec = 0;
         f.frame = 1;
       })),
       "negotiated version is required"},
  };
  for (const auto& c : cases) {
    const auto decoded = protocol_decode_transport_accept(c.payload);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().text(), c.error) << c.name;
  }
}

TEST(TransportAcceptPayload, AcceptsTheBoundaries) {
  EXPECT_EQ(protocol_decode_transport_accept(accept_payload(accept_with([](AcceptFields& f) {
              f.version = std::pair{1U, 0U};
              f.frame = 64;
              f.decompressed = 64;
            }))).value(),
            testing::transport(0, 64, 64));
  // The largest frame and decompressed limits, which must pass together.
  EXPECT_EQ(protocol_decode_transport_accept(accept_payload(accept_with([](AcceptFields& f) {
              f.frame = 8388608;
              f.decompressed = 33554432;
            }))).value(),
            testing::transport(5, 8388608, 33554432));
  // Exactly 4096 bytes: the valid fields, then an unknown field that fills the rest.
  auto payload = accept_payload(AcceptFields{});
  // The length takes two varint bytes: the low seven bits with the continuation bit, then the
  // rest. A payload of 14 bytes, for example, leaves 4096 - 14 - 3 = 4079, written as ef 1f. The
  // encoding holds while the filler is between 128 and 16383.
  const std::size_t filler = 4096 - payload.size() - 3;  // key 0x7a and a two-byte length
  payload.insert(payload.end(), {0x7a, static_cast<std::uint8_t>(0x80 | (filler & 0x7f)),
                                 static_cast<std::uint8_t>(filler >> 7)});
  // Adds exactly the announced number of zero bytes, so the payload ends with the unknown field.
  // One byte more would fail the size check.
  payload.resize(4096, 0);
  EXPECT_EQ(protocol_decode_transport_accept(payload).value(), testing::transport(5, 8192, 8192));
}

}  // namespace
}  // namespace brindlex::protocol
