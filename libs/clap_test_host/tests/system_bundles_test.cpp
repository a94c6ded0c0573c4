// Loads every bundle installed in the system CLAP folder (the packaged plugins were built with the
// official headers, so they check our declarations) and runs each plugin through its life.
#include "brindlex/clap_test_host/test_host.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace brindlex::clap_test_host {
namespace {

// Gives every input port and channel the same sine. The time runs on from block to block: with 256
// frames, block 1 starts at frame 256, so the wave has no jump at the border. That holds only
// while every block has the same length. A layout without inputs gives an empty list.
BlockAudio sine_input(const PortLayout& layout, uint32_t frames, uint32_t block) {
  BlockAudio inputs;
  for (const uint32_t channels : layout.input_channels) {
    PortAudio port(channels, std::vector<float>(frames));
    for (auto& channel : port) {
      for (uint32_t frame = 0; frame < frames; ++frame) {
        const double t = static_cast<double>(block * frames + frame) / 48000.0;
        // A period at 440 Hz is about 109 frames, so even one block of 256 carries more than two
        // of them.
        channel[frame] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 440.0 * t));
      }
    }
    inputs.push_back(std::move(port));
  }
  return inputs;
}

// A failed ASSERT ends the whole test at that plugin, while a failed EXPECT lets the remaining
// plugins run. The traces name the bundle and the parameter in either case.
TEST(SystemBundles, EveryInstalledPluginRunsThroughItsLife) {
  const auto bundles = find_bundles(system_clap_folders());
  ASSERT_FALSE(bundles.empty()) << "no CLAP bundle in the system CLAP folders";
  int plugins = 0;
  int with_state = 0;
  for (const auto& path : bundles) {
    SCOPED_TRACE(path.string());
    auto bundle = Bundle::open(path);
    ASSERT_TRUE(bundle.has_value()) << bundle.error().text();
    const auto descriptors = (*bundle)->descriptors();
    ASSERT_FALSE(descriptors.empty());
    for (const auto* descriptor : descriptors) {
      ASSERT_NE(descriptor->id, nullptr);
      // The version is checked before an instance is created from the descriptor.
      ASSERT_TRUE(clap_version_is_compatible(descriptor->clap_version));
      auto instance = Instance::create(**bundle, descriptor->id);
      ASSERT_TRUE(instance.has_value()) << instance.error().text();
      Instance& plugin = **instance;
      ++plugins;

      for (const auto& param : plugin.params()) {
        SCOPED_TRACE(param.name);
        EXPECT_LE(param.min_value, param.default_value);
        EXPECT_LE(param.default_value, param.max_value);
        // Read before activation and before any state is loaded, so this is the value the plugin
        // starts with.
        const auto value = plugin.param_value(param.id);
        ASSERT_TRUE(value.has_value()) << value.error().text();
        EXPECT_GE(*value, param.min_value);
        EXPECT_LE(*value, param.max_value);
        const auto text = plugin.param_text(param.id, *value);
        ASSERT_TRUE(text.has_value()) << text.error().text();
        EXPECT_FALSE(text->empty());
      }

      const PortLayout layout = plugin.ports();
      ASSERT_FALSE(layout.output_channels.empty());
      // The calls keep CLAP's order: activate, start_processing, process, stop_processing,
      // deactivate. The blocks of 256 frames lie within the 32 to 512 announced here.
      ASSERT_TRUE(plugin.activate(48000.0, 32, 512));
      ASSERT_TRUE(plugin.start_processing());
      // Gathered over all blocks, ports and channels, because a plugin with latency may begin with
      // silence.
      bool heard = false;
      for (uint32_t block = 0; block < 8; ++block) {
        const auto result = plugin.process(sine_input(layout, 256, block), 256);
        ASSERT_NE(result.status, CLAP_PROCESS_ERROR);
        for (const auto& port : result.outputs) {
          for (const auto& channel : port) {
            for (const float sample : channel) {
              // One NaN or infinity in any output channel fails the test at once.
              ASSERT_TRUE(std::isfinite(sample));
              heard = heard || sample != 0.0f;
            }
          }
        }
      }
      // Effects with an input pass something of the sine through in eight blocks.
      if (!layout.input_channels.empty() && layout.input_channels[0] > 0) {
        // A plugin without channels on its first input port may stay silent.
        EXPECT_TRUE(heard);
      }
      plugin.stop_processing();
      plugin.deactivate();

      // Not every plugin keeps a state of its own; those that do must take their own back.
      if (plugin.extension<clap_plugin_state_t>(CLAP_EXT_STATE) != nullptr) {
        // Saved and loaded while the plugin is inactive.
        const auto saved = plugin.save_state();
        ASSERT_TRUE(saved.has_value()) << saved.error().text();
        EXPECT_TRUE(plugin.load_state(*saved));
        ++with_state;
      }
    }
  }
  // Holds because each bundle was asserted to have at least one descriptor.
  EXPECT_GE(plugins, static_cast<int>(bundles.size()));
  // Recorded in the test report only; no number of stateful plugins is demanded.
  RecordProperty("plugins_with_state", with_state);
}

// Only the last entries are compared, so the folders before them are left open.
TEST(SystemBundles, StandardSearchListsTheSystemFolderLast) {
  const auto folders = standard_clap_folders();
  ASSERT_FALSE(folders.empty());
  EXPECT_EQ(folders.back(), system_clap_folders().back());
}

}  // namespace
}  // namespace brindlex::clap_test_host
