#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "brindlex/remote_relay/guest_reply.hpp"
#include "brindlex/remote_relay/native_event.hpp"
#include "brindlex/remote_relay/records.hpp"
#include "brindlex/remote_relay/service_grant.hpp"
#include "test_values.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace test_values;
namespace gr = guest_reply;

const base::Uuid kSource = uuid("a8098c1a-f86e-11da-bd1a-00112444be1e");
const std::string kPeerText = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string kNilText = "00000000-0000-0000-0000-000000000000";

ParameterState state(double value, std::string label = "Cutoff") {
  return *ParameterState::make(kSource, kOther, kRequest, kRequest, std::move(label), value, true);
}

std::string text_of(const GuestReply& reply) {
  std::string out;
  EXPECT_TRUE(guest_reply_encode(reply, out).has_value());
  return out;
}

std::string sent(const GuestReply& reply, const base::Uuid& serial = {}) {
  auto text = from_publisher_encode(from_publisher::Reply{kRequest, serial, reply});
  return text ? *text : "refused: " + text.error().text();
}

TEST(GuestReplyWriting, ExactBytes) {
  EXPECT_EQ(*from_publisher_encode(from_publisher::Pong{}), R"({"type":"pong"})");
  EXPECT_EQ(*from_publisher_encode(from_publisher::DropPeer{kRequest}),
            R"({"type":"drop_peer","peer":")" + kPeerText + R"("})");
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
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(sent(reply), "refused: relay request rejected");
  }
  EXPECT_TRUE(guest_reply_has_json_form(gr::AudioWindowDescription{}));
}

TEST(FromPublisherGate, ExactlyTheBoundIsSentOneByteMoreIsNot) {
  const std::string empty = sent(gr::InputUnavailable{""});
  const std::size_t room = kMaxRelayMessageBytes - empty.size();
  const std::string at_bound = sent(gr::InputUnavailable{std::string(room, 'r')});
  EXPECT_EQ(at_bound.size(), kMaxRelayMessageBytes);
  EXPECT_EQ(sent(gr::InputUnavailable{std::string(room + 1, 'r')}), "refused: relay request rejected");
  // Reading: only a text of at most the bound is read at all.
  EXPECT_TRUE(from_publisher_decode(MessageKind::text, at_bound).has_value());
  EXPECT_FALSE(from_publisher_decode(MessageKind::binary, at_bound).has_value());
  const std::string pong = R"({"type":"pong"})";
  EXPECT_TRUE(from_publisher_decode(MessageKind::text, pong + std::string(kMaxRelayMessageBytes - pong.size(), ' ')));
  auto over = from_publisher_decode(MessageKind::text, pong + std::string(kMaxRelayMessageBytes - pong.size() + 1, ' '));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "relay request rejected");
}

TEST(FromPublisherGate, TheLargestValidReplyOfEachKindFits) {
  const std::string escaped_512(512, '"');  // each byte is written as two
  std::vector<ParameterState> states;
  for (int i = 0; i < 16; ++i) states.push_back(state(0.5, escaped_512));
  std::vector<ObservedParameter> observed(128, *ObservedParameter::make(kRequest, 0.123456789012345, true));
  plugin_bridge::MidiPattern full{std::string(plugin_bridge::kMidiPatternSchemaV2), 240, 128, {}, {}, std::nullopt};
  for (int i = 0; i < 128; ++i) {
    full.notes.push_back(plugin_bridge::PatternNote{static_cast<std::uint8_t>(i), 127.875, 0.125, 127,
                                                    static_cast<std::uint8_t>(1 + i % 16)});
  }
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
    EXPECT_EQ(std::get<from_publisher::Reply>(*back).reply, reply);
  }
}

