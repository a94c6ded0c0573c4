/*
 * Maps the identities of one session to 32-bit handles and back, then pairs that mapping with the
 * names of its sources, plugins and instances. Assignments go through session_handle_table_new,
 * names through the three entry factories, and session_manifest_validate joins the results into a
 * SessionSetup, the form the encoder takes and the decoder returns. The constructors are private,
 * so a new table, entry or setup comes from its factory. Handles form a chain: a parameter points
 * to its instance, and an instance to its source.
 */
#pragma once
// Session handle tables and the session.setup payload: short numeric handles for the sources,
// instances and parameters of one session, and the manifests that name them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/protocol/identity.hpp"
#include "brindlex/protocol/manifest.hpp"
#include "brindlex/protocol/payload_error.hpp"
#include "brindlex/protocol/version.hpp"

namespace brindlex::protocol {

// Exceeding one of these three limits is reported as table_too_large, with the count in first and
// the maximum in second: 4097 sources give first 4097, second 4096 and table Sources.
inline constexpr std::size_t kMaxTableSources = 4096;
inline constexpr std::size_t kMaxTableInstances = 65536;
inline constexpr std::size_t kMaxTableParameters = 65536;

struct SourceHandleAssignment {
  std::uint32_t handle;
  Identity source_id;
  friend bool operator==(const SourceHandleAssignment&, const SourceHandleAssignment&) = default;
};
// An instance handle is unique across the whole table, not just under its source, so it identifies
// the instance by itself; source_handle must name an entry in the source list.
struct InstanceHandleAssignment {
  std::uint32_t source_handle;
  std::uint32_t handle;
  Identity instance_id;
  friend bool operator==(const InstanceHandleAssignment&, const InstanceHandleAssignment&) = default;
};
// A parameter handle is unique only within its instance: (3, 1) and (4, 1) may both exist and
// stand for different parameters. No source handle is stored, since the instance leads to it.
struct ParameterHandleAssignment {
  std::uint32_t instance_handle;
  std::uint32_t handle;
  Identity parameter_id;
  friend bool operator==(const ParameterHandleAssignment&, const ParameterHandleAssignment&) = default;
};

enum class HandleTableKind : std::uint8_t { Sources, Instances, Parameters };

// Check kind before reading the other fields, because first and second change meaning with it. For
// a size limit they are count and maximum; for an epoch conflict, expecting 7 and receiving 6
// gives first 7 and second 6.
struct HandleTableError {
  enum class Kind : std::uint8_t {
    state_sync,
    zero_handle_or_epoch,
    unsupported_protocol,
    batch_protocol_mismatch,
    batch_session_mismatch,
    table_too_large,
    duplicate_source_id,
    duplicate_source_handle,
    unknown_source,
    unknown_source_handle,
    duplicate_instance_id,
    duplicate_instance_handle,
    unknown_instance,
    unknown_instance_handle,
    duplicate_parameter_address,
    duplicate_parameter_handle,
    unknown_parameter_address,
    unknown_parameter_handle,
    epoch_mismatch,
    invalid_compact_batch_range,
    compact_batch_size,
    compact_batch_handles_out_of_order,
    compact_batch_revision_out_of_range,
  };
  Kind kind;
  ProtocolVersion version;                         // unsupported_protocol
  HandleTableKind table = HandleTableKind::Sources;  // table_too_large
  std::uint64_t first = 0;   // counts, handles (the instance handle first), the expected epoch
  std::uint64_t second = 0;  // maxima, parameter handles, the received epoch
  std::optional<Identity> id;
  std::optional<ParameterAddress> address;
  // Text is kept rather than the error object, so this header need not depend on the one that
  // declares StateSyncError; the wrapped error's separate fields cannot be read back from here.
  std::string state_sync_text;  // state_sync: the wrapped error's text

  [[nodiscard]] std::string text() const;
};
inline std::string protocol_display_handle_table_error(const HandleTableError& error) { return error.text(); }

// The validated table, immutable once built. Lists are sorted by handle (parameters by instance
// handle, then handle); the lookups search them or their sorted id indexes.
class SessionHandleTable {
 public:
  [[nodiscard]] ProtocolVersion protocol_version() const { return version_; }
  [[nodiscard]] const Identity& session_id() const { return session_id_; }
  [[nodiscard]] std::uint32_t epoch() const { return epoch_; }
  [[nodiscard]] const std::vector<SourceHandleAssignment>& sources() const { return sources_; }
  [[nodiscard]] const std::vector<InstanceHandleAssignment>& instances() const { return instances_; }
  [[nodiscard]] const std::vector<ParameterHandleAssignment>& parameters() const { return parameters_; }

