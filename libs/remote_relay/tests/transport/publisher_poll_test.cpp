// The relay publisher driven as the publication loop drives it, polled every 5 ms over wss against
// the scripted npm "ws" relay, with a scripted local side and native media.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <thread>

#include "brindlex/remote_relay/guest_dispatch.hpp"
#include "brindlex/remote_relay/relay_publisher.hpp"
#include "brindlex/remote_relay/relay_transport.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "relay_peers_fixture.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace relay_peers;
namespace sa = session_access;

// Used twice: open puts it into the relay path, and grant_for puts it into the grants. A publisher
// opened on a path without it refuses service joins, as ServicePeers shows with /publisher.
const std::string kSession = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

base::Uuid id(const char* text) { return *base::Uuid::parse(text, base::UuidForms::canonical); }
const sa::SourceIdentity kIdentity{id("1b4e28ba-2fa1-41d2-883f-0016d3cca427"), id("a8098c1a-f86e-41da-bd1a-00112444be1e"),
                                   id("6ba7b811-9dad-41d1-80b4-00c04fd430c8")};

// Builds a distinct, well-formed UUID from a small number, so tests can name peers, members and
// serials by number. Bytes 6 and 8 carry the version 4 and variant bits, and the last four bytes
// hold the number in big-endian order: 300 gives 10000000-0000-4000-8000-00000000012c.
base::Uuid numbered(std::uint32_t number) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = 0x10;
  bytes[6] = 0x40;
  bytes[8] = 0x80;
  for (int index = 0; index < 4; ++index) bytes[12 + index] = static_cast<std::uint8_t>(number >> (24 - 8 * index));
  return *base::Uuid::from_bytes(bytes);
}

// Logs the two media switches and offers no audio, no frames and no identity unless one is set. It
// writes into a log that it doesn't own, so one list can show media and publication calls in their
// true order. The log pointer must be set before a switch is called, since it is used without a
// check.
struct FakeMedia final : NativeMediaPort {
  std::vector<std::string>* log = nullptr;
  std::optional<EditorIdentity> identity_value;
  [[nodiscard]] std::optional<EditorIdentity> identity() const override { return identity_value; }
  void set_audio_enabled(bool on) override { log->push_back(on ? "audio on" : "audio off"); }
  void set_image_enabled(bool on) override { log->push_back(on ? "image on" : "image off"); }
  void cancel_input() override {}
  base::Result<void, PublicationError> forward_input(const NativeEvent&, std::uint32_t) override { return {}; }
  [[nodiscard]] std::uint32_t generation() const override { return 1; }
  [[nodiscard]] std::uint64_t audio_position() const override { return 0; }
  std::optional<PcmAudioRecord> audio_after(std::uint64_t) override { return std::nullopt; }
  std::optional<FrameDelta> next_frame(std::uint32_t, std::uint32_t) override { return std::nullopt; }
};

struct FakePublication final : PublicationPort {
  std::vector<std::string> log;
  bool available = true;
  std::chrono::milliseconds bank_delay{0};
  FakeMedia* media = nullptr;

