/*
 * Joins the chunks of a plugin registration (session setups, parameter manifests and state
 * snapshots) into one checked registration. The joiner takes chunks one at a time, refuses early
 * what cannot fit, and starts the join once the snapshot entries reach the descriptor count. The
 * join merges each kind separately, and check_registration_topology then compares the three
 * results with each other. Manifest chunks must therefore arrive before the snapshot chunks that
 * describe their values. After a failure or a started join, the joiner refuses further chunks.
 */
#include <algorithm>
#include <unordered_set>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_bridge/registration.hpp"

namespace brindlex::plugin_bridge {
namespace {

using namespace protocol;

// At most this many chunks of one kind are kept while a registration is joined.
constexpr std::size_t kMaxJoinedChunks = 65536;

// The standard library has no hash for std::pair, so the handle set in join_session_setups brings
// its own. With a 64-bit size_t the two handles fill separate halves: (1, 2) gives 0x100000002 and
// (2, 1) gives 0x200000001.
struct HandlePairHash {
  std::size_t operator()(const std::pair<std::uint32_t, std::uint32_t>& pair) const noexcept {
    return (static_cast<std::size_t>(pair.first) << 32) ^ pair.second;
  }
};

// Too many items are refused on arrival with the texts the joined table's and manifest's own checks give.
PluginBridgeError too_many_assignments(std::size_t count) {
  // The table error is built just for its text; the caller gets a PluginBridgeError that carries
  // it. The count is the running total over the chunks, not the size of the last one.
  HandleTableError error{};
  error.kind = HandleTableError::Kind::table_too_large;
  error.table = HandleTableKind::Parameters;
  error.first = count;
  error.second = kMaxTableParameters;
  return PluginBridgeError::invalid(error.text());
}

PluginBridgeError too_many_descriptors(std::size_t count) {
  ManifestError error{};
  error.kind = ManifestError::Kind::too_many_descriptors;
  error.actual = count;
  error.maximum = kMaxManifestDescriptors;
  return PluginBridgeError::invalid(error.text());
}

// The first of several session.setup chunks must hold what the others repeat.
bool holds_reference_entries(const SessionSetup& first) {
  // repeats_reference reads front() of these five lists without testing them, so this check has to
  // pass before a setup is used as its reference.
  return !first.source_manifest().empty() && !first.plugin_manifest().empty() && !first.instance_manifest().empty() &&
         !first.table().sources().empty() && !first.table().instances().empty();
}

// Every chunk repeats the first one's session, entries and assignments exactly.
bool repeats_reference(const SessionSetup& chunk, const SessionSetup& reference) {
  const auto& table = chunk.table();
  const auto& first = reference.table();
  // Each size test stands before the front() it protects, and && stops there when a list is empty.
  // A chunk without assignments fails as well, since repeating the entries alone adds nothing to
  // the join.
  return table.protocol_version() == first.protocol_version() && table.session_id() == first.session_id() &&
         table.epoch() == first.epoch() && chunk.source_manifest().size() == 1 &&
         chunk.source_manifest().front() == reference.source_manifest().front() && chunk.plugin_manifest().size() == 1 &&
         chunk.plugin_manifest().front() == reference.plugin_manifest().front() &&
         chunk.instance_manifest().size() == 1 &&
         chunk.instance_manifest().front() == reference.instance_manifest().front() && table.sources().size() == 1 &&
         table.sources().front() == first.sources().front() && table.instances().size() == 1 &&
         table.instances().front() == first.instances().front() && !table.parameters().empty();
}

// Merges the assignments of all chunks under the first chunk's session and entries, then builds a
// new table and setup, so the joined whole passes the same constructors as a single message.
base::Result<SessionSetup, PluginBridgeError> join_session_setups(std::vector<SessionSetup> chunks) {
  if (chunks.empty()) return std::unexpected(PluginBridgeError::wrong_topology());
  // A lone chunk is returned as it came, without the repeat rules. If it holds several sources,
  // plugins or instances, check_registration_topology refuses it later.
  if (chunks.size() == 1) return std::move(chunks.front());
  const SessionSetup& reference = chunks.front();
  if (!holds_reference_entries(reference)) return std::unexpected(PluginBridgeError::wrong_topology());
  std::unordered_set<std::pair<std::uint32_t, std::uint32_t>, HandlePairHash> handles;
  std::unordered_set<Identity> parameter_ids;
  std::vector<ParameterHandleAssignment> assignments;
  // The loop includes the first chunk, compared with itself. That is what proves it holds exactly
  // one entry of each kind and at least one assignment.
  for (const auto& chunk : chunks) {
    if (!repeats_reference(chunk, reference)) return std::unexpected(PluginBridgeError::mismatch());
    for (const auto& assignment : chunk.table().parameters()) {
      // The key is the handle together with its instance handle: (5, 1) and (5, 2) can stand side
      // by side, while a second (5, 1) fails, whether it comes from the same chunk or another.
      if (!handles.insert({assignment.handle, assignment.instance_handle}).second) {
        return std::unexpected(PluginBridgeError::mismatch());
      }
      // Parameter ids are unique on their own, so one parameter cannot be given two different
      // handle pairs.
      if (!parameter_ids.insert(assignment.parameter_id).second) return std::unexpected(PluginBridgeError::mismatch());
      assignments.push_back(assignment);
    }
  }
  const auto& first = reference.table();
  // The reference still points into chunks here. The assignments were copied out rather than
  // moved, so its table remains readable for this call and the next.
  auto table = session_handle_table_new(first.protocol_version(), first.session_id(), first.epoch(),
                                        {first.sources().front()}, {first.instances().front()}, std::move(assignments));
  if (!table) return std::unexpected(PluginBridgeError::invalid(table.error().text()));
  auto setup = session_manifest_validate(std::move(*table), {reference.source_manifest().front()},
                                         {reference.plugin_manifest().front()}, {reference.instance_manifest().front()});
  if (!setup) return std::unexpected(PluginBridgeError::invalid(setup.error().text()));
  return std::move(*setup);
}

// Puts the descriptors of all chunks in arrival order into one manifest. An empty chunk or a
// differing version is a mismatch, and this is tested before the shortcut for a single chunk, so a
// lone empty manifest fails too.
base::Result<ParameterManifest, PluginBridgeError> join_manifests(std::vector<ParameterManifest> chunks) {
  if (chunks.empty()) return std::unexpected(PluginBridgeError::wrong_topology());
  const ProtocolVersion version = chunks.front().protocol_version();
  std::size_t total = 0;
  for (const auto& chunk : chunks) {
    if (chunk.protocol_version() != version || chunk.parameters().empty()) {
      return std::unexpected(PluginBridgeError::mismatch());
    }
    total += chunk.parameters().size();
  }
  if (chunks.size() == 1) return std::move(chunks.front());
  std::vector<ParameterDescriptor> descriptors;
  descriptors.reserve(total);
  for (auto& chunk : chunks) {
    for (const auto& descriptor : chunk.parameters()) descriptors.push_back(descriptor);
  }
  auto manifest = parameter_manifest_new(version, std::move(descriptors));
  if (!manifest) return std::unexpected(PluginBridgeError::invalid(manifest.error().text()));
  return std::move(*manifest);
}

// Works like join_manifests, but the chunks must also agree on session id and state revision;
// otherwise values from two different states could end up in one snapshot.
base::Result<StateSnapshot, PluginBridgeError> join_snapshots(std::vector<StateSnapshot> chunks) {
  if (chunks.empty()) return std::unexpected(PluginBridgeError::wrong_topology());
  const StateSnapshot& first = chunks.front();
  std::size_t total = 0;
  for (const auto& chunk : chunks) {
    if (chunk.protocol_version() != first.protocol_version() || chunk.session_id() != first.session_id() ||
        chunk.state_revision() != first.state_revision() || chunk.parameters().empty()) {
      return std::unexpected(PluginBridgeError::mismatch());
    }
    total += chunk.parameters().size();
  }
  if (chunks.size() == 1) return std::move(chunks.front());
  std::vector<SnapshotParameter> entries;
  entries.reserve(total);
  // Entries are copied because first refers to one of these chunks and is still needed below.
  for (const auto& chunk : chunks) entries.insert(entries.end(), chunk.parameters().begin(), chunk.parameters().end());
  auto snapshot = state_snapshot_new(first.protocol_version(), first.session_id(), first.state_revision(), std::move(entries));
  if (!snapshot) return std::unexpected(PluginBridgeError::invalid(snapshot.error().text()));
  return std::move(*snapshot);
}

}  // namespace

// Compares the three joined parts with each other. Parts that do not belong together give
// wrong_topology; matching parts whose entries have a nonzero revision or an unacceptable value
// give mismatch.
base::Result<PluginBridgeRegistration, PluginBridgeError> check_registration_topology(SessionSetup session,
                                                                                       ParameterManifest manifest,
                                                                                       StateSnapshot snapshot) {
  const auto wrong = std::unexpected(PluginBridgeError::wrong_topology());
  if (session.source_manifest().size() != 1 || session.plugin_manifest().size() != 1 ||
      session.instance_manifest().size() != 1 || manifest.parameters().empty()) {
    return wrong;
  }
  if (session.table().protocol_version() != kRegistrationVersion || manifest.protocol_version() != kRegistrationVersion ||
      snapshot.protocol_version() != kRegistrationVersion) {
    return wrong;
  }
  // A registration describes the initial state, so its snapshot must be at revision 0, as must
  // each of its entries further down.
  if (session.table().session_id() != snapshot.session_id() || snapshot.state_revision() != 0) return wrong;

  std::vector<Identity> assigned;
  assigned.reserve(session.table().parameters().size());
  for (const auto& assignment : session.table().parameters()) assigned.push_back(assignment.parameter_id);
  std::vector<Identity> described;
  described.reserve(manifest.parameters().size());
  for (const auto& descriptor : manifest.parameters()) described.push_back(descriptor.parameter_id());
  // Sorting and dropping repeats turns both lists into sets, so order and repetition do not
  // matter: ids b, a, a and a, b both become a, b and compare equal.
  for (auto* ids : {&assigned, &described}) {
    std::sort(ids->begin(), ids->end());
    ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  }
  if (assigned != described) return wrong;

  const Identity& instance_id = session.instance_manifest().front().instance_id();
  for (const auto& descriptor : manifest.parameters()) {
    // Descriptors must belong to the session's single instance, and those of an action kind are
    // refused.
    if (descriptor.instance_id() != instance_id || std::holds_alternative<ActionKind>(descriptor.value_kind())) {
      return wrong;
    }
  }
  // A snapshot keeps its entries in canonical order without repeats, so they are its distinct addresses.
  const auto& entries = snapshot.parameters();
  // If the descriptors' addresses are distinct, equal counts plus a hit for each descriptor below
  // leave no snapshot entry without a descriptor.
  if (entries.size() != manifest.parameters().size()) return wrong;
  for (const auto& descriptor : manifest.parameters()) {
    const ParameterAddress address{instance_id, descriptor.parameter_id()};
    const auto found = std::lower_bound(entries.begin(), entries.end(), address,
                                        [](const SnapshotParameter& entry, const ParameterAddress& a) {
                                          return entry.address() < a;
                                        });
    // lower_bound gives the first entry not less than the address, which can be a different,
    // larger one, so equality has to be tested as well as the end.
    if (found == entries.end() || found->address() != address) return wrong;
    if (found->parameter_revision != 0 || found->state_revision != 0 ||
        !parameter_descriptor_accepts_value(descriptor, found->normalized_value)) {
      return std::unexpected(PluginBridgeError::mismatch());
    }
  }
  return PluginBridgeRegistration(std::move(session), std::move(manifest), std::move(snapshot));
}

// The kinds are joined in a fixed order and the first failure is returned, so a bad session setup
// hides errors in the manifest or snapshot.
base::Result<PluginBridgeRegistration, PluginBridgeError> validate_plugin_registration(
    std::vector<SessionSetup> session_chunks, std::vector<ParameterManifest> manifest_chunks,
    std::vector<StateSnapshot> snapshot_chunks) {
  auto session = join_session_setups(std::move(session_chunks));
  if (!session) return std::unexpected(session.error());
  auto manifest = join_manifests(std::move(manifest_chunks));
  if (!manifest) return std::unexpected(manifest.error());
  auto snapshot = join_snapshots(std::move(snapshot_chunks));
  if (!snapshot) return std::unexpected(snapshot.error());
  return check_registration_topology(std::move(*session), std::move(*manifest), std::move(*snapshot));
}

// Releases the stored chunks at once, since they can no longer lead to a registration. The
// counters keep their values; with finished_ set they are not used again.
PluginRegistrationJoiner::Step PluginRegistrationJoiner::fail(PluginBridgeError error) {
  finished_ = true;
  session_chunks_.clear();
  manifest_chunks_.clear();
  snapshot_chunks_.clear();
  return std::unexpected(std::move(error));
}

// Gives the same answer after success and after failure, and leaves the joiner's state unchanged.
PluginRegistrationJoiner::Step PluginRegistrationJoiner::refuse_when_finished() {
  return std::unexpected(PluginBridgeError::wrong_topology());
}

PluginRegistrationJoiner::Step PluginRegistrationJoiner::add_session_setup(SessionSetup chunk) {
  if (finished_) return refuse_when_finished();
  // The total is raised before the chunk is stored, so a chunk that goes over the limit is never
  // kept.
  assignments_ += chunk.table().parameters().size();
  if (assignments_ > kMaxTableParameters) return fail(too_many_assignments(assignments_));
  if (session_chunks_.size() >= kMaxJoinedChunks) return fail(PluginBridgeError::mismatch());
  // Once there are several chunks, each must repeat the first one's single source, plugin and
  // instance. Checking that on arrival refuses what the join would refuse anyway, and keeps a peer
  // from piling up chunks full of other entries: only the first chunk may be large.
  if (!session_chunks_.empty()) {
    const SessionSetup& first = session_chunks_.front();
    // The first chunk is checked when the second arrives, because alone it is not bound by the
    // repeat rules. Comparing it with itself leaves just the tests for single entries and present
    // assignments, and once passed they need not run again.
    if (session_chunks_.size() == 1) {
      if (!holds_reference_entries(first)) return fail(PluginBridgeError::wrong_topology());
      if (!repeats_reference(first, first)) return fail(PluginBridgeError::mismatch());
    }
    if (!repeats_reference(chunk, first)) return fail(PluginBridgeError::mismatch());
  }
  session_chunks_.push_back(std::move(chunk));
  // An empty optional means the chunk was accepted and the registration is still incomplete.
  return std::optional<PluginBridgeRegistration>{};
}

PluginRegistrationJoiner::Step PluginRegistrationJoiner::add_parameter_manifest(ParameterManifest chunk) {
  if (finished_) return refuse_when_finished();
  descriptors_ += chunk.parameters().size();
  if (descriptors_ > kMaxManifestDescriptors) return fail(too_many_descriptors(descriptors_));
  // An empty chunk adds no descriptors and would pass the limit above each time, so the number of
  // chunks needs its own bound. join_manifests refuses such a chunk later.
  if (manifest_chunks_.size() >= kMaxJoinedChunks) return fail(PluginBridgeError::mismatch());
  manifest_chunks_.push_back(std::move(chunk));
  return std::optional<PluginBridgeRegistration>{};
}

PluginRegistrationJoiner::Step PluginRegistrationJoiner::add_state_snapshot(StateSnapshot chunk) {
  if (finished_) return refuse_when_finished();
  entries_ += chunk.parameters().size();
  // The snapshot comes last: entries beyond the descriptors can never belong to one registration.
  if (entries_ > descriptors_) return fail(PluginBridgeError::wrong_topology());
  if (snapshot_chunks_.size() >= kMaxJoinedChunks) return fail(PluginBridgeError::mismatch());
  snapshot_chunks_.push_back(std::move(chunk));
  // Without the test for zero, an empty snapshot chunk arriving before any manifest would compare
  // 0 with 0 and start the join too early.
  if (descriptors_ == 0 || entries_ < descriptors_) return std::optional<PluginBridgeRegistration>{};
  // Set before the join because the chunks are moved away below; even when validation fails,
  // nothing is left to continue with.
  finished_ = true;
  auto registration = validate_plugin_registration(std::move(session_chunks_), std::move(manifest_chunks_),
                                                   std::move(snapshot_chunks_));
  if (!registration) return std::unexpected(registration.error());
  return std::optional<PluginBridgeRegistration>{std::move(*registration)};
}

}  // namespace brindlex::plugin_bridge
