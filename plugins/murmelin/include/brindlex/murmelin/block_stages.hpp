#pragma once
// The audio-thread stages of Murmelin's block, each on its own so the processor's block reads as
// their sequence: the host's MIDI turned into engine events, the transport's stop, the chunking
// of events, the input meter, the final mix with its limiter and soft clip, and the live tuner's
// delay line that keeps the engine in step with a tuned voice. Nothing here allocates after
// prepare.

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "brindlex/voice_core/murmelin_records.h"

namespace brindlex::murmelin {

inline constexpr std::size_t kMaxBlockEvents = 2048;
// Slots that only releases (note off, all notes off, all sound off) may take, so that a flood of
// other messages can never leave notes hanging; the very last slot is the transport's.
inline constexpr std::size_t kReleaseReserve = 256;

using BlockEvents = std::array<MurmelinMidiEvent, kMaxBlockEvents>;

// What the processor's meters and latches say; written by the audio thread, read by the editor.
struct Meters {
  std::atomic<float> input_level_db{-120};
  std::atomic<float> output_level_db{-120};
  std::atomic<bool> input_clipped{false};
  std::atomic<bool> output_limited{false};
};

// The MIDI learn hand-off: the editor arms it, the first control change is learned.
struct MidiLearn {
  std::atomic<bool> armed{false};
  std::atomic<std::int32_t> learned_controller{-1};
};

struct ConvertedMidi {
  std::size_t count = 0;
  bool learned = false;  // a controller was learned in this block: the processor posts its update
};

// The notes the host's MIDI holds, key by key with one bit per channel (bit 0 is channel 1), for
// the on-screen keyboard to show: written from the block's records on the audio thread, read by
// the editor's timer. They never enter the keyboard state, so they can never come back as notes
// of the on-screen keyboard, nor release a key the player holds there.
class HostNotes {
 public:
  // real-time: a note on lights its key on its channel; a note off, all notes off and all sound
  // off (of one channel, or of all) put the keys out.
  void apply(const MurmelinMidiEvent& event) noexcept;
  void release_all() noexcept;  // any thread
  [[nodiscard]] std::array<std::uint16_t, 128> channels() const noexcept;  // any thread

 private:
  static_assert(std::atomic<std::uint16_t>::is_always_lock_free);
  std::array<std::atomic<std::uint16_t>, 128> keys_{};
};

// Turns the block's MIDI (n samples) into engine events, merged in offset order with the
// keyboard's records (a keyboard record follows the host's at the same offset), zeroing the rest
// of the array first. Each host record that finds room is applied to `shown`.
ConvertedMidi convert_midi(const juce::MidiBuffer& midi, int samples, BlockEvents& events, MidiLearn& learn,
                           std::span<const MurmelinMidiEvent> keyboard = {}, HostNotes* shown = nullptr) noexcept;  // real-time

// The notes of the on-screen and computer keyboards, handed from the message thread to the audio
// thread without a lock: each key is one atomic word (velocity, held, channel, a count of its
// presses, and the times of its last press and last release), so nothing can overflow, and a key
// pressed and released between two blocks still sounds once. The audio thread turns what changed
// since its last look into records placed in its block by their times, as a MIDI keyboard state
// merges its notes into a block: the earliest at the first sample, the others after it in
// proportion, the span from the earliest to a millisecond past the latest stretched over the block.
class KeyboardHandOff {
 public:
  static constexpr std::size_t kMaxRecords = 3 * 128;
  using Records = std::array<MurmelinMidiEvent, kMaxRecords>;

  // Message thread (one producer); `time_ms` reads a millisecond clock that never goes back (any
  // origin; it may wrap).
  void note_on(int channel, int note, float velocity, std::uint32_t time_ms) noexcept;
  void note_off(int note, std::uint32_t time_ms) noexcept;
  // real-time: at most three records per key (off, on, off), in offset order within 0..samples-1,
  // from records[0]; their count.
  [[nodiscard]] std::size_t take(Records& records, int samples) noexcept;

