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
#include "brindlex/test_support/spawned_program.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSecret = "relay-secret-of-the-test";
const std::string kSession = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

session_access::SourceIdentity identity() {
  auto id = [](const char* text) { return *base::Uuid::parse(text, base::UuidForms::canonical); };
  return {id("1b4e28ba-2fa1-41d2-883f-0016d3cca427"), id("a8098c1a-f86e-41da-bd1a-00112444be1e"),
          id("6ba7b811-9dad-41d1-80b4-00c04fd430c8")};
}

bool run_openssl(const std::vector<std::string>& arguments) {
  platform::ProgramLaunch launch;
  launch.program = BRINDLEX_OPENSSL_EXECUTABLE;
  launch.arguments = arguments;
  auto child = platform::ChildProcess::start(launch);
  if (!child) return false;
  auto status = child->wait(30000ms);
  return status && *status && (*status)->succeeded();
}

// Made once with the openssl program: a root, a server certificate for 127.0.0.1, one from an
// outside root and one for another name.
struct Certificates {
  test_support::TemporaryFolder folder{"relay-certs"};
  std::string dir = folder.path().string() + "/";
  bool made = false;

  std::string file(std::string_view name) const { return dir + std::string(name); }

  bool make_root(const std::string& name) {
    return run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", file(name + ".key"), "-out", file(name + ".pem"), "-days", "2", "-subj",
                        "/CN=" + name});
  }
  bool issue(const std::string& root, const std::string& name, const std::string& alt_name) {
    std::ofstream(file(name + ".ext")) << "subjectAltName=" << alt_name
                                       << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    return run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                        file(name + ".key"), "-out", file(name + ".csr"), "-subj", "/CN=" + name}) &&
           run_openssl({"x509", "-req", "-in", file(name + ".csr"), "-CA", file(root + ".pem"), "-CAkey",
                        file(root + ".key"), "-CAcreateserial", "-out", file(name + ".pem"), "-days", "2", "-extfile",
                        file(name + ".ext")});
  }

  bool make_all() {
    if (!(make_root("root") && make_root("outside") && issue("root", "server", "IP:127.0.0.1") &&
          issue("outside", "stranger", "IP:127.0.0.1") && issue("root", "elsewhere", "DNS:relay.elsewhere.test"))) {
      return false;
    }
    std::ifstream in(file("root.pem"));
    const std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return relay_test_trust_use(pem);
  }

  static const Certificates& get() {
    static Certificates certificates;
    static const bool once = certificates.made = certificates.make_all();
    (void)once;
    return certificates;
  }
};

class RelayPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string_view(BRINDLEX_NODE_EXECUTABLE).empty() || std::string_view(BRINDLEX_OPENSSL_EXECUTABLE).empty()) {
      GTEST_SKIP() << "Node.js or openssl is not installed";
    }
    ASSERT_TRUE(Certificates::get().made);
  }
};

// The npm "ws" relay (node_relay.mjs), read event by event.
class NodeRelay {
 public:
  NodeRelay(bool secure, const std::vector<std::string>& options) : secure_(secure) {
    std::vector<std::string> argv{BRINDLEX_NODE_EXECUTABLE, BRINDLEX_RELAY_FIXTURE};
    if (secure) {
      const auto& certificates = Certificates::get();
      argv.insert(argv.end(), {"--cert", certificates.file("server.pem"), "--key", certificates.file("server.key")});
    }
    argv.insert(argv.end(), options.begin(), options.end());
    program_.emplace(argv);
    const auto line = program_->read_line(20s);
    if (line && line->starts_with("PORT ")) port_ = std::stoi(line->substr(5));
  }

  [[nodiscard]] bool started() const { return port_ != 0; }
  [[nodiscard]] std::string url(std::string_view path) const {
    return std::string(secure_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // The next event, or a null value after the time-out.
  json::Value next(std::chrono::milliseconds timeout = 20s) {
    const auto line = program_->read_line(timeout);
    if (!line) return {};
    auto value = json::parse_value(*line);
    return value ? std::move(*value) : json::Value{};
  }
  // The next event of this kind on this connection; others are kept for later.
  json::Value next_of(std::string_view event, std::int64_t conn, std::chrono::milliseconds timeout = 20s) {
    for (auto kept = held_.begin(); kept != held_.end(); ++kept) {
      if (matches(*kept, event, conn)) {
        json::Value found = std::move(*kept);
        held_.erase(kept);
        return found;
      }
    }
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto value = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (value.is_null()) break;
      if (matches(value, event, conn)) return value;
      held_.push_back(std::move(value));
    }
    return {};
  }

  static std::string text_of(const json::Value& value, std::string_view key) {
    const auto* member = value.find(key);
    return member && member->if_string() ? *member->if_string() : std::string();
  }
  static std::int64_t conn_of(const json::Value& value) {
    const auto* member = value.find("conn");
    return member && member->if_unsigned() ? static_cast<std::int64_t>(*member->if_unsigned()) : -1;
  }

 private:
  static bool matches(const json::Value& value, std::string_view event, std::int64_t conn) {
    return text_of(value, "event") == event && (conn < 0 || conn_of(value) == conn);
  }
  bool secure_ = false;
  std::optional<test_support::SpawnedProgram> program_;
  int port_ = 0;
  std::vector<json::Value> held_;
};

std::vector<std::pair<std::string, std::string>> headers_of(const json::Value& upgrade) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (const auto* list = upgrade.find("headers"); list && list->if_array()) {
    for (const auto& pair : *list->if_array()) {
      const auto& items = *pair.if_array();
      headers.emplace_back(*items[0].if_string(), *items[1].if_string());
    }
  }
  return headers;
}

