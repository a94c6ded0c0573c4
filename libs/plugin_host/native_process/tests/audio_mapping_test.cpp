#include "brindlex/plugin_host/native_process/audio_mapping.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brindlex/platform/shared_memory.hpp"
#include "brindlex/test_support/eventually.hpp"

namespace brindlex::plugin_host::native_process {
namespace {

// A queue of its own with its summary word, as the mapping's header holds one for each queue.
struct OwnQueue {
  std::unique_ptr<NativeParameterQueue> memory = std::make_unique<NativeParameterQueue>();
  std::uint64_t summary = 0;
  ParameterQueue operator*() { return {*memory, summary}; }
  NativeParameterQueue* operator->() { return memory.get(); }
};

struct Mapped {
  platform::SharedMemory memory = platform::SharedMemory::create("test-mapping", kMappingBytes).value();
  NativeAudioMapping mapping = NativeAudioMapping::over(memory.bytes()).value();
  Mapped() { mapping.initialise(); }
};

TEST(NativeAudioMapping, StartsWithTheInitialHeaderAndSlots) {
  Mapped mapped;
  auto& layout = mapped.mapping.layout();
  EXPECT_TRUE(mapped.mapping.header_is_valid());
  EXPECT_EQ(std::memcmp(&layout.header.magic, "PNXQ", 4), 0);
  EXPECT_EQ(mapped.mapping.host_state(), HostState::starting);
  EXPECT_EQ(mapped.mapping.configuration_generation(), 1U);
  EXPECT_EQ(mapped.mapping.input_epoch(), 1U);
  EXPECT_EQ(mapped.mapping.parameter_epoch(), 1U);
  for (const auto& slot : layout.slots) {
    EXPECT_EQ(slot.state, 0U);
    EXPECT_EQ(slot.tempo, 120.0);
    EXPECT_EQ(slot.time_signature_numerator, 4);
    EXPECT_EQ(slot.time_signature_denominator, 4);
  }
  layout.header.layout_version = 3;
  EXPECT_FALSE(mapped.mapping.header_is_valid());
  std::vector<std::byte> small(4096);
  EXPECT_FALSE(NativeAudioMapping::over(small));
}

// The host's worker waits on the doorbell counted among its waiters, and a submit wakes it only
// then: a waiting worker is woken long before its limit, and a submit that came after the
// worker's look at the doorbell ends the wait at once.
TEST(NativeAudioMapping, ASubmitWakesAWaitingWorkerAndOneThatCameFirstEndsTheWaitAtOnce) {
  using namespace std::chrono_literals;
  Mapped mapped;
  mapped.mapping.set_host_state(HostState::running);
  mapped.mapping.set_processing_enabled(true);
  BlockReader reader{0, 0, 128};
  std::vector<float> samples(64, 0.5f);
  float* channels[] = {samples.data()};
  const auto submit = [&] { submit_and_read_back(mapped.mapping, reader, channels, 64, 1, 1, {}, BlockTransport{}); };
  const auto& waiters = mapped.mapping.layout().header.submission_waiters;

  const std::uint32_t seen = mapped.mapping.submissions();
  submit();
  EXPECT_EQ(mapped.mapping.submissions(), seen + 1);
  const auto came_first = wait_for_submission(mapped.mapping, seen, 20s);
  ASSERT_TRUE(came_first.has_value());
  EXPECT_EQ(*came_first, platform::FutexOutcome::changed);
  EXPECT_EQ(waiters, 0U);

  std::optional<platform::FutexOutcome> outcome;
  std::thread worker([&] {
    if (auto waited = wait_for_submission(mapped.mapping, mapped.mapping.submissions(), 20s)) outcome = *waited;
  });
  ASSERT_TRUE(test_support::eventually([&] { return std::atomic_ref<const std::uint32_t>(waiters).load() == 1; }));
  submit();
  worker.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_NE(*outcome, platform::FutexOutcome::timed_out) << "the submit did not wake the waiting worker";
  EXPECT_EQ(waiters, 0U);
}

// Two changes pushed before the reader comes: the newest value survives, and every gesture edge
// arrives, a begin always before its end.
TEST(ParameterQueue, TheNewestValueSurvivesAndNoGestureEdgeIsLost) {
  using enum GesturePhase;
  struct Change {
    GesturePhase kind;
    float value;
    bool operator==(const Change&) const = default;
  };
  struct Case {
    std::vector<Change> pushed;
    std::vector<Change> taken;  // for an end alone, the value is not compared
  };
  const Case cases[] = {
      {{{update, 0.25f}, {update, 0.75f}}, {{update, 0.75f}}},
      {{{update, 0.25f}, {cancel, 0.0f}}, {{end, 0.25f}}},
      {{{begin, 0.25f}, {update, 0.5f}}, {{begin, 0.5f}}},
      {{{begin, 0.25f}, {cancel, 0.0f}}, {{begin, 0.25f}, {cancel, 0.0f}}},
      {{{begin, 0.25f}, {end, 0.5f}}, {{begin, 0.5f}, {cancel, 0.0f}}},
      {{{end, 0.25f}, {update, 0.5f}}, {{end, 0.5f}}},
      {{{cancel, 0.0f}, {begin, 0.5f}}, {{cancel, 0.0f}, {begin, 0.5f}}},
      {{{end, 0.25f}, {begin, 0.5f}}, {{cancel, 0.0f}, {begin, 0.5f}}},
      // A whole gesture and the start of the next: one begin, the newest value, no end.
      {{{begin, 0.1f}, {end, 0.2f}, {begin, 0.3f}, {update, 0.4f}}, {{begin, 0.4f}}},
      // The end of one gesture, a whole second one: its value and one end.
      {{{cancel, 0.0f}, {begin, 0.3f}, {end, 0.4f}}, {{end, 0.4f}}},
      {{{cancel, 0.0f}, {cancel, 0.0f}}, {{cancel, 0.0f}}},
  };
  for (const auto& test : cases) {
    OwnQueue queue;
    for (const Change& change : test.pushed) ASSERT_TRUE(parameter_queue_push(*queue, 70, change.value, change.kind, 1));
    ParameterQueueReader reader;
    std::vector<Change> taken;
    while (auto change = parameter_queue_pop(*queue, reader, 1)) {
      EXPECT_EQ(change->position, 70U);
      taken.push_back({change->kind, change->kind == cancel ? 0.0f : change->value});
    }
    std::string pushed;
    for (const Change& change : test.pushed) pushed += std::to_string(gesture_phase_number(change.kind)) + " ";
    EXPECT_EQ(taken, test.taken) << "pushed " << pushed;
  }
  // The second edge waits before what the writer adds after the first was taken.
  OwnQueue queue;
  ASSERT_TRUE(parameter_queue_push(*queue, 9, 0.25f, begin, 1));
  ASSERT_TRUE(parameter_queue_push(*queue, 9, 0.0f, cancel, 1));
  ParameterQueueReader reader;
  EXPECT_EQ(parameter_queue_pop(*queue, reader, 1)->kind, begin);
  ASSERT_TRUE(parameter_queue_push(*queue, 9, 0.5f, begin, 1));
  EXPECT_EQ(parameter_queue_pop(*queue, reader, 1)->kind, cancel);
  const auto next = parameter_queue_pop(*queue, reader, 1);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, begin);
  EXPECT_EQ(next->value, 0.5f);
  EXPECT_FALSE(parameter_queue_pop(*queue, reader, 1));
}

TEST(ParameterQueue, RefusesBadChangesAndDropsStaleEpochs) {
  OwnQueue queue;
  EXPECT_FALSE(parameter_queue_push(*queue, kParameterCount, 0.5f, GesturePhase::update, 1));
  EXPECT_FALSE(parameter_queue_push(*queue, 0, 1.5f, GesturePhase::update, 1));
  EXPECT_FALSE(parameter_queue_push(*queue, 0, std::nanf(""), GesturePhase::update, 1));
  EXPECT_FALSE(parameter_queue_push(*queue, 0, 0.5f, static_cast<GesturePhase>(5), 1));
  ASSERT_TRUE(parameter_queue_push(*queue, 3, 0.5f, GesturePhase::update, 1));
  ASSERT_TRUE(parameter_queue_push(*queue, 5, 0.5f, GesturePhase::update, 2));
  ASSERT_TRUE(parameter_queue_push(*queue, kParameterCount - 1, 1.0f, GesturePhase::update, 2));
  ParameterQueueReader reader;
  // Index 3 was written under epoch 1 and is dropped; the cursor then moves on to the next word,
  // and comes back to index 5 of the first word on the next call.
  auto first = parameter_queue_pop(*queue, reader, 2);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->position, kParameterCount - 1);
  auto second = parameter_queue_pop(*queue, reader, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->position, 5U);
  EXPECT_FALSE(parameter_queue_pop(*queue, reader, 2));
  EXPECT_EQ(queue->bitmap[0], 0U);
}

