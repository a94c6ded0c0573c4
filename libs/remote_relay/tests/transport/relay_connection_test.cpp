// The relay connection and the media lanes against real peers: the npm "ws" relay (plain and over
// TLS with certificates that the openssl program made) and OpenSSL's own s_server.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brindlex/json/value.hpp"
#include "brindlex/platform/child_process.hpp"
#include "brindlex/remote_relay/relay_connection.hpp"
#include "brindlex/remote_relay/relay_test_trust.hpp"
#include "brindlex/remote_relay/relay_transport.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/spawned_program.hpp"
#include "relay_peers_fixture.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace relay_peers;

// The greeting checks below spell this value out inside their JSON literals, so a change here has
// to be made there too.
constexpr std::string_view kSecret = "relay-secret-of-the-test";
// Paths that carry this id select the session form of the connection; plain `/publisher` leaves it
// out.
const std::string kSession = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

// Each parse result is dereferenced without a check, so the three literals must stay valid
// canonical UUIDs.
session_access::SourceIdentity identity() {
  auto id = [](const char* text) { return *base::Uuid::parse(text, base::UuidForms::canonical); };
  return {id("1b4e28ba-2fa1-41d2-883f-0016d3cca427"), id("a8098c1a-f86e-41da-bd1a-00112444be1e"),
          id("6ba7b811-9dad-41d1-80b4-00c04fd430c8")};
}

// The order counts: the upgrade test compares this list as a vector with the headers that follow
// the WebSocket ones, so a reordered, missing or extra feature header fails it.
const std::vector<std::pair<std::string, std::string>> kFeatures{
    {"x-brindlex-control", "1"},          {"x-brindlex-source-updates", "1"}, {"x-brindlex-midi-patterns", "3"},
    {"x-brindlex-musical-feedback", "1"}, {"x-brindlex-daw-transport", "1"},  {"x-brindlex-midi-window", "1"},
    {"x-brindlex-bank-collab", "1"},      {"x-brindlex-audio-window", "1"},   {"x-brindlex-audio-opus", "1"},
    {"x-brindlex-media-fanout", "1"},
};

// Runs the same checks for the four combinations of plain or TLS and plain or session path. The
// scheme must change nothing in the expectations; the session path adds the media owner header, a
// relay session and a session that lasts until stopped.
TEST_F(RelayPeers, UpgradeHeadersAndGreetingOverWsAndWss) {
  for (const bool secure : {false, true}) {
    for (const bool session_path : {false, true}) {
      SCOPED_TRACE(std::string(secure ? "wss" : "ws") + (session_path ? " session path" : " /publisher"));
      // Two grants are exactly "1" and the opus one is "yes", so the grants read back further down
      // must be true, false, true: any value other than "1" has to count as not granted. No media
      // lane is granted, hence the null uplink.
      NodeRelay relay(secure, {"--grant", "x-brindlex-audio-window=1", "--grant", "x-brindlex-audio-opus=yes",
                               "--grant", "x-brindlex-media-fanout=1"});
      ASSERT_TRUE(relay.started());
      const std::string path = session_path ? "/brindlex/sessions/" + kSession + "/publisher" : "/publisher";
      auto connection = connect_relay(relay.url(path), kSecret, identity());
      ASSERT_TRUE(connection) << connection.error().text();

      const auto upgrade = relay.next_of("upgrade", 0);
      EXPECT_EQ(NodeRelay::text_of(upgrade, "path"), path);
      const auto headers = headers_of(upgrade);
      std::vector<std::pair<std::string, std::string>> expected{
          {"Host", "127.0.0.1:" + relay.url("").substr(relay.url("").rfind(':') + 1)},
          {"Connection", "Upgrade"},
          {"Upgrade", "websocket"},
          {"Sec-WebSocket-Version", "13"}};
      // Stops the test before index 4 and the `begin() + 5` iterator below could run past a short
      // header list.
      ASSERT_GE(headers.size(), 5u);
      EXPECT_EQ(headers[4].first, "Sec-WebSocket-Key");
      // The key is the base64 form of 16 random bytes: six groups of four characters, padding
      // included, make 24.
      EXPECT_EQ(headers[4].second.size(), 24u);
      std::vector<std::pair<std::string, std::string>> seen(headers.begin(), headers.begin() + 4);
      EXPECT_EQ(seen, expected);
      std::vector<std::pair<std::string, std::string>> features(headers.begin() + 5, headers.end());
      auto want = kFeatures;
      if (session_path) {
        ASSERT_TRUE(connection->media_owner);
        // Appended last because the owner header is expected after the fixed features.
        want.emplace_back("x-brindlex-media-owner", connection->media_owner->to_string());
      }
      EXPECT_EQ(features, want);

      // `next_of` hands out a connection's events in order, so these two lines also check that the
      // token goes out before the pong.
      EXPECT_EQ(NodeRelay::text_of(relay.next_of("text", 0), "text"), R"({"token":"relay-secret-of-the-test"})");
      EXPECT_EQ(NodeRelay::text_of(relay.next_of("text", 0), "text"), R"({"type":"pong"})");

      EXPECT_EQ(connection->grants, (RelayGrants{true, false, true}));
      EXPECT_EQ(connection->uplink, nullptr);
      EXPECT_EQ(connection->session.until_stopped(), session_path);
      EXPECT_EQ(connection->relay_session.has_value(), session_path);
      EXPECT_EQ(connection->owner_secret.size(), 64u);
      EXPECT_TRUE(connection->socket.socket().is_nonblocking());
    }
  }
}

