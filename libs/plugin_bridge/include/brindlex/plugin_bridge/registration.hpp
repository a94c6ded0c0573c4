#pragma once
// Plugin registrations: the bounded topology every registration has (one source, one plugin, one
// instance and its parameters), the plugin's own published contract, the builders, and the
// daemon-side matching and joining of registration payloads.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/protocol/descriptor.hpp"
#include "brindlex/protocol/identity.hpp"
#include "brindlex/protocol/manifest.hpp"
#include "brindlex/protocol/session.hpp"
#include "brindlex/protocol/state.hpp"
#include "brindlex/protocol/version.hpp"

namespace brindlex::plugin_bridge {

using protocol::Identity;

struct PluginBridgeError {
  enum class Kind : std::uint8_t { wrong_bounded_topology, contract_mismatch, payload_too_large, invalid_contract };
  Kind kind;
  protocol::MessageType message_type = protocol::MessageType::SessionSetup;  // payload_too_large
  std::uint64_t size = 0;                                                      // payload_too_large
  std::uint64_t bound = 0;                                                     // payload_too_large
  std::string detail;  // invalid_contract: the lower-level error's text

  [[nodiscard]] std::string text() const;

  static PluginBridgeError wrong_topology() { return {Kind::wrong_bounded_topology, {}, 0, 0, {}}; }
  static PluginBridgeError mismatch() { return {Kind::contract_mismatch, {}, 0, 0, {}}; }
  static PluginBridgeError too_large(protocol::MessageType type, std::uint64_t size, std::uint64_t bound) {
    return {Kind::payload_too_large, type, size, bound, {}};
  }
  static PluginBridgeError invalid(std::string text) {
    return {Kind::invalid_contract, protocol::MessageType::SessionSetup, 0, 0, std::move(text)};
  }
};
inline std::string plugin_bridge_error_display(const PluginBridgeError& error) { return error.text(); }

// A registration that satisfies the bounded topology; only the builders and the matching make one.
class PluginBridgeRegistration {
 public:
  [[nodiscard]] const protocol::SessionSetup& session() const { return session_; }
  [[nodiscard]] const protocol::ParameterManifest& manifest() const { return manifest_; }
  [[nodiscard]] const protocol::StateSnapshot& snapshot() const { return snapshot_; }
  friend bool operator==(const PluginBridgeRegistration&, const PluginBridgeRegistration&) = default;

