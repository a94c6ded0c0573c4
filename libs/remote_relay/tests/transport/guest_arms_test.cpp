// The dispatcher's parameter, editor and audio arms and the pushes of values, audio and frames, on a
// publisher connected to the npm "ws" relay, with a scripted local side (catalogue, fresh values, a
// controller that answers or stays silent) and scripted native media. Requests are handed to the
// dispatcher as the poll hands them; what the pushes send is read back from the relay.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include "../catalogue_fixture.hpp"
#include "brindlex/base/hex.hpp"
#include "brindlex/remote_relay/editor_frame_encoder.hpp"
#include "brindlex/remote_relay/guest_dispatch.hpp"
#include "brindlex/remote_relay/relay_publisher.hpp"
#include "brindlex/remote_relay/relay_transport.hpp"
#include "relay_peers_fixture.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace relay_peers;
namespace sa = session_access;
namespace fixture = catalogue_fixture;

const base::Uuid kRelaySession = *base::Uuid::parse("6ba7b810-9dad-41d1-80b4-00c04fd430c8", base::UuidForms::canonical);
const sa::SourceIdentity kIdentity{fixture::kIdentity.source, fixture::kIdentity.instance, fixture::kIdentity.runtime};

// Permission bits of a service grant.
constexpr std::uint16_t kRead = 1, kWrite = 2, kView = 16, kInput = 32, kListen = 64;

base::Uuid numbered(std::uint32_t number) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = 0x20;
  bytes[6] = 0x40;
  bytes[8] = 0x80;
  for (int index = 0; index < 4; ++index) bytes[12 + index] = static_cast<std::uint8_t>(number >> (24 - 8 * index));
  return *base::Uuid::from_bytes(bytes);
}
base::Uuid parameter(std::uint32_t number) { return fixture::id(0xde, number).uuid(); }

// Parameters 1..128 readable and writable, 129 readable only, 130 neither.
ParameterCatalogue make_catalogue() {
  auto list = fixture::descriptors(1, 128);
  list.push_back(fixture::descriptor(129, {true, false, false, false}));
  list.push_back(fixture::descriptor(130, {false, false, false, false}));
  return catalogue_build(fixture::kIdentity, "Catalogue", fixture::manifest(std::move(list))).value();
}

ParameterState state_of(const base::Uuid& id, double value, bool writable = true) {
  return ParameterState::make(kIdentity.source, kIdentity.instance, kIdentity.runtime, id, "Gain", value, writable)
      .value();
}

struct ScriptedMedia final : NativeMediaPort {
  std::vector<std::string> log;
  std::uint32_t generation_value = 8;
  std::uint64_t position = 77;
  [[nodiscard]] std::optional<EditorIdentity> identity() const override {
    return EditorIdentity{"Editor", kIdentity.source, kIdentity.instance, kIdentity.runtime, 4242, false};
  }
  void set_audio_enabled(bool on) override { log.push_back(on ? "audio on" : "audio off"); }
  void set_image_enabled(bool) override {}
  void cancel_input() override {}
  base::Result<void, net::NetError> forward_input(const NativeEvent&, std::uint32_t generation) override {
    log.push_back("input " + std::to_string(generation));
    return {};
  }
  [[nodiscard]] std::uint32_t generation() const override { return generation_value; }
  [[nodiscard]] std::uint64_t audio_position() const override { return position; }
  std::optional<PcmAudioRecord> audio_after(std::uint64_t cursor) override {
    log.push_back("after " + std::to_string(cursor));
    return block;
  }
  std::optional<FrameDelta> next_frame(std::uint32_t base, std::uint32_t width) override {
    log.push_back("frame " + std::to_string(base) + " " + std::to_string(width));
    return frame;
  }
  std::optional<PcmAudioRecord> block;
  std::optional<FrameDelta> frame;
};

// The controller's side: values it has observed, and whether it answers "read" and "set".
struct ScriptedSide final : PublicationPort {
  std::vector<std::string> log;
  bool available = true;
  bool silent = false;
  std::optional<ParameterCatalogue> held;
  std::optional<ParameterState> published;
  std::map<base::Uuid, ParameterState> fresh;
  ScriptedMedia* media = nullptr;

  [[nodiscard]] bool source_available() const override { return available; }
  [[nodiscard]] bool catalogue_matches(const sa::SourceIdentity& identity) const override {
    return held && identity == kIdentity;
  }
  void send_cancel() override { log.emplace_back("cancel"); }
  void drop_midi_peers(std::span<const base::Uuid>) override {}
  void cancel_midi_bank_requests(std::span<const MidiController>) override {}
  base::Result<MidiPlaybackState, net::NetError> forward_midi_pattern(const base::Uuid&, const MidiCommand&) override {
    log.emplace_back("midi_pattern");
    return MidiPlaybackState::playing;
  }
  std::optional<plugin_bridge::PlaybackClock> midi_playback_clock(const base::Uuid&, const base::Uuid&) override {
    return clock;
  }
  base::Result<MidiBankReply, net::NetError> forward_midi_bank(const base::Uuid&, const MidiBankCommand&) override {
    log.emplace_back("midi_bank");
    return bank_answer;
  }
  void midi_bank_answered(const base::Uuid&, const base::Uuid&) override { log.emplace_back("answered"); }
  MidiBankReply bank_answer = bank_reply::Pending{};
  std::optional<plugin_bridge::PlaybackClock> clock;
  [[nodiscard]] const ParameterCatalogue* catalogue() const override { return held ? &*held : nullptr; }
  [[nodiscard]] std::optional<ParameterState> live_state() const override { return published; }
  [[nodiscard]] std::optional<ParameterState> live_source(const base::Uuid& id) const override {
    if (const auto found = fresh.find(id); available && found != fresh.end()) return found->second;
    return std::nullopt;
  }
  base::Result<void, net::NetError> read_values(std::span<const base::Uuid> ids) override {
    log.push_back("read " + std::to_string(ids.size()));
    if (silent) return std::unexpected(net::NetError::with_detail(net::IoErrorKind::timed_out, "", "source_reply_timeout"));
    return {};
  }
  base::Result<void, net::NetError> set_value(const base::Uuid& id, double value) override {
    log.push_back("set " + std::to_string(id == parameter(1) ? 1 : 0) + " " + std::to_string(value));
    if (silent) return std::unexpected(net::NetError::with_detail(net::IoErrorKind::timed_out, "", "source_reply_timeout"));
    return {};
  }
  base::Result<void, net::NetError> set_interest(std::span<const base::Uuid> ids) override {
    interest.emplace_back(ids.begin(), ids.end());
    return {};
  }
  NativeMediaPort* native_media() override { return media; }
  std::vector<std::vector<base::Uuid>> interest;
};

// The reply as the guest reads it: its type, and the reason of input_unavailable.
std::string kind_of(const GuestReply& reply) {
  if (const auto* unavailable = std::get_if<guest_reply::InputUnavailable>(&reply)) {
    return "input_unavailable " + unavailable->reason;
  }
  std::string text;
  if (!guest_reply_encode(reply, text)) return "binary";
  auto parsed = json::parse_value(text);
  return parsed ? NodeRelay::text_of(*parsed, "type") : "unreadable";
}