// Three relays, three outcomes: a lane granted on the plain path refuses the whole connection, a
// grant of "yes" leaves a working connection without an uplink, and a real grant creates an uplink
// whose lanes may still fail by themselves.
TEST_F(RelayPeers, MediaLaneOnlyOnExactlyOne) {
  {
    NodeRelay relay(false, {"--grant", "x-brindlex-media-lane=1"});
    ASSERT_TRUE(relay.started());
    auto refused = connect_relay(relay.url("/publisher"), kSecret, identity());
    ASSERT_FALSE(refused) << "a lane for the plain publisher path";
    EXPECT_EQ(refused.error().kind, RelayLinkError::Kind::rejected);
  }
  {
    NodeRelay relay(false, {"--grant", "x-brindlex-media-lane=yes"});
    ASSERT_TRUE(relay.started());
    auto connection = connect_relay(relay.url("/sessions/" + kSession + "/publisher"), kSecret, identity());
    ASSERT_TRUE(connection) << connection.error().text();
    EXPECT_EQ(connection->uplink, nullptr);
  }
  {
    // The publisher's lane is granted, but each lane's own answer says "1 ": every attempt fails.
    NodeRelay relay(true, {"--grant", "x-brindlex-media-lane=1", "--lane", "1 "});
    ASSERT_TRUE(relay.started());
    auto connection = connect_relay(relay.url("/sessions/" + kSession + "/publisher"), kSecret, identity());
    ASSERT_TRUE(connection) << connection.error().text();
    ASSERT_NE(connection->uplink, nullptr);
    // Connection 0 at the relay is the publisher, so attempt n is connection n. Seeing a second
    // one proves that the worker tries again after a refusal, and the generation stays 0 because
    // no lane was accepted.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      const auto lane = relay.next_of("upgrade", attempt);
      ASSERT_FALSE(lane.is_null()) << "attempt " << attempt;
      const auto headers = headers_of(lane);
      EXPECT_EQ(headers.back(), std::make_pair(std::string("x-brindlex-media-attachment"),
                                                connection->media_owner->to_string()));
      EXPECT_EQ(connection->uplink->lane_generation(), 0u);
    }
    EXPECT_FALSE(connection->uplink->try_send(RelayMessage{MessageKind::text, "{}"}));
    // Right after a refused attempt the worker pauses for a second in 10 ms steps: a stop ends
    // the pause at its next step, well before the second is over.
    ASSERT_FALSE(relay.next_of("close", 2).is_null());
    const auto stopping = Clock::now();
    connection->uplink->stop();
    EXPECT_LT(Clock::now() - stopping, 500ms);
    // The wait is longer than the one-second pause, so an attempt that the stop failed to prevent
    // would still show up here.
    EXPECT_TRUE(relay.next_of("upgrade", 3, 1500ms).is_null()) << "no attempt after the stop";
  }
}