 private:
  friend base::Result<PluginBridgeRegistration, PluginBridgeError> check_registration_topology(
      protocol::SessionSetup, protocol::ParameterManifest, protocol::StateSnapshot);
  PluginBridgeRegistration(protocol::SessionSetup session, protocol::ParameterManifest manifest,
                           protocol::StateSnapshot snapshot)
      : session_(std::move(session)), manifest_(std::move(manifest)), snapshot_(std::move(snapshot)) {}
  protocol::SessionSetup session_;
  protocol::ParameterManifest manifest_;
  protocol::StateSnapshot snapshot_;
};

const Identity& registration_instance_id(const PluginBridgeRegistration& registration);

// ---- The plugin's own published contract ----

// The protocol version of every registration payload, built or matched.
inline constexpr protocol::ProtocolVersion kRegistrationVersion = protocol::kNewestProtocolVersion;

inline constexpr std::string_view kPluginBridgeSourceIdText = "61000000-0000-4000-8000-000000000001";
inline constexpr std::string_view kPluginBridgePluginIdText = "62000000-0000-4000-8000-000000000001";
inline constexpr std::string_view kConnectionParameterIdText = "64000000-0000-4000-8000-000000000001";
inline constexpr std::string_view kGainParameterIdText = "64000000-0000-4000-8000-000000000002";
inline constexpr std::string_view kPluginBridgeSourceName = "Brindlex DAW";
inline constexpr std::string_view kPluginBridgePluginName = "Brindlex Gain";
inline constexpr std::string_view kConnectionNativeId = "brindlex.connection";
inline constexpr std::string_view kGainNativeId = "gain";
inline constexpr double kGainDefault = 0.9090909090909091;  // the double nearest to 10/11
// The gain's decibels, linear in its normalized value: the default is 0 dB.
inline constexpr protocol::NativeValueRange kGainDecibels{-60.0, 6.0};

base::Result<Identity, PluginBridgeError> plugin_bridge_source_id();
base::Result<Identity, PluginBridgeError> plugin_bridge_plugin_id();
base::Result<Identity, PluginBridgeError> connection_parameter_id();
base::Result<Identity, PluginBridgeError> gain_parameter_id();

base::Result<protocol::ParameterDescriptor, PluginBridgeError> gain_parameter_descriptor(const Identity& instance_id,
                                                                                          const Identity& parameter_id);
base::Result<protocol::ParameterDescriptor, PluginBridgeError> connection_parameter_descriptor(
    const Identity& instance_id, const Identity& parameter_id);

using RegistrationEntry = std::pair<protocol::ParameterDescriptor, double>;

// One source, one plugin, one instance and the entries' parameters with their current values; every
// value must be a normalized value and the result must pass the daemon's topology checks, so that a
// registration the daemon would refuse is refused here already. The plugin's own registration and a
// hosted plugin's go through this one assembly; only their identities, names and entries differ.
struct RegistrationTopology {
  Identity session_id;
  Identity source_id;
  std::string source_name;
  Identity plugin_id;
  std::string plugin_name;
  Identity instance_id;
  std::string instance_name;
};
base::Result<PluginBridgeRegistration, PluginBridgeError> assemble_plugin_registration(
    RegistrationTopology topology, std::vector<RegistrationEntry> entries);

// The plugin's own registration: "Plugin Connection" at 1.0 and "Gain" at `gain_value`.
base::Result<PluginBridgeRegistration, PluginBridgeError> build_plugin_bridge_registration(
    const Identity& session_id, const Identity& instance_id, std::string instance_name, double gain_value);

// ---- Matching on the daemon side ----

// The last stage of matching: exactly one source, plugin and instance; version 1.5 everywhere; the
// snapshot of the table's session at revision 0 with one entry per descriptor, at revision 0 and
// within its descriptor's domain; descriptors of the one instance, none an action.
base::Result<PluginBridgeRegistration, PluginBridgeError> check_registration_topology(
    protocol::SessionSetup session, protocol::ParameterManifest manifest, protocol::StateSnapshot snapshot);

// Joins the chunks of each payload type (in arrival order) and checks the result.
base::Result<PluginBridgeRegistration, PluginBridgeError> validate_plugin_registration(
    std::vector<protocol::SessionSetup> session_chunks, std::vector<protocol::ParameterManifest> manifest_chunks,
    std::vector<protocol::StateSnapshot> snapshot_chunks);

// Collects the registration payloads of one connection and validates them once the snapshot
// entries received cover the descriptors received (at least one). It refuses more entries than
// descriptors, more than 65,536 descriptors, assignments, entries or chunks of one type, and a
// further session.setup chunk that does not repeat the first one's single source, plugin and
// instance, each as soon as it arrives, so a peer cannot make it hold more than one
// registration's worth. Once it has returned a registration or an error it accepts nothing more.
class PluginRegistrationJoiner {
 public:
  using Step = base::Result<std::optional<PluginBridgeRegistration>, PluginBridgeError>;

  Step add_session_setup(protocol::SessionSetup chunk);
  Step add_parameter_manifest(protocol::ParameterManifest chunk);
  Step add_state_snapshot(protocol::StateSnapshot chunk);

 private:
  Step fail(PluginBridgeError error);
  Step refuse_when_finished();

  std::vector<protocol::SessionSetup> session_chunks_;
  std::vector<protocol::ParameterManifest> manifest_chunks_;
  std::vector<protocol::StateSnapshot> snapshot_chunks_;
  std::size_t assignments_ = 0;
  std::size_t descriptors_ = 0;
  std::size_t entries_ = 0;
  bool finished_ = false;
};

}  // namespace brindlex::plugin_bridge
