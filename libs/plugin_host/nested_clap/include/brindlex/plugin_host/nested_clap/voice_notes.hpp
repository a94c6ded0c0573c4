#pragma once
// Notes played into a hosted instrument from outside the DAW (the voice instrument): pairs of note
// and velocity through a real-time queue, and a shared flag that asks the audio side to release
// every key it holds.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "brindlex/audio_engine/realtime_queue.hpp"
#include "brindlex/base/error.hpp"

namespace brindlex::plugin_host::nested_clap {

inline constexpr std::uint64_t kVoiceNoteCapacity = 64;

struct VoiceNote {
  std::uint8_t note = 0;
  std::uint8_t velocity = 0;  // 0 releases the key
};

struct VoiceNoteQueue {
  audio_engine::RealtimeProducer<VoiceNote> producer;
  audio_engine::RealtimeConsumer<VoiceNote> consumer;
  std::shared_ptr<std::atomic<bool>> release_held_keys;
};

[[nodiscard]] VoiceNoteQueue voice_note_queue_new();

struct VoiceNoteError {
  enum class Kind : std::uint8_t { invalid, busy };
  Kind kind;
  [[nodiscard]] std::string text() const {
    return kind == Kind::invalid ? "Invalid voice note" : "Voice notes busy; released held keys";
  }
};

// A full queue or a vanished consumer raises the release flag, so no key stays stuck.
[[nodiscard]] base::Result<void, VoiceNoteError> voice_note_queue_push(audio_engine::RealtimeProducer<VoiceNote>& producer,
                                                                       std::atomic<bool>& release_held_keys,
                                                                       std::uint8_t note, std::uint8_t velocity);

}  // namespace brindlex::plugin_host::nested_clap
