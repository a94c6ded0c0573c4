/*
 * Builds the note queue and feeds its producer end. A push that fails for lack of room also raises
 * the shared flag that asks for held keys to be released.
 */
#include "brindlex/plugin_host/nested_clap/voice_notes.hpp"

#include <cstdlib>

namespace brindlex::plugin_host::nested_clap {

VoiceNoteQueue voice_note_queue_new() {
  auto queue = audio_engine::make_realtime_queue<VoiceNote>(kVoiceNoteCapacity);
  if (!queue) {
    std::abort();  // a fixed capacity within the queue's bounds: cannot fail
  }
  return VoiceNoteQueue{std::move(queue->producer), std::move(queue->consumer),
                        std::make_shared<std::atomic<bool>>(false)};
}

base::Result<void, VoiceNoteError> voice_note_queue_push(audio_engine::RealtimeProducer<VoiceNote>& producer,
                                                         std::atomic<bool>& release_held_keys, std::uint8_t note,
                                                         std::uint8_t velocity) {
  // Both values must fit 0..=127: note 128 is refused here, with queue and flag untouched.
  if (note >= 128 || velocity >= 128) {
    return std::unexpected(VoiceNoteError{VoiceNoteError::Kind::invalid});
  }
  // A returned value means the queue refused the note; it is dropped, not retried.
  if (producer.push(VoiceNote{note, velocity}).has_value()) {
    release_held_keys.store(true, std::memory_order_release);
    return std::unexpected(VoiceNoteError{VoiceNoteError::Kind::busy});
  }
  return {};
}

}  // namespace brindlex::plugin_host::nested_clap
