/*
 * Checks the fake synth model from its seed to its error texts. Seeded baselines are compared as
 * exact doubles, the fixed parameter table is compared field by field, and the helpers for step
 * values, baselines and parameter construction are given input they must refuse. Most checks index
 * model.parameters by position, so the table order is itself under test: a new or moved parameter
 * changes the expected baselines, IDs and rows together.
 */
#include "brindlex/fake_source/model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlex::fake_source {
namespace {

// Reads the values back out of the store by each parameter's address, in table order, so the tests
// compare what was stored and not what a generator returned.
std::vector<double> baseline_values(const FakeSynthModel& model) {
  std::vector<double> values;
  for (const FakeParameter& parameter : model.parameters) {
    values.push_back(state_core::state_store_durable_value(model.store, parameter.descriptor.address()).value());
  }
  return values;
}

// Compares doubles without tolerance, so a change in how the seed is turned into values, or in the
// order in which parameters draw them, shows up here.
TEST(FakeSynthModel, BaselinesForTheGivenSeedsAreExact) {
  struct Case {
    std::uint64_t seed;
    std::vector<double> values;  // table order
  };
  // Continuous, phase and meter values are 16-bit fractions over 65535; voice values are
  // fifteenths. For seed 424242, 10/15 is 11 unison voices, 0.5 is the waveform "Saw" and 6/15 is
  // 6 active voices.
  const std::vector<Case> cases = {
      {424242,
       {49946 / 65535.0, 10 / 15.0, 0.5, 6 / 15.0, 15243 / 65535.0, 21349 / 65535.0, 1.0, 48154 / 65535.0}},
      {0, {36876 / 65535.0, 1.0, 1.0, 7 / 15.0, 63859 / 65535.0, 17390 / 65535.0, 1.0, 64253 / 65535.0}},
  };
  for (const Case& c : cases) {
    const auto model = build_fake_synth_model(c.seed);
    ASSERT_TRUE(model.has_value()) << model.error().text();
    EXPECT_EQ(baseline_values(*model), c.values) << "seed " << c.seed;
    EXPECT_EQ(model->seed, c.seed);
    // Filling in the seeded values does not count as a change: a new store is still at revision 0.
    EXPECT_EQ(model->store.state_revision(), 0U);
    EXPECT_TRUE(state_core::state_store_validate(model->store).has_value());
  }
}

TEST(FakeSynthModel, TheSameSeedBuildsTheSameModelAndOnlyValuesDependOnIt) {
  const auto first = build_fake_synth_model(kAuthorityFakeSeed).value();
  const auto second = build_fake_synth_model(kAuthorityFakeSeed).value();
  // A different seed may change the values but must leave the parameter descriptions equal.
  const auto other = build_fake_synth_model(7).value();
  EXPECT_EQ(first.parameters, second.parameters);
  EXPECT_EQ(baseline_values(first), baseline_values(second));
  EXPECT_EQ(first.parameters, other.parameters);
  // Compares the whole lists, so one differing value is enough; single parameters such as bypass
  // may well agree between seeds.
  EXPECT_NE(baseline_values(first), baseline_values(other));
  // The store holds the seeded value, not the descriptor's default.
  EXPECT_EQ(first.parameters[0].descriptor.fields().normalized_default, 0.25);
  EXPECT_EQ(baseline_values(first)[0], 49946 / 65535.0);
}

TEST(FakeSynthModel, TablesDescribeTheEightParameters) {
  const auto model = build_fake_synth_model(kAuthorityFakeSeed).value();
  EXPECT_EQ(model.source_id.text(), kFakeSourceIdText);
  EXPECT_EQ(model.plugin_id.text(), kFakePluginIdText);
  EXPECT_EQ(model.instance_id.text(), kFakeInstanceIdText);
  // One expected row per parameter. Fields that follow from the position, such as the parameter ID
  // and native ID, are computed in the loop instead.
  struct Row {
    const char* key;
    const char* name;
    const char* module;
    std::optional<std::string> unit;
    double normalized_default;
    bool writable;
    protocol::ControlHint::Kind hint;
    std::vector<std::string> tags;
    FakeRuleKind rule;
  };
  using Hint = protocol::ControlHint::Kind;
  const std::vector<Row> rows = {
      {"filter_cutoff", "Filter Cutoff", "Filter", "Hz", 0.25, true, Hint::rotary, {"filter", "frequency"},
       FakeRuleKind::continuous},
      {"unison_voices", "Unison Voices", "Oscillator", "voices", 0.2, true, Hint::linear, {"oscillator", "voices"},
       FakeRuleKind::stepped},
      {"waveform", "Waveform", "Oscillator", std::nullopt, 0.0, true, Hint::selector, {"oscillator", "waveform"},
       FakeRuleKind::choice},
      {"active_voices", "Active Voices", "Status", "voices", 0.0, false, Hint::automatic,
       {"read_only", "status", "voices"}, FakeRuleKind::voice_count},
      {"modulation_phase", "Modulation Phase", "Status", "cycles", 0.0, false, Hint::automatic,
       {"animation", "rapid", "read_only"}, FakeRuleKind::phase},
      {"filter_resonance", "Filter Resonance", "Filter", "Q", 0.35, true, Hint::rotary, {"filter", "resonance"},
       FakeRuleKind::continuous},
      {"bypass", "Bypass", "Output", std::nullopt, 0.0, true, Hint::toggle, {"bypass"}, FakeRuleKind::stepped},
      {"output_meter", "Output Meter", "Status", "level", 0.0, false, Hint::linear, {"meter", "output", "read_only"},
       FakeRuleKind::meter},
  };
  // Stops the test on a size mismatch, since the loop indexes both lists by the same position.
  ASSERT_EQ(model.parameters.size(), rows.size());
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const Row& row = rows[index];
    const auto& fields = model.parameters[index].descriptor.fields();
    // IDs count from 1, so index 0 is native ID 1 and a parameter ID ending in 1. Appending the
    // number as text gives a well-formed UUID only while it has a single digit, which holds for
    // these eight rows.
    const auto number = static_cast<std::uint32_t>(index + 1);
    EXPECT_EQ(model.parameters[index].key, row.key);
    EXPECT_EQ(fields.instance_id, model.instance_id) << row.key;
    EXPECT_EQ(fields.parameter_id.text(), "54000000-0000-4000-8000-00000000000" + std::to_string(number)) << row.key;
    EXPECT_EQ(fields.native_id, protocol::NativeParameterId{number}) << row.key;
    EXPECT_EQ(fields.name, row.name) << row.key;
    EXPECT_EQ(fields.short_name, std::nullopt) << row.key;
    EXPECT_EQ(fields.module_path, std::vector<std::string>{row.module}) << row.key;
    EXPECT_EQ(fields.semantic_path, "fake/" + std::string(row.key)) << row.key;
    EXPECT_EQ(fields.unit, row.unit) << row.key;
    EXPECT_EQ(fields.normalized_default, row.normalized_default) << row.key;
    // The two middle flags both follow the row's writable value, so a read-only row such as
    // output_meter expects {true, false, false, false}.
    EXPECT_EQ(fields.flags, (protocol::ParameterFlags{true, row.writable, row.writable, false})) << row.key;
    EXPECT_TRUE(fields.display_text) << row.key;
    EXPECT_EQ(fields.control_hint.kind, row.hint) << row.key;
    EXPECT_EQ(fields.semantic_tags, row.tags) << row.key;
    EXPECT_EQ(model.parameters[index].rule.kind, row.rule) << row.key;
    if (index > 0) {  // table order is address order
      EXPECT_LT(model.parameters[index - 1].descriptor.address(), model.parameters[index].descriptor.address());
    }
  }
  // get_if gives nullptr when the kind is not enumerated, so the assertion has to come before the
  // choices are read. Three choices lie evenly on 0..1, which puts the middle one at 1/2.
  const auto* waveform = std::get_if<protocol::EnumeratedKind>(&model.parameters[2].descriptor.value_kind());
  ASSERT_NE(waveform, nullptr);
  ASSERT_EQ(waveform->choices.size(), 3U);
  EXPECT_EQ(waveform->choices[1].label(), "Saw");
  EXPECT_EQ(waveform->choices[1].normalized_value(), 0.5);
}

