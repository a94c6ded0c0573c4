// The live-topology session loop over loopback sockets: a running transport whose sessions hand
// their application messages to a recording handler, and a client that plays the peer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "brindlex/daemon/live_topology/live_topology_session.hpp"
#include "brindlex/daemon/transport/transport.hpp"
#include "brindlex/daemon/live_topology/live_topology_service.hpp"
#include "brindlex/fake_source/model.hpp"
#include "brindlex/protocol/parameter_messages.hpp"
#include "brindlex/protocol/state.hpp"
#include "brindlex/protocol/transport.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "test_support.hpp"

namespace brindlex::daemon {
namespace {

using namespace std::chrono_literals;
using protocol::MessageType;

struct Recorded {
  std::mutex guard;
  std::vector<std::size_t> payload_sizes;  // of each message the handler received
  std::shared_ptr<WakeEventWaker> waker;   // the session's, once negotiated
  std::atomic<int> drains{0};              // turns that ran the writers' hook
};

class RecordingService final : public LiveTopologyService {
 public:
  explicit RecordingService(std::shared_ptr<Recorded> recorded) : recorded_(std::move(recorded)) {}
  ConnectionOutcome serve(LiveTopologyConnection& live) override {
    return serve_live_topology_session(
        live,
        [this](ApplicationTurn&, protocol::MessageEnvelope& envelope) {
          std::lock_guard lock(recorded_->guard);
          recorded_->payload_sizes.push_back(envelope.payload.size());
          return BinaryVerdict{true, std::nullopt};
        },
        [this](ApplicationTurn& turn) -> std::optional<ConnectionOutcome> {
          {
            std::lock_guard lock(recorded_->guard);
            recorded_->waker = turn.waker;
          }
          ++recorded_->drains;
          return std::nullopt;
        });
  }
  base::Result<void, std::string> stop() override { return {}; }

 private:
  std::shared_ptr<Recorded> recorded_;
};

struct Daemon {
  std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
  std::uint16_t port = 0;
  std::unique_ptr<DaemonTransport> transport;

  // Without `live_topology`, sessions hand their messages to a recording handler.
  explicit Daemon(TransportSettings settings = {}, LiveTopologyStarter live_topology = {},
                  std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock()) {
    auto listener = net::TcpListener::bind(net::SocketAddress::loopback_v4(0)).value();
    port = listener.local_address().value().port();
    WebSocketTransportOptions options;
    options.settings = settings;
    options.clock = std::move(clock);
    options.live_topology = live_topology ? std::move(live_topology)
                                          : [recorded = recorded](const base::Uuid&, SharedCounters,
                                                                  std::shared_ptr<const Logger>, std::chrono::milliseconds)
        -> base::Result<std::unique_ptr<LiveTopologyService>, std::string> {
      return std::make_unique<RecordingService>(recorded);
    };
    auto sink = std::make_shared<testing::CapturingSink>();
    auto logger = std::make_shared<const Logger>(Logger::make("info", sink).value());
    transport = start_daemon_transport(std::move(listener), TransportStart{base::Uuid::random_v4().value(), logger, [] {}},
                                       std::move(options))
                    .value();
  }
  ~Daemon() {
    if (!stopped) (void)transport->stop();
  }
  TransportStopReport stop() {
    stopped = true;
    return transport->stop().value();
  }
  bool stopped = false;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  std::vector<std::size_t> dispatched() {
    std::lock_guard lock(recorded->guard);
    return recorded->payload_sizes;
  }
};

protocol::NegotiatedTransport transport_of(protocol::ProtocolVersion version) {
  const auto limits = protocol::check_transport_limits(8192, 8192).value();
  return protocol::negotiated_transport_new(version, protocol::WireCodec::Protobuf, protocol::Compression::None, limits)
      .value();
}

// The peer: reads the server's hello and offer, and frames its own messages.
struct Client {
  net::WebSocketConnection socket;
  protocol::Identity session;
  protocol::Identity source = protocol::protocol_parse_identity("7a000000-0000-4000-8000-00000000000a").value();
  std::uint64_t sequence = 1;

