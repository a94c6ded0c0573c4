// The application handshake: the daemon's offer frame, the checks on the client's offer, and the
// stamping of every further frame.

#include "brindlex/daemon/live_topology/live_topology_session.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace brindlex::daemon {
namespace {

using protocol::MessageType;

// The one number serves as both arguments of the check, and the result is unwrapped without a
// test, so callers must pass a size that the transport accepts.
protocol::TransportLimits limits(std::uint32_t frame) { return protocol::check_transport_limits(frame, frame).value(); }

// A client's transport.offer frame as a peer would build it, with the parts a test varies.
struct ClientOffer {
  // A test names only the parts it changes, and the defaults fill in the rest. Designated
  // initializers must follow the declaration order, so reordering these fields breaks the cases
  // below.
  MessageType type = MessageType::TransportOffer;
  std::optional<protocol::Identity> session = std::nullopt;  // the server's when absent
  bool causal_root = true;
  std::vector<protocol::ProtocolVersion> versions = {{1, 5}};
  std::uint32_t frame_limit = 8192;

  std::vector<std::uint8_t> frame(const LiveTopologySession& server) const {
    const auto source = protocol::protocol_parse_identity("7a000000-0000-4000-8000-00000000000a").value();
    // The chosen session goes into the envelope and into both derived ids. A frame for a foreign
    // session therefore agrees with itself, and differs only from the server's session.
    const auto session_id = session.value_or(server.session_id());
    const auto message_id = protocol::protocol_derive_message_id(session_id, source, 1);
    // Derived for sequence 99 while the frame itself is number 1, so this id cannot be the frame's
    // own. With causal_root false it becomes the origin's message id, and the frame names another
    // message as its cause.
    const auto other = protocol::protocol_derive_message_id(session_id, source, 99);
    auto offer = protocol::transport_offer_new(versions, {protocol::WireCodec::Protobuf}, {protocol::Compression::None},
                                               limits(frame_limit))
                     .value();
    std::vector<std::uint8_t> payload = protocol::protocol_encode_transport_offer(offer);
    // The offer's bytes do not belong in a state.resume frame, so that type travels with an empty
    // payload.
    if (type == MessageType::StateResume) payload.clear();
    // The envelope is stamped 1.0 and encoded under the server's bootstrap transport, whatever
    // versions the payload offers, because nothing has been negotiated yet when this frame is
    // sent.
    const protocol::MessageEnvelope envelope{{1, 0},   type,  session_id, source, message_id, 1,
                                             {source, causal_root ? message_id : other}, 5, payload};
    return protocol::protocol_encode_frame(envelope, server.bootstrap()).value();
  }
};

TEST(LiveTopologySession, TheServerOfferIsTheFirstFrameACausalRootUnderVersion1_0) {
  auto session = LiveTopologySession::make(8192).value();
  const auto frame = session.encode_server_transport_offer().value();
  EXPECT_EQ(frame.message_type, MessageType::TransportOffer);
  const auto envelope = protocol::protocol_decode_frame(frame.bytes, session.bootstrap()).value();
  EXPECT_EQ(envelope.sequence, 1U);
  // The envelope's 1.0 and the offered 1.5 checked below are separate things: the first is how
  // this frame is encoded, the second is what later frames may use.
  EXPECT_EQ(envelope.version, (protocol::ProtocolVersion{1, 0}));
  EXPECT_EQ(envelope.source_id.text(), "51000000-0000-4000-8000-000000000001");
  EXPECT_EQ(envelope.session_id, session.session_id());
  // A causal root names itself as its origin: its own source and its own message id.
  EXPECT_EQ(envelope.origin, (protocol::MessageOrigin{envelope.source_id, envelope.message_id}));
  // The id can be recomputed from session, source and sequence, so it has to be derived with the
  // same sequence that is written into the envelope.
  EXPECT_EQ(envelope.message_id, protocol::protocol_derive_message_id(session.session_id(), session.source_id(), 1));
  const auto offer = protocol::protocol_decode_transport_offer(envelope.payload).value();
  EXPECT_EQ(offer.versions(), (std::vector<protocol::ProtocolVersion>{{1, 5}}));
  EXPECT_EQ(offer.limits().max_frame_bytes(), 8192U);
  EXPECT_NE(LiveTopologySession::make(8192).value().session_id(), session.session_id()) << "one session id per connection";
}

TEST(LiveTopologySession, FrameLimitsOutsideTheTransportsBoundsFailAtCreation) {
  EXPECT_TRUE(LiveTopologySession::make(64).has_value());
  EXPECT_TRUE(LiveTopologySession::make(8388608).has_value());
  // Each value lies one step outside the accepted range, just below 64 and just above 8388608. The
  // error must also quote the refused number.
  for (const std::uint32_t limit : {63U, 8388609U}) {
    const auto made = LiveTopologySession::make(limit);
    ASSERT_FALSE(made.has_value()) << limit;
    EXPECT_EQ(made.error().kind, LiveTopologyError::Kind::handshake_setup);
    EXPECT_NE(made.error().text().find(std::to_string(limit)), std::string::npos) << made.error().text();
  }
}

TEST(LiveTopologySession, TheClientOfferIsCheckedInOrder) {
  // The session is const and serves every case, so checking a client's offer cannot use up a
  // sequence number or leave state behind for the next case.
  const auto session = LiveTopologySession::make(8192).value();
  const auto own_session = protocol::protocol_parse_identity("7b000000-0000-4000-8000-00000000000b").value();
  struct Case {
    ClientOffer offer;
    std::string text;
  };
  // Each case departs from the default offer in one field, and the full text shows which check
  // refused it. In the last, the client stops at 1.4 while the server offers 1.5 alone, so the two
  // lists share nothing.
  const Case cases[] = {
      {{.type = MessageType::StateResume}, "expected client transport.offer, received state.resume"},
      {{.session = own_session},
       "client transport offer is invalid: transport.offer session does not match the server session"},
      {{.causal_root = false}, "client transport offer is invalid: transport.offer must be a causal root"},
      {{.versions = {{1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}}},
       "transport negotiation failed: no mutually supported protocol version"},
  };
  for (const auto& test : cases) {
    const auto accepted = session.accept_client_transport_offer(test.offer.frame(session));
    ASSERT_FALSE(accepted.has_value()) << test.text;
    EXPECT_EQ(accepted.error().text(), test.text);
  }
  // Three bytes cannot be decoded as a frame, so this fails before there is a type or session to
  // compare. Only the kind is pinned here, not the wording.
  const std::vector<std::uint8_t> garbage = {1, 2, 3};
  const auto broken = session.accept_client_transport_offer(garbage);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, LiveTopologyError::Kind::invalid_client_offer);
}