class GuestArms : public RelayPeers {
 protected:
  void open(const std::vector<std::string>& grants = {}, std::vector<std::string> options = {}) {
    for (const auto& grant : grants) options.insert(options.end(), {"--grant", grant + "=1"});
    relay_.emplace(true, options);
    ASSERT_TRUE(relay_->started());
    auto connection =
        connect_relay(relay_->url("/sessions/" + kRelaySession.to_string() + "/publisher"), "relay-secret", kIdentity);
    ASSERT_TRUE(connection) << connection.error().text();
    auto made = relay_publisher_new(std::move(*connection), PublisherClock::now());
    ASSERT_TRUE(made);
    publisher_.emplace(std::move(*made));
    side_.media = &media_;
    ASSERT_FALSE(relay_->next_of("text", 0).is_null());  // the token
    ASSERT_FALSE(relay_->next_of("text", 0).is_null());  // the pong of the greeting
  }

  // A service peer of its own member.
  RelayPeer& service(std::uint32_t number, std::uint16_t permissions, bool control = true,
                     std::uint64_t lifetime_ms = 2000) {
    const ServiceGrant grant{kRelaySession, numbered(5000 + number), kIdentity.source, kIdentity.instance,
                             kIdentity.runtime, permissions, lifetime_ms};
    EXPECT_TRUE(relay_service_join(*publisher_, numbered(number), grant, control)) << number;
    return publisher_->peers.at(numbered(number));
  }
  // A guest joined with a controller invitation (parameters and editor, read and write).
  RelayPeer& guest(std::uint32_t number) {
    auto& connection = publisher_->connection;
    auto issued = sa::session_create_invitation(connection.session, connection.owner_secret,
                                                sa::InvitationRole::controller, true, sa::Duration::from_seconds(300),
                                                sa::Duration::from_seconds(1800), relay_monotonic_now());
    EXPECT_TRUE(issued);
    EXPECT_EQ(ask(number, guest_request::Join{connection.session.id(), issued->token}), "joined");
    return publisher_->peers.at(numbered(number));
  }

  std::string ask(std::uint32_t peer, const GuestRequest& request) {
    auto served = dispatch_guest_request(*publisher_, numbered(peer), request, side_);
    return kind_of(served ? *served : guest_error_reply(served.error()));
  }
  GuestReply reply(std::uint32_t peer, const GuestRequest& request) {
    auto served = dispatch_guest_request(*publisher_, numbered(peer), request, side_);
    return served ? std::move(*served) : guest_error_reply(served.error());
  }

  const base::Uuid& revision() const { return side_.held->revision(); }
  guest_request::SetSourceParameter set_source(std::uint64_t sequence, double value, std::uint32_t number = 1) {
    return {revision(), sequence, kIdentity.runtime, parameter(number), value};
  }

  std::optional<NodeRelay> relay_;
  ScriptedMedia media_;
  ScriptedSide side_;
  std::optional<RelayPublisher> publisher_;
};

TEST_F(GuestArms, SubscribeValues) {
  open();
  side_.held = make_catalogue();
  service(1, kRead);
  service(2, kRead, false);
  std::vector<base::Uuid> ids;
  for (std::uint32_t number = 1; number <= 129; ++number) ids.push_back(parameter(number));
  const auto first = [&](std::size_t count) { return std::vector<base::Uuid>(ids.begin(), ids.begin() + count); };
  std::vector<base::Uuid> repeated = first(3);
  repeated.push_back(parameter(2));
  std::vector<base::Uuid> unreadable = first(2);
  unreadable.push_back(parameter(130));
  struct Case {
    const char* name;
    std::uint32_t peer;
    guest_request::SubscribeValues request;
    const char* reply;
  };
  for (const auto& c : std::vector<Case>{
           {"129 ids", 1, {revision(), ids}, "denied"},
           {"a repeated id", 1, {revision(), repeated}, "denied"},
           {"an unreadable id", 1, {revision(), unreadable}, "denied"},
           {"128 readable ids", 1, {revision(), first(128)}, "ok"},
           {"a stale revision, ids unchecked", 1, {numbered(9), {numbered(1), numbered(2)}}, "ok"},
           {"a peer without control", 2, {revision(), first(1)}, "denied"},
       }) {
    EXPECT_EQ(ask(c.peer, c.request), c.reply) << c.name;
  }
  EXPECT_EQ(publisher_->peers.at(numbered(1)).values->parameters, (std::vector<base::Uuid>{numbered(1), numbered(2)}))
      << "the last subscription replaced the first";
  EXPECT_EQ(ask(2, guest_request::UnsubscribeValues{}), "denied");
  EXPECT_EQ(ask(1, guest_request::UnsubscribeValues{}), "ok");
  EXPECT_FALSE(publisher_->peers.at(numbered(1)).values);
  side_.held.reset();
  EXPECT_EQ(ask(1, guest_request::SubscribeValues{numbered(9), first(1)}), "denied") << "no catalogue";
}

TEST_F(GuestArms, SubscriptionsTogetherHoldAtMost1024Ids) {
  open();
  side_.held = make_catalogue();
  // Eight members whose service lapses at once, each subscribed to 128 ids of its own. Their second
  // leaves time to join all eight on a loaded machine.
  for (std::uint32_t peer = 1; peer <= 8; ++peer) {
    service(peer, kRead, true, 1000);
    std::vector<base::Uuid> own;
    for (std::uint32_t index = 0; index < 128; ++index) own.push_back(numbered(peer * 1000 + index));
    ASSERT_EQ(ask(peer, guest_request::SubscribeValues{numbered(9), own}), "ok") << peer;
  }
  std::this_thread::sleep_for(1100ms);  // the members lapsed; their peers keep their subscriptions
  service(9, kRead);
  EXPECT_EQ(ask(9, guest_request::SubscribeValues{numbered(9), {numbered(424242)}}), "denied") << "1,025 ids";
  EXPECT_EQ(ask(9, guest_request::SubscribeValues{numbered(9), {numbered(1000)}}), "ok") << "already in the union";
}

