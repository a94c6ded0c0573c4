/*
 * Drives a real voice instrument server over loopback connections, with the test in the role of
 * client and, where answers are needed, of owner. Clients find the server through its discovery
 * file, which gives the endpoint and the token; the token goes in the first message and is
 * answered with a welcome before any request is sent. Requests then wait until the owner takes
 * them and delivers a reply, which comes back to the client as JSON. The shared release flag is
 * how the server signals that held notes must go, so tests clear it before an action and poll it
 * afterwards.
 */
#include "brindlex/plugin_host/voice/voice_instrument_server.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "brindlex/net/websocket.hpp"
#include "brindlex/platform/process.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::voice {
namespace {

using namespace std::chrono_literals;

// The owner the caller names, which need not be this process.
constexpr std::uint32_t kOwner = 4242;

// Starts one server per test in its own temporary folder. Members are destroyed in reverse order,
// so the server goes before the release flag and the folder it was given.
class VoiceInstrument : public ::testing::Test {
 protected:
  // Reads the endpoint and token from the discovery file, as a client would. A fatal failure here
  // keeps the test body from running, so tests may use the server without checking it.
  void SetUp() override {
    source_ = *base::Uuid::random_v4();
    instance_ = *base::Uuid::random_v4();
    auto started = voice_instrument_server_start(runtime_.path(), source_, instance_, kOwner, release_);
    ASSERT_TRUE(started.has_value()) << started.error().text();
    server_.emplace(std::move(*started));
    std::ifstream file(server_->discovery_file());
    std::stringstream content;
    content << file.rdbuf();
    discovery_text_ = content.str();
    auto parsed = json::parse_value(discovery_text_);
    ASSERT_TRUE(parsed.has_value());
    discovery_ = *parsed;
  }

  std::string endpoint() const { return *discovery_.find("endpoint")->if_string(); }
  std::string token() const { return *discovery_.find("token")->if_string(); }

