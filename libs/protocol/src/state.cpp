/*
 * Builds, checks, merges and encodes state in three forms: a snapshot, a delta of one revision
 * step and a batch covering one or more. The factory functions hold the rules on version, address
 * order and revisions, and return a finished value or a StateSyncError. Coalescing folds
 * consecutive deltas into one entry per address and ends in the batch factory, so merged batches
 * meet the same rules. Snapshot decoding gathers raw fields, checks each entry and ends in the
 * snapshot factory.
 */
#include "brindlex/base/error.hpp"
#include "brindlex/protocol/state.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "wire.hpp"

namespace brindlex::protocol {
namespace {

using Kind = StateSyncError::Kind;

// What the three numbers mean depends on kind: expected and received base for
// non_contiguous_batch, count and maximum for too_many_parameters. text() and debug_text() read
// them by position, so swapped arguments give a wrong message without a compile error.
StateSyncError sync_error(Kind kind, std::uint64_t first = 0, std::uint64_t second = 0, std::uint64_t third = 0) {
  StateSyncError error{};
  error.kind = kind;
  error.first = first;
  error.second = second;
  error.third = third;
  return error;
}

StateSyncError at(Kind kind, const ParameterAddress& address, std::uint64_t first = 0, std::uint64_t second = 0,
                  std::uint64_t third = 0) {
  StateSyncError error = sync_error(kind, first, second, third);
  error.address = address;
  return error;
}

// State sync has a higher floor than negotiated_transport_new, which also takes 1.0. Here 1.0 and
// 1.1 are refused, as is any major version other than 1.
base::Result<void, StateSyncError> check_version(ProtocolVersion version) {
  if (version.major != 1 || version.minor < 2 || version.minor > kNewestProtocolVersion.minor) {
    StateSyncError error = sync_error(Kind::unsupported_version);
    error.version = version;
    return std::unexpected(error);
  }
  return {};
}

// A strict less-than between neighbours proves in one pass that the list is sorted and holds no
// address twice, as an address is not less than itself. Lists of zero or one entry pass, so
// callers that need an entry test for that first.
template <class Entry>
base::Result<void, StateSyncError> check_entries(const std::vector<Entry>& entries) {
  if (entries.size() > kMaxStateEntries) {
    return std::unexpected(sync_error(Kind::too_many_parameters, entries.size(), kMaxStateEntries));
  }
  for (std::size_t index = 1; index < entries.size(); ++index) {
    if (!(entries[index - 1].address() < entries[index].address())) {
      return std::unexpected(at(Kind::duplicate_or_out_of_order_address, entries[index].address()));
    }
  }
  return {};
}

std::string range_text(std::uint64_t base, std::uint64_t state) {
  return std::to_string(base) + "..=" + std::to_string(state);
}

// Snapshot, delta and batch entries share fields 1 to 5; batches add field 6.
template <class Sink>
void write_entry(Sink& sink, const Identity& instance, const Identity& parameter, double value, std::uint64_t fourth,
                 std::uint64_t fifth) {
  // The last two numbers change meaning with the caller: parameter and state revision for a
  // snapshot, previous and new parameter revision for a delta or batch. Both have the same type,
  // so the compiler cannot catch a swapped pair.
  sink.bytes(1, wire::bytes_of(instance));
  sink.bytes(2, wire::bytes_of(parameter));
  sink.float64(3, value);
  sink.uint64(4, fourth);
  sink.uint64(5, fifth);
}

template <class Sink>
void write_snapshot_entry(Sink& sink, const SnapshotParameter& entry) {
  // Each entry becomes one nested message under field 4.
  // protocol_encoded_snapshot_entry_record_size runs this same function, which keeps its count in
  // step with the full snapshot.
  sink.message(4, [&](auto& inner) {
    write_entry(inner, entry.instance_id, entry.parameter_id, entry.normalized_value, entry.parameter_revision,
                entry.state_revision);
  });
}

template <class Sink>
void write_snapshot(Sink& sink, const StateSnapshot& snapshot) {
  wire::write_version(sink, 1, snapshot.protocol_version());
  sink.bytes(2, wire::bytes_of(snapshot.session_id()));
  sink.uint64(3, snapshot.state_revision());
  for (const auto& entry : snapshot.parameters()) write_snapshot_entry(sink, entry);
}

template <class Sink>
void write_delta(Sink& sink, const StateDelta& delta) {
  wire::write_version(sink, 1, delta.protocol_version());
  sink.bytes(2, wire::bytes_of(delta.session_id()));
  sink.uint64(3, delta.base_revision());
  sink.uint64(4, delta.state_revision());
  for (const auto& change : delta.changes()) {
    sink.message(5, [&](auto& inner) {
      write_entry(inner, change.instance_id, change.parameter_id, change.normalized_value,
                  change.previous_parameter_revision, change.parameter_revision);
    });
  }
}

template <class Sink>
void write_batch(Sink& sink, const StateDeltaBatch& batch) {
  wire::write_version(sink, 1, batch.protocol_version());
  sink.bytes(2, wire::bytes_of(batch.session_id()));
  sink.uint64(3, batch.base_revision());
  sink.uint64(4, batch.state_revision());
  for (const auto& change : batch.changes()) {
    sink.message(5, [&](auto& inner) {
      write_entry(inner, change.instance_id, change.parameter_id, change.normalized_value,
                  change.previous_parameter_revision, change.parameter_revision);
      // Names the revision inside the range that last touched this parameter; a plain delta has
      // just one revision, so its changes need no such field.
      inner.uint64(6, change.change_revision);
    });
  }
}

// Raw entry before any check. The spans view the identity bytes without owning them, and a field
// absent from the payload keeps its default of an empty span or zero.
struct SnapshotEntryMessage {
  std::span<const std::uint8_t> instance_id;
  std::span<const std::uint8_t> parameter_id;
  double normalized_value = 0.0;
  std::uint64_t parameter_revision = 0;
  std::uint64_t state_revision = 0;
};

// The numbers must mirror write_entry, with 4 and 5 in their snapshot meaning. Unknown numbers
// return success, so an extra field does not fail the decode.
proto3::Status read_snapshot_entry(SnapshotEntryMessage& out, proto3::Field& field) {
  switch (field.number()) {
    case 1: return field.read(out.instance_id);
    case 2: return field.read(out.parameter_id);
    case 3: return field.read(out.normalized_value);
    case 4: return field.read(out.parameter_revision);
    case 5: return field.read(out.state_revision);
    default: return {};
  }
}

// The factor 31 makes order count: with a plain sum, an address and its mirror with the two
// identities swapped would hash alike. Overflow just wraps, and a collision costs only time
// because the map also compares full addresses.
struct AddressHash {
  std::size_t operator()(const ParameterAddress& address) const noexcept {
    const std::hash<Identity> hash;
    return hash(address.instance_id) * 31 + hash(address.parameter_id);
  }
};

}  // namespace

std::string StateSyncError::text() const {
  const std::string where = address ? address->text() : std::string();
  switch (kind) {
    case Kind::unsupported_version: return "state sync requires supported protocol 1.2 or newer, not " + version.text();
    case Kind::protocol_version_mismatch: return "state deltas use different protocol versions";
    case Kind::session_mismatch: return "state deltas use different sessions";
    case Kind::too_many_parameters:
      return "state sync contains " + std::to_string(first) + " parameter entries; maximum is " + std::to_string(second);
    case Kind::duplicate_or_out_of_order_address:
      return "state sync address " + where + " is duplicated or out of canonical order";
    case Kind::initial_revision_mismatch: return "parameter " + where + " must have both revisions zero or both non-zero";
    case Kind::parameter_revision_ahead_of_state: return "parameter revision is ahead of store revision at " + where;
    case Kind::parameter_state_ahead_of_snapshot:
      return "parameter " + where + " changed at revision " + std::to_string(first) + ", ahead of snapshot " +
             std::to_string(second);
    // first is the base and second the state revision, though the sentence names the state first:
    // 5 and 7 read as delta revision 7 not immediately following base 5.
    case Kind::non_contiguous_delta:
      return "delta revision " + std::to_string(second) + " does not immediately follow base " + std::to_string(first);
    case Kind::empty_delta: return "state delta cannot be empty";
    case Kind::parameter_revision_not_contiguous: return "parameter revision does not advance exactly once at " + where;
    case Kind::parameter_revision_not_increasing:
      return "coalesced parameter revision does not increase within the covered range at " + where;
    case Kind::invalid_batch_range:
      return "coalesced range " + range_text(first, second) + " is empty, reversed, or exceeds the batch bound";
    case Kind::batch_change_outside_range:
      return "parameter " + where + " changed at " + std::to_string(first) + ", outside covered range " +
             range_text(second, third);
    case Kind::non_contiguous_batch:
      return "delta batch expected base " + std::to_string(first) + ", received " + std::to_string(second);
    case Kind::too_many_batch_deltas:
      return "delta batch contains " + std::to_string(first) + " deltas; maximum is " + std::to_string(second);
  }
  return {};
}

std::string StateSyncError::debug_text() const {
  const std::string where = address ? address->text() : std::string();
  const auto a = std::to_string(first);
  const auto b = std::to_string(second);
  switch (kind) {
    case Kind::unsupported_version: return "UnsupportedVersion { version: " + version.text() + " }";
    case Kind::protocol_version_mismatch: return "ProtocolVersionMismatch";
    case Kind::session_mismatch: return "SessionMismatch";
    case Kind::too_many_parameters: return "TooManyParameters { actual: " + a + ", maximum: " + b + " }";
    case Kind::duplicate_or_out_of_order_address: return "DuplicateOrOutOfOrderAddress { address: " + where + " }";
    case Kind::initial_revision_mismatch: return "InitialRevisionMismatch { address: " + where + " }";
    case Kind::parameter_revision_ahead_of_state: return "ParameterRevisionAheadOfState { address: " + where + " }";
    case Kind::parameter_state_ahead_of_snapshot:
      return "ParameterStateAheadOfSnapshot { address: " + where + ", parameter_state_revision: " + a +
             ", snapshot_revision: " + b + " }";
    case Kind::non_contiguous_delta: return "NonContiguousDelta { base_revision: " + a + ", state_revision: " + b + " }";
    case Kind::empty_delta: return "EmptyDelta";
    case Kind::parameter_revision_not_contiguous: return "ParameterRevisionNotContiguous { address: " + where + " }";
    case Kind::parameter_revision_not_increasing: return "ParameterRevisionNotIncreasing { address: " + where + " }";
    case Kind::invalid_batch_range: return "InvalidBatchRange { base_revision: " + a + ", state_revision: " + b + " }";
    case Kind::batch_change_outside_range:
      return "BatchChangeOutsideRange { address: " + where + ", change_revision: " + a + ", base_revision: " + b +
             ", state_revision: " + std::to_string(third) + " }";
    case Kind::non_contiguous_batch:
      return "NonContiguousBatch { expected_base_revision: " + a + ", received_base_revision: " + b + " }";
    case Kind::too_many_batch_deltas: return "TooManyBatchDeltas { actual: " + a + ", maximum: " + b + " }";
  }
  return {};
}

// An empty list is accepted here, unlike in the delta and batch factories. The first failed check
// decides the error, and no snapshot is built until they have all passed.
base::Result<StateSnapshot, StateSyncError> state_snapshot_new(ProtocolVersion version, const Identity& session_id,
                                                                std::uint64_t state_revision,
                                                                std::vector<SnapshotParameter> parameters) {
  if (auto checked = check_version(version); !checked) return std::unexpected(checked.error());
  if (auto checked = check_entries(parameters); !checked) return std::unexpected(checked.error());
  for (const auto& entry : parameters) {
    // No entry may have changed later than the snapshot itself. With the snapshot at 7, an entry
    // at 7 passes and one at 8 is refused.
    if (entry.state_revision > state_revision) {
      return std::unexpected(
          at(Kind::parameter_state_ahead_of_snapshot, entry.address(), entry.state_revision, state_revision));
    }
  }
  return StateSnapshot(version, session_id, state_revision, std::move(parameters));
}

base::Result<StateDelta, StateSyncError> state_delta_new(ProtocolVersion version, const Identity& session_id,
                                                          std::uint64_t base_revision, std::uint64_t state_revision,
                                                          std::vector<DeltaParameter> changes) {
  if (auto checked = check_version(version); !checked) return std::unexpected(checked.error());
  // The maximum is tested first because base_revision + 1 would wrap to 0 there, and a state
  // revision of 0 would then look like the next step. Otherwise only an exact step passes: base 5
  // needs state 6, while 5 or 7 is refused.
  if (base_revision == std::numeric_limits<std::uint64_t>::max() || state_revision != base_revision + 1) {
    return std::unexpected(sync_error(Kind::non_contiguous_delta, base_revision, state_revision));
  }
  if (changes.empty()) return std::unexpected(sync_error(Kind::empty_delta));
  if (auto checked = check_entries(changes); !checked) return std::unexpected(checked.error());
  // state_revision is not handed on, since the check above has fixed it at base_revision + 1.
  return StateDelta(version, session_id, base_revision, std::move(changes));
}

base::Result<StateDeltaBatch, StateSyncError> state_delta_batch_new(ProtocolVersion version,
                                                                     const Identity& session_id,
                                                                     std::uint64_t base_revision,
                                                                     std::uint64_t state_revision,
                                                                     std::vector<BatchParameter> changes) {
  if (auto checked = check_version(version); !checked) return std::unexpected(checked.error());
  // The subtraction runs only once state_revision is known to be the larger, so it cannot wrap.
  // Base 10 is refused with state 10 as empty and with state 9 as reversed.
  if (state_revision <= base_revision || state_revision - base_revision > kMaxBatchDeltas) {
    return std::unexpected(sync_error(Kind::invalid_batch_range, base_revision, state_revision));
  }
  if (changes.empty()) return std::unexpected(sync_error(Kind::empty_delta));
  if (auto checked = check_entries(changes); !checked) return std::unexpected(checked.error());
  const std::uint64_t span = state_revision - base_revision;
  for (const auto& change : changes) {
    // A parameter may not gain more revisions than the batch covers. With base 10 and state 13 the
    // span is 3, so going from 4 to 7 passes, while 4 to 8 and 4 to 4 are refused. The first
    // comparison also keeps the subtraction from wrapping.
    if (change.parameter_revision <= change.previous_parameter_revision ||
        change.parameter_revision - change.previous_parameter_revision > span) {
      return std::unexpected(at(Kind::parameter_revision_not_increasing, change.address()));
    }
    // The range leaves out the base and includes the end: for base 10 and state 13, valid change
    // revisions are 11, 12 and 13.
    if (change.change_revision <= base_revision || change.change_revision > state_revision) {
      return std::unexpected(
          at(Kind::batch_change_outside_range, change.address(), change.change_revision, base_revision, state_revision));
    }
  }
  return StateDeltaBatch(version, session_id, base_revision, state_revision, std::move(changes));
}

// The first change to an address sets its previous revision; later ones overwrite the value, the
// new revision and the change revision. Say delta 10 to 11 takes a parameter from 4 to 5 and delta
// 11 to 12 takes it from 5 to 6: the batch covers 10 to 12 with one entry going from 4 to 6,
// change revision 12.
base::Result<StateDeltaBatch, StateSyncError> state_delta_coalesce(std::span<const StateDelta> deltas) {
  if (deltas.empty()) return std::unexpected(sync_error(Kind::empty_delta));
  if (deltas.size() > kMaxBatchDeltas) {
    return std::unexpected(sync_error(Kind::too_many_batch_deltas, deltas.size(), kMaxBatchDeltas));
  }
  const StateDelta& first = deltas.front();
  std::vector<BatchParameter> gathered;
  // Maps an address to its position in gathered. A position stays valid when push_back reallocates
  // the vector, which a pointer would not.
  std::unordered_map<ParameterAddress, std::size_t, AddressHash> index_of;
  // Starting from the first delta's own base lets that delta pass the test below; each later one
  // must begin where the one before it ended. After 10 to 11, a delta with base 12 fails with
  // expected 11, received 12.
  std::uint64_t expected_base = first.base_revision();
  for (const auto& delta : deltas) {
    if (delta.protocol_version() != first.protocol_version()) {
      return std::unexpected(sync_error(Kind::protocol_version_mismatch));
    }
    if (delta.session_id() != first.session_id()) return std::unexpected(sync_error(Kind::session_mismatch));
    if (delta.base_revision() != expected_base) {
      return std::unexpected(sync_error(Kind::non_contiguous_batch, expected_base, delta.base_revision()));
    }
    for (const auto& change : delta.changes()) {
      // The size is taken before push_back, so it equals the position the new element is about to
      // get. For a known address nothing is stored and found leads to the earlier entry.
      const auto [found, inserted] = index_of.try_emplace(change.address(), gathered.size());
      if (inserted) {
        gathered.push_back({change.instance_id, change.parameter_id, change.normalized_value,
                            change.previous_parameter_revision, change.parameter_revision, delta.state_revision()});
        continue;
      }
      BatchParameter& entry = gathered[found->second];
      // The parameter's own revisions must link up too: once an entry has reached 5, the next
      // change has to name 5 as its previous revision.
      if (entry.parameter_revision != change.previous_parameter_revision) {
        return std::unexpected(at(Kind::parameter_revision_not_contiguous, change.address()));
      }
      entry.normalized_value = change.normalized_value;
      entry.parameter_revision = change.parameter_revision;
      entry.change_revision = delta.state_revision();
    }
    expected_base = delta.state_revision();
  }
  // gathered is in order of first appearance, while state_delta_batch_new demands strictly rising
  // addresses. The sort has to wait until the loop is done because it invalidates the positions
  // held in index_of.
  std::sort(gathered.begin(), gathered.end(),
            [](const BatchParameter& left, const BatchParameter& right) { return left.address() < right.address(); });
  return state_delta_batch_new(first.protocol_version(), first.session_id(), first.base_revision(),
                               deltas.back().state_revision(), std::move(gathered));
}

// Each encode function and its size counterpart pass the same writer to proto3, so a field added
// to a write template changes both together. Adding one outside the templates would make the two
// disagree.
std::vector<std::uint8_t> protocol_encode_state_snapshot(const StateSnapshot& snapshot) {
  return proto3::encode([&](auto& sink) { write_snapshot(sink, snapshot); });
}
std::vector<std::uint8_t> protocol_encode_state_delta(const StateDelta& delta) {
  return proto3::encode([&](auto& sink) { write_delta(sink, delta); });
}
std::vector<std::uint8_t> protocol_encode_update_batch(const StateDeltaBatch& batch) {
  return proto3::encode([&](auto& sink) { write_batch(sink, batch); });
}
std::size_t protocol_encoded_state_snapshot_size(const StateSnapshot& snapshot) {
  return proto3::encoded_size([&](auto& sink) { write_snapshot(sink, snapshot); });
}
std::size_t protocol_encoded_state_delta_size(const StateDelta& delta) {
  return proto3::encoded_size([&](auto& sink) { write_delta(sink, delta); });
}
std::size_t protocol_encoded_update_batch_size(const StateDeltaBatch& batch) {
  return proto3::encoded_size([&](auto& sink) { write_batch(sink, batch); });
}

// wire::read only gathers raw values, so conversion and checks can wait until the whole payload is
// read and do not depend on field order. The first failure ends the decode without a partial
// snapshot.
base::Result<StateSnapshot, PayloadError> protocol_decode_state_snapshot(std::span<const std::uint8_t> payload) {
  std::optional<wire::Version> wire_version;
  std::span<const std::uint8_t> session;
  std::uint64_t state_revision = 0;
  std::vector<SnapshotEntryMessage> entries;
  auto decoded = wire::read(payload, kMaxStructuredPayloadBytes, [&](proto3::Field& field) -> proto3::Status {
    switch (field.number()) {
      case 1: return field.read_message(wire_version, wire::read_version);
      case 2: return field.read(session);
      case 3: return field.read(state_revision);
      case 4: return field.read_message(entries, read_snapshot_entry);
      default: return {};
    }
  });
  if (!decoded) return std::unexpected(decoded.error());
  if (!wire_version) return std::unexpected(PayloadError::of(PayloadError::Kind::missing_version));
  auto version = wire::to_version(*wire_version);
  if (!version) return std::unexpected(version.error());
  auto session_id = wire::to_identity(session, IdentityField::session_id);
  if (!session_id) return std::unexpected(session_id.error());

  // Only the message survives the change to PayloadError; the original kind, address and numbers
  // are folded into its text.
  const auto state_sync = [](const StateSyncError& error) {
    return std::unexpected(PayloadError::wrapping(PayloadError::Kind::invalid_state_sync, error.text()));
  };
  std::vector<SnapshotParameter> parameters;
  parameters.reserve(entries.size());
  for (const auto& entry : entries) {
    auto instance_id = wire::to_identity(entry.instance_id, IdentityField::instance_id);
    if (!instance_id) return std::unexpected(instance_id.error());
    auto parameter_id = wire::to_identity(entry.parameter_id, IdentityField::parameter_id);
    if (!parameter_id) return std::unexpected(parameter_id.error());
    if (!protocol_check_normalized_value(entry.normalized_value)) {
      return std::unexpected(PayloadError::of(PayloadError::Kind::invalid_normalized_value));
    }
    const ParameterAddress address{*instance_id, *parameter_id};
    // Both revisions must be zero or both non-zero: 0 with 0 and 2 with 9 pass, 0 with 9 and 2
    // with 0 are refused. Testing this before the next rule gives 2 with 0 the more exact error.
    if ((entry.parameter_revision == 0) != (entry.state_revision == 0)) {
      return state_sync(at(Kind::initial_revision_mismatch, address));
    }
    // Equal revisions pass. The upper bound against the snapshot's own revision, the address order
    // and the entry count are left to state_snapshot_new.
    if (entry.state_revision < entry.parameter_revision) {
      return state_sync(at(Kind::parameter_revision_ahead_of_state, address));
    }
    parameters.push_back(
        {*instance_id, *parameter_id, entry.normalized_value, entry.parameter_revision, entry.state_revision});
  }
  auto snapshot = state_snapshot_new(*version, *session_id, state_revision, std::move(parameters));
  if (!snapshot) return state_sync(snapshot.error());
  return std::move(*snapshot);
}

std::size_t protocol_encoded_snapshot_entry_record_size(const SnapshotParameter& entry) {
  return proto3::encoded_size([&](auto& sink) { write_snapshot_entry(sink, entry); });
}

}  // namespace brindlex::protocol