  static Client open(const Daemon& daemon, bool answer_pings = true) {
    auto socket = net::connect_websocket("ws://127.0.0.1:" + std::to_string(daemon.port) + "/", {},
                                         net::CodecSettings{.answer_pings = answer_pings})
                      .value();
    auto hello = socket.read().value();
    EXPECT_EQ(hello.kind, net::WebSocketEvent::Kind::binary);
    auto offer_message = socket.read().value();
    const auto offer = protocol::protocol_decode_frame(offer_message.payload, transport_of({1, 0})).value();
    EXPECT_EQ(offer.message_type, MessageType::TransportOffer);
    return Client{std::move(socket), offer.session_id};
  }

  std::vector<std::uint8_t> frame(MessageType type, std::vector<std::uint8_t> payload, protocol::ProtocolVersion version,
                                  std::optional<protocol::MessageOrigin> origin = std::nullopt) {
    const auto id = protocol::protocol_derive_message_id(session, source, sequence);
    const protocol::MessageEnvelope envelope{version, type,      session, source, id, sequence++,
                                             origin.value_or(protocol::MessageOrigin{source, id}), 5,
                                             std::move(payload)};
    return protocol::protocol_encode_frame(envelope, transport_of(version)).value();
  }

  void negotiate() {
    const auto offer = protocol::transport_offer_new({{1, 5}}, {protocol::WireCodec::Protobuf},
                                                     {protocol::Compression::None},
                                                     protocol::check_transport_limits(8192, 8192).value())
                           .value();
    ASSERT_TRUE(socket.send_binary(frame(MessageType::TransportOffer, protocol::protocol_encode_transport_offer(offer),
                                         {1, 0})));
    const auto accept = next_binary();
    ASSERT_TRUE(accept.has_value());
    EXPECT_EQ(accept->message_type, MessageType::TransportAccept);
  }

  // A fresh resume; the snapshot's parameters.
  std::vector<protocol::SnapshotParameter> resume_fresh() {
    // Field 1: the protocol version 1.5 (major in its field 1, minor in its field 2).
    EXPECT_TRUE(socket.send_binary(frame(MessageType::StateResume, {0x0a, 0x04, 0x08, 0x01, 0x10, 0x05}, {1, 5})));
    for (;;) {
      const auto next = next_binary();
      if (!next) return {};
      if (next->message_type == MessageType::StateSnapshot) {
        return protocol::protocol_decode_state_snapshot(next->payload).value().parameters();
      }
    }
  }

  // The next application frame from the server, skipping pings; nothing once the connection ends.
  std::optional<protocol::MessageEnvelope> next_binary() {
    for (;;) {
      auto event = socket.read();
      if (!event) return std::nullopt;
      if (event->kind == net::WebSocketEvent::Kind::binary) {
        return protocol::protocol_decode_frame(event->payload, transport_of({1, 5})).value();
      }
      if (event->kind == net::WebSocketEvent::Kind::close) return std::nullopt;
    }
  }