// The search passes unmarked words at once; the cursor must still end where a word-by-word search
// leaves it, from any start, for an entry in any word, and after a search that finds nothing.
TEST(ParameterQueue, ASearchMovesTheCursorOneWordPerWordVisited) {
  OwnQueue queue;
  for (const std::uint64_t start : {0ULL, 5ULL, 8ULL, 250ULL, 263ULL}) {
    for (const std::size_t word : {0UL, 7UL, 8UL, 9UL, 200UL, 255UL}) {
      ASSERT_TRUE(parameter_queue_push(*queue, word * 64 + 3, 0.25f, GesturePhase::update, 1));
      ParameterQueueReader reader{start};
      auto change = parameter_queue_pop(*queue, reader, 1);
      ASSERT_TRUE(change) << "start " << start << ", word " << word;
      EXPECT_EQ(change->position, word * 64 + 3);
      EXPECT_EQ(reader.cursor, start + (word + kBitmapWords - start % kBitmapWords) % kBitmapWords + 1)
          << "start " << start << ", word " << word;
      const std::uint64_t before = reader.cursor;
      EXPECT_FALSE(parameter_queue_pop(*queue, reader, 1));
      EXPECT_EQ(reader.cursor, before + kBitmapWords);
    }
  }
}

// One summary bit stands for four bitmap words: a push sets it, a search reads only the words of
// set bits, and a search that finds nothing clears the bits of the words it read empty, after one
// such search's grace for a group it has just taken from.
TEST(ParameterQueue, ASearchReadsOnlyTheWordsItsSummaryMarks) {
  OwnQueue queue;
  ASSERT_TRUE(parameter_queue_push(*queue, 9 * 64 + 1, 0.25f, GesturePhase::update, 1));
  ASSERT_TRUE(parameter_queue_push(*queue, 255 * 64, 0.5f, GesturePhase::update, 1));
  const std::uint64_t marked = (std::uint64_t{1} << 2) | (std::uint64_t{1} << 63);
  EXPECT_EQ(queue.summary, marked);
  queue->bitmap[100] = 1;  // a bit with no summary bit: never searched
  ParameterQueueReader reader{40};
  auto first = parameter_queue_pop(*queue, reader, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->position, 255U * 64);
  EXPECT_EQ(reader.cursor, 40U + 216);
  auto second = parameter_queue_pop(*queue, reader, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->position, 9U * 64 + 1);
  EXPECT_EQ(queue.summary, marked) << "a search that finds a change clears nothing";
  EXPECT_FALSE(parameter_queue_pop(*queue, reader, 1));
  EXPECT_EQ(queue.summary, marked) << "groups just taken from keep their bits through one empty search";
  EXPECT_FALSE(parameter_queue_pop(*queue, reader, 1));
  EXPECT_EQ(queue.summary, 0U);
  EXPECT_EQ(queue->bitmap[100], 1U);

  // A set summary bit over empty words that nothing was taken from (a stale hint) is cleared by the
  // next search that finds nothing, and a whole gesture's second edge keeps its bit.
  queue->bitmap[100] = 0;
  queue.summary = std::uint64_t{1} << 10;
  ASSERT_TRUE(parameter_queue_push(*queue, 0, 0.25f, GesturePhase::begin, 1));
  ASSERT_TRUE(parameter_queue_push(*queue, 0, 0.5f, GesturePhase::end, 1));
  reader.cursor = 4;
  EXPECT_EQ(parameter_queue_pop(*queue, reader, 1)->kind, GesturePhase::begin);
  EXPECT_EQ(parameter_queue_pop(*queue, reader, 1)->kind, GesturePhase::cancel);
  EXPECT_EQ(queue.summary, (std::uint64_t{1} << 10) | 1U);
  EXPECT_FALSE(parameter_queue_pop(*queue, reader, 1));
  EXPECT_EQ(queue.summary, 1U);
  EXPECT_FALSE(parameter_queue_pop(*queue, reader, 1));
  EXPECT_EQ(queue.summary, 0U);
}

