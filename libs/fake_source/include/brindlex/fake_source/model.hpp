#pragma once
// The deterministic fake synth: one source, one plugin, one instance and eight parameters whose
// baseline values follow from a 64-bit seed. The daemon serves it when no plugin is attached, so a
// client connecting to a fresh daemon sees a source at once. Nothing here is random.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/protocol/descriptor.hpp"
#include "brindlex/protocol/identity.hpp"
#include "brindlex/state_core/state_store.hpp"

namespace brindlex::fake_source {

struct FakeSourceError {
  enum class Kind : std::uint8_t { invalid_model };
  Kind kind = Kind::invalid_model;
  std::string detail;

  [[nodiscard]] std::string text() const { return "invalid fake-synth model: " + detail; }
};

inline constexpr std::string_view kFakeSourceIdText = "51000000-0000-4000-8000-000000000001";
inline constexpr std::string_view kFakePluginIdText = "52000000-0000-4000-8000-000000000001";
inline constexpr std::string_view kFakeInstanceIdText = "53000000-0000-4000-8000-000000000001";
inline constexpr std::string_view kFakeFingerprintNamespace = "brindlex.fake-source";
inline constexpr std::string_view kFakeFingerprintNativeIdentity = "deterministic-fake-synth-v1";
// What the authority starts the fake synth with.
inline constexpr std::uint64_t kAuthorityFakeSeed = 424242;
inline constexpr std::size_t kFakeParameterCount = 8;

enum class FakeRuleKind : std::uint32_t {
  continuous = 0,
  stepped = 1,
  choice = 2,
  meter = 3,
  voice_count = 4,
  phase = 5,
};

struct FakeValueRule {
  FakeRuleKind kind = FakeRuleKind::continuous;
  std::uint32_t steps = 0;  // stepped and voice_count only
  std::uint64_t mix = 0;    // mixed into the seed
  friend bool operator==(const FakeValueRule&, const FakeValueRule&) = default;
};

struct FakeParameter {
  protocol::ParameterDescriptor descriptor;
  FakeValueRule rule;
  std::string_view key;  // "filter_cutoff" and the like
  friend bool operator==(const FakeParameter&, const FakeParameter&) = default;
};

// Built once and never changed; its private store proves the tables keep the state core's rules
// and yields the baseline snapshot.
struct FakeSynthModel {
  std::vector<FakeParameter> parameters;  // table order, which is also address order
  state_core::StateStore store;
  std::uint64_t seed = 0;
  protocol::Identity source_id;
  protocol::Identity plugin_id;
  protocol::Identity instance_id;
};

// Everything that describes one fake parameter, unchecked.
struct FakeParameterSpec {
  std::string_view parameter_id;
  std::uint32_t native_number = 0;
  std::string_view key;
  std::string_view name;
  std::vector<std::string> module_path;
  double normalized_default = 0.0;
  protocol::ParameterValueKind value_kind;
  protocol::ParameterFlags flags;
  std::optional<std::string> unit;
  protocol::ControlHint control_hint;
  std::vector<std::string> semantic_tags;
  FakeValueRule rule;
};

base::Result<FakeSynthModel, FakeSourceError> build_fake_synth_model(std::uint64_t seed);
base::Result<FakeParameter, FakeSourceError> fake_parameter_new(const protocol::Identity& instance_id,
                                                                FakeParameterSpec spec);
// index / steps in double precision; steps 0 or an index beyond the steps is refused.
base::Result<double, FakeSourceError> fake_step_value(std::uint32_t index, std::uint32_t steps);
// The parameter's value for the seed: SplitMix64 of the seed and the rule's mix, then by kind.
base::Result<double, FakeSourceError> fake_baseline_value(const FakeParameter& parameter, std::uint64_t seed);

}  // namespace brindlex::fake_source
