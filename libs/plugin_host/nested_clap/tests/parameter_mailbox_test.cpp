#include "brindlex/plugin_host/nested_clap/parameter_mailbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "drained_event.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

std::vector<MailboxParameter> ranged_parameters(std::uint32_t count) {
  std::vector<MailboxParameter> parameters;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Ids descend so that the id index's order differs from the mailbox order.
    parameters.push_back(MailboxParameter{-24.0, 6.0, 1000 - i, 0.5});
  }
  return parameters;
}

TEST(ParameterMailbox, WithoutParametersRefusesWritesAndIgnoresThePlugin) {
  auto mailbox = ParameterMailbox::make({});
  auto reader = mailbox->make_reader();
  auto processor = mailbox->make_processor_reader();
  EXPECT_FALSE(mailbox->param_mailbox_write(0, 0.5F, GesturePhase::update));
  EXPECT_TRUE(mailbox->param_mailbox_set_native(processor, 7, 0.5, GesturePhase::update));
  EXPECT_TRUE(mailbox->param_mailbox_set_native(processor, 7, std::nullopt, GesturePhase::cancel));
  // A drain that finds nothing leaves the caller's event as it was.
  HostedParameterEvent kept{5, 0.25F, GesturePhase::end};
  EXPECT_FALSE(mailbox->param_mailbox_drain(reader, kept));
  EXPECT_EQ(kept.position, 5U);
  EXPECT_EQ(kept.value, 0.25F);
  EXPECT_EQ(kept.kind, GesturePhase::end);
  processor.begin_block();
  EXPECT_FALSE(mailbox->param_mailbox_drain_next(processor).has_value());
}

TEST(ParameterMailbox, WriteRefusesPositionsAndValuesOutsideTheirBounds) {
  auto mailbox = ParameterMailbox::make(ranged_parameters(3));
  struct Case {
    std::uint64_t position;
    float value;
    bool accepted;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {0, 0.0F, true},   {2, 1.0F, true},    {1, -0.0F, true},  {3, 0.5F, false},
      {0, nan, false},   {0, inf, false},    {0, -inf, false},  {0, -0.001F, false},
      {0, 1.001F, false},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(mailbox->param_mailbox_write(test.position, test.value, GesturePhase::update), test.accepted)
        << test.position << " " << test.value;
  }
}

TEST(ParameterMailbox, LatestWriteWinsAndARepeatedValueIsANewEvent) {
  auto mailbox = ParameterMailbox::make(ranged_parameters(2));
  auto processor = mailbox->make_processor_reader();
  ASSERT_TRUE(mailbox->param_mailbox_write(1, 0.25F, GesturePhase::begin));
  ASSERT_TRUE(mailbox->param_mailbox_write(1, 0.75F, GesturePhase::end));
  processor.begin_block();
  const auto change = mailbox->param_mailbox_drain_next(processor);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->native_id, 999U);
  EXPECT_EQ(change->kind, GesturePhase::end);
  EXPECT_EQ(change->plain_value, -24.0 + 30.0 * 0.75);
  EXPECT_FALSE(mailbox->param_mailbox_drain_next(processor).has_value());

  ASSERT_TRUE(mailbox->param_mailbox_write(1, 0.75F, GesturePhase::end));
  processor.begin_block();
  const auto again = mailbox->param_mailbox_drain_next(processor);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->plain_value, -24.0 + 30.0 * 0.75);
}

TEST(ParameterMailbox, EndpointsMapToTheExactNativeRange) {
  // A range whose arithmetic does not land exactly on its endpoints.
  std::vector<MailboxParameter> parameters{{0.1, 0.7, 5, 0.0}};
  auto mailbox = ParameterMailbox::make(parameters);
  auto processor = mailbox->make_processor_reader();
  for (const auto& [normalized, plain] : {std::pair{0.0F, 0.1}, std::pair{1.0F, 0.7}}) {
    ASSERT_TRUE(mailbox->param_mailbox_write(0, normalized, GesturePhase::update));
    processor.begin_block();
    const auto change = mailbox->param_mailbox_drain_next(processor);
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(change->plain_value, plain);
  }
}

