/*
 * Builds what the fake source registers with: a handle table and manifests, parameter descriptors,
 * capabilities and a baseline snapshot. fake_source_new turns the seed into a model, and
 * build_fake_source_registration assembles the rest from it with the help of the three functions
 * above it. The first step that refuses its input ends the build with a FakeSourceError. Handles
 * come from a descriptor's position, so the order of model.parameters carries meaning.
 * authority_plugin_fingerprint stands apart and reports its errors as plain strings.
 */
#include "brindlex/fake_source/registration.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace brindlex::fake_source {
namespace {

FakeSourceError invalid(std::string detail) { return FakeSourceError{FakeSourceError::Kind::invalid_model, std::move(detail)}; }

// Flattens a protocol or store error into text behind a label. Errors that are already a
// FakeSourceError are passed on unchanged instead, which keeps the "invalid fake-synth model: "
// prefix from appearing twice.
template <class Error>
FakeSourceError in_context(std::string_view context, const Error& error) {
  return invalid(std::string(context) + ": " + error.text());
}


}  // namespace

base::Result<protocol::CapabilityProfile, FakeSourceError> fake_source_capabilities(std::uint32_t payload_bound) {
  using protocol::CapabilityFeature;
  // The caller's bound can lower the payload size but not raise it past kPayloadBound: with that
  // at 2048, 8192 gives 2048 and 1000 stays 1000. A bound of 0 passes through min and is refused
  // by the constructor.
  auto control = protocol::control_capabilities_new(32768, 120, std::min(payload_bound, kPayloadBound));
  if (!control) return std::unexpected(in_context("control traffic capabilities", control.error()));
  auto updates = protocol::parameter_update_capabilities_new(30, 120, 32, {1, 2, 3});
  if (!updates) return std::unexpected(in_context("parameter update capabilities", updates.error()));
  auto telemetry = protocol::telemetry_capabilities_new(1, 20, 2);
  if (!telemetry) return std::unexpected(in_context("source capability advertisement", telemetry.error()));
  auto audio = protocol::audio_capabilities_new(0, 0, false, false);
  if (!audio) return std::unexpected(in_context("source capability advertisement", audio.error()));
  // Role 2, no required features and five optional ones. Telemetry, audio and the profile itself
  // share one error label, so the text after the label has to tell them apart.
  auto profile = protocol::capability_profile_new(
      protocol::kNewestProtocolVersion, 2, {},
      {CapabilityFeature::SourceFormattedDisplayText, CapabilityFeature::SessionBoundHandles,
       CapabilityFeature::IntermediateParameterUpdates, CapabilityFeature::LatestOnlyTelemetry,
       CapabilityFeature::StaggeredIntermediateUpdates},
      *control, std::move(*updates), *telemetry, *audio, {true, true, true, true});
  if (!profile) return std::unexpected(in_context("source capability advertisement", profile.error()));
  return std::move(*profile);
}

// Numbers the parameters 1, 2, 3 and so on in descriptor order, all under one instance handle.
// Reordering the descriptors therefore changes which handle a parameter gets.
base::Result<std::vector<protocol::ParameterHandleAssignment>, FakeSourceError> fake_parameter_handles(
    const std::vector<protocol::ParameterDescriptor>& descriptors, std::uint32_t instance_handle) {
  std::vector<protocol::ParameterHandleAssignment> handles;
  handles.reserve(descriptors.size());
  for (std::size_t position = 0; position < descriptors.size(); ++position) {
    // Checked before the cast below, which would otherwise wrap: position 4294967295 would need
    // handle 4294967296 and come out as 0.
    if (position + 1 > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(
          invalid("parameter handle does not fit u32: out of range integral type conversion attempted"));
    }
    handles.push_back({instance_handle, static_cast<std::uint32_t>(position + 1), descriptors[position].parameter_id()});
  }
  return handles;
}

