// The listener loops with WebSocket clients of our own network library (the interoperability with
// Node `ws` is the server tests' part): slots, one browser at a time on an editor's main link, the
// standalone lifetime under a manual clock, the observer's hello and the previous failure.

#include "brindlex/plugin_host/native_mirror/mirror_listeners.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "brindlex/net/websocket.hpp"
#include "brindlex/test_support/eventually.hpp"

namespace brindlex::plugin_host::native_mirror {
namespace {

using namespace std::chrono_literals;

const std::string kToken(64, 'd');

json::Value audio_identity() {
  json::Value identity = json::Value::object();
  identity.set("audio_only", true);
  identity.set("instance", "6f1c2a3e-59b4-4c2d-9e8f-0a1b2c3d4e5f");
  identity.set("runtime", "0d9e8f7a-6b5c-4d3e-8f1a-2b3c4d5e6f70");
  return identity;
}

struct Listening {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<net::StopSignal> stop = net::StopSignal::make().value();
  std::shared_ptr<MirrorState> state = mirror_state_new().value();
  std::string host;
  std::atomic<bool> ended{false};  // before the thread: it outlives the thread's last write
  std::jthread thread;

  // Starts the media listener; `adjust` sets the kind of session.
  explicit Listening(const std::function<void(MirrorMediaListenerSettings&)>& adjust) {
    MirrorMediaListenerSettings settings{net::TcpListener::bind(net::SocketAddress::loopback_v4(0)).value()};
    host = settings.listener.local_address().value().to_string();
    settings.host = host;
    settings.media_token = kToken;
    settings.label = "Listener test";
    settings.state = state;
    settings.stop = stop;
    settings.clock = clock;
    adjust(settings);
    thread = std::jthread([this, settings = std::move(settings)]() mutable {
      mirror_media_listener(std::move(settings));
      ended = true;
    });
  }
  ~Listening() { stop->request_stop(); }
};

// A browser-like client: connects from the listener's origin, authenticates, reads the hello.
struct Client {
  std::optional<net::WebSocketConnection> connection;
  std::string hello;

  static std::optional<Client> open(const std::string& host, const std::string& token = kToken) {
    net::ConnectOptions options;
    options.io_timeout = 10000ms;
    options.extra_headers.add("Origin", "http://" + host);
    auto connected = net::connect_websocket("ws://" + host + "/media", options, {});
    if (!connected) return std::nullopt;
    Client client;
    client.connection.emplace(std::move(*connected));
    if (!client.connection->send_text(R"({"type":"auth","token":")" + token + R"("})")) return std::nullopt;
    auto hello = client.next_text();
    if (!hello) return std::nullopt;
    client.hello = *hello;
    return client;
  }
  std::optional<std::string> next_text() {
    for (;;) {
      auto event = connection->read();
      if (!event) return std::nullopt;
      if (event->kind == net::WebSocketEvent::Kind::text) return std::string(event->text());
      if (event->kind == net::WebSocketEvent::Kind::close) return "close " + net::describe_close(event->close);
    }
  }
  // Reads until the server's close; its description.
  std::string until_close() {
    for (;;) {
      auto text = next_text();
      if (!text) return "(ended without a close)";
      if (text->starts_with("close ")) return *text;
    }
  }
};

TEST(MirrorMediaListener, AnAudioOnlySessionServesEightListenersAndClosesTheNinth) {
  Listening listening([](MirrorMediaListenerSettings& settings) {
    settings.until_stopped = true;
    settings.audio_only = true;
    settings.identity = MirrorIdentity{audio_identity(), MirrorSessionKind::daw_read_only};
  });
  std::vector<Client> clients;
  for (int i = 0; i < 8; ++i) {
    auto client = Client::open(listening.host);
    ASSERT_TRUE(client) << i;
    EXPECT_NE(client->hello.find(R"("isolated_ui":false)"), std::string::npos);
    clients.push_back(std::move(*client));
  }
  // The ninth: accepted by the kernel, then closed by the listener before a byte is read.
  auto ninth = net::TcpStream::connect(net::SocketAddress::parse(listening.host).value(), 5000ms).value();
  ninth.set_read_timeout(10000ms);
  std::uint8_t byte = 0;
  auto read = ninth.read({&byte, 1});
  EXPECT_TRUE(!read || *read == 0) << "closed without an answer";

  (void)clients.front().connection->close();
  EXPECT_EQ(clients.front().until_close().substr(0, 6), "close ");
  clients.erase(clients.begin());
  // The ended connection's slot comes back once its thread has ended, which can be a moment after
  // the client saw the close: until then a newcomer is closed like the ninth.
  std::optional<Client> tenth;
  (void)test_support::eventually(
      [&] {
        tenth = Client::open(listening.host);
        return tenth.has_value();
      },
      20s, 20ms);
  ASSERT_TRUE(tenth);
  EXPECT_TRUE(tenth->hello.starts_with(R"({"audio_supported":true,)")) << tenth->hello;
}

TEST(MirrorMediaListener, SilentClientsGiveTheirSlotsBackByThemselves) {
  Listening listening([](MirrorMediaListenerSettings& settings) {
    settings.until_stopped = true;
    settings.audio_only = true;
    settings.identity = MirrorIdentity{audio_identity(), MirrorSessionKind::daw_read_only};
  });
  // Eight connections that never send a byte, and stay open on this side.
  std::vector<net::TcpStream> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(net::TcpStream::connect(net::SocketAddress::parse(listening.host).value(), 5000ms).value());
  }
  // A listener that comes meanwhile is closed at once; the head limit ends the silent ones on the
  // server's side, and then one gets in while they all stay open here.
  std::optional<Client> client;
  (void)test_support::eventually(
      [&] {
        client = Client::open(listening.host);
        return client.has_value();
      },
      20s, 20ms);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->hello.starts_with(R"({"audio_supported":true,)"));
  EXPECT_EQ(listening.state->lock()->previous_failure, std::nullopt) << "connection threads keep no failure";
}