  [[nodiscard]] bool source_available() const override { return available; }
  [[nodiscard]] bool catalogue_matches(const sa::SourceIdentity& identity) const override {
    return identity == kIdentity;
  }
  void send_cancel() override { log.emplace_back("cancel"); }
  // The span names the peers that may still write, so an empty one means that everyone is dropped.
  // Other calls leave no entry, and the log shows just the full cancel.
  void drop_midi_peers(std::span<const base::Uuid> may_write) override {
    if (may_write.empty()) log.emplace_back("midi cancel all");
  }
  void cancel_midi_bank_requests(std::span<const MidiController> controllers) override {
    if (controllers.empty()) log.emplace_back("bank cancel all");
  }
  base::Result<MidiPlaybackState, PublicationError> forward_midi_pattern(const base::Uuid&, const MidiCommand&) override {
    return MidiPlaybackState::queued;
  }
  std::optional<plugin_bridge::PlaybackClock> midi_playback_clock(const base::Uuid&, const base::Uuid&) override { return std::nullopt; }
  // The delay blocks the poll that makes this call, so later messages of the same batch wait too.
  // BatchesAndBudgets uses this to make a batch grow old.
  base::Result<MidiBankReply, PublicationError> forward_midi_bank(const base::Uuid&, const MidiBankCommand&) override {
    std::this_thread::sleep_for(bank_delay);  // a local side slow to answer
    return MidiBankReply{bank_reply::Pending{}};
  }
  void midi_bank_answered(const base::Uuid&, const base::Uuid&) override {}
  // A publication of one parameter that the controller never observed.
  [[nodiscard]] const ParameterCatalogue* catalogue() const override { return nullptr; }
  [[nodiscard]] std::optional<ParameterState> live_state() const override { return std::nullopt; }
  [[nodiscard]] std::optional<ParameterState> live_source(const base::Uuid&) const override { return std::nullopt; }
  base::Result<void, PublicationError> read_values(std::span<const base::Uuid>) override { return {}; }
  base::Result<void, PublicationError> set_value(const base::Uuid&, double) override {
    log.emplace_back("set");
    return {};
  }
  base::Result<void, PublicationError> set_interest(std::span<const base::Uuid>) override { return {}; }
  NativeMediaPort* native_media() override { return media; }
  [[nodiscard]] std::size_t count(std::string_view entry) const {
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), entry));
  }
};

// Permissions are a bit mask: 1 reads parameters, 3 reads and writes them, 48 is mirror view and
// input, and 51 is 3 + 48, all four. Source, instance and runtime come from kIdentity, so the
// grant fits the publisher that open connects.
ServiceGrant grant_for(std::uint32_t member, std::uint16_t permissions = 3, std::uint64_t lifetime_ms = 2000) {
  return {id(kSession.c_str()), numbered(member), kIdentity.source, kIdentity.instance, kIdentity.runtime, permissions,
          lifetime_ms};
}

std::string grant_json(const ServiceGrant& grant) {
  return R"({"session":")" + grant.session.to_string() + R"(","member":")" + grant.member.to_string() +
         R"(","source":")" + grant.source.to_string() + R"(","instance":")" + grant.instance.to_string() +
         R"(","runtime":")" + grant.runtime.to_string() + R"(","permissions":)" + std::to_string(grant.permissions) +
         R"(,"lifetime_ms":)" + std::to_string(grant.lifetime_ms) + "}";
}

std::string service_join(const base::Uuid& peer, const base::Uuid& serial, const ServiceGrant& grant, bool control) {
  return R"({"type":"service_join","peer":")" + peer.to_string() + R"(","serial":")" + serial.to_string() +
         R"(","grant":)" + grant_json(grant) + R"(,"control":)" + (control ? "true" : "false") + "}";
}

// The body is pasted in as it stands, so it must be a complete JSON object. The grant becomes a
// sibling of the request, not a part of it: service peers need it and guests leave it out.
std::string request(const base::Uuid& peer, const base::Uuid& serial, std::string_view body,
                    const std::optional<ServiceGrant>& grant = std::nullopt) {
  std::string text = R"({"type":"request","peer":")" + peer.to_string() + R"(","serial":")" + serial.to_string() +
                     R"(","request":)" + std::string(body);
  if (grant) text += R"(,"grant":)" + grant_json(*grant);
  return text + "}";
}

// Has to stay below kIdentity: objects at namespace scope in one file are initialised in the order
// of their definitions, and this text is built from the runtime id.
const std::string kSetParameter = R"({"type":"set_parameter","sequence":1,"runtime":")" +
                                  kIdentity.runtime.to_string() +
                                  R"(","parameter":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","value":0.5})";
const std::string kBankTransport = R"({"type":"midi_bank","runtime":")" + kIdentity.runtime.to_string() +
                                   R"(","command":{"action":"transport","request":"1b4e28ba-2fa1-41d2-883f-0016d3cca427"}})";