// Covers the refusals in the order a parameter is built: step values first, then a rule that does
// not suit its descriptor, then a bad ID and a bad descriptor.
TEST(FakeSynthModel, StepValuesAndRuleMismatchesAreChecked) {
  EXPECT_EQ(fake_step_value(3, 15).value(), 0.2);
  EXPECT_EQ(fake_step_value(15, 15).value(), 1.0);
  EXPECT_EQ(fake_step_value(0, 1).value(), 0.0);
  // 0/0 has no steps to divide by, and 16/15 would give a value above 1. By contrast 15/15 is the
  // last valid step, giving exactly 1.0.
  for (const auto& [index, steps, text] : {std::tuple{0U, 0U, "0/0"}, std::tuple{16U, 15U, "16/15"}}) {
    const auto refused = fake_step_value(index, steps);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), std::string("invalid fake-synth model: invalid normalized step ") + text);
  }

  // Copies the parameter out of the temporary model, so it can be edited after that model is gone.
  // Only the rule changes; the descriptor stays continuous, and that disagreement is what must be
  // refused.
  auto parameter = build_fake_synth_model(0).value().parameters[0];  // continuous
  parameter.rule.kind = FakeRuleKind::choice;
  const auto mismatch = fake_baseline_value(parameter, 0);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().text(), "invalid fake-synth model: parameter `filter_cutoff` behavior/kind mismatch");

  // The malformed ID is reported before the descriptor is looked at. The same spec is reused below
  // with that error removed.
  FakeParameterSpec spec{"not-a-uuid", 1, "broken", "Broken", {}, 0.0, protocol::ContinuousKind{}, {},
                         std::nullopt, {}, {}, {}};
  const auto instance = protocol::protocol_parse_identity(kFakeInstanceIdText).value();
  const auto bad_id = fake_parameter_new(instance, spec);
  ASSERT_FALSE(bad_id.has_value());
  EXPECT_EQ(bad_id.error().text(),
            "invalid fake-synth model: parameter ID `not-a-uuid` is invalid: identity must be a valid UUID");
  // With a valid ID the build gets as far as the descriptor, where the blank name is refused.
  spec.parameter_id = "54000000-0000-4000-8000-000000000009";
  spec.name = " ";
  const auto bad_descriptor = fake_parameter_new(instance, spec);
  ASSERT_FALSE(bad_descriptor.has_value());
  // Only the label is pinned here; the rest of the message comes from the protocol's own
  // descriptor check.
  EXPECT_TRUE(bad_descriptor.error().text().starts_with("invalid fake-synth model: parameter descriptor: "))
      << bad_descriptor.error().text();
}

}  // namespace
}  // namespace brindlex::fake_source