  [[nodiscard]] std::optional<std::uint32_t> source_handle(const Identity& source_id) const;
  [[nodiscard]] std::optional<Identity> source_id(std::uint32_t handle) const;
  [[nodiscard]] std::optional<std::uint32_t> instance_handle(const Identity& instance_id) const;
  // Yields the whole assignment, so one lookup gives both the instance id and the source handle
  // needed to go on to source_id.
  [[nodiscard]] const InstanceHandleAssignment* instance(std::uint32_t handle) const;
  [[nodiscard]] std::optional<std::uint32_t> parameter_handle(const ParameterAddress& address) const;
  // Both handles are needed because the parameter handle alone can match a parameter in several
  // instances.
  [[nodiscard]] std::optional<Identity> parameter_id(std::uint32_t instance_handle, std::uint32_t handle) const;

  // The three id indexes are left out: they are derived from the lists compared here, and their
  // element types have no operator==, so a defaulted comparison would not do. A new field that is
  // not derived must be added by hand. The epoch counts, so the same assignments under epochs 1
  // and 2 make unequal tables.
  friend bool operator==(const SessionHandleTable& left, const SessionHandleTable& right) {
    return left.version_ == right.version_ && left.session_id_ == right.session_id_ && left.epoch_ == right.epoch_ &&
           left.sources_ == right.sources_ && left.instances_ == right.instances_ &&
           left.parameters_ == right.parameters_;
  }

 private:
  friend base::Result<SessionHandleTable, HandleTableError> session_handle_table_new(
      ProtocolVersion, const Identity&, std::uint32_t, std::vector<SourceHandleAssignment>,
      std::vector<InstanceHandleAssignment>, std::vector<ParameterHandleAssignment>);
  // Sets just the version and session id; the factory, as a friend, has to fill the epoch, lists
  // and indexes before handing the table out. Until then epoch_ is 0, a value no finished table
  // has.
  SessionHandleTable(ProtocolVersion version, const Identity& session_id) : version_(version), session_id_(session_id) {}

  struct IdHandle {
    Identity id;
    std::uint32_t handle;
  };
  struct AddressHandle {
    ParameterAddress address;
    std::uint32_t handle;
  };

