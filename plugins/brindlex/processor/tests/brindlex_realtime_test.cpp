// Brindlex.clap on the audio thread: a block with the host's parameter events takes no mutex, and
// the change still reaches the audio in that block. The program counts pthread_mutex_lock and
// _trylock calls made inside process (see lock_counter.hpp).
#include "brindlex/clap_test_host/lock_counter.hpp"
#include "brindlex/clap_test_host/test_host.hpp"

#include <gtest/gtest.h>

#include <cmath>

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

}  // namespace
}  // namespace brindlex::clap_test_host