  // Reads until the server closes; its close frame.
  std::optional<net::CloseFrame> close_frame() {
    for (;;) {
      auto event = socket.read();
      if (!event) return std::nullopt;
      if (event->kind == net::WebSocketEvent::Kind::close) return event->close;
    }
  }
};

bool contains(const std::vector<std::uint8_t>& bytes, std::string_view text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

TEST(LiveTopologyLoop, PayloadsUpToTheLogicalMaximumAreDispatchedLargerOnesRefusedWithTheConnectionOpen) {
  Daemon daemon;
  auto client = Client::open(daemon);
  client.negotiate();
  const auto origin = protocol::MessageOrigin{
      client.source, protocol::protocol_derive_message_id(client.session, client.source, 77)};
  struct Case {
    std::size_t payload;
    bool dispatched;
  };
  for (const Case test : {Case{0, true}, Case{2048, true}, Case{2049, false}, Case{4000, false}, Case{1, true}}) {
    const auto before = daemon.dispatched().size();
    const auto bytes = client.frame(MessageType::ParameterObservation, std::vector<std::uint8_t>(test.payload, 7),
                                    {1, 5}, origin);
    const auto refused_id = protocol::protocol_derive_message_id(client.session, client.source, client.sequence - 1);
    ASSERT_TRUE(client.socket.send_binary(bytes)) << test.payload;
    if (test.dispatched) {
      (void)test_support::eventually([&] { return daemon.dispatched().size() != before; }, test_support::kEventuallyLimit, 5ms);
      ASSERT_EQ(daemon.dispatched().size(), before + 1) << test.payload;
      EXPECT_EQ(daemon.dispatched().back(), test.payload);
      continue;
    }
    const auto answer = client.next_binary();
    ASSERT_TRUE(answer.has_value()) << "the connection stays open after a refused payload of " << test.payload;
    EXPECT_EQ(answer->message_type, MessageType::ProtocolError);
    EXPECT_EQ(answer->origin, origin) << "stamped with the refused message's origin";
    EXPECT_TRUE(contains(answer->payload, "application payload exceeds the 2 KiB logical maximum"));
    const auto& id = refused_id.bytes();
    EXPECT_TRUE(std::search(answer->payload.begin(), answer->payload.end(), id.begin(), id.end()) !=
                answer->payload.end())
        << "names the refused message";
    EXPECT_EQ(daemon.dispatched().size(), before);
  }
}

TEST(LiveTopologyLoop, EndingsByWhatThePeerSends) {
  struct Case {
    std::string_view name;
    bool negotiate;
    std::function<void(Client&)> send;
    std::uint16_t code;
    std::string_view reason;
  };
  const std::vector<Case> cases{
      {"text before negotiation", false, [](Client& c) { ASSERT_TRUE(c.socket.send_text("{}")); }, 1003,
       "binary_required"},
      {"text after negotiation", true, [](Client& c) { ASSERT_TRUE(c.socket.send_text("")); }, 1003,
       "binary_required"},
      {"a first message that is no offer", false,
       [](Client& c) { ASSERT_TRUE(c.socket.send_binary(std::vector<std::uint8_t>{1, 2, 3})); }, 4002,
       "application_protocol_error"},
      {"a frame that does not decode after negotiation", true,
       [](Client& c) { ASSERT_TRUE(c.socket.send_binary(std::vector<std::uint8_t>(40, 0))); }, 4002,
       "application_protocol_error"},
      {"a frame of the bootstrap version after negotiation", true,
       [](Client& c) { ASSERT_TRUE(c.socket.send_binary(c.frame(MessageType::TransportOffer, {}, {1, 0}))); }, 4002,
       "application_protocol_error"},
  };
  Daemon daemon;
  for (const auto& test : cases) {
    auto client = Client::open(daemon);
    if (test.negotiate) client.negotiate();
    test.send(client);
    const auto close = client.close_frame();
    ASSERT_TRUE(close.has_value()) << test.name;
    EXPECT_EQ(close->code, test.code) << test.name;
    EXPECT_EQ(close->reason, test.reason) << test.name;
  }
  EXPECT_TRUE(daemon.dispatched().empty());
}

TEST(LiveTopologyLoop, PingsDoNotExtendTheNegotiationDeadline) {
  TransportSettings settings;
  settings.ping_interval = 100ms;
  settings.idle_timeout = 300ms;
  Daemon daemon(settings);
  auto client = Client::open(daemon);
  const auto started = std::chrono::steady_clock::now();
  // The client never negotiates but stays active: it pings at once and again at every server ping
  // (which its codec answers), so without the negotiation deadline it would never go idle. It acts
  // only on what it reads, and the daemon's close at the deadline may come before or after any of
  // its writes: a write that fails, a reset or the end of the stream is that close.
  client.socket.socket().set_read_timeout(3s);  // a safety net: a server ping comes every 100 ms
  bool open = client.socket.send_ping(std::vector<std::uint8_t>{1}).has_value();
  std::optional<net::CloseFrame> close;
  // Each look is a read, which waits for the next frame by itself.
  (void)test_support::eventually(
      [&] {
        if (!open) return true;
        auto event = client.socket.read();
        if (!event) {
          open = event.error().is_timeout();
        } else if (event->kind == net::WebSocketEvent::Kind::close) {
          close = event->close;
          open = false;
        } else if (event->kind == net::WebSocketEvent::Kind::ping) {
          open = client.socket.send_ping(std::vector<std::uint8_t>{1}).has_value();
        }
        return !open;
      },
      3s, 0ms);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(open) << "still open after 3 s: the pings kept it open";
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 2s) << "closed at the deadline, not kept open by the pings";
  if (close) {  // the close frame can be lost to a reset when a ping crossed it
    EXPECT_EQ(close->code, 4001);
    EXPECT_EQ(close->reason, "idle_timeout");
  }
  EXPECT_EQ(daemon.stop().websocket_idle_timeouts, 1U);
}

TEST(LiveTopologyLoop, RefusedMessagesDoNotPostponeTheIdleClose) {
  TransportSettings settings;
  settings.ping_interval = 100ms;
  settings.idle_timeout = 300ms;
  Daemon daemon(settings);
  auto client = Client::open(daemon, false);  // the server's pings go unanswered
  client.negotiate();
  const auto started = std::chrono::steady_clock::now();
  std::optional<net::CloseFrame> close;
  client.socket.socket().set_read_timeout(10ms);
  (void)test_support::eventually(
      [&] {
        // Faster than the read poll: every one is refused with a protocol.error.
        if (!client.socket.send_binary(client.frame(MessageType::ParameterObservation, std::vector<std::uint8_t>(2049, 1),
                                                    {1, 5}))) {
          return true;
        }
        auto event = client.socket.read();
        if (event && event->kind == net::WebSocketEvent::Kind::close) close = event->close;
        return close.has_value() || (!event && !event.error().is_timeout());
      },
      3s, 0ms);
  // The peer keeps writing after the close, so the close frame can be lost to a reset: the
  // daemon's count says how the connection ended.
  const auto waited = std::chrono::steady_clock::now() - started;
  if (close) {
    EXPECT_EQ(close->code, 4001);
  }
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 2s);
  EXPECT_TRUE(daemon.dispatched().empty());
  EXPECT_EQ(daemon.stop().websocket_idle_timeouts, 1U);
}

TEST(LiveTopologyLoop, AQueuedDeliveryEndsTheSocketWaitAtOnce) {
  Daemon daemon;  // a turn that waited for its next deadline, the first ping, would take 15 s
  auto client = Client::open(daemon);
  client.negotiate();
  std::shared_ptr<WakeEventWaker> waker;
  (void)test_support::eventually(
      [&] {
        std::lock_guard lock(daemon.recorded->guard);
        waker = daemon.recorded->waker;
        return waker != nullptr;
      },
      test_support::kEventuallyLimit, 5ms);
  ASSERT_TRUE(waker);
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(20ms);  // the loop is back in its wait
    const int before = daemon.recorded->drains.load();
    const auto woken = std::chrono::steady_clock::now();
    waker->wake();
    (void)test_support::eventually([&] { return daemon.recorded->drains.load() != before; }, 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - woken, 1500ms) << "round " << round;
  }
}