TEST(NativeAudioMapping, ImagesShowInRecordOrderAndEveryReadyRecordIsFreed) {
  Mapped mapped;
  auto& layout = mapped.mapping.layout();
  ImagePublisher publisher;
  const auto fill = [](std::uint32_t side, std::uint8_t value) {
    return [side, value](std::span<std::uint8_t> pixels) {
      std::fill_n(pixels.begin(), std::size_t{side} * side * 4, value);
      return FilledImage{side, side, std::size_t{side} * side * 4};
    };
  };
  ASSERT_TRUE(publish_image(mapped.mapping, publisher, fill(8, 1)));
  ASSERT_TRUE(publish_image(mapped.mapping, publisher, fill(16, 2)));
  EXPECT_FALSE(publish_image(mapped.mapping, publisher, fill(8, 3))) << "both records are taken";
  EXPECT_EQ(layout.image_a.geometry_generation, 2U);
  EXPECT_EQ(layout.image_b.geometry_generation, 3U);
  ImageReader reader;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> shown;
  EXPECT_EQ(read_images(mapped.mapping, reader, [&](std::uint32_t width, std::uint32_t, auto pixels) {
              shown.emplace_back(width, pixels[0]);
            }),
            2);
  EXPECT_EQ(shown, (std::vector<std::pair<std::uint32_t, std::uint8_t>>{{8, 1}, {16, 2}}));
  EXPECT_EQ(layout.image_a.state, 0U);
  EXPECT_EQ(layout.image_b.state, 0U);

  // An older frame is freed without being shown; a byte count that does not match is not published.
  ASSERT_TRUE(publish_image(mapped.mapping, publisher, fill(8, 4)));
  layout.image_a.frame_sequence = 1;
  EXPECT_EQ(read_images(mapped.mapping, reader, [](auto, auto, auto) {}), 0);
  EXPECT_EQ(layout.image_a.state, 0U);
  EXPECT_FALSE(publish_image(mapped.mapping, publisher, [](std::span<std::uint8_t>) { return FilledImage{8, 8, 10}; }));
  EXPECT_EQ(layout.image_a.state, 0U);
}