// The publisher moves on when a helper polls it, so the tests decide which texts fall into one
// poll. The helpers read the relay's texts one by one in their order, which means that an
// unexpected text shows up as a mismatch in the next expectation.
class PublisherPoll : public RelayPeers {
 protected:
  // Can be called again in one test: emplace replaces the relay and the publisher, and with it the
  // table of peers. publication_ is kept, so its log and settings carry over.
  void open(const std::vector<std::string>& options = {}, std::string path = "/sessions/" + kSession + "/publisher") {
    relay_.emplace(true, options);
    ASSERT_TRUE(relay_->started());
    auto connection = connect_relay(relay_->url(path), "relay-secret", kIdentity);
    ASSERT_TRUE(connection) << connection.error().text();
    auto made = relay_publisher_new(std::move(*connection));
    ASSERT_TRUE(made);
    publisher_.emplace(std::move(*made));
    // Both texts of the connection have to be taken here, or the first expectation of a test would
    // read one of them in place of its reply.
    ASSERT_FALSE(relay_->next_of("text", 0).is_null());  // the token
    ASSERT_FALSE(relay_->next_of("text", 0).is_null());  // the pong of the greeting
  }

  // Polls every 5 ms until the relay has received a text, which comes back parsed; null when the
  // time runs out. A failed poll fails the test.
  json::Value poll_for_text(std::chrono::milliseconds timeout = 5s) {
    json::Value found;
    // Each look waits 5 ms for the relay's text.
    (void)test_support::eventually(
        [&] {
          // A failed poll returns true to end the wait at once, and found stays null. Without that
          // the loop would go on polling a stopped publisher, which fails each time, until the
          // timeout.
          if (auto polled = relay_publisher_poll(*publisher_, publication_); !polled) {
            ADD_FAILURE() << "poll failed: " << polled.error().text();
            return true;
          }
          if (auto text = relay_->take_held("text", 0)) {
            found = parsed(*text);
            return true;
          }
          auto text = relay_->next_of("text", 0, 5ms);
          if (text.is_null()) return false;
          found = parsed(text);
          return true;
        },
        timeout, 0ms);
    return found;
  }
  // Polls every 5 ms until a poll fails; the time it took.
  std::optional<Clock::duration> poll_until_failure(std::chrono::milliseconds timeout = 5s) {
    const auto start = Clock::now();
    std::optional<Clock::duration> took;
    (void)test_support::eventually(
        [&] {
          auto polled = relay_publisher_poll(*publisher_, publication_);
          if (polled) return false;
          EXPECT_EQ(polled.error().kind, PublisherError::Kind::link) << polled.error().text();
          EXPECT_EQ(polled.error().link.kind, RelayLinkError::Kind::rejected) << polled.error().text();
          took = Clock::now() - start;
          return true;
        },
        timeout, 5ms);
    return took;
  }
  // Sends `texts` at once, waits until the relay has certainly delivered them, and polls once.
  void one_batch(const std::vector<std::string>& texts) {
    for (const auto& text : texts) relay_->send_text(0, text);
    // The poll has to find all the texts waiting. If some came later, they would fall into another
    // poll, and the order, limits and skipping that hold for one batch wouldn't be tested.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(relay_publisher_poll(*publisher_, publication_));
  }

