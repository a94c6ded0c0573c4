#pragma once
// The authority's state: the authoritative store and the topology published to clients (sources,
// plugins, instances, descriptors; which instances plugins registered and which of them have a live
// connection), with the operations of the source layer that change or read it. Only the authority
// thread owns an AuthorityState.

#include <cstdint>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_bridge/registration.hpp"
#include "brindlex/protocol/capabilities.hpp"
#include "brindlex/protocol/descriptor.hpp"
#include "brindlex/protocol/identity.hpp"
#include "brindlex/protocol/manifest.hpp"
#include "brindlex/protocol/parameter_messages.hpp"
#include "brindlex/protocol/session.hpp"
#include "brindlex/protocol/state.hpp"
#include "brindlex/state_core/state_store.hpp"

namespace brindlex::daemon {

using protocol::Identity;
using protocol::ParameterAddress;
using PluginRegistration = plugin_bridge::PluginBridgeRegistration;

// A refusal of the source layer; the text reaches the requester unchanged.
struct SourceError {
  std::string message;
  [[nodiscard]] std::string text() const { return message; }
};

struct RegisteredInstance {
  std::string name;
  Identity source_id;
  Identity plugin_id;
  friend bool operator==(const RegisteredInstance&, const RegisteredInstance&) = default;
};

// Orders addresses as usual and also finds every address of one instance.
struct AddressOrder {
  using is_transparent = void;
  bool operator()(const ParameterAddress& left, const ParameterAddress& right) const { return left < right; }
  bool operator()(const ParameterAddress& left, const Identity& instance) const { return left.instance_id < instance; }
  bool operator()(const Identity& instance, const ParameterAddress& right) const { return instance < right.instance_id; }
};

class AuthoritySource;  // authority_source.hpp

struct AuthorityState {
  state_core::StateStore store;
  protocol::CapabilityProfile capabilities;  // the fake source's, copied into every baseline
  Identity fake_source_id;
  Identity fake_plugin_id;
  Identity fake_instance_id;
  std::map<Identity, std::string> sources;
  std::map<Identity, std::string> plugins;
  std::map<Identity, RegisteredInstance> instances;
  std::map<ParameterAddress, protocol::ParameterDescriptor, AddressOrder> descriptors;
  std::set<Identity> registered_instances;  // by plugin sources; never the fake instance
  std::set<Identity> available_instances;   // with a live plugin connection
  // How each instance's commands reach it and who formats its values.
  std::map<Identity, std::shared_ptr<AuthoritySource>> instance_sources;
};

// The authority's initial state: the deterministic fake synth (seed 424242) and nothing else.
// A registered instance's source has no command queue until the authority gives it its connection's.
base::Result<AuthorityState, SourceError> build_authority_state();

// Admits a registration as a new instance, a reconnect with restored values or a reconnect with a
// replaced parameter set; true when the published topology changed. An error changes nothing.
base::Result<bool, SourceError> source_register_or_reconnect(AuthorityState& state,
                                                             const PluginRegistration& registration);
// The instance's connection is gone: it stays in the topology, its connection parameter goes to 0.
// Returns the state revision before that change, or nothing when the revision did not move.
base::Result<std::optional<state_core::StateRevision>, SourceError> source_mark_instance_unavailable(
    AuthorityState& state, const Identity& instance_id);
// Removes an unavailable instance, and a source or plugin left without instances (never the fake
// source); false when the instance was unknown.
base::Result<bool, SourceError> source_retire_instance(AuthorityState& state, const Identity& instance_id);

struct SessionBaseline {
  protocol::SessionSetup session_setup;
  protocol::ParameterManifest parameter_manifest;
  protocol::CapabilityProfile capabilities;
  protocol::StateSnapshot state_snapshot;
};

inline constexpr std::uint32_t kRequiredPayloadLimit = 2048;

// The whole topology for one client session; handles are numbered afresh in id order, so each
// delivery within one session carries its own epoch (1 for the first).
base::Result<SessionBaseline, SourceError> source_build_session_baseline(const AuthorityState& state,
                                                                         const Identity& session_id,
                                                                         std::uint32_t payload_limit,
                                                                         std::uint32_t epoch = 1);

struct FormattedDisplayText {
  std::string text;
  ParameterAddress address;
  double normalized_value = 0.0;
};

// The instance's source's own text for a value, nothing where no formatter applies, or a refusal.
base::Result<std::optional<FormattedDisplayText>, SourceError> source_format_display_text(
    const AuthorityState& state, const protocol::DisplayTextRequest& request);

}  // namespace brindlex::daemon
