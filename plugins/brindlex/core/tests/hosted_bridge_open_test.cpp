// The hosted bridge opened with the plugin's own services: its real connector, runtime directory
// and DAW process.
#include "brindlex/plugin_core/hosted_bridge_open.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <vector>

#include "brindlex/platform/process.hpp"
#include "brindlex/plugin_host/hosted_bridge/daw_binding.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_core {
namespace {

TEST(HostedBridgeOpen, OpensWithThePluginsConnectorAndNamesThisProcess) {
  // An empty runtime directory: no daemon to find, so the connector keeps looking until freed.
  const test_support::TemporaryFolder runtime;
  const std::string directory = runtime.path().string();
  // The second entry leaves its unit pointer null and differs in its count field and flags, so the
  // open takes in both shapes of descriptor.
  const std::vector<BrindlexHostedParameterDescriptor> list{
      {1, "Gain", "dB", 0.5F, 0.5F, 0, BRINDLEX_HOSTED_PARAMETER_WRITABLE | BRINDLEX_HOSTED_PARAMETER_AUTOMATABLE, nullptr, nullptr},
      {2, "Mode", nullptr, 0.0F, 1.0F, 3, BRINDLEX_HOSTED_PARAMETER_WRITABLE, nullptr, nullptr}};
  BrindlexHostedBridge* bridge = nullptr;
  // The last two arguments take a refusal's text. They are null and 0 here, while the refused open
  // further down passes a real buffer.
  ASSERT_EQ(brindlex_hosted_bridge_open(BRINDLEX_HOSTED_BRIDGE_KIND_VST3, "vst3:0123", "Plugin",
                                        "0f1e2d3c-4b5a-4697-8a8b-9c9d0e0f1a2b", directory.c_str(), nullptr, 0,
                                        list.data(), list.size(), &bridge, nullptr, 0),
            0);
  ASSERT_NE(bridge, nullptr);
  std::vector<std::filesystem::path> records;
  // The records are listed while the bridge is still open, since freeing it takes its record away.
  for (const auto& entry : std::filesystem::directory_iterator(runtime.path() / "daw-bindings")) {
    records.push_back(entry.path());
  }
  // An assertion, because records[0] is read from here on.
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(plugin_host::hosted_bridge::daw_binding_process_id(records[0]), platform::current_process_id());
  EXPECT_FALSE(plugin_host::hosted_bridge::daw_binding_is_stale(records[0]));
  brindlex_hosted_bridge_free(bridge);
  // The path was copied into the vector, so it can still be looked up after the bridge is gone.
  EXPECT_FALSE(std::filesystem::exists(records[0]));

  BrindlexHostedBridge* refused = nullptr;
  std::array<char, 128> text{};
  // Kind 0 is refused with code 4. The fourth argument is no UUID text here either, yet the
  // reported text is the one about the adapter kind.
  EXPECT_EQ(brindlex_hosted_bridge_open(0, "vst3:0123", "Plugin", "key", directory.c_str(), nullptr, 0, list.data(),
                                        list.size(), &refused, text.data(), text.size()),
            4);
  EXPECT_EQ(std::string(text.data()), "generic hosted bridge only accepts the VST3 adapter");
}

}  // namespace
}  // namespace brindlex::plugin_core