// Writes the number big-endian into the last four bytes of the reply's second id: 999999 is
// 0x000F423F and ends the id in 00 0F 42 3F. The tests rely on different numbers giving different
// payloads, since they recognise an entry by its payload alone.
RelayMessage numbered_reply(std::uint32_t number) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[12] = static_cast<std::uint8_t>(number >> 24);
  bytes[13] = static_cast<std::uint8_t>(number >> 16);
  bytes[14] = static_cast<std::uint8_t>(number >> 8);
  bytes[15] = static_cast<std::uint8_t>(number);
  return publisher_reply_encode(base::Uuid{}, *base::Uuid::from_bytes(bytes), guest_reply::Ok{}).value();
}

// Waits for equality, not for "at least": a generation that has already moved past the wanted one
// runs into the timeout and returns false.
bool wait_for_generation(const MediaUplink& uplink, std::uint64_t generation, std::chrono::milliseconds timeout) {
  return test_support::eventually([&] { return uplink.lane_generation() == generation; }, timeout, 2ms);
}

TEST_F(RelayPeers, SilentLaneIsReplacedAndItsEntriesDropped) {
  NodeRelay relay(true, {"--grant", "x-brindlex-media-lane=1", "--lane", "1"});
  ASSERT_TRUE(relay.started());
  auto connection = connect_relay(relay.url("/sessions/" + kSession + "/publisher"), kSecret, identity());
  ASSERT_TRUE(connection) << connection.error().text();
  ASSERT_NE(connection->uplink, nullptr);
  auto& uplink = *connection->uplink;
  EXPECT_FALSE(uplink.try_send(numbered_reply(0))) << "refused before the first lane";

  const auto lane = relay.next_of("upgrade", 1);
  EXPECT_EQ(headers_of(lane).back(),
            std::make_pair(std::string("x-brindlex-media-attachment"), connection->media_owner->to_string()));
  EXPECT_EQ(NodeRelay::text_of(relay.next_of("text", 1), "text"), R"({"token":"relay-secret-of-the-test"})");
  EXPECT_EQ(NodeRelay::text_of(relay.next_of("text", 1), "text"), R"({"type":"pong"})");
  ASSERT_TRUE(wait_for_generation(uplink, 1, 10s));
  // Taken once the generation is seen, so slightly after the lane really opened. The pause before
  // the second lane makes up for that in the 10 s check below.
  const auto opened = Clock::now();
  ASSERT_TRUE(uplink.try_send(numbered_reply(1)));
  EXPECT_EQ(NodeRelay::text_of(relay.next_of("text", 1), "text"), numbered_reply(1).payload);

  // The relay pings the lane only at its greeting, so it ends 10 s after it opened; entries keep
  // coming until then.
  std::this_thread::sleep_until(opened + 9s);
  // Payloads the uplink took in during the first lane's last second. Entry 1 is left out because
  // it was already read back above.
  std::set<std::string> accepted;
  std::uint32_t number = 2;
  // The number also advances when an entry is refused, so no payload is offered twice. Above
  // 100000 queued bytes the loop slows down, which keeps entries waiting when the lane ends
  // without piling them up endlessly.
  while (uplink.lane_generation() == 1) {
    if (uplink.try_send(numbered_reply(number))) accepted.insert(numbered_reply(number).payload);
    ++number;
    if (uplink.queued_bytes() > 100000) std::this_thread::sleep_for(1ms);
  }
  const auto ended = Clock::now();
  ASSERT_TRUE(wait_for_generation(uplink, 2, 20s));
  // The loop above sees the lane's end late when the machine is loaded, so the pause it measures
  // can be short of the worker's second; half of it still tells a pause from none.
  EXPECT_GE(Clock::now() - ended, 500ms) << "the next lane follows a pause of about a second";
  EXPECT_GE(Clock::now() - opened, 10s);

  ASSERT_FALSE(relay.next_of("upgrade", 2).is_null());
  EXPECT_EQ(NodeRelay::text_of(relay.next_of("text", 2), "text"), R"({"token":"relay-secret-of-the-test"})");
  EXPECT_EQ(NodeRelay::text_of(relay.next_of("text", 2), "text"), R"({"type":"pong"})");
  const auto marker = numbered_reply(999999);
  // Must be the first text after the second lane's greeting; an entry left over from the first
  // lane would arrive ahead of it.
  ASSERT_TRUE(uplink.try_send(marker));
  EXPECT_EQ(NodeRelay::text_of(relay.next_of("text", 2), "text"), marker.payload)
      << "nothing queued for the first lane reaches the second";

  // Drains what the relay got on the first lane until 200 ms pass without a text. Each one must
  // have been accepted, and fewer must arrive than were accepted, because acceptance means queued,
  // not sent.
  std::size_t delivered = 0;
  for (;;) {
    const auto text = relay.next_of("text", 1, 200ms);
    if (text.is_null()) break;
    EXPECT_TRUE(accepted.contains(NodeRelay::text_of(text, "text")));
    ++delivered;
  }
  EXPECT_LT(delivered, accepted.size()) << "some entries of the first lane were dropped unsent";
  // Dropped entries have to be taken off the byte count as well as sent ones, or it would not
  // return to zero.
  EXPECT_EQ(uplink.queued_bytes(), 0u);
}

