/*
 * Answers one request from a guest peer. A join or resume creates the peer's record; other
 * requests need that record, must pass the native media gate, and then reach their handler through
 * a visit over the request variant. Lease and MIDI requests are handled here, while the parameter,
 * editor and audio requests go to the arms through a context that borrows the publisher, the
 * record and the publication. Failures come back as PublisherError, which guest_error_reply
 * reduces to a busy, unavailable or denied reply.
 */
#include "brindlex/remote_relay/guest_dispatch.hpp"

#include <variant>

#include "brindlex/base/overloaded.hpp"
#include "brindlex/remote_relay/media_records.hpp"
#include "brindlex/remote_relay/relay_transport.hpp"
#include "guest_arms.hpp"

namespace brindlex::remote_relay {

namespace sa = session_access;

namespace {

using base::Overloaded;

// Shared by acquire and guest_error_reply, so a lease conflict reads the same to the guest whether
// it is found here or comes back as an error.
GuestReply control_busy() { return guest_reply::InputUnavailable{"control_busy"}; }

// The other side was not there or not ready rather than refusing.
bool io_says_unavailable(const net::NetError& error) {
  switch (error.kind) {
    case net::IoErrorKind::not_connected:
    case net::IoErrorKind::would_block:
    case net::IoErrorKind::timed_out: return true;
    // Any other network error counts as a refusal, which guest_error_reply turns into Denied.
    default: return false;
  }
}

// Each call reads the session clock again, so a check made after a forwarded command is judged at
// the current time and not at the time the request arrived. The session's own reason is dropped:
// callers get one plain rejection.
base::Result<void, PublisherError> check_permission(RelayPublisher& publisher, const RelayPeer& peer,
                                                   sa::Permission permission) {
  auto& session = publisher.connection.session;
  if (!sa::session_check_permission(session, peer.member, session.identity(), permission, publisher_session_now(publisher))) {
    return std::unexpected(relay_request_rejected());
  }
  return {};
}

// Lists the requests that guest_media_gate holds back until native media match the session.
// Listen, UnsubscribeAudio, View, PauseEditor and Input are not in it, so they reach their arms
// without that test. A new request that needs native media must be added by hand, since the
// compiler does not notice one left out.
bool needs_native_media(const GuestRequest& request) {
  using namespace guest_request;
  return std::holds_alternative<SubscribeAudio>(request) || std::holds_alternative<SubscribeAudioWindow>(request) ||
         std::holds_alternative<SubscribeOpusWindow>(request) || std::holds_alternative<AudioAck>(request) ||
         std::holds_alternative<AudioWindowAck>(request) || std::holds_alternative<Describe>(request) ||
         std::holds_alternative<EditorFrame>(request) || std::holds_alternative<Subscribe>(request) ||
         std::holds_alternative<FrameAck>(request) || std::holds_alternative<NativeInput>(request);
}

// A source that is up but whose catalogue belongs to another identity also counts as not ready.
// The MIDI handlers then answer with an unavailable state instead of forwarding the command.
bool source_ready(RelayPublisher& publisher, PublicationPort& publication) {
  return publication.source_available() && publication.catalogue_matches(publisher.connection.session.identity());
}

base::Result<GuestReply, PublisherError> join_or_resume(RelayPublisher& publisher, const base::Uuid& peer,
                                                       const GuestRequest& request, sa::Instant now) {
  // Checked before the session sees the token. A peer id that already has a record cannot enter
  // again, and resumes count towards the limit just as joins do: with kMaxGuestPeers records
  // present, the next entry of either kind is refused.
  if (publisher.peers.contains(peer) || publisher.peers.size() >= kMaxGuestPeers) {
    return std::unexpected(relay_request_rejected());
  }
  RelayPeer record;
  GuestReply reply = guest_reply::Ok{};
  if (const auto* join = std::get_if<guest_request::Join>(&request)) {
    auto joined = sa::session_join(publisher.connection.session, join->session, join->token, now);
    if (!joined) return std::unexpected(relay_request_rejected());
    record.member = joined->ref;
    reply = guest_reply::Joined{joined->member, std::move(joined->resume_token)};
  } else {
    // std::get throws for any other alternative, so this function must be called with a Join or a
    // Resume and nothing else. A resumed member gets a plain Ok, without a new resume token.
    const auto& resume = std::get<guest_request::Resume>(request);
    auto resumed = sa::session_resume(publisher.connection.session, resume.session, resume.token, now);
    if (!resumed) return std::unexpected(relay_request_rejected());
    record.member = *resumed;
  }
  // The record is stored last, so a refused token leaves no entry that would take up a place or
  // block a second attempt under the same peer id.
  publisher.peers.emplace(peer, std::move(record));
  return reply;
}

// Asks the session first and then compares the result with the lease of the member's other
// connection. Suppose connection A of a member holds lease L and connection B asks: if the session
// grants L again, it equals other_lease, so B gets control_busy and its record stays unmarked.
base::Result<GuestReply, PublisherError> acquire(RelayPublisher& publisher, RelayPeer& record,
                                                const std::optional<sa::OwnerLease>& other_lease, sa::Instant now) {
  auto lease = sa::session_acquire_lease(publisher.connection.session, record.member, now);
  if (!lease) {
    // These two errors mean that control is taken at the moment, so the guest gets an ordinary
    // reply. Other lease errors are rejections.
    if (lease.error() == sa::SessionAccessError::busy || lease.error() == sa::SessionAccessError::owner_active) {
      return control_busy();
    }
    return std::unexpected(relay_request_rejected());
  }
  // One member controls through one connection at a time.
  if (other_lease && *other_lease == *lease) return control_busy();
  // The lease is kept so that release can later tell whether the session's current lease is still
  // this one.
  record.lease = *lease;
  record.lease_held = true;
  return GuestReply{guest_reply::Ok{}};
}

// A member that holds nothing still gets Ok, so a repeated release is answered like the first.
base::Result<GuestReply, PublisherError> release(RelayPublisher& publisher, RelayPeer& record, sa::Instant now) {
  auto& session = publisher.connection.session;
  if (!sa::session_check_member(session, record.member, now)) return std::unexpected(relay_request_rejected());
  const bool held = record.lease_held;
  // Cleared before the session is asked, so the peer gives up its claim even if one of the calls
  // below fails.
  record.lease_held = false;
  if (held) {
    auto current = sa::session_owner_lease(session, now);
    if (!current) return std::unexpected(relay_request_rejected());
    // The outer value may hold no lease, hence the two steps. The session is told to release only
    // if its current lease equals the recorded one; a late release therefore leaves a newer lease
    // in place.
    if (*current && **current == record.lease) {
      if (!sa::session_release_lease(session, record.member, now)) return std::unexpected(relay_request_rejected());
    }
  }
  return GuestReply{guest_reply::Ok{}};
}

base::Result<GuestReply, PublisherError> midi_pattern(RelayPublisher& publisher, const base::Uuid& peer,
                                                     RelayPeer& record, const guest_request::MidiPattern& request,
                                                     PublicationPort& publication) {
  // Playing a pattern this way needs the right to listen on top of the write permission that all
  // actions need below.
  if (request.command.action == MidiPlaybackAction::play_pattern_only) {
    if (auto checked = check_permission(publisher, record, sa::Permission::audio_listen); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  if (auto checked = check_permission(publisher, record, sa::Permission::parameters_write); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // The runtime must be the session's current one, so a command meant for an earlier runtime is
  // refused before it is forwarded.
  if (request.runtime != publisher.connection.session.identity().runtime || !record.control ||
      !midi_command_check(request.command)) {
    return std::unexpected(relay_request_rejected());
  }
  if (!source_ready(publisher, publication)) {
    // Still a successful reply: it names the playback asked for and carries no clock.
    return GuestReply{guest_reply::MidiPatternState{request.command.playback, MidiPlaybackState::unavailable, {}}};
  }
  auto state = publication.forward_midi_pattern(peer, request.command);
  if (!state) return std::unexpected(std::move(state.error()));
  std::optional<plugin_bridge::PlaybackClock> clock;
  // The clock is asked for only while playing. An invalid clock is dropped without failing the
  // request, so a guest can be told that a pattern is playing and get no clock with it.
  if (*state == MidiPlaybackState::playing) {
    clock = publication.midi_playback_clock(peer, request.command.playback);
    if (clock && !plugin_bridge::playback_clock_is_valid(*clock)) clock.reset();
  }
  return GuestReply{guest_reply::MidiPatternState{request.command.playback, *state, clock}};
}

// Checks permissions twice: before forwarding by what the command does, and afterwards by what the
// reply contains. For example, a Probe needs audio_listen and then parameters_write, while a
// NoteContext without recent needs just parameters_read to be forwarded.
base::Result<GuestReply, PublisherError> midi_bank(RelayPublisher& publisher, const base::Uuid& peer,
                                                  RelayPeer& record, const guest_request::MidiBank& request,
                                                  PublicationPort& publication) {
  using namespace bank_command;
  const auto& command = request.command;
  auto need = [&](sa::Permission permission) { return check_permission(publisher, record, permission); };
  if (const auto* context = std::get_if<NoteContext>(&command); context != nullptr && context->recent) {
    if (auto checked = need(sa::Permission::midi_replay); !checked) return std::unexpected(std::move(checked.error()));
  }
  if (std::holds_alternative<Probe>(command) || std::holds_alternative<Audition>(command)) {
    if (auto checked = need(sa::Permission::audio_listen); !checked) return std::unexpected(std::move(checked.error()));
  }
  // A command missing from this list is let through with parameters_read alone, so a new command
  // that changes something has to be added here.
  const bool writes = std::holds_alternative<Rename>(command) || std::holds_alternative<Save>(command) ||
                      std::holds_alternative<Record>(command) || std::holds_alternative<Probe>(command) ||
                      std::holds_alternative<Audition>(command);
  if (auto checked = need(writes ? sa::Permission::parameters_write : sa::Permission::parameters_read); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (request.runtime != publisher.connection.session.identity().runtime || !record.control ||
      !midi_bank_command_check(command)) {
    return std::unexpected(relay_request_rejected());
  }
  // Starting from Unavailable lets a source that is not ready take the same path as a forwarded
  // command, so the guest still gets a reply carrying its request id.
  MidiBankReply result = bank_reply::Unavailable{};
  const bool forwarding = source_ready(publisher, publication);
  if (forwarding) {
    auto forwarded = publication.forward_midi_bank(peer, command);
    if (!forwarded) return std::unexpected(std::move(forwarded.error()));
    result = std::move(*forwarded);
  }
  // The reply comes from the publication, so its form is checked before any part of it goes to the
  // guest.
  if (!midi_bank_reply_check(result)) return std::unexpected(relay_request_rejected());
  // What the reply reveals needs its own permission, checked again now.
  if (std::holds_alternative<bank_reply::Renamed>(result) || std::holds_alternative<bank_reply::RenameConflict>(result)) {
    if (auto checked = need(sa::Permission::parameters_write); !checked) return std::unexpected(std::move(checked.error()));
  }
  // Asks for the same two permissions as Probe and Audition, in case one was lost while the
  // command was being answered.
  if (std::holds_alternative<bank_reply::Measured>(result)) {
    if (auto checked = need(sa::Permission::audio_listen); !checked) return std::unexpected(std::move(checked.error()));
    if (auto checked = need(sa::Permission::parameters_write); !checked) return std::unexpected(std::move(checked.error()));
  }
  if (const auto* context = std::get_if<bank_reply::NoteContext>(&result); context != nullptr && context->recent) {
    if (auto checked = need(sa::Permission::midi_replay); !checked) return std::unexpected(std::move(checked.error()));
  }
  // Compiles only while every bank command has a request member, so a new command must have one
  // too.
  const base::Uuid request_id = std::visit([](const auto& variant) { return variant.request; }, command);
  // Reached only when the reply passed all checks above. A reply held back for a missing
  // permission returns earlier, and the publication is not told that it was answered.
  if (forwarding) publication.midi_bank_answered(peer, request_id);
  return GuestReply{guest_reply::MidiBankState{request_id, std::move(result)}};
}

}  // namespace

// Requests that need no native media pass without touching the publication. For the others the
// media must exist and carry a valid identity with the session's source, instance and runtime;
// media left from an earlier runtime fail on the last comparison.
bool guest_media_gate(const RelayPublisher& publisher, const GuestRequest& request, PublicationPort& publication) {
  if (!needs_native_media(request)) return true;
  auto* media = publication.native_media();
  if (media == nullptr) return false;
  const auto identity = media->identity();
  const auto& session = publisher.connection.session.identity();
  return identity && editor_identity_is_valid(*identity) && identity->source == session.source &&
         identity->instance == session.instance && identity->runtime == session.runtime;
}

base::Result<GuestReply, PublisherError> dispatch_guest_request(RelayPublisher& publisher, const base::Uuid& peer,
                                                               const GuestRequest& request,
                                                               PublicationPort& publication) {
  // Joins, lease requests and heartbeats use this one reading. Permission checks take their own,
  // later one.
  const auto now = publisher_session_now(publisher);
  // Refused before the peer lookup, so the answer is the same whether or not the peer has joined.
  if (std::holds_alternative<guest_request::ServiceResume>(request)) return std::unexpected(relay_request_rejected());
  // Must come before the lookup below, because a peer that is entering has no record yet and would
  // be refused there.
  if (std::holds_alternative<guest_request::Join>(request) || std::holds_alternative<guest_request::Resume>(request)) {
    return join_or_resume(publisher, peer, request, now);
  }
  // The lease scan: another connection of the same member that holds the lease.
  std::optional<sa::OwnerLease> other_lease;
  // Only acquire uses the result, so other requests skip the scan. A peer without a record skips
  // it too and is refused by the lookup that follows.
  if (std::holds_alternative<guest_request::Acquire>(request) && !publisher.peers.empty()) {
    const auto own = publisher.peers.find(peer);
    if (own != publisher.peers.end()) {
      for (const auto& [id, record] : publisher.peers) {
        // The flag has to be tested along with the member, because release clears lease_held but
        // leaves the old lease value in the record.
        if (id != peer && record.member == own->second.member && record.lease_held) {
          other_lease = record.lease;
          break;
        }
      }
    }
  }
  const auto found = publisher.peers.find(peer);
  if (found == publisher.peers.end()) return std::unexpected(relay_request_rejected());
  if (!guest_media_gate(publisher, request, publication)) return std::unexpected(relay_request_rejected());
  // The handlers work on the stored record itself, so this peer's entry must stay in the map until
  // its request is finished.
  RelayPeer& record = found->second;
  arms::ArmContext context{publisher, peer, record, publication, now};

  using namespace guest_request;
  // There is no catch-all handler, so a request type added to the variant without one here fails
  // to compile. All handlers must also return the same result type.
  return std::visit(
      Overloaded{
          [&](const Heartbeat&) -> base::Result<GuestReply, PublisherError> {
            // A heartbeat needs a member that the session still accepts, but no particular
            // permission.
            if (!sa::session_check_member(publisher.connection.session, record.member, now)) {
              return std::unexpected(relay_request_rejected());
            }
            return GuestReply{guest_reply::Ok{}};
          },
          [&](const Acquire&) { return acquire(publisher, record, other_lease, now); },
          [&](const Release&) { return release(publisher, record, now); },
          [&](const MidiPattern& midi) { return midi_pattern(publisher, peer, record, midi, publication); },
          [&](const MidiBank& bank) { return midi_bank(publisher, peer, record, bank, publication); },
          // Handled above.
          [&](const ServiceResume&) -> base::Result<GuestReply, PublisherError> {
            return std::unexpected(relay_request_rejected());
          },
          [&](const Join&) -> base::Result<GuestReply, PublisherError> { return std::unexpected(relay_request_rejected()); },
          [&](const Resume&) -> base::Result<GuestReply, PublisherError> {
            return std::unexpected(relay_request_rejected());
          },
          [&](const guest_request::ParameterState&) { return arms::parameter_state(context); },
          [&](const SetParameter& set) { return arms::set_parameter(context, set); },
          [&](const SubscribeValues& subscribe) { return arms::subscribe_values(context, subscribe); },
          [&](const UnsubscribeValues&) { return arms::unsubscribe_values(context); },
          [&](const SourceCatalogue& page) { return arms::source_catalogue(context, page); },
          [&](const SourceValues& values) { return arms::source_values(context, values); },
          [&](const SetSourceParameter& set) { return arms::set_source_parameter(context, set); },
          [&](const View&) { return arms::view(context); },
          [&](const Describe&) { return arms::describe(context); },
          [&](const EditorFrame& frame) { return arms::editor_frame(context, frame); },
          [&](const Subscribe& subscribe) { return arms::subscribe(context, subscribe); },
          [&](const PauseEditor& pause) { return arms::pause_editor(context, pause); },
          [&](const FrameAck& ack) { return arms::frame_ack(context, ack); },
          [&](const Input& point) { return arms::input(context, point); },
          [&](const NativeInput& event) { return arms::native_input(context, event); },
          [&](const Listen&) { return arms::listen(context); },
          [&](const SubscribeAudio&) { return arms::subscribe_audio(context); },
          [&](const SubscribeAudioWindow& window) { return arms::subscribe_audio_window(context, window.stream, false); },
          [&](const SubscribeOpusWindow& window) { return arms::subscribe_audio_window(context, window.stream, true); },
          [&](const UnsubscribeAudio&) { return arms::unsubscribe_audio(context); },
          [&](const AudioAck& ack) { return arms::audio_ack(context, ack); },
          [&](const AudioWindowAck& ack) { return arms::audio_window_ack(context, ack); },
      },
      request);
}

// Unlisted errors become Denied, so the guest sees a refusal unless a case here says that waiting
// or trying again may help.
GuestReply guest_error_reply(const PublisherError& error) {
  switch (error.kind) {
    case PublisherError::Kind::session_refused:
      switch (error.session) {
        case sa::SessionAccessError::owner_active:
        case sa::SessionAccessError::busy:
        case sa::SessionAccessError::stale_lease: return control_busy();
        default: return guest_reply::Denied{};
      }
    case PublisherError::Kind::publication:
      switch (error.publication.kind) {
        case PublicationError::Kind::source_not_ready:
        case PublicationError::Kind::source_reply_timeout:
        case PublicationError::Kind::catalogue_changed: return guest_reply::SourceUnavailable{};
        case PublicationError::Kind::write_failed: {
          // A controller that cannot take the line now is as good as silent.
          const auto& system = error.publication.system;
          if (io_says_unavailable(net::NetError::from_errno(system.operation, system.code))) {
            return guest_reply::SourceUnavailable{};
          }
          return guest_reply::Denied{};
        }
        default: return guest_reply::Denied{};
      }
    case PublisherError::Kind::link:
      // Only input and output errors of the link are looked at more closely: a timed_out gives
      // SourceUnavailable, while any other link error gives Denied.
      if (error.link.kind == RelayLinkError::Kind::io && io_says_unavailable(error.link.io)) {
        return guest_reply::SourceUnavailable{};
      }
      return guest_reply::Denied{};
  }
  // The outer switch has no default, so an error kind added without a case of its own ends here
  // and is denied.
  return guest_reply::Denied{};
}

}  // namespace brindlex::remote_relay