base::Result<protocol::StateSnapshot, FakeSourceError> fake_baseline_snapshot(const FakeSynthModel& model,
                                                                              const protocol::Identity& session_id) {
  auto snapshot = state_core::state_store_snapshot(model.store, session_id);
  if (!snapshot) return std::unexpected(in_context("baseline snapshot", snapshot.error()));
  return std::move(*snapshot);
}

base::Result<FakeSourceRegistration, FakeSourceError> build_fake_source_registration(
    const FakeSynthModel& model, const protocol::Identity& session_id, std::uint32_t payload_bound) {
  // The model is const, so its descriptors are copied. The handles are derived from this copy
  // before it is moved into the parameter manifest further down.
  std::vector<protocol::ParameterDescriptor> descriptors;
  descriptors.reserve(model.parameters.size());
  for (const FakeParameter& parameter : model.parameters) descriptors.push_back(parameter.descriptor);
  auto parameters = fake_parameter_handles(descriptors, 1);
  if (!parameters) return std::unexpected(parameters.error());

  // The parameter handles were issued under instance handle 1, so the instance row has to use 1
  // too, and it refers in turn to source handle 1. The epoch is also 1.
  auto table = protocol::session_handle_table_new(protocol::kNewestProtocolVersion, session_id, 1, {{1, model.source_id}},
                                                  {{1, 1, model.instance_id}}, std::move(*parameters));
  if (!table) return std::unexpected(in_context("session handle table", table.error()));
  auto source = protocol::source_manifest_entry_new(model.source_id, std::string(kFakeSourceName));
  if (!source) return std::unexpected(in_context("source manifest", source.error()));
  auto plugin = protocol::plugin_manifest_entry_new(model.plugin_id, std::string(kFakePluginName));
  if (!plugin) return std::unexpected(in_context("plugin manifest", plugin.error()));
  auto instance = protocol::plugin_instance_manifest_entry_new(model.instance_id, model.source_id, model.plugin_id,
                                                               std::string(kFakeInstanceName));
  if (!instance) return std::unexpected(in_context("instance manifest", instance.error()));
  auto setup = protocol::session_manifest_validate(std::move(*table), {std::move(*source)}, {std::move(*plugin)},
                                                   {std::move(*instance)});
  if (!setup) return std::unexpected(in_context("session manifest", setup.error()));
  auto manifest = protocol::parameter_manifest_new(protocol::kNewestProtocolVersion, std::move(descriptors));
  if (!manifest) return std::unexpected(in_context("parameter manifest", manifest.error()));
  auto capabilities = fake_source_capabilities(payload_bound);
  if (!capabilities) return std::unexpected(capabilities.error());
  // Taken for the same session_id as the handle table, so the snapshot and the table belong to one
  // session.
  auto snapshot = fake_baseline_snapshot(model, session_id);
  if (!snapshot) return std::unexpected(snapshot.error());
  return FakeSourceRegistration{std::move(*setup), std::move(*manifest), std::move(*capabilities),
                                std::move(*snapshot)};
}

base::Result<FakeSourceRegistration, FakeSourceError> fake_source_new(std::uint64_t seed,
                                                                      const protocol::Identity& session_id,
                                                                      std::uint32_t payload_bound) {
  auto model = build_fake_synth_model(seed);
  if (!model) return std::unexpected(model.error());
  return build_fake_source_registration(*model, session_id, payload_bound);
}

// The native identity is the raw identity bytes followed by the suffix, so one plugin can have
// several fingerprints, one for each suffix.
base::Result<protocol::Identity, std::string> authority_plugin_fingerprint(const protocol::Identity& identity,
                                                                           std::string_view suffix) {
  // Built from an iterator pair so that zero bytes inside the identity stay part of the string.
  std::string native(identity.bytes().begin(), identity.bytes().end());
  native.append(suffix);
  auto fingerprint = protocol::plugin_fingerprint_new("brindlex-authority", native);
  if (!fingerprint) return std::unexpected(fingerprint.error().text());
  return *fingerprint;
}

}  // namespace brindlex::fake_source
