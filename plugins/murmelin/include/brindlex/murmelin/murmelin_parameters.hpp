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
  // Sends all 42 values to the engine; nothing for a null engine.
  void push_to(MurmelinEngine* engine) const noexcept;  // real-time

 private:
  std::array<std::atomic<float>*, kParameterCount> values_{};
};

}  // namespace brindlex::murmelin
