/*
 * Checks that a message survives encoding to a binary frame and back, and that bad input is
 * refused with an exact error text. A frame here is a 12-byte header followed by a protobuf body;
 * decoding passes from header to body to the envelope's fields, which are held against the
 * negotiated version. The tests start from a valid envelope or a hand-laid frame, break something
 * and compare the rendered error. Where one input breaks several rules, the expected text shows
 * which check has to run first, so reordering checks fails these tests even if the same inputs are
 * still refused.
 */
#include "brindlex/protocol/frame.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "brindlex/proto3/writer.hpp"
#include "test_support.hpp"

namespace brindlex::protocol {
namespace {

using testing::bytes_of;
using testing::id;
using testing::kSession;
using testing::kSource;

// The defaults agree with a transport negotiated at minor version 5. Sequence 7 is used both for
// deriving the message id and as the envelope's own sequence, and the origin repeats the same
// source and message id, so the envelope describes a message that is its own origin.
MessageEnvelope sample_envelope(ProtocolVersion version = {1, 5}, MessageType type = MessageType::ParameterCommand,
                                std::vector<std::uint8_t> payload = {1, 2, 3}) {
  const Identity message_id = protocol_derive_message_id(kSession, kSource, 7);
  return MessageEnvelope{version,  type,           kSession, kSource, message_id, 7, MessageOrigin{kSource, message_id},
                         123456789, std::move(payload)};
}

// Lays out the header by hand so that the encoder is compared with something independent of it:
// magic in bytes 0 to 3, framing version, codec, compression and reserved bits in bytes 4 to 7,
// then the body length. The declared length is taken as given and not checked against the body,
// which lets a test make the two disagree.
std::vector<std::uint8_t> frame_of(std::vector<std::uint8_t> body, std::uint32_t declared,
                                   std::array<std::uint8_t, 4> bytes4to7 = {1, 1, 0, 0}) {
  // The length is written most significant byte first: a declared 10 becomes 0, 0, 0, 10, and 300
  // would become 0, 0, 1, 44.
  const std::array<std::uint8_t, 12> header = {'B', 'R', 'L', 'X', bytes4to7[0], bytes4to7[1], bytes4to7[2],
                                                bytes4to7[3], static_cast<std::uint8_t>(declared >> 24),
                                                static_cast<std::uint8_t>(declared >> 16),
                                                static_cast<std::uint8_t>(declared >> 8),
                                                static_cast<std::uint8_t>(declared)};
  std::vector<std::uint8_t> frame(header.size() + body.size());
  std::copy(header.begin(), header.end(), frame.begin());
  std::copy(body.begin(), body.end(), frame.begin() + 12);
  return frame;
}

// Declares the true body length, for cases where the header must pass and the body is what is
// being tested.
std::vector<std::uint8_t> frame_of(const std::vector<std::uint8_t>& body) {
  return frame_of(body, static_cast<std::uint32_t>(body.size()));
}

TEST(Frame, EncodesExactHeaderAndRoundTrips) {
  const auto transport = testing::transport(5);
  const auto envelope = sample_envelope();
  const auto frame = protocol_encode_frame(envelope, transport).value();
  // Field values are spelled out in wire form, with 101 as the tag of ParameterCommand, so a
  // changed tag or a swapped field shows up as a byte difference in the comparison below.
  const auto body = protocol_encode_envelope(Envelope{1, 5, kSession.bytes(), kSource.bytes(),
                                                      envelope.message_id.bytes(), 7,
                                                      Envelope::Origin{kSource.bytes(), envelope.message_id.bytes()},
                                                      123456789, 101, envelope.payload});
  EXPECT_EQ(frame, frame_of(body));
  EXPECT_EQ(frame.size(), body.size() + 12);
  EXPECT_EQ(protocol_decode_frame(frame, transport).value(), envelope);

  // Version 1.0 leaves minor, time stamp and an empty payload out.
  auto minimal = sample_envelope({1, 0}, MessageType::TransportOffer, {});
  // A zero is a proto3 default and is not written, so decoding has to restore it from the field's
  // absence.
  minimal.timestamp_mono_ns = 0;
  const auto minimal_frame = protocol_encode_frame(minimal, testing::transport(0)).value();
  EXPECT_EQ(protocol_decode_frame(minimal_frame, testing::transport(0)).value(), minimal);
  const auto minimal_body = protocol_decode_envelope(std::span(minimal_frame).subspan(12)).value();
  // The terms follow the fields that remain: header 12, major 2, three ids of tag, length and 16
  // bytes (18 each), sequence 2, origin tag and length 2, the two ids inside it 36, message type
  // 2. That makes 110 bytes.
  EXPECT_EQ(minimal_frame.size(), 12U + 2 + 3 * 18 + 2 + 2 + 36 + 2);
  EXPECT_TRUE(minimal_body.payload.empty());
}

TEST(Frame, DecodesOutOfOrderFieldsAndUnknownFieldsAsCanonical) {
  const auto transport = testing::transport(5);
  const auto envelope = sample_envelope();
  const auto& mid = envelope.message_id.bytes();
  // Fields are written from the highest number down, with unknown ones mixed in at both levels.
  // Protobuf allows any field order, so the decoder must not depend on the order its own encoder
  // uses.
  const auto shuffled = proto3::encode([&](auto& sink) {
    sink.bytes(10, envelope.payload);
    sink.uint32(9, 101);
    sink.uint64(8, 123456789);
    sink.message(7, [&](auto& inner) {
      inner.bytes(2, mid);
      inner.uint32(15, 99);  // unknown inside the origin
      inner.bytes(1, kSource.bytes());
    });
    sink.uint64(6, 7);
    sink.bytes(5, mid);
    // Unknown fields 40 and 41 use different wire types, length-delimited and fixed 64-bit, so
    // skipping has to work out each one's size correctly or the fields after it are misread.
    sink.string(40, "unknown");
    sink.bytes(4, kSource.bytes());
    sink.bytes(3, std::vector<std::uint8_t>(16, 0xee));  // overwritten below: last value wins
    sink.bytes(3, kSession.bytes());
    sink.uint32(2, 5);
    sink.uint32(1, 1);
    sink.float64(41, 2.5);
  });
  EXPECT_EQ(protocol_decode_frame(frame_of(shuffled), transport).value(), envelope);
}

// The table runs in the order the decoder checks: total size, magic, framing version, codec,
// compression, reserved bits, declared length, protobuf syntax, then envelope content.
TEST(Frame, RefusesHeadersInCheckOrder) {
  const auto transport = testing::transport(5);
  const auto good = protocol_encode_frame(sample_envelope(), transport).value();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    const char* error;
  };
  // Copies the valid frame and alters one byte, so the header check for that byte is the only one
  // that can fail.
  auto changed = [&](std::size_t index, std::uint8_t value) {
    auto frame = good;
    frame[index] = value;
    return frame;
  };
  // Every header byte is wrong here, yet the magic must be the one reported: without it the other
  // bytes have no meaning.
  std::vector<std::uint8_t> all_wrong(20, 0xff);
  // The size cases hold zeros, so their magic is wrong too and size must win. Compression fails in
  // two ways: tag 2 is unknown, while tag 1 is known as Zstd but was not negotiated. In the
  // bodies, 0x08 0x80 is field 1 with a varint that never ends, and 0x32 is 6 * 8 + 2, field 6
  // with wire type 2. An empty body is valid protobuf, so it gets as far as the version comparison
  // with 0.0.
  const std::vector<Case> cases = {
      {"11 bytes", std::vector<std::uint8_t>(11, 0), "frame is 11 bytes; minimum is 12"},
      {"8193 bytes", std::vector<std::uint8_t>(8193, 0), "frame is 8193 bytes; maximum is 8192"},
      {"magic before everything", all_wrong, "binary frame magic is invalid"},
      {"magic", changed(3, 'Y'), "binary frame magic is invalid"},
      {"framing version", changed(4, 2), "unsupported binary framing version 2"},
      {"codec 0", changed(5, 0), "unknown wire codec tag 0"},
      {"compression 2", changed(6, 2), "unknown compression tag 2"},
      {"Zstd", changed(6, 1), "frame compression Zstd does not match negotiated compression None"},
      {"reserved 5", changed(7, 5), "reserved frame bits are non-zero: 0x05"},
      {"reserved 255", changed(7, 255), "reserved frame bits are non-zero: 0xff"},
      {"declares more", frame_of(std::vector<std::uint8_t>(9, 0), 10), "frame declares 10 body bytes but contains 9"},
      {"declares less", frame_of(std::vector<std::uint8_t>(11, 0), 10),
       "frame declares 10 body bytes but contains 11"},
      {"malformed envelope", frame_of(bytes_of({0x08, 0x80})), "malformed protobuf envelope: truncated varint"},
      {"envelope with the wrong wire type", frame_of(bytes_of({0x32, 0x00})),
       "malformed protobuf envelope: field 6 has wire type 2; expected 0"},
      {"empty envelope", frame_of({}), "envelope version 0.0 does not match negotiated version 1.5"},
  };
  // ASSERT stops the test at the first frame wrongly accepted, because there is no error to read
  // from it; a differing text only records a failure and the loop goes on.
  for (const auto& c : cases) {
    const auto decoded = protocol_decode_frame(c.frame, transport);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().text(), c.error) << c.name;
  }
}

