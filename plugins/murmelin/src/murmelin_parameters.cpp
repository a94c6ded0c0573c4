/*
 * Keeps one fixed table of parameters and derives the rest from it. createParameterLayout walks
 * the table to build the JUCE parameters, with range_of shaping the sliders and choice_texts
 * naming the choices. ParameterValues then finds the live value of each row by its id, and push_to
 * hands the values to the engine by row number, passing them through engine_value. The host's
 * state, the Slot indices and the engine thus all depend on the same rows.
 */
#include "brindlex/murmelin/murmelin_parameters.hpp"

#include <algorithm>
#include <cmath>

namespace brindlex::murmelin {

namespace {

using K = ParameterKind;

constexpr std::array<std::string_view, 12> kRoots{"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
constexpr std::array<std::string_view, 10> kScales{"Chromatic",        "Major",           "Natural Minor", "Harmonic Minor",
                                                   "Melodic Minor",    "Major Pentatonic", "Minor Pentatonic", "Dorian",
                                                   "Mixolydian",       "Blues"};
// A text's position is the parameter's value; engine_value holds the matching numbers, so both
// lists must keep the same order and length.
constexpr std::array<std::string_view, 3> kBands{"12", "24", "32"};
constexpr std::array<std::string_view, 13> kStacks{"Classic",          "Wide Octaves",     "Open Fifths", "Harmonic Stack",
                                                   "Center -12",       "Center -24",       "Root + Octave", "Root + 2 Octaves",
                                                   "Power Chord",      "Major Chord",      "Minor Chord", "Natural Harmonics",
                                                   "Odd Harmonics"};
constexpr std::array<std::string_view, 9> kOctaves{"0", "1", "2", "3", "4", "5", "6", "7", "8"};
constexpr std::array<std::string_view, 5> kTargets{"Off", "Vibrato", "Level", "Reverb", "Vocoder Mix"};
// Index 39's texts are made from the controller numbers (choice_texts); this holds only their count.
constexpr std::array<std::string_view, 129> kLearnedPlaceholder{};

// A centre of 0 leaves the slider linear: range_of bends a range only when the centre lies
// strictly between start and end, and no range in the table starts below 0.
constexpr ParameterInfo floating(std::string_view id, std::string_view name, float start, float end, float interval, float centre,
                                 float default_value, std::string_view label) {
  return ParameterInfo{id, name, K::float_range, start, end, interval, centre, default_value, label, {}};
}
constexpr ParameterInfo toggle(std::string_view id, std::string_view name, bool on) {
  return ParameterInfo{id, name, K::boolean, 0, 1, 1, 0, on ? 1.0f : 0.0f, "", {}};
}
// The highest value is the last index, so the 13 stacks run from 0 to 12. The list must not be
// empty, as size() - 1 would wrap round.
constexpr ParameterInfo choice(std::string_view id, std::string_view name, std::span<const std::string_view> choices, int index) {
  return ParameterInfo{id, name, K::choice, 0, static_cast<float>(choices.size() - 1), 1, 0, static_cast<float>(index), "", choices};
}

// A row's position is both its Slot index and the number push_to gives the engine, so inserting or
// moving a row renumbers those behind it. The ids are the keys by which ParameterValues finds the
// values.
const std::array<ParameterInfo, kParameterCount> kTable{{
    floating("attack_ms", "Attack", 0.1f, 2000, 0, 15, 5, "ms"),
    floating("decay_ms", "Decay", 0.1f, 3000, 0, 120, 80, "ms"),
    floating("sustain", "Sustain", 0, 1, 0.001f, 0, 0.9f, ""),
    floating("release_ms", "Release", 1, 5000, 0, 250, 180, "ms"),
    floating("monitor_gain", "Voice Monitor", 0, 2, 0.001f, 0, 1.0f, ""),
    floating("output_gain", "Output", 0, 2, 0.001f, 0, 0.8f, ""),
    choice("scale_root", "Scale Root", kRoots, 0),
    choice("scale_type", "Scale Type", kScales, 0),
    toggle("clamp_to_scale", "Clamp to Scale", true),
    floating("fill_range", "Nearby Note Fill", 0, 11, 1, 0, 5, "st"),
    floating("reverb_mix", "Sample Reverb", 0, 0.45f, 0.001f, 0, 0.08f, ""),
    toggle("enhance_samples", "Enhance Samples", true),
    toggle("improve_voice", "Improve Voice", false),
    toggle("autotune_enabled", "Live Auto-Tune", false),
    floating("retune_ms", "Retune Speed", 1, 200, 0, 30, 30, "ms"),
    floating("humanize", "Humanize", 0, 1, 0.001f, 0, 0.5f, ""),
    toggle("formant_preserve", "Preserve Formants", true),
    toggle("vocoder_enabled", "Vocoder", false),
    choice("vocoder_bands", "Vocoder Bands", kBands, 1),
    floating("vocoder_attack_ms", "Vocoder Attack", 0.2f, 50, 0, 5, 5, "ms"),
    floating("vocoder_release_ms", "Vocoder Release", 5, 500, 0, 100, 100, "ms"),
    floating("vocoder_clarity", "Vocoder Clarity", 0, 1, 0.001f, 0, 0.65f, ""),
    floating("vocoder_mix", "Vocoder Mix", 0, 1, 0.001f, 0, 1.0f, ""),
    toggle("unison_enabled", "Unison", false),
    floating("unison_voices", "Unison Voices", 1, 16, 1, 0, 4, "voices"),
    floating("unison_detune", "Unison Detune", 0, 50, 0.1f, 0, 9, "ct"),
    floating("unison_spread", "Unison Width", 0, 1, 0.001f, 0, 0.65f, ""),
    choice("unison_stack", "Unison Stack", kStacks, 0),
    floating("unison_range", "Detune Range", 0.25f, 4, 0.01f, 0, 1.0f, "x"),
    floating("unison_blend", "Unison Blend", 0, 1, 0.001f, 0, 0.75f, ""),
    floating("unison_scatter_ms", "Start Scatter", 0, 80, 0.1f, 0, 0, "ms"),
    floating("note_switch_threshold", "Note Switch Threshold", 0.5f, 0.95f, 0.01f, 0, 0.75f, ""),
    floating("transient_merge_ms", "Transient Merge Window", 0, 500, 1, 0, 80, "ms"),
    choice("computer_keyboard_octave", "Computer Keyboard Octave", kOctaves, 4),
    floating("pitch_bend_range", "Pitch Bend Range", 0, 48, 1, 0, 2, "st"),
    choice("mod_wheel_target", "Mod Wheel Assignment", kTargets, 1),
    floating("mod_wheel_depth", "Mod Wheel Depth", 0, 1, 0.001f, 0, 0.7f, ""),
    choice("aftertouch_target", "Aftertouch Assignment", kTargets, 2),
    floating("aftertouch_depth", "Aftertouch Depth", 0, 1, 0.001f, 0, 0.5f, ""),
    choice("midi_learn_cc", "Learned MIDI CC", kLearnedPlaceholder, 0),
    choice("midi_learn_target", "Learned CC Assignment", kTargets, 0),
    floating("midi_learn_depth", "Learned CC Depth", 0, 1, 0.001f, 0, 0.5f, ""),
}};

juce::String text_of(std::string_view text) { return juce::String::fromUTF8(text.data(), static_cast<int>(text.size())); }

}  // namespace

const std::array<ParameterInfo, kParameterCount>& parameter_table() noexcept { return kTable; }

juce::StringArray choice_texts(const ParameterInfo& info) {
  juce::StringArray texts;
  // Choice 0 is Off and choice n + 1 is controller n, so choice 65 reads CC 64.
  // learned_controller_choice relies on this shift.
  if (info.id == kTable[index_of(Slot::midi_learn_cc)].id) {
    texts.add("Off");
    for (int controller = 0; controller < 128; ++controller) texts.add("CC " + juce::String(controller));
    return texts;
  }
  for (std::string_view choice : info.choices) texts.add(text_of(choice));
  return texts;
}

juce::NormalisableRange<float> range_of(const ParameterInfo& info) {
  juce::NormalisableRange<float> range(info.start, info.end, info.interval);
  // The skew puts the centre at the middle of the slider: for 5 to 500 ms with centre 100,
  // log(0.5) / log(95 / 495) gives about 0.42. A centre on either end would take the logarithm of
  // 0 or divide by log(1) = 0, hence the strict comparisons. Ranges with a step stay linear.
  if (info.interval == 0 && info.centre > info.start && info.centre < info.end) {
    range.skew = static_cast<float>(std::log(0.5) / std::log((info.centre - info.start) / (info.end - info.start)));
  }
  return range;
}

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout() {
  juce::AudioProcessorValueTreeState::ParameterLayout layout;
  for (const ParameterInfo& info : kTable) {
    const juce::ParameterID id(text_of(info.id), 1);
    const juce::String name = text_of(info.name);
    switch (info.kind) {
      case K::float_range:
        layout.add(std::make_unique<juce::AudioParameterFloat>(
            id, name, range_of(info), info.default_value, juce::AudioParameterFloatAttributes().withLabel(text_of(info.label))));
        break;
      case K::boolean:
        layout.add(std::make_unique<juce::AudioParameterBool>(id, name, info.default_value >= 0.5f));
        break;
      case K::choice:
        layout.add(std::make_unique<juce::AudioParameterChoice>(id, name, choice_texts(info), static_cast<int>(info.default_value)));
        break;
    }
  }
  return layout;
}

float engine_value(std::size_t index, float raw) noexcept {
  if (index != index_of(Slot::vocoder_bands)) return raw;
  constexpr std::array<float, 3> kBandCounts{12.0f, 24.0f, 32.0f};
  // The parameter holds an index, the engine wants the number of bands: 1 becomes 24. Rounding and
  // clamping keep the index inside the array; a value that is not finite would survive the clamp
  // or hit its edge, so it takes the default index 1 instead.
  const float choice = std::isfinite(raw) ? std::clamp(std::round(raw), 0.0f, 2.0f) : 1.0f;
  return kBandCounts[static_cast<std::size_t>(choice)];
}

// The added 1 steps over Off: controller 7 becomes choice 8, and anything above 127 ends at choice
// 128, the last one.
int learned_controller_choice(int controller) noexcept { return std::clamp(controller, 0, 127) + 1; }

ParameterValues::ParameterValues(juce::AudioProcessorValueTreeState& state) {
  // The lookup by text happens once here, so raw() needs only a load. The pointers belong to the
  // state, which must already hold the layout and must outlive this object.
  for (std::size_t i = 0; i < kParameterCount; ++i) values_[i] = state.getRawParameterValue(text_of(kTable[i].id));
}

// real-time
float ParameterValues::raw(std::size_t index) const noexcept {
  if (index >= kParameterCount || values_[index] == nullptr) return 0.0f;
  // Relaxed order is enough for a single value; nothing may assume that two parameters read one
  // after the other were set together.
  return values_[index]->load(std::memory_order_relaxed);
}

// real-time
void ParameterValues::push_to(MurmelinEngine* engine) const noexcept {
  // Callers may hand over an empty guard's engine without a check of their own.
  if (engine == nullptr) return;
  for (std::size_t i = 0; i < kParameterCount; ++i) murmelin_param_set(engine, static_cast<std::uint32_t>(i), engine_value(i, raw(i)));
}

}  // namespace brindlex::murmelin
