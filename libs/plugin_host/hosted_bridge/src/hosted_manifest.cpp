/*
 * Turns the parameters a plugin reports into a checked registration set, then into a manifest, and
 * finally pairs that manifest with a snapshot of current values to make a bridge registration.
 * Stepped values slightly off their grid are adjusted before the set is validated, so validation
 * sees the values that will be published. The set is consumed when the manifest is built: its
 * descriptors and adjustments move over, while numeric native ids and ranges are copied into
 * bindings sorted by native id. Errors come back as typed results that hold the first problem
 * found, and their text() methods turn them into messages.
 */
#include "brindlex/plugin_host/hosted_bridge/hosted_manifest.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "native_id_json.hpp"

namespace brindlex::plugin_host::hosted_bridge {

// The public functions build sets and manifests through this type, which works directly on their
// underscore members. It can therefore move descriptors and adjustments out of a set instead of
// copying them.
struct ManifestBuilder {
  static HostedParameterRegistrationSet make_set(const Identity& instance_id,
                                                 std::vector<HostedParameterRegistration> registrations,
                                                 std::vector<SteppedValueAdjustment> adjustments) {
    return {instance_id, std::move(registrations), std::move(adjustments)};
  }
  static base::Result<HostedBridgeManifest, ManifestBuildError> build(const HostedTopology& topology,
                                                                      std::string source_name, std::string plugin_name,
                                                                      std::string instance_name,
                                                                      HostedParameterRegistrationSet set);
};

namespace {

// This text is hashed into each derived parameter identity, so changing it would change all of
// those identities.
constexpr std::string_view kParameterIdPrefix = "brindlex.hosted.parameter.v1";

// A NaN on either side compares false, so it never counts as a match.
bool within_tolerance(double left, double right) { return std::fabs(left - right) <= kValueTolerance; }

// Native identifiers seen so far, numbers in one open-addressing table (a plugin's 16,384 numeric
// identifiers cost a dozen allocations, not one each), texts in a hash set.
class NativeIdSet {
 public:
  // Returns true when the identifier is new and false when it was already there. Numbers and texts
  // are kept apart, so the number 7 and the text "7" do not clash.
  bool insert(const NativeParameterId& native_id) {
    if (const auto* text = std::get_if<std::string>(&native_id)) return texts_.insert(*text).second;
    const std::uint64_t number = std::get<std::uint32_t>(native_id);
    // The table grows before the place is looked up, because growing moves the entries. It stays
    // at most half full: with 16 places the ninth number gives 18 > 16 and doubles the table to
    // 32. The first insert gives 2 > 0, so an empty table gets its 16 places here.
    if ((count_ + 1) * 2 > places_.size()) grow();
    const std::size_t place = place_of(number);
    if (places_[place] == number) return false;
    places_[place] = number;
    ++count_;
    return true;
  }