TEST(ParameterMailbox, FromPluginUpdatesSkipEchoesUnknownIdsAndUnchangedValues) {
  auto mailbox = ParameterMailbox::make(ranged_parameters(2));  // ids 1000, 999; ranges -24..6
  auto processor = mailbox->make_processor_reader();
  auto reader = mailbox->make_reader();

  // A kind 2 update equal to the current value (0.5 is -9 dB) makes no event; kinds 1, 3 and 4 do.
  EXPECT_TRUE(mailbox->param_mailbox_set_native(processor, 1000, -9.0, GesturePhase::update));
  EXPECT_FALSE(drained_event(*mailbox, reader).has_value());
  for (const GesturePhase kind : {GesturePhase::begin, GesturePhase::end}) {
    EXPECT_TRUE(mailbox->param_mailbox_set_native(processor, 1000, -9.0, kind));
    const auto event = drained_event(*mailbox, reader);
    ASSERT_TRUE(event.has_value()) << gesture_phase_number(kind);
    EXPECT_EQ(event->position, 0U);
    EXPECT_EQ(event->value, 0.5F);
    EXPECT_EQ(event->kind, kind);
  }
  // A gesture end carries the slot's current value.
  EXPECT_TRUE(mailbox->param_mailbox_set_native(processor, 1000, std::nullopt, GesturePhase::cancel));
  auto end = drained_event(*mailbox, reader);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, GesturePhase::cancel);
  EXPECT_EQ(end->value, 0.5F);

  // Unknown ids are accepted and ignored; values outside the range are refused.
  EXPECT_TRUE(mailbox->param_mailbox_set_native(processor, 42, 0.0, GesturePhase::update));
  EXPECT_FALSE(mailbox->param_mailbox_set_native(processor, 999, 6.5, GesturePhase::update));
  EXPECT_FALSE(mailbox->param_mailbox_set_native(processor, 999, std::nan(""), GesturePhase::update));
  EXPECT_FALSE(drained_event(*mailbox, reader).has_value());

  // What the host sent to the plugin in this block is not echoed back in it.
  ASSERT_TRUE(mailbox->param_mailbox_write(1, 1.0F, GesturePhase::update));
  processor.begin_block();
  ASSERT_TRUE(mailbox->param_mailbox_drain_next(processor).has_value());
  ASSERT_EQ(processor.touched().size(), 1U);
  EXPECT_EQ(processor.touched()[0], 999U);
  EXPECT_TRUE(mailbox->param_mailbox_set_native(processor, 999, 6.0, GesturePhase::update));
  EXPECT_FALSE(drained_event(*mailbox, reader).has_value());
  // In the next block it is an ordinary update.
  processor.begin_block();
  EXPECT_TRUE(mailbox->param_mailbox_set_native(processor, 999, 6.0, GesturePhase::begin));
  const auto next = drained_event(*mailbox, reader);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->position, 1U);
  EXPECT_EQ(next->value, 1.0F);
}

TEST(ParameterMailbox, DrainsRoundRobinAcrossWordsAndResumesWhereItStopped) {
  auto mailbox = ParameterMailbox::make(ranged_parameters(200));  // four bitmap words
  auto processor = mailbox->make_processor_reader();
  auto reader = mailbox->make_reader();
  const std::vector<std::uint32_t> ids{1000 - 3, 1000 - 70, 1000 - 71, 1000 - 199};
  for (std::uint32_t id : ids) {
    ASSERT_TRUE(mailbox->param_mailbox_set_native(processor, id, 0.0, GesturePhase::begin));
  }
  std::vector<std::uint64_t> delivered;
  for (int call = 0; call < 4; ++call) {
    const auto event = drained_event(*mailbox, reader);
    ASSERT_TRUE(event.has_value());
    delivered.push_back(event->position);
  }
  EXPECT_EQ(delivered, (std::vector<std::uint64_t>{3, 70, 71, 199}));
  EXPECT_FALSE(drained_event(*mailbox, reader).has_value());

  // A change behind the cursor waits for the next call's pass; one in front is found in this one.
  ASSERT_TRUE(mailbox->param_mailbox_set_native(processor, 1000 - 10, 0.0, GesturePhase::end));
  const auto wrapped = drained_event(*mailbox, reader);
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->position, 10U);
}

