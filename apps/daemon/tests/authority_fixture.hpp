#pragma once
// Plugin registrations built through the protocol's and the plugin bridge's own checks, for the
// authority's tests.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brindlex/daemon/authority/authority_state.hpp"
#include "brindlex/plugin_bridge/registration.hpp"
#include "brindlex/protocol/descriptor.hpp"

namespace brindlex::daemon::testing {

inline Identity id(std::uint8_t group, std::uint32_t number = 1) {
  std::vector<std::uint8_t> bytes(16, 0);
  bytes[0] = group;
  bytes[6] = 0x40;
  bytes[8] = 0x80;
  for (int index = 0; index < 4; ++index) bytes[12 + index] = static_cast<std::uint8_t>(number >> (8 * (3 - index)));
  return Identity::from_bytes(bytes, protocol::IdentityField::instance_id).value();
}

inline const Identity kPluginSession = id(0x70);
inline const Identity kPluginSource = id(0x71);
inline const Identity kPlugin = id(0x72);
inline Identity instance(std::uint32_t number) { return id(0x73, number); }
inline Identity parameter(std::uint32_t number) { return id(0x74, number); }
inline ParameterAddress address(std::uint32_t instance_number, std::uint32_t parameter_number) {
  return {instance(instance_number), parameter(parameter_number)};
}

// A continuous parameter with display text, native id "p<number>"; number 0 is the connection
// parameter.
inline protocol::ParameterDescriptor plugin_parameter(const Identity& instance_id, std::uint32_t number,
                                                      double normalized_default = 0.5) {
  return protocol::parameter_descriptor_validate(
             protocol::ParameterDescriptorFields{instance_id,
                                                 parameter(number),
                                                 protocol::NativeParameterId{number == 0 ? std::string("brindlex.connection")
                                                                                         : "p" + std::to_string(number)},
                                                 number == 0 ? "Plugin Connection" : "Parameter " + std::to_string(number),
                                                 std::nullopt,
                                                 {},
                                                 std::nullopt,
                                                 normalized_default,
                                                 protocol::ContinuousKind{},
                                                 protocol::ParameterFlags{true, true, true, false},
                                                 std::nullopt,
                                                 true,
                                                 protocol::ControlHint{},
                                                 {}})
      .value();
}

struct RegistrationSpec {
  std::uint32_t instance_number = 1;
  std::string instance_name = "Instance 1";
  std::string source_name = "Plugin Host";
  Identity source_id = kPluginSource;
  Identity plugin_id = kPlugin;
  std::optional<Identity> instance_id{};  // instead of instance(instance_number)
  // The connection parameter first (at 1.0), then parameters 1..count at `value`.
  std::uint32_t parameter_count = 2;
  double value = 0.5;
  bool with_connection = true;
  std::vector<std::pair<std::uint32_t, double>> values{};  // overrides by parameter number
  double changed_default = 0.5;                          // of parameter 1
};

inline PluginRegistration registration(const RegistrationSpec& spec) {
  const Identity instance_id = spec.instance_id.value_or(instance(spec.instance_number));
  std::vector<protocol::ParameterDescriptor> descriptors;
  std::vector<protocol::SnapshotParameter> entries;
  std::vector<protocol::ParameterHandleAssignment> handles;
  for (std::uint32_t number = spec.with_connection ? 0 : 1; number <= spec.parameter_count; ++number) {
    descriptors.push_back(plugin_parameter(instance_id, number, number == 1 ? spec.changed_default : 0.5));
    double value = number == 0 ? 1.0 : spec.value;
    for (const auto& [overridden, override_value] : spec.values) {
      if (overridden == number) value = override_value;
    }
    entries.push_back({instance_id, parameter(number), value, 0, 0});
    handles.push_back({1, static_cast<std::uint32_t>(handles.size() + 1), parameter(number)});
  }
  auto table = protocol::session_handle_table_new({1, 5}, kPluginSession, 1, {{1, spec.source_id}},
                                                  {{1, 1, instance_id}}, std::move(handles))
                   .value();
  auto setup = protocol::session_manifest_validate(
                   std::move(table), {protocol::source_manifest_entry_new(spec.source_id, spec.source_name).value()},
                   {protocol::plugin_manifest_entry_new(spec.plugin_id, "Plugin").value()},
                   {protocol::plugin_instance_manifest_entry_new(instance_id, spec.source_id, spec.plugin_id,
                                                                 spec.instance_name)
                        .value()})
                   .value();
  auto manifest = protocol::parameter_manifest_new({1, 5}, std::move(descriptors)).value();
  auto snapshot = protocol::state_snapshot_new({1, 5}, kPluginSession, 0, std::move(entries)).value();
  return plugin_bridge::check_registration_topology(std::move(setup), std::move(manifest), std::move(snapshot)).value();
}

inline AuthorityState fresh_state() { return build_authority_state().value(); }

// Everything an error must leave as it was.
struct StateFacts {
  state_core::StateRevision revision;
  std::vector<protocol::SnapshotParameter> values;
  std::size_t window;
  std::map<Identity, std::string> sources;
  std::map<Identity, std::string> plugins;
  std::map<Identity, RegisteredInstance> instances;
  std::vector<ParameterAddress> descriptors;
  std::set<Identity> registered;
  std::set<Identity> available;
  friend bool operator==(const StateFacts&, const StateFacts&) = default;
};

inline StateFacts facts(const AuthorityState& state) {
  std::vector<ParameterAddress> descriptors;
  for (const auto& [at, descriptor] : state.descriptors) descriptors.push_back(at);
  return StateFacts{state.store.state_revision(),
                    state_core::state_store_snapshot(state.store, kPluginSession).value().parameters(),
                    state.store.retained_deltas().size(),
                    state.sources,
                    state.plugins,
                    state.instances,
                    std::move(descriptors),
                    state.registered_instances,
                    state.available_instances};
}

}  // namespace brindlex::daemon::testing

