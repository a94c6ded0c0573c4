/*
 * Tests how incoming messages are read and what a guest is told when its request meets a busy
 * relay. Local input takes two steps: a gatherer joins the fed chunks into lines and holds the
 * byte cap, then a decoder reads one whole line, ending included, with a tighter size rule for
 * some message types. Messages to the publisher are decoded in one call, whose last argument
 * decides what an unreadable guest request costs. The busy reply is worked out from the request
 * with no other state.
 */
#include <gtest/gtest.h>

#include <string>

#include "brindlex/remote_relay/guest_request.hpp"
#include "brindlex/remote_relay/local.hpp"
#include "brindlex/remote_relay/to_publisher.hpp"
#include "test_values.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace test_values;
namespace rq = guest_request;

const std::string kPeer = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// The text of a line of exactly `size` bytes with its CRLF ending: the message, then spaces.
std::string padded_line(const std::string& message, std::size_t size) {
  // The size must be at least the message plus 2, or the unsigned subtraction wraps to a huge
  // count. For the 23-byte source_alive message and 32,768 bytes it adds 32,743 spaces, which JSON
  // allows after a value.
  return message + std::string(size - message.size() - 2, ' ') + "\r\n";
}

TEST(LocalLine, SizeRulesAtTheirBounds) {
  const std::string alive = R"({"type":"source_alive"})";
  // This message is written as an array with its tag first, where the others here are objects; the
  // decoder reads both forms.
  const std::string start = R"(["start","wss://relay.example/p",")" + std::string(64, 'a') + R"(",[")" + kPeer +
                            R"(",")" + kPeer + R"(",")" + kPeer + R"(",")" + kPeer + R"(","Gain",0.5,true]])";
  const std::string catalogue = R"({"type":"catalogue","catalogue":{"label":"L","chunks":["0a00"]},"revision":"r"})";
  struct Case {
    const char* name;
    std::string line;
    bool reads;
    LocalLineRefusal refusal = LocalLineRefusal::unreadable;
  };
  // Sizes count the CRLF. At 32,769 bytes a source_alive is too long while a start or a catalogue
  // still reads, so the small limit depends on the message type. The 4,300,000 limit holds even
  // for a catalogue and has its own refusal. In the object form the tag must be the first member.
  const Case cases[] = {
      {"source_alive of 32,768 bytes", padded_line(alive, 32768), true},
      {"source_alive of 32,769 bytes", padded_line(alive, 32769), false, LocalLineRefusal::too_long_here},
      {"start of 32,769 bytes", padded_line(start, 32769), true},
      {"catalogue of 32,769 bytes", padded_line(catalogue, 32769), true},
      {"catalogue of 4,300,000 bytes", padded_line(catalogue, 4300000), true},
      {"catalogue of 4,300,001 bytes", padded_line(catalogue, 4300001), false, LocalLineRefusal::over_limit},
      {"a line feed alone", "\n", false},
      {"two messages", alive + alive + "\n", false},
      {"stop with a member before its tag", "{\"x\":null,\"type\":\"stop\"}\n", false},
      {"stop and CRLF", "{\"type\":\"stop\"}\r\n", true},
  };
  for (const auto& c : cases) {
    auto read = local_line_decode(c.line);
    EXPECT_EQ(read.has_value(), c.reads) << c.name;
    // An error exists only when the read failed, so it is not touched after a success that a
    // failing expectation has already reported.
    if (!read && !c.reads) {
      EXPECT_EQ(read.error(), c.refusal) << c.name;
    }
  }
}

// The result has two layers: the outer one fails when the cap is broken, and the inner one is
// empty while no line is complete. Both must be checked before the double dereference. Lines come
// out with their endings, and the start of the next line is kept for a later feed.
TEST(LocalLine, TheGathererHoldsTheCapWhileALineIsOpen) {
  LocalLineGatherer gatherer;
  gatherer.feed("{\"type\":\"stop\"}\r\n{\"type\":");
  auto first = gatherer.next_line();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, "{\"type\":\"stop\"}\r\n");
  auto none = gatherer.next_line();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  gatherer.feed("\"source_alive\"}\n");
  auto second = gatherer.next_line();
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_TRUE(local_line_decode(**second).has_value());

  LocalLineGatherer at_cap;
  at_cap.feed(std::string(kMaxLocalLineBytes - 1, ' '));
  EXPECT_TRUE(at_cap.next_line().has_value());  // still open: one more byte may be its line feed
  at_cap.feed("\n");
  auto whole = at_cap.next_line();
  ASSERT_TRUE(whole.has_value() && whole->has_value());
  EXPECT_EQ((*whole)->size(), kMaxLocalLineBytes);

  // With the cap already filled and no line feed among the bytes, the shortest possible line is
  // one byte over, so it is refused without waiting for its end.
  LocalLineGatherer over;
  over.feed(std::string(kMaxLocalLineBytes, ' '));
  auto refused = over.next_line();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), LocalLineRefusal::over_limit);
}