TEST_F(GuestArms, CatalogueAndValues) {
  open();
  service(1, kRead | kWrite);
  service(2, kRead);
  EXPECT_EQ(ask(1, guest_request::SourceCatalogue{std::nullopt, 0}), "source_unavailable") << "no catalogue";
  side_.held = make_catalogue();
  const auto first_page = reply(1, guest_request::SourceCatalogue{std::nullopt, 0});
  ASSERT_TRUE(std::holds_alternative<guest_reply::SourceCatalogue>(first_page));
  const auto& page = std::get<guest_reply::SourceCatalogue>(first_page).page;
  EXPECT_EQ(page.cursor, 0u);
  EXPECT_EQ(page.next, 16u);
  EXPECT_EQ(page.revision, revision());
  EXPECT_EQ(ask(1, guest_request::SourceCatalogue{std::nullopt, 16}), "denied") << "only page 0 without a revision";
  EXPECT_EQ(ask(1, guest_request::SourceCatalogue{revision(), 16}), "source_catalogue");
  const auto changed = reply(1, guest_request::SourceCatalogue{numbered(9), 0});
  ASSERT_TRUE(std::holds_alternative<guest_reply::CatalogueChanged>(changed));
  EXPECT_EQ(std::get<guest_reply::CatalogueChanged>(changed).revision, revision());

  // Page 0: parameter 3 has no fresh value and is left out.
  side_.fresh = {{parameter(1), state_of(parameter(1), 0.25)}, {parameter(2), state_of(parameter(2), 0.5)}};
  for (const auto& [peer, writable] : std::vector<std::pair<std::uint32_t, bool>>{{1, true}, {2, false}}) {
    side_.log.clear();
    const auto values = reply(peer, guest_request::SourceValues{revision(), 0});
    ASSERT_TRUE(std::holds_alternative<guest_reply::SourceValues>(values)) << kind_of(values);
    const auto& states = std::get<guest_reply::SourceValues>(values).values;
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].parameter(), parameter(1));
    EXPECT_EQ(states[1].value(), 0.5);
    EXPECT_EQ(states[0].writable(), writable) << peer;
    EXPECT_EQ(side_.log, (std::vector<std::string>{"read 16"}));
  }
  EXPECT_EQ(ask(1, guest_request::SourceValues{numbered(9), 0}), "catalogue_changed");
  side_.silent = true;
  EXPECT_EQ(ask(1, guest_request::SourceValues{revision(), 0}), "source_unavailable") << "a silent controller";
  side_.silent = false;
  side_.available = false;
  EXPECT_EQ(ask(1, guest_request::SourceValues{revision(), 0}), "source_unavailable");
}

TEST_F(GuestArms, SetSourceParameter) {
  open();
  side_.held = make_catalogue();
  side_.fresh = {{parameter(1), state_of(parameter(1), 0.25)}, {parameter(129), state_of(parameter(129), 0.5, false)}};
  guest(1);
  EXPECT_EQ(ask(1, set_source(1, 0.5)), "denied") << "without the lease";
  EXPECT_EQ(side_.log, (std::vector<std::string>{"read 1"})) << "the lease is checked after the read";
  ASSERT_EQ(ask(1, guest_request::Acquire{}), "ok");
  side_.log.clear();
  struct Case {
    const char* name;
    guest_request::SetSourceParameter request;
    const char* reply;
  };
  for (const auto& c : std::vector<Case>{
           {"1.0000001", set_source(2, 1.0000001), "denied"},
           {"a negative value", set_source(2, -0.25), "denied"},
           {"NaN", set_source(2, std::numeric_limits<double>::quiet_NaN()), "denied"},
           {"readable, not writable", set_source(2, 0.5, 129), "denied"},
           {"another runtime", {revision(), 2, numbered(3), parameter(1), 0.5}, "denied"},
       }) {
    EXPECT_EQ(ask(1, c.request), c.reply) << c.name;
  }
  EXPECT_TRUE(side_.log.empty()) << "nothing reached the controller";
  EXPECT_EQ(ask(1, set_source(5, 1.0)), "ok");
  EXPECT_EQ(side_.log, (std::vector<std::string>{"read 1", "set 1 1.000000"}));
  EXPECT_EQ(ask(1, set_source(5, 0.5)), "denied") << "a sequence that does not rise";
  EXPECT_EQ(ask(1, set_source(6, 0.5, 2)), "source_unavailable") << "no fresh value after the read";
  side_.silent = true;
  EXPECT_EQ(ask(1, set_source(7, 0.5)), "source_unavailable") << "a silent controller";
}

TEST_F(GuestArms, ChangesUnderAnotherMembersLease) {
  open();
  side_.held = make_catalogue();
  side_.fresh = {{parameter(1), state_of(parameter(1), 0.25)}};
  side_.published = state_of(parameter(1), 0.25);
  guest(1);
  guest(2);
  ASSERT_EQ(ask(1, guest_request::Acquire{}), "ok");
  std::this_thread::sleep_for(2100ms);  // the lease lapses unused
  ASSERT_EQ(ask(2, guest_request::Acquire{}), "ok");
  EXPECT_EQ(ask(1, set_source(1, 0.5)), "input_unavailable control_busy");
  EXPECT_EQ(ask(1, guest_request::SetParameter{2, kIdentity.runtime, parameter(1), 0.5}),
            "input_unavailable control_busy");
  EXPECT_EQ(ask(2, guest_request::SetParameter{1, kIdentity.runtime, parameter(1), 0.5}), "ok");
}

TEST_F(GuestArms, PublishedParameter) {
  open();
  service(1, kRead | kWrite);
  service(2, kRead);
  EXPECT_EQ(ask(1, guest_request::ParameterState{}), "denied") << "not observed within 500 ms";
  side_.published = state_of(parameter(1), 0.75);
  for (const auto& [peer, writable] : std::vector<std::pair<std::uint32_t, bool>>{{1, true}, {2, false}}) {
    const auto answer = reply(peer, guest_request::ParameterState{});
    ASSERT_TRUE(std::holds_alternative<guest_reply::ParameterState>(answer));
    EXPECT_EQ(std::get<guest_reply::ParameterState>(answer).state.writable(), writable);
  }
  side_.published = ParameterState::make(kIdentity.source, kIdentity.instance, numbered(3), parameter(1), "Gain", 0.75,
                                         true)
                        .value();
  EXPECT_EQ(ask(1, guest_request::ParameterState{}), "denied") << "another runtime";
}

TEST_F(GuestArms, EditorStreamAndAcknowledgements) {
  open();
  service(1, kView);
  service(2, kView);
  service(3, kRead);
  for (const auto& [width, expected] : std::vector<std::pair<std::uint32_t, const char*>>{
           {319, "denied"}, {1601, "denied"}, {320, "ok"}}) {
    EXPECT_EQ(ask(1, guest_request::Subscribe{width}), expected) << width;
  }
  EXPECT_EQ(ask(2, guest_request::Subscribe{1600}), "ok");
  EXPECT_EQ(ask(2, guest_request::Subscribe{1600}), "denied") << "a second subscribe";
  EXPECT_EQ(ask(3, guest_request::Subscribe{800}), "denied") << "without mirror_view";
  EXPECT_TRUE(peers_watching_editor(publisher_->peers));
  EXPECT_EQ(ask(1, guest_request::EditorFrame{0, 1600}), "ok");
  EXPECT_EQ(ask(1, guest_request::View{}), "media");
  EXPECT_EQ(ask(1, guest_request::Describe{}), "identity");

  // Without fan-out an acknowledgement names the frame in flight.
  auto& stream = publisher_->peers.at(numbered(1)).editor;
  EXPECT_EQ(ask(1, guest_request::FrameAck{4, 8, 640}), "denied") << "nothing in flight";
  stream.in_flight = {8, 5};
  stream.in_flight_at = PublisherClock::now();
  EXPECT_EQ(ask(1, guest_request::FrameAck{4, 8, 640}), "denied") << "another frame";
  EXPECT_EQ(ask(1, guest_request::FrameAck{5, 8, 640}), "ok");
  EXPECT_EQ(stream.last_acked, 5u);
  EXPECT_EQ(stream.max_width, 640u);
  EXPECT_TRUE(stream.latest.sent_at);
  EXPECT_FALSE(stream.in_flight_at);
  EXPECT_EQ(ask(1, guest_request::FrameAck{0, 0, 700}), "ok") << "a reset";
  EXPECT_EQ(stream.last_acked, 0u);
  EXPECT_FALSE(stream.latest.sent_at);
  EXPECT_FALSE(stream.samples[0].sent_at);

  EXPECT_EQ(ask(1, guest_request::PauseEditor{true}), "ok");
  EXPECT_TRUE(peers_watching_editor(publisher_->peers)) << "peer 2 still watches";
  EXPECT_EQ(ask(2, guest_request::PauseEditor{true}), "ok");
  EXPECT_FALSE(peers_watching_editor(publisher_->peers));
  EXPECT_EQ(ask(3, guest_request::PauseEditor{true}), "denied");
}