TEST(Frame, AcceptsAFrameOfExactlyTheMaximum) {
  const auto transport = testing::transport(5);
  auto envelope = sample_envelope();
  // The payload's own length prefix grows with it, so step down from a guess to the exact fit.
  std::size_t payload = 8192 - protocol_encode_frame(envelope, transport)->size() + envelope.payload.size() + 2;
  auto frame = protocol_encode_frame(envelope, transport);
  // The sample frame is 122 bytes, so the guess is 8192 - 122 + 3 + 2 = 8075. With a two-byte
  // length prefix that gives 8195 bytes, which is refused, as are the next two sizes; 8072 gives
  // exactly 8192.
  for (;; --payload) {
    envelope.payload.assign(payload, 1);
    frame = protocol_encode_frame(envelope, transport);
    if (frame && frame->size() == 8192) break;
    // A frame that encodes below the maximum means the exact size was stepped over, so the loop
    // stops here instead of running on downwards.
    ASSERT_FALSE(frame.has_value() && frame->size() < 8192);
  }
  ASSERT_EQ(frame->size(), 8192U);
  EXPECT_EQ(protocol_decode_frame(*frame, transport).value(), envelope);
}

// A valid envelope as read from the wire, changed per case.
struct EnvelopeCase {
  const char* name;
  std::function<void(Envelope&)> change;
  ProtocolVersion version;
  const char* error;
};

