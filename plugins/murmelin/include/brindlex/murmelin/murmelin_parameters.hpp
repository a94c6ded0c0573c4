#pragma once
// Murmelin's 42 host-automatable parameters. Their order is the voice engine's parameter block:
// index i here is slot i of murmelin_param_set. The table fixes ids, names, ranges, defaults,
// labels and choices; the transfer sends each raw value to the engine.

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "brindlex/voice_core/murmelin_engine.h"

namespace brindlex::murmelin {

inline constexpr std::size_t kParameterCount = 42;
inline constexpr const char* kStateTreeType = "MurmelinState";

// The slots by name, each the index of its parameter in the table and in the engine's block.
enum class Slot : std::uint32_t {
  attack_ms = 0,
  decay_ms = 1,
  sustain = 2,
  release_ms = 3,
  monitor_gain = 4,
  output_gain = 5,
  scale_root = 6,
  scale_type = 7,
  clamp_to_scale = 8,
  fill_range = 9,
  reverb_mix = 10,
  enhance_samples = 11,
  improve_voice = 12,
  autotune_enabled = 13,
  retune_ms = 14,
  humanize = 15,
  formant_preserve = 16,
  vocoder_enabled = 17,
  vocoder_bands = 18,
  vocoder_attack_ms = 19,
  vocoder_release_ms = 20,
  vocoder_clarity = 21,
  vocoder_mix = 22,
  unison_enabled = 23,
  unison_voices = 24,
  unison_detune = 25,
  unison_spread = 26,
  unison_stack = 27,
  unison_range = 28,
  unison_blend = 29,
  unison_scatter_ms = 30,
  note_switch_threshold = 31,
  transient_merge_ms = 32,
  computer_keyboard_octave = 33,
  pitch_bend_range = 34,
  mod_wheel_target = 35,
  mod_wheel_depth = 36,
  aftertouch_target = 37,
  aftertouch_depth = 38,
  midi_learn_cc = 39,
  midi_learn_target = 40,
  midi_learn_depth = 41,
};
inline constexpr std::size_t index_of(Slot slot) noexcept { return static_cast<std::size_t>(slot); }
static_assert(index_of(Slot::midi_learn_depth) + 1 == kParameterCount);

enum class ParameterKind { float_range, boolean, choice };

struct ParameterInfo {
  std::string_view id;
  std::string_view name;
  ParameterKind kind;
  float start = 0;
  float end = 1;
  float interval = 0;  // 0: continuous
  float centre = 0;    // continuous ranges: the value at the middle of the normalised range
  float default_value = 0;
  std::string_view label;
  std::span<const std::string_view> choices;
};

// The table in host order.
[[nodiscard]] const std::array<ParameterInfo, kParameterCount>& parameter_table() noexcept;
// The choice texts of one choice parameter (index 39 has "Off" and "CC 0" .. "CC 127").
[[nodiscard]] juce::StringArray choice_texts(const ParameterInfo& info);
// The normalisable range, with the skew that puts `centre` at the middle for continuous ranges.
[[nodiscard]] juce::NormalisableRange<float> range_of(const ParameterInfo& info);

[[nodiscard]] juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

// The value the engine receives for a raw value: the raw value itself, except the band choice
// (index 18), which is sent as its band count 12, 24 or 32.
[[nodiscard]] float engine_value(std::size_t index, float raw) noexcept;

// The choice index of the learned controller parameter for a learned controller number 0..127.
[[nodiscard]] int learned_controller_choice(int controller) noexcept;

// The raw values of a tree built from createParameterLayout, looked up once by id.
class ParameterValues {
 public:
  explicit ParameterValues(juce::AudioProcessorValueTreeState& state);
  [[nodiscard]] float raw(std::size_t index) const noexcept;  // real-time
  [[nodiscard]] float raw(Slot slot) const noexcept { return raw(index_of(slot)); }  // real-time
  // Sends all 42 values to the engine; nothing for a null engine.
  void push_to(MurmelinEngine* engine) const noexcept;  // real-time

 private:
  std::array<std::atomic<float>*, kParameterCount> values_{};
};

}  // namespace brindlex::murmelin
