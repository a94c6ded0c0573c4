/*
 * Builds the fake synth from fixed tables and a seed. build_fake_synth_model parses the
 * identities, turns each spec into a validated parameter, registers source, plugin, instance and
 * parameters in a private store in that order, and validates the store before handing everything
 * over. Each baseline comes from hashing the seed with the parameter's own mix constant, so equal
 * seeds give equal values and no parameter's value depends on another's. Errors from the protocol
 * and state-core calls are wrapped as FakeSourceError with the name of the failing step.
 */
#include "brindlex/fake_source/model.hpp"

#include <utility>
#include <variant>


namespace brindlex::fake_source {
namespace {

using protocol::ControlHint;
using protocol::ParameterFlags;

FakeSourceError invalid(std::string detail) { return FakeSourceError{FakeSourceError::Kind::invalid_model, std::move(detail)}; }

// Works for any error type with a text() method, which lets protocol and state-core errors share
// one wrapping.
template <class Error>
FakeSourceError in_context(std::string_view context, const Error& error) {
  return invalid(std::string(context) + ": " + error.text());
}

base::Result<protocol::Identity, FakeSourceError> parse_identity(std::string_view label, std::string_view literal) {
  auto parsed = protocol::protocol_parse_identity(literal);
  if (!parsed) {
    return std::unexpected(invalid(std::string(label) + " `" + std::string(literal) + "` is invalid: " +
                                   parsed.error().text()));
  }
  return *parsed;
}

base::Result<double, FakeSourceError> normalized_constant(double value) {
  auto checked = protocol::protocol_check_normalized_value(value);
  if (!checked) return std::unexpected(in_context("normalized constant", checked.error()));
  return *checked;
}

// The values are positional, so reordering the members of ParameterFlags would change their
// meaning without a compile error.
constexpr ParameterFlags kControl{true, true, true, false};
constexpr ParameterFlags kReadOnly{true, false, false, false};

ControlHint hint(ControlHint::Kind kind) { return ControlHint{kind, {}}; }

// One round of SplitMix64, with the mix folded into the seed by xor. Unsigned arithmetic wraps by
// definition, so the result is the same on every platform. Changing a constant or a shift changes
// the baselines that clients see for a given seed.
std::uint64_t split_mix(std::uint64_t seed, std::uint64_t mix) {
  std::uint64_t z = (seed ^ mix) + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

base::Result<double, FakeSourceError> fake_step_value(std::uint32_t index, std::uint32_t steps) {
  // The index may equal steps, because 15 steps have 16 positions, from 0/15 to 15/15. Refusing
  // zero steps keeps 0/0 out of the division.
  if (steps == 0 || index > steps) {
    return std::unexpected(invalid("invalid normalized step " + std::to_string(index) + "/" + std::to_string(steps)));
  }
  return normalized_constant(static_cast<double>(index) / static_cast<double>(steps));
}

base::Result<double, FakeSourceError> fake_baseline_value(const FakeParameter& parameter, std::uint64_t seed) {
  const std::uint64_t z = split_mix(seed, parameter.rule.mix);
  switch (parameter.rule.kind) {
    case FakeRuleKind::continuous:
    case FakeRuleKind::meter:
    case FakeRuleKind::phase:
      // The low 16 bits give 0 to 65535. Dividing by 65535 and not 65536 lets the result reach
      // exactly 1.0; 0x8000 gives about 0.500008.
      return normalized_constant(static_cast<double>(z & 0xFFFFU) / 65535.0);
    case FakeRuleKind::stepped:
    case FakeRuleKind::voice_count: {
      // A step count of u32::MAX would make steps + 1 wrap to zero.
      if (parameter.rule.steps == UINT32_MAX) {
        return std::unexpected(invalid("parameter `" + std::string(parameter.key) + "` has too many steps"));
      }
      // There are steps + 1 positions: with 15 steps, a z ending in hex A gives index 10 and the
      // value 10/15, about 0.667. A rule with zero steps gives index 0 here and is then refused by
      // fake_step_value.
      const auto index = static_cast<std::uint32_t>(z % (static_cast<std::uint64_t>(parameter.rule.steps) + 1));
      return fake_step_value(index, parameter.rule.steps);
    }
    case FakeRuleKind::choice: {
      // Rule and value kind are set separately in a spec, so a choice rule can meet a parameter
      // without choices. An empty list must stop here too, since the modulo below would divide by
      // zero.
      const auto* choices = std::get_if<protocol::EnumeratedKind>(&parameter.descriptor.value_kind());
      if (choices == nullptr || choices->choices.empty()) {
        return std::unexpected(invalid("parameter `" + std::string(parameter.key) + "` behavior/kind mismatch"));
      }
      // With the three waveforms, a remainder of 2 picks Square at 1.0. Returning the stored value
      // lets fake_display_text find the label again by exact comparison.
      return choices->choices[z % choices->choices.size()].normalized_value();
    }
  }
  // Every enumerator returns above, so this is reached only by a kind outside the enumeration,
  // such as one made by a cast.
  return std::unexpected(invalid("parameter `" + std::string(parameter.key) + "` behavior/kind mismatch"));
}

base::Result<FakeParameter, FakeSourceError> fake_parameter_new(const protocol::Identity& instance_id,
                                                                FakeParameterSpec spec) {
  auto parameter_id = parse_identity("parameter ID", spec.parameter_id);
  if (!parameter_id) return std::unexpected(parameter_id.error());
  // The fields are positional and follow the order of ParameterDescriptorFields. Lists, unit and
  // hint are moved out of spec, which is why it is taken by value and why just its untouched
  // members are read afterwards.
  auto descriptor = protocol::parameter_descriptor_validate(protocol::ParameterDescriptorFields{
      instance_id,
      *parameter_id,
      protocol::NativeParameterId{spec.native_number},
      std::string(spec.name),
      std::nullopt,
      std::move(spec.module_path),
      "fake/" + std::string(spec.key),
      spec.normalized_default,
      std::move(spec.value_kind),
      spec.flags,
      std::move(spec.unit),
      true,
      std::move(spec.control_hint),
      std::move(spec.semantic_tags)});
  if (!descriptor) return std::unexpected(in_context("parameter descriptor", descriptor.error()));
  // The key stays a view and is not copied. The table below passes string literals, which outlive
  // any model; a view of a temporary string would dangle.
  return FakeParameter{std::move(*descriptor), spec.rule, spec.key};
}

base::Result<FakeSynthModel, FakeSourceError> build_fake_synth_model(std::uint64_t seed) {
  auto source_id = parse_identity("source ID", kFakeSourceIdText);
  if (!source_id) return std::unexpected(source_id.error());
  auto plugin_id = parse_identity("plugin ID", kFakePluginIdText);
  if (!plugin_id) return std::unexpected(plugin_id.error());
  auto instance_id = parse_identity("instance ID", kFakeInstanceIdText);
  if (!instance_id) return std::unexpected(instance_id.error());

  std::vector<protocol::ParameterChoice> waveforms;
  for (const auto& [value, label] : {std::pair{0.0, "Sine"}, std::pair{0.5, "Saw"}, std::pair{1.0, "Square"}}) {
    double checked_value = value;
    if (value == 0.5) {
      auto normalized = normalized_constant(value);
      if (!normalized) return std::unexpected(normalized.error());
      checked_value = *normalized;
    }
    auto choice = protocol::parameter_choice_new(checked_value, label);
    if (!choice) return std::unexpected(in_context("waveform choice", choice.error()));
    waveforms.push_back(std::move(*choice));
  }
  auto cutoff_default = normalized_constant(0.25);
  if (!cutoff_default) return std::unexpected(cutoff_default.error());
  // Step 3 of 15 is 0.2, which fake_display_text shows as "4 voices".
  auto unison_default = fake_step_value(3, 15);
  if (!unison_default) return std::unexpected(unison_default.error());
  auto resonance_default = normalized_constant(0.35);
  if (!resonance_default) return std::unexpected(resonance_default.error());

  using protocol::ContinuousKind;
  using protocol::SteppedKind;
  using Kind = ControlHint::Kind;
  // Row order becomes the order of parameters in the model, and the native numbers run from 1 to 8
  // along it. Each row has its own mix constant, so two rows of the same rule kind draw from
  // different hashes. For stepped rows the count in SteppedKind and the one in the rule must
  // agree, or baselines can land between the descriptor's steps. A new key also needs a branch in
  // fake_display_text, which refuses keys it does not know.
  std::vector<FakeParameterSpec> specs;
  specs.push_back({"54000000-0000-4000-8000-000000000001", 1, "filter_cutoff", "Filter Cutoff", {"Filter"},
                   *cutoff_default, ContinuousKind{}, kControl, "Hz", hint(Kind::rotary), {"filter", "frequency"},
                   {FakeRuleKind::continuous, 0, 0x2C9F6D120A4731E5ULL}});
  specs.push_back({"54000000-0000-4000-8000-000000000002", 2, "unison_voices", "Unison Voices", {"Oscillator"},
                   *unison_default, SteppedKind{15}, kControl, "voices", hint(Kind::linear), {"oscillator", "voices"},
                   {FakeRuleKind::stepped, 15, 0xE283B71C9A0544D1ULL}});
  specs.push_back({"54000000-0000-4000-8000-000000000003", 3, "waveform", "Waveform", {"Oscillator"}, 0.0,
                   protocol::EnumeratedKind{std::move(waveforms)}, kControl, std::nullopt, hint(Kind::selector),
                   {"oscillator", "waveform"}, {FakeRuleKind::choice, 0, 0x713B29A4CEA8F065ULL}});
  specs.push_back({"54000000-0000-4000-8000-000000000004", 4, "active_voices", "Active Voices", {"Status"}, 0.0,
                   SteppedKind{15}, kReadOnly, "voices", hint(Kind::automatic), {"read_only", "status", "voices"},
                   {FakeRuleKind::voice_count, 15, 0x93D750E2148CAB61ULL}});
  specs.push_back({"54000000-0000-4000-8000-000000000005", 5, "modulation_phase", "Modulation Phase", {"Status"}, 0.0,
                   ContinuousKind{}, kReadOnly, "cycles", hint(Kind::automatic), {"animation", "rapid", "read_only"},
                   {FakeRuleKind::phase, 0, 0x4B21FA08D63E957CULL}});
  specs.push_back({"54000000-0000-4000-8000-000000000006", 6, "filter_resonance", "Filter Resonance", {"Filter"},
                   *resonance_default, ContinuousKind{}, kControl, "Q", hint(Kind::rotary), {"filter", "resonance"},
                   {FakeRuleKind::continuous, 0, 0xD158A4C37B92E60FULL}});
  // One step means two positions, so the baseline is z % 2: 0 shows as "Off" and 1 as "On".
  specs.push_back({"54000000-0000-4000-8000-000000000007", 7, "bypass", "Bypass", {"Output"}, 0.0, SteppedKind{1},
                   kControl, std::nullopt, hint(Kind::toggle), {"bypass"},
                   {FakeRuleKind::stepped, 1, 0x8F316C2D04E7B5A9ULL}});
  specs.push_back({"54000000-0000-4000-8000-000000000008", 8, "output_meter", "Output Meter", {"Status"}, 0.0,
                   ContinuousKind{}, kReadOnly, "level", hint(Kind::linear), {"meter", "output", "read_only"},
                   {FakeRuleKind::meter, 0, 0x3AC791E5F2468DB0ULL}});

  std::vector<FakeParameter> parameters;
  parameters.reserve(specs.size());
  // Each spec is moved from, so specs must not be read after this loop.
  for (FakeParameterSpec& spec : specs) {
    auto parameter = fake_parameter_new(*instance_id, std::move(spec));
    if (!parameter) return std::unexpected(parameter.error());
    parameters.push_back(std::move(*parameter));
  }

  auto store = state_core::state_store_new(state_core::kStoreProtocolVersion, state_core::kDaemonDeltaRetention);
  if (!store) return std::unexpected(in_context("state store", store.error()));
  (void)state_core::state_store_register_source(*store, *source_id);  // already registered or not: both fine
  auto fingerprint = protocol::plugin_fingerprint_new(kFakeFingerprintNamespace, kFakeFingerprintNativeIdentity);
  if (!fingerprint) return std::unexpected(in_context("plugin fingerprint", fingerprint.error()));
  if (auto registered = state_core::state_store_register_plugin(*store, *plugin_id, *fingerprint); !registered) {
    return std::unexpected(in_context("plugin registration", registered.error()));
  }
  // The instance refers to the source and plugin, so it follows their registration. Parameters
  // come after it because each descriptor carries the instance ID.
  if (auto registered = state_core::state_store_register_instance(*store, *instance_id, *source_id, *plugin_id);
      !registered) {
    return std::unexpected(in_context("instance registration", registered.error()));
  }
  // Goes through the finished parameters in table order and gives the store each descriptor
  // together with its baseline for this seed.
  for (const FakeParameter& parameter : parameters) {
    auto baseline = fake_baseline_value(parameter, seed);
    if (!baseline) return std::unexpected(baseline.error());
    if (auto registered = state_core::state_store_register_parameter(*store, parameter.descriptor, *baseline);
        !registered) {
      return std::unexpected(in_context("parameter registration", registered.error()));
    }
  }
  // Comes after the last registration so that it checks the complete tables and not a partly
  // filled store.
  if (auto valid = state_core::state_store_validate(*store); !valid) {
    return std::unexpected(in_context("state validation", valid.error()));
  }
  return FakeSynthModel{std::move(parameters), std::move(*store), seed, *source_id, *plugin_id, *instance_id};
}

}  // namespace brindlex::fake_source
