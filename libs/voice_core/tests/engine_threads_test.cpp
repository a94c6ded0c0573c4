// The render on its own thread against a control thread that sets parameters, swaps banks,
// raises one-shot requests and reclaims: ThreadSanitizer (preset tsan) checks the handshakes.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "brindlex/voice_core/voice_engine.hpp"
#include "engine_fixture.hpp"
#include "test_banks.hpp"

namespace brindlex::voice_core {
namespace {

TEST(VoiceEngineThreads, RenderBesideParameterSetsAndBankSwaps) {
  auto engine = testing::make_engine();
  testing::set_worst_case(*engine);
  engine->set_parameter(unison_voices, 4);
  std::atomic<int> blocks{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> finite{true};
  std::thread render([&] {
    testing::Block block(64);
    testing::fill_voice(block);
    for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      const std::vector<MurmelinMidiEvent> events = testing::worst_case_events(i, 8);
      if (engine->render(block.buffers(), events)) blocks.fetch_add(1, std::memory_order_relaxed);
      if (!std::isfinite(block.out_left[63]) || !std::isfinite(block.out_right[63])) finite.store(false);
    }
  });
  std::mt19937 random(11);
  std::uniform_real_distribution<float> unit(0, 1);
  for (int swap = 0; swap < 120; ++swap) {
    const std::uint64_t generation = swap % 2 == 0 ? engine->next_generation() : engine->shared().bank.current()->generation;
    engine->publish_bank(testing::bank_with_keys({48, 52, 55, 60, 64, 67, 72, 76}, generation, 48000, 4800));
    for (std::uint32_t slot = 0; slot < kParameterCount; ++slot) {
      if (slot != unison_voices) engine->set_parameter(slot, unison_enabled == slot ? 1 : unit(random) * 40);
    }
    if (swap % 7 == 0) engine->request_panic();
    if (swap % 5 == 0) engine->request_preview(60, 0);
    engine->reclaim_banks();
    // Let the render see each bank before the next one comes.
    const int seen = blocks.load();
    while (blocks.load() < seen + 2) std::this_thread::yield();
  }
  stop.store(true);
  render.join();
  EXPECT_TRUE(finite.load());
  testing::Block last(512);
  ASSERT_TRUE(engine->render(last.buffers(), std::vector{MurmelinMidiEvent{0, 3, 0, 0, 0, 1}}));
  ASSERT_TRUE(engine->render(last.buffers(), {}));
  engine->reclaim_banks();
  EXPECT_EQ(engine->shared().bank.retired_count(), 0u);
}

}  // namespace
}  // namespace brindlex::voice_core
