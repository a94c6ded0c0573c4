// What the wrapper does on the audio thread inside process: no mutex calls for the host's
// parameter events nor for handing the plugin's own changes to the host. The program replaces
// pthread_mutex_lock and _trylock to count them (see lock_counter.hpp).
#include "brindlex/clap_test_host/lock_counter.hpp"
#include "brindlex/clap_test_host/test_host.hpp"

#include <gtest/gtest.h>

namespace brindlex::clap_test_host {
namespace {

clap_id id_of(std::string_view text) {
  uint32_t hash = 0;
  for (const char c : text) hash = hash * 31u + static_cast<unsigned char>(c);
  return hash;
}

class WrapperOnTheAudioThread : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Bundle::open(WRAPPER_TEST_BUNDLE);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    bundle = std::move(*opened);
    auto created = Instance::create(*bundle, "org.brindlex.wrapper-test", HostOptions{.process_probe = lock_counter::process_probe});
    ASSERT_TRUE(created.has_value()) << created.error().text();
    plugin = std::move(*created);
    ASSERT_TRUE(plugin->activate(48000, 1, 64));
    ASSERT_TRUE(plugin->start_processing());
    lock_counter::reset();
  }
  BlockResult block(const std::vector<ParamChange>& changes = {}) {
    return plugin->process(BlockAudio{PortAudio{std::vector<float>(64, 0.8f)}}, 64, changes);
  }
  std::unique_ptr<Bundle> bundle;
  std::unique_ptr<Instance> plugin;
};

TEST_F(WrapperOnTheAudioThread, TakesNoMutexForTheHostsParameterEvents) {
  for (const double level : {0.5, 0.25, 1.0}) {
    const auto result = block({{id_of("level"), level}, {id_of("command"), 0.0}});
    ASSERT_EQ(result.status, CLAP_PROCESS_CONTINUE);
    EXPECT_FLOAT_EQ(result.outputs[0][0][5], static_cast<float>(0.8 * level)) << "the value applies in its own block";
  }
  EXPECT_EQ(lock_counter::counted(), 0u);
  // The processor's listeners still hear of the change, on the message thread.
  plugin->pump(std::chrono::milliseconds(30));
  EXPECT_NEAR(plugin->param_value(id_of("level")).value_or(-1), 1.0, 1e-6);
}

TEST_F(WrapperOnTheAudioThread, HandsChangesMadeElsewhereToTheHostWithoutAMutex) {
  // Command 4 makes the processor change its level on the message thread.
  plugin->stop_processing();
  plugin->flush_params({{id_of("command"), 0.8}});
  plugin->pump(std::chrono::milliseconds(30));
  ASSERT_TRUE(plugin->start_processing());
  lock_counter::reset();
  const auto result = block();
  EXPECT_EQ(lock_counter::counted(), 0u);
  ASSERT_FALSE(result.output_param_values.empty());
  EXPECT_EQ(result.output_param_values.back().id, id_of("level"));
}

// The counter sees into the bundle: a processor that notifies JUCE's listeners inside its own
// processBlock (command 4 does) takes JUCE's listener lock there.
TEST_F(WrapperOnTheAudioThread, TheCounterSeesTheLocksAProcessorTakesItself) {
  const auto result = block({{id_of("command"), 0.8}});
  ASSERT_EQ(result.output_param_values.size(), 1u);
  EXPECT_GT(lock_counter::counted(), 0u);
}

}  // namespace
}  // namespace brindlex::clap_test_host
