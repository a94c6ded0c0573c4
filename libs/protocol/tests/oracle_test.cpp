// libprotobuf's generated classes as an independent reader and writer of our payloads and frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlex/protocol/frame.hpp"
#include "brindlex/protocol/protocol_error.hpp"
#include "brindlex/protocol/transport.hpp"
#include "live_topology.pb.h"
#include "test_support.hpp"

namespace brindlex::protocol {
namespace {

namespace v1 = brindlex::protocol::v1;
using testing::kSession;
using testing::kSource;

std::string as_string(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }
std::vector<std::uint8_t> as_bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(ProtocolOracle, EnvelopeAgreesBothWays) {
  const auto transport = testing::transport(5);
  const auto message_id = protocol_derive_message_id(kSession, kSource, 42);
  const MessageEnvelope envelope{{1, 5},  MessageType::StateDelta, kSession, kSource, message_id, 42,
                                 MessageOrigin{kSource, message_id}, 99, {9, 8, 7}};
  const auto frame = protocol_encode_frame(envelope, transport).value();

  v1::Envelope theirs;
  ASSERT_TRUE(theirs.ParseFromArray(frame.data() + 12, static_cast<int>(frame.size() - 12)));
  EXPECT_EQ(theirs.protocol_major(), 1U);
  EXPECT_EQ(theirs.protocol_minor(), 5U);
  EXPECT_EQ(theirs.session_id(), as_string(kSession.bytes()));
  EXPECT_EQ(theirs.source_id(), as_string(kSource.bytes()));
  EXPECT_EQ(theirs.message_id(), as_string(message_id.bytes()));
  EXPECT_EQ(theirs.sequence(), 42U);
  EXPECT_EQ(theirs.origin().source_id(), as_string(kSource.bytes()));
  EXPECT_EQ(theirs.origin().message_id(), as_string(message_id.bytes()));
  EXPECT_EQ(theirs.timestamp_mono_ns(), 99U);
  EXPECT_EQ(theirs.message_type(), 111U);
  EXPECT_EQ(theirs.payload(), std::string("\x09\x08\x07"));

  // Their canonical bytes are ours, and our decoder reads what they write.
  std::string body;
  ASSERT_TRUE(theirs.SerializeToString(&body));
  EXPECT_EQ(body, std::string(frame.begin() + 12, frame.end()));
  theirs.set_sequence(43);
  theirs.mutable_origin()->set_source_id(as_string(kSession.bytes()));
  ASSERT_TRUE(theirs.SerializeToString(&body));
  auto their_frame = frame;
  their_frame.resize(12);
  their_frame.insert(their_frame.end(), body.begin(), body.end());
  const auto decoded = protocol_decode_frame(their_frame, transport).value();
  EXPECT_EQ(decoded.sequence, 43U);
  EXPECT_EQ(decoded.origin.source_id, kSession);
  EXPECT_EQ(decoded.payload, envelope.payload);
}

TEST(ProtocolOracle, TransportPayloadsAgreeBothWays) {
  const auto offer = transport_offer_new({{1, 0}, {1, 5}}, {WireCodec::Protobuf}, {Compression::None, Compression::Zstd},
                                         check_transport_limits(4096, 65536).value())
                         .value();
  const auto ours = protocol_encode_transport_offer(offer);
  v1::TransportOffer theirs;
  ASSERT_TRUE(theirs.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
  ASSERT_EQ(theirs.versions_size(), 2);
  EXPECT_EQ(theirs.versions(1).minor(), 5U);
  ASSERT_EQ(theirs.codecs_size(), 1);
  EXPECT_EQ(theirs.codecs(0), v1::WIRE_CODEC_PROTOBUF);
  ASSERT_EQ(theirs.compressions_size(), 2);
  EXPECT_EQ(theirs.compressions(1), v1::COMPRESSION_ZSTD);
  EXPECT_EQ(theirs.max_frame_bytes(), 4096U);
  EXPECT_EQ(theirs.max_decompressed_bytes(), 65536U);
  EXPECT_EQ(as_bytes(theirs.SerializeAsString()), ours);

  theirs.mutable_versions(0)->set_minor(3);
  EXPECT_EQ(protocol_decode_transport_offer(as_bytes(theirs.SerializeAsString()))->versions(),
            (std::vector<ProtocolVersion>{{1, 3}, {1, 5}}));
  theirs.set_codecs(0, static_cast<v1::WireCodec>(-1));
  EXPECT_EQ(protocol_decode_transport_offer(as_bytes(theirs.SerializeAsString())).error().text(),
            "unknown wire codec tag 4294967295");

  const auto negotiated = testing::transport(4, 1024, 2048);
  const auto accept = protocol_encode_transport_accept(negotiated);
  v1::NegotiatedTransport their_accept;
  ASSERT_TRUE(their_accept.ParseFromArray(accept.data(), static_cast<int>(accept.size())));
  EXPECT_TRUE(their_accept.has_version());
  EXPECT_EQ(their_accept.version().minor(), 4U);
  EXPECT_EQ(their_accept.codec(), v1::WIRE_CODEC_PROTOBUF);
  EXPECT_EQ(their_accept.compression(), v1::COMPRESSION_NONE);
  EXPECT_EQ(as_bytes(their_accept.SerializeAsString()), accept);
  EXPECT_EQ(protocol_decode_transport_accept(as_bytes(their_accept.SerializeAsString())).value(), negotiated);
}

TEST(ProtocolOracle, ProtocolErrorReadsAsWritten) {
  const auto error = protocol_error_new(ProtocolErrorCode::version_incompatible, "use 1.5", kSource, false,
                                        {{1, 4}, {1, 5}})
                         .value();
  const auto ours = protocol_encode_protocol_error(error);
  v1::ProtocolError theirs;
  ASSERT_TRUE(theirs.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
  EXPECT_EQ(theirs.code(), 7U);
  EXPECT_EQ(theirs.message(), "use 1.5");
  EXPECT_EQ(theirs.related_message_id(), as_string(kSource.bytes()));
  EXPECT_FALSE(theirs.last_heading());
  ASSERT_EQ(theirs.supported_versions_size(), 2);
  EXPECT_EQ(theirs.supported_versions(0).minor(), 4U);
  EXPECT_EQ(as_bytes(theirs.SerializeAsString()), ours);
}

}  // namespace
}  // namespace brindlex::protocol
