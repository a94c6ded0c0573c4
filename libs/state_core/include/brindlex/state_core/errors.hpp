#pragma once
// The store's error values: registry refusals, identity conflicts and broken invariants.

#include <cstdint>
#include <optional>
#include <string>

#include "brindlex/base/uuid.hpp"
#include "brindlex/protocol/descriptor.hpp"
#include "brindlex/protocol/identity.hpp"
#include "brindlex/protocol/state.hpp"

namespace brindlex::state_core {

// A conflict or gap in the identity registry (sources, plugins, fingerprints, native bindings).
struct StateIdentityError {
  enum class Kind : std::uint8_t {
    unknown_source,
    unknown_plugin,
    plugin_fingerprint_conflict,
    fingerprint_plugin_conflict,
    instance_plugin_conflict,
    native_parameter_conflict,
    parameter_native_conflict,
  };
  Kind kind;
  // The source, plugin, fingerprint, instance or parameter the variant names.
  base::Uuid id{};
  // native_parameter_conflict and parameter_native_conflict: the plugin.
  base::Uuid plugin_id{};
  protocol::NativeParameterId native_id{};  // native_parameter_conflict

  [[nodiscard]] std::string text() const;
  friend bool operator==(const StateIdentityError&, const StateIdentityError&) = default;
};

struct StateRegistryError {
  enum class Kind : std::uint8_t {
    sync,
    identity,
    unknown_instance,
    instance_state_conflict,
    unknown_parameter,
    descriptor_conflict,
    missing_initial_value,
    action_parameter_value,
    no_scalar_state,
    invalid_value,
    conflicting_batch_updates,
    revision_mismatch,
    parameter_revision_exhausted,
    state_revision_exhausted,
    too_many_updates,
    retention_limit_out_of_range,
  };
  Kind kind;
  std::optional<protocol::StateSyncError> sync{};
  std::optional<StateIdentityError> identity{};
  base::Uuid instance_id{};                      // unknown_instance, instance_state_conflict
  std::optional<protocol::ParameterAddress> address{};  // the address variants
  // revision_mismatch: expected, actual; too_many_updates and retention_limit_out_of_range: the
  // count or limit, the maximum.
  std::uint64_t first = 0;
  std::uint64_t second = 0;

  [[nodiscard]] std::string text() const;
};

struct StateInvariantError {
  enum class Kind : std::uint8_t {
    identity,
    instance_count_mismatch,
    instance_without_state,
    instance_identity_mismatch,
    descriptor_key_mismatch,
    identity_mapping_mismatch,
    missing_stored_value,
    stored_value_invalid,
    revision_ahead_of_store,
    initial_revisions_disagree,
    retention_bound_invalid,
    retained_deltas_not_suffix,
  };
  Kind kind;
  std::optional<StateIdentityError> identity{};
  base::Uuid instance_id{};  // instance_without_state, instance_identity_mismatch
  std::optional<protocol::ParameterAddress> address{};
  std::uint64_t identity_count = 0;  // instance_count_mismatch
  std::uint64_t state_count = 0;

  [[nodiscard]] std::string text() const;
};

// Why the window cannot serve a requested revision; callers answer with a snapshot instead.
struct DeltaWindowError {
  enum class Kind : std::uint8_t { ahead_of_state, not_retained };
  Kind kind;
  std::uint64_t requested_revision = 0;
  // ahead_of_state: the current state revision; not_retained: the oldest retained base, or the
  // current state revision when nothing is retained.
  std::uint64_t reference_revision = 0;

  friend bool operator==(const DeltaWindowError&, const DeltaWindowError&) = default;
};

// Conditions that the store's own operations guarantee; meeting one means memory or logic is
// broken, so the process stops with the condition's text rather than serve a corrupted state.
[[noreturn]] void state_core_internal_fault(const char* condition);

}  // namespace brindlex::state_core
