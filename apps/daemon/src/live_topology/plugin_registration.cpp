/*
 * Collects a plugin's registration from a series of messages and turns it into one validated
 * result with a reply payload. Control runs from start, which takes the first session.setup,
 * through repeated add calls, to complete once add has reported Progress::complete. The phase only
 * moves forward, from setup to manifest to snapshot, and the running byte, chunk and entry totals
 * bound what is held. An error is returned before the refused chunk changes any of that state.
 */
#include "brindlex/daemon/live_topology/plugin_registration.hpp"

#include <algorithm>
#include <utility>

#include "brindlex/plugin_bridge/chunking.hpp"
#include "brindlex/plugin_bridge/registration.hpp"

namespace brindlex::daemon {
namespace {

using protocol::MessageType;

// The reply and every chunk stay within one live-topology payload.
constexpr std::uint64_t kPayloadBound = 2048;

bool same_bytes(const protocol::Identity& identity, const protocol::Identity& other) {
  return identity.bytes() == other.bytes();
}

}  // namespace

// Besides matching the connection's session and client, the origin must repeat the envelope's own
// source and message ids, so a message that names a different origin is refused.
bool envelope_bound_to(const protocol::MessageEnvelope& envelope, const protocol::Identity& session_id,
                       const protocol::Identity& client_source_id) {
  return same_bytes(envelope.session_id, session_id) && same_bytes(envelope.source_id, client_source_id) &&
         same_bytes(envelope.origin.source_id, envelope.source_id) &&
         same_bytes(envelope.origin.message_id, envelope.message_id);
}

std::string PluginRegistrationChunks::time_limit_text() { return "plugin registration exceeded its time limit"; }

// The first payload counts towards the byte total and the first setup towards the chunk count, so
// add continues from those figures. The time limit also runs from this first message.
PluginRegistrationChunks::PluginRegistrationChunks(protocol::SessionSetup first, const AcceptedClientTransport& accepted,
                                                   const protocol::MessageEnvelope& envelope, RegistrationLimits limits,
                                                   Clock::time_point now)
    : client_source_id_(accepted.client_source_id),
      negotiated_(accepted.negotiated),
      first_source_id_(envelope.source_id),
      first_message_id_(envelope.message_id),
      limits_(limits),
      started_(now),
      payload_bytes_(envelope.payload.size()) {
  session_setups_.push_back(std::move(first));
}

base::Result<PluginRegistrationChunks, std::string> PluginRegistrationChunks::start(
    const protocol::MessageEnvelope& first, const protocol::Identity& session_id,
    const AcceptedClientTransport& accepted, RegistrationLimits limits, Clock::time_point now) {
  auto setup = protocol::protocol_decode_session_setup(first.payload);
  if (!setup) return std::unexpected(setup.error().text());
  if (!same_bytes(setup->table().session_id(), session_id)) {
    return std::unexpected(std::string("plugin session.setup payload session is not bound to the connection"));
  }
  // Later subtractions in add rely on this check: the total held starts at or below the limit, and
  // add keeps it there.
  if (first.payload.size() > limits.payload_bytes) {
    return std::unexpected(std::string("plugin registration exceeded its bounded byte total"));
  }
  return PluginRegistrationChunks(std::move(*setup), accepted, first, limits, now);
}

base::Result<PluginRegistrationChunks::Progress, std::string> PluginRegistrationChunks::add(
    const protocol::MessageEnvelope& envelope, const protocol::Identity& session_id, Clock::time_point now) {
  if (!envelope_bound_to(envelope, session_id, client_source_id_)) {
    return std::unexpected(std::string("plugin registration identity is not bound to the accepted connection"));
  }
  // Both bounds come before decoding: what is refused is never held.
  if (now > deadline()) return std::unexpected(time_limit_text());
  // Comparing with the room left avoids a sum that could overflow. With a limit of 1000 and 900
  // held, a payload of 100 passes and one of 101 is refused.
  if (envelope.payload.size() > limits_.payload_bytes - payload_bytes_) {
    return std::unexpected(std::string("plugin registration exceeded its bounded byte total"));
  }
  const auto type = envelope.message_type;
  // Called only after a chunk has been stored, so a chunk that fails to decode or exceeds a count
  // uses up none of the byte budget.
  const auto accept_bytes = [&] { payload_bytes_ += envelope.payload.size(); };
  switch (phase_) {
    case Phase::setup:
      if (type == MessageType::SessionSetup) {
        auto setup = protocol::protocol_decode_session_setup(envelope.payload);
        if (!setup) return std::unexpected(setup.error().text());
        // The setup stored by the constructor is included, so a limit of 4 leaves room for three
        // more here.
        if (session_setups_.size() >= limits_.chunks_per_kind) {
          return std::unexpected(std::string("plugin session.setup exceeded its bounded chunk count"));
        }
        session_setups_.push_back(std::move(*setup));
        accept_bytes();
        return Progress::more;
      }
      // Leaving the switch leads to the manifest code below it, shared by the first manifest and
      // those that follow.
      if (type == MessageType::ParameterManifest) break;
      return std::unexpected(
          std::string("plugin registration requires session.setup chunks followed by parameter.manifest"));
    case Phase::manifest:
      if (type == MessageType::ParameterManifest) break;
      // The first snapshot closes the manifest list. From then on manifest_entries_ is fixed,
      // which lets add_snapshot use it as the target.
      if (type == MessageType::StateSnapshot) return add_snapshot(envelope);
      return std::unexpected(
          std::string("plugin registration requires parameter.manifest chunks followed by state.snapshot"));
    case Phase::snapshot:
      if (type == MessageType::StateSnapshot) return add_snapshot(envelope);
      return std::unexpected(
          std::string("plugin registration requires state.snapshot chunks after parameter.manifest"));
  }
  // A parameter.manifest in phase setup or manifest.
  auto manifest = protocol::protocol_decode_parameter_manifest(envelope.payload);
  if (!manifest) return std::unexpected(manifest.error().text());
  // With empty chunks refused, manifest_entries_ is above zero once a manifest is stored, so
  // completion needs at least one snapshot entry.
  if (manifest->parameters().empty()) return std::unexpected(std::string("plugin parameter.manifest chunk is empty"));
  if (manifests_.size() >= limits_.chunks_per_kind) {
    return std::unexpected(std::string("plugin parameter.manifest exceeded its bounded chunk count"));
  }
  manifest_entries_ += manifest->parameters().size();
  manifests_.push_back(std::move(*manifest));
  phase_ = Phase::manifest;
  accept_bytes();
  return Progress::more;
}

// Runs only from add, which has already checked identity, deadline and byte room. It keeps the
// byte total itself because accept_bytes is local to add.
base::Result<PluginRegistrationChunks::Progress, std::string> PluginRegistrationChunks::add_snapshot(
    const protocol::MessageEnvelope& envelope) {
  auto snapshot = protocol::protocol_decode_state_snapshot(envelope.payload);
  if (!snapshot) return std::unexpected(snapshot.error().text());
  const auto entries = snapshot->parameters().size();
  if (entries == 0) return std::unexpected(std::string("plugin state.snapshot chunk is empty"));
  if (snapshots_.size() >= limits_.chunks_per_kind) {
    return std::unexpected(std::string("plugin state.snapshot exceeded its bounded chunk count"));
  }
  // snapshot_entries_ never passes manifest_entries_, so the difference cannot go below zero. With
  // 10 manifest entries and 6 already received, a chunk of 4 completes the registration and a
  // chunk of 5 is refused.
  if (entries > manifest_entries_ - snapshot_entries_) {
    return std::unexpected(std::string("plugin state.snapshot exceeds its parameter manifest"));
  }
  snapshot_entries_ += entries;
  snapshots_.push_back(std::move(*snapshot));
  payload_bytes_ += envelope.payload.size();
  phase_ = Phase::snapshot;
  // Completion is judged by entry counts alone; the contents are examined together in complete.
  return snapshot_entries_ == manifest_entries_ ? Progress::complete : Progress::more;
}

// Works on the stored chunks as a whole and does not check the phase or the counts, so it relies
// on the caller waiting for Progress::complete.
base::Result<PluginRegistrationChunks::Completed, std::string> PluginRegistrationChunks::complete(
    const protocol::Identity& session_id) const {
  auto registration = plugin_bridge::validate_plugin_registration(session_setups_, manifests_, snapshots_);
  if (!registration) return std::unexpected(registration.error().text());
  // start compared only the first setup chunk's session, and add decodes later ones without
  // comparing theirs, so the session of the combined registration is compared here.
  if (!same_bytes(registration->session().table().session_id(), session_id)) {
    return std::unexpected(std::string("plugin registration payload session is not bound to the connection"));
  }
  // The reply is built by splitting the validated registration again under kPayloadBound, so its
  // chunk boundaries need not match those the plugin sent.
  auto payloads = plugin_bridge::chunk_plugin_registration(*registration, kPayloadBound);
  if (!payloads) return std::unexpected(payloads.error().text());
  // Searches by message type and takes the first session.setup chunk; the other chunks are
  // discarded when payloads goes out of scope.
  const auto setup = std::ranges::find(*payloads, MessageType::SessionSetup, &plugin_bridge::RegistrationChunk::message_type);
  if (setup == payloads->end()) return std::unexpected(plugin_bridge::PluginBridgeError::wrong_topology().text());
  // Both moves are from locals, so the stored chunks stay as they were.
  return Completed{std::move(*registration), std::move(setup->payload)};
}

}  // namespace brindlex::daemon