 private:
  // velocity 0..6, held 7, channel 8..11, presses 12..19, press time 20..41, release time 42..63
  static constexpr std::uint64_t kHeld = 1u << 7;
  static constexpr int kChannelShift = 8;
  static constexpr int kPressShift = 12;
  static constexpr std::uint64_t kPressMask = 0xFF;
  static constexpr int kOnTimeShift = 20;
  static constexpr int kOffTimeShift = 42;
  static constexpr std::uint32_t kTimeMask = (1u << 22) - 1;  // about 70 minutes of milliseconds
  // A note more than this before the latest counts as this much before it (a long pause in the
  // host's blocks would otherwise squeeze the recent ones together).
  static constexpr std::uint32_t kHorizonMs = 500;
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

  std::array<std::atomic<std::uint64_t>, 128> keys_{};
  std::atomic<std::uint32_t> latest_{0};  // the time of the latest note_on or note_off
  std::array<std::uint64_t, 128> sent_{};          // audio thread only
  std::array<std::uint32_t, kMaxRecords> times_{};  // audio thread only: each record's time
};

// Remembers the host's playing flag: true once, for the first stopped block after playing.
class TransportWatch {
 public:
  [[nodiscard]] bool stopped(std::optional<bool> playing) noexcept;  // real-time
  void reset() noexcept { seen_ = playing_ = false; }

 private:
  bool seen_ = false;
  bool playing_ = false;
};
// Appends the transport's all-sound-off at the block's last sample when there is room; whether it did.
bool append_all_sound_off(BlockEvents& events, ConvertedMidi& converted, int samples) noexcept;  // real-time

// The events of one chunk, rebased to its start.
[[nodiscard]] std::size_t select_chunk_events(std::span<const MurmelinMidiEvent> all, std::uint32_t start, std::uint32_t length,
                                              BlockEvents& chunk) noexcept;  // real-time

// The peak of the finite samples of both voice channels, in dBFS (at least -120), and a clip.
void meter_input(std::span<const float> left, std::span<const float> right, Meters& meters) noexcept;  // real-time

// Monitor and output gains, the vocoder's duck of the monitored voice, the limiter and the soft
// clip of the final mix.
class OutputStage {
 public:
  void prepare(double sample_rate, float monitor_gain, float output_gain) noexcept;
  struct Chunk {
    std::span<const float> voice_left, voice_right, engine_left, engine_right;
    float* out_left = nullptr;
    float* out_right = nullptr;  // null for a mono output: the average goes to the left
    float monitor_gain = 1, output_gain = 0.8f, duck = 0;
  };
  // Mixes one chunk; updates the output meter and the limited latch.
  void process(const Chunk& chunk, Meters& meters) noexcept;  // real-time

 private:
  juce::SmoothedValue<float> monitor_;
  juce::SmoothedValue<float> output_;
  float gain_ = 1;
  float attack_ = 0;
  float release_ = 0;
};

// Delays two channels by exactly L samples with one shared index: the engine's output, so that it
// stays aligned with the tuned voice.
class TunerDelayLine {
 public:
  void prepare(std::size_t latency, std::size_t maximum_block);
  void reset() noexcept;
  void process(float* left, float* right, std::size_t count) noexcept;  // real-time
  [[nodiscard]] std::size_t latency() const noexcept { return latency_; }

 private:
  std::array<std::vector<float>, 2> lines_;
  std::size_t latency_ = 0;
  std::size_t index_ = 0;
};

// The live tuner's block length (40 ms, at least 256) and interval (10 ms, at least 64).
[[nodiscard]] std::size_t tuner_block_length(double sample_rate) noexcept;
[[nodiscard]] std::size_t tuner_interval(double sample_rate) noexcept;

}  // namespace brindlex::murmelin