TEST(EditorStreamSamples, FramesSeenWithin750Ms) {
  const auto now = PublisherClock::time_point{} + std::chrono::hours(1);
  EditorStream stream;
  stream.latest = {8, 5, now - 750ms};
  editor_stream_append_sample(stream, {8, 4, now - 100ms});
  editor_stream_append_sample(stream, {8, 3, std::nullopt});
  EXPECT_TRUE(editor_stream_seen_frame(stream, 8, 5, now)) << "exactly 750 ms";
  EXPECT_FALSE(editor_stream_seen_frame(stream, 8, 5, now + std::chrono::nanoseconds(1)));
  EXPECT_TRUE(editor_stream_seen_frame(stream, 8, 4, now)) << "a sample of the ring";
  EXPECT_FALSE(editor_stream_seen_frame(stream, 8, 3, now)) << "acknowledged while paused";
  EXPECT_FALSE(editor_stream_seen_frame(stream, 7, 4, now)) << "another geometry";
  stream.latest = {8, 0, now};
  EXPECT_FALSE(editor_stream_seen_frame(stream, 8, 0, now)) << "frame 0 never matches";
  for (std::uint32_t sequence = 10; sequence < 10 + EditorStream::kSamples; ++sequence) {
    editor_stream_append_sample(stream, {8, sequence, now});
  }
  EXPECT_FALSE(editor_stream_seen_frame(stream, 8, 4, now)) << "the ring forgot it";
  EXPECT_EQ(stream.next_sample, 2u);
}

TEST_F(GuestArms, NativeInput) {
  open();
  guest(1);
  ASSERT_EQ(ask(1, guest_request::Subscribe{800}), "ok");
  auto& record = publisher_->peers.at(numbered(1));
  const NativeEvent press = native_event::Pointer{PointerPhase::down, 0.5, 0.5, 0};
  auto seen = [&](std::chrono::milliseconds ago, std::uint32_t geometry = 8) {
    record.editor.latest = {geometry, 5, PublisherClock::now() - ago};
  };
  EXPECT_EQ(ask(1, guest_request::NativeInput{1, 8, 5, press}), "denied") << "no frame acknowledged";
  seen(700ms);
  EXPECT_EQ(ask(1, guest_request::NativeInput{1, 8, 5, press}), "denied") << "without the lease";
  uint64_t sequence = 1;
  struct Case {
    const char* name;
    NativeEvent event;
  };
  for (const auto& c : std::vector<Case>{
           {"wheel delta 1,201", native_event::Wheel{0.5, 0.5, 1201}},
           {"key 65", native_event::Key{65, true}},
           {"257-byte text", native_event::Text{std::string(257, 'a')}},
       }) {
    ASSERT_EQ(ask(1, guest_request::Acquire{}), "ok");
    seen(100ms);
    EXPECT_EQ(ask(1, guest_request::NativeInput{++sequence, 8, 5, c.event}), "denied") << c.name;
  }
  seen(700ms);
  EXPECT_EQ(ask(1, guest_request::NativeInput{++sequence, 8, 5, press}), "ok");
  EXPECT_EQ(media_.log, (std::vector<std::string>{"input 8"}));
  EXPECT_TRUE(record.lease_held);

  struct Changed {
    const char* name;
    std::chrono::milliseconds ago;
    std::uint32_t geometry;
  };
  for (const auto& c : std::vector<Changed>{{"sent 800 ms ago", 800ms, 8}, {"geometry 7 of generation 8", 100ms, 7}}) {
    ASSERT_EQ(ask(1, guest_request::Acquire{}), "ok");
    seen(c.ago, c.geometry);
    side_.log.clear();
    EXPECT_EQ(ask(1, guest_request::NativeInput{++sequence, c.geometry, 5, press}), "input_unavailable image_changed")
        << c.name;
    EXPECT_FALSE(record.lease_held) << c.name;
    EXPECT_EQ(side_.log, (std::vector<std::string>{"cancel"})) << c.name;
    auto& session = publisher_->connection.session;
    EXPECT_FALSE(*sa::session_owner_lease(session, relay_monotonic_now())) << "the lease is gone: " << c.name;
  }
  EXPECT_EQ(media_.log.size(), 1u) << "nothing more reached the editor";

  ASSERT_EQ(ask(1, guest_request::Acquire{}), "ok");
  EXPECT_EQ(ask(1, guest_request::Input{++sequence, 1.0, 0.0}), "ok");
  EXPECT_EQ(ask(1, guest_request::Input{++sequence, 1.5, 0.0}), "denied");
}

TEST_F(GuestArms, AudioSubscriptions) {
  open({"x-brindlex-audio-window"});
  service(1, kListen);
  service(2, kListen);
  service(3, kRead);
  EXPECT_EQ(ask(1, guest_request::SubscribeOpusWindow{numbered(50)}), "denied") << "the relay has no Opus";
  EXPECT_EQ(ask(1, guest_request::SubscribeAudioWindow{base::Uuid{}}), "denied") << "a nil stream";
  EXPECT_EQ(ask(3, guest_request::SubscribeAudio{}), "denied") << "without audio_listen";
  EXPECT_EQ(ask(3, guest_request::UnsubscribeAudio{}), "ok");
  EXPECT_EQ(ask(3, guest_request::Listen{}), "denied");
  EXPECT_EQ(ask(1, guest_request::Listen{}), "media");

  const auto window = reply(1, guest_request::SubscribeAudioWindow{numbered(50)});
  ASSERT_TRUE(std::holds_alternative<guest_reply::AudioWindowDescription>(window));
  EXPECT_EQ(std::get<guest_reply::AudioWindowDescription>(window).after, 77u);
  EXPECT_EQ(ask(1, guest_request::AudioAck{78}), "denied") << "audio_ack on a window subscription";
  EXPECT_EQ(ask(1, guest_request::AudioWindowAck{numbered(50), 1, 90, false}), "denied") << "not in flight";
  EXPECT_EQ(ask(1, guest_request::AudioWindowAck{numbered(50), 1, 77, false}), "ok") << "already acknowledged";

  const auto legacy = reply(2, guest_request::SubscribeAudio{});
  ASSERT_TRUE(std::holds_alternative<guest_reply::AudioDescription>(legacy));
  EXPECT_EQ(std::get<guest_reply::AudioDescription>(legacy),
            (guest_reply::AudioDescription{true, "pcm_s16le", 48000, 2, 77, std::nullopt}));
  EXPECT_EQ(ask(2, guest_request::AudioWindowAck{numbered(50), 1, 90, false}), "ok") << "ignored on a legacy one";
  auto& audio = publisher_->peers.at(numbered(2)).audio;
  EXPECT_EQ(ask(2, guest_request::AudioAck{77}), "ok") << "a repeated acknowledgement";
  EXPECT_EQ(ask(2, guest_request::AudioAck{80}), "denied") << "nothing in flight";
  audio.in_flight = AudioChunkInFlight{80, PublisherClock::now()};
  EXPECT_EQ(ask(2, guest_request::AudioAck{79}), "denied") << "another chunk";
  EXPECT_EQ(ask(2, guest_request::AudioAck{80}), "ok");
  EXPECT_EQ(audio.after, 80u);
  EXPECT_FALSE(audio.in_flight);
  EXPECT_EQ(ask(2, guest_request::UnsubscribeAudio{}), "ok");
  EXPECT_FALSE(audio.active);
  EXPECT_EQ(ask(2, guest_request::AudioAck{81}), "ok") << "no subscription";

  side_.media = nullptr;
  EXPECT_EQ(ask(1, guest_request::SubscribeAudio{}), "denied") << "no native media";
  EXPECT_EQ(ask(1, guest_request::Listen{}), "media") << "listen is not gated";
}

