/*
 * Tests the ring's limits, its full and empty states, its wrap, the loss of the consumer and its
 * order under two threads. All but the last test use both ends from one thread, so the outcome of
 * each push and pop is fixed. The last one runs a writer thread against the test's own thread and
 * checks the sequence received.
 */
#include "brindlex/audio_engine/realtime_queue.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <thread>

namespace brindlex::audio_engine {
namespace {

struct Item {
  double value;
  std::uint32_t id;
};

TEST(RealtimeQueue, RefusesCapacityZeroAndTheLargestValue) {
  // The two values just outside the range 1 to 2^64 - 2. With the larger one, the slot count of
  // capacity + 1 would wrap to 0.
  for (std::uint64_t capacity : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()}) {
    auto queue = make_realtime_queue<Item>(capacity);
    ASSERT_FALSE(queue.has_value()) << capacity;
    EXPECT_EQ(queue.error().text(),
              "real-time queue capacity must be between 1 and 18446744073709551614; got " +
                  std::to_string(capacity));
  }
}

TEST(RealtimeQueue, CapacityOneRefusesTheSecondPushUntilAPopAndWraps) {
  auto queue = make_realtime_queue<Item>(1);
  ASSERT_TRUE(queue.has_value());
  auto& [producer, consumer] = *queue;
  EXPECT_FALSE(consumer.pop().has_value());
  // Several rounds, so the two slots wrap from the last index back to 0 more than once.
  for (std::uint32_t round = 0; round < 5; ++round) {
    EXPECT_FALSE(producer.push(Item{0.5 * round, round}).has_value());
    // In round 0 the first push fills slot 0 and moves the head to 1. This one would move it back
    // to 0, where the tail still is, so the ring counts as full.
    const std::optional<Item> refused = producer.push(Item{9.0, 99});
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->id, 99U);
    EXPECT_EQ(refused->value, 9.0);
    const std::optional<Item> popped = consumer.pop();
    ASSERT_TRUE(popped.has_value());
    EXPECT_EQ(popped->id, round);
    EXPECT_EQ(popped->value, 0.5 * round);
    EXPECT_FALSE(consumer.pop().has_value());
  }
}

TEST(RealtimeQueue, KeepsOrderAcrossTheWrap) {
  auto queue = make_realtime_queue<std::uint32_t>(3);
  ASSERT_TRUE(queue.has_value());
  auto& [producer, consumer] = *queue;
  std::uint32_t next_in = 0;
  std::uint32_t next_out = 0;
  for (int step = 0; step < 10; ++step) {
    // A refused value is not counted, so the next step offers the same one again and the sequence
    // has no gaps.
    while (!producer.push(next_in).has_value()) {
      ++next_in;
    }
    EXPECT_EQ(next_in - next_out, 3U) << "a full ring holds exactly its capacity";
    for (int pops = 0; pops < 2; ++pops) {
      // Two pops from a full ring of three leave one item behind, so later fills start at another
      // of the four slots and run across the end.
      EXPECT_EQ(consumer.pop(), std::optional<std::uint32_t>(next_out++));
    }
  }
}

TEST(RealtimeQueue, PushAfterTheConsumerIsDroppedHandsTheItemBack) {
  auto queue = make_realtime_queue<Item>(4);
  ASSERT_TRUE(queue.has_value());
  RealtimeProducer<Item> producer = std::move(queue->producer);
  EXPECT_FALSE(producer.push(Item{1.0, 1}).has_value());
  EXPECT_TRUE(producer.consumer_alive());
  { RealtimeConsumer<Item> dropped = std::move(queue->consumer); }
  // The destructor of `dropped` cleared the flag. The consumer left in `queue` was moved from and
  // holds no ring.
  EXPECT_FALSE(producer.consumer_alive());
  // Only one of four places is taken, so this refusal comes from the missing consumer and not from
  // a full ring.
  const std::optional<Item> refused = producer.push(Item{2.0, 2});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->id, 2U);
}

// Two threads at full speed: every item arrives once, in order. Run under ThreadSanitizer too.
TEST(RealtimeQueue, TwoThreadStressDeliversEveryItemInOrder) {
  constexpr std::uint64_t kItems = 200000;
  // Far smaller than the item count, so the 65 slots wrap about 3000 times and the ends can meet
  // both a full and an empty ring.
  auto queue = make_realtime_queue<std::uint64_t>(64);
  ASSERT_TRUE(queue.has_value());
  RealtimeProducer<std::uint64_t> producer = std::move(queue->producer);
  RealtimeConsumer<std::uint64_t> consumer = std::move(queue->consumer);
  std::jthread writer([&producer] {
    for (std::uint64_t item = 0; item < kItems;) {
      if (!producer.push(item).has_value()) {
        ++item;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::uint64_t expected = 0;
  std::uint64_t out_of_order = 0;
  while (expected < kItems) {
    if (const auto item = consumer.pop()) {
      // Counted instead of asserted: returning early would destroy `writer` first, whose join
      // could wait forever on a full ring that nobody empties.
      out_of_order += (*item != expected) ? 1 : 0;
      ++expected;
    } else {
      std::this_thread::yield();
    }
  }
  writer.join();
  EXPECT_EQ(out_of_order, 0U);
  // With the writer joined nothing more can arrive, so an item found here would be a surplus one.
  EXPECT_FALSE(consumer.pop().has_value());
}

}  // namespace
}  // namespace brindlex::audio_engine
