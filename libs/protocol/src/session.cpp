/*
 * Builds, checks and serialises a session setup: a table that assigns numeric handles to sources,
 * instances and parameters, plus manifests that name the sources, plugins and instances. Decoding
 * first collects the protobuf fields into plain structs, then turns them into identities and
 * non-zero handles, builds the handle table, builds the manifest entries and finally checks the
 * manifests against the table. That last step looks handles up in the table, so the table has to
 * be complete by then. Lookups are binary searches, so they depend on the sort orders set up when
 * the table is built. Encoding and size calculation run the same writer templates.
 */
#include "brindlex/base/error.hpp"
#include "brindlex/protocol/session.hpp"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "wire.hpp"

namespace brindlex::protocol {
namespace {

using Kind = HandleTableError::Kind;

// Multiplying one half by 31 makes the hash depend on which ID is the instance and which the
// parameter. It serves the duplicate address check in session_handle_table_new.
struct AddressHash {
  std::size_t operator()(const ParameterAddress& address) const noexcept {
    const std::hash<Identity> hash;
    return hash(address.instance_id) * 31 + hash(address.parameter_id);
  }
};

// What the two numbers mean depends on the kind, and text() must agree with it: for
// table_too_large they are the count and the maximum, for duplicate_parameter_handle the instance
// handle and then the parameter handle.
HandleTableError table_error(Kind kind, std::uint64_t first = 0, std::uint64_t second = 0) {
  HandleTableError error{};
  error.kind = kind;
  error.first = first;
  error.second = second;
  return error;
}

HandleTableError with_id(Kind kind, const Identity& id) {
  HandleTableError error = table_error(kind);
  error.id = id;
  return error;
}

// The entry whose key is `key` in entries sorted by that key, or null.
template <class Entry, class Key, class KeyOf>
const Entry* find_sorted(const std::vector<Entry>& entries, const Key& key, KeyOf key_of) {
  // The entries must already be sorted by this same key. lower_bound gives the first entry not
  // less than the key, which may be a larger one: with handles 2, 5, 9 a search for 6 stops at 9,
  // so the equality test below turns that into null. The end test comes first, so an empty vector
  // is never dereferenced.
  const auto found = std::ranges::lower_bound(entries, key, {}, key_of);
  return found == entries.end() || std::invoke(key_of, *found) != key ? nullptr : &*found;
}

std::string_view table_kind_name(HandleTableKind kind) {
  switch (kind) {
    case HandleTableKind::Sources: return "Sources";
    case HandleTableKind::Instances: return "Instances";
    case HandleTableKind::Parameters: return "Parameters";
  }
  // Reached only if the value is none of the three enumerators; the name is then empty.
  return {};
}

// The ID stays empty for the mismatch kinds that compare whole sets, where no single entry can be
// named.
ManifestError manifest_error(ManifestError::Kind kind, std::optional<Identity> id = std::nullopt) {
  ManifestError error{};
  error.kind = kind;
  error.id = id;
  return error;
}

// Compares neighbours only, so the entries must be sorted by the same ID beforehand. For A, B, B,
// C it returns B; with no repeat, or no entries, it returns nothing.
template <class Entry, class Id>
std::optional<Identity> first_duplicate(const std::vector<Entry>& entries, Id id_of) {
  const auto found = std::adjacent_find(entries.begin(), entries.end(),
                                        [&](const Entry& left, const Entry& right) { return id_of(left) == id_of(right); });
  if (found == entries.end()) return std::nullopt;
  return id_of(*found);
}

// The wire forms of the assignments and entries, before their checks.
struct SourceMessage {
  // The spans and string views in these structs own nothing, so the bytes behind them must outlive
  // the message. The decoder copies names into strings before it stores them.
  std::span<const std::uint8_t> source_id;
  // A number missing from the wire keeps this zero. Since zero is refused later, a missing handle
  // and an explicit zero end in the same error.
  std::uint32_t handle = 0;
};
struct InstanceMessage {
  std::span<const std::uint8_t> instance_id;
  std::uint32_t source_handle = 0;
  std::uint32_t handle = 0;
};
struct ParameterMessage {
  std::uint32_t instance_handle = 0;
  std::span<const std::uint8_t> parameter_id;
  std::uint32_t handle = 0;
};
struct NamedMessage {  // source and plugin entries
  std::span<const std::uint8_t> id;
  std::string_view name;
};
struct InstanceEntryMessage {
  std::span<const std::uint8_t> instance_id;
  std::span<const std::uint8_t> source_id;
  std::span<const std::uint8_t> plugin_id;
  std::string_view name;
};
struct SetupMessage {
  // Optional so that an absent version can be told apart from one that was sent; the decoder
  // reports the absent case as its own error.
  std::optional<wire::Version> version;
  std::span<const std::uint8_t> session_id;
  std::uint32_t epoch = 0;
  std::vector<SourceMessage> sources;
  std::vector<InstanceMessage> instances;
  std::vector<ParameterMessage> parameters;
  std::vector<NamedMessage> source_manifest;
  std::vector<NamedMessage> plugin_manifest;
  std::vector<InstanceEntryMessage> instance_manifest;
};

// The numbers in these readers must match those used in write_setup. A number not listed returns a
// default status and leaves the output untouched.
proto3::Status read_source(SourceMessage& out, proto3::Field& field) {
  switch (field.number()) {
    case 1: return field.read(out.source_id);
    case 2: return field.read(out.handle);
    default: return {};
  }
}
proto3::Status read_instance(InstanceMessage& out, proto3::Field& field) {
  switch (field.number()) {
    case 1: return field.read(out.instance_id);
    case 2: return field.read(out.source_handle);
    case 3: return field.read(out.handle);
    default: return {};
  }
}
// Here the parent's handle comes before the ID, unlike in read_instance, where the ID is field 1.
// write_parameter_assignment uses the same order.
proto3::Status read_parameter(ParameterMessage& out, proto3::Field& field) {
  switch (field.number()) {
    case 1: return field.read(out.instance_handle);
    case 2: return field.read(out.parameter_id);
    case 3: return field.read(out.handle);
    default: return {};
  }
}
// Source and plugin entries can share this reader because both carry the ID in field 1 and the
// name in field 2.
proto3::Status read_named(NamedMessage& out, proto3::Field& field) {
  switch (field.number()) {
    case 1: return field.read(out.id);
    case 2: return field.read(out.name);
    default: return {};
  }
}
proto3::Status read_instance_entry(InstanceEntryMessage& out, proto3::Field& field) {
  switch (field.number()) {
    case 1: return field.read(out.instance_id);
    case 2: return field.read(out.source_id);
    case 3: return field.read(out.plugin_id);
    case 4: return field.read(out.name);
    default: return {};
  }
}

// Only the text goes into the payload error. A caller of the decoder sees the kind
// invalid_handle_table and a message, not the separate numbers or IDs.
PayloadError table_payload_error(const HandleTableError& error) {
  return PayloadError::wrapping(PayloadError::Kind::invalid_handle_table, error.text());
}
PayloadError manifest_payload_error(const ManifestError& error) {
  return PayloadError::wrapping(PayloadError::Kind::invalid_manifest, error.text());
}
// Gives the decoder the same error that session_handle_table_new reports for a zero, so it can
// stop at the first one it meets while converting. It covers the epoch as well as the handles.
std::unexpected<PayloadError> zero_handle() {
  return std::unexpected(table_payload_error(table_error(Kind::zero_handle_or_epoch)));
}

// Kept apart from write_setup so that one assignment can also be measured alone. Field 6 is the
// setup's own number for parameters, so the measured record includes its wrapper and not just the
// three inner fields.
template <class Sink>
void write_parameter_assignment(Sink& sink, const ParameterHandleAssignment& parameter) {
  sink.message(6, [&](auto& inner) {
    inner.uint32(1, parameter.instance_handle);
    inner.bytes(2, wire::bytes_of(parameter.parameter_id));
    inner.uint32(3, parameter.handle);
  });
}

// Takes any sink, which lets the encoder and the size calculation share one definition of the
// layout. Field numbers 1 to 9 have to stay in step with the switch in
// protocol_decode_session_setup, and the inner numbers with the read functions above.
template <class Sink>
void write_setup(Sink& sink, const SessionSetup& setup) {
  const auto& table = setup.table();
  wire::write_version(sink, 1, table.protocol_version());
  sink.bytes(2, wire::bytes_of(table.session_id()));
  sink.uint32(3, table.epoch());
  for (const auto& source : table.sources()) {
    sink.message(4, [&](auto& inner) {
      inner.bytes(1, wire::bytes_of(source.source_id));
      inner.uint32(2, source.handle);
    });
  }
  for (const auto& instance : table.instances()) {
    sink.message(5, [&](auto& inner) {
      inner.bytes(1, wire::bytes_of(instance.instance_id));
      inner.uint32(2, instance.source_handle);
      inner.uint32(3, instance.handle);
    });
  }
  for (const auto& parameter : table.parameters()) write_parameter_assignment(sink, parameter);
  for (const auto& entry : setup.source_manifest()) {
    sink.message(7, [&](auto& inner) {
      inner.bytes(1, wire::bytes_of(entry.source_id()));
      inner.string(2, entry.name());
    });
  }
  for (const auto& entry : setup.plugin_manifest()) {
    sink.message(8, [&](auto& inner) {
      inner.bytes(1, wire::bytes_of(entry.plugin_id()));
      inner.string(2, entry.name());
    });
  }
  for (const auto& entry : setup.instance_manifest()) {
    sink.message(9, [&](auto& inner) {
      inner.bytes(1, wire::bytes_of(entry.instance_id()));
      inner.bytes(2, wire::bytes_of(entry.source_id()));
      inner.bytes(3, wire::bytes_of(entry.plugin_id()));
      inner.string(4, entry.name());
    });
  }
}

}  // namespace

// The optional ID and address are turned into strings first, empty when absent, so a kind can be
// rendered even if its detail was not set. The numbers are not always printed in stored order:
// duplicate_parameter_handle with first 3 and second 7 reads "duplicate parameter handle 7 for
// instance handle 3".
std::string HandleTableError::text() const {
  const std::string identity = id ? id->text() : std::string();
  const std::string place = address ? address->text() : std::string();
  const auto a = std::to_string(first);
  const auto b = std::to_string(second);
  switch (kind) {
    case Kind::state_sync: return state_sync_text;
    case Kind::zero_handle_or_epoch: return "session handles and epochs must be non-zero";
    case Kind::unsupported_protocol: return "session handles require supported protocol 1.2 or newer, not " + version.text();
    case Kind::batch_protocol_mismatch: return "batch protocol does not match its bound session";
    case Kind::batch_session_mismatch: return "batch runtime session does not match its binding";
    case Kind::table_too_large:
      return "handle table " + std::string(table_kind_name(table)) + " contains " + a + " entries; maximum is " + b;
    case Kind::duplicate_source_id: return "duplicate source ID " + identity + " in handle table";
    case Kind::duplicate_source_handle: return "duplicate source handle " + a;
    case Kind::unknown_source: return "unknown source " + identity;
    case Kind::unknown_source_handle: return "unknown source handle " + a;
    case Kind::duplicate_instance_id: return "duplicate instance ID " + identity + " in handle table";
    case Kind::duplicate_instance_handle: return "duplicate instance handle " + a;
    case Kind::unknown_instance: return "unknown instance " + identity;
    case Kind::unknown_instance_handle: return "unknown instance handle " + a;
    case Kind::duplicate_parameter_address: return "duplicate parameter address " + place;
    case Kind::duplicate_parameter_handle: return "duplicate parameter handle " + b + " for instance handle " + a;
    case Kind::unknown_parameter_address: return "unknown parameter address " + place;
    case Kind::unknown_parameter_handle: return "unknown parameter handle " + b + " for instance handle " + a;
    case Kind::epoch_mismatch: return "handle-table epoch mismatch: expected " + a + ", received " + b;
    case Kind::invalid_compact_batch_range: return "invalid compact batch revision range";
    case Kind::compact_batch_size: return "compact batch contains " + a + " changes; allowed range is 1..=" + b;
    case Kind::compact_batch_handles_out_of_order: return "compact batch handles are duplicated or out of order";
    case Kind::compact_batch_revision_out_of_range: return "compact batch parameter revision is invalid for its range";
  }
  return {};
}

// Searches the copy sorted by ID, because sources_ itself is ordered by handle and a binary search
// for an ID there would miss entries.
std::optional<std::uint32_t> SessionHandleTable::source_handle(const Identity& source_id) const {
  const auto* found = find_sorted(sources_by_id_, source_id, &IdHandle::id);
  return found ? std::optional(found->handle) : std::nullopt;
}

// Also used while the table is still being built, to resolve the source of each instance; it needs
// sources_ to be filled and sorted by handle at that point.
std::optional<Identity> SessionHandleTable::source_id(std::uint32_t handle) const {
  const auto* found = find_sorted(sources_, handle, &SourceHandleAssignment::handle);
  return found ? std::optional(found->source_id) : std::nullopt;
}

std::optional<std::uint32_t> SessionHandleTable::instance_handle(const Identity& instance_id) const {
  const auto* found = find_sorted(instances_by_id_, instance_id, &IdHandle::id);
  return found ? std::optional(found->handle) : std::nullopt;
}

// The pointer refers to an element of the table's own vector, so it must not be kept longer than
// that storage. It is null for a handle the table does not hold.
const InstanceHandleAssignment* SessionHandleTable::instance(std::uint32_t handle) const {
  return find_sorted(instances_, handle, &InstanceHandleAssignment::handle);
}

// The handle found means something only together with the handle of its instance, since two
// instances may both use parameter handle 1.
std::optional<std::uint32_t> SessionHandleTable::parameter_handle(const ParameterAddress& address) const {
  const auto* found = find_sorted(parameters_by_address_, address, &AddressHandle::address);
  return found ? std::optional(found->handle) : std::nullopt;
}

std::optional<Identity> SessionHandleTable::parameter_id(std::uint32_t instance_handle, std::uint32_t handle) const {
  // Pairs compare by instance handle first and then by parameter handle, which is exactly the
  // order the constructor function sorts parameters_ in: (1, 9) comes before (2, 1). Changing one
  // without the other breaks this search.
  const auto key_of = [](const ParameterHandleAssignment& entry) { return std::pair{entry.instance_handle, entry.handle}; };
  const auto* found = find_sorted(parameters_, std::pair{instance_handle, handle}, key_of);
  return found ? std::optional(found->parameter_id) : std::nullopt;
}

// Takes the vectors by value so it can sort and then keep them. Checks run from cheap to costly,
// and then level by level: sources, instances, parameters, because each level refers to the one
// before it. The first failure is returned and no table is produced.
base::Result<SessionHandleTable, HandleTableError> session_handle_table_new(
    ProtocolVersion version, const Identity& session_id, std::uint32_t epoch,
    std::vector<SourceHandleAssignment> sources, std::vector<InstanceHandleAssignment> instances,
    std::vector<ParameterHandleAssignment> parameters) {
  // Accepts major version 1 from minor 2 up to the newest known minor. 1.1 and 2.0 are both
  // refused, and the error carries the version for its text.
  if (version.major != 1 || version.minor < 2 || version.minor > kNewestProtocolVersion.minor) {
    HandleTableError error = table_error(Kind::unsupported_protocol);
    error.version = version;
    return std::unexpected(error);
  }
  const auto too_large = [](HandleTableKind table, std::size_t count, std::size_t maximum) {
    HandleTableError error = table_error(Kind::table_too_large, count, maximum);
    error.table = table;
    return std::unexpected(error);
  };
  // The limits are tested before any sorting or hashing, so an oversized input costs no further
  // work. A table exactly at its limit is accepted.
  if (sources.size() > kMaxTableSources) return too_large(HandleTableKind::Sources, sources.size(), kMaxTableSources);
  if (instances.size() > kMaxTableInstances) {
    return too_large(HandleTableKind::Instances, instances.size(), kMaxTableInstances);
  }
  if (parameters.size() > kMaxTableParameters) {
    return too_large(HandleTableKind::Parameters, parameters.size(), kMaxTableParameters);
  }
  // The in-memory forms are meant to hold non-zero numbers only; keep that true whoever builds them.
  const bool any_zero =
      epoch == 0 || std::any_of(sources.begin(), sources.end(), [](const auto& s) { return s.handle == 0; }) ||
      std::any_of(instances.begin(), instances.end(), [](const auto& i) { return i.handle == 0 || i.source_handle == 0; }) ||
      std::any_of(parameters.begin(), parameters.end(), [](const auto& p) { return p.handle == 0 || p.instance_handle == 0; });
  if (any_zero) return std::unexpected(table_error(Kind::zero_handle_or_epoch));

  // Sorting by handle serves two purposes: equal handles become neighbours for the duplicate
  // checks below, and the handle lookups can use binary search. The stable sort keeps input order
  // among equal handles.
  std::stable_sort(sources.begin(), sources.end(), [](const auto& l, const auto& r) { return l.handle < r.handle; });
  std::stable_sort(instances.begin(), instances.end(), [](const auto& l, const auto& r) { return l.handle < r.handle; });
  // All parameters of one instance end up next to each other, in ascending handle order.
  std::stable_sort(parameters.begin(), parameters.end(), [](const auto& l, const auto& r) {
    return l.instance_handle != r.instance_handle ? l.instance_handle < r.instance_handle : l.handle < r.handle;
  });

  SessionHandleTable table(version, session_id);
  table.epoch_ = epoch;
  {
    std::unordered_set<Identity> seen;
    seen.reserve(sources.size());
    for (std::size_t index = 0; index < sources.size(); ++index) {
      // The entries are ordered by handle, so repeated IDs can be anywhere and need a set. For
      // handles a look at the previous entry is enough: with 1, 3, 3 the third entry matches the
      // second. An entry that repeats both is reported for its ID.
      if (!seen.insert(sources[index].source_id).second) {
        return std::unexpected(with_id(Kind::duplicate_source_id, sources[index].source_id));
      }
      if (index > 0 && sources[index - 1].handle == sources[index].handle) {
        return std::unexpected(table_error(Kind::duplicate_source_handle, sources[index].handle));
      }
    }
  }
  // Has to happen before the instance loop, which calls table.source_id and would otherwise find
  // no source at all.
  table.sources_ = std::move(sources);
  {
    std::unordered_set<Identity> seen;
    seen.reserve(instances.size());
    for (std::size_t index = 0; index < instances.size(); ++index) {
      const auto& instance = instances[index];
      if (!table.source_id(instance.source_handle)) {
        return std::unexpected(table_error(Kind::unknown_source_handle, instance.source_handle));
      }
      if (!seen.insert(instance.instance_id).second) {
        return std::unexpected(with_id(Kind::duplicate_instance_id, instance.instance_id));
      }
      if (index > 0 && instances[index - 1].handle == instance.handle) {
        return std::unexpected(table_error(Kind::duplicate_instance_handle, instance.handle));
      }
    }
  }
  // Likewise needed before the parameter loop, where table.instance resolves each parent.
  table.instances_ = std::move(instances);
  {
    std::unordered_set<ParameterAddress, AddressHash> seen;
    seen.reserve(parameters.size());
    table.parameters_by_address_.reserve(parameters.size());
    for (std::size_t index = 0; index < parameters.size(); ++index) {
      const auto& parameter = parameters[index];
      const auto* instance = table.instance(parameter.instance_handle);
      if (instance == nullptr) {
        return std::unexpected(table_error(Kind::unknown_instance_handle, parameter.instance_handle));
      }
      // Uniqueness is judged on the instance ID and parameter ID together, so the same parameter
      // ID may appear under several instances.
      const ParameterAddress address{instance->instance_id, parameter.parameter_id};
      if (!seen.insert(address).second) {
        HandleTableError error = table_error(Kind::duplicate_parameter_address);
        error.address = address;
        return std::unexpected(error);
      }
      // Parameter handles need to be unique only within their instance: (1, 4) followed by (2, 4)
      // passes, while (2, 4) twice fails.
      if (index > 0 && parameters[index - 1].instance_handle == parameter.instance_handle &&
          parameters[index - 1].handle == parameter.handle) {
        return std::unexpected(table_error(Kind::duplicate_parameter_handle, parameter.instance_handle, parameter.handle));
      }
      // Added in handle order for now; the sort by address below is what makes parameter_handle
      // work.
      table.parameters_by_address_.push_back({address, parameter.handle});
    }
  }
  table.parameters_ = std::move(parameters);

  // These indexes copy the ID and handle of each entry, so that lookups by ID need no scan. They
  // are filled from the finished vectors and must be sorted before the table is returned.
  for (const auto& source : table.sources_) table.sources_by_id_.push_back({source.source_id, source.handle});
  for (const auto& instance : table.instances_) table.instances_by_id_.push_back({instance.instance_id, instance.handle});
  // The IDs were proved unique above, so there are no ties and a plain sort is enough.
  std::sort(table.sources_by_id_.begin(), table.sources_by_id_.end(), [](const auto& l, const auto& r) { return l.id < r.id; });
  std::sort(table.instances_by_id_.begin(), table.instances_by_id_.end(),
            [](const auto& l, const auto& r) { return l.id < r.id; });
  std::sort(table.parameters_by_address_.begin(), table.parameters_by_address_.end(),
            [](const auto& l, const auto& r) { return l.address < r.address; });
  return table;
}

// Returns one pair per instance, in the order in which the table lists its instances.
std::vector<InstanceSource> session_handle_table_instance_sources(const SessionHandleTable& table) {
  std::vector<InstanceSource> out;
  out.reserve(table.instances().size());
  for (const auto& instance : table.instances()) {
    // A validated table names only its own sources.
    out.push_back({instance.instance_id, *table.source_id(instance.source_handle)});
  }
  return out;
}

// The name is checked before it is moved into the entry. Whether the ID is unique and known to the
// table is not decided here but in session_manifest_validate.
base::Result<SourceManifestEntry, ManifestError> source_manifest_entry_new(const Identity& source_id, std::string name) {
  if (auto checked = manifest_name_validate(name, ManifestNameKind::Source); !checked) {
    return std::unexpected(checked.error());
  }
  return SourceManifestEntry(source_id, std::move(name));
}

base::Result<PluginManifestEntry, ManifestError> plugin_manifest_entry_new(const Identity& plugin_id, std::string name) {
  if (auto checked = manifest_name_validate(name, ManifestNameKind::Plugin); !checked) {
    return std::unexpected(checked.error());
  }
  return PluginManifestEntry(plugin_id, std::move(name));
}

// The source and plugin IDs are stored as given; session_manifest_validate later compares them
// with the table and with the plugin manifest.
base::Result<PluginInstanceManifestEntry, ManifestError> plugin_instance_manifest_entry_new(
    const Identity& instance_id, const Identity& source_id, const Identity& plugin_id, std::string name) {
  if (auto checked = manifest_name_validate(name, ManifestNameKind::Instance); !checked) {
    return std::unexpected(checked.error());
  }
  return PluginInstanceManifestEntry(instance_id, source_id, plugin_id, std::move(name));
}

// Requires the manifests to cover exactly the sources and instances of the table, and exactly the
// plugins the instances use. It owns its arguments: they are sorted in place, and moved into the
// result once every check has passed.
base::Result<SessionSetup, ManifestError> session_manifest_validate(SessionHandleTable table,
                                                                     std::vector<SourceManifestEntry> sources,
                                                                     std::vector<PluginManifestEntry> plugins,
                                                                     std::vector<PluginInstanceManifestEntry> instances) {
  using MKind = ManifestError::Kind;
  // Sorting by ID puts duplicates side by side for first_duplicate and lets the set comparisons
  // below run as plain sequence comparisons. The finished setup receives the entries in this
  // order.
  std::stable_sort(sources.begin(), sources.end(), [](const auto& l, const auto& r) { return l.source_id() < r.source_id(); });
  std::stable_sort(plugins.begin(), plugins.end(), [](const auto& l, const auto& r) { return l.plugin_id() < r.plugin_id(); });
  std::stable_sort(instances.begin(), instances.end(),
                   [](const auto& l, const auto& r) { return l.instance_id() < r.instance_id(); });
  if (auto id = first_duplicate(sources, [](const auto& e) { return e.source_id(); })) {
    return std::unexpected(manifest_error(MKind::duplicate_source, id));
  }
  if (auto id = first_duplicate(plugins, [](const auto& e) { return e.plugin_id(); })) {
    return std::unexpected(manifest_error(MKind::duplicate_plugin, id));
  }
  if (auto id = first_duplicate(instances, [](const auto& e) { return e.instance_id(); })) {
    return std::unexpected(manifest_error(MKind::duplicate_instance, id));
  }
  // Both sides are sorted and unique, so equal sets are equal sequences.
  std::vector<Identity> table_sources;
  for (const auto& source : table.sources()) table_sources.push_back(source.source_id);
  // The table lists sources by handle, so their IDs must be sorted again: handle 1 for B and
  // handle 2 for A give B, A, which becomes A, B.
  std::sort(table_sources.begin(), table_sources.end());
  // This form of std::equal also compares lengths, so an entry missing on either side counts as a
  // mismatch.
  if (!std::equal(table_sources.begin(), table_sources.end(), sources.begin(), sources.end(),
                  [](const Identity& id, const SourceManifestEntry& e) { return id == e.source_id(); })) {
    return std::unexpected(manifest_error(MKind::source_manifest_mismatch));
  }
  std::vector<Identity> table_instances;
  for (const auto& instance : table.instances()) table_instances.push_back(instance.instance_id);
  std::sort(table_instances.begin(), table_instances.end());
  if (!std::equal(table_instances.begin(), table_instances.end(), instances.begin(), instances.end(),
                  [](const Identity& id, const PluginInstanceManifestEntry& e) { return id == e.instance_id(); })) {
    return std::unexpected(manifest_error(MKind::instance_manifest_mismatch));
  }
  for (const auto& entry : instances) {
    // Both the dereference here and the pointer used below rely on the instance comparison above,
    // which proved that each manifest instance is in the table. This loop must not move ahead of
    // it.
    const auto* assignment = table.instance(*table.instance_handle(entry.instance_id()));
    if (table.source_id(assignment->source_handle) != entry.source_id()) {
      return std::unexpected(manifest_error(MKind::instance_source_mismatch, entry.instance_id()));
    }
  }
  // The table knows nothing of plugins, so the expected set is collected from the instance
  // entries. Several instances may share a plugin: P, Q, P is sorted to P, P, Q and reduced to P,
  // Q. A plugin entry that no instance uses fails just like a missing one.
  std::vector<Identity> referenced;
  for (const auto& entry : instances) referenced.push_back(entry.plugin_id());
  std::sort(referenced.begin(), referenced.end());
  referenced.erase(std::unique(referenced.begin(), referenced.end()), referenced.end());
  if (!std::equal(referenced.begin(), referenced.end(), plugins.begin(), plugins.end(),
                  [](const Identity& id, const PluginManifestEntry& e) { return id == e.plugin_id(); })) {
    return std::unexpected(manifest_error(MKind::plugin_manifest_mismatch));
  }
  return SessionSetup(std::move(table), std::move(sources), std::move(plugins), std::move(instances));
}

// Errors come back in a fixed order: reading, version, session ID, epoch, table entries, the table
// as a whole, then the manifests. A payload with several faults reports only the first one met.
base::Result<SessionSetup, PayloadError> protocol_decode_session_setup(std::span<const std::uint8_t> payload) {
  SetupMessage message;
  // Protobuf fields may arrive in any order, so this pass only collects them. Checks on their
  // meaning wait until the whole payload has been read.
  auto decoded = wire::read(payload, kMaxStructuredPayloadBytes, [&](proto3::Field& field) -> proto3::Status {
    switch (field.number()) {
      case 1: return field.read_message(message.version, wire::read_version);
      case 2: return field.read(message.session_id);
      case 3: return field.read(message.epoch);
      case 4: return field.read_message(message.sources, read_source);
      case 5: return field.read_message(message.instances, read_instance);
      case 6: return field.read_message(message.parameters, read_parameter);
      case 7: return field.read_message(message.source_manifest, read_named);
      case 8: return field.read_message(message.plugin_manifest, read_named);
      case 9: return field.read_message(message.instance_manifest, read_instance_entry);
      default: return {};
    }
  });
  if (!decoded) return std::unexpected(decoded.error());
  if (!message.version) return std::unexpected(PayloadError::of(PayloadError::Kind::missing_version));
  auto version = wire::to_version(*message.version);
  if (!version) return std::unexpected(version.error());
  auto session_id = wire::to_identity(message.session_id, IdentityField::session_id);
  if (!session_id) return std::unexpected(session_id.error());
  if (message.epoch == 0) return zero_handle();

  std::vector<SourceHandleAssignment> sources;
  sources.reserve(message.sources.size());
  for (const auto& source : message.sources) {
    auto id = wire::to_identity(source.source_id, IdentityField::source_id);
    if (!id) return std::unexpected(id.error());
    if (source.handle == 0) return zero_handle();
    // The handle comes first in the assignment although the wire form starts with the ID.
    sources.push_back({source.handle, *id});
  }
  std::vector<InstanceHandleAssignment> instances;
  instances.reserve(message.instances.size());
  for (const auto& instance : message.instances) {
    auto id = wire::to_identity(instance.instance_id, IdentityField::instance_id);
    if (!id) return std::unexpected(id.error());
    if (instance.source_handle == 0 || instance.handle == 0) return zero_handle();
    // The source handle comes before the instance's own handle. Both are 32-bit numbers, so
    // swapping them would still compile and would link instances to the wrong sources.
    instances.push_back({instance.source_handle, instance.handle, *id});
  }
  std::vector<ParameterHandleAssignment> parameters;
  parameters.reserve(message.parameters.size());
  for (const auto& parameter : message.parameters) {
    if (parameter.instance_handle == 0) return zero_handle();
    auto id = wire::to_identity(parameter.parameter_id, IdentityField::parameter_id);
    if (!id) return std::unexpected(id.error());
    if (parameter.handle == 0) return zero_handle();
    parameters.push_back({parameter.instance_handle, parameter.handle, *id});
  }
  // The loops above settle only ID conversion and zero handles. Table sizes, the protocol version
  // range, duplicates and references between levels are left to this call.
  auto table = session_handle_table_new(*version, *session_id, message.epoch, std::move(sources), std::move(instances),
                                        std::move(parameters));
  if (!table) return std::unexpected(table_payload_error(table.error()));

  std::vector<SourceManifestEntry> source_entries;
  for (const auto& entry : message.source_manifest) {
    auto id = wire::to_identity(entry.id, IdentityField::source_id);
    if (!id) return std::unexpected(id.error());
    // The name is copied into an owned string here, since the message holds only a view of it.
    auto built = source_manifest_entry_new(*id, std::string(entry.name));
    if (!built) return std::unexpected(manifest_payload_error(built.error()));
    source_entries.push_back(std::move(*built));
  }
  std::vector<PluginManifestEntry> plugin_entries;
  for (const auto& entry : message.plugin_manifest) {
    auto id = wire::to_identity(entry.id, IdentityField::plugin_id);
    if (!id) return std::unexpected(id.error());
    auto built = plugin_manifest_entry_new(*id, std::string(entry.name));
    if (!built) return std::unexpected(manifest_payload_error(built.error()));
    plugin_entries.push_back(std::move(*built));
  }
  std::vector<PluginInstanceManifestEntry> instance_entries;
  instance_entries.reserve(message.instance_manifest.size());
  for (const auto& entry : message.instance_manifest) {
    auto instance_id = wire::to_identity(entry.instance_id, IdentityField::instance_id);
    if (!instance_id) return std::unexpected(instance_id.error());
    auto source_id = wire::to_identity(entry.source_id, IdentityField::source_id);
    if (!source_id) return std::unexpected(source_id.error());
    auto plugin_id = wire::to_identity(entry.plugin_id, IdentityField::plugin_id);
    if (!plugin_id) return std::unexpected(plugin_id.error());
    // All three IDs have the same type, so the compiler will not notice a changed order: instance,
    // source, plugin.
    auto built = plugin_instance_manifest_entry_new(*instance_id, *source_id, *plugin_id, std::string(entry.name));
    if (!built) return std::unexpected(manifest_payload_error(built.error()));
    instance_entries.push_back(std::move(*built));
  }
  // The table is moved away here and must not be read afterwards.
  auto setup = session_manifest_validate(std::move(*table), std::move(source_entries), std::move(plugin_entries),
                                         std::move(instance_entries));
  if (!setup) return std::unexpected(manifest_payload_error(setup.error()));
  // The setup carries a different error type from this function's result, so its value is moved
  // out and wrapped anew.
  return std::move(*setup);
}

std::vector<std::uint8_t> protocol_encode_session_setup(const SessionSetup& setup) {
  return proto3::encode([&](auto& sink) { write_setup(sink, setup); });
}

// Runs the same writer as the encoder, so a field added to write_setup is counted here without
// further change.
std::size_t protocol_encoded_session_setup_size(const SessionSetup& setup) {
  return proto3::encoded_size([&](auto& sink) { write_setup(sink, setup); });
}

// The size depends on the values, not only on the fields: protobuf stores numbers as varints, so
// handle 127 takes one byte and handle 128 takes two. Measure each assignment instead of assuming
// a fixed record size.
std::size_t protocol_encoded_parameter_assignment_record_size(const ParameterHandleAssignment& assignment) {
  return proto3::encoded_size([&](auto& sink) { write_parameter_assignment(sink, assignment); });
}

}  // namespace brindlex::protocol
