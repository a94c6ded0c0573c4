/*
 * Program side of the publication: picks a mode from the arguments, starts everything up in order,
 * runs the loop and reports why it ended. Start-up waits for a start message on the local channel,
 * builds the catalogue, connects the relay, starts media if asked, and issues two invitations
 * before the ready line goes out. Failures travel as short texts, which are narrowed to a fixed
 * set of reasons for the last line.
 */
#include "brindlex/knobcaster/publisher_main.hpp"

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "brindlex/knobcaster/local_channel.hpp"
#include "brindlex/knobcaster/publication.hpp"
#include "brindlex/native_media/native_media.hpp"
#include "brindlex/platform/process.hpp"
#include "brindlex/remote_relay/relay_connection.hpp"
#include "brindlex/remote_relay/relay_publisher.hpp"

namespace brindlex::knobcaster {

namespace sa = session_access;

namespace {

using Failure = std::unexpected<PublicationFailure>;

// The size has to match the list: one name too many does not compile, but one too few leaves an
// empty name at the end, which `capability_line` would write out as a key.
constexpr std::array<std::string_view, 19> kFeatures{
    "audio_opus_v1",     "audio_window_v1",  "daw_transport_v1",   "duplex_tls_v1",       "media_fanout_v1",
    "media_uplink_v1",   "midi_bank_collab_v1", "midi_bank_v1",    "midi_clock_v1",       "midi_fine_v2",
    "midi_multibar_v1",  "midi_patterns_v1", "midi_window_v1",     "musical_feedback_v1", "native_media",
    "preset_index_v2",   "source_liveness_v1", "source_updates_v1", "track_setup_deadlines_v1"};

json::Value ready_line(bool catalogue, bool native_media, const std::string& viewer, const std::string& controller,
                       const base::Uuid& session) {
  json::Value invitations = json::Value::array();
  for (const auto& [role, token] : {std::pair{"viewer", viewer}, std::pair{"controller", controller}}) {
    json::Value invitation = json::Value::object();
    invitation.set("role", role);
    invitation.set("token", token);
    invitations.push_back(std::move(invitation));
  }
  json::Value line = json::Value::object();
  line.set("catalogue", catalogue);
  line.set("invitations", std::move(invitations));
  line.set("native_media", native_media);
  line.set("session", session.to_string());
  line.set("share_links", true);
  line.set("source_liveness_v1", true);
  line.set("source_updates_v1", true);
  line.set("type", "ready");
  return line;
}

// Start-up and the publication; the failure's text decides the stop reason.
base::Result<void, PublicationFailure> publish() {
  // The program's one clock, handed to the publication.
  const std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock();
  auto channel = std::make_shared<LocalChannel>();
  if (!start_local_reader(channel)) return Failure(PublicationFailure{"reader"});
  // The first message has to be a start and has to come within three seconds. A timeout, a closed
  // channel and any other message all leave `start` null and fail alike.
  auto first = channel->receive_until(*clock, clock->now() + std::chrono::seconds(3));
  auto* message = std::get_if<remote_relay::Local>(&first);
  auto* start = message ? std::get_if<remote_relay::local::Start>(message) : nullptr;
  if (start == nullptr) return Failure(PublicationFailure{"startup"});
  if (!remote_relay::parameter_state_is_valid(start->state)) return Failure(PublicationFailure{"startup"});
  // Taken from the state only once it is known to be valid. The catalogue, the relay connection
  // and the editor all get this same identity.
  const sa::SourceIdentity identity{start->state.source(), start->state.instance(), start->state.runtime()};

  std::optional<remote_relay::ParameterCatalogue> catalogue;
  if (start->catalogue) {
    auto assembled = remote_relay::catalogue_from_chunks({identity.source, identity.instance, identity.runtime},
                                                         start->catalogue->label, start->catalogue->chunks);
    if (!assembled) return Failure(PublicationFailure{"startup"});
    catalogue = std::move(*assembled);
  }
  auto connection = remote_relay::connect_relay(start->endpoint, start->secret, identity);
  if (!connection) return Failure(PublicationFailure{"startup"});
  auto made = remote_relay::relay_publisher_new(std::move(*connection));
  if (!made) return Failure(PublicationFailure{"startup"});
  remote_relay::RelayPublisher publisher = std::move(*made);

  // The plugin's editor images and audio, when the controller hosts it with a media endpoint. A
  // refusal ends the start-up; the relay connection goes with the publisher.
  std::unique_ptr<native_media::NativeMedia> media;
  if (start->media) {
    remote_relay::EditorIdentity editor{std::string(start->state.label()), identity.source, identity.instance,
                                        identity.runtime, start->media->process_id, false};
    auto started = native_media::NativeMedia::start(*start->media, std::move(editor));
    if (!started) {
      (void)publisher.connection.socket.close(std::nullopt);
      // Moved out before it is stopped, so the publisher no longer holds the uplink when it is
      // destroyed on return.
      if (auto uplink = std::move(publisher.connection.uplink)) uplink->stop();
      return Failure(PublicationFailure{"startup"});
    }
    media = std::move(*started);
  }
  // Read before `media` is moved into the state, since the pointer is null afterwards.
  const bool has_media = media != nullptr;
  PublicationState state(channel, start->state, std::move(catalogue), start->catalogue_revision, clock->now(),
                         local_ipc_write, std::move(media), clock);

  auto& session = publisher.connection.session;
  std::array<std::string, 2> tokens;
  // Index 0 is the viewer and 1 the controller, the order in which `ready_line` takes the tokens.
  // Both have to exist before that line is written.
  for (std::size_t index = 0; index < tokens.size(); ++index) {
    auto issued = sa::session_create_invitation(
        session, publisher.connection.owner_secret, index == 0 ? sa::InvitationRole::viewer : sa::InvitationRole::controller,
        false, sa::Duration::from_seconds(300), sa::Duration::from_seconds(1800), remote_relay::publisher_session_now(publisher));
    if (!issued) return Failure(PublicationFailure{"startup"});
    tokens[index] = std::move(issued->token);
  }
  if (!local_ipc_write(ready_line(state.catalogue() != nullptr, has_media, tokens[0], tokens[1], session.id()))) {
    return Failure(PublicationFailure{"startup"});
  }

  // The result is held back so that the shutdown runs however the loop ended.
  auto ended = publication_loop(state, publisher, clock->now());
  remote_relay::publisher_shutdown(publisher, state);
  return ended;
}

}  // namespace

// The option has to stand alone: with a second argument it is a usage error.
Mode publisher_mode(std::span<const std::string_view> arguments) {
  if (arguments.empty()) return Mode::publish;
  if (arguments.size() == 1 && arguments.front() == "--capabilities") return Mode::capabilities;
  return Mode::usage;
}

json::Value capability_line() {
  json::Value line = json::Value::object();
  for (const auto feature : kFeatures) line.set(feature, true);
  line.set("schema_version", 1);
  return line;
}

// Four texts pass through unchanged. All others, such as "startup", "reader", "write" or the text
// of a media error, become the general reason. The view returned is of a literal, so it outlives
// the failure it was compared with.
std::string_view stop_reason(std::string_view failure) {
  for (const std::string_view reason : {"ipc_closed", "relay_poll", "ipc_unexpected", "source_timeout"}) {
    if (failure == reason) return reason;
  }
  return "startup_or_owner";
}

// Returns 0 after the capabilities or a requested stop, 1 after a failed publication and 2 for
// wrong arguments, where nothing is written.
int publisher_main(std::span<const std::string_view> arguments) {
  switch (publisher_mode(arguments)) {
    case Mode::usage:
      return 2;
    case Mode::capabilities:
      (void)local_ipc_write(capability_line());
      return 0;
    case Mode::publish:
      break;
  }
  auto published = publish();
  if (published) return 0;
  // Only a failure writes this line; a publication that was asked to stop ends without it.
  json::Value stopped = json::Value::object();
  stopped.set("reason", std::string(stop_reason(published.error().text)));
  stopped.set("type", "stopped");
  (void)local_ipc_write(stopped);
  platform::write_standard_error(kStoppedText);
  return 1;
}

}  // namespace brindlex::knobcaster