TEST_F(GuestArms, FanoutAudioTakeover) {
  open({"x-brindlex-audio-window", "x-brindlex-audio-opus", "x-brindlex-media-fanout"});
  service(1, kListen);
  service(2, kListen);
  auto& shared = publisher_->fanout_audio;
  const auto epoch = shared.epoch;
  ASSERT_EQ(ask(1, guest_request::SubscribeOpusWindow{numbered(50)}), "audio_window_description");
  EXPECT_EQ(shared.epoch, epoch + 1) << "the first subscriber starts the shared stream";
  EXPECT_EQ(shared.common_cursor, 77u);
  EXPECT_TRUE(shared.encoder);
  EXPECT_TRUE(shared.audio_opus);
  EXPECT_FALSE(publisher_->peers.at(numbered(1)).audio.encoder) << "no encoder of its own";
  media_.position = 90;
  const auto joined = reply(2, guest_request::SubscribeAudioWindow{numbered(51)});
  ASSERT_TRUE(std::holds_alternative<guest_reply::AudioWindowDescription>(joined));
  EXPECT_EQ(std::get<guest_reply::AudioWindowDescription>(joined).after, 90u);
  EXPECT_EQ(shared.epoch, epoch + 1) << "a guest joining a running stream changes nothing shared";
  EXPECT_EQ(shared.common_cursor, 77u);
  EXPECT_TRUE(shared.audio_pcm);
}


TEST_F(GuestArms, MidiAdmission) {
  open();
  service(1, kRead | kWrite);
  const std::string pattern =
      R"({"schema":"brindlex-midi-pattern/2","bpm":120,"steps":16,"notes":[{"pitch":60,"step":0.5,"length":1,"velocity":100,"channel":2}]})";
  auto play = [&](std::uint64_t sequence) {
    return guest_request::MidiPattern{
        kIdentity.runtime, midi_command_decode(R"({"playback":")" + numbered(70).to_string() + R"(","sequence":)" +
                                               std::to_string(sequence) + R"(,"action":"play","pattern":)" + pattern + "}")
                               .value()};
  };
  const guest_request::MidiBank list{
      kIdentity.runtime,
      midi_bank_command_decode(R"({"action":"list","request":")" + numbered(71).to_string() + R"(","query":"","page":0})")
          .value()};
  auto pattern_state = [&](const GuestRequest& request) {
    const auto answer = reply(1, request);
    return std::holds_alternative<guest_reply::MidiPatternState>(answer)
               ? std::get<guest_reply::MidiPatternState>(answer)
               : guest_reply::MidiPatternState{{}, MidiPlaybackState::busy, {}};
  };
  // Without a catalogue everything is unavailable and nothing reaches the controller.
  EXPECT_EQ(pattern_state(play(1)).state, MidiPlaybackState::unavailable);
  const auto bank = reply(1, list);
  ASSERT_TRUE(std::holds_alternative<guest_reply::MidiBankState>(bank));
  EXPECT_TRUE(std::holds_alternative<bank_reply::Unavailable>(std::get<guest_reply::MidiBankState>(bank).result));
  EXPECT_TRUE(side_.log.empty());

  side_.held = make_catalogue();
  side_.clock = plugin_bridge::PlaybackClock{1, 9, 0, 0, 131072, 120, true, 10};
  const auto playing = pattern_state(play(1));
  EXPECT_EQ(playing.state, MidiPlaybackState::playing);
  EXPECT_EQ(playing.clock, side_.clock);
  side_.clock->age_ms = 2000;
  EXPECT_FALSE(pattern_state(play(2)).clock) << "an invalid clock is left out";
  EXPECT_EQ(ask(1, guest_request::MidiPattern{kIdentity.runtime, MidiCommand{numbered(70), 0, MidiPlaybackAction::status, std::nullopt, std::nullopt}}), "denied")
      << "a command that does not pass its check";
  EXPECT_EQ(ask(1, list), "midi_bank_state");
  EXPECT_EQ(side_.log, (std::vector<std::string>{"midi_pattern", "midi_pattern", "midi_bank", "answered"}));

  // An answer that the guest may not see is refused and stays unhanded, so the table keeps it.
  service(2, kRead);
  side_.bank_answer = midi_bank_reply_decode(
                          R"({"status":"renamed","entry":{"id":"0123456789abcdef0123456789abcdef","title":"t","createdAt":1,"bpm":120,"noteCount":1}})")
                          .value();
  side_.log.clear();
  EXPECT_EQ(ask(2, list), "denied");
  EXPECT_EQ(side_.log, (std::vector<std::string>{"midi_bank"}));
  EXPECT_EQ(ask(1, list), "midi_bank_state");
  EXPECT_EQ(side_.log, (std::vector<std::string>{"midi_bank", "midi_bank", "answered"}));
}

PcmAudioRecord block_of(std::uint64_t sequence, std::size_t samples) {
  return {kIdentity.instance, kIdentity.runtime, sequence, sequence * 480, 1000, std::vector<std::int16_t>(samples, 100)};
}

// A full frame of one 1×1 tile.
FrameDelta frame_of(std::uint32_t geometry, std::uint32_t sequence) {
  const std::vector<std::uint8_t> pixel{10, 20, 30, 255};
  FrameDelta delta;
  delta.tiles.push_back({png_encode_rgba(pixel, 1, 1).value(), 0, 0, 1, 1});
  delta.sequence = sequence;
  delta.geometry = geometry;
  delta.width = delta.height = delta.source_width = delta.source_height = 1;
  return delta;
}