  static json::Value parsed(const json::Value& event) {
    auto value = json::parse_value(NodeRelay::text_of(event, "text"));
    return value ? std::move(*value) : json::Value{};
  }
  static std::string type_of(const json::Value& message) { return NodeRelay::text_of(message, "type"); }
  static std::string reply_type(const json::Value& message) {
    const auto* reply = message.find("reply");
    return reply ? NodeRelay::text_of(*reply, "type") : std::string();
  }
  static std::string reason_of(const json::Value& message) {
    const auto* reply = message.find("reply");
    return reply ? NodeRelay::text_of(*reply, "reason") : std::string();
  }
  // The reply to (peer, serial), or the drop of peer, as the next text of the relay.
  void expect_reply(const base::Uuid& peer, const base::Uuid& serial, std::string_view type) {
    const auto message = poll_for_text();
    EXPECT_EQ(type_of(message), "reply");
    EXPECT_EQ(NodeRelay::text_of(message, "peer"), peer.to_string());
    EXPECT_EQ(NodeRelay::text_of(message, "serial"), serial.to_string());
    EXPECT_EQ(reply_type(message), type);
  }
  void expect_drop(const base::Uuid& peer) {
    const auto message = poll_for_text();
    EXPECT_EQ(type_of(message), "drop_peer");
    EXPECT_EQ(NodeRelay::text_of(message, "peer"), peer.to_string());
  }
  // Nothing was sent for what came before: a ping now is answered first.
  void expect_nothing_before_pong() {
    // This relies on texts being answered in the order of their arrival, which
    // OneBatchIsAnsweredInItsOrder checks. An earlier reply or drop would take the place of the
    // pong here.
    relay_->send_text(0, R"({"type":"ping"})");
    EXPECT_EQ(type_of(poll_for_text()), "pong");
  }
  // The join's serial is 1000 + peer, so peer 3 uses 1003. That keeps the joins apart from the
  // request serials, which the tests pick outside this range.
  void join_service(std::uint32_t peer, const ServiceGrant& grant, bool control) {
    relay_->send_text(0, service_join(numbered(peer), numbered(1000 + peer), grant, control));
    expect_reply(numbered(peer), numbered(1000 + peer), "ok");
  }
  // The token is made directly in the publisher's session with the owner secret and doesn't pass
  // through the relay. It belongs to the present publisher_, so it has to be made after the open
  // whose session the guest joins.
  std::string invitation(sa::InvitationRole role) {
    auto& connection = publisher_->connection;
    auto issued = sa::session_create_invitation(connection.session, connection.owner_secret, role, false,
                                                sa::Duration::from_seconds(300), sa::Duration::from_seconds(1800),
                                                publisher_session_now(*publisher_));
    EXPECT_TRUE(issued);
    return issued ? issued->token : std::string();
  }
  std::string join_body(const std::string& token) {
    return R"({"type":"join","session":")" + publisher_->connection.session.id().to_string() + R"(","token":")" +
           token + "\"}";
  }

  // Members are destroyed in reverse order: the publisher first, then the local side that its
  // calls use, and the relay last, so it is still there when the connection ends.
  std::optional<NodeRelay> relay_;
  FakePublication publication_;
  std::optional<RelayPublisher> publisher_;
};

TEST_F(PublisherPoll, RelayMessagesThatEndThePoll) {
  open();
  // The unknown field x doesn't matter, while the wrong case of the type in the first case below
  // ends the connection.
  relay_->send_text(0, R"({"type":"ping","x":1})");
  EXPECT_EQ(type_of(poll_for_text()), "pong");

  struct Case {
    const char* name;
    std::function<void(NodeRelay&)> send;
  };
  for (const auto& c : std::vector<Case>{
           {"a capitalised type", [](NodeRelay& relay) { relay.send_text(0, R"({"type":"Ping"})"); }},
           {"a WebSocket ping", [](NodeRelay& relay) { relay.send_ping(0); }},
           {"media_demand without fan-out",
            [](NodeRelay& relay) {
              relay.send_text(0, R"({"type":"media_demand","audio_opus":true,"audio_pcm":false,"audio_legacy":false})");
            }},
       }) {
    SCOPED_TRACE(c.name);
    open();
    c.send(*relay_);
    ASSERT_TRUE(poll_until_failure());
    EXPECT_EQ(publication_.count("cancel"), 1u) << "the failed poll shut the publisher down";
    EXPECT_FALSE(relay_publisher_poll(*publisher_, publication_)) << "a stopped publisher fails every poll";
    publisher_.reset();  // the program drops the publisher after its shutdown: the connection ends
    const auto closed = relay_->next_of("close", 0);
    ASSERT_FALSE(closed.is_null());
    EXPECT_EQ(*closed.find("code")->if_unsigned(), 1005u) << "a close without status code";
    // publication_ outlives the publisher. Without this the cancel of one case would be counted
    // again in the next, and the expected count of one would fail.
    publication_.log.clear();
  }
}

TEST_F(PublisherPoll, TenSecondsOfSilenceEndThePoll) {
  open();
  const auto took = poll_until_failure(20s);
  ASSERT_TRUE(took);
  // The silence began during open, before the helper read its start time, so the measured span can
  // come out a little under ten seconds. The 500 ms of slack allow for this, and the 20 s timeout
  // leaves the poll enough time to fail by itself.
  EXPECT_GE(*took, 9500ms);
}