TEST(Envelope, ChecksFieldsInOrder) {
  const auto message_id = protocol_derive_message_id(kSession, kSource, 7);
  const std::vector<std::uint8_t> zeros(16, 0);
  const std::vector<std::uint8_t> fifteen(15, 1);
  // Each entry starts from a valid envelope, and the version beside it is the negotiated one. The
  // u16 checks must come before the version comparison, since 65536 cut to 16 bits would turn into
  // 0.
  const std::vector<EnvelopeCase> cases = {
      {"major above u16 before comparison", [](Envelope& e) { e.protocol_major = 65536; }, {1, 5},
       "protocol major version exceeds u16"},
      {"minor above u16", [](Envelope& e) { e.protocol_minor = 65536; }, {1, 5}, "protocol minor version exceeds u16"},
      {"version mismatch", [](Envelope& e) { e.protocol_minor = 4; }, {1, 5},
       "envelope version 1.4 does not match negotiated version 1.5"},
      {"session length", [&](Envelope& e) { e.session_id = fifteen; }, {1, 5}, "session_id has 15 bytes; expected 16"},
      {"session nil before source", [&](Envelope& e) {
         // Both ids are bad, and the session is reported because it is checked first.
         e.session_id = zeros;
         e.source_id = fifteen;
       }, {1, 5}, "invalid session_id: nil UUID is not a valid identity"},
      {"source missing", [](Envelope& e) { e.source_id = {}; }, {1, 5}, "source_id has 0 bytes; expected 16"},
      {"message nil", [&](Envelope& e) { e.message_id = zeros; }, {1, 5},
       "invalid message_id: nil UUID is not a valid identity"},
      {"sequence 0 before origin", [](Envelope& e) {
         e.sequence = 0;
         e.origin.reset();
       }, {1, 5}, "message sequence must be non-zero"},
      {"origin missing", [](Envelope& e) { e.origin.reset(); }, {1, 5}, "message origin is required"},
      {"origin missing on transport.offer", [](Envelope& e) {
         // Tag 1 is transport.offer; even that type is not excused from carrying an origin.
         e.origin.reset();
         e.message_type = 1;
       }, {1, 5}, "message origin is required"},
      {"origin source length", [&](Envelope& e) { e.origin->source_id = fifteen; }, {1, 5},
       "origin.source_id has 15 bytes; expected 16"},
      {"origin message nil", [&](Envelope& e) { e.origin->message_id = zeros; }, {1, 5},
       "invalid origin.message_id: nil UUID is not a valid identity"},
      {"unknown type", [](Envelope& e) { e.message_type = 7; }, {1, 5}, "unknown message type tag 7"},
      {"type under an old version", [](Envelope& e) {
         // The minor version is lowered together with the negotiated one. Left at 5, the envelope
         // would fail the version comparison and never reach the check on the type's minimum
         // version.
         e.message_type = 110;
         e.protocol_minor = 1;
       }, {1, 1}, "message type state.snapshot requires protocol 1.2 or newer, not 1.1"},
  };
  for (const auto& c : cases) {
    // Rebuilt for every case so that one case's change cannot leak into the next.
    Envelope envelope{1, 5, kSession.bytes(), kSource.bytes(), message_id.bytes(), 7,
                      Envelope::Origin{kSource.bytes(), message_id.bytes()}, 0, 101, {}};
    c.change(envelope);
    const auto checked = protocol_check_envelope(envelope, c.version);
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error().text(), c.error) << c.name;
  }
}