// OpenSSL's s_server with one configuration; the relay stream must fail the handshake.
class OpensslServer {
 public:
  explicit OpensslServer(const std::vector<std::string>& options) {
    std::vector<std::string> argv{BRINDLEX_OPENSSL_EXECUTABLE, "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-www"};
    argv.insert(argv.end(), options.begin(), options.end());
    program_.emplace(argv);
    while (auto line = program_->read_line(20s)) {
      if (line->starts_with("ACCEPT ")) {
        port_ = std::stoi(line->substr(line->rfind(':') + 1));
        break;
      }
    }
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  // Optional because the argument list is put together in the constructor body before the program
  // can start.
  std::optional<test_support::SpawnedProgram> program_;
  int port_ = 0;
};

TEST_F(RelayPeers, OpensslServerRefusals) {
  const auto& certificates = Certificates::get();
  const std::vector<std::string> good{"-cert", certificates.file("server.pem"), "-key", certificates.file("server.key")};
  // Puts the good certificate and key in front of the extra options, so such a case differs from
  // the accepted one only in its TLS settings. The certificate cases pass their own pair instead.
  auto with = [&](std::vector<std::string> options) {
    options.insert(options.begin(), good.begin(), good.end());
    return options;
  };
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool connects;
  };
  // The first case is the control: it must connect, which shows that the later failures come from
  // their options and not from the setup.
  const std::vector<Case> cases{
      {"the relay's own settings", good, true},
      {"TLS 1.1 only", with({"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}), false},
      {"TLS_AES_128_CCM_SHA256 only", with({"-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_SHA256"}), false},
      {"secp521r1 only", with({"-groups", "secp521r1"}), false},
      {"an outside root", {"-cert", certificates.file("stranger.pem"), "-key", certificates.file("stranger.key")}, false},
      {"another name",
       {"-cert", certificates.file("elsewhere.pem"), "-key", certificates.file("elsewhere.key")},
       false},
  };
  for (const auto& c : cases) {
    // A new server for each case, as `-naccept 1` lets each one take a single connection.
    OpensslServer server(c.options);
    ASSERT_NE(server.port(), 0) << c.name;
    // Stops at the stream, without a WebSocket upgrade, which s_server would not answer.
    auto stream = connect_relay_stream("wss://127.0.0.1:" + std::to_string(server.port()) + "/publisher");
    EXPECT_EQ(stream.has_value(), c.connects) << c.name << (stream ? "" : ": " + stream.error().text());
    if (!stream) {
      // The kind tells a failed handshake from a server that could not be reached.
      EXPECT_EQ(stream.error().io.kind, net::IoErrorKind::invalid_data) << c.name;
    }
  }
}

}  // namespace
}  // namespace brindlex::remote_relay