TEST_F(PublisherPoll, ServicePeers) {
  {
    // On a path without a session a service join is refused, and the refusal is sent as a reply
    // even for a nil serial. Requests differ: a refused request with a nil serial costs the peer,
    // as BatchesAndBudgets shows.
    open({}, "/publisher");
    for (const auto& serial : {numbered(7), base::Uuid{}}) {
      relay_->send_text(0, service_join(numbered(1), serial, grant_for(1), false));
      expect_reply(numbered(1), serial, "denied");
    }
  }
  open();
  join_service(1, grant_for(1), false);
  join_service(3, grant_for(1), true);  // the other role: both stay
  // The drop of the older peer is sent before the ok of the new one, so the two expectations below
  // can't be swapped.
  relay_->send_text(0, service_join(numbered(2), numbered(1002), grant_for(1), false));
  expect_drop(numbered(1));  // the same member and role: the older peer goes
  expect_reply(numbered(2), numbered(1002), "ok");
  EXPECT_EQ(publisher_->peers.size(), 2u);
  EXPECT_EQ(publisher_->peers.at(numbered(2)).member, publisher_->peers.at(numbered(3)).member);

  // The session holds 8 members: two connections (both roles) for each fill the 16 peers.
  for (std::uint32_t member = 10; member < 17; ++member) {
    join_service(member, grant_for(member), false);
    join_service(member + 100, grant_for(member), true);
  }
  EXPECT_EQ(publisher_->peers.size(), 16u);
  relay_->send_text(0, service_join(numbered(30), numbered(1030), grant_for(30), false));
  expect_reply(numbered(30), numbered(1030), "denied");

  // A renewal that changes only the lifetime keeps the peer; one that changes permissions drops it.
  relay_->send_text(0, R"({"type":"service_renew","peer":")" + numbered(10).to_string() + R"(","grant":)" +
                           grant_json(grant_for(10, 3, 1500)) + "}");
  // An accepted renewal gets no answer, so a ping has to show that nothing was sent. The
  // permissions stayed at 3 and just the lifetime fell from 2000 to 1500.
  expect_nothing_before_pong();
  EXPECT_TRUE(publisher_->peers.contains(numbered(10)));
  relay_->send_text(0, R"({"type":"service_renew","peer":")" + numbered(10).to_string() + R"(","grant":)" +
                           grant_json(grant_for(10, 1)) + "}");
  expect_drop(numbered(10));

  // A service peer's request needs its grant; a guest's may not carry one.
  relay_->send_text(0, request(numbered(11), numbered(5000), R"({"type":"heartbeat"})"));
  expect_reply(numbered(11), numbered(5000), "denied");
  relay_->send_text(0, request(numbered(11), numbered(5001), R"({"type":"heartbeat"})", grant_for(11)));
  expect_reply(numbered(11), numbered(5001), "ok");

  open();  // a guest: the table above is too full for guests to join
  relay_->send_text(0, request(numbered(40), numbered(5002), join_body(invitation(sa::InvitationRole::viewer))));
  expect_reply(numbered(40), numbered(5002), "joined");
  relay_->send_text(0, request(numbered(40), numbered(5003), R"({"type":"heartbeat"})", grant_for(40)));
  expect_reply(numbered(40), numbered(5003), "denied");
}

TEST_F(PublisherPoll, LaneChangeDropsViewersAndLeaseHolderLeaving) {
  open({"--grant", "x-brindlex-media-lane=1"});  // the lanes themselves are refused: generation stays 0
  ASSERT_NE(publisher_->connection.uplink, nullptr);
  join_service(1, grant_for(1), false);
  join_service(2, grant_for(2, 48), true);
  publisher_->media_lane_generation_seen = 1;  // lane 1 ended between two polls
  // Read before expect_drop, since the poll inside it notices the lane change. That poll drops
  // peer 1, keeps the control peer 2 and raises the epoch of the shared audio by one.
  const auto epoch = publisher_->fanout_audio.epoch;
  expect_drop(numbered(1));
  EXPECT_TRUE(publisher_->peers.contains(numbered(2)));
  EXPECT_EQ(publisher_->fanout_audio.epoch, epoch + 1);

  // The lease holder leaves: the local side gets "cancel".
  relay_->send_text(0, request(numbered(2), numbered(10), R"({"type":"acquire"})", grant_for(2, 48)));
  expect_reply(numbered(2), numbered(10), "ok");
  const auto cancels = publication_.count("cancel");
  relay_->send_text(0, R"({"type":"gone","peer":")" + numbered(2).to_string() + "\"}");
  expect_nothing_before_pong();
  EXPECT_EQ(publication_.count("cancel"), cancels + 1);
}