class RelayPushes : public GuestArms {
 protected:
  // What the relay received since the last call, up to a marker pong sent now: "<peer> <reply>"
  // for replies (the peer's number, or "nil"), "drop <peer>" for drops.
  std::vector<std::string> received() {
    auto marker = encode_relay_text(from_publisher::Pong{});
    EXPECT_FALSE(relay_socket_send(publisher_->connection.socket, *marker));
    std::vector<std::string> seen;
    for (;;) {
      const auto event = relay_->next(10s);
      if (event.is_null()) {
        ADD_FAILURE() << "no marker";
        return seen;
      }
      const auto kind = NodeRelay::text_of(event, "event");
      base::Result<FromPublisher, RelayError> message = std::unexpected(RelayError{});
      if (kind == "text") {
        message = publisher_message_decode(MessageKind::text, NodeRelay::text_of(event, "text"));
      } else if (kind == "binary") {
        const auto bytes = base::hex_decode(NodeRelay::text_of(event, "hex")).value_or(std::vector<std::uint8_t>{});
        message = publisher_message_decode(MessageKind::binary, std::string(bytes.begin(), bytes.end()));
      } else {
        continue;
      }
      if (!message) {
        ADD_FAILURE() << "an unreadable message";
        continue;
      }
      if (std::holds_alternative<from_publisher::Pong>(*message)) return seen;
      if (const auto* drop = std::get_if<from_publisher::DropPeer>(&*message)) {
        seen.push_back("drop " + name_of(drop->peer));
        continue;
      }
      const auto& reply = std::get<from_publisher::Reply>(*message);
      replies.push_back(reply.reply);
      seen.push_back(name_of(reply.peer) + " " + reply_name(reply.reply));
    }
  }
  static std::string name_of(const base::Uuid& peer) {
    if (peer.is_nil()) return "nil";
    return std::to_string(peer.bytes()[15]);
  }
  static std::string reply_name(const GuestReply& reply) {
    if (std::holds_alternative<guest_reply::Audio>(reply)) return "audio";
    if (const auto* window = std::get_if<guest_reply::AudioWindow>(&reply)) {
      return window->record.packets ? "opus" : "pcm";
    }
    if (std::holds_alternative<guest_reply::Update>(reply)) return "update";
    return kind_of(reply);
  }
  void rewind_values(std::uint32_t peer, std::chrono::milliseconds pace, std::chrono::milliseconds text) {
    auto& values = *publisher_->peers.at(numbered(peer)).values;
    values.last_push = PublisherClock::now() - pace;
    values.last_text_at = PublisherClock::now() - text;
  }
  std::vector<GuestReply> replies;
};