TEST(ParameterMailbox, OneBlockMakesOnePassOverTheToPluginBitmap) {
  auto mailbox = ParameterMailbox::make(ranged_parameters(130));  // three words
  auto processor = mailbox->make_processor_reader();
  ASSERT_TRUE(mailbox->param_mailbox_write(0, 0.1F, GesturePhase::update));
  processor.begin_block();
  ASSERT_TRUE(mailbox->param_mailbox_drain_next(processor).has_value());
  EXPECT_FALSE(mailbox->param_mailbox_drain_next(processor).has_value());  // pass complete
  // Written after this block's pass: not delivered until the next block.
  ASSERT_TRUE(mailbox->param_mailbox_write(129, 0.2F, GesturePhase::update));
  EXPECT_FALSE(mailbox->param_mailbox_drain_next(processor).has_value());
  processor.begin_block();
  const auto change = mailbox->param_mailbox_drain_next(processor);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->native_id, 1000U - 129U);
}

// A block whose bitmap has had no write since the last complete pass skips the pass, and one whose
// pass was cut short finishes it, so neither a write nor a remaining change is lost.
TEST(ParameterMailbox, AQuietBlockSkipsItsPassWithoutLosingAChange) {
  auto mailbox = ParameterMailbox::make(ranged_parameters(130));  // three words
  auto processor = mailbox->make_processor_reader();
  for (int block = 0; block < 3; ++block) {
    processor.begin_block();
    EXPECT_FALSE(mailbox->param_mailbox_drain_next(processor).has_value());
  }
  ASSERT_TRUE(mailbox->param_mailbox_write(5, 0.1F, GesturePhase::update));
  ASSERT_TRUE(mailbox->param_mailbox_write(6, 0.2F, GesturePhase::update));
  processor.begin_block();
  const auto first = mailbox->param_mailbox_drain_next(processor);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->native_id, 1000U - 5U);
  // The block stops after one change (as a full event list would): the next block still gets the
  // other, though nothing was written in between.
  processor.begin_block();
  const auto second = mailbox->param_mailbox_drain_next(processor);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->native_id, 1000U - 6U);
  EXPECT_FALSE(mailbox->param_mailbox_drain_next(processor).has_value());
  processor.begin_block();
  EXPECT_FALSE(mailbox->param_mailbox_drain_next(processor).has_value());
  ASSERT_TRUE(mailbox->param_mailbox_write(129, 0.3F, GesturePhase::update));
  processor.begin_block();
  const auto third = mailbox->param_mailbox_drain_next(processor);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->native_id, 1000U - 129U);
}

// Writers on several threads meet on the same slots while the reader drains. Each writer's value
// and kind belong together, so a torn read would show a mismatched pair; once every writer is done
// the slot holds the newest change number. Run under ThreadSanitizer too.
TEST(ParameterMailbox, ConcurrentWritersNeverTearAndTheNewestChangeStays) {
  constexpr int kWriters = 3;
  constexpr int kWritesPerWriter = 20000;
  auto mailbox = ParameterMailbox::make(ranged_parameters(2));
  std::atomic<int> refused{0};
  std::atomic<bool> done{false};
  std::uint64_t torn = 0;
  std::uint64_t events = 0;
  {
    std::vector<std::jthread> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
      writers.emplace_back([&, writer] {
        const GesturePhase kind = *gesture_phase_from_number(static_cast<std::uint64_t>(writer + 1));
        const float value = 0.25F * static_cast<float>(writer + 1);
        for (int i = 0; i < kWritesPerWriter; ++i) {
          if (!mailbox->param_mailbox_write(static_cast<std::uint64_t>(i % 2), value, kind)) {
            refused.fetch_add(1);
          }
        }
      });
    }
    std::jthread reader_thread([&] {
      auto processor = mailbox->make_processor_reader();
      // One more block after the writers are done, so a reader that was scheduled late still
      // sees what they wrote.
      for (bool finished = false; !finished;) {
        finished = done.load();
        processor.begin_block();
        while (const auto change = mailbox->param_mailbox_drain_next(processor)) {
          ++events;
          const double expected = -24.0 + 30.0 * 0.25 * gesture_phase_number(change->kind);
          torn += (change->plain_value != expected) ? 1 : 0;
        }
      }
    });
    for (auto& writer : writers) {
      writer.join();
    }
    done.store(true);
  }
  EXPECT_EQ(torn, 0U);
  EXPECT_GT(events, 0U);
  const auto first = mailbox->to_plugin_slot(0);
  const auto second = mailbox->to_plugin_slot(1);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  if (refused.load() == 0) {
    // Every change number was written by a successful writer: the last one must be in a slot.
    EXPECT_EQ(std::max(first->change, second->change),
              static_cast<std::uint64_t>(kWriters) * kWritesPerWriter);
  }
}

