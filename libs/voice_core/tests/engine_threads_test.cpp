// The render on its own thread against a control thread that sets parameters, swaps banks,
// raises one-shot requests and reclaims: ThreadSanitizer (preset tsan) checks the handshakes.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <chrono>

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

#include "brindlex/voice_core/murmelin_engine.h"
#include "brindlex/test_support/eventually.hpp"
#include "signals.hpp"

namespace brindlex::voice_core {
namespace {

// The audio thread renders and tracks pitch while the control side captures, imports, loads a
// state during the analysis, switches takes, reads status and lists, and at last frees the engine
// while an analysis runs.
TEST(VoiceEngineThreads, RenderControlCallsAndTheWorker) {
  MurmelinEngine* engine = murmelin_engine_new(48000, 2);
  const std::vector<float> phrase = testing::phrase({57.0f, 60.0f}, 0.5f, 0.1f, 48000);
  std::atomic<bool> stop{false};
  std::thread audio([&] {
    std::vector<float> in(256), out_left(256), out_right(256);
    const std::vector<float> voice = testing::sine(220, 0.2f, 256, 48000);
    std::copy(voice.begin(), voice.end(), in.begin());
    for (int block = 0; !stop.load(std::memory_order_relaxed); ++block) {
      const MurmelinMidiEvent events[] = {{0, 0, static_cast<std::uint8_t>(55 + block % 12), 100, 0, 0},
                                          {128, 1, static_cast<std::uint8_t>(55 + (block + 6) % 12), 0, 0, 0}};
      murmelin_param_set(engine, 10, 0.2f);
      (void)murmelin_monitor_process(engine, in.data(), in.data(), 256);
      (void)murmelin_engine_process(engine, in.data(), in.data(), nullptr, nullptr, out_left.data(), out_right.data(), 256, events, 2);
      (void)murmelin_monitor_pitch(engine);
    }
  });
  auto wait_while_analysing = [&] {
    MurmelinStatus status{};
    (void)test_support::eventually(
        [&] {
          (void)murmelin_status_get(engine, &status);
          return status.state != 2;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(2));
    return status;
  };
  ASSERT_TRUE(murmelin_audio_import(engine, phrase.data(), phrase.size(), 48000));
  EXPECT_EQ(wait_while_analysing().state, 3u);
  std::vector<std::uint8_t> blob(murmelin_state_save(engine, nullptr, 0));
  ASSERT_EQ(murmelin_state_save(engine, blob.data(), blob.size()), blob.size());
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(murmelin_capture_start(engine));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)murmelin_capture_stop(engine);
    // A load during the analysis that the stop started.
    ASSERT_TRUE(murmelin_state_load(engine, blob.data(), blob.size()));
    std::vector<MurmelinTakeInfo> takes(murmelin_take_list(engine, nullptr, 0));
    takes.resize(std::min<std::size_t>(takes.size(), murmelin_take_list(engine, takes.data(), takes.size())));
    for (const MurmelinTakeInfo& take : takes) (void)murmelin_take_configure(engine, take.key, take.take, round % 2);
    (void)murmelin_take_preview(engine, 60, 0);
    (void)murmelin_panic(engine);
    EXPECT_EQ(wait_while_analysing().state, 3u);
    // The stale run of the stop ends at its next check; until then a rebuild is refused.
    EngineShared& shared = reinterpret_cast<VoiceEngine*>(engine)->shared();
    while (!shared.worker_done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(murmelin_bank_rebuild(engine));
    (void)wait_while_analysing();
  }
  ASSERT_TRUE(murmelin_audio_import(engine, phrase.data(), phrase.size(), 48000));
  // A host stops rendering before it frees the engine; the analysis is still running here.
  stop.store(true);
  audio.join();
  murmelin_engine_free(engine);
}

}  // namespace
}  // namespace brindlex::voice_core