TEST(Frame, RefusesEncodingInCheckOrder) {
  // The envelope's version is compared with the transport's before any size is looked at.
  const auto under15 = protocol_encode_frame(sample_envelope({1, 4}), testing::transport(5));
  EXPECT_EQ(under15.error().text(), "envelope version 1.4 does not match negotiated version 1.5");

  auto big = sample_envelope();
  // The body is 105 bytes plus 102 for the payload field, 207 in all. It breaks both the body and
  // the frame limit, and the body limit is reported.
  big.payload.assign(100, 7);
  const auto body = protocol_encode_frame(big, testing::transport(5, 64, 64));
  EXPECT_EQ(body.error().text(), "protobuf body is 207 bytes; decompressed maximum is 64");

  auto small = sample_envelope();
  small.payload.clear();
  // With room for a 200-byte body, the 105-byte body passes, and adding the 12-byte header gives
  // the 117 that exceeds the frame limit of 64.
  const auto frame = protocol_encode_frame(small, testing::transport(5, 64, 200));
  EXPECT_EQ(frame.error().text(), "frame is 117 bytes; maximum is 64");

  const auto t = testing::transport(5);
  // Takes a body length and yields the whole frame's length. 0xfffffff4 + 12 is 2^32, one more
  // than 32 bits can hold; 0xfffffff3 + 12 still fits and so falls through to the body limit. At
  // the frame limit, 8180 + 12 = 8192 is the last length accepted.
  EXPECT_EQ(protocol_check_frame_length(0xfffffff4ULL, t).error().text(), "frame length exceeds numeric bounds");
  EXPECT_EQ(protocol_check_frame_length(0xfffffff3ULL, t).error().text(),
            "protobuf body is 4294967283 bytes; decompressed maximum is 8192");
  EXPECT_EQ(protocol_check_frame_length(8180, t).value(), 8192U);
  EXPECT_EQ(protocol_check_frame_length(8181, t).error().text(), "frame is 8193 bytes; maximum is 8192");
}

TEST(FrameErrors, RenderTheTextsNoInputCanReach) {
  // Protobuf is the only codec and None the only negotiable compression, and a body can never
  // exceed the decompressed limit because that limit is at least the frame limit; the texts stay.
  FrameError codec{};
  // Both codecs stay at their value-initialized default, which is why the text names Protobuf
  // twice.
  codec.kind = FrameError::Kind::codec_mismatch;
  EXPECT_EQ(codec.text(), "frame codec Protobuf does not match negotiated codec Protobuf");
  FrameError zstd{};
  zstd.kind = FrameError::Kind::compression_not_implemented;
  zstd.frame_compression = Compression::Zstd;
  EXPECT_EQ(zstd.text(), "compression Zstd is not implemented");
  FrameError body{};
  body.kind = FrameError::Kind::body_too_large;
  body.first = 9000;
  body.second = 8192;
  EXPECT_EQ(body.text(), "frame body is 9000 bytes; decompressed maximum is 8192");

  FrameEncodeError encode{};
  encode.kind = FrameEncodeError::Kind::codec_not_encodable;
  EXPECT_EQ(encode.text(), "cannot encode wire codec Protobuf");
  // The same object is reused and keeps its Zstd value into the last check, which shows that the
  // kind alone picks which fields appear in the text.
  encode.kind = FrameEncodeError::Kind::compression_not_encodable;
  encode.compression = Compression::Zstd;
  EXPECT_EQ(encode.text(), "cannot encode compression Zstd");
  encode.kind = FrameEncodeError::Kind::encoding_failed;
  encode.detail = "x";
  EXPECT_EQ(encode.text(), "protobuf encoding failed: x");
}

}  // namespace
}  // namespace brindlex::protocol