// Writers meet on the same two slots while an observer reads them. Whatever happens when they meet
// (a writer waits for the holder, or gives up after a holder was preempted too long), a slot's change
// number never goes back, and once every writer is done each slot holds the value of the highest
// change number that any writer had accepted, refusals or not. Run under ThreadSanitizer too.
TEST(ParameterMailbox, WritersThatMeetLeaveTheNewestAcceptedChange) {
  constexpr int kWriters = 4;
  constexpr int kWritesPerWriter = 20000;
  constexpr std::uint64_t kSlots = 2;
  auto mailbox = ParameterMailbox::make(ranged_parameters(kSlots));
  // Each writer's value names its kind, so a reading shows whose write it is.
  const auto value_of = [](GesturePhase kind) { return 0.2F * static_cast<float>(gesture_phase_number(kind)); };
  std::vector<std::array<std::uint64_t, kSlots>> newest(kWriters, std::array<std::uint64_t, kSlots>{});
  std::atomic<bool> done{false};
  std::uint64_t went_back = 0;
  std::uint64_t mismatched = 0;
  {
    std::jthread observer([&] {
      std::array<std::uint64_t, kSlots> seen{};
      while (!done.load()) {
        for (std::uint64_t slot = 0; slot < kSlots; ++slot) {
          const auto reading = mailbox->to_plugin_slot(slot);
          if (!reading || reading->change == 0) continue;
          went_back += reading->change < seen[slot] ? 1 : 0;
          mismatched += reading->value != value_of(reading->kind) ? 1 : 0;
          seen[slot] = reading->change;
        }
      }
    });
    std::vector<std::jthread> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
      writers.emplace_back([&, writer] {
        const GesturePhase kind = *gesture_phase_from_number(static_cast<std::uint64_t>(writer + 1));
        for (int i = 0; i < kWritesPerWriter; ++i) {
          const std::uint64_t slot = static_cast<std::uint64_t>(i) % kSlots;
          if (const auto change = mailbox->param_mailbox_write_numbered(slot, value_of(kind), kind)) {
            newest[static_cast<std::size_t>(writer)][slot] = std::max(newest[static_cast<std::size_t>(writer)][slot], *change);
          }
        }
      });
    }
    for (auto& writer : writers) {
      writer.join();
    }
    done.store(true);
  }
  EXPECT_EQ(went_back, 0U);
  EXPECT_EQ(mismatched, 0U);
  for (std::uint64_t slot = 0; slot < kSlots; ++slot) {
    std::uint64_t highest = 0;
    GesturePhase highest_kind{};
    for (int writer = 0; writer < kWriters; ++writer) {
      if (newest[static_cast<std::size_t>(writer)][slot] > highest) {
        highest = newest[static_cast<std::size_t>(writer)][slot];
        highest_kind = *gesture_phase_from_number(static_cast<std::uint64_t>(writer + 1));
      }
    }
    const auto reading = mailbox->to_plugin_slot(slot);
    ASSERT_TRUE(reading.has_value());
    EXPECT_EQ(reading->change, highest) << "slot " << slot;
    EXPECT_EQ(reading->kind, highest_kind) << "slot " << slot;
    EXPECT_EQ(reading->value, value_of(highest_kind)) << "slot " << slot;
  }
}

}  // namespace
}  // namespace brindlex::plugin_host::nested_clap
