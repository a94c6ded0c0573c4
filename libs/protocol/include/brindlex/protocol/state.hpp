/*
 * Carries parameter state in three forms: a snapshot holds the full state at one revision, a delta
 * moves it one revision forward, and a batch moves it across a range. Deltas can be folded into a
 * batch by state_delta_coalesce, which keeps the net effect per parameter and drops the steps
 * between. Each form has a checking factory that reports a StateSyncError, a private constructor
 * and an encoder that accepts only the built object. Session id and protocol version travel with
 * each form, so data from different sessions can be told apart.
 */
#pragma once
// State snapshots, one-revision deltas and coalesced delta batches, with their payloads.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/protocol/identity.hpp"
#include "brindlex/protocol/payload_error.hpp"
#include "brindlex/protocol/version.hpp"

namespace brindlex::protocol {

inline constexpr std::size_t kMaxStateEntries = 65536;
// Limits the state revisions covered, not the parameter changes: base 100 to state 356 spans 256
// revisions and is the widest allowed, while 357 is refused.
inline constexpr std::size_t kMaxBatchDeltas = 256;

// Two counters run side by side: parameter_revision belongs to this parameter, state_revision to
// the session as a whole. An entry with state revision 12 in a snapshot at 10 is refused as
// parameter_state_ahead_of_snapshot, with first 12 and second 10.
struct SnapshotParameter {
  Identity instance_id;
  Identity parameter_id;
  double normalized_value = 0.0;
  std::uint64_t parameter_revision = 0;
  std::uint64_t state_revision = 0;  // when this parameter last changed

  [[nodiscard]] ParameterAddress address() const { return {instance_id, parameter_id}; }
  friend bool operator==(const SnapshotParameter&, const SnapshotParameter&) = default;
};

// No change revision is stored here, because a delta covers one step and its own state revision
// dates all its changes.
struct DeltaParameter {
  Identity instance_id;
  Identity parameter_id;
  double normalized_value = 0.0;
  std::uint64_t previous_parameter_revision = 0;
  std::uint64_t parameter_revision = 0;

  [[nodiscard]] ParameterAddress address() const { return {instance_id, parameter_id}; }
  friend bool operator==(const DeltaParameter&, const DeltaParameter&) = default;
};

// Example: changes from parameter revision 3 to 4 at state revision 11, then 4 to 5 at 13, fold
// into one entry with previous revision 3, revision 5, change revision 13 and the value set at 13.
// The value set at 11 is not kept.
struct BatchParameter {
  Identity instance_id;
  Identity parameter_id;
  double normalized_value = 0.0;
  std::uint64_t previous_parameter_revision = 0;  // before the first change in the range
  std::uint64_t parameter_revision = 0;           // after the last change in the range
  std::uint64_t change_revision = 0;              // state revision of the last change

  [[nodiscard]] ParameterAddress address() const { return {instance_id, parameter_id}; }
  friend bool operator==(const BatchParameter&, const BatchParameter&) = default;
};

struct StateSyncError {
  enum class Kind : std::uint8_t {
    unsupported_version,
    protocol_version_mismatch,
    session_mismatch,
    too_many_parameters,
    // One kind serves both faults, since addresses must strictly increase: a repeated address
    // breaks the order just as a step back does.
    duplicate_or_out_of_order_address,
    initial_revision_mismatch,
    parameter_revision_ahead_of_state,
    parameter_state_ahead_of_snapshot,
    non_contiguous_delta,
    empty_delta,
    parameter_revision_not_contiguous,
    parameter_revision_not_increasing,
    invalid_batch_range,
    batch_change_outside_range,
    non_contiguous_batch,
    too_many_batch_deltas,
  };
  Kind kind;
  ProtocolVersion version;                  // unsupported_version
  std::optional<ParameterAddress> address;  // the address variants
  // too_many_*: actual, maximum; parameter_state_ahead_of_snapshot: parameter state revision,
  // snapshot revision; non_contiguous_delta and invalid_batch_range: base, state;
  // batch_change_outside_range: change revision, base, state (in `third`);
  // non_contiguous_batch: expected, received.
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  // Example: a change at revision 15 in a batch from 10 to 14 gives first 15, second 10 and third
  // 14.
  std::uint64_t third = 0;

  [[nodiscard]] std::string text() const;
  // The variant's name with its fields by name.
  [[nodiscard]] std::string debug_text() const;
};
inline std::string protocol_display_state_sync_error(const StateSyncError& error) { return error.text(); }

// New snapshots come from state_snapshot_new and the accessors are const, so the entry order and
// revision limits checked there still hold for later readers. To alter an entry, build a new
// snapshot from a changed copy of the list.
class StateSnapshot {
 public:
  [[nodiscard]] ProtocolVersion protocol_version() const { return version_; }
  [[nodiscard]] const Identity& session_id() const { return session_id_; }
  [[nodiscard]] std::uint64_t state_revision() const { return state_revision_; }
  [[nodiscard]] const std::vector<SnapshotParameter>& parameters() const { return parameters_; }
  friend bool operator==(const StateSnapshot&, const StateSnapshot&) = default;

