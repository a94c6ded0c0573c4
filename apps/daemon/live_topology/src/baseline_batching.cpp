/*
 * Cuts a session's baseline into payloads no larger than a given maximum and frames them as
 * session setup, parameter manifest and state snapshot, in that order. Each message is first
 * encoded whole, and only one over the maximum is split by the greedy walk in batch, which tries
 * runs of consecutive units through an encode callback. A chunk is a complete message of its kind
 * rather than a slice of bytes, so a session setup chunk repeats the instances, sources and
 * plugins that its parameters refer to. The session numbers frames in the order it is called, so
 * the framing loop fixes their sequence.
 */
#include "brindlex/daemon/live_topology/baseline_batching.hpp"

#include <algorithm>
#include <functional>

namespace brindlex::daemon {
namespace {

using protocol::MessageType;
using Payloads = std::vector<std::vector<std::uint8_t>>;

LiveTopologyError baseline_failed(std::string text) {
  return LiveTopologyError::of(LiveTopologyError::Kind::baseline_failed, std::move(text));
}

// The error's received field holds the type of the message being built here, not of one that
// arrived.
LiveTopologyError too_large(MessageType type, std::size_t bytes, std::uint32_t maximum) {
  auto error = LiveTopologyError::of(LiveTopologyError::Kind::payload_too_large);
  error.received = type;
  error.bytes = bytes;
  error.maximum = maximum;
  return error;
}

// The common greedy walk. `encode(first, count)` builds units [first, first + count) as a message
// of their own and encodes it.
using Encode = std::function<base::Result<std::vector<std::uint8_t>, LiveTopologyError>(std::size_t, std::size_t)>;

// At the top of each pass first + count equals unit, so the open run ends just before the unit
// being tried. Say one unit encodes to 900 bytes, two to 1500, three to 2100, and the maximum is
// 2048: units 0 and 1 share a chunk, unit 2 overflows it and opens the next, and the result is two
// chunks. Sizes are measured by encoding the whole run again, because a message's fixed part and
// its length fields make adding up unit sizes unreliable.
base::Result<Payloads, LiveTopologyError> batch(MessageType type, std::size_t units, std::uint32_t maximum,
                                                const Encode& encode, std::string_view empty_text) {
  Payloads chunks;
  std::size_t first = 0;
  std::size_t count = 0;
  // The encoding of the open run, kept from the last trial that fitted so that closing a chunk
  // needs no further encoding.
  std::vector<std::uint8_t> current;
  for (std::size_t unit = 0; unit < units; ++unit) {
    auto candidate = encode(first, count + 1);
    if (!candidate) return std::unexpected(candidate.error());
    // A run of exactly the maximum still fits.
    if (candidate->size() <= maximum) {
      current = std::move(*candidate);
      ++count;
      continue;
    }
    // The count is zero only until the first unit has been accepted, so this catches a first unit
    // that is too large by itself. Later ones are caught below, after they have been encoded
    // alone.
    if (count == 0) return std::unexpected(too_large(type, candidate->size(), maximum));
    chunks.push_back(std::move(current));
    // The unit that did not fit opens the next run. It has to be encoded again alone, since the
    // candidate just rejected also held the units before it.
    first = unit;
    count = 1;
    auto alone = encode(first, 1);
    if (!alone) return std::unexpected(alone.error());
    if (alone->size() > maximum) return std::unexpected(too_large(type, alone->size(), maximum));
    current = std::move(*alone);
  }
  // The last open run has not been pushed by the loop, which closes a run only when a further unit
  // overflows it.
  if (count > 0) chunks.push_back(std::move(current));
  // Reached with no units at all: the whole message was over the maximum, yet there is nothing in
  // it to split.
  if (chunks.empty()) return std::unexpected(baseline_failed(std::string(empty_text)));
  return chunks;
}

}  // namespace

// Every part keeps the snapshot's session and state revision, so the parts together describe one
// state. The units are its parameter entries, in their original order.
base::Result<Payloads, LiveTopologyError> batch_state_snapshot(const protocol::StateSnapshot& snapshot,
                                                               std::uint32_t maximum) {
  auto whole = protocol::protocol_encode_state_snapshot(snapshot);
  if (whole.size() <= maximum) return Payloads{std::move(whole)};
  const auto& entries = snapshot.parameters();
  return batch(
      MessageType::StateSnapshot, entries.size(), maximum,
      [&](std::size_t first, std::size_t count) -> base::Result<std::vector<std::uint8_t>, LiveTopologyError> {
        // The half-open range first to first + count selects the entries: first 4 and count 3 take
        // entries 4, 5 and 6.
        auto part = protocol::state_snapshot_new(
            snapshot.protocol_version(), snapshot.session_id(), snapshot.state_revision(),
            {entries.begin() + static_cast<std::ptrdiff_t>(first),
             entries.begin() + static_cast<std::ptrdiff_t>(first + count)});
        if (!part) return std::unexpected(baseline_failed(part.error().text()));
        return protocol::protocol_encode_state_snapshot(*part);
      },
      "state snapshot batching produced no payload");
}

// Works as the snapshot batching does, with descriptors as the units. A descriptor is not divided,
// so one that alone exceeds the maximum fails the whole call as payload_too_large.
base::Result<Payloads, LiveTopologyError> batch_parameter_manifest(const protocol::ParameterManifest& manifest,
                                                                   std::uint32_t maximum) {
  auto whole = protocol::protocol_encode_parameter_manifest(manifest);
  if (whole.size() <= maximum) return Payloads{std::move(whole)};
  const auto& descriptors = manifest.parameters();
  return batch(
      MessageType::ParameterManifest, descriptors.size(), maximum,
      [&](std::size_t first, std::size_t count) -> base::Result<std::vector<std::uint8_t>, LiveTopologyError> {
        auto part = protocol::parameter_manifest_new(
            manifest.protocol_version(), {descriptors.begin() + static_cast<std::ptrdiff_t>(first),
                                          descriptors.begin() + static_cast<std::ptrdiff_t>(first + count)});
        if (!part) return std::unexpected(baseline_failed(part.error().text()));
        return protocol::protocol_encode_parameter_manifest(*part);
      },
      "parameter manifest batching produced no payload");
}

// Builds a setup for the given instances that stands on its own. Table rows are selected first:
// instances by id, then the sources their handles name. The manifests are filtered to match, and
// both results pass the protocol's own checks. Handles, session id and epoch are carried over
// unchanged, so a handle means the same in every subset. The parameters are passed on as given, so
// the caller must choose ones that belong to the chosen instances.
base::Result<protocol::SessionSetup, LiveTopologyError> session_setup_subset(
    const SessionBaseline& baseline, const std::set<protocol::Identity>& instances,
    const std::vector<protocol::ParameterHandleAssignment>& parameters) {
  const auto& setup = baseline.session_setup;
  const auto& table = setup.table();
  std::vector<protocol::InstanceHandleAssignment> chosen_instances;
  // Sets, because several chosen instances may share a source, which must still be listed once.
  std::set<std::uint32_t> source_handles;
  for (const auto& instance : table.instances()) {
    if (!instances.contains(instance.instance_id)) continue;
    chosen_instances.push_back(instance);
    source_handles.insert(instance.source_handle);
  }
  std::vector<protocol::SourceHandleAssignment> chosen_sources;
  std::set<protocol::Identity> source_ids;
  for (const auto& source : table.sources()) {
    if (!source_handles.contains(source.handle)) continue;
    chosen_sources.push_back(source);
    source_ids.insert(source.source_id);
  }
  auto subset = protocol::session_handle_table_new(table.protocol_version(), table.session_id(), table.epoch(),
                                                   std::move(chosen_sources), std::move(chosen_instances), parameters);
  if (!subset) return std::unexpected(baseline_failed(subset.error().text()));
  // Instance entries are filtered before plugin entries because they supply the plugin ids that
  // the plugin filter needs.
  std::vector<protocol::PluginInstanceManifestEntry> instance_entries;
  std::set<protocol::Identity> plugin_ids;
  for (const auto& entry : setup.instance_manifest()) {
    if (!instances.contains(entry.instance_id())) continue;
    instance_entries.push_back(entry);
    plugin_ids.insert(entry.plugin_id());
  }
  std::vector<protocol::SourceManifestEntry> source_entries;
  for (const auto& entry : setup.source_manifest()) {
    if (source_ids.contains(entry.source_id())) source_entries.push_back(entry);
  }
  std::vector<protocol::PluginManifestEntry> plugin_entries;
  for (const auto& entry : setup.plugin_manifest()) {
    if (plugin_ids.contains(entry.plugin_id())) plugin_entries.push_back(entry);
  }
  auto validated = protocol::session_manifest_validate(std::move(*subset), std::move(source_entries),
                                                       std::move(plugin_entries), std::move(instance_entries));
  if (!validated) return std::unexpected(baseline_failed(validated.error().text()));
  return std::move(*validated);
}

// An instance whose parameters do not fit one chunk appears in several, each time with its source
// and plugin entries and a different part of its parameters.
base::Result<Payloads, LiveTopologyError> batch_session_setup(const SessionBaseline& baseline, std::uint32_t maximum) {
  auto whole = protocol::protocol_encode_session_setup(baseline.session_setup);
  if (whole.size() <= maximum) return Payloads{std::move(whole)};
  // Units: each parameter of each instance in table order; an instance without parameters is a
  // unit of its own.
  struct Unit {
    protocol::Identity instance;
    std::optional<protocol::ParameterHandleAssignment> parameter;
  };
  // With instance A holding p1 and p2 and instance B holding none, the units are (A, p1), (A, p2)
  // and (B, none). Grouping by instance keeps an instance's parameters adjacent, so it is repeated
  // in as few chunks as the greedy walk allows.
  std::vector<Unit> units;
  const auto& table = baseline.session_setup.table();
  for (const auto& instance : table.instances()) {
    bool any = false;
    for (const auto& parameter : table.parameters()) {
      if (parameter.instance_handle != instance.handle) continue;
      units.push_back({instance.instance_id, parameter});
      any = true;
    }
    // Without this unit an instance that has no parameters would be missing from every chunk.
    if (!any) units.push_back({instance.instance_id, std::nullopt});
  }
  return batch(
      MessageType::SessionSetup, units.size(), maximum,
      [&](std::size_t first, std::size_t count) -> base::Result<std::vector<std::uint8_t>, LiveTopologyError> {
        // The set folds repeated instances: units (A, p1) and (A, p2) yield A once and two
        // parameters.
        std::set<protocol::Identity> instances;
        std::vector<protocol::ParameterHandleAssignment> parameters;
        for (std::size_t index = first; index < first + count; ++index) {
          instances.insert(units[index].instance);
          if (units[index].parameter) parameters.push_back(*units[index].parameter);
        }
        auto part = session_setup_subset(baseline, instances, parameters);
        if (!part) return std::unexpected(part.error());
        return protocol::protocol_encode_session_setup(*part);
      },
      "session setup batching produced no payload");
}

base::Result<std::vector<ApplicationFrame>, LiveTopologyError> encode_topology_frames(
    LiveTopologySession& session, const SessionBaseline& baseline, const protocol::NegotiatedTransport& transport) {
  if (baseline.session_setup.table().session_id() != session.session_id() ||
      baseline.state_snapshot.session_id() != session.session_id()) {
    return std::unexpected(baseline_failed("topology belongs to another session"));
  }
  // The limit applies to the payload alone; the envelope is added when the payload is framed.
  const std::uint32_t maximum = baseline.capabilities.control().payload_bytes;
  // All three kinds are batched before anything is framed. Framing uses up a sequence number even
  // when it fails, so a batching failure here leaves the session's sequence untouched.
  std::vector<std::pair<MessageType, Payloads>> items;
  auto setups = batch_session_setup(baseline, maximum);
  if (!setups) return std::unexpected(setups.error());
  items.emplace_back(MessageType::SessionSetup, std::move(*setups));
  auto manifests = batch_parameter_manifest(baseline.parameter_manifest, maximum);
  if (!manifests) return std::unexpected(manifests.error());
  items.emplace_back(MessageType::ParameterManifest, std::move(*manifests));
  auto snapshots = batch_state_snapshot(baseline.state_snapshot, maximum);
  if (!snapshots) return std::unexpected(snapshots.error());
  items.emplace_back(MessageType::StateSnapshot, std::move(*snapshots));
  std::vector<ApplicationFrame> frames;
  for (auto& [type, payloads] : items) {
    for (auto& payload : payloads) {
      auto frame = session.encode_application_frame(type, std::move(payload), transport);
      // The frames already built are dropped with the vector, but their sequence numbers stay
      // used.
      if (!frame) return std::unexpected(frame.error());
      frames.push_back(std::move(*frame));
    }
  }
  return frames;
}

}  // namespace brindlex::daemon