TEST_F(PublisherPoll, DispatchTable) {
  open();
  relay_->send_text(0, request(numbered(40), numbered(1), join_body(invitation(sa::InvitationRole::viewer))));
  expect_reply(numbered(40), numbered(1), "joined");
  // A guest that has joined may neither resume as a service nor join again, yet both refusals
  // leave it in place: its release below gets ok, even without a lease.
  relay_->send_text(0, request(numbered(40), numbered(2), R"({"type":"service_resume","token":")" +
                                                             std::string(64, 'a') + "\"}"));
  expect_reply(numbered(40), numbered(2), "denied");
  relay_->send_text(0, request(numbered(40), numbered(3), join_body(invitation(sa::InvitationRole::viewer))));
  expect_reply(numbered(40), numbered(3), "denied");
  relay_->send_text(0, request(numbered(40), numbered(4), R"({"type":"release"})"));
  expect_reply(numbered(40), numbered(4), "ok");
  // Native media is not configured: the requests that need it are refused at the gate.
  EXPECT_FALSE(guest_media_gate(*publisher_, guest_request::Describe{}, publication_));
  EXPECT_FALSE(guest_media_gate(*publisher_, guest_request::AudioAck{}, publication_));
  EXPECT_TRUE(guest_media_gate(*publisher_, guest_request::View{}, publication_));
  EXPECT_TRUE(guest_media_gate(*publisher_, guest_request::Listen{}, publication_));

  // Two connections of one member (the same grant, both roles): the lease goes to one of them.
  const auto both = grant_for(5, 51);  // parameters read and write, mirror view and input
  join_service(5, both, true);
  join_service(6, both, false);
  relay_->send_text(0, request(numbered(5), numbered(10), R"({"type":"acquire"})", both));
  expect_reply(numbered(5), numbered(10), "ok");
  // The lease belongs to a connection, not to a member: peer 6 of the same member gets
  // control_busy. When the holder asks again it gets ok and keeps the same lease number, so no
  // second lease is made.
  const auto number = publisher_->peers.at(numbered(5)).lease.number;
  relay_->send_text(0, request(numbered(6), numbered(11), R"({"type":"acquire"})", both));
  const auto busy = poll_for_text();
  EXPECT_EQ(reply_type(busy), "input_unavailable");
  EXPECT_EQ(reason_of(busy), "control_busy");
  relay_->send_text(0, request(numbered(5), numbered(12), R"({"type":"acquire"})", both));
  expect_reply(numbered(5), numbered(12), "ok");
  EXPECT_EQ(publisher_->peers.at(numbered(5)).lease.number, number);

  // The first step of an input: the lease holder only, relay sequences rising, the session
  // sequence counted by the publisher for service peers.
  const auto now = publisher_session_now(*publisher_);
  auto& holder = publisher_->peers.at(numbered(5));
  // Called directly, without the relay. The relay sequence may jump, here from 7 to 9, as long as
  // it rises, while the session sequence counts 1, 2. The refused repeat of 7 uses up no session
  // number, or the second input would get 3.
  auto first = relay_admit_input(*publisher_, holder, 7, sa::Permission::parameters_write, now);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->sequence, 1u);
  EXPECT_EQ(holder.last_relay_sequence, 7u);
  EXPECT_FALSE(relay_admit_input(*publisher_, holder, 7, sa::Permission::parameters_write, now)) << "not rising";
  auto second = relay_admit_input(*publisher_, holder, 9, sa::Permission::mirror_input, now);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sequence, 2u);
  EXPECT_EQ(publisher_->relay_input_counter, 2u);
  // Number 10 rises and the holder has the lease, so the permission alone is refused: audio_listen
  // isn't a kind of input.
  EXPECT_FALSE(relay_admit_input(*publisher_, holder, 10, sa::Permission::audio_listen, now)) << "no such input";
  EXPECT_FALSE(relay_admit_input(*publisher_, publisher_->peers.at(numbered(6)), 1, sa::Permission::mirror_input, now))
      << "without the lease";

  // MIDI from a peer without the control role.
  relay_->send_text(0, request(numbered(6), numbered(13), kBankTransport, both));
  expect_reply(numbered(6), numbered(13), "denied");
  relay_->send_text(0, request(numbered(5), numbered(14), kBankTransport, both));
  expect_reply(numbered(5), numbered(14), "midi_bank_state");

  // With 8 peers a join is refused and its token stays unused.
  for (std::uint32_t peer = 20; peer < 25; ++peer) join_service(peer, grant_for(peer), false);
  // The eight are guest 40, peers 5 and 6, and peers 20 to 24. A guest is refused at 8 peers
  // although service peers can fill 16, as ServicePeers shows.
  ASSERT_EQ(publisher_->peers.size(), 8u);
  const auto token = invitation(sa::InvitationRole::viewer);
  relay_->send_text(0, request(numbered(41), numbered(15), join_body(token)));
  expect_reply(numbered(41), numbered(15), "denied");
  relay_->send_text(0, R"({"type":"gone","peer":")" + numbered(24).to_string() + "\"}");
  relay_->send_text(0, request(numbered(41), numbered(16), join_body(token)));
  expect_reply(numbered(41), numbered(16), "joined");
}

