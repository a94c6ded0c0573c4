/*
 * Pins down, byte for byte, the JSON that replies and publisher messages are written as, and
 * checks which of them are refused. The helpers build a value and turn it into text; the one that
 * adds the publisher envelope folds a refusal into that text, so one string comparison covers both
 * outcomes. The tests go from single replies to the size bound on a whole message, then to large
 * replies that are written, read back and compared, and end with the media uplink, which takes
 * replies and refuses the other messages tried.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "brindlex/remote_relay/guest_reply.hpp"
#include "brindlex/remote_relay/records.hpp"
#include "test_values.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace test_values;
namespace gr = guest_reply;

// Differs from kRequest and kOther, so a source id written in the place of another id shows up in
// the exact texts.
const base::Uuid kSource = uuid("a8098c1a-f86e-11da-bd1a-00112444be1e");
// The text of kRequest. Expected strings are built from this literal, so they don't depend on how
// the library writes an id.
const std::string kPeerText = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
// What a default base::Uuid is written as; sent() passes one when a test gives no serial.
const std::string kNilText = "00000000-0000-0000-0000-000000000000";

// kRequest stands for both the runtime and the parameter. The result of make is dereferenced
// unchecked, so label and value must be ones it accepts.
ParameterState state(double value, std::string label = "Cutoff") {
  return *ParameterState::make(kSource, kOther, kRequest, kRequest, std::move(label), value, true);
}

// Writes the reply alone, without the envelope that sent() adds. The check is non-fatal: after a
// failed write the test goes on with whatever out then holds.
std::string text_of(const GuestReply& reply) {
  std::string out;
  EXPECT_TRUE(guest_reply_encode(reply, out).has_value());
  return out;
}

// Addresses the reply to kRequest and goes through the publisher's encoder, so its size bound
// applies here and a refusal comes back as "refused: " and the error's text.
std::string sent(const GuestReply& reply, const base::Uuid& serial = {}) {
  auto text = from_publisher_encode(from_publisher::Reply{kRequest, serial, reply});
  return text ? *text : "refused: " + text.error().text();
}

TEST(GuestReplyWriting, ExactBytes) {
  EXPECT_EQ(*from_publisher_encode(from_publisher::Pong{}), R"({"type":"pong"})");
  EXPECT_EQ(*from_publisher_encode(from_publisher::DropPeer{kRequest}),
            R"({"type":"drop_peer","peer":")" + kPeerText + R"("})");
  // The absent optional leaves its key out of this reply, while external_url of the audio
  // description below is written as null. A reader in another language has to handle both.
  EXPECT_EQ(text_of(gr::MidiPatternState{kRequest, MidiPlaybackState::stopped, std::nullopt}),
            R"({"type":"midi_pattern_state","playback":")" + kPeerText + R"(","state":"stopped"})");
  EXPECT_EQ(text_of(gr::AudioDescription{false, "pcm_s16le", 48000, 2, 0, std::nullopt}),
            R"({"type":"audio_description","available":false,"codec":"pcm_s16le","sample_rate":48000,"channels":2,)"
            R"("after":0,"external_url":null})");
  EXPECT_EQ(sent(gr::Ok{}), R"({"type":"reply","peer":")" + kPeerText + R"(","serial":")" + kNilText +
                                R"(","reply":{"type":"ok"}})");
  // The number layout: minus zero keeps its sign and point, an integral value its point, a small one
  // its exponent.
  const std::string head = R"({"type":"parameter_state","state":{"source":"a8098c1a-f86e-11da-bd1a-00112444be1e",)"
                           R"("instance":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","runtime":")" +
                           kPeerText + R"(","parameter":")" + kPeerText + R"(","label":"Cutoff","value":)";
  EXPECT_EQ(text_of(gr::ParameterState{state(-0.0)}), head + R"(-0.0,"writable":true}})");
  EXPECT_EQ(text_of(gr::ParameterState{state(1.0)}), head + R"(1.0,"writable":true}})");
  EXPECT_EQ(text_of(gr::ParameterState{state(1e-6)}), head + R"(1e-6,"writable":true}})");
  // Appended to what the buffer holds.
  std::string out = "[";
  ASSERT_TRUE(guest_reply_encode(gr::Denied{}, out).has_value());
  EXPECT_EQ(out, R"([{"type":"denied"})");
}

// Asked directly, the encoder names the variant it can't write; through the publisher envelope the
// same reply gives only the general refusal text.
TEST(GuestReplyWriting, BinaryOnlyRepliesHaveNoJsonForm) {
  const std::pair<GuestReply, std::string> cases[] = {
      {gr::AudioWindow{}, "the enum variant GuestReply::AudioWindow cannot be serialized"},
      {gr::Frame{}, "the enum variant GuestReply::Frame cannot be serialized"},
      {gr::Update{}, "the enum variant GuestReply::Update cannot be serialized"},
      {gr::Audio{}, "the enum variant GuestReply::Audio cannot be serialized"},
  };
  for (const auto& [reply, expected] : cases) {
    EXPECT_FALSE(guest_reply_has_json_form(reply));
    std::string out = "kept";
    auto written = guest_reply_encode(reply, out);
    ASSERT_FALSE(written.has_value()) << expected;
    EXPECT_EQ(written.error().text(), expected);
    // The encoder appends to a buffer that may already hold other text, so a refused write has to
    // leave that text as it was.
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(sent(reply), "refused: relay request rejected");
  }
  EXPECT_TRUE(guest_reply_has_json_form(gr::AudioWindowDescription{}));
}

TEST(FromPublisherGate, ExactlyTheBoundIsSentOneByteMoreIsNot) {
  // The length of the message with an empty reason. An 'r' is written as one byte, so a reason as
  // long as the remaining room brings the whole message exactly to the bound.
  const std::string empty = sent(gr::InputUnavailable{""});
  const std::size_t room = kMaxRelayMessageBytes - empty.size();
  const std::string at_bound = sent(gr::InputUnavailable{std::string(room, 'r')});
  EXPECT_EQ(at_bound.size(), kMaxRelayMessageBytes);
  EXPECT_EQ(sent(gr::InputUnavailable{std::string(room + 1, 'r')}), "refused: relay request rejected");
  // Reading: only a text of at most the bound is read at all.
  EXPECT_TRUE(from_publisher_decode(MessageKind::text, at_bound).has_value());
  // The same bytes that were just accepted as text: the message kind alone decides here.
  EXPECT_FALSE(from_publisher_decode(MessageKind::binary, at_bound).has_value());
  const std::string pong = R"({"type":"pong"})";
  // Spaces after the value are valid JSON but still count. The pong takes 15 bytes, so the bound
  // minus 15 spaces just fits, and one space more is refused although the message itself is tiny.
  EXPECT_TRUE(from_publisher_decode(MessageKind::text, pong + std::string(kMaxRelayMessageBytes - pong.size(), ' ')));
  auto over = from_publisher_decode(MessageKind::text, pong + std::string(kMaxRelayMessageBytes - pong.size() + 1, ' '));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "relay request rejected");
}

// Guards the limits against each other: a reply whose fields are all allowed must not run into the
// bound on the whole message once escaping has lengthened it.
TEST(FromPublisherGate, TheLargestValidReplyOfEachKindFits) {
  const std::string escaped_512(512, '"');  // each byte is written as two
  std::vector<ParameterState> states;
  // Once escaped, the sixteen labels alone take 16 * 1024 = 16384 bytes.
  for (int i = 0; i < 16; ++i) states.push_back(state(0.5, escaped_512));
  std::vector<ObservedParameter> observed(128, *ObservedParameter::make(kRequest, 0.123456789012345, true));
  plugin_bridge::MidiPattern full{std::string(plugin_bridge::kMidiPatternSchemaV2), 240, 128, {}, {}, std::nullopt};
  // The first field runs from 0 to 127 and the last one cycles through 1 to 16: i = 15 gives 16, i
  // = 16 gives 1 again.
  for (int i = 0; i < 128; ++i) {
    full.notes.push_back(plugin_bridge::PatternNote{static_cast<std::uint8_t>(i), 127.875, 0.125, 127,
                                                    static_cast<std::uint8_t>(1 + i % 16)});
  }
  // 9007199254740991 is 2^53 - 1, the largest integer JavaScript counts as safe. The 160
  // backslashes double in length when escaped.
  const MidiBankEntry entry{kEntryId, std::string(160, '\\'), 9007199254740991, 240, 128};
  std::vector<NoteLabel> labels(32, NoteLabel{127, 16, std::string(160, '"'), std::string(160, '"')});
  const GuestReply cases[] = {
      gr::SourceValues{kRequest, 4294967295, states},
      gr::SourceUpdate{kRequest, true, observed},
      gr::MidiBankState{kRequest, bank_reply::Loaded{entry, full}},
      gr::MidiBankState{kRequest, bank_reply::Page{std::string(160, '"'), std::vector<MidiBankEntry>(12, entry), 1200012,
                                                   4294967294, 4294967295, kRevision}},
      gr::MidiBankState{kRequest,
                        bank_reply::NoteContext{kRevision, labels, RecentNotes{std::vector<std::uint8_t>(8, 127),
                                                                               4294967295, 60000, true, 127, 16, 127}}},
      gr::SourceCatalogue{CataloguePage{kRequest, kOther, kSource, kRequest, std::string(256, '"'), 4096, 4080,
                                        std::nullopt, std::string(16384, 'f')}},
      gr::Identity{EditorIdentity{std::string(512, '"'), kRequest, kOther, kSource, 4294967295, true}, true},
  };
  for (const auto& reply : cases) {
    auto text = from_publisher_encode(from_publisher::Reply{kRequest, kOther, reply});
    ASSERT_TRUE(text.has_value()) << reply.index();
    EXPECT_GT(text->size(), 1000u) << reply.index();  // the case is as large as it claims
    auto back = from_publisher_decode(MessageKind::text, *text);
    ASSERT_TRUE(back.has_value()) << reply.index();
    // Comparing whole values, not only sizes, shows that escaped text, large integers and absent
    // optionals survive the trip.
    EXPECT_EQ(std::get<from_publisher::Reply>(*back).reply, reply);
  }
}

TEST(MediaUplink, ReadsBackOnlyReplies) {
  const std::string reply = sent(gr::Ok{}, kOther);
  auto read = media_uplink_read_back(MessageKind::text, reply);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->serial, kOther);
  EXPECT_EQ(read->reply, GuestReply(gr::Ok{}));
  // The general decoder accepts a pong, so the refusal here is about its not being a reply.
  EXPECT_FALSE(media_uplink_read_back(MessageKind::text, R"({"type":"pong"})").has_value());
  EXPECT_FALSE(media_uplink_read_back(MessageKind::text, R"({"type":"drop_peer","peer":")" + kPeerText + R"("})"));
  EXPECT_FALSE(media_uplink_read_back(MessageKind::binary, reply).has_value());
  // Without its opening brace the text is no longer JSON.
  EXPECT_FALSE(media_uplink_read_back(MessageKind::text, reply.substr(1)).has_value());
}

}  // namespace
}  // namespace brindlex::remote_relay
