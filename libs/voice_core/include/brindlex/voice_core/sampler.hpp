#pragma once
// The sampler: MIDI events of a block become voices that play the current bank's takes, with
// velocity layers, rotation, unison stacks, an envelope, loop crossfades, vibrato, bend and
// pressure, plus a plain sawtooth at the same pitches that the vocoder can use as its carrier.
// All state is fixed arrays inside the object; nothing here allocates once it is built.

#include <array>
#include <cstdint>

#include "brindlex/voice_core/murmelin_records.h"
#include "brindlex/voice_core/voice_bank.hpp"

namespace brindlex::voice_core {

inline constexpr std::size_t kVoiceSlots = 128;
inline constexpr std::size_t kTailSlots = 128;
inline constexpr std::size_t kChannels = 16;
inline constexpr std::size_t kMaxUnison = 16;

// Modulation targets of the mod wheel, aftertouch and learned controller.
enum class ModulationTarget : std::uint8_t { off = 0, vibrato = 1, level = 2, reverb = 3, vocoder_mix = 4 };

// Values the sampler reads once per block.
struct SamplerBlockParameters {
  bool unison_enabled = false;
  std::uint32_t unison_voices = 4;  // 1..16
  std::uint32_t unison_stack = 0;   // 0..12
  ModulationTarget mod_wheel_target = ModulationTarget::vibrato;
  ModulationTarget aftertouch_target = ModulationTarget::level;
  ModulationTarget learned_target = ModulationTarget::off;
  std::uint32_t learned_cc = 0;  // 0 off, n listens to controller n - 1
};

// Smoothed values the sampler reads every sample.
struct SamplerSmoothedParameters {
  float attack_ms = 5, decay_ms = 80, sustain = 0.9f, release_ms = 180;
  float unison_detune = 9, unison_spread = 0.65f, unison_range = 1, unison_blend = 0.75f, unison_scatter_ms = 0;
  float pitch_bend_range = 2;
  float mod_wheel_depth = 0.7f, aftertouch_depth = 0.5f, learned_depth = 0.5f;
};

struct SamplerOutput {
  float dry_left = 0, dry_right = 0, carrier_left = 0, carrier_right = 0;
};

// The spread of one note over its unison voices: position u in -1..1 and level of each voice.
struct UnisonLayout {
  std::uint32_t voices = 1;
  std::array<float, kMaxUnison> position{};
  std::array<float, kMaxUnison> level{};
};
[[nodiscard]] UnisonLayout unison_layout(std::uint32_t voices, float blend) noexcept;
// The stack interval in cents of voice m of g.
[[nodiscard]] float stack_interval_cents(std::uint32_t stack, std::uint32_t voice, std::uint32_t voices) noexcept;
// The raw pitch bend of a bend event, -1..1.
[[nodiscard]] float pitch_bend_value(std::uint8_t low, std::uint8_t high) noexcept;

struct SamplerVoice {
  std::uint64_t take = 0;
  std::uint64_t age = 0;
  float position = 0;
  float velocity_gain = 0;
  float phase = 0;
  float pitch_ratio = 1;
  float gain_left = 0, gain_right = 0;
  float vibrato_phase = 0;
  float pressure = 0;
  float level = 0, release_level = 0;
  std::uint8_t stage = 0;  // 0 idle, 1 attack, 2 decay, 3 sustain, 4 release
  std::uint8_t note = 0, channel = 0, active = 0, held = 0;
};

// A killed voice's last 5 ms. It reads its samples through a plain pointer: the bank exchange keeps
// the array alive until the render acknowledges a publication no older than `sequence`.
struct VoiceTail {
  const float* samples = nullptr;
  std::uint64_t count = 0;
  float position = 0, pitch_ratio = 1, gain_left = 0, gain_right = 0, gain = 0;
  std::uint32_t remaining = 0, total = 0;
  std::uint8_t active = 0;
  std::uint64_t sequence = 0;
};

struct ChannelControls {
  std::uint8_t sustain = 0;
  float bend = 0, bend_smoothed = 0;
  float mod_wheel = 0, mod_wheel_smoothed = 0;
  float pressure = 0, pressure_smoothed = 0;
  float learned = 0, learned_smoothed = 0;
  std::array<float, 128> poly_pressure{};
};

// What a voice reads of its take, looked up once per block rather than once per sample: the bank
// cannot change inside a block.
struct VoicePlayback {
  const float* samples = nullptr;
  std::uint64_t count = 0;
  bool has_loop = false;
  float loop_start = 0, loop_end = 0, crossfade = 0;
};

class Sampler {
 public:
  explicit Sampler(float sample_rate);