  ProtocolVersion version_;
  Identity session_id_;
  std::uint32_t epoch_ = 0;
  std::vector<SourceHandleAssignment> sources_;
  std::vector<InstanceHandleAssignment> instances_;
  std::vector<ParameterHandleAssignment> parameters_;
  // These indexes run by identity for id-to-handle lookups, while the lists serve the opposite
  // direction. Code that changes a list must rebuild its index as well, or the two directions
  // disagree.
  std::vector<IdHandle> sources_by_id_;
  std::vector<IdHandle> instances_by_id_;
  std::vector<AddressHandle> parameters_by_address_;
};

// Version 1.2 to 1.5; all handles and the epoch non-zero; the size limits; then, in sorted order,
// unique source ids and handles, known source handles, unique instance ids and handles, known
// instance handles, unique parameter addresses and (instance handle, handle) pairs.
base::Result<SessionHandleTable, HandleTableError> session_handle_table_new(
    ProtocolVersion version, const Identity& session_id, std::uint32_t epoch,
    std::vector<SourceHandleAssignment> sources, std::vector<InstanceHandleAssignment> instances,
    std::vector<ParameterHandleAssignment> parameters);

// Resolves the handle link: if source handle 2 belongs to source S and an instance carries
// source_handle 2, the entry pairs that instance's id with S.
struct InstanceSource {
  Identity instance_id;
  Identity source_id;
};
// For every instance, in handle order, its id and its source's id.
std::vector<InstanceSource> session_handle_table_instance_sources(const SessionHandleTable& table);

class SourceManifestEntry {
 public:
  [[nodiscard]] const Identity& source_id() const { return source_id_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  friend bool operator==(const SourceManifestEntry&, const SourceManifestEntry&) = default;

 private:
  friend base::Result<SourceManifestEntry, ManifestError> source_manifest_entry_new(const Identity&, std::string);
  SourceManifestEntry(const Identity& id, std::string name) : source_id_(id), name_(std::move(name)) {}
  Identity source_id_;
  std::string name_;
};

class PluginManifestEntry {
 public:
  [[nodiscard]] const Identity& plugin_id() const { return plugin_id_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  friend bool operator==(const PluginManifestEntry&, const PluginManifestEntry&) = default;

 private:
  friend base::Result<PluginManifestEntry, ManifestError> plugin_manifest_entry_new(const Identity&, std::string);
  PluginManifestEntry(const Identity& id, std::string name) : plugin_id_(id), name_(std::move(name)) {}
  Identity plugin_id_;
  std::string name_;
};

// Links by full identity rather than by handle, so an entry can be built without a table; whether
// its source and plugin fit the session is settled later by session_manifest_validate.
class PluginInstanceManifestEntry {
 public:
  [[nodiscard]] const Identity& instance_id() const { return instance_id_; }
  [[nodiscard]] const Identity& source_id() const { return source_id_; }
  [[nodiscard]] const Identity& plugin_id() const { return plugin_id_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  friend bool operator==(const PluginInstanceManifestEntry&, const PluginInstanceManifestEntry&) = default;

 private:
  friend base::Result<PluginInstanceManifestEntry, ManifestError> plugin_instance_manifest_entry_new(
      const Identity&, const Identity&, const Identity&, std::string);
  PluginInstanceManifestEntry(const Identity& instance, const Identity& source, const Identity& plugin, std::string name)
      : instance_id_(instance), source_id_(source), plugin_id_(plugin), name_(std::move(name)) {}
  Identity instance_id_;
  Identity source_id_;
  Identity plugin_id_;
  std::string name_;
};

base::Result<SourceManifestEntry, ManifestError> source_manifest_entry_new(const Identity& source_id, std::string name);
base::Result<PluginManifestEntry, ManifestError> plugin_manifest_entry_new(const Identity& plugin_id, std::string name);
base::Result<PluginInstanceManifestEntry, ManifestError> plugin_instance_manifest_entry_new(
    const Identity& instance_id, const Identity& source_id, const Identity& plugin_id, std::string name);

// table().sources() lists handle assignments while source_manifest() lists names for the same
// sources, and they run in different orders, by handle and by id. Match them by identity, not by
// position; the same goes for instances.
class SessionSetup {
 public:
  [[nodiscard]] const SessionHandleTable& table() const { return table_; }
  [[nodiscard]] const std::vector<SourceManifestEntry>& source_manifest() const { return sources_; }
  [[nodiscard]] const std::vector<PluginManifestEntry>& plugin_manifest() const { return plugins_; }
  [[nodiscard]] const std::vector<PluginInstanceManifestEntry>& instance_manifest() const { return instances_; }
  friend bool operator==(const SessionSetup&, const SessionSetup&) = default;

 private:
  friend base::Result<SessionSetup, ManifestError> session_manifest_validate(
      SessionHandleTable, std::vector<SourceManifestEntry>, std::vector<PluginManifestEntry>,
      std::vector<PluginInstanceManifestEntry>);
  SessionSetup(SessionHandleTable table, std::vector<SourceManifestEntry> sources,
               std::vector<PluginManifestEntry> plugins, std::vector<PluginInstanceManifestEntry> instances)
      : table_(std::move(table)), sources_(std::move(sources)), plugins_(std::move(plugins)),
        instances_(std::move(instances)) {}
  SessionHandleTable table_;
  std::vector<SourceManifestEntry> sources_;
  std::vector<PluginManifestEntry> plugins_;
  std::vector<PluginInstanceManifestEntry> instances_;
};

// The manifests sorted by id, without duplicates, covering exactly the table's sources and
// instances, each instance on its assigned source, and exactly the plugins the instances name.
base::Result<SessionSetup, ManifestError> session_manifest_validate(SessionHandleTable table,
                                                                     std::vector<SourceManifestEntry> sources,
                                                                     std::vector<PluginManifestEntry> plugins,
                                                                     std::vector<PluginInstanceManifestEntry> instances);

// A new SessionSetup can come only from session_manifest_validate, and its table only from
// session_handle_table_new, so a decoded setup has met the rules of both. A breach of those rules
// has to reach the caller as a PayloadError.
base::Result<SessionSetup, PayloadError> protocol_decode_session_setup(std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> protocol_encode_session_setup(const SessionSetup& setup);
std::size_t protocol_encoded_session_setup_size(const SessionSetup& setup);
// The bytes one parameter assignment adds to a session.setup payload (its whole field record), so
// that payload sizes can be summed exactly without encoding each candidate.
std::size_t protocol_encoded_parameter_assignment_record_size(const ParameterHandleAssignment& assignment);

}  // namespace brindlex::protocol