TEST_F(PublisherPoll, BatchesAndBudgets) {
  open();
  const auto grant = grant_for(1);
  join_service(1, grant, true);
  join_service(5, grant_for(5, 48), false);  // mirror view and input only
  join_service(6, grant_for(6, 1), false);   // read only
  // The busy answer of a full batch goes to whoever may ask for it; `acquire` needs either write
  // permission, and a nil serial that is permitted costs nothing.
  struct Pressed {
    std::uint32_t peer;
    std::uint16_t permissions;
    const char* body;
    const char* answer;
  };
  // The index of a row is also its place in the burst and gives its serial: row 2 is peer 6 with
  // serial 102. Peer 6 may not acquire and peer 5 may not set parameters, so they get denied and
  // not busy.
  const std::vector<Pressed> table = {
      {1, 3, R"({"type":"acquire"})", "input_unavailable"},
      {5, 48, R"({"type":"acquire"})", "input_unavailable"},
      {6, 1, R"({"type":"acquire"})", "denied"},
      {5, 48, kSetParameter.c_str(), "denied"},
  };
  std::vector<std::string> burst;
  // The burst has exactly kRelayBatch texts, the size that makes a poll count as full: serials 100
  // to 103 from the table, then one nil serial, then parameter changes from peer 1.
  for (std::uint32_t serial = 0; serial < kRelayBatch; ++serial) {
    if (serial < table.size()) {
      const auto& row = table[serial];
      burst.push_back(request(numbered(row.peer), numbered(100 + serial), row.body, grant_for(row.peer, row.permissions)));
    } else if (serial == table.size()) {
      burst.push_back(request(numbered(1), base::Uuid{}, R"({"type":"acquire"})", grant));
    } else {
      burst.push_back(request(numbered(1), numbered(100 + serial), kSetParameter, grant));
    }
  }
  one_batch(burst);
  one_batch({request(numbered(1), numbered(200), kSetParameter, grant)});  // the next poll is pressed too
  // Runs one turn past the batch: the last turn reads the answer to serial 200 from the following
  // poll. That poll was given a single request and still answers control_busy, because the batch
  // before it was full.
  for (std::uint32_t serial = 0; serial <= kRelayBatch; ++serial) {
    if (serial == table.size()) continue;  // the nil serial: no answer, and no drop
    const auto reply = poll_for_text();
    const bool row = serial < table.size();
    EXPECT_EQ(NodeRelay::text_of(reply, "serial"), numbered(serial == kRelayBatch ? 200 : 100 + serial).to_string());
    EXPECT_EQ(reply_type(reply), row ? table[serial].answer : "input_unavailable") << serial;
    if (reply_type(reply) == "input_unavailable") {
      EXPECT_EQ(reason_of(reply), "control_busy") << serial;
    }
  }
  EXPECT_TRUE(publisher_->peers.contains(numbered(1)));

  // A nil serial: served without a reply; refused, it costs the peer.
  relay_->send_text(0, request(numbered(1), base::Uuid{}, R"({"type":"heartbeat"})", grant));
  expect_nothing_before_pong();
  relay_->send_text(0, request(numbered(1), base::Uuid{}, R"({"type":"service_resume","token":")" +
                                                              std::string(64, 'a') + "\"}", grant));
  expect_drop(numbered(1));

  // A request whose peer leaves later in the same batch is skipped.
  join_service(2, grant_for(2), false);
  one_batch({request(numbered(2), numbered(300), R"({"type":"heartbeat"})", grant_for(2)),
             R"({"type":"gone","peer":")" + numbered(2).to_string() + "\"}"});
  expect_nothing_before_pong();

  // A view handled more than 1 s after its batch began drops its peer, unanswered.
  join_service(3, grant_for(3), true);
  join_service(4, grant_for(4), false);
  // The MIDI request must come first in the batch. Its 1100 ms of delay push the view behind it
  // past the 1 s limit, counted from the batch's start. The MIDI answer itself is still sent,
  // however late.
  publication_.bank_delay = 1100ms;
  one_batch({request(numbered(3), numbered(400), kBankTransport, grant_for(3)),
             request(numbered(4), numbered(401), R"({"type":"view"})", grant_for(4))});
  expect_reply(numbered(3), numbered(400), "midi_bank_state");
  expect_drop(numbered(4));
}