TEST(NativeAudioMapping, ASubmittedBlockCarriesItsMidiAndTransportAndBadBlocksAreNotProcessed) {
  Mapped mapped;
  mapped.mapping.set_host_state(HostState::running);
  mapped.mapping.set_processing_enabled(true);
  BlockReader reader{0, 0, 128};
  std::vector<float> left(64, 0.5f), right(64, -0.5f);
  float* channels[] = {left.data(), right.data()};
  std::vector<BlockMidiEvent> midi(300, BlockMidiEvent{1, 3, {0x90, 60, 100}, 0});
  midi.insert(midi.begin(), BlockMidiEvent{0, 5, {0xF0, 1, 2}, 0});
  BlockTransport transport{};
  transport.valid = 1;
  transport.playing = 1;
  transport.tempo = 90.0;
  submit_and_read_back(mapped.mapping, reader, channels, 64, 2, 2, midi, transport, 4800);
  auto block = take_submitted_block(mapped.mapping);
  ASSERT_TRUE(block);
  ASSERT_TRUE(block->valid);
  EXPECT_EQ(block->midi.size(), 256U) << "the first 256 short events; the system-exclusive one is skipped";
  EXPECT_EQ(block->midi[0].data[0], 0x90);
  EXPECT_EQ(block->record->tempo, 90.0);
  EXPECT_EQ(block->record->playing, 1U);
  EXPECT_EQ(block->record->time_signature_numerator, 4) << "a default where the play head gives none";
  EXPECT_EQ(block->record->time_samples, 4800);
  EXPECT_EQ(block->channels[1][0], -0.5f);
  finish_block(mapped.mapping, *block);

  // No channels at all: submitted, but the host does not process it. A play head that gave no
  // position travels as the defaults, whatever else its record holds.
  BlockTransport unknown{};
  unknown.tempo = 60.0;
  unknown.playing = 1;
  submit_and_read_back(mapped.mapping, reader, {}, 64, 0, 0, {}, unknown, 99);
  auto empty = take_submitted_block(mapped.mapping);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->valid);
  EXPECT_EQ(empty->record->tempo, 120.0);
  EXPECT_EQ(empty->record->playing, 0U);
  EXPECT_EQ(empty->record->time_samples, 0);
  finish_block(mapped.mapping, *empty);
  EXPECT_EQ(mapped.mapping.counters().blocks_processed, 2U);
}

// Output comes back one delay window after its block; where no processed slot covers the frames
// read, they are silence, also when a slot covers only part of them.
TEST(NativeAudioMapping, AReadBackIsTheSlotsOutputWhereItLandsAndSilenceElsewhere) {
  Mapped mapped;
  mapped.mapping.set_host_state(HostState::running);
  mapped.mapping.set_processing_enabled(true);
  BlockReader reader{0, 0, 48};
  std::vector<float> block(32);
  float* channels[] = {block.data()};
  const auto submit = [&](float value) {
    std::fill(block.begin(), block.end(), value);
    submit_and_read_back(mapped.mapping, reader, channels, 32, 1, 1, {}, BlockTransport{});
    auto taken = take_submitted_block(mapped.mapping);  // the host echoes what came in
    ASSERT_TRUE(taken && taken->valid);
    finish_block(mapped.mapping, *taken);
  };
  submit(1.0f);  // frames 0 to 31, back at 48 to 79
  EXPECT_EQ(block, std::vector<float>(32, 0.0f)) << "nothing is due yet";
  submit(2.0f);  // reads 32 to 63: silence, then the first block's first 16 frames
  std::vector<float> expected(16, 0.0f);
  expected.resize(32, 1.0f);
  EXPECT_EQ(block, expected);
  submit(3.0f);  // reads 64 to 95: the first block's last 16, then the second's first 16
  expected.assign(16, 1.0f);
  expected.resize(32, 2.0f);
  EXPECT_EQ(block, expected);
}

}  // namespace
}  // namespace brindlex::plugin_host::native_process
