/*
 * Splits a plugin registration into encoded protocol messages whose payloads fit a byte bound.
 * Session setup, parameter manifest and state snapshot are handled in that order; one that fits
 * goes out whole, otherwise it becomes several messages of the same type that repeat the fixed
 * part and divide the list. pack chooses the cuts by adding up sizes, and its callbacks build,
 * encode and append each piece. The first error ends the work, and the chunks made so far are
 * dropped with it.
 */
#include "brindlex/base/error.hpp"
#include "brindlex/plugin_bridge/chunking.hpp"

namespace brindlex::plugin_bridge {
namespace {

using namespace protocol;

// Greedy packing of items into runs whose payload (base size plus the items' record sizes) stays
// within the bound. `record_size(i)` is item i's encoded record; `emit(first, count)` builds and
// appends one chunk. A lone item that does not fit reports its one-item size.
template <class RecordSize, class Emit>
base::Result<void, PluginBridgeError> pack(MessageType type, std::size_t items, std::uint64_t base,
                                            std::uint64_t bound, RecordSize&& record_size, Emit&& emit) {
  // first is the start of the open run and size is what that run would encode to. With base 10,
  // bound 30 and three records of 8, size goes 18, 26, then 34 would exceed the bound, so emit(0,
  // 2) runs and the third item opens a new run at size 18.
  std::size_t first = 0;
  std::uint64_t size = base;
  for (std::size_t index = 0; index < items; ++index) {
    const std::uint64_t record = record_size(index);
    // A run may fill the bound exactly.
    if (size + record <= bound) {
      size += record;
      continue;
    }
    // This is true only for item 0, because a later run is opened with its first item already
    // counted. Without the test, emit would be asked for a chunk of zero items.
    if (index == first) return std::unexpected(PluginBridgeError::too_large(type, base + record, bound));
    if (auto emitted = emit(first, index - first); !emitted) return emitted;
    first = index;
    // The item that did not fit the old run may not fit an empty one either. The earlier run has
    // been emitted by now, so a caller must discard its output on error.
    if (base + record > bound) return std::unexpected(PluginBridgeError::too_large(type, base + record, bound));
    size = base + record;
  }
  // The loop emits a run only when a later item overflows it, so the last run is still open here.
  if (first < items) return emit(first, items - first);
  return {};
}

// Every chunk is built by its full constructor; its encoding must come out at the size we summed.
base::Result<void, PluginBridgeError> append(std::vector<RegistrationChunk>& out, MessageType type,
                                              std::vector<std::uint8_t> payload, std::uint64_t bound) {
  // Measures the real encoded bytes, so a payload that outgrew the bound is refused even if the
  // summed record sizes said it would fit.
  if (payload.size() > bound) return std::unexpected(PluginBridgeError::too_large(type, payload.size(), bound));
  out.push_back({type, std::move(payload)});
  return {};
}

}  // namespace

// Makes a copy of the setup that differs only in its parameter assignments. The handle table is
// rebuilt and then validated again with the same three manifests, so a partial setup passes the
// same constructors as a whole one. Errors from either step are carried over as text in an
// invalid-contract error.
base::Result<SessionSetup, PluginBridgeError> session_table_with_parameters(
    const SessionSetup& setup, std::vector<ParameterHandleAssignment> parameters) {
  const auto& table = setup.table();
  auto rebuilt = session_handle_table_new(table.protocol_version(), table.session_id(), table.epoch(), table.sources(),
                                          table.instances(), std::move(parameters));
  if (!rebuilt) return std::unexpected(PluginBridgeError::invalid(rebuilt.error().text()));
  auto result = session_manifest_validate(std::move(*rebuilt), setup.source_manifest(), setup.plugin_manifest(),
                                          setup.instance_manifest());
  if (!result) return std::unexpected(PluginBridgeError::invalid(result.error().text()));
  return std::move(*result);
}

// The chunk order is part of the result: all setup chunks, then all manifest chunks, then all
// snapshot chunks, with list items in their original order inside each group.
base::Result<std::vector<RegistrationChunk>, PluginBridgeError> chunk_plugin_registration(
    const PluginBridgeRegistration& registration, std::uint64_t bound) {
  std::vector<RegistrationChunk> chunks;

  // session.setup
  const auto& setup = registration.session();
  const std::uint64_t whole_setup = protocol_encoded_session_setup_size(setup);
  // A zero bound is answered before any packing, so the error reports the size of the whole setup
  // and not that of a one-item chunk.
  if (bound == 0) return std::unexpected(PluginBridgeError::too_large(MessageType::SessionSetup, whole_setup, 0));
  if (whole_setup <= bound) {
    chunks.push_back({MessageType::SessionSetup, protocol_encode_session_setup(setup)});
  } else {
    const auto& assignments = setup.table().parameters();
    // A setup without assignments gives the fixed cost that each chunk pays again. The packing
    // relies on an encoded setup being this base plus the sum of its assignment records.
    auto empty = session_table_with_parameters(setup, {});
    if (!empty) return std::unexpected(empty.error());
    const std::uint64_t base = protocol_encoded_session_setup_size(*empty);
    auto packed = pack(
        MessageType::SessionSetup, assignments.size(), base, bound,
        [&](std::size_t index) { return protocol_encoded_parameter_assignment_record_size(assignments[index]); },
        [&](std::size_t first, std::size_t count) -> base::Result<void, PluginBridgeError> {
          // Only the assignments are sliced; sources, instances and manifests are repeated in full
          // in each setup chunk.
          auto chunk = session_table_with_parameters(
              setup, {assignments.begin() + static_cast<std::ptrdiff_t>(first),
                      assignments.begin() + static_cast<std::ptrdiff_t>(first + count)});
          if (!chunk) return std::unexpected(chunk.error());
          return append(chunks, MessageType::SessionSetup, protocol_encode_session_setup(*chunk), bound);
        });
    if (!packed) return std::unexpected(packed.error());
  }

  // parameter.manifest
  const auto& manifest = registration.manifest();
  if (protocol_encoded_parameter_manifest_size(manifest) <= bound) {
    chunks.push_back({MessageType::ParameterManifest, protocol_encode_parameter_manifest(manifest)});
  } else {
    const auto& descriptors = manifest.parameters();
    const std::uint64_t base = protocol_encoded_parameter_manifest_size(*parameter_manifest_new(manifest.protocol_version(), {}));
    auto packed = pack(
        MessageType::ParameterManifest, descriptors.size(), base, bound,
        [&](std::size_t index) { return protocol_encoded_descriptor_record_size(descriptors[index]); },
        [&](std::size_t first, std::size_t count) -> base::Result<void, PluginBridgeError> {
          auto chunk = parameter_manifest_new(
              manifest.protocol_version(), {descriptors.begin() + static_cast<std::ptrdiff_t>(first),
                                            descriptors.begin() + static_cast<std::ptrdiff_t>(first + count)});
          if (!chunk) return std::unexpected(PluginBridgeError::invalid(chunk.error().text()));
          return append(chunks, MessageType::ParameterManifest, protocol_encode_parameter_manifest(*chunk), bound);
        });
    if (!packed) return std::unexpected(packed.error());
  }

  // state.snapshot
  const auto& snapshot = registration.snapshot();
  if (protocol_encoded_state_snapshot_size(snapshot) <= bound) {
    chunks.push_back({MessageType::StateSnapshot, protocol_encode_state_snapshot(snapshot)});
  } else {
    const auto& entries = snapshot.parameters();
    // An empty snapshot with the same version, session and revision measures the fixed part, as
    // the empty setup did above. The chunks below keep that session and revision too, so the
    // pieces still describe one state.
    const auto empty =
        state_snapshot_new(snapshot.protocol_version(), snapshot.session_id(), snapshot.state_revision(), {});
    if (!empty) return std::unexpected(PluginBridgeError::invalid(empty.error().text()));
    const std::uint64_t base = protocol_encoded_state_snapshot_size(*empty);
    auto packed = pack(
        MessageType::StateSnapshot, entries.size(), base, bound,
        [&](std::size_t index) { return protocol_encoded_snapshot_entry_record_size(entries[index]); },
        [&](std::size_t first, std::size_t count) -> base::Result<void, PluginBridgeError> {
          auto chunk = state_snapshot_new(snapshot.protocol_version(), snapshot.session_id(), snapshot.state_revision(),
                                          {entries.begin() + static_cast<std::ptrdiff_t>(first),
                                           entries.begin() + static_cast<std::ptrdiff_t>(first + count)});
          if (!chunk) return std::unexpected(PluginBridgeError::invalid(chunk.error().text()));
          return append(chunks, MessageType::StateSnapshot, protocol_encode_state_snapshot(*chunk), bound);
        });
    if (!packed) return std::unexpected(packed.error());
  }
  return chunks;
}

}  // namespace brindlex::plugin_bridge