// The replies of one batch are written together at its end, while a drop is sent when it happens:
// the relay still reads everything in the batch's order.
TEST_F(PublisherPoll, OneBatchIsAnsweredInItsOrder) {
  open();
  join_service(1, grant_for(1), true);
  join_service(2, grant_for(2), false);
  // The refused service_resume has a nil serial, so it causes a drop in the middle of the batch
  // and not a reply. If that drop overtook the replies collected before it, it would be read ahead
  // of serial 10 and the pong.
  one_batch({request(numbered(1), numbered(10), R"({"type":"heartbeat"})", grant_for(1)),
             R"({"type":"ping"})",
             request(numbered(2), base::Uuid{}, R"({"type":"service_resume","token":")" + std::string(64, 'a') + "\"}",
                     grant_for(2)),
             service_join(numbered(3), numbered(11), grant_for(3), false),
             request(numbered(1), numbered(12), R"({"type":"heartbeat"})", grant_for(1))});
  expect_reply(numbered(1), numbered(10), "ok");
  EXPECT_EQ(type_of(poll_for_text()), "pong");
  expect_drop(numbered(2));
  expect_reply(numbered(3), numbered(11), "ok");
  expect_reply(numbered(1), numbered(12), "ok");
  expect_nothing_before_pong();
}

TEST_F(PublisherPoll, ShutdownOrder) {
  open({"--grant", "x-brindlex-media-lane=1"});
  FakeMedia media;
  // Media and publication share one log, so the comparison below checks the order between them:
  // MIDI and bank requests are cancelled first, then the input, and the media switches go off
  // last.
  media.log = &publication_.log;
  publication_.media = &media;
  ASSERT_NE(publisher_->connection.uplink, nullptr);
  publication_.log.clear();
  publisher_shutdown(*publisher_, publication_);
  EXPECT_EQ(publication_.log,
            (std::vector<std::string>{"midi cancel all", "bank cancel all", "cancel", "audio off", "image off"}));
  EXPECT_EQ(publisher_->connection.uplink, nullptr) << "the uplink was stopped and joined";
  EXPECT_FALSE(relay_publisher_poll(*publisher_, publication_));
  // Dropped here and not at the end of the test, so the close can be awaited from the relay, and
  // media, a local object, outlives the publisher.
  publisher_.reset();
  const auto closed = relay_->next_of("close", 0);
  ASSERT_FALSE(closed.is_null());
  EXPECT_EQ(*closed.find("code")->if_unsigned(), 1005u);
}

}  // namespace
}  // namespace brindlex::remote_relay
