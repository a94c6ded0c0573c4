#pragma once
// Notes that local clients play on a hosted voice instrument, on their way to the audio thread: a
// bounded real-time queue of (note, velocity) pairs, and a flag that asks the audio side to release
// every key it holds when a note cannot be queued.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "brindlex/audio_engine/realtime_queue.hpp"
#include "brindlex/base/error.hpp"

namespace brindlex::plugin_host::voice {

inline constexpr std::uint64_t kVoiceNoteCapacity = 64;

struct VoiceNote {
  std::uint8_t note = 0;
  std::uint8_t velocity = 0;  // 0 is queued like any other value; its meaning is the audio side's
  friend bool operator==(const VoiceNote&, const VoiceNote&) = default;
};

struct VoiceNoteQueueError {
  enum class Kind : std::uint8_t { invalid_note, busy, capacity };
  Kind kind;
  [[nodiscard]] std::string text() const;
};

// The audio side: the notes in order, and the release request.
class VoiceNoteConsumer {
 public:
  [[nodiscard]] std::optional<VoiceNote> pop() noexcept { return notes_.pop(); }  // real-time
  // Whether every held key is to be released; reading clears the request. // real-time
  [[nodiscard]] bool take_release_request() noexcept { return release_held_keys_->exchange(false); }

 private:
  friend class VoiceNoteQueue;
  VoiceNoteConsumer(audio_engine::RealtimeConsumer<VoiceNote> notes, std::shared_ptr<std::atomic<bool>> release)
      : notes_(std::move(notes)), release_held_keys_(std::move(release)) {}
  audio_engine::RealtimeConsumer<VoiceNote> notes_;
  std::shared_ptr<std::atomic<bool>> release_held_keys_;
};

// The producer's handle, used by the thread that serves the voice service's requests.
class VoiceNoteQueue {
 public:
  struct Ends;
  // Capacity 64, the release flag clear. A queue that cannot be made is an error, not a stop.
  static base::Result<Ends, VoiceNoteQueueError> make();

  // Queues the pair; "Invalid voice note" for a note or velocity of 128 or more (nothing changes);
  // when the audio side cannot take it (full, or gone) it asks the audio side to release every
  // held key and fails with "Voice notes busy; released held keys".
  base::Result<void, VoiceNoteQueueError> push(std::uint8_t note, std::uint8_t velocity) noexcept;

  [[nodiscard]] bool release_requested() const noexcept { return release_held_keys_->load(); }
  // Asks the audio side to release every held key.
  void request_release() noexcept { release_held_keys_->store(true); }
  // The flag itself, for a service that raises it from its own thread.
  [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& release_flag() const noexcept { return release_held_keys_; }

 private:
  VoiceNoteQueue(audio_engine::RealtimeProducer<VoiceNote> notes, std::shared_ptr<std::atomic<bool>> release)
      : notes_(std::move(notes)), release_held_keys_(std::move(release)) {}
  audio_engine::RealtimeProducer<VoiceNote> notes_;
  std::shared_ptr<std::atomic<bool>> release_held_keys_;
};

struct VoiceNoteQueue::Ends {
  VoiceNoteQueue producer;
  VoiceNoteConsumer consumer;
};

inline base::Result<VoiceNoteQueue::Ends, VoiceNoteQueueError> voice_note_queue_new() { return VoiceNoteQueue::make(); }
inline base::Result<void, VoiceNoteQueueError> voice_note_queue_push(VoiceNoteQueue& queue, std::uint8_t note,
                                                                      std::uint8_t velocity) {
  return queue.push(note, velocity);
}

}  // namespace brindlex::plugin_host::voice