TEST(MediaUplink, ReadsBackOnlyReplies) {
  const std::string reply = sent(gr::Ok{}, kOther);
  auto read = media_uplink_read_back(MessageKind::text, reply);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->serial, kOther);
  EXPECT_EQ(read->reply, GuestReply(gr::Ok{}));
  EXPECT_FALSE(media_uplink_read_back(MessageKind::text, R"({"type":"pong"})").has_value());
  EXPECT_FALSE(media_uplink_read_back(MessageKind::text, R"({"type":"drop_peer","peer":")" + kPeerText + R"("})"));
  EXPECT_FALSE(media_uplink_read_back(MessageKind::binary, reply).has_value());
  EXPECT_FALSE(media_uplink_read_back(MessageKind::text, reply.substr(1)).has_value());
}

TEST(ParameterRecords, ANonFiniteValueCannotBeMade) {
  for (const double value : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(ParameterState::make(kSource, kOther, kRequest, kRequest, "x", value, true).has_value());
    EXPECT_FALSE(ObservedParameter::make(kRequest, value, false).has_value());
  }
  auto unchecked = ParameterState::make(base::Uuid{}, base::Uuid{}, base::Uuid{}, base::Uuid{}, "", -3.5, false);
  ASSERT_TRUE(unchecked.has_value());  // nothing else is checked here
  EXPECT_EQ(unchecked->value(), -3.5);
  // Nor can reading give one: a number beyond a double's range is refused.
  EXPECT_FALSE(json::from_nested_json<ObservedParameter>(R"([")" + kPeerText + R"(",-1e309,true])", json::kRelayRules));
}