TEST(LiveTopologyLoop, AnIdleTurnWaitsForItsNextDeadlineNotForAPoll) {
  const TransportSettings settings;  // pings after 15 s of quiet, closes after 30 s
  const base::ManualClock clock;
  const auto began = clock.now();
  struct Case {
    std::string_view name;
    SessionKeepAlive keep_alive;
    std::optional<std::chrono::milliseconds> role_due;  // after `began`
    std::chrono::milliseconds due;                      // after `began`
  };
  const std::vector<Case> cases{
      {"negotiated and quiet: the first ping", {began, began, false, false}, std::nullopt, 15s},
      {"active a while ago: the ping after it", {began, began + 4s, false, false}, std::nullopt, 19s},
      {"a ping unanswered: the idle close", {began, began + 4s, true, false}, std::nullopt, 34s},
      {"still negotiating, active since: the negotiation limit", {began, began + 20s, true, true}, std::nullopt, 30s},
      {"a paced run falling due first", {began, began, false, false}, 42ms, 42ms},
      {"a registration's limit after the ping", {began, began, false, false}, 60s, 15s},
  };
  for (const auto& test : cases) {
    const auto role = test.role_due ? std::optional{began + *test.role_due} : std::nullopt;
    EXPECT_EQ(session_next_due(settings, test.keep_alive, role), began + test.due) << test.name;
  }
}