TEST(LiveTopologySession, TheNegotiatedLimitsBindEveryLaterFrame) {
  auto session = LiveTopologySession::make(8192).value();
  (void)session.encode_server_transport_offer().value();
  // The client offers this smaller limit against the server's 8192, and the negotiated limit must
  // be the lower of the two.
  const auto least = minimum_negotiated_frame_bytes();
  const auto accepted = session.accept_client_transport_offer(ClientOffer{.frame_limit = least}.frame(session)).value();
  EXPECT_EQ(accepted.negotiated.version(), (protocol::ProtocolVersion{1, 5}));
  EXPECT_EQ(accepted.negotiated.max_frame_bytes(), least);
  EXPECT_EQ(accepted.client_source_id.text(), "7a000000-0000-4000-8000-00000000000a");

  const auto accept = session.encode_transport_accept_frame(accepted).value();
  // The server's offer took sequence 1, so the accept frame gets 2. It is decoded with the
  // negotiated transport, no longer with the bootstrap one.
  EXPECT_EQ(protocol::protocol_decode_frame(accept.bytes, accepted.negotiated).value().sequence, 2U);
  // The payload alone is as large as the whole frame limit, which leaves no room for the envelope
  // around it.
  const auto too_big =
      session.encode_application_frame(MessageType::ParameterObservation, std::vector<std::uint8_t>(least, 0),
                                       accepted.negotiated);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().text().rfind("could not encode application handshake frame: ", 0), 0U)
      << too_big.error().text();
  // Offer 1, accept 2 and the failed frame 3 leave 4 as the next number.
  EXPECT_EQ(session.next_sequence(), 4U) << "a failed frame uses up its sequence number";

  // A message type newer than the transport's version is refused before encoding.
  const auto plan = session.encode_application_frame(MessageType::StateResumePlan, {}, session.bootstrap());
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().kind, LiveTopologyError::Kind::handshake_setup);

  // The highest 64-bit value is refused as exhausted instead of being sent, since the counter
  // could not advance past it without wrapping to zero.
  session.set_next_sequence_for_testing(std::numeric_limits<std::uint64_t>::max());
  const auto exhausted = session.encode_server_transport_offer();
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().text(), "application handshake setup failed: message sequence exhausted");
}