TEST(MirrorMediaListener, ASecondBrowserOnAnEditorsMainLinkWaitsForTheFirst) {
  Listening listening([](MirrorMediaListenerSettings& settings) { settings.until_stopped = true; });
  auto first = Client::open(listening.host);
  ASSERT_TRUE(first);
  auto second = std::async(std::launch::async, [&] { return Client::open(listening.host); });
  // The first gets answers while the second is held in the accept queue.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(first->connection->send_text(i % 2 == 0 ? R"({"type":"capture","enabled":true})"
                                                        : R"({"type":"capture","enabled":false})"));
    std::optional<std::string> status;
    do {
      status = first->next_text();
    } while (status && status->find("capture") == std::string::npos && status->find("Capture") == std::string::npos);
    ASSERT_TRUE(status);
  }
  EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout) << "served while the first one lives";
  (void)first->connection->close();
  const auto served = second.get();
  ASSERT_TRUE(served) << "served once the first ended";
  EXPECT_NE(served->hello.find(R"("previous_failure":"Mirror peer closed: no reason")"), std::string::npos)
      << served->hello;
}

TEST(MirrorMediaListener, AStandaloneSessionEndsAfter1800SecondsUnlessItRunsUntilStopped) {
  {
    Listening listening([](MirrorMediaListenerSettings& settings) { settings.until_stopped = false; });
    auto client = Client::open(listening.host);
    ASSERT_TRUE(client);
    EXPECT_NE(client->hello.find(R"("expires_in_seconds":1800)"), std::string::npos) << client->hello;
    listening.clock->advance(1800s);
    EXPECT_EQ(client->until_close(), "close None") << "the deadline ends the connection normally";
    listening.thread.join();
    EXPECT_TRUE(listening.ended.load()) << "and the listener with it";
  }
  Listening listening([](MirrorMediaListenerSettings& settings) { settings.until_stopped = true; });
  auto client = Client::open(listening.host);
  ASSERT_TRUE(client);
  EXPECT_NE(client->hello.find(R"("expires_in_seconds":null)"), std::string::npos) << client->hello;
  // The session's first status comes from inside its loop, whose time-outs count from its start.
  EXPECT_EQ(client->next_text(), R"({"detail":"Connected — capture paused","type":"status"})");
  listening.clock->advance(1800s);
  // No deadline: the silent client ends by its heartbeat instead, and the listener goes on.
  EXPECT_EQ(client->until_close(), "close 1011 Mirror client heartbeat timed out");
  auto later = Client::open(listening.host);
  ASSERT_TRUE(later);
  EXPECT_FALSE(listening.ended.load());
  listening.stop->request_stop();
  EXPECT_EQ(later->until_close(), "close None");
  listening.thread.join();
  EXPECT_TRUE(listening.ended.load());
}

