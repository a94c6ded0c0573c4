// The provider connection against a daemon endpoint played by Node's "ws" package: the target, the
// hello, "listen" without a track, an over-long text, a foreign instance and the reconnection.
#include "brindlex/plugin_host/audition/provider_connection.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "brindlex/test_support/spawned_program.hpp"

namespace brindlex::plugin_host::audition {
namespace {

using namespace std::chrono_literals;

// All trailing slashes are removed before the fixed path is added, while a path already in the
// address, such as /a, is kept.
TEST(ProviderUrl, TrailingSlashesGo) {
  EXPECT_EQ(audition_provider_url("ws://127.0.0.1:9/"), "ws://127.0.0.1:9/auditions/provider/v1");
  EXPECT_EQ(audition_provider_url("ws://127.0.0.1:9//"), "ws://127.0.0.1:9/auditions/provider/v1");
  EXPECT_EQ(audition_provider_url("ws://127.0.0.1:9"), "ws://127.0.0.1:9/auditions/provider/v1");
  EXPECT_EQ(audition_provider_url("ws://127.0.0.1:9/a/"), "ws://127.0.0.1:9/a/auditions/provider/v1");
}

TEST(ProviderConnection, AnInstanceIdentityOfAnotherFormStartsNothing) {
  // The strings break the form in one way each: 31 characters, upper case, and a letter that is no
  // hexadecimal digit. The daemon test below starts with 32 lower-case hexadecimal digits.
  for (const std::string& identity : {std::string(31, 'a'), std::string(32, 'A'), std::string(32, 'g')}) {
    ProviderSettings settings;
    settings.instance_identity = identity;
    // The locator would fail as well, so the expected error kind shows that the identity is judged
    // in its own right.
    settings.locate = [] {
      return base::Result<ProviderTarget, ProviderLocateError>(std::unexpected(ProviderLocateError{}));
    };
    auto started = MidiStationProvider::start(std::move(settings), std::make_shared<MidiStation>());
    ASSERT_FALSE(started.has_value()) << identity;
    EXPECT_EQ(started.error().kind, ProviderStartError::Kind::invalid_identity);
    EXPECT_EQ(started.error().text(), "invalid preset instance identity");
  }
}

TEST(ProviderConnection, AgainstANodeDaemonEndpoint) {
  if (!test_support::is_executable(BRINDLEX_NODE_EXECUTABLE)) GTEST_SKIP() << "Node.js is not installed";
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(BRINDLEX_NODE_MODULES) / "ws"));
  const std::string instance = "0123456789abcdef0123456789abcdef";
  test_support::SpawnedProgram daemon({BRINDLEX_NODE_EXECUTABLE, BRINDLEX_PROVIDER_DAEMON_SCRIPT, instance});
  ASSERT_TRUE(daemon.started());
  const auto listening = daemon.read_line(15s);
  ASSERT_TRUE(listening && listening->starts_with("PORT ")) << listening.value_or("no output");
  // The script reports the port it listens on; the 5 characters skipped are "PORT " with its
  // space.
  const auto port = static_cast<std::uint16_t>(std::stoi(listening->substr(5)));

  ProviderSettings settings;
  settings.instance_identity = instance;
  // The port is captured by value, because the provider holds the function and may call it again
  // to reconnect. The double slash puts the trimming of the address to use on a real connection.
  settings.locate = [port]() -> base::Result<ProviderTarget, ProviderLocateError> {
    return ProviderTarget{"ws://127.0.0.1:" + std::to_string(port) + "//", net::SocketAddress::loopback_v4(port), {}};
  };
  auto provider = MidiStationProvider::start(std::move(settings), std::make_shared<MidiStation>());
  ASSERT_TRUE(provider.has_value()) << provider.error().text();
  // The script judges the exchange from its side and sums it up in one line, so any other text
  // appears in the failure message.
  EXPECT_EQ(daemon.read_line(25s).value_or("no verdict"), "OK");
  provider->reset();
}

}  // namespace
}  // namespace brindlex::plugin_host::audition