  // Returns the result unchecked, because several tests expect the connection to be refused.
  base::Result<net::WebSocketConnection, net::ConnectError> connect(std::string url, net::HttpHeaders headers = {}) {
    net::ConnectOptions options;
    options.io_timeout = 20s;  // a net only: every read here waits for an answer or an end
    options.extra_headers = std::move(headers);
    return net::connect_websocket(url, options, {});
  }
  // A client past its authentication.
  std::optional<net::WebSocketConnection> authenticated() {
    auto client = connect(endpoint());
    EXPECT_TRUE(client.has_value());
    if (!client) return std::nullopt;
    // The token must be the first message, and the welcome is read here so that the next read
    // belongs to the caller's own request.
    EXPECT_TRUE(client->send_text(R"({"token":")" + token() + R"("})").has_value());
    auto welcome = client->read();
    EXPECT_TRUE(welcome.has_value());
    if (!welcome) return std::nullopt;
    EXPECT_EQ(welcome->text(), R"({"ok":true,"version":1})");
    return std::move(*client);
  }
  // A failed read becomes the word ended, so a comparison shows what happened instead of touching
  // a missing event.
  static std::string next_text(net::WebSocketConnection& client) {
    auto event = client.read();
    return event ? std::string(event->text()) : "ended";
  }
  // True when the server ends the connection (the next read fails or is a close); a read that only
  // timed out is not an end.
  static bool ends(net::WebSocketConnection& client) {
    auto event = client.read();
    return event ? event->kind == net::WebSocketEvent::Kind::close : !event.error().is_timeout();
  }
  // Answers requests as the owner would, until stopped.
  std::jthread owner(std::function<VoiceReply(const VoiceOwnerRequest&)> answer) {
    // The thread uses the fixture's server and list without a lock, so a test must stop and join
    // it before it reads the list or takes requests itself.
    return std::jthread([this, answer = std::move(answer)](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (auto request = server_->take_request()) {
          seen_.push_back(request->operation);
          // The operation is recorded before this reply goes out, so a client that has its answer
          // knows its request is already in the list.
          request->reply.deliver(answer(*request));
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  // Builds the binary message for a take: four magic bytes, the rate, then the samples, with every
  // number four bytes long and lowest byte first. A rate of 48,000 (0xBB80) is written as 80 BB 00
  // 00. The total is 8 + 4 × samples bytes, so 384,000 samples make 1,536,008.
  static std::vector<std::uint8_t> envelope(std::uint32_t rate, std::size_t samples, float value = 0.5F) {
    std::vector<std::uint8_t> bytes = {'Q', 'X', 'V', '1'};
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(rate >> shift));
    // Takes the float's bit pattern, not its rounded value: 0.5 is 0x3F000000 and is sent as 00 00
    // 00 3F.
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (std::size_t i = 0; i < samples; ++i) {
      for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    return bytes;
  }

  test_support::TemporaryFolder runtime_;
  std::shared_ptr<std::atomic<bool>> release_ = std::make_shared<std::atomic<bool>>(false);
  base::Uuid source_;
  base::Uuid instance_;
  std::optional<VoiceInstrumentServer> server_;
  std::string discovery_text_;
  json::Value discovery_;
  std::vector<VoiceOperation> seen_;
};

TEST_F(VoiceInstrument, TheDiscoveryFileIsTheUsersAloneAndGoesWithTheService) {
  // A copy, because the path is still needed after the server has been destroyed.
  const std::filesystem::path file = server_->discovery_file();
  std::string instance_hex = instance_.to_string();
  // File names carry the instance without its dashes, which leaves 32 of the 36 characters.
  std::erase(instance_hex, '-');
  EXPECT_EQ(file.parent_path(), runtime_.path() / "voice-instruments");
  // Masking with all keeps just the read, write and execute bits, so a set-group-ID bit inherited
  // from the parent folder does not fail the check.
  EXPECT_EQ(std::filesystem::status(file.parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all) << "the folder is the user's alone";
  EXPECT_TRUE(file.filename().string().starts_with(instance_hex + "-"));
  // The instance's 32 digits, a dash, 32 more characters and a five-character ending: 70 in all.
  EXPECT_EQ(file.filename().string().size(), 32 + 1 + 32 + 5U);
  EXPECT_EQ(std::filesystem::status(file).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string token = this->token();
  EXPECT_EQ(token.size(), 64U);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string pid = std::to_string(platform::current_process_id());
  // The whole text is compared, which fixes the members in alphabetical order without spaces. The
  // owner is the process the caller named, 4242, while the worker is the process that runs the
  // server.
  EXPECT_EQ(discovery_text_, R"({"endpoint":")" + endpoint() + R"(","instance":")" + instance_.to_string() +
                                 R"(","owner_pid":)" + std::to_string(kOwner) + R"(,"source":")" + source_.to_string() +
                                 R"(","token":")" + token + R"(","version":1,"worker_pid":)" + pid + "}");
  EXPECT_TRUE(endpoint().starts_with("ws://127.0.0.1:"));
  EXPECT_TRUE(endpoint().ends_with("/voice/v1"));
  // Destroying the server must remove its discovery file, so that clients do not find an endpoint
  // that no longer answers.
  server_.reset();
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Refusals come at two stages. A wrong origin or path fails the handshake, so connecting itself
// fails; a wrong token is seen only after the handshake, so the connection opens and then ends.
TEST_F(VoiceInstrument, OnlyLocalClientsOnTheVoicePathWithTheTokenGetIn) {
  // Cuts the nine characters of the path off, leaving scheme, host and port to build other
  // addresses from.
  const std::string base = endpoint().substr(0, endpoint().size() - std::string_view("/voice/v1").size());
  net::HttpHeaders page;
  page.add("Origin", "http://127.0.0.1:8000");
  EXPECT_FALSE(connect(endpoint(), page).has_value()) << "a page names its origin";
  EXPECT_FALSE(connect(base + "/").has_value());
  EXPECT_FALSE(connect(base + "/voice/v2").has_value());
  EXPECT_TRUE(connect(base + "/voice/v1?client=1").has_value()) << "the query is not part of the path";

  auto wrong = connect(endpoint());
  ASSERT_TRUE(wrong.has_value());
  ASSERT_TRUE(wrong->send_text(R"({"token":")" + std::string(64, '0') + R"("})").has_value());
  EXPECT_TRUE(ends(*wrong));
  auto extra = connect(endpoint());
  ASSERT_TRUE(extra.has_value());
  // The right token with one more member is still turned away: the authentication message must
  // match exactly, unlike a status request, where extra members are ignored.
  ASSERT_TRUE(extra->send_text(R"({"token":")" + token() + R"(","more":1})").has_value());
  EXPECT_TRUE(ends(*extra));
  release_->store(false);
  // The failed attempts before this must not keep a proper client out.
  auto client = authenticated();
  ASSERT_TRUE(client.has_value());
}

// However a connection ends, the notes that were held go: one the server turns away before its
// handshake too.
TEST_F(VoiceInstrument, AConnectionRefusedBeforeItsHandshakeReleasesHeldNotes) {
  const std::string base = endpoint().substr(0, endpoint().size() - std::string_view("/voice/v1").size());
  // Host and port without the scheme, as the plain TCP connection below needs them.
  const std::string authority = base.substr(std::string_view("ws://").size());
  const auto page = [&] {
    net::HttpHeaders origin;
    origin.add("Origin", "http://127.0.0.1:8000");
    (void)connect(endpoint(), origin);
  };
  // Writes bytes straight to a TCP stream, since the WebSocket client always sends a well-formed
  // request. It returns a closure, so nothing is sent until the loop runs the case.
  const auto raw = [&](std::string head) {
    return [authority, head = std::move(head)] {
      auto stream = net::TcpStream::connect(*net::SocketAddress::parse(authority), 20s);
      ASSERT_TRUE(stream.has_value());
      // The blank line completes the head, so the server has a whole one to reject and does not
      // wait for more.
      const std::string bytes = head + "\r\n\r\n";
      ASSERT_TRUE(stream->write_all({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}).has_value());
    };
  };
  const struct {
    const char* name;
    std::function<void()> refused;
  } cases[] = {
      {"a page's origin", page},
      {"another path", [&] { (void)connect(base + "/"); }},
      {"a head that does not parse", raw("NOT A REQUEST")},
  };
  for (const auto& c : cases) {
    // Cleared for each case, or the flag set by the one before would satisfy the check.
    release_->store(false);
    c.refused();
    // Polled, because the server works on its own and may set the flag after the client has
    // already seen the refusal.
    EXPECT_TRUE(test_support::eventually([&] { return release_->load(); })) << c.name;
  }
}

// One connection carries all the requests, which shows that an error from the owner is passed on
// as an answer and does not end the connection.
TEST_F(VoiceInstrument, RequestsReachTheOwnerAndItsAnswersComeBack) {
  auto answering = owner([](const VoiceOwnerRequest& request) -> VoiceReply {
    if (std::holds_alternative<VoiceStatusOperation>(request.operation)) {
      json::Value value = json::Value::object();
      value.set("notes", json::Value::array());
      value.set("status", json::Value::object());
      return value;
    }
    if (std::holds_alternative<VoiceReleaseOperation>(request.operation)) {
      // The error text of the reply must reach the client unchanged, in an answer with ok set to
      // false.
      return std::unexpected(std::string("Voice instrument request expired or inactive"));
    }
    json::Value accepted = json::Value::object();
    accepted.set("accepted", true);
    return accepted;
  });
  auto client = authenticated();
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->send_text(R"({"kind":"status"})").has_value());
  EXPECT_EQ(next_text(*client), R"({"ok":true,"value":{"notes":[],"status":{}}})");
  ASSERT_TRUE(client->send_text(R"({"kind":"status","extra":1})").has_value());
  EXPECT_EQ(next_text(*client), R"({"ok":true,"value":{"notes":[],"status":{}}})") << "extra members are ignored";
  ASSERT_TRUE(client->send_text(R"({"kind":"note","note":60,"velocity":100})").has_value());
  EXPECT_EQ(next_text(*client), R"({"ok":true,"value":{"accepted":true}})");
  ASSERT_TRUE(client->send_text(R"({"kind":"release"})").has_value());
  EXPECT_EQ(next_text(*client), R"({"error":"Voice instrument request expired or inactive","ok":false})");
  // 0.15 s at 48 kHz is the shortest take, 8 s the longest.
  for (std::size_t samples : {std::size_t{7200}, std::size_t{384000}}) {
    ASSERT_TRUE(client->send_binary(envelope(48000, samples)).has_value());
    EXPECT_EQ(next_text(*client), R"({"ok":true,"value":{"accepted":true}})") << samples;
  }
  // Joining makes the list readable, and it also leaves the next request for the test itself to
  // take.
  answering.request_stop();
  answering.join();
  // Two statuses, a note, a release and two takes; hence the note at index 2 and the shorter take
  // at index 4.
  ASSERT_EQ(seen_.size(), 6U);
  const auto& note = std::get<VoiceNoteOperation>(seen_[2]);
  EXPECT_EQ(note.note, 60);
  EXPECT_EQ(note.velocity, 100);
  const auto& take = std::get<VoiceTakeOperation>(seen_[4]);
  EXPECT_EQ(take.sample_rate, 48000U);
  EXPECT_EQ(take.samples.size(), 7200U);
  EXPECT_EQ(take.samples.front(), 0.5F);

  // A request the owner drops unanswered.
  ASSERT_TRUE(client->send_text(R"({"kind":"status"})").has_value());
  std::optional<VoiceOwnerRequest> dropped;
  ASSERT_TRUE(test_support::eventually([&] { return (dropped = server_->take_request()).has_value(); }));
  // Destroys the request and its reply undelivered. The client must still get an answer, or it
  // would wait until its read timed out.
  dropped.reset();
  EXPECT_EQ(next_text(*client), R"({"error":"Voice owner unavailable","ok":false})");
}

// Every case opens its own authenticated connection and spoils one thing in a message. The server
// must end that connection, set the release flag and go on accepting others, as the next case and
// the final take rely on.
TEST_F(VoiceInstrument, AMalformedMessageEndsOnlyThatConnectionAndReleasesItsNotes) {
  struct Case {
    const char* name;
    std::function<base::Result<void, net::WebSocketError>(net::WebSocketConnection&)> send;
  };
  // The text case is a valid status request of 17 bytes followed by 240 spaces, 257 in all, so its
  // length is the fault and not its content. The short take has 7,199 samples where 0.15 s at 48
  // kHz needs 7,200.
  const std::vector<Case> cases = {
      {"a note of 128", [](auto& c) { return c.send_text(R"({"kind":"note","note":128,"velocity":1})"); }},
      {"an unknown kind", [](auto& c) { return c.send_text(R"({"kind":"sing"})"); }},
      {"a note with an extra key",
       [](auto& c) { return c.send_text(R"({"kind":"note","note":60,"velocity":1,"channel":1})"); }},
      {"257 bytes", [](auto& c) { return c.send_text(R"({"kind":"status"})" + std::string(240, ' ')); }},
      {"a short take", [](auto& c) { return c.send_binary(envelope(48000, 7199)); }},
      {"1,536,009 bytes", [](auto& c) {
         auto bytes = envelope(48000, 384000);
         // The longest valid take is 8 + 4 × 384,000 = 1,536,008 bytes; this makes it one byte too
         // long.
         bytes.push_back(0);
         return c.send_binary(bytes);
       }},
      {"a loud sample", [](auto& c) { return c.send_binary(envelope(8000, 1200, 1.5F)); }},
      {"a bad magic", [](auto& c) {
         auto bytes = envelope(8000, 1200);
         // Rate and samples stay valid, so the magic is the one thing wrong.
         bytes[0] = 'X';
         return c.send_binary(bytes);
       }},
  };
  for (const Case& c : cases) {
    // Cleared before connecting, so a flag seen later comes from this case's connection.
    release_->store(false);
    auto client = authenticated();
    ASSERT_TRUE(client.has_value()) << c.name;
    const auto sent = c.send(*client);
    if (sent) {
      EXPECT_TRUE(ends(*client)) << c.name;
    } else {
      // The server may end the connection on a frame's header alone, while its body is still being
      // written: then the write finds the peer gone, and nothing else may fail it.
      EXPECT_TRUE(sent.error().kind == net::WebSocketError::Kind::io && sent.error().io.is_peer_gone())
          << c.name << ": " << sent.error().text();
    }
    EXPECT_TRUE(test_support::eventually([&] { return release_->load(); })) << c.name;
  }
  // The service still listens, and 6,615 samples are exactly 0.15 s at 44.1 kHz.
  auto answering = owner([](const VoiceOwnerRequest&) -> VoiceReply { return json::Value(true); });
  auto client = authenticated();
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->send_binary(envelope(44100, 6615)).has_value());
  EXPECT_EQ(next_text(*client), R"({"ok":true,"value":true})");
}

// A silent client is let go after the idle limit, so the one waiting behind it gets in.
TEST(VoiceInstrumentIdle, ASilentClientIsDisconnectedAndTheNextOneServed) {
  test_support::TemporaryFolder runtime;
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Time on this clock moves only when the test advances it, so the idle limit passes without a
  // real wait.
  const auto clock = std::make_shared<base::ManualClock>();
  auto started = voice_instrument_server_start(runtime.path(), *base::Uuid::random_v4(), *base::Uuid::random_v4(),
                                               platform::current_process_id(), release, clock);
  ASSERT_TRUE(started.has_value()) << started.error().text();
  std::ifstream file(started->discovery_file());
  std::stringstream content;
  content << file.rdbuf();
  const json::Value discovery = *json::parse_value(content.str());
  const std::string endpoint = *discovery.find("endpoint")->if_string();
  const std::string auth = R"({"token":")" + *discovery.find("token")->if_string() + R"("})";
  net::ConnectOptions options;
  options.io_timeout = std::chrono::seconds(20);  // a net only
  auto first = net::connect_websocket(endpoint, options, {});
  ASSERT_TRUE(first.has_value());
  // The server heard the first's last message before its answer came.
  ASSERT_TRUE(first->send_text(auth).has_value());
  // Reading the welcome before the clock moves makes sure that the first client is the one being
  // served and that its last message counts from the earlier time.
  ASSERT_EQ(first->read()->text(), R"({"ok":true,"version":1})");
  // The second waits in the backlog: its handshake answer comes once the first is let go, which
  // the server does once its clock has passed the idle limit (half a minute, far beyond the
  // connections' time-outs).
  auto second = std::async(std::launch::async, [&]() -> std::string {
    // Runs on another thread, because connecting blocks until the first client is gone. The
    // captured locals stay valid even after an early return, as the destructor of a future from
    // std::async waits for its task.
    auto connected = net::connect_websocket(endpoint, options, {});
    if (!connected) return "not connected";
    if (!connected->send_text(auth)) return "not sent";
    auto welcome = connected->read();
    return welcome ? std::string(welcome->text()) : "ended";
  });
  // Advances by exactly the limit, so reaching it must be enough to let the client go.
  clock->advance(kVoiceIdleLimit);
  // Waits for the second client's welcome, which can come only after the server has dropped the
  // first.
  EXPECT_EQ(second.get(), R"({"ok":true,"version":1})");
  auto ended = first->read();
  // Either a close message or a failed read counts as the end; a read that merely timed out would
  // mean the connection was still open.
  EXPECT_TRUE(ended ? ended->kind == net::WebSocketEvent::Kind::close : !ended.error().is_timeout())
      << "the silent one was let go";
  EXPECT_TRUE(release->load());
}

}  // namespace
}  // namespace brindlex::plugin_host::voice