TEST(MirrorMediaListener, AFailedConnectionBecomesTheNextHellosPreviousFailure) {
  Listening listening([](MirrorMediaListenerSettings& settings) { settings.until_stopped = true; });
  {
    auto silent = net::TcpStream::connect(net::SocketAddress::parse(listening.host).value(), 5000ms).value();
    silent.set_read_timeout(10000ms);
    std::uint8_t byte = 0;
    (void)silent.read({&byte, 1});  // ends when the server gives up on the head
  }
  auto client = Client::open(listening.host);
  ASSERT_TRUE(client);
  EXPECT_NE(client->hello.find(R"("previous_failure":"HTTP timeout")"), std::string::npos) << client->hello;
  EXPECT_EQ(listening.state->lock()->previous_failure, "HTTP timeout");
}

TEST(MirrorObserverListener, ObserversAreLinkedAndTheMainLinkIsNot) {
  auto stop = net::StopSignal::make().value();
  auto state = mirror_state_new().value();
  auto clock = std::make_shared<base::ManualClock>();
  json::Value identity = audio_identity();
  identity.set("audio_only", false);
  MirrorObserverListenerSettings observer{net::TcpListener::bind(net::SocketAddress::loopback_v4(0)).value()};
  observer.host = observer.listener.local_address().value().to_string();
  const std::string observer_host = observer.host;
  observer.observer_token = std::string(64, 'e');
  observer.label = "Observed";
  observer.identity = MirrorIdentity{identity, MirrorSessionKind::daw_input};
  observer.state = state;
  observer.stop = stop;
  observer.clock = clock;
  std::jthread observers([observer = std::move(observer)]() mutable { mirror_observer_listener(std::move(observer)); });
  MirrorMediaListenerSettings media{net::TcpListener::bind(net::SocketAddress::loopback_v4(0)).value()};
  media.host = media.listener.local_address().value().to_string();
  const std::string media_host = media.host;
  media.media_token = kToken;
  media.identity = MirrorIdentity{identity, MirrorSessionKind::daw_input};
  media.state = state;
  media.stop = stop;
  media.clock = clock;
  media.until_stopped = true;
  std::jthread main_link([media = std::move(media)]() mutable { mirror_media_listener(std::move(media)); });

  auto watching = Client::open(observer_host, std::string(64, 'e'));
  ASSERT_TRUE(watching);
  EXPECT_NE(watching->hello.find(R"("audio_supported":false,)"), std::string::npos) << watching->hello;
  EXPECT_NE(watching->hello.find(R"("observer":true,)"), std::string::npos);
  EXPECT_FALSE(Client::open(observer_host, kToken)) << "the media token does not open the observer link";
  auto main = Client::open(media_host);
  ASSERT_TRUE(main);
  EXPECT_NE(main->hello.find(R"("audio_supported":true,)"), std::string::npos) << main->hello;
  EXPECT_NE(main->hello.find(R"("observer":false,)"), std::string::npos);

  // The observer watches: the session state counts it, and sees the session's frames.
  EXPECT_EQ(watching->next_text(), R"({"detail":"Connected — capture paused","type":"status"})");
  ASSERT_TRUE(watching->connection->send_text(R"({"type":"capture","enabled":true})"));
  EXPECT_EQ(watching->next_text(), R"({"detail":"Starting capture","type":"status"})");
  EXPECT_EQ(state->lock()->watchers, 1U);
  stop->request_stop();
  EXPECT_EQ(watching->until_close(), "close None");
  observers.join();
  EXPECT_EQ(state->lock()->watchers, 0U) << "the ended observer's reset gave its watch back";
}

}  // namespace
}  // namespace brindlex::plugin_host::native_mirror
