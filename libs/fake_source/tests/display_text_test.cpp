/*
 * Pins the exact texts that fake_display_text gives for the fake synth's parameters, and the exact
 * errors it gives when it refuses. The descriptors come from a freshly built model; the refusal
 * test also edits copies of them to get shapes the model itself does not contain. Values are
 * normalized to 0..1, and the expected texts show the scaling, rounding and units chosen for each
 * parameter.
 */
#include "brindlex/fake_source/display_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlex::fake_source {
namespace {

TEST(FakeDisplayText, FormatsEachParameter) {
  const auto model = build_fake_synth_model(kAuthorityFakeSeed).value();
  // Returns a pointer into model, so it is valid only while model lives. An unknown key gives
  // nullptr, which the loop below turns into a test failure before using it.
  const auto descriptor = [&](std::string_view key) -> const protocol::ParameterDescriptor* {
    for (const auto& parameter : model.parameters) {
      if (parameter.key == key) return &parameter.descriptor;
    }
    return nullptr;
  };
  struct Case {
    std::string_view key;
    double value;
    std::string text;
  };
  // The cutoff rows fit 20 * 1000^value Hz: 0.25 gives about 112.5, shown as 112 Hz. The unit is
  // chosen before rounding, which is why 1000 Hz can appear just below the switch to kHz. Unison
  // counts from 1, so 0.2 is 1 + 0.2 * 15 = 4 voices, while active voices count from 0, so 0.4 is
  // 0.4 * 15 = 6.
  const std::vector<Case> cases = {
      {"filter_cutoff", 0.0, "20 Hz"},
      {"filter_cutoff", 0.25, "112 Hz"},
      {"filter_cutoff", 0.566, "998 Hz"},  // below the switch near 0.566323
      {"filter_cutoff", 0.5663, "1000 Hz"},  // 999.7 Hz, still below it
      {"filter_cutoff", 0.5664, "1.00 kHz"},
      {"filter_cutoff", 49946 / 65535.0, "3.87 kHz"},
      {"filter_cutoff", 1.0, "20.00 kHz"},
      {"unison_voices", 0.0, "1 voice"},
      {"unison_voices", 1 / 15.0, "2 voices"},
      {"unison_voices", 0.2, "4 voices"},
      {"unison_voices", 1.0, "16 voices"},
      {"active_voices", 0.0, "0 voices"},
      {"active_voices", 1 / 15.0, "1 voice"},
      {"active_voices", 0.4, "6 voices"},
      {"bypass", 0.0, "Off"},
      {"bypass", 1.0, "On"},
      {"waveform", 0.0, "Sine"},
      {"waveform", 0.5, "Saw"},
      {"waveform", 1.0, "Square"},
      {"output_meter", 0.5, "50.0% level"},
      {"output_meter", 0.999, "99.9% level"},
      {"modulation_phase", 0.25, "0.250 cycles"},
      {"modulation_phase", 0.0, "0.000 cycles"},
      {"filter_resonance", 0.0, "0.10 Q"},
      {"filter_resonance", 1.0, "20.00 Q"},
  };
  for (const Case& c : cases) {
    const protocol::ParameterDescriptor* described = descriptor(c.key);
    ASSERT_NE(described, nullptr) << c.key;
    const auto text = fake_display_text(*described, c.value);
    ASSERT_TRUE(text.has_value()) << c.key << " " << c.value << ": " << text.error().text();
    EXPECT_EQ(*text, c.text) << c.key << " " << c.value;
    // The text must also be acceptable to the protocol, not just equal to the expected string.
    EXPECT_TRUE(protocol::parameter_display_text_validate(*text).has_value()) << *text;
  }
}

TEST(FakeDisplayText, RefusalsNameTheParameter) {
  const auto model = build_fake_synth_model(kAuthorityFakeSeed).value();
  const auto& unison = model.parameters[1].descriptor;
  const auto& waveform = model.parameters[2].descriptor;
  // A copy of the cutoff's fields, so the model stays as built. Only the semantic path changes;
  // the parameter ID is kept and is what the expected error names.
  auto foreign_fields = model.parameters[0].descriptor.fields();
  foreign_fields.semantic_path = "other/filter_cutoff";
  const auto foreign = protocol::parameter_descriptor_validate(foreign_fields).value();
  auto pathless_fields = foreign_fields;
  pathless_fields.semantic_path.reset();
  const auto pathless = protocol::parameter_descriptor_validate(pathless_fields).value();
  // Keeps the waveform's path but drops its choice list, so the path still points to a choice
  // formatter while the value kind no longer fits it.
  auto continuous_waveform_fields = waveform.fields();
  continuous_waveform_fields.value_kind = protocol::ContinuousKind{};
  const auto continuous_waveform = protocol::parameter_descriptor_validate(continuous_waveform_fields).value();

  struct Case {
    const char* name;
    const protocol::ParameterDescriptor* descriptor;
    double value;
    std::string text;
  };
  const std::string prefix = "invalid fake-synth model: ";
  // On the unison grid of fifteenths, 0.3 falls at 0.3 * 15 = 4.5, between two steps. A waveform
  // value must match its choice more closely than 1e-13, so a near miss is refused and not snapped
  // to "Saw".
  const std::vector<Case> cases = {
      {"off the unison grid", &unison, 0.3,
       prefix + "display value 0.3 is invalid for parameter " + unison.parameter_id().text()},
      {"near a waveform choice but not on it", &waveform, 0.5 + 1e-13,
       prefix + "parameter " + waveform.parameter_id().text() + " display formatter does not match its value kind"},
      {"waveform that is not a choice list", &continuous_waveform, 0.5,
       prefix + "parameter " + waveform.parameter_id().text() + " display formatter does not match its value kind"},
      {"another source's path", &foreign, 0.5,
       prefix + "parameter " + foreign.parameter_id().text() + " has no deterministic display formatter"},
      {"no path", &pathless, 0.5,
       prefix + "parameter " + pathless.parameter_id().text() + " has no deterministic display formatter"},
  };
  for (const Case& c : cases) {
    const auto text = fake_display_text(*c.descriptor, c.value);
    ASSERT_FALSE(text.has_value()) << c.name;
    EXPECT_EQ(text.error().text(), c.text) << c.name;
  }
  EXPECT_EQ(fake_voice_count_text(1), "1 voice");
  EXPECT_EQ(fake_voice_count_text(2), "2 voices");
}

}  // namespace
}  // namespace brindlex::fake_source