TEST(LiveTopologyLoop, TheKeepAliveRunsOnTheTransportsClock) {
  auto clock = std::make_shared<base::ManualClock>();
  Daemon daemon({}, {}, clock);
  auto client = Client::open(daemon, false);
  client.negotiate();
  // The turn after the accepting one drains: by then the accept counts as the peer's last activity.
  ASSERT_TRUE(test_support::eventually([&] { return daemon.recorded->drains.load() > 0; }));
  // A pong that answers no ping is no activity: it only ends the loop's wait, so that the turn
  // looks at the clock, which has moved without the loop's knowing.
  const auto stray_pong = [&] { ASSERT_TRUE(client.socket.send_pong(std::vector<std::uint8_t>{9})); };
  client.socket.socket().set_read_timeout(5s);
  clock->advance(15s);
  stray_pong();
  auto ping = client.socket.read();
  ASSERT_TRUE(ping.has_value()) << "no ping once 15 s of the transport's clock had passed";
  EXPECT_EQ(ping->kind, net::WebSocketEvent::Kind::ping);
  EXPECT_EQ(ping->payload, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
  clock->advance(15s);
  stray_pong();
  const auto close = client.close_frame();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->code, 4001);
  EXPECT_EQ(close->reason, "idle_timeout");
}

TEST(LiveTopologyLoop, TheReadWaitLastsUntilTheNextDeadlineRoundedUp) {
  const base::ManualClock clock;
  const auto now = clock.now();
  struct Case {
    std::chrono::nanoseconds until_due;
    std::chrono::milliseconds wait;
  };
  for (const Case test : {Case{-5ms, 0ms}, Case{0ns, 0ms}, Case{1ns, 1ms}, Case{41'200us, 42ms}, Case{50ms, 50ms},
                          Case{15s, 15s}}) {
    EXPECT_EQ(session_read_wait(now, now + test.until_due), test.wait) << test.until_due.count();
  }
}

TEST(LiveTopologyLoop, APacedRunLeavesWhenDueNotAtTheNextPing) {
  // A run that waited for the loop's next deadline of its own, the first ping, would take 15 s.
  Daemon daemon({}, authority_live_topology());
  auto mover = Client::open(daemon);
  mover.negotiate();
  auto watcher = Client::open(daemon);
  watcher.source = protocol::protocol_parse_identity("7a000000-0000-4000-8000-00000000000b").value();
  watcher.negotiate();
  const auto fake_instance = protocol::protocol_parse_identity(fake_source::kFakeInstanceIdText).value();
  const auto parameters = mover.resume_fresh();
  ASSERT_FALSE(parameters.empty());
  ASSERT_FALSE(watcher.resume_fresh().empty());
  const auto target = std::find_if(parameters.begin(), parameters.end(),
                                   [&](const auto& entry) { return entry.instance_id == fake_instance; });
  ASSERT_NE(target, parameters.end());
  std::uint64_t revision = target->parameter_revision;

  // Update-phase moves reach the other browser on its paced path: the first at once, the
  // second as a run that falls due 42 ms after it.
  std::vector<std::chrono::steady_clock::time_point> heard;
  for (const double value : {0.25, 0.75}) {
    const protocol::ParameterCommand command{fake_instance, target->parameter_id,
                                             protocol::protocol_parse_identity("7b000000-0000-4000-8000-000000000001").value(),
                                             GesturePhase::update, value, revision++};
    ASSERT_TRUE(mover.socket.send_binary(
        mover.frame(MessageType::ParameterCommand, protocol::protocol_encode_parameter_command(command), {1, 5})));
    for (;;) {
      const auto next = watcher.next_binary();
      ASSERT_TRUE(next.has_value());
      if (next->message_type == MessageType::StateDelta) break;
    }
    heard.push_back(std::chrono::steady_clock::now());
  }
  EXPECT_LT(heard[1] - heard[0], 1500ms);
}

}  // namespace
}  // namespace brindlex::daemon
