// The 42 parameters as the host sees them through JUCE, and what the engine receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <utility>

#include "brindlex/murmelin/murmelin_parameters.hpp"
#include "brindlex/voice_core/voice_engine.hpp"

namespace brindlex::murmelin {
namespace {

// The least processor a parameter tree can live in.
class TreeHolder : public juce::AudioProcessor {
 public:
  // Building the layout into the state also registers each parameter with this processor, which is
  // why the tests can read the same set through getParameters() or by id through state. The null
  // argument means there is no undo manager.
  TreeHolder() : state(*this, nullptr, kStateTreeType, createParameterLayout()) {}
  const juce::String getName() const override { return "tree"; }
  void prepareToPlay(double, int) override {}
  void releaseResources() override {}
  void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
  double getTailLengthSeconds() const override { return 0; }
  bool acceptsMidi() const override { return true; }
  bool producesMidi() const override { return false; }
  juce::AudioProcessorEditor* createEditor() override { return nullptr; }
  bool hasEditor() const override { return false; }
  int getNumPrograms() override { return 1; }
  int getCurrentProgram() override { return 0; }
  void setCurrentProgram(int) override {}
  const juce::String getProgramName(int) override { return {}; }
  void changeProgramName(int, const juce::String&) override {}
  void getStateInformation(juce::MemoryBlock&) override {}
  void setStateInformation(const void*, int) override {}
  juce::AudioProcessorValueTreeState state;
};

// Goes from table index to id to parameter, so callers can use the same index for the tree and for
// the engine's slots. The reference belongs to the holder's tree and must not outlive it.
juce::RangedAudioParameter& parameter(TreeHolder& holder, std::size_t index) {
  auto* found = holder.state.getParameter(juce::String(std::string(parameter_table()[index].id)));
  EXPECT_NE(found, nullptr) << index;
  return *found;
}

// Every name the processor and the transfer use for a slot is the slot of the parameter with that id.
TEST(MurmelinParameters, EachSlotNameIsTheSlotOfItsParameterId) {
  const auto& table = parameter_table();
  // One flag per table position. Two slots that shared a position would set the same flag twice
  // and leave the count below short.
  std::array<bool, kParameterCount> named{};
  for (const auto& [slot, id] : {
      std::pair{Slot::autotune_enabled, "autotune_enabled"},
      std::pair{Slot::note_switch_threshold, "note_switch_threshold"},
      std::pair{Slot::decay_ms, "decay_ms"},
      std::pair{Slot::computer_keyboard_octave, "computer_keyboard_octave"},
      std::pair{Slot::release_ms, "release_ms"},
      std::pair{Slot::output_gain, "output_gain"},
      std::pair{Slot::aftertouch_depth, "aftertouch_depth"},
      std::pair{Slot::unison_blend, "unison_blend"},
      std::pair{Slot::reverb_mix, "reverb_mix"},
      std::pair{Slot::enhance_samples, "enhance_samples"},
      std::pair{Slot::vocoder_attack_ms, "vocoder_attack_ms"},
      std::pair{Slot::vocoder_bands, "vocoder_bands"},
      std::pair{Slot::fill_range, "fill_range"},
      std::pair{Slot::unison_detune, "unison_detune"},
      std::pair{Slot::unison_voices, "unison_voices"},
      std::pair{Slot::sustain, "sustain"},
      std::pair{Slot::midi_learn_cc, "midi_learn_cc"},
      std::pair{Slot::midi_learn_target, "midi_learn_target"},
      std::pair{Slot::transient_merge_ms, "transient_merge_ms"},
      std::pair{Slot::vocoder_clarity, "vocoder_clarity"},
      std::pair{Slot::scale_type, "scale_type"},
      std::pair{Slot::mod_wheel_target, "mod_wheel_target"},
      std::pair{Slot::vocoder_release_ms, "vocoder_release_ms"},
      std::pair{Slot::improve_voice, "improve_voice"},
      std::pair{Slot::unison_range, "unison_range"},
      std::pair{Slot::unison_stack, "unison_stack"},
      std::pair{Slot::unison_spread, "unison_spread"},
      std::pair{Slot::vocoder_enabled, "vocoder_enabled"},
      std::pair{Slot::midi_learn_depth, "midi_learn_depth"},
      std::pair{Slot::vocoder_mix, "vocoder_mix"},
      std::pair{Slot::scale_root, "scale_root"},
      std::pair{Slot::retune_ms, "retune_ms"},
      std::pair{Slot::formant_preserve, "formant_preserve"},
      std::pair{Slot::mod_wheel_depth, "mod_wheel_depth"},
      std::pair{Slot::attack_ms, "attack_ms"},
      std::pair{Slot::monitor_gain, "monitor_gain"},
      std::pair{Slot::unison_scatter_ms, "unison_scatter_ms"},
      std::pair{Slot::unison_enabled, "unison_enabled"},
      std::pair{Slot::clamp_to_scale, "clamp_to_scale"},
      std::pair{Slot::pitch_bend_range, "pitch_bend_range"},
      std::pair{Slot::aftertouch_target, "aftertouch_target"},
      std::pair{Slot::humanize, "humanize"}}) {
    // Stops the test before an out-of-range slot is used to index the table and the flags.
    ASSERT_LT(index_of(slot), kParameterCount) << id;
    EXPECT_EQ(table[index_of(slot)].id, std::string_view(id));
    named[index_of(slot)] = true;
  }
  EXPECT_EQ(std::count(named.begin(), named.end(), true), 42) << "every slot has one name";
}

// Order matters here and not just presence: a parameter's position in the host's list is also its
// index in the table, in ParameterValues and in the engine's defaults.
TEST(MurmelinParameters, TheHostSeesFortyTwoInTableOrderWithTheirDefaults) {
  // Declared before the holder so that it is destroyed after it; the value tree state runs a JUCE
  // timer, which needs the message manager.
  juce::ScopedJuceInitialiser_GUI juce;
  TreeHolder holder;
  const auto& parameters = holder.getParameters();
  // Fatal on a mismatch, because the cases below index up to position 41.
  ASSERT_EQ(parameters.size(), 42);
  struct Case {
    std::size_t index;
    const char* id;
    const char* name;
    float raw_default;
    const char* label;
  };
  // Defaults are in the parameter's own units, not normalised. For a choice that is the position
  // in its list, so the 1 for vocoder_bands is the second choice and not a band count.
  for (const Case& c : {Case{0, "attack_ms", "Attack", 5, "ms"}, Case{6, "scale_root", "Scale Root", 0, ""},
                        Case{8, "clamp_to_scale", "Clamp to Scale", 1, ""}, Case{18, "vocoder_bands", "Vocoder Bands", 1, ""},
                        Case{25, "unison_detune", "Unison Detune", 9, "ct"}, Case{33, "computer_keyboard_octave", "Computer Keyboard Octave", 4, ""},
                        Case{37, "aftertouch_target", "Aftertouch Assignment", 2, ""}, Case{41, "midi_learn_depth", "Learned CC Depth", 0.5f, ""}}) {
    auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(parameters[static_cast<int>(c.index)]);
    ASSERT_NE(ranged, nullptr) << c.index;
    EXPECT_EQ(ranged->getParameterID(), c.id);
    EXPECT_EQ(ranged->getName(100), c.name);
    EXPECT_EQ(ranged->getLabel(), c.label) << c.id;
    // getDefaultValue() answers in 0 to 1, so it is converted back through the range before
    // comparing; attack_ms must come out as 5.
    EXPECT_NEAR(ranged->convertFrom0to1(ranged->getDefaultValue()), c.raw_default, 1e-4) << c.id;
    EXPECT_EQ(ranged->getVersionHint(), 1);
  }
  const ParameterValues values(holder.state);
  for (std::size_t i = 0; i < kParameterCount; ++i) {
    // The engine's initial values hold the band count itself, 24 at index 18, while the tree holds
    // the choice that stands for it, 1. Every other index must agree directly.
    EXPECT_NEAR(values.raw(i), voice_core::kInitialParameters[i] == 24 && i == 18 ? 1 : voice_core::kInitialParameters[i], 1e-4) << i;
  }
}

TEST(MurmelinParameters, ContinuousRangesPutTheirCentreAtTheMiddle) {
  juce::ScopedJuceInitialiser_GUI juce;
  TreeHolder holder;
  // JUCE maps a normalised p to start + (end - start) * p^(1/skew). With skew 0.1415, p = 0.5
  // lands about 0.75% of the way up the range, which gives 15 for index 0. Changing either end of
  // a range therefore changes the skew its centre needs.
  for (const auto& [index, skew, centre] : std::vector<std::tuple<std::size_t, float, float>>{
           {0, 0.1415f, 15}, {1, 0.2153f, 120}, {3, 0.2311f, 250}, {14, 0.3599f, 30}, {19, 0.2963f, 5}, {20, 0.4199f, 100}}) {
    const juce::NormalisableRange<float> range = range_of(parameter_table()[index]);
    EXPECT_NEAR(range.skew, skew, 1e-4) << index;
    EXPECT_NEAR(parameter(holder, index).convertFrom0to1(0.5f), centre, 1e-3) << index;
  }
  EXPECT_FLOAT_EQ(parameter(holder, 9).convertFrom0to1(0.52f), 6.0f);  // stepped ranges snap to their interval
}

TEST(MurmelinParameters, ChoiceTextsAndTheLearnedController) {
  // "Off" takes position 0, so controller n sits at n + 1: 128 controllers and "Off" make 129
  // entries, and controller 127 is choice 128.
  const juce::StringArray learned = choice_texts(parameter_table()[39]);
  ASSERT_EQ(learned.size(), 129);
  EXPECT_EQ(std::tuple(learned[0], learned[1], learned[128]), std::tuple(juce::String("Off"), juce::String("CC 0"), juce::String("CC 127")));
  EXPECT_EQ(learned_controller_choice(0), 1);
  EXPECT_EQ(learned_controller_choice(127), 128);
  EXPECT_EQ(choice_texts(parameter_table()[27]).size(), 13);
  EXPECT_EQ(choice_texts(parameter_table()[35])[4], "Vocoder Mix");
}

TEST(MurmelinParameters, TheEngineReceivesRawValuesAndTheBandCount) {
  juce::ScopedJuceInitialiser_GUI juce;
  TreeHolder holder;
  // Built before any parameter is changed, yet push_to must deliver the later edits, so it has to
  // read the tree at each call and not keep a snapshot.
  const ParameterValues values(holder.state);
  MurmelinEngine* engine = murmelin_engine_new(48000, 1);
  // Reads the stored atomic directly. The cast holds only while the opaque handle points at a
  // VoiceEngine itself; a wrapper around it would break this.
  auto slot = [&](std::size_t index) { return reinterpret_cast<voice_core::VoiceEngine*>(engine)->shared().parameters[index].load(); };
  parameter(holder, 18).setValueNotifyingHost(1.0f);  // "32"
  parameter(holder, 0).setValueNotifyingHost(0.5f);
  // setValueNotifyingHost takes 0 to 1, so choice 4 is normalised first.
  parameter(holder, 35).setValueNotifyingHost(parameter(holder, 35).convertTo0to1(4));
  values.push_to(engine);
  // Slot 18 arrives translated from choice to band count; the other slots checked here arrive as
  // their raw values.
  EXPECT_EQ(slot(18), 32.0f);
  EXPECT_NEAR(slot(0), 15.0f, 1e-3);
  EXPECT_EQ(slot(35), 4.0f);
  EXPECT_EQ(slot(8), 1.0f);
  // The lowest choice gives 12 bands, so with the checks around it choice 0 is 12, choice 1 is 24
  // and the last is 32.
  parameter(holder, 18).setValueNotifyingHost(0.0f);
  values.push_to(engine);
  EXPECT_EQ(slot(18), 12.0f);
  EXPECT_EQ(engine_value(18, 1.0f), 24.0f);
  // The same raw 1 at a neighbouring index stays 1, so the translation depends on the index and
  // not on the value.
  EXPECT_EQ(engine_value(17, 1.0f), 1.0f);
  // A null engine must be accepted, with nothing to write to.
  values.push_to(nullptr);
  murmelin_engine_free(engine);
}

}  // namespace
}  // namespace brindlex::murmelin