TEST(GuestBusyReply, FromTheRequestAlone) {
  const MidiCommand play{kRequest, 1, MidiPlaybackAction::play, pattern(), std::nullopt};
  MidiCommand stop = play;
  stop.action = MidiPlaybackAction::stop;
  MidiCommand status = play;
  status.action = MidiPlaybackAction::status;
  MidiCommand keepalive = play;
  keepalive.action = MidiPlaybackAction::keepalive;
  const auto bank = [](MidiBankCommand command) { return GuestRequest(rq::MidiBank{kOther, std::move(command)}); };
  const GuestReply control_busy = guest_reply::InputUnavailable{"control_busy"};
  // The id echoed here and in the playback reply is the command's own kRequest, not the kOther
  // wrapped around it in the request.
  const GuestReply bank_unavailable = guest_reply::MidiBankState{kRequest, bank_reply::Unavailable{}};
  const GuestReply playback_busy = guest_reply::MidiPatternState{kRequest, MidiPlaybackState::busy, std::nullopt};
  struct Case {
    const char* name;
    GuestRequest request;
    std::optional<GuestReply> reply;
  };
  // An empty reply means that busy has no answer of its own for that request. The type alone does
  // not settle it: play and keepalive are answered but stop and status are not, and a bank record
  // command is answered for "start" but not for "cancel" or "status".
  const Case cases[] = {
      {"set_source_parameter", rq::SetSourceParameter{}, control_busy},
      {"set_parameter", rq::SetParameter{}, control_busy},
      {"acquire", rq::Acquire{}, control_busy},
      {"input", rq::Input{}, control_busy},
      {"native_input", rq::NativeInput{}, control_busy},
      {"release", rq::Release{}, std::nullopt},
      {"play", rq::MidiPattern{kOther, play}, playback_busy},
      {"keepalive", rq::MidiPattern{kOther, keepalive}, playback_busy},
      {"stop", rq::MidiPattern{kOther, stop}, std::nullopt},
      {"status", rq::MidiPattern{kOther, status}, std::nullopt},
      {"bank save", bank(bank_command::Save{kRequest, "T", pattern()}), bank_unavailable},
      {"bank rename", bank(bank_command::Rename{kRequest, kEntryId, "A", "B"}), bank_unavailable},
      {"bank record start", bank(bank_command::Record{kRequest, kOther, "start"}), bank_unavailable},
      {"bank record cancel", bank(bank_command::Record{kRequest, kOther, "cancel"}), std::nullopt},
      {"bank record status", bank(bank_command::Record{kRequest, kOther, "status"}), std::nullopt},
      {"bank list", bank(bank_command::List{kRequest, "", 0}), std::nullopt},
      {"bank probe", bank(bank_command::Probe{kRequest, kRevision, {60}, 1, 100}), std::nullopt},
      {"heartbeat", rq::Heartbeat{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(guest_busy_reply(c.request), c.reply) << c.name;
}

TEST(ToPublisherRead, OneUnreadableGuestRequestCostsTheMessageOrOnlyItsPeer) {
  // The envelope is sound and only the extra member "x" spoils the request, so both ids can still
  // be reported when just the peer is dropped. Without the last argument the whole message is
  // refused.
  const std::string bad = R"({"type":"request","peer":")" + kPeer +
                          R"(","serial":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","request":{"type":"heartbeat","x":1}})";
  EXPECT_FALSE(to_publisher_decode(MessageKind::text, bad).has_value());
  EXPECT_FALSE(to_publisher_decode(MessageKind::text, bad, UnreadableGuestRequest::refuse_message).has_value());
  auto dropped = to_publisher_decode(MessageKind::text, bad, UnreadableGuestRequest::drop_peer);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(std::get<UnreadableRequest>(*dropped), (UnreadableRequest{kRequest, kOther}));
  // An unreadable envelope, or a readable request beside an unreadable grant, still costs the message.
  const std::string bad_envelope = R"({"type":"request","peer":"x","serial":")" + kPeer + R"(","request":{"type":1}})";
  EXPECT_FALSE(to_publisher_decode(MessageKind::text, bad_envelope, UnreadableGuestRequest::drop_peer).has_value());
  const std::string bad_grant = R"({"type":"request","peer":")" + kPeer + R"(","serial":")" + kPeer +
                                R"(","request":{"type":"heartbeat"},"grant":7})";
  EXPECT_FALSE(to_publisher_decode(MessageKind::text, bad_grant, UnreadableGuestRequest::drop_peer).has_value());
  // The request's tag may be a number as well as a name; 23 reads as a heartbeat.
  const std::string good = R"({"type":"request","peer":")" + kPeer + R"(","serial":")" + kPeer +
                           R"(","request":{"type":23}})";
  auto read = to_publisher_decode(MessageKind::text, good, UnreadableGuestRequest::drop_peer);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(std::holds_alternative<guest_request::Heartbeat>(std::get<to_publisher::Request>(std::get<ToPublisher>(*read)).request));
  // The gate: binary, or longer than the bound.
  EXPECT_FALSE(to_publisher_decode(MessageKind::binary, R"({"type":"ping"})").has_value());
  const std::string ping = R"({"type":"ping"})";
  EXPECT_TRUE(to_publisher_decode(MessageKind::text, ping + std::string(kMaxRelayMessageBytes - ping.size(), ' ')));
  EXPECT_FALSE(to_publisher_decode(MessageKind::text, ping + std::string(kMaxRelayMessageBytes - ping.size() + 1, ' ')));
}

}  // namespace
}  // namespace brindlex::remote_relay
