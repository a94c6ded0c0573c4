// Brindlex.clap on the audio thread: a block with the host's parameter events takes no mutex, and
// the change still reaches the audio in that block. The program counts pthread_mutex_lock and
// _trylock calls made inside process (see lock_counter.hpp).
#include "brindlex/clap_test_host/lock_counter.hpp"
#include "brindlex/clap_test_host/test_host.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "brindlex/test_support/private_runtime_directory.hpp"

// Whatever looks for the daemon here finds this program's own runtime directory, never the user's.
BRINDLEX_TEST_SUPPORT_PRIVATE_RUNTIME_DIRECTORY();

namespace brindlex::clap_test_host {
namespace {

clap_id id_of(std::string_view text) {
  uint32_t hash = 0;
  for (const char c : text) hash = hash * 31u + static_cast<unsigned char>(c);
  return hash;
}

TEST(BrindlexOnTheAudioThread, TakesNoMutexForBlocksWithParameterEvents) {
  auto bundle = Bundle::open(BRINDLEX_CLAP_BUNDLE);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().text();
  auto created = Instance::create(**bundle, "audio.tovik.brindlex", HostOptions{.process_probe = lock_counter::process_probe});
  ASSERT_TRUE(created.has_value()) << created.error().text();
  Instance& plugin = **created;
  ASSERT_TRUE(plugin.activate(48000, 32, 256));
  ASSERT_TRUE(plugin.start_processing());
  const BlockAudio input{PortAudio(2, std::vector<float>(256, 0.5f))};
  lock_counter::reset();
  // Wet to 0 %, dry to 100 %, gain moving: every parameter, in several blocks.
  const std::vector<std::vector<ParamChange>> blocks = {
      {{id_of("wet"), 0.0}},
      {{id_of("dry"), 1.0}, {id_of("gain"), 40.0 / 66.0}},
      {{id_of("gain"), 60.0 / 66.0, 100}},
      {},
  };
  BlockResult last;
  for (const auto& changes : blocks) {
    last = plugin.process(input, 256, changes);
    ASSERT_EQ(last.status, CLAP_PROCESS_CONTINUE);
  }
  EXPECT_EQ(lock_counter::counted(), 0u);
  EXPECT_GT(std::abs(last.outputs[0][0][255]), 0.0f) << "the dry path carries the input";
  EXPECT_NEAR(plugin.param_value(id_of("wet")).value_or(-1), 0.0, 1e-6);
}

// The same for the DAW's automation of a hosted plugin's parameter, which goes on to that plugin
// inside the block: the fixture effect (a plugin that itself never locks) named by the project.
TEST(BrindlexOnTheAudioThread, TakesNoMutexPassingHostedAutomationOn) {
  auto bundle = Bundle::open(BRINDLEX_CLAP_BUNDLE);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().text();
  auto created = Instance::create(**bundle, "audio.tovik.brindlex", HostOptions{.process_probe = lock_counter::process_probe});
  ASSERT_TRUE(created.has_value()) << created.error().text();
  Instance& plugin = **created;
  const auto empty = plugin.save_state();
  ASSERT_TRUE(empty.has_value() && empty->size() > 9);
  // The project document is JUCE's binary XML: a magic word, the text's size, the text and a NUL.
  std::string text(empty->begin() + 8, empty->end());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  const auto root = text.find("<PARAMETERS");
  ASSERT_NE(root, std::string::npos);
  text.insert(root + 11, std::string(" brindlexNestedFormat=\"clap\" brindlexNestedPluginId=\"org.brindlex.test.effect\" "
                                     "brindlexNestedBundle=\"") + BRINDLEX_TEST_PLUGINS_BUNDLE + "\"");
  std::vector<uint8_t> project(empty->begin(), empty->begin() + 4);
  const auto size = static_cast<uint32_t>(text.size() + 1);
  for (int shift = 0; shift < 32; shift += 8) project.push_back(static_cast<uint8_t>(size >> shift));
  project.insert(project.end(), text.begin(), text.end());
  project.push_back(0);
  ASSERT_TRUE(plugin.load_state(project));
  clap_id hostedGain = CLAP_INVALID_ID;
  for (const auto& info : plugin.params()) {
    if (info.name == "Gain") hostedGain = info.id;
  }
  ASSERT_NE(hostedGain, CLAP_INVALID_ID) << "the hosted effect's parameters are published";

  ASSERT_TRUE(plugin.activate(48000, 32, 256));
  ASSERT_TRUE(plugin.start_processing());
  const BlockAudio input{PortAudio(2, std::vector<float>(256, 0.5f))};
  ASSERT_EQ(plugin.process(input, 256).status, CLAP_PROCESS_CONTINUE);  // the plugin's first block
  lock_counter::reset();
  const std::vector<std::vector<ParamChange>> blocks = {
      {{hostedGain, 0, 0, CLAP_EVENT_PARAM_GESTURE_BEGIN}, {hostedGain, 0.6}},
      {{hostedGain, 0.8, 64}},
      {{hostedGain, 0.9}, {hostedGain, 0, 0, CLAP_EVENT_PARAM_GESTURE_END}},
  };
  for (const auto& changes : blocks) ASSERT_EQ(plugin.process(input, 256, changes).status, CLAP_PROCESS_CONTINUE);
  EXPECT_EQ(lock_counter::counted(), 0u);
  EXPECT_NEAR(plugin.param_value(hostedGain).value_or(-1), 0.9, 1e-6);
  plugin.stop_processing();
  plugin.deactivate();
}

}  // namespace
}  // namespace brindlex::clap_test_host