const std::vector<std::pair<std::string, std::string>> kFeatures{
    {"x-brindlex-control", "1"},          {"x-brindlex-source-updates", "1"}, {"x-brindlex-midi-patterns", "3"},
    {"x-brindlex-musical-feedback", "1"}, {"x-brindlex-daw-transport", "1"},  {"x-brindlex-midi-window", "1"},
    {"x-brindlex-bank-collab", "1"},      {"x-brindlex-audio-window", "1"},   {"x-brindlex-audio-opus", "1"},
    {"x-brindlex-media-fanout", "1"},
};

TEST_F(RelayPeers, UpgradeHeadersAndGreetingOverWsAndWss) {
  for (const bool secure : {false, true}) {
    for (const bool session_path : {false, true}) {
      SCOPED_TRACE(std::string(secure ? "wss" : "ws") + (session_path ? " session path" : " /publisher"));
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
      ASSERT_GE(headers.size(), 5u);
      EXPECT_EQ(headers[4].first, "Sec-WebSocket-Key");
      EXPECT_EQ(headers[4].second.size(), 24u);
      std::vector<std::pair<std::string, std::string>> seen(headers.begin(), headers.begin() + 4);
      EXPECT_EQ(seen, expected);
      std::vector<std::pair<std::string, std::string>> features(headers.begin() + 5, headers.end());
      auto want = kFeatures;
      if (session_path) {
        ASSERT_TRUE(connection->media_owner);
        want.emplace_back("x-brindlex-media-owner", connection->media_owner->to_string());
      }
      EXPECT_EQ(features, want);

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

TEST_F(RelayPeers, MediaLaneOnlyOnExactlyOne) {
  {
    NodeRelay relay(false, {"--grant", "x-brindlex-media-lane=1"});
    ASSERT_TRUE(relay.started());
    auto refused = connect_relay(relay.url("/publisher"), kSecret, identity());
    ASSERT_FALSE(refused) << "a lane for the plain publisher path";
    EXPECT_TRUE(is_relay_request_rejected(refused.error()));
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
    EXPECT_TRUE(relay.next_of("upgrade", 3, 1500ms).is_null()) << "no attempt after the stop";
  }
}

RelayMessage numbered_reply(std::uint32_t number) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[12] = static_cast<std::uint8_t>(number >> 24);
  bytes[13] = static_cast<std::uint8_t>(number >> 16);
  bytes[14] = static_cast<std::uint8_t>(number >> 8);
  bytes[15] = static_cast<std::uint8_t>(number);
  return publisher_reply_encode(base::Uuid{}, *base::Uuid::from_bytes(bytes), guest_reply::Ok{}).value();
}

bool wait_for_generation(const MediaUplink& uplink, std::uint64_t generation, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (uplink.lane_generation() != generation) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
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
  const auto opened = Clock::now();
  ASSERT_TRUE(uplink.try_send(numbered_reply(1)));
  EXPECT_EQ(NodeRelay::text_of(relay.next_of("text", 1), "text"), numbered_reply(1).payload);

  // The relay pings the lane only at its greeting, so it ends 10 s after it opened; entries keep
  // coming until then.
  std::this_thread::sleep_until(opened + 9s);
  std::set<std::string> accepted;
  std::uint32_t number = 2;
  while (uplink.lane_generation() == 1) {
    if (uplink.try_send(numbered_reply(number))) accepted.insert(numbered_reply(number).payload);
    ++number;
    if (uplink.queued_bytes() > 100000) std::this_thread::sleep_for(1ms);
  }
  const auto ended = Clock::now();
  ASSERT_TRUE(wait_for_generation(uplink, 2, 20s));
  EXPECT_GE(Clock::now() - ended, 900ms) << "the next lane follows a pause of about a second";
  EXPECT_GE(Clock::now() - opened, 10s);

  ASSERT_FALSE(relay.next_of("upgrade", 2).is_null());
  EXPECT_EQ(NodeRelay::text_of(relay.next_of("text", 2), "text"), R"({"token":"relay-secret-of-the-test"})");
  EXPECT_EQ(NodeRelay::text_of(relay.next_of("text", 2), "text"), R"({"type":"pong"})");
  const auto marker = numbered_reply(999999);
  ASSERT_TRUE(uplink.try_send(marker));
  EXPECT_EQ(NodeRelay::text_of(relay.next_of("text", 2), "text"), marker.payload)
      << "nothing queued for the first lane reaches the second";

  std::size_t delivered = 0;
  for (;;) {
    const auto text = relay.next_of("text", 1, 200ms);
    if (text.is_null()) break;
    EXPECT_TRUE(accepted.contains(NodeRelay::text_of(text, "text")));
    ++delivered;
  }
  EXPECT_LT(delivered, accepted.size()) << "some entries of the first lane were dropped unsent";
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
  std::optional<test_support::SpawnedProgram> program_;
  int port_ = 0;
};

TEST_F(RelayPeers, OpensslServerRefusals) {
  const auto& certificates = Certificates::get();
  const std::vector<std::string> good{"-cert", certificates.file("server.pem"), "-key", certificates.file("server.key")};
  auto with = [&](std::vector<std::string> options) {
    options.insert(options.begin(), good.begin(), good.end());
    return options;
  };
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool connects;
  };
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
    OpensslServer server(c.options);
    ASSERT_NE(server.port(), 0) << c.name;
    auto stream = connect_relay_stream("wss://127.0.0.1:" + std::to_string(server.port()) + "/publisher");
    EXPECT_EQ(stream.has_value(), c.connects) << c.name << (stream ? "" : ": " + stream.error().text());
    if (!stream) {
      EXPECT_EQ(stream.error().kind, net::IoErrorKind::invalid_data) << c.name;
    }
  }
}

}  // namespace
}  // namespace brindlex::remote_relay