 private:
  friend base::Result<StateSnapshot, StateSyncError> state_snapshot_new(ProtocolVersion, const Identity&,
                                                                         std::uint64_t, std::vector<SnapshotParameter>);
  StateSnapshot(ProtocolVersion version, const Identity& session, std::uint64_t revision,
                std::vector<SnapshotParameter> parameters)
      : version_(version), session_id_(session), state_revision_(revision), parameters_(std::move(parameters)) {}
  ProtocolVersion version_;
  Identity session_id_;
  std::uint64_t state_revision_;
  std::vector<SnapshotParameter> parameters_;
};

class StateDelta {
 public:
  [[nodiscard]] ProtocolVersion protocol_version() const { return version_; }
  [[nodiscard]] const Identity& session_id() const { return session_id_; }
  [[nodiscard]] std::uint64_t base_revision() const { return base_revision_; }
  // Derived rather than stored, so a delta cannot contradict itself: base 41 yields 42. The
  // factory still takes a state revision, so that a pair which is not one step apart can be
  // refused as non_contiguous_delta.
  [[nodiscard]] std::uint64_t state_revision() const { return base_revision_ + 1; }
  [[nodiscard]] const std::vector<DeltaParameter>& changes() const { return changes_; }
  friend bool operator==(const StateDelta&, const StateDelta&) = default;

 private:
  friend base::Result<StateDelta, StateSyncError> state_delta_new(ProtocolVersion, const Identity&, std::uint64_t,
                                                                   std::uint64_t, std::vector<DeltaParameter>);
  StateDelta(ProtocolVersion version, const Identity& session, std::uint64_t base, std::vector<DeltaParameter> changes)
      : version_(version), session_id_(session), base_revision_(base), changes_(std::move(changes)) {}
  ProtocolVersion version_;
  Identity session_id_;
  std::uint64_t base_revision_;
  std::vector<DeltaParameter> changes_;
};

// state_delta_coalesce is not a friend, so its result also has to come through
// state_delta_batch_new and obeys the same limits. Unlike StateDelta, this class stores the end of
// its range, because that may lie up to 256 revisions after the base.
class StateDeltaBatch {
 public:
  [[nodiscard]] ProtocolVersion protocol_version() const { return version_; }
  [[nodiscard]] const Identity& session_id() const { return session_id_; }
  [[nodiscard]] std::uint64_t base_revision() const { return base_revision_; }
  [[nodiscard]] std::uint64_t state_revision() const { return state_revision_; }
  [[nodiscard]] const std::vector<BatchParameter>& changes() const { return changes_; }
  friend bool operator==(const StateDeltaBatch&, const StateDeltaBatch&) = default;

 private:
  friend base::Result<StateDeltaBatch, StateSyncError> state_delta_batch_new(ProtocolVersion, const Identity&,
                                                                              std::uint64_t, std::uint64_t,
                                                                              std::vector<BatchParameter>);
  StateDeltaBatch(ProtocolVersion version, const Identity& session, std::uint64_t base, std::uint64_t state,
                  std::vector<BatchParameter> changes)
      : version_(version), session_id_(session), base_revision_(base), state_revision_(state),
        changes_(std::move(changes)) {}
  ProtocolVersion version_;
  Identity session_id_;
  std::uint64_t base_revision_;
  std::uint64_t state_revision_;
  std::vector<BatchParameter> changes_;
};

// Version 1.2 to 1.5, at most 65536 entries in canonical order, none changed after the snapshot.
base::Result<StateSnapshot, StateSyncError> state_snapshot_new(ProtocolVersion version, const Identity& session_id,
                                                                std::uint64_t state_revision,
                                                                std::vector<SnapshotParameter> parameters);
// One revision step with 1 to 65536 changes in canonical order.
base::Result<StateDelta, StateSyncError> state_delta_new(ProtocolVersion version, const Identity& session_id,
                                                          std::uint64_t base_revision, std::uint64_t state_revision,
                                                          std::vector<DeltaParameter> changes);
// A range of 1 to 256 revisions with 1 to 65536 changes in canonical order, each within the range.
base::Result<StateDeltaBatch, StateSyncError> state_delta_batch_new(ProtocolVersion version,
                                                                     const Identity& session_id,
                                                                     std::uint64_t base_revision,
                                                                     std::uint64_t state_revision,
                                                                     std::vector<BatchParameter> changes);
// Folds consecutive deltas of one session and version: one entry per parameter, with the first
// previous revision and the last value, revision and change revision.
base::Result<StateDeltaBatch, StateSyncError> state_delta_coalesce(std::span<const StateDelta> deltas);

std::vector<std::uint8_t> protocol_encode_state_snapshot(const StateSnapshot& snapshot);
std::vector<std::uint8_t> protocol_encode_state_delta(const StateDelta& delta);
std::vector<std::uint8_t> protocol_encode_update_batch(const StateDeltaBatch& batch);
// The three size functions mirror the three encoders above. A change to a payload's fields has to
// be made on both sides, or decisions based on the sizes go wrong.
std::size_t protocol_encoded_state_snapshot_size(const StateSnapshot& snapshot);
std::size_t protocol_encoded_state_delta_size(const StateDelta& delta);
std::size_t protocol_encoded_update_batch_size(const StateDeltaBatch& batch);
// The bytes one entry adds to a state.snapshot payload (its whole field record).
std::size_t protocol_encoded_snapshot_entry_record_size(const SnapshotParameter& entry);

// Malformed bytes and entries that break the snapshot rules both surface as PayloadError: a new
// StateSnapshot can come only from state_snapshot_new, whose StateSyncError does not fit this
// result type.
base::Result<StateSnapshot, PayloadError> protocol_decode_state_snapshot(std::span<const std::uint8_t> payload);

}  // namespace brindlex::protocol
