// Murmelin.clap's process takes no mutex: the host's notes, parameter changes and a voice through
// the monitor, with and without Live Auto-Tune. The program replaces pthread_mutex_lock and
// _trylock to count them (see lock_counter.hpp).
#include "brindlex/clap_test_host/lock_counter.hpp"
#include "brindlex/clap_test_host/test_host.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brindlex::clap_test_host {
namespace {

clap_id id_of(std::string_view text) {
  uint32_t hash = 0;
  for (const char c : text) hash = hash * 31u + static_cast<unsigned char>(c);
  return hash;
}

TEST(MurmelinOnTheAudioThread, ProcessTakesNoMutex) {
  auto opened = Bundle::open(MURMELIN_BUNDLE);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  auto created = Instance::create(**opened, "org.murmelin.plugin.v06", HostOptions{.process_probe = lock_counter::process_probe});
  ASSERT_TRUE(created.has_value()) << created.error().text();
  Instance& plugin = **created;
  ASSERT_TRUE(plugin.activate(48000, 32, 512));
  ASSERT_TRUE(plugin.start_processing());
  const BlockAudio voice{PortAudio{std::vector<float>(512, 0.25f), std::vector<float>(512, 0.25f)}};
  // The first blocks may settle what the wrapper sets up once; the count starts after them.
  for (int i = 0; i < 4; ++i) (void)plugin.process(voice, 512);
  lock_counter::reset();
  struct Step {
    std::vector<ParamChange> changes;
    std::vector<NoteEvent> notes;
  };
  const std::vector<Step> steps{
      {{}, {NoteEvent{60, 0.8, true, 3}, NoteEvent{64, 0.5, true, 100}}},
      {{{id_of("output_gain"), 1.5}}, {}},
      {{{id_of("autotune_enabled"), 1.0}}, {NoteEvent{60, 0.0, false, 10}}},
      {{}, {NoteEvent{67, 1.0, true, 0}}},
      {{{id_of("autotune_enabled"), 0.0}, {id_of("vocoder_enabled"), 1.0}}, {NoteEvent{64, 0.0, false, 0}}},
  };
  for (const Step& step : steps) {
    const BlockResult result = plugin.process(voice, 512, step.changes, step.notes);
    ASSERT_EQ(result.status, CLAP_PROCESS_CONTINUE);
  }
  EXPECT_EQ(lock_counter::counted(), 0u);
  plugin.stop_processing();
  plugin.deactivate();
}

}  // namespace
}  // namespace brindlex::clap_test_host
