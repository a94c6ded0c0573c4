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

// Turns the block's MIDI (n samples) into engine events after the first `injected` records (the
// keyboard's), zeroing the rest of the array first.
ConvertedMidi convert_midi(const juce::MidiBuffer& midi, int samples, BlockEvents& events, MidiLearn& learn,
                           std::size_t injected = 0) noexcept;  // real-time

// The notes of the on-screen and computer keyboards, handed from the message thread to the audio
// thread without a lock: each key is one atomic word (held, velocity, channel and a count of its
// presses), so nothing can overflow, and a key pressed and released between two blocks still
// sounds once. The audio thread turns what changed since its last look into records at offset 0.
class KeyboardHandOff {
 public:
  // Message thread (one producer).
  void note_on(int channel, int note, float velocity) noexcept;
  void note_off(int note) noexcept;
  // real-time: writes at most three records per key (off, on, off) from events[0]; their count.
  [[nodiscard]] std::size_t take(BlockEvents& events) noexcept;

 private:
  static constexpr std::uint32_t kHeld = 1u << 8;
  static constexpr int kChannelShift = 9;  // 4 bits, 0..15
  static constexpr int kPressShift = 16;   // 16 bits, wrapping
  std::array<std::atomic<std::uint32_t>, 128> keys_{};
  std::array<std::uint32_t, 128> sent_{};  // audio thread only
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
// Appends the transport's all-sound-off at the block's last sample when there is room.
void append_all_sound_off(BlockEvents& events, ConvertedMidi& converted, int samples) noexcept;  // real-time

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