TEST_F(RelayPushes, Values) {
  open();
  side_.held = make_catalogue();
  side_.fresh = {{parameter(1), state_of(parameter(1), 0.25)}};
  service(1, kRead | kWrite);
  service(2, kRead);
  ASSERT_EQ(ask(1, guest_request::SubscribeValues{revision(), {parameter(2), parameter(1)}}), "ok");
  ASSERT_EQ(ask(2, guest_request::SubscribeValues{revision(), {parameter(1), parameter(2)}}), "ok");
  ASSERT_TRUE(relay_push_values(*publisher_, side_));
  ASSERT_EQ(side_.interest.size(), 1u);
  EXPECT_EQ(side_.interest[0], (std::vector<base::Uuid>{parameter(1), parameter(2)})) << "sorted, without repeats";
  EXPECT_EQ(received(), (std::vector<std::string>{"1 source_update", "2 source_update"}));
  ASSERT_EQ(replies.size(), 2u);
  const auto& update = std::get<guest_reply::SourceUpdate>(replies[0]);
  EXPECT_EQ(update.revision, revision()) << "the catalogue's own revision";
  ASSERT_EQ(update.values.size(), 1u) << "parameter 2 has no fresh value";
  EXPECT_TRUE(update.values[0].writable());
  EXPECT_FALSE(std::get<guest_reply::SourceUpdate>(replies[1]).values[0].writable()) << "peer 2 may not write";

  // Each step below moves peer 1's clocks and holds peer 2 as just served, so that a slow step on a
  // loaded machine does not make peer 2 due as well.
  const auto peer_1_due = [&](std::chrono::milliseconds pace, std::chrono::milliseconds text) {
    rewind_values(1, pace, text);
    rewind_values(2, 0ms, 0ms);
  };
  ASSERT_TRUE(relay_push_values(*publisher_, side_));
  EXPECT_TRUE(received().empty()) << "within 50 ms";
  peer_1_due(60ms, 900ms);
  ASSERT_TRUE(relay_push_values(*publisher_, side_));
  EXPECT_TRUE(received().empty()) << "the same text within a second";
  peer_1_due(60ms, 1000ms);
  ASSERT_TRUE(relay_push_values(*publisher_, side_));
  EXPECT_EQ(received(), (std::vector<std::string>{"1 source_update"})) << "the same text after a second";
  side_.fresh.at(parameter(1)) = state_of(parameter(1), 0.5);
  peer_1_due(60ms, 0ms);
  ASSERT_TRUE(relay_push_values(*publisher_, side_));
  EXPECT_EQ(received(), (std::vector<std::string>{"1 source_update"})) << "a change after 50 ms";

  side_.available = false;
  peer_1_due(60ms, 0ms);
  replies.clear();
  ASSERT_TRUE(relay_push_values(*publisher_, side_));
  EXPECT_EQ(received(), (std::vector<std::string>{"1 source_update"}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(std::get<guest_reply::SourceUpdate>(replies[0]).available);
  EXPECT_TRUE(std::get<guest_reply::SourceUpdate>(replies[0]).values.empty());
  EXPECT_EQ(side_.interest.size(), 6u) << "interest is handed on at every push";
}

TEST_F(RelayPushes, InterestLeavesOutLapsedMembersAndHoldsAtMost1024) {
  open();
  side_.held = make_catalogue();
  // Members for a second: joining eight peers takes a while on a loaded machine.
  for (std::uint32_t peer = 1; peer <= 8; ++peer) {
    service(peer, kRead, true, 1000);
    std::vector<base::Uuid> own;
    for (std::uint32_t index = 0; index < 128; ++index) own.push_back(numbered(peer * 1000 + index));
    ASSERT_EQ(ask(peer, guest_request::SubscribeValues{numbered(9), own}), "ok");
  }
  ASSERT_TRUE(relay_push_values(*publisher_, side_));
  EXPECT_EQ(side_.interest.back().size(), 1024u);
  std::this_thread::sleep_for(1100ms);  // every member lapsed
  service(9, kRead);
  ASSERT_EQ(ask(9, guest_request::SubscribeValues{numbered(9), {numbered(1000)}}), "ok");
  ASSERT_TRUE(relay_push_values(*publisher_, side_));
  EXPECT_EQ(side_.interest.back(), (std::vector<base::Uuid>{numbered(1000)})) << "only the current member's";
}

TEST_F(RelayPushes, AudioPerPeer) {
  open();
  service(1, kListen, true, 100);
  ASSERT_EQ(ask(1, guest_request::SubscribeAudio{}), "audio_description");
  media_.block = block_of(78, 960);
  ASSERT_TRUE(relay_push_audio(*publisher_, side_));
  EXPECT_EQ(received(), (std::vector<std::string>{"1 audio"}));
  EXPECT_EQ(media_.log, (std::vector<std::string>{"after 77", "audio on"}));
  media_.log.clear();
  ASSERT_TRUE(relay_push_audio(*publisher_, side_));
  EXPECT_TRUE(received().empty()) << "one chunk in flight";
  EXPECT_EQ(media_.log, (std::vector<std::string>{"audio on"})) << "a chunk under a second in flight keeps capture";
  publisher_->peers.at(numbered(1)).audio.in_flight->sent_at -= 1s;
  media_.log.clear();
  ASSERT_TRUE(relay_push_audio(*publisher_, side_));
  EXPECT_EQ(media_.log, (std::vector<std::string>{"audio off"}));

  std::this_thread::sleep_for(200ms);  // the member lapsed: it no longer holds audio_listen
  ASSERT_TRUE(relay_push_audio(*publisher_, side_));
  EXPECT_EQ(received(), (std::vector<std::string>{"drop 1"}));
  EXPECT_FALSE(publisher_->peers.contains(numbered(1)));
}

TEST_F(RelayPushes, AudioBlockChecks) {
  open({"x-brindlex-audio-window", "x-brindlex-audio-opus", "x-brindlex-media-fanout"});
  service(1, kListen);
  ASSERT_EQ(ask(1, guest_request::SubscribeOpusWindow{numbered(50)}), "audio_window_description");
  auto& shared = publisher_->fanout_audio;
  media_.block = block_of(78, 480);
  ASSERT_TRUE(relay_push_audio(*publisher_, side_)) << "a 10 ms block with an Opus subscriber";
  EXPECT_EQ(shared.opus_cursor, 78u);
  EXPECT_EQ(shared.common_cursor, 78u);
  EXPECT_TRUE(received().empty()) << "nothing Opus can carry";
  media_.block = block_of(79, 1920);
  ASSERT_TRUE(relay_push_audio(*publisher_, side_));
  EXPECT_EQ(received(), (std::vector<std::string>{"nil opus"}));
  EXPECT_EQ(shared.common_cursor, 79u);

  shared.audio_opus = false;  // the relay's demand
  media_.log.clear();
  ASSERT_TRUE(relay_push_audio(*publisher_, side_));
  EXPECT_EQ(media_.log, (std::vector<std::string>{"audio off"})) << "nobody demands what the subscribers take";

  shared.audio_opus = true;
  media_.block = block_of(80, 9602);
  EXPECT_FALSE(relay_push_audio(*publisher_, side_)) << "9,602 samples end the publication";
}

TEST_F(RelayPushes, AudioFanoutClasses) {
  open({"x-brindlex-audio-window", "x-brindlex-media-fanout"});
  service(1, kListen);
  service(2, kListen);
  ASSERT_EQ(ask(1, guest_request::SubscribeAudioWindow{numbered(50)}), "audio_window_description");
  ASSERT_EQ(ask(2, guest_request::SubscribeAudio{}), "audio_description");
  media_.block = block_of(78, 960);
  ASSERT_TRUE(relay_push_audio(*publisher_, side_));
  EXPECT_EQ(received(), (std::vector<std::string>{"nil pcm", "nil audio"}));
  ASSERT_TRUE(relay_push_audio(*publisher_, side_));
  EXPECT_TRUE(received().empty()) << "every class has the block";
  EXPECT_EQ(media_.log.back(), "after 78");
}

TEST_F(RelayPushes, FramesPerPeer) {
  open();
  service(1, kView);
  ASSERT_EQ(ask(1, guest_request::Subscribe{800}), "ok");
  media_.frame = frame_of(8, 3);
  ASSERT_TRUE(frame_delta_is_valid(*media_.frame));
  ASSERT_TRUE(relay_push_frames(*publisher_, side_));
  EXPECT_EQ(received(), (std::vector<std::string>{"1 update"}));
  EXPECT_EQ(media_.log, (std::vector<std::string>{"frame 0 800"}));
  auto& stream = publisher_->peers.at(numbered(1)).editor;
  stream.last_frame_at = PublisherClock::now() - 1s;
  ASSERT_TRUE(relay_push_frames(*publisher_, side_));
  EXPECT_TRUE(received().empty()) << "one frame in flight";
  ASSERT_EQ(ask(1, guest_request::FrameAck{3, 8, 800}), "ok");
  ASSERT_TRUE(relay_push_frames(*publisher_, side_));
  EXPECT_TRUE(received().empty()) << "within 50 ms of the last";
  stream.last_frame_at = PublisherClock::now() - 1s;
  ASSERT_TRUE(relay_push_frames(*publisher_, side_));
  EXPECT_TRUE(received().empty()) << "the frame it holds";
  EXPECT_EQ(media_.log.back(), "frame 3 800");
  EXPECT_EQ(ask(1, guest_request::NativeInput{1, 8, 3, native_event::Pointer{PointerPhase::move, 0.5, 0.5, 0}}),
            "denied")
      << "seen, but no lease";
  media_.frame->geometry = 7;
  stream.last_frame_at = PublisherClock::now() - 1s;
  ASSERT_TRUE(relay_push_frames(*publisher_, side_));
  EXPECT_TRUE(received().empty()) << "a frame of an older geometry";
}

// The loop's pause ends when the pace lets the next frame go: 50 ms after a peer's last frame once
// its frame in flight is acknowledged, never while one is in flight; in fan-out mode 50 ms after
// the shared stream's last frame.
TEST_F(RelayPushes, NextFrameDue) {
  open();
  EXPECT_EQ(relay_next_frame_due(*publisher_), std::nullopt) << "nobody watches";
  service(1, kView);
  ASSERT_EQ(ask(1, guest_request::Subscribe{800}), "ok");
  auto& stream = publisher_->peers.at(numbered(1)).editor;
  EXPECT_EQ(relay_next_frame_due(*publisher_), *stream.last_frame_at + 50ms);
  media_.frame = frame_of(8, 3);
  ASSERT_TRUE(relay_push_frames(*publisher_, side_));
  EXPECT_EQ(received(), (std::vector<std::string>{"1 update"}));
  EXPECT_EQ(relay_next_frame_due(*publisher_), std::nullopt) << "one frame in flight";
  ASSERT_EQ(ask(1, guest_request::FrameAck{3, 8, 800}), "ok");
  const auto due = relay_next_frame_due(*publisher_);
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, *stream.last_frame_at + 50ms);
  EXPECT_GT(*due, PublisherClock::now() - 1s) << "paced from the frame just sent";
}

TEST_F(RelayPushes, NextSharedFrameDue) {
  open({"x-brindlex-media-fanout"});
  service(1, kView);
  EXPECT_EQ(relay_next_frame_due(*publisher_), std::nullopt) << "not subscribed";
  ASSERT_EQ(ask(1, guest_request::Subscribe{640}), "ok");
  media_.frame = frame_of(8, 3);
  ASSERT_TRUE(relay_push_frames(*publisher_, side_));
  EXPECT_EQ(received(), (std::vector<std::string>{"nil update"}));
  EXPECT_EQ(relay_next_frame_due(*publisher_), publisher_->frame_history.last_frame_time + 50ms);
}

TEST_F(RelayPushes, SharedFramesRefusedByTheUplinkAreOfferedAgain) {
  open({"x-brindlex-media-fanout", "x-brindlex-media-lane"});  // the lane never opens: the uplink refuses
  ASSERT_NE(publisher_->connection.uplink, nullptr);
  service(1, kView);
  ASSERT_EQ(ask(1, guest_request::Subscribe{640}), "ok");
  media_.frame = frame_of(8, 3);
  for (int push = 0; push < 2; ++push) {
    publisher_->frame_history.last_frame_time = PublisherClock::now() - 1s;
    ASSERT_TRUE(relay_push_frames(*publisher_, side_));
    EXPECT_EQ(publisher_->frame_history.current, (FrameName{0, 0})) << "nothing recorded";
  }
  EXPECT_EQ(media_.log, (std::vector<std::string>{"frame 0 640", "frame 0 640"})) << "offered again";
}

// A live media lane whose frame queue holds a frame that its socket cannot take: the relay stops
// reading the lane until the queue stays full. A frame the push offers then is refused and nothing
// is recorded; once the relay reads again, a later push offers the same frame and the lane carries it.
class FullFrameQueue : public RelayPushes, public ::testing::WithParamInterface<bool> {
 protected:
  static constexpr int kLane = 1;  // the lane's connection at the relay, after the publisher's

  // Filler frames until one waits in the queue for 500 ms, which a flowing lane never lets happen (a
  // wait of 100 ms can be a sender thread starved on a loaded machine).
  bool fill_the_frame_queue() {
    auto& uplink = *publisher_->connection.uplink;
    const RelayMessage filler{MessageKind::binary, std::string(200000, '\x5a')};
    for (int offered = 0; offered < 400; ++offered) {
      bool queued = false;
      for (const auto until = Clock::now() + 500ms; !queued && Clock::now() < until;) {
        queued = uplink.try_send_frame(filler);
        if (!queued) std::this_thread::sleep_for(1ms);
      }
      if (!queued) return uplink.lane_generation() == 1;
    }
    return false;
  }
  // The lane's next binary message small enough to carry its bytes: the pushed frame, read back.
  std::optional<from_publisher::Reply> next_pushed_frame() {
    for (;;) {
      const auto event = relay_->next_of("binary", kLane, 10s);
      if (event.is_null()) return std::nullopt;
      const auto hex = NodeRelay::text_of(event, "hex");
      if (hex.empty()) continue;  // a filler
      const auto bytes = base::hex_decode(hex).value_or(std::vector<std::uint8_t>{});
      auto message = publisher_message_decode(MessageKind::binary, std::string(bytes.begin(), bytes.end()));
      if (!message || !std::holds_alternative<from_publisher::Reply>(*message)) return std::nullopt;
      return std::get<from_publisher::Reply>(std::move(*message));
    }
  }
};

TEST_P(FullFrameQueue, AFrameRefusedIsOfferedAgainAndLeavesOnTheLane) {
  const bool fanout = GetParam();
  std::vector<std::string> grants{"x-brindlex-media-lane"};
  if (fanout) grants.emplace_back("x-brindlex-media-fanout");
  open(grants, {"--lane", "1", "--hex-limit", "65536"});
  ASSERT_NE(publisher_->connection.uplink, nullptr);
  auto& uplink = *publisher_->connection.uplink;
  for (const auto deadline = Clock::now() + 10s; uplink.lane_generation() == 0 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(uplink.lane_generation(), 1u) << "the lane is open";
  const auto upgrade = relay_->next_of("upgrade", kLane);
  ASSERT_NE(upgrade.find("lane"), nullptr);
  EXPECT_EQ(*upgrade.find("lane")->if_bool(), true);

  relay_->pause(kLane);
  const auto filling = Clock::now();
  ASSERT_TRUE(fill_the_frame_queue()) << "the lane's socket took every filler";
  ASSERT_LT(Clock::now() - filling, 5s) << "the lane must stay within the relay's 10 s between pings";

  service(1, kView);
  ASSERT_EQ(ask(1, guest_request::Subscribe{640}), "ok");
  media_.frame = frame_of(8, 3);
  auto& stream = publisher_->peers.at(numbered(1)).editor;
  const auto recorded = [&] {
    return fanout ? publisher_->frame_history.current == FrameName{8, 3}
                  : stream.in_flight_at.has_value() && stream.in_flight == FrameName{8, 3};
  };
  for (int push = 0; push < 2; ++push) {
    publisher_->frame_history.last_frame_time = PublisherClock::now() - 1s;
    ASSERT_TRUE(relay_push_frames(*publisher_, side_)) << "a refused offer is no failure";
    EXPECT_FALSE(recorded()) << "nothing recorded, push " << push;
    EXPECT_EQ(publisher_->frame_history.current, (FrameName{0, 0}));
    EXPECT_FALSE(stream.in_flight_at);
  }
  EXPECT_EQ(media_.log, (std::vector<std::string>{"frame 0 640", "frame 0 640"})) << "offered again";
  EXPECT_EQ(uplink.lane_generation(), 1u) << "the same lane all along";

  relay_->resume(kLane);
  for (const auto deadline = Clock::now() + 10s; !recorded() && Clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
    publisher_->frame_history.last_frame_time = PublisherClock::now() - 1s;
    ASSERT_TRUE(relay_push_frames(*publisher_, side_));
  }
  ASSERT_TRUE(recorded()) << "the frame was taken once the lane drained";
  const auto pushed = next_pushed_frame();
  ASSERT_TRUE(pushed) << "the lane carried the frame";
  EXPECT_EQ(pushed->peer, fanout ? base::Uuid{} : numbered(1));
  EXPECT_TRUE(pushed->serial.is_nil());
  const auto* update = std::get_if<guest_reply::Update>(&pushed->reply);
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->delta.sequence, 3u);
  EXPECT_EQ(update->delta.geometry, 8u);
  EXPECT_TRUE(received().empty()) << "nothing on the relay connection itself";
}

INSTANTIATE_TEST_SUITE_P(Modes, FullFrameQueue, ::testing::Values(true, false),
                         [](const auto& mode) { return mode.param ? "SharedStream" : "PerPeer"; });

TEST_F(RelayPushes, SharedFramesOnTheRelay) {
  open({"x-brindlex-media-fanout"});
  service(1, kView);
  ASSERT_EQ(ask(1, guest_request::Subscribe{640}), "ok");
  media_.frame = frame_of(8, 3);
  ASSERT_TRUE(relay_push_frames(*publisher_, side_));
  EXPECT_EQ(received(), (std::vector<std::string>{"nil update"}));
  EXPECT_EQ(publisher_->frame_history.current, (FrameName{8, 3}));
  ASSERT_EQ(ask(1, guest_request::FrameAck{3, 8, 640}), "ok");
  EXPECT_TRUE(publisher_->peers.at(numbered(1)).editor.latest.sent_at) << "the history knows the frame";
  ASSERT_TRUE(relay_push_frames(*publisher_, side_));
  EXPECT_TRUE(received().empty()) << "within 50 ms";
  publisher_->frame_history.last_frame_time -= 1s;
  ASSERT_TRUE(relay_push_frames(*publisher_, side_));
  EXPECT_TRUE(received().empty()) << "unchanged: refreshed, not sent";
  EXPECT_EQ(media_.log.back(), "frame 3 640");
  media_.frame->tiles.clear();
  media_.frame->sequence = 4;
  publisher_->frame_history.last_frame_time -= 1s;
  EXPECT_FALSE(relay_push_frames(*publisher_, side_)) << "an invalid frame ends the publication";
}

}  // namespace
}  // namespace brindlex::remote_relay