  // Once per block, before anything else: the block's bank (and the publication it came from) and
  // its parameters. A new bank generation resets every voice behind a 5 ms fade.
  void begin_block(const VoiceBank& bank, std::uint64_t sequence, const SamplerBlockParameters& parameters) noexcept;  // real-time
  void handle_event(const MurmelinMidiEvent& event, const SamplerSmoothedParameters& smoothed) noexcept;  // real-time
  SamplerOutput render_sample(const SamplerSmoothedParameters& smoothed) noexcept;  // real-time
  void start_preview(std::uint8_t key, std::uint64_t take) noexcept;  // real-time
  // Every active voice through a tail, sustain flags and controllers zeroed.
  void panic() noexcept;  // real-time
  // 0..1 for the reverb and vocoder-mix targets.
  [[nodiscard]] float modulation_amount(ModulationTarget target, const SamplerSmoothedParameters& smoothed) const noexcept;  // real-time
  // The oldest publication a tail still reads from, or `current` when none does.
  [[nodiscard]] std::uint64_t oldest_sequence_in_use(std::uint64_t current) const noexcept;  // real-time

  [[nodiscard]] const std::array<SamplerVoice, kVoiceSlots>& voices() const noexcept { return voices_; }
  [[nodiscard]] const std::array<VoiceTail, kTailSlots>& tails() const noexcept { return tails_; }
  [[nodiscard]] const ChannelControls& channel(std::size_t c) const noexcept { return channels_[c]; }
  [[nodiscard]] std::size_t active_voice_count() const noexcept;

 private:
  void reset_for_new_bank() noexcept;
  void zero_all_controls() noexcept;
  void zero_channel_controls(std::size_t channel) noexcept;
  void note_on(std::uint8_t note, std::uint8_t velocity, std::uint8_t channel, const SamplerSmoothedParameters& smoothed) noexcept;
  void note_off(std::uint8_t note, std::uint8_t channel) noexcept;
  void start_voice(const SamplerVoice& voice) noexcept;
  void kill(std::size_t slot) noexcept;
  void release(SamplerVoice& voice) noexcept;
  void bind_playback(std::size_t slot) noexcept;
  void step_envelope(SamplerVoice& voice, const SamplerSmoothedParameters& smoothed) const noexcept;
  [[nodiscard]] float source_amount(const ChannelControls& controls, float pressure, ModulationTarget target,
                                    const SamplerSmoothedParameters& smoothed) const noexcept;

  float sample_rate_;
  std::uint32_t fade_length_;
  float controller_keep_;  // 5 ms controller smoothing
  float pressure_step_;    // 8 ms voice pressure smoothing
  float vibrato_step_;     // 5.5 Hz
  std::array<float, 128> note_step_{};  // the saw's phase step per sample at each note
  const VoiceBank* bank_ = nullptr;
  std::uint64_t sequence_ = 0;
  SamplerBlockParameters parameters_;
  std::array<SamplerVoice, kVoiceSlots> voices_{};
  std::array<VoicePlayback, kVoiceSlots> playback_{};
  std::array<VoiceTail, kTailSlots> tails_{};
  std::array<ChannelControls, kChannels> channels_{};
  bool learned_on_ = false;
  std::uint8_t learned_number_ = 0;
  std::array<std::array<std::uint32_t, 4>, 128> rotation_{};
  std::uint64_t start_counter_ = 0;
  std::uint64_t seen_generation_ = 0;
  float last_left_ = 0, last_right_ = 0;
  float fade_left_ = 0, fade_right_ = 0;
  std::uint32_t fade_counter_ = 0;
};

}  // namespace brindlex::voice_core
