#pragma once
// The gate between a hosted plugin's parameters in its own terms (native identifiers, ranges,
// defaults and current values) and the published parameters in canonical terms (descriptors with
// stable identities and normalized values): registrations, their checks, the manifest of one
// hosted instance, the parameter identity scheme, and the registration made from a manifest and a
// snapshot of current values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_bridge/registration.hpp"
#include "brindlex/plugin_host/hosted_bridge/identity_registry.hpp"
#include "brindlex/plugin_host/hosted_bridge/native_range.hpp"
#include "brindlex/protocol/descriptor.hpp"
#include "brindlex/protocol/identity.hpp"

namespace brindlex::plugin_host::hosted_bridge {

inline constexpr std::size_t kMaxHostedParameters = 16384;
inline constexpr std::uint32_t kRegistrationSchemaVersion = 1;
// The largest absolute difference that still counts as the same normalized value.
inline constexpr double kValueTolerance = 1e-12;
// A stepped value this close to a grid point (in steps) is taken as that point.
inline constexpr double kStepSnapTolerance = 1e-6;

// ---- Parameter identities ----------------------------------------------------------------------

// Version 5 under the plugin's identity over "brindlex.hosted.parameter.v1", a 0x00 byte and the
// identifier's compact JSON ({"kind":"u32","value":7}).
Identity hosted_parameter_id_derive(const Identity& plugin_id, const NativeParameterId& native_id);

// The registry's identity of the parameter, or a derived one bound into the registry.
base::Result<Identity, IdentityRegistryError> hosted_parameter_id_resolve(IdentityRegistry& registry,
                                                                          const Identity& plugin_id,
                                                                          const NativeParameterId& native_id);

// ---- Registrations ----------------------------------------------------------------------------

// The text a hosted plugin shows for one value of one parameter.
struct HostedDisplaySample {
  std::string text;
  Identity instance_id;
  Identity parameter_id;
  double normalized_value = 0.0;
};

// One hosted parameter as its adapter reports it.
struct HostedParameterRegistration {
  protocol::ParameterDescriptor descriptor;
  std::optional<HostedDisplaySample> default_display;
  std::optional<HostedDisplaySample> current_display;
  double native_minimum = 0.0;
  double native_maximum = 0.0;
  double native_default = 0.0;
  double native_current = 0.0;
  double normalized_current = 0.0;
  std::uint32_t native_index = 0;
};

struct ScalarParameterError {
  enum class Kind : std::uint8_t {
    range,
    action_kind,
    native_value,
    default_mismatch,
    current_mismatch,
    current_not_legal,
    default_display,
    current_display,
    source_formatted_needs_samples,
    samples_need_source_formatted,
  };
  Kind kind;
  NativeRangeError range{NativeRangeError::Kind::endpoints_not_finite};  // range
  NativeValueError value{NativeValueError::Kind::not_finite};              // native_value
  [[nodiscard]] std::string text() const;
};

base::Result<void, ScalarParameterError> hosted_scalar_parameter_validate(
    const HostedParameterRegistration& registration);

// Which of a parameter's two display samples is checked; it names the failure.
enum class DisplaySampleContext : std::uint8_t { default_value, current_value };

// A display text is never published for another parameter or value than the one it was made for:
// no sample passes; a sample passes when its instance and parameter ids are the given ones and its
// value is within kValueTolerance of `expected` (so NaN never passes). The failure is
// default_display or current_display, by `context`. hosted_scalar_parameter_validate checks the
// default's sample first, then the current value's.
[[nodiscard]] base::Result<void, ScalarParameterError> hosted_display_sample_check(
    const std::optional<HostedDisplaySample>& sample, const Identity& instance_id, const Identity& parameter_id,
    double expected, DisplaySampleContext context);

// A stepped parameter whose default or current value was off its grid: snapped to the grid when it
// was within kStepSnapTolerance of a point, else published as continuous. Either way only this
// parameter is affected, and the owner can report it.
struct SteppedValueAdjustment {
  enum class Kind : std::uint8_t { snapped, published_continuous };
  Kind kind;
  std::size_t index = 0;  // position in the registration set
  std::uint32_t step_count = 0;
  [[nodiscard]] std::string text() const;
};

// Conforms an adapter's stepped parameter before its descriptor is validated (which refuses a
// default off the grid): adjusts the kind, the default and the current values in place. Nothing
// happens unless the kind is stepped, a value is off the grid and the native range is valid.
std::optional<SteppedValueAdjustment> hosted_stepped_values_conform(protocol::ParameterDescriptorFields& descriptor,
                                                                    double native_minimum, double native_maximum,
                                                                    double& native_default, double& native_current,
                                                                    double& normalized_current);

struct RegistrationSetError {
  enum class Kind : std::uint8_t {
    unsupported_schema,
    too_many,
    native_index_mismatch,
    foreign_instance,
    repeated_native_id,
    repeated_parameter_id,
    invalid_parameter,
  };
  Kind kind;
  std::uint32_t schema_version = 0;  // unsupported_schema
  std::size_t index = 0;
  std::uint32_t native_index = 0;                 // native_index_mismatch
  std::optional<NativeParameterId> native_id{};     // repeated_native_id
  std::optional<Identity> parameter_id{};           // repeated_parameter_id
  std::optional<ScalarParameterError> parameter{};  // invalid_parameter
  [[nodiscard]] std::string text() const;
};

// Schema 1, at most 16,384 registrations, each at its own index, of the instance, with native and
// canonical identities unique, each passing the scalar check. An empty list passes.
base::Result<void, RegistrationSetError> hosted_parameter_registrations_validate(
    std::uint32_t schema_version, const Identity& instance_id,
    std::span<const HostedParameterRegistration> registrations);

class HostedParameterRegistrationSet {
 public:
  [[nodiscard]] std::uint32_t schema_version() const { return kRegistrationSchemaVersion; }
  [[nodiscard]] const Identity& instance_id() const { return instance_id_; }
  [[nodiscard]] const std::vector<HostedParameterRegistration>& registrations() const { return registrations_; }
  [[nodiscard]] const std::vector<SteppedValueAdjustment>& adjustments() const { return adjustments_; }

