// The plugin's discovery against the owner file that the real brindlex-daemon writes: the plugin
// reads only the three members it needs, so the same file with its members in another order and
// with members a newer daemon might add reads the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "brindlex/json/value.hpp"
#include "brindlex/plugin_core/discovery.hpp"
#include "brindlex/daemon_discovery/owner_metadata.hpp"
#include "brindlex/test_support/daemon_home.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::e2e {
namespace {

TEST(DaemonOwnerFile, ThePluginsDiscoveryReadsTheFileTheDaemonWrites) {
  test_support::DaemonHome home("brindlex-owner-e2e");
  auto daemon = home.start_daemon(BRINDLEX_DAEMON_PROGRAM);
  const auto owner_file = home.runtime_dir() / plugin_core::kDaemonOwnerFileName;
  const std::string written = test_support::file_content(owner_file);
  const std::string expected_endpoint = "ws://127.0.0.1:" + std::to_string(home.port());

  const auto record = daemon_discovery::owner_metadata_from_json(written);
  ASSERT_TRUE(record.has_value()) << record.error().text() << "\n" << written;
  EXPECT_EQ(*record, (daemon_discovery::OwnerMetadata{"brindlex.daemon.owner", 1, expected_endpoint}));

  const auto environment = home.environment();
  const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    const auto found = environment.find(std::string(name));
    if (found == environment.end()) return std::nullopt;
    return found->second;
  };
  const auto root = [] { return base::Result<std::filesystem::path, std::string>(std::filesystem::path("/")); };
  const auto discovered = plugin_core::daemon_link_discover(lookup, root);
  ASSERT_TRUE(discovered.has_value()) << discovered.error().text();
  EXPECT_EQ(discovered->endpoint_text, expected_endpoint);
  EXPECT_EQ(discovered->endpoint.port, home.port());
  EXPECT_EQ(plugin_core::daemon_owner_locate(home.runtime_dir()), expected_endpoint);

  // The daemon's members reversed, with members of unknown kinds before, between and after them.
  auto tree = json::parse_value(written);
  ASSERT_TRUE(tree.has_value());
  auto* members = tree->if_object();
  ASSERT_NE(members, nullptr);
  EXPECT_GT(members->size(), 3U);
  std::reverse(members->begin(), members->end());
  members->insert(members->begin(), {"future_first", json::Value(json::Value::Array{json::Value::object(), 1.5})});
  members->insert(members->begin() + static_cast<std::ptrdiff_t>(members->size() / 2), {"future_middle", nullptr});
  members->push_back({"future_last", json::Value("text")});
  const std::string rewritten = json::value_to_json(*tree, json::kPluginRules, json::KeyOrder::as_stored);
  ASSERT_NE(rewritten, written);

  test_support::TemporaryFolder other;
  test_support::write_file_content(other.path() / plugin_core::kDaemonOwnerFileName, rewritten);
  EXPECT_EQ(daemon_discovery::owner_metadata_from_json(rewritten), record);
  EXPECT_EQ(plugin_core::daemon_owner_locate(other.path()), expected_endpoint);
}

}  // namespace
}  // namespace brindlex::e2e
