/*
 * Builds a fixed-capacity realtime queue of voice notes and hands out its two ends, a producer and
 * a consumer, which share one atomic flag. The producer refuses out-of-range notes before it
 * touches the queue, and whenever it answers busy it has already set that shared flag.
 */
#include "brindlex/plugin_host/voice/voice_note_queue.hpp"

namespace brindlex::plugin_host::voice {

std::string VoiceNoteQueueError::text() const {
  switch (kind) {
    case Kind::invalid_note: return "Invalid voice note";
    case Kind::busy: return "Voice notes busy; released held keys";
    case Kind::capacity: return "fixed voice note capacity";
  }
  // The switch has no default, so a kind outside its three cases gives an empty text.
  return {};
}

base::Result<VoiceNoteQueue::Ends, VoiceNoteQueueError> VoiceNoteQueue::make() {
  auto ends = audio_engine::make_realtime_queue<VoiceNote>(kVoiceNoteCapacity);
  if (!ends) return std::unexpected(VoiceNoteQueueError{VoiceNoteQueueError::Kind::capacity});
  // Both ends are given this pointer, so the flag outlives whichever end goes first.
  auto release = std::make_shared<std::atomic<bool>>(false);
  return Ends{VoiceNoteQueue(std::move(ends->producer), release), VoiceNoteConsumer(std::move(ends->consumer), release)};
}

base::Result<void, VoiceNoteQueueError> VoiceNoteQueue::push(std::uint8_t note, std::uint8_t velocity) noexcept {
  if (note >= 128 || velocity >= 128) return std::unexpected(VoiceNoteQueueError{VoiceNoteQueueError::Kind::invalid_note});
  if (!notes_.push(VoiceNote{note, velocity})) return {};
  release_held_keys_->store(true);
  return std::unexpected(VoiceNoteQueueError{VoiceNoteQueueError::Kind::busy});
}

}  // namespace brindlex::plugin_host::voice
