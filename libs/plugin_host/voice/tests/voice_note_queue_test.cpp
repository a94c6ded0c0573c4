/*
 * Checks the two ends of the voice note queue: the producer pushes notes and the consumer pops
 * them in order. An invalid note is simply refused, but a push that finds no room also asks the
 * consumer to release held keys.
 */
#include "brindlex/plugin_host/voice/voice_note_queue.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brindlex::plugin_host::voice {
namespace {

// Folds success into a word of its own, so one string comparison covers both outcomes.
std::string text_of(const base::Result<void, VoiceNoteQueueError>& result) {
  return result ? "queued" : result.error().text();
}

TEST(VoiceNoteQueue, QueuesNotesBelow128) {
  auto ends = voice_note_queue_new();
  ASSERT_TRUE(ends.has_value());
  const struct {
    std::uint8_t note, velocity;
    std::string_view text;
  } cases[] = {
      {127, 127, "queued"}, {0, 0, "queued"}, {60, 0, "queued"},  // velocity 0 is the audio side's to read
      {128, 1, "Invalid voice note"}, {1, 128, "Invalid voice note"}, {255, 255, "Invalid voice note"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(ends->producer.push(c.note, c.velocity)), c.text) << int{c.note};
  // Refusing an invalid note must not raise a release request.
  EXPECT_FALSE(ends->producer.release_requested());
  EXPECT_EQ(ends->consumer.pop(), (VoiceNote{127, 127}));
  EXPECT_EQ(ends->consumer.pop(), (VoiceNote{0, 0}));
  EXPECT_EQ(ends->consumer.pop(), (VoiceNote{60, 0}));
  // Only the three valid notes were stored; the refused ones took no slot.
  EXPECT_FALSE(ends->consumer.pop().has_value());
}

TEST(VoiceNoteQueue, ABusyAudioSideReleasesHeldKeys) {
  auto ends = voice_note_queue_new();
  ASSERT_TRUE(ends.has_value());
  for (std::uint8_t note = 0; note < 64; ++note) ASSERT_EQ(text_of(ends->producer.push(note, 100)), "queued");
  // Nothing has been popped yet, so the 65th push finds the queue full.
  EXPECT_EQ(text_of(ends->producer.push(64, 100)), "Voice notes busy; released held keys");
  EXPECT_TRUE(ends->producer.release_requested());
  // The 64 queued notes stay, in order; the release request is read once.
  for (std::uint8_t note = 0; note < 64; ++note) ASSERT_EQ(ends->consumer.pop(), (VoiceNote{note, 100}));
  EXPECT_TRUE(ends->consumer.take_release_request());
  EXPECT_FALSE(ends->consumer.take_release_request());

  { auto gone = std::move(ends->consumer); }
  // All 64 notes were popped, so this refusal comes from the destroyed consumer, not from a full
  // queue.
  EXPECT_EQ(text_of(ends->producer.push(1, 1)), "Voice notes busy; released held keys");
  EXPECT_TRUE(ends->producer.release_requested());
}

}  // namespace
}  // namespace brindlex::plugin_host::voice