 private:
  // Stored numbers are widened from 32 bits, so none can equal this 64-bit marker with all bits
  // set.
  static constexpr std::uint64_t kFree = ~std::uint64_t{0};
  // Gives the place that holds the number or, failing that, the first free place on its probe
  // path. The table must not be empty and must have a free place, or the loop would not end;
  // insert() sees to both by growing first.
  [[nodiscard]] std::size_t place_of(std::uint64_t number) const {
    // The size starts at 16 and only doubles, so it is a power of two and size minus one works as
    // a bit mask.
    const std::size_t mask = places_.size() - 1;
    // Multiplying spreads neighbouring identifiers apart, and the shift takes bits from the upper
    // half of the product, which depend on more of the input than the low ones.
    std::size_t place = static_cast<std::size_t>((number * 0x9e3779b97f4a7c15ULL) >> 32) & mask;
    while (places_[place] != kFree && places_[place] != number) place = (place + 1) & mask;
    return place;
  }
  // Entries have to be placed again because the mask changes with the size. count_ stays as it is,
  // since no number is added or lost.
  void grow() {
    std::vector<std::uint64_t> old = std::move(places_);
    places_.assign(old.empty() ? 16 : old.size() * 2, kFree);
    for (const auto number : old) {
      if (number != kFree) places_[place_of(number)] = number;
    }
  }
  std::vector<std::uint64_t> places_;
  std::size_t count_ = 0;
  std::unordered_set<std::string> texts_;
};

// The grid point of `value` on an n-step grid when it lies within the snap tolerance of one.
std::optional<double> snapped_to_grid(double value, std::uint32_t step_count) {
  // A NaN would get through the comparisons below, as each of them is false for NaN, and would
  // come back as a grid point.
  if (!std::isfinite(value)) return std::nullopt;
  // The value is scaled so that grid points become whole numbers: 0.5 on a 4-step grid gives 2,
  // and 2 / 4 gives 0.5 back. step_count must not be zero, because the result is divided by it.
  const double steps = value * step_count;
  const double nearest = std::round(steps);
  // A 4-step grid has the points 0 to 4, so a value that rounds to -1 or 5 is refused. The
  // tolerance is measured in steps, not in normalized units, so the same error in the value weighs
  // more on a finer grid.
  if (nearest < 0.0 || nearest > step_count || std::fabs(steps - nearest) > kStepSnapTolerance) return std::nullopt;
  return nearest / step_count;
}

}  // namespace

// ---- Parameter identities ----------------------------------------------------------------------

Identity hosted_parameter_id_derive(const Identity& plugin_id, const NativeParameterId& native_id) {
  // A version 5 UUID carries its version bits, so it is never nil.
  if (const auto* number = std::get_if<std::uint32_t>(&native_id)) {
    // The numeric form is built in place: a plugin's whole parameter list is derived at once.
    constexpr std::string_view kOpen = "{\"kind\":\"u32\",\"value\":";
    // The 1 is for the zero byte after the prefix. The 11 leaves room for the ten digits of
    // 4294967295 and the closing brace.
    std::array<char, kParameterIdPrefix.size() + 1 + kOpen.size() + 11> name{};
    char* out = std::copy(kParameterIdPrefix.begin(), kParameterIdPrefix.end(), name.data());
    *out++ = '\0';
    out = std::copy(kOpen.begin(), kOpen.end(), out);
    // The limit is one short of the end, which keeps a byte for the brace. The digits always fit,
    // so the error code of to_chars is not looked at.
    out = std::to_chars(out, name.data() + name.size() - 1, *number).ptr;
    *out++ = '}';
    // The length is passed explicitly because the array has no terminator of its own and the name
    // contains a zero byte.
    return *Identity::make(base::Uuid::v5(plugin_id.uuid(), std::string_view(name.data(), out - name.data())));
  }
  // The same layout as the numeric form: prefix, zero byte, then the identifier as JSON. The zero
  // byte is pushed separately, as text appended from a plain C string would stop before it.
  std::string name(kParameterIdPrefix);
  name.push_back('\0');
  name += native_parameter_id_compact_json(native_id);
  return *Identity::make(base::Uuid::v5(plugin_id.uuid(), name));
}

base::Result<Identity, IdentityRegistryError> hosted_parameter_id_resolve(IdentityRegistry& registry,
                                                                          const Identity& plugin_id,
                                                                          const NativeParameterId& native_id) {
  // The derivation is passed as a callback, so its cost is paid only if the registry calls it. It
  // captures the arguments by reference and must not be kept after this call returns.
  return registry.find_or_bind_parameter(plugin_id, native_id,
                                         [&] { return hosted_parameter_id_derive(plugin_id, native_id); });
}

// ---- Scalar check -----------------------------------------------------------------------------

std::string ScalarParameterError::text() const {
  // The range and native_value kinds pass on the message of the nested error they carry; the
  // others have a fixed text.
  switch (kind) {
    case Kind::range: return range.text();
    case Kind::action_kind: return "hosted scalar parameter cannot use action value behavior";
    case Kind::native_value: return value.text();
    case Kind::default_mismatch: return "canonical default does not match the native default and range";
    case Kind::current_mismatch: return "canonical current value does not match the native current value and range";
    case Kind::current_not_legal: return "current value is not legal for the canonical parameter kind";
    case Kind::default_display: return "default; display text is attached to a different parameter or value";
    case Kind::current_display: return "current; display text is attached to a different parameter or value";
    case Kind::source_formatted_needs_samples: return "source-formatted capability requires default and current samples";
    case Kind::samples_need_source_formatted: return "display samples require source-formatted capability";
  }
  return {};
}

// A missing sample passes, since hosted_scalar_parameter_validate decides whether one is required.
// A sample that is present must name the same instance and parameter and lie within tolerance of
// the expected value. The context only selects which error kind is reported.
base::Result<void, ScalarParameterError> hosted_display_sample_check(const std::optional<HostedDisplaySample>& sample,
                                                                    const Identity& instance_id,
                                                                    const Identity& parameter_id, double expected,
                                                                    DisplaySampleContext context) {
  if (!sample) return {};
  if (sample->instance_id == instance_id && sample->parameter_id == parameter_id &&
      within_tolerance(sample->normalized_value, expected)) {
    return {};
  }
  return std::unexpected(ScalarParameterError{context == DisplaySampleContext::default_value
                                                  ? ScalarParameterError::Kind::default_display
                                                  : ScalarParameterError::Kind::current_display});
}

base::Result<void, ScalarParameterError> hosted_scalar_parameter_validate(
    const HostedParameterRegistration& registration) {
  using Kind = ScalarParameterError::Kind;
  // For the kinds that need no nested error. The range and native value failures are built by hand
  // because they carry one.
  const auto fail = [](Kind kind) { return std::unexpected(ScalarParameterError{kind}); };
  const auto& descriptor = registration.descriptor;
  const double minimum = registration.native_minimum;
  const double maximum = registration.native_maximum;
  // The range comes first because both normalizations below depend on it, so a bad range is
  // reported as such and not as a bad value.
  if (auto range = native_parameter_range_check(minimum, maximum); !range) {
    return std::unexpected(ScalarParameterError{Kind::range, range.error()});
  }
  if (std::holds_alternative<protocol::ActionKind>(descriptor.value_kind())) return fail(Kind::action_kind);
  auto normalized_default = native_parameter_normalize(minimum, maximum, registration.native_default);
  if (!normalized_default) {
    return std::unexpected(ScalarParameterError{Kind::native_value, {}, normalized_default.error()});
  }
  auto normalized_current = native_parameter_normalize(minimum, maximum, registration.native_current);
  if (!normalized_current) {
    return std::unexpected(ScalarParameterError{Kind::native_value, {}, normalized_current.error()});
  }
  // The native and normalized forms of a value are supplied separately, so each pair is compared
  // here. The tolerance absorbs rounding in the conversion.
  if (!within_tolerance(*normalized_default, descriptor.fields().normalized_default)) return fail(Kind::default_mismatch);
  if (!within_tolerance(*normalized_current, registration.normalized_current)) return fail(Kind::current_mismatch);
  // Agreement with the native value is not enough: a stepped parameter can report the same
  // off-grid value in both forms and still be refused here.
  if (!protocol::parameter_descriptor_accepts_value(descriptor, registration.normalized_current)) {
    return fail(Kind::current_not_legal);
  }
  if (auto fits = hosted_display_sample_check(registration.default_display, descriptor.instance_id(),
                                              descriptor.parameter_id(), descriptor.fields().normalized_default,
                                              DisplaySampleContext::default_value);
      !fits) {
    return fits;
  }
  // The current sample is compared with the registration's own current value, whereas the default
  // sample above is compared with the descriptor's default.
  if (auto fits = hosted_display_sample_check(registration.current_display, descriptor.instance_id(),
                                              descriptor.parameter_id(), registration.normalized_current,
                                              DisplaySampleContext::current_value);
      !fits) {
    return fits;
  }
  const bool has_default = registration.default_display.has_value();
  const bool has_current = registration.current_display.has_value();
  // Samples come as a pair or not at all. With display_text set both are needed, and without it
  // neither is allowed, so a lone sample fails either way but with a different error kind.
  if (descriptor.fields().display_text) {
    if (!has_default || !has_current) return fail(Kind::source_formatted_needs_samples);
  } else if (has_default || has_current) {
    return fail(Kind::samples_need_source_formatted);
  }
  return {};
}

// ---- Stepped values off their grid --------------------------------------------------------------

std::string SteppedValueAdjustment::text() const {
  // The index is the one filled in by hosted_parameter_registrations_new;
  // hosted_stepped_values_conform itself leaves it at 0.
  const std::string where = "parameter index " + std::to_string(index) + " reported a value off its " +
                            std::to_string(step_count) + "-step grid";
  return kind == Kind::snapped ? where + "; snapped to the grid" : where + "; published as continuous";
}

// Edits its arguments in place and returns what it did, or nothing when it left them alone. Either
// both values can be snapped and the parameter stays stepped, or it becomes continuous and both
// keep their numbers. On a 4-step grid a current value of 0.3 scales to 1.2, which is 0.2 steps
// from the nearest point; if that exceeds the tolerance, the parameter is published as continuous
// even when its default is exactly on the grid.
std::optional<SteppedValueAdjustment> hosted_stepped_values_conform(protocol::ParameterDescriptorFields& descriptor,
                                                                    double native_minimum, double native_maximum,
                                                                    double& native_default, double& native_current,
                                                                    double& normalized_current) {
  const auto* stepped = std::get_if<protocol::SteppedKind>(&descriptor.value_kind);
  // A step count of zero is turned away here because snapped_to_grid divides by it.
  if (stepped == nullptr || stepped->step_count == 0) return std::nullopt;
  // A bad range is left unchanged, so that the later validation reports it. Native values could
  // not be recomputed from it anyway.
  if (!native_parameter_range_check(native_minimum, native_maximum)) return std::nullopt;
  // Copied out because stepped points into value_kind, which is overwritten further down before
  // the count is used for the last time.
  const std::uint32_t step_count = stepped->step_count;
  const auto on_grid = [&](double value) {
    return protocol::parameter_value_kind_accepts_value(descriptor.value_kind, value);
  };
  if (on_grid(descriptor.normalized_default) && on_grid(normalized_current)) return std::nullopt;

  // Both results are worked out before anything is written, so a default that snaps is not moved
  // when the current value turns out not to.
  const auto snapped_default = snapped_to_grid(descriptor.normalized_default, step_count);
  const auto snapped_current = snapped_to_grid(normalized_current, step_count);
  if (snapped_default && snapped_current) {
    // The native values move with the normalized ones, so that the two still agree.
    if (!on_grid(descriptor.normalized_default)) {
      descriptor.normalized_default = *snapped_default;
      native_default = native_parameter_denormalize(native_minimum, native_maximum, *snapped_default);
    }
    if (!on_grid(normalized_current)) {
      normalized_current = *snapped_current;
      native_current = native_parameter_denormalize(native_minimum, native_maximum, *snapped_current);
    }
    return SteppedValueAdjustment{SteppedValueAdjustment::Kind::snapped, 0, step_count};
  }
  // Neither the default nor the current value has been changed at this point, so the native and
  // normalized pairs still agree as they were reported.
  descriptor.value_kind = protocol::ContinuousKind{};
  return SteppedValueAdjustment{SteppedValueAdjustment::Kind::published_continuous, 0, step_count};
}

// ---- Registration sets ------------------------------------------------------------------------

std::string RegistrationSetError::text() const {
  const std::string at = "parameter index " + std::to_string(index);
  switch (kind) {
    case Kind::unsupported_schema: return "unsupported parameter schema version " + std::to_string(schema_version);
    case Kind::too_many: return "plugin advertised more than 16384 parameters";
    case Kind::native_index_mismatch: return at + " reported native index " + std::to_string(native_index);
    case Kind::foreign_instance: return at + " belongs to a different plugin instance";
    case Kind::repeated_native_id:
      // The optional details are tested before use, so an error built without them still gives a
      // message, just with nothing after the last words.
      return at + " repeats native ID " + (native_id ? protocol::native_parameter_id_display(*native_id) : std::string());
    case Kind::repeated_parameter_id:
      return at + " repeats canonical parameter ID " + (parameter_id ? parameter_id->text() : std::string());
    case Kind::invalid_parameter: return at + " is invalid: " + (parameter ? parameter->text() : std::string());
  }
  return {};
}

// Checks the version and the count first, then each parameter in order, and stops at the first
// failure. The identifier sets last for the whole loop, so a repeat is reported at its second
// appearance: if entries 2 and 5 share a native id, the error names index 5.
base::Result<void, RegistrationSetError> hosted_parameter_registrations_validate(
    std::uint32_t schema_version, const Identity& instance_id,
    std::span<const HostedParameterRegistration> registrations) {
  using Kind = RegistrationSetError::Kind;
  if (schema_version != kRegistrationSchemaVersion) {
    return std::unexpected(RegistrationSetError{Kind::unsupported_schema, schema_version});
  }
  if (registrations.size() > kMaxHostedParameters) return std::unexpected(RegistrationSetError{Kind::too_many});
  // Hash sets, so that a plugin of 16,384 parameters is checked in linear time.
  NativeIdSet native_ids;
  IdentitySet parameter_ids;
  for (std::size_t index = 0; index < registrations.size(); ++index) {
    const auto& registration = registrations[index];
    const auto& fields = registration.descriptor.fields();
    // The kind given here is only a starting value; each branch below sets its own before
    // returning the error.
    RegistrationSetError error{Kind::too_many, schema_version, index};
    // The native index must equal the position in the list, so the third entry must report 2. This
    // rules out gaps, repeats and reordering in one test.
    if (registration.native_index != index) {
      error.kind = Kind::native_index_mismatch;
      error.native_index = registration.native_index;
      return std::unexpected(std::move(error));
    }
    if (fields.instance_id != instance_id) {
      error.kind = Kind::foreign_instance;
      return std::unexpected(std::move(error));
    }
    if (!native_ids.insert(fields.native_id)) {
      error.kind = Kind::repeated_native_id;
      error.native_id = fields.native_id;
      return std::unexpected(std::move(error));
    }
    if (!parameter_ids.insert(fields.parameter_id)) {
      error.kind = Kind::repeated_parameter_id;
      error.parameter_id = fields.parameter_id;
      return std::unexpected(std::move(error));
    }
    // The costlier check of the values comes last, after the entry is known to belong here and to
    // have unused identifiers.
    if (auto valid = hosted_scalar_parameter_validate(registration); !valid) {
      error.kind = Kind::invalid_parameter;
      error.parameter = valid.error();
      return std::unexpected(std::move(error));
    }
  }
  return {};
}

base::Result<HostedParameterRegistrationSet, RegistrationSetError> hosted_parameter_registrations_new(
    const Identity& instance_id, std::vector<HostedParameterRegistration> registrations) {
  // The count is tested before the adjustment loop, so an oversized list is refused without work
  // on its entries. The full validation below tests it again for callers that use it directly.
  if (registrations.size() > kMaxHostedParameters) {
    return std::unexpected(RegistrationSetError{RegistrationSetError::Kind::too_many});
  }
  std::vector<SteppedValueAdjustment> adjustments;
  for (std::size_t index = 0; index < registrations.size(); ++index) {
    auto& registration = registrations[index];
    const auto& kind = registration.descriptor.value_kind();
    // Parameters that are not stepped, or whose current value is already accepted, skip the rest,
    // and so avoid the copy of their descriptor fields.
    if (!std::holds_alternative<protocol::SteppedKind>(kind) ||
        protocol::parameter_value_kind_accepts_value(kind, registration.normalized_current)) {
      continue;
    }
    // The fields are a copy, and the descriptor is replaced only once they validate. The native
    // default, native current and normalized current are changed directly in the registration.
    auto fields = registration.descriptor.fields();
    auto adjustment = hosted_stepped_values_conform(fields, registration.native_minimum, registration.native_maximum,
                                                    registration.native_default, registration.native_current,
                                                    registration.normalized_current);
    if (!adjustment) continue;
    // The fields came from a valid descriptor and only its kind or its default moved to a point
    // that the new kind accepts, so validating again cannot fail; if it did, the scalar check
    // below still reports the parameter.
    if (auto conformed = protocol::parameter_descriptor_validate(std::move(fields))) {
      registration.descriptor = std::move(*conformed);
      // The adjustment arrives with index 0, because the conforming step sees one parameter
      // without its position.
      adjustment->index = index;
      adjustments.push_back(*adjustment);
    }
  }
  // This runs after the adjustments, since a value that has just been snapped would have failed as
  // not legal before. Values that could not be conformed are still caught here.
  if (auto valid = hosted_parameter_registrations_validate(kRegistrationSchemaVersion, instance_id, registrations);
      !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return ManifestBuilder::make_set(instance_id, std::move(registrations), std::move(adjustments));
}

// ---- Manifests --------------------------------------------------------------------------------

std::string ManifestBuildError::text() const {
  switch (kind) {
    case Kind::wrong_topology: return "hosted bridge manifest has the wrong or empty instance topology";
    case Kind::text_native_id: return "CLAP hosted parameter registration requires numeric native IDs";
  }
  return {};
}

// Takes the set by value and empties it on success. The manifest ends up with two lists in
// different orders: bindings by native id, descriptors in registration order. For native ids 30,
// 10, 20 the bindings run 10, 20, 30 while the descriptors stay 30, 10, 20, so the two must not be
// matched by position.
base::Result<HostedBridgeManifest, ManifestBuildError> ManifestBuilder::build(const HostedTopology& topology,
                                                                             std::string source_name,
                                                                             std::string plugin_name,
                                                                             std::string instance_name,
                                                                             HostedParameterRegistrationSet set) {
  // The set has to be for the instance in the topology and hold at least one parameter; both
  // failures share one error kind.
  if (set.instance_id() != topology.instance_id || set.registrations().empty()) {
    return std::unexpected(ManifestBuildError{ManifestBuildError::Kind::wrong_topology});
  }
  HostedBridgeManifest manifest(topology);
  manifest.bindings_.reserve(set.registrations().size());
  // This pass only reads the descriptors. It must finish before the loop below moves them out of
  // the set.
  for (const auto& registration : set.registrations()) {
    const auto* native_id = std::get_if<std::uint32_t>(&registration.descriptor.fields().native_id);
    // One text identifier fails the whole build, and the partly filled manifest is dropped on
    // return.
    if (native_id == nullptr) return std::unexpected(ManifestBuildError{ManifestBuildError::Kind::text_native_id});
    manifest.bindings_.push_back(HostedParameterBinding{topology.instance_id, registration.descriptor.parameter_id(),
                                                        registration.native_minimum, registration.native_maximum,
                                                        registration.normalized_current, *native_id,
                                                        registration.descriptor.flags().writable});
  }
  std::stable_sort(manifest.bindings_.begin(), manifest.bindings_.end(),
                   [](const auto& left, const auto& right) { return left.native_id < right.native_id; });
  manifest.descriptors_.reserve(set.registrations_.size());
  for (auto& registration : set.registrations_) {
    // The current value is stored beside its descriptor, as it was after any snapping.
    manifest.descriptors_.push_back({std::move(registration.descriptor), registration.normalized_current});
  }
  manifest.source_name_ = std::move(source_name);
  manifest.plugin_name_ = std::move(plugin_name);
  manifest.instance_name_ = std::move(instance_name);
  manifest.adjustments_ = std::move(set.adjustments_);
  return manifest;
}

base::Result<HostedBridgeManifest, ManifestBuildError> hosted_manifest_build(const HostedTopology& topology,
                                                                            std::string source_name,
                                                                            std::string plugin_name,
                                                                            std::string instance_name,
                                                                            HostedParameterRegistrationSet registrations) {
  return ManifestBuilder::build(topology, std::move(source_name), std::move(plugin_name), std::move(instance_name),
                                std::move(registrations));
}

// ---- Registration from a snapshot -------------------------------------------------------------

std::string SnapshotCheckError::text() const {
  switch (kind) {
    case Kind::count_mismatch: return "hosted parameter snapshot does not match its manifest";
    case Kind::missing_address: return "hosted parameter snapshot is missing a manifest address";
    case Kind::registration: return detail;
  }
  return {};
}

// Pairs each descriptor of the manifest with its value in the snapshot and assembles the
// registration from the pairs. The entries follow the manifest's order, whatever the order of the
// snapshot.
base::Result<plugin_bridge::PluginBridgeRegistration, SnapshotCheckError> hosted_parameter_snapshot_check(
    const HostedBridgeManifest& manifest, const Identity& session_id, std::span<const HostedParameterChange> snapshot) {
  using Kind = SnapshotCheckError::Kind;
  const auto& descriptors = manifest.descriptors();
  // Equal counts let the loop below look in one direction only: when the manifest's addresses are
  // distinct and each is found, the snapshot has no room for extra or repeated entries.
  if (snapshot.size() != descriptors.size()) return std::unexpected(SnapshotCheckError{Kind::count_mismatch, {}});
  // Entries sorted by address, stably, so that the first of equal addresses is the first in the
  // snapshot: pairing is n log n instead of a linear search per descriptor.
  std::vector<std::size_t> order(snapshot.size());
  // Positions are sorted instead of the entries, because the snapshot is a read-only view. For
  // addresses C, A, B the order becomes 1, 2, 0.
  for (std::size_t index = 0; index < order.size(); ++index) order[index] = index;
  const auto address_of = [&](std::size_t index) {
    return protocol::ParameterAddress{snapshot[index].instance_id, snapshot[index].parameter_id};
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t left, std::size_t right) { return address_of(left) < address_of(right); });

  std::vector<plugin_bridge::RegistrationEntry> entries;
  entries.reserve(descriptors.size());
  // The value stored in the manifest is not used here; the entry takes the one from the snapshot,
  // which may have changed since the manifest was built.
  for (const auto& [descriptor, stored_value] : descriptors) {
    const protocol::ParameterAddress wanted = descriptor.address();
    // Finds the first position whose address is not less than the wanted one. With the order 1, 2,
    // 0 from addresses C, A, B, a search for B stops at the second place, which holds 2, and so
    // reads snapshot[2].
    const auto found = std::lower_bound(order.begin(), order.end(), wanted,
                                        [&](std::size_t index, const protocol::ParameterAddress& address) {
                                          return address_of(index) < address;
                                        });
    // The search can also stop at a larger address when the wanted one is absent, so equality is
    // tested too. The end test has to come first, since the end cannot be dereferenced.
    if (found == order.end() || !(address_of(*found) == wanted)) {
      return std::unexpected(SnapshotCheckError{Kind::missing_address, {}});
    }
    entries.emplace_back(descriptor, snapshot[*found].value);
  }
  const auto& topology = manifest.topology();
  auto registration = plugin_bridge::assemble_plugin_registration(
      plugin_bridge::RegistrationTopology{session_id, topology.source_id, manifest.source_name(), topology.plugin_id,
                                          manifest.plugin_name(), topology.instance_id, manifest.instance_name()},
      std::move(entries));
  // A failure in assembly is kept as its text only, which SnapshotCheckError::text() returns
  // unchanged.
  if (!registration) return std::unexpected(SnapshotCheckError{Kind::registration, registration.error().text()});
  return std::move(*registration);
}

}  // namespace brindlex::plugin_host::hosted_bridge