 private:
  friend base::Result<HostedParameterRegistrationSet, RegistrationSetError> hosted_parameter_registrations_new(
      const Identity&, std::vector<HostedParameterRegistration>);
  friend struct ManifestBuilder;
  HostedParameterRegistrationSet(Identity instance_id, std::vector<HostedParameterRegistration> registrations,
                                 std::vector<SteppedValueAdjustment> adjustments)
      : instance_id_(instance_id), registrations_(std::move(registrations)), adjustments_(std::move(adjustments)) {}
  Identity instance_id_;
  std::vector<HostedParameterRegistration> registrations_;
  std::vector<SteppedValueAdjustment> adjustments_;
};

// Conforms stepped values whose current value is off the grid, then validates the set.
base::Result<HostedParameterRegistrationSet, RegistrationSetError> hosted_parameter_registrations_new(
    const Identity& instance_id, std::vector<HostedParameterRegistration> registrations);

// ---- Manifests --------------------------------------------------------------------------------

// What the real-time side needs of one parameter.
struct HostedParameterBinding {
  Identity instance_id;
  Identity parameter_id;
  double native_minimum = 0.0;
  double native_maximum = 0.0;
  double normalized_value = 0.0;
  std::uint32_t native_id = 0;
  bool writable = false;
};

struct HostedTopology {
  Identity source_id;
  Identity plugin_id;
  Identity instance_id;
  friend bool operator==(const HostedTopology&, const HostedTopology&) = default;
};

struct HostedManifestDescriptor {
  protocol::ParameterDescriptor descriptor;
  double current_value = 0.0;
};

class HostedBridgeManifest {
 public:
  [[nodiscard]] const HostedTopology& topology() const { return topology_; }
  [[nodiscard]] const std::string& source_name() const { return source_name_; }
  [[nodiscard]] const std::string& plugin_name() const { return plugin_name_; }
  [[nodiscard]] const std::string& instance_name() const { return instance_name_; }
  // In registration order.
  [[nodiscard]] const std::vector<HostedManifestDescriptor>& descriptors() const { return descriptors_; }
  // By ascending native identifier: a binding's position is its parameter's slot index.
  [[nodiscard]] const std::vector<HostedParameterBinding>& bindings() const { return bindings_; }
  [[nodiscard]] const std::vector<SteppedValueAdjustment>& adjustments() const { return adjustments_; }

 private:
  friend struct ManifestBuilder;
  explicit HostedBridgeManifest(const HostedTopology& topology) : topology_(topology) {}
  HostedTopology topology_;
  std::string source_name_;
  std::string plugin_name_;
  std::string instance_name_;
  std::vector<HostedManifestDescriptor> descriptors_;
  std::vector<HostedParameterBinding> bindings_;
  std::vector<SteppedValueAdjustment> adjustments_;
};

struct ManifestBuildError {
  enum class Kind : std::uint8_t { wrong_topology, text_native_id };
  Kind kind;
  [[nodiscard]] std::string text() const;
};

// Bindings sorted by native identifier while the descriptors keep registration order. A failure
// leaves nothing behind.
base::Result<HostedBridgeManifest, ManifestBuildError> hosted_manifest_build(const HostedTopology& topology,
                                                                            std::string source_name,
                                                                            std::string plugin_name,
                                                                            std::string instance_name,
                                                                            HostedParameterRegistrationSet registrations);
// The same build, when a hosted plugin reports changed parameter metadata.
inline base::Result<HostedBridgeManifest, ManifestBuildError> hosted_manifest_rebuild(
    const HostedTopology& topology, std::string source_name, std::string plugin_name, std::string instance_name,
    HostedParameterRegistrationSet registrations) {
  return hosted_manifest_build(topology, std::move(source_name), std::move(plugin_name), std::move(instance_name),
                               std::move(registrations));
}

// ---- Registration from a snapshot -------------------------------------------------------------

// One slot value to publish: the slot's address, generation, index and normalized value.
struct HostedParameterChange {
  Identity instance_id;
  Identity parameter_id;
  std::uint64_t generation = 0;
  std::uint64_t slot_index = 0;
  double value = 0.0;
};

struct SnapshotCheckError {
  enum class Kind : std::uint8_t { count_mismatch, missing_address, registration };
  Kind kind;
  std::string detail;  // registration: the bridge contract's text
  [[nodiscard]] std::string text() const;
};

// The daemon registration of the instance for one session: each descriptor with the value of the
// first snapshot entry at its address.
base::Result<plugin_bridge::PluginBridgeRegistration, SnapshotCheckError> hosted_parameter_snapshot_check(
    const HostedBridgeManifest& manifest, const Identity& session_id, std::span<const HostedParameterChange> snapshot);

}  // namespace brindlex::plugin_host::hosted_bridge