TEST(NativeEventAcceptable, TheMediaRelaysBounds) {
  using namespace native_event;
  struct Case {
    const char* name;
    NativeEvent event;
    bool acceptable;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"pointer", Pointer{PointerPhase::down, 0.5, 0.5, 0}, true},
      {"pointer at the corners", Pointer{PointerPhase::up, 1.0, 0.0, 2}, true},
      {"pointer button 3", Pointer{PointerPhase::down, 0.5, 0.5, 3}, false},
      {"pointer x 1.0000001", Pointer{PointerPhase::move, 1.0000001, 0.5, 0}, false},
      {"pointer y -0.1", Pointer{PointerPhase::move, 0.5, -0.1, 0}, false},
      {"pointer x NaN", Pointer{PointerPhase::move, nan, 0.5, 0}, false},
      {"wheel 1200", Wheel{0.5, 0.5, 1200}, true},
      {"wheel -1200", Wheel{0.5, 0.5, -1200}, true},
      {"wheel 1201", Wheel{0.5, 0.5, 1201}, false},
      {"wheel -1201", Wheel{0.5, 0.5, -1201}, false},
      {"wheel y 2", Wheel{0.5, 2.0, 0}, false},
      {"key 46", Key{46, true}, true},
      {"key 8", Key{8, false}, true},
      {"key 33", Key{33, true}, true},
      {"key 40", Key{40, true}, true},
      {"key 41", Key{41, true}, false},
      {"key 65", Key{65, true}, false},
      {"text empty", Text{""}, false},
      {"text of 256 bytes", Text{std::string(256, 'a')}, true},
      {"text of 257 bytes", Text{std::string(257, 'a')}, false},
      {"text with a tab", Text{"a\tb"}, false},
      {"text with 133", Text{"a\xc2\x85"}, false},
      {"text with 160", Text{"a\xc2\xa0"}, true},
      {"cancel", Cancel{}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(native_event_acceptable(c.event), c.acceptable) << c.name;
}

ServiceGrant grant(std::uint16_t permissions = 3, std::uint64_t lifetime_ms = 1000) {
  return ServiceGrant{kRequest, kOther, kSource, kOther, kRequest, permissions, lifetime_ms};
}
const PublishedService kPublished{kRequest, kSource, kOther, kRequest};

TEST(ServiceGrantTests, PermissionsLifetimesAndTheJoin) {
  struct Case {
    std::uint16_t permissions;
    bool valid;
  };
  const Case permissions[] = {
      {0, false},    {1, true},     {2, false},    {3, true},      {4, true},      {8, false},   {12, true},
      {32, false},   {48, true},    {256, true},   {512, false},   {768, true},    {1024, false}, {1280, true},
      {1792, true},  {2048, true},  {4095, true},  {4096, false},  {4097, false},  {65535, false},
  };
  for (const auto& c : permissions) {
    EXPECT_EQ(service_grant_permissions_valid(c.permissions), c.valid) << c.permissions;
    EXPECT_EQ(service_grant_join_test(grant(c.permissions), kPublished), c.valid) << c.permissions;
  }
  for (const auto& [lifetime, valid] : {std::pair{0u, false}, {1u, true}, {2000u, true}, {2001u, false}}) {
    EXPECT_EQ(service_grant_lifetime_valid(lifetime), valid) << lifetime;
    EXPECT_EQ(service_grant_join_test(grant(3, lifetime), kPublished), valid) << lifetime;
  }
  struct JoinCase {
    const char* name;
    ServiceGrant grant;
    PublishedService published;
  };
  auto nil_member = grant();
  nil_member.member = base::Uuid{};
  auto other_runtime = grant();
  other_runtime.runtime = kSource;
  auto nil_session = grant();
  nil_session.session = base::Uuid{};
  const JoinCase refused[] = {
      {"nil member", nil_member, kPublished},
      {"another runtime", other_runtime, kPublished},
      {"another session", grant(), PublishedService{kOther, kSource, kOther, kRequest}},
      {"a nil session on both sides", nil_session, PublishedService{base::Uuid{}, kSource, kOther, kRequest}},
  };
  for (const auto& c : refused) EXPECT_FALSE(service_grant_join_test(c.grant, c.published)) << c.name;
}

TEST(ServiceGrantTests, ARenewalMayChangeOnlyTheLifetime) {
  const ServiceGrant joined = grant(3, 1000);
  EXPECT_TRUE(service_grant_renewal_test(joined, grant(3, 2000), kPublished));
  EXPECT_TRUE(service_grant_renewal_test(joined, grant(3, 1), kPublished));
  EXPECT_FALSE(service_grant_renewal_test(joined, grant(3, 2001), kPublished));
  EXPECT_FALSE(service_grant_renewal_test(joined, grant(1, 1000), kPublished));
  auto other_member = grant(3, 1000);
  other_member.member = kSource;
  EXPECT_FALSE(service_grant_renewal_test(joined, other_member, kPublished));
  // A renewal that still matches the joined grant but no longer what is published.
  EXPECT_FALSE(service_grant_renewal_test(joined, joined, PublishedService{kRequest, kSource, kOther, kOther}));
  EXPECT_TRUE(service_grants_share_lease(joined, grant(3, 5)));
  EXPECT_FALSE(service_grants_share_lease(joined, grant(7, 1000)));
}

TEST(ServiceGrantTests, TheReaderChecksOnlyForm) {
  const std::string nil_text = kNilText;
  auto nil_member = service_grant_decode(R"({"session":")" + nil_text + R"(","member":")" + nil_text +
                                         R"(","source":")" + kPeerText + R"(","instance":")" + kPeerText +
                                         R"(","runtime":")" + kPeerText + R"(","permissions":4096,"lifetime_ms":0})");
  ASSERT_TRUE(nil_member.has_value());
  EXPECT_EQ(nil_member->permissions, 4096);
  EXPECT_FALSE(service_grant_join_test(*nil_member, PublishedService{base::Uuid{}, kRequest, kRequest, kRequest}));
  for (const char* identity : {"source", "instance", "runtime"}) {
    std::string text = R"({"session":")" + kPeerText + R"(","member":")" + kPeerText + R"(","source":")" + kPeerText +
                       R"(","instance":")" + kPeerText + R"(","runtime":")" + kPeerText +
                       R"(","permissions":1,"lifetime_ms":1})";
    const std::string key = std::string("\"") + identity + "\":\"";
    text.replace(text.find(key) + key.size(), 36, nil_text);
    EXPECT_FALSE(service_grant_decode(text).has_value()) << identity;
  }
}

}  // namespace
}  // namespace brindlex::remote_relay