#include "brindlex/daemon/authority/authority_worker.hpp"

namespace brindlex::daemon::testing {

// An AuthorityWorker driven turn by turn on the test's thread, with a manual clock.
struct WorkerHarness {
  WorkerHarness()
      : clock(std::make_shared<base::ManualClock>()), counters(std::make_shared<DeliveryCounters>()),
        channel(make_channel<AuthorityRequest>(kAuthorityRequestCapacity)),
        worker(fresh_state(), std::move(channel.second), id(0x7e), AuthorityContext{counters, clock}, nullptr) {}

  struct Attached {
    ReplyReceiver<AttachReply> reply;
    ClientDeliveryTarget target;
    SharedFlag topology_changed;
    Identity session_id;
    Identity source_id;
  };

  Attached attach(std::uint64_t connection_id, const Identity& session_id, const Identity& source_id,
                  std::optional<protocol::ResumeLineage> lineage = std::nullopt, bool subscribed = true) {
    auto [sender, receiver] = make_reply_slot<AttachReply>();
    ClientDeliveryTarget target{std::make_shared<ClientDeliveryQueues>(counters, 2048, clock->now()), make_flag(true),
                                make_flag(false), kAwaitingActivation};
    SharedFlag topology = make_flag(false);
    (void)worker.turn(AuthorityRequest{AttachClientRequest{protocol::StateResumeRequest{{1, 5}, lineage},
                                                           std::move(sender), target, topology, counters,
                                                           connection_id, session_id, source_id, 8192, subscribed}});
    return Attached{std::move(receiver), target, topology, session_id, source_id};
  }

  ActivationReply activate(std::uint64_t connection_id) {
    auto [sender, receiver] = make_reply_slot<ActivationReply>();
    (void)worker.turn(AuthorityRequest{ActivateClientBaselineRequest{std::move(sender), connection_id}});
    return receiver.wait_for(std::chrono::seconds(1)).value_or(std::unexpected(std::string("no reply")));
  }

  struct Registered {
    ReplyReceiver<RegistrationReply> reply;
    PluginCommandTarget commands;
  };

  Registered register_plugin(std::uint64_t connection_id, const RegistrationSpec& spec = {}) {
    auto [sender, receiver] = make_reply_slot<RegistrationReply>();
    PluginCommandTarget commands{std::make_shared<PluginCommandQueue>(), make_flag(true), make_flag(false),
                                 make_flag(false)};
    (void)worker.turn(AuthorityRequest{RegisterPluginSourceRequest{
        std::move(sender), std::make_unique<PluginRegistration>(registration(spec)), commands, connection_id,
        kPluginSession, spec.source_id}});
    return Registered{std::move(receiver), commands};
  }

  std::shared_ptr<base::ManualClock> clock;
  SharedCounters counters;
  std::pair<RequestSender, RequestReceiver> channel;
  AuthorityWorker worker;
};

}  // namespace brindlex::daemon::testing