TEST(LiveTopologySession, TheLeastFrameLimitCarriesAFullPayloadUnderTheWidestEnvelope) {
  const auto least = minimum_negotiated_frame_bytes();
  EXPECT_GT(least, kLogicalPayloadMaximum + 12U);
  auto session = LiveTopologySession::make(8192).value();
  // One byte under the floor is refused although the server itself allows 8192, because the lower
  // of the two limits is what counts.
  const auto refused = session.accept_client_transport_offer(ClientOffer{.frame_limit = least - 1}.frame(session));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, LiveTopologyError::Kind::negotiation_failed);
  EXPECT_NE(refused.error().text().find("below the " + std::to_string(least) + " bytes"), std::string::npos)
      << refused.error().text();

  // At the least limit a full payload fits even with the widest sequence and timestamp.
  const auto accepted = session.accept_client_transport_offer(ClientOffer{.frame_limit = least}.frame(session)).value();
  // The largest sequence that can still be sent, as the maximum itself counts as exhausted.
  session.set_next_sequence_for_testing(std::numeric_limits<std::uint64_t>::max() - 1);
  // The origin is passed explicitly, so the frame carries a full foreign origin instead of naming
  // itself. The session id merely fills the place of a message id.
  const auto full = session.encode_application_frame(
      MessageType::StateDelta, std::vector<std::uint8_t>(kLogicalPayloadMaximum, 0xFF), accepted.negotiated,
      protocol::MessageOrigin{session.source_id(), session.session_id()});
  ASSERT_TRUE(full.has_value()) << full.error().text();
  EXPECT_LE(full->bytes.size(), least);
}

TEST(LiveTopologyError, RendersTheTypedVariants) {
  // The factory sets only the kind; the fields that the text of that kind reads are filled in
  // afterwards. No payload is needed, since 2100 and 2048 are simply printed.
  auto large = LiveTopologyError::of(LiveTopologyError::Kind::payload_too_large);
  large.received = MessageType::StateSnapshot;
  large.bytes = 2100;
  large.maximum = 2048;
  EXPECT_EQ(large.text(), "state.snapshot payload is 2100 bytes; negotiated logical maximum is 2048");
  auto order = LiveTopologyError::of(LiveTopologyError::Kind::recovery_order);
  order.expected = MessageType::SessionSetup;
  order.received = MessageType::StateDelta;
  EXPECT_EQ(order.text(), "state recovery expected session.setup, received state.delta");
  // This kind has a fixed text, so no field has to be set before rendering it.
  EXPECT_EQ(LiveTopologyError::of(LiveTopologyError::Kind::delta_before_recovery_baseline).text(),
            "state delta is forbidden until the complete recovery baseline is sent");
}

}  // namespace
}  // namespace brindlex::daemon
