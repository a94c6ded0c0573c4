// A writer and a reader on one parameter queue at once (ThreadSanitizer runs it under the tsan
// preset): every gesture edge arrives paired, and the last value of each parameter arrives.

#include "brindlex/plugin_host/native_process/audio_mapping.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace brindlex::plugin_host::native_process {
namespace {

// Parameters in a few summary groups, some sharing a bitmap word, some alone in theirs.
constexpr std::array<std::size_t, 8> kParameters = {0, 1, 63, 64, 255, 256, 8'000, kParameterCount - 1};

TEST(ParameterQueueStress, EdgesStayPairedAndTheLastValueArrivesWhileBothSidesRun) {
  auto memory = std::make_unique<NativeParameterQueue>();
  std::uint64_t summary = 0;
  const ParameterQueue queue{*memory, summary};
  constexpr int kRounds = 20'000;
  std::atomic<bool> written{false};

  std::jthread writer([&] {
    for (int round = 0; round < kRounds; ++round) {
      const float value = static_cast<float>(round) / kRounds;
      for (std::size_t slot = 0; slot < kParameters.size(); ++slot) {
        const std::size_t index = kParameters[slot];
        // Whole gestures, bare values and gestures over two rounds, so that every merge is met;
        // each parameter starts elsewhere in the cycle, never at an end.
        switch ((round + static_cast<int>(slot % 3)) % 4) {
          case 0:
            (void)parameter_queue_push(queue, index, value, GesturePhase::begin, 1);
            (void)parameter_queue_push(queue, index, value, GesturePhase::end, 1);
            break;
          case 1:
            (void)parameter_queue_push(queue, index, value, GesturePhase::update, 1);
            break;
          case 2:
            (void)parameter_queue_push(queue, index, value, GesturePhase::begin, 1);
            (void)parameter_queue_push(queue, index, value, GesturePhase::update, 1);
            break;
          default:
            (void)parameter_queue_push(queue, index, value, GesturePhase::cancel, 1);
            break;
        }
      }
    }
    // A last value for every parameter, outside any gesture.
    for (const std::size_t index : kParameters) {
      (void)parameter_queue_push(queue, index, 1.0f, GesturePhase::update, 1);
    }
    written.store(true, std::memory_order_release);
  });

  struct Seen {
    bool open = false;
    int unpaired_ends = 0, nested_begins = 0;
    float last = -1;
  };
  std::vector<Seen> seen(kParameterCount);
  ParameterQueueReader reader;
  const auto take = [&](const HostedParameterEvent& change) {
    Seen& parameter = seen[change.position];
    switch (change.kind) {
      case GesturePhase::begin:
        parameter.nested_begins += parameter.open;
        parameter.open = true;
        parameter.last = change.value;
        break;
      case GesturePhase::update:
        parameter.last = change.value;
        break;
      case GesturePhase::end:
        parameter.last = change.value;
        [[fallthrough]];
      case GesturePhase::cancel:
        parameter.unpaired_ends += !parameter.open;
        parameter.open = false;
        break;
    }
  };
  while (!written.load(std::memory_order_acquire)) {
    if (auto change = parameter_queue_pop(queue, reader, 1)) take(*change);
  }
  while (auto change = parameter_queue_pop(queue, reader, 1)) take(*change);
  writer.join();
  EXPECT_FALSE(parameter_queue_pop(queue, reader, 1));

  for (const std::size_t index : kParameters) {
    EXPECT_EQ(seen[index].last, 1.0f) << "parameter " << index;
    EXPECT_EQ(seen[index].nested_begins, 0) << "parameter " << index;
    EXPECT_EQ(seen[index].unpaired_ends, 0) << "parameter " << index;
  }
  EXPECT_EQ(memory->bitmap[0] | memory->bitmap[kBitmapWords - 1], 0U);
  EXPECT_EQ(summary, 0U) << "a search that found nothing clears the summary of what it read empty";
}

}  // namespace
}  // namespace brindlex::plugin_host::native_process
