// The pushes at the end of every poll: parameter values, audio blocks and editor frames, paced by
// time, acknowledgements and queue room, each peer's permission checked again before it is served.
#include <algorithm>
#include <utility>
#include <vector>

#include "brindlex/remote_relay/relay_publisher.hpp"
#include "brindlex/remote_relay/relay_transport.hpp"

namespace brindlex::remote_relay {

namespace sa = session_access;

namespace {

using Failure = std::unexpected<PublisherError>;
using namespace std::chrono_literals;

constexpr auto kValuePace = 50ms;
constexpr auto kFramePace = 50ms;
// How long an unacknowledged legacy block keeps capture running before its listener stops
// counting.
constexpr auto kLegacyCaptureHold = 1s;

bool permitted(RelayPublisher& publisher, const RelayPeer& peer, sa::Permission permission) {
  auto& session = publisher.connection.session;
  return sa::session_check_permission(session, peer.member, session.identity(), permission, publisher_session_now(publisher))
      .has_value();
}

// The serial is a default Uuid because a push answers no request. Fan-out callers pass a default
// peer as well, since one message serves all listeners.
base::Result<RelayMessage, PublisherError> encoded(const base::Uuid& peer, const GuestReply& reply) {
  auto message = publisher_reply_encode(peer, base::Uuid{}, reply);
  if (!message) return Failure(relay_request_rejected());
  return std::move(*message);
}

base::Result<void, PublisherError> send_on_relay(RelayPublisher& publisher, const RelayMessage& message) {
  if (auto failed = relay_socket_send(publisher.connection.socket, message)) return Failure(std::move(*failed));
  return {};
}

// A copy of the ids, so that loops can drop peers from the map while they run.
std::vector<base::Uuid> peer_ids(const RelayPublisher& publisher) {
  std::vector<base::Uuid> ids;
  for (const auto& [id, record] : publisher.peers) ids.push_back(id);
  return ids;
}

// The native media identity names the session's source; required before anything is sent from it.
bool media_identity_matches(const RelayPublisher& publisher, const NativeMediaPort& media) {
  const auto identity = media.identity();
  const auto& session = publisher.connection.session.identity();
  return identity && editor_identity_is_valid(*identity) && identity->source == session.source &&
         identity->instance == session.instance && identity->runtime == session.runtime;
}

// Refuses a block that does not belong to the session's instance and runtime, has an odd or empty
// sample list, or is too large or too old. Sequence 0 is refused because cursors start at 0,
// meaning that nothing has been sent.
bool block_valid(const RelayPublisher& publisher, const NativeMediaPort& media, const PcmAudioRecord& block) {
  const auto& session = publisher.connection.session.identity();
  const auto samples = block.samples.size();
  return media_identity_matches(publisher, media) && !block.instance.is_nil() && !block.runtime.is_nil() &&
         block.instance == session.instance && block.runtime == session.runtime && block.sequence != 0 &&
         samples % 2 == 0 && samples >= 2 && samples <= kMaxAudioSamples && block.age <= kMaxAudioAge;
}

// An Opus window takes only whole 20 ms packets; a block of another size is passed over for Opus.
bool opus_encodable(const PcmAudioRecord& block) { return block.samples.size() % kOpusBlockSamples == 0; }

base::Result<GuestReply, PublisherError> opus_window(OpusChunkEncoder& encoder, const PcmAudioRecord& block,
                                                    const base::Uuid& stream, std::uint32_t epoch) {
  auto packets = opus_chunk_encode(encoder, block, epoch);
  if (!packets) return Failure(relay_request_rejected());
  PcmAudioRecord header = block;
  header.samples.clear();  // a QXA6 window carries packets, not samples
  return GuestReply{guest_reply::AudioWindow{AudioWindowRecord{stream, epoch, 0, std::move(header),
                                                               std::move(packets->packets), packets->reset}}};
}

// Drops every subscriber (by `subscribed`) that lost `permission`; true when one was dropped.
base::Result<bool, PublisherError> drop_unpermitted(RelayPublisher& publisher, sa::Permission permission,
                                                   bool (*subscribed)(const RelayPeer&)) {
  bool dropped = false;
  for (const auto& id : peer_ids(publisher)) {
    // The lookup cannot miss: each pass removes at most its own id from the map.
    const auto& record = publisher.peers.at(id);
    if (!subscribed(record) || permitted(publisher, record, permission)) continue;
    if (auto sent = relay_drop_peer(publisher, id); !sent) return Failure(std::move(sent.error()));
    dropped = true;
  }
  return dropped;
}

bool audio_subscribed(const RelayPeer& record) { return record.audio.active; }
bool editor_subscribed(const RelayPeer& record) { return editor_stream_subscribed(record.editor); }

struct AudioClasses {
  bool opus = false;
  bool pcm = false;
  bool legacy = false;
};

// Works out which encodings to produce. A listener without a flow is legacy, one with a flow takes
// Opus or PCM, and a class counts only if the relay has also asked for it. One Opus listener with
// audio_opus unset therefore yields nothing.
AudioClasses audio_classes(const RelayPublisher& publisher) {
  AudioClasses classes;
  for (const auto& [id, record] : publisher.peers) {
    if (!record.audio.active) continue;
    if (!record.audio.flow) {
      classes.legacy = true;
    } else if (record.audio.opus) {
      classes.opus = true;
    } else {
      classes.pcm = true;
    }
  }
  const auto& shared = publisher.fanout_audio;
  return {classes.opus && shared.audio_opus, classes.pcm && shared.audio_pcm, classes.legacy && shared.audio_legacy};
}

// Sends each audio block once per encoding in use, not once per listener. Every encoding has its
// own cursor, and common_cursor marks the block that all needed encodings have passed, which is
// where the next read starts.
base::Result<void, PublisherError> push_audio_fanout(RelayPublisher& publisher, PublicationPort& publication) {
  auto dropped = drop_unpermitted(publisher, sa::Permission::audio_listen, audio_subscribed);
  if (!dropped) return Failure(std::move(dropped.error()));
  bool dropping = *dropped;
  auto* media = publication.native_media();
  auto needed = audio_classes(publisher);
  // With no demand, capture is switched off rather than left running for nobody.
  if (!(needed.opus || needed.pcm || needed.legacy)) {
    if (media != nullptr) media->set_audio_enabled(false);
    return {};
  }
  if (media == nullptr) return {};
  media->set_audio_enabled(true);
  auto& shared = publisher.fanout_audio;
  const auto block = media->audio_after(shared.common_cursor);
  if (!block) return {};
  if (!block_valid(publisher, *media, *block)) return Failure(relay_request_rejected());
  // Checked again just before sending, since a permission can lapse while the block is fetched.
  // The classes are then counted anew, because the drop may have removed the last listener of one.
  dropped = drop_unpermitted(publisher, sa::Permission::audio_listen, audio_subscribed);
  if (!dropped) return Failure(std::move(dropped.error()));
  dropping = dropping || *dropped;
  needed = audio_classes(publisher);

  const std::uint64_t sequence = block->sequence;
  // After a drop the block goes over the relay socket, behind the DropPeer message, so it cannot
  // overtake it on the uplink. The cursor moves only when the block was taken; a block the uplink
  // declined can be offered again.
  auto send = [&](const GuestReply& reply, std::uint64_t& cursor) -> base::Result<void, PublisherError> {
    auto message = encoded(base::Uuid{}, reply);
    if (!message) return Failure(std::move(message.error()));
    auto taken = relay_send_media_reply(publisher, std::move(*message), dropping);
    if (!taken) return Failure(std::move(taken.error()));
    if (*taken) cursor = sequence;
    return {};
  };
  if (needed.opus && shared.opus_cursor < sequence) {
    if (!opus_encodable(*block)) {
      // Counts as done for Opus, otherwise this block would hold common_cursor back for good.
      shared.opus_cursor = sequence;
    } else {
      // Created on first need and kept for later blocks.
      if (!shared.encoder) {
        auto encoder = opus_chunk_encoder_new();
        if (!encoder) return Failure(relay_request_rejected());
        shared.encoder.emplace(std::move(*encoder));
      }
      auto reply = opus_window(*shared.encoder, *block, shared.stream, shared.epoch);
      if (!reply) return Failure(std::move(reply.error()));
      if (auto sent = send(*reply, shared.opus_cursor); !sent) return sent;
    }
  }
  if (needed.pcm && shared.pcm_cursor < sequence) {
    const GuestReply reply = guest_reply::AudioWindow{AudioWindowRecord{shared.stream, shared.epoch, 0, *block,
                                                                        std::nullopt, false}};
    if (auto sent = send(reply, shared.pcm_cursor); !sent) return sent;
  }
  if (needed.legacy && shared.legacy_cursor < sequence) {
    if (auto sent = send(guest_reply::Audio{*block}, shared.legacy_cursor); !sent) return sent;
  }
  // Say Opus took block 9 but PCM was declined and stays at 8. The common cursor stays too, so
  // block 9 can be read again, and the Opus check 9 < 9 then skips it while PCM retries. Encodings
  // that nobody needs do not hold the cursor back.
  if ((!needed.opus || shared.opus_cursor == sequence) && (!needed.pcm || shared.pcm_cursor == sequence) &&
      (!needed.legacy || shared.legacy_cursor == sequence)) {
    shared.common_cursor = sequence;
  }
  return {};
}

// Serves each listener from its own cursor, with its own encoder and window. The loop also gathers
// whether anyone still wants capture, which is applied once at the end, so one idle listener
// cannot switch it off for the others.
base::Result<void, PublisherError> push_audio_per_peer(RelayPublisher& publisher, PublicationPort& publication) {
  auto* media = publication.native_media();
  bool capture = false;
  for (const auto& id : peer_ids(publisher)) {
    const auto found = publisher.peers.find(id);
    if (found == publisher.peers.end() || !found->second.audio.active) continue;
    if (!permitted(publisher, found->second, sa::Permission::audio_listen)) {
      if (auto sent = relay_drop_peer(publisher, id); !sent) return sent;
      continue;
    }
    auto& audio = found->second.audio;
    const auto now = publisher_now(publisher);
    std::uint64_t cursor = 0;
    if (!audio.flow) {
      // A legacy listener has one block outstanding at a time. If it was sent 0.4 s ago, capture
      // stays on; at 1 s this listener stops asking for it, though it still gets no new block.
      if (audio.in_flight) {
        capture = capture || now - audio.in_flight->sent_at < kLegacyCaptureHold;
        continue;
      }
      capture = true;
      cursor = audio.after;
    } else {
      capture = capture || audio_window_may_send(*audio.flow, now);
      cursor = audio.flow->last_sent;
    }
    // Checked after the capture and permission steps, so unpermitted listeners are dropped even
    // without a media source.
    if (media == nullptr) continue;
    const auto block = media->audio_after(cursor);
    if (!block) continue;
    if (audio.flow && !audio_window_admits(*audio.flow, block->sequence, block->samples.size())) continue;
    // A block at or before the cursor would be sent twice, so it is treated as a failure.
    if (!block_valid(publisher, *media, *block) || block->sequence <= cursor) return Failure(relay_request_rejected());
    // The earlier check may have lapsed during the fetch, so the permission is tested once more
    // before any audio leaves.
    if (!permitted(publisher, found->second, sa::Permission::audio_listen)) {
      if (auto sent = relay_drop_peer(publisher, id); !sent) return sent;
      continue;
    }
    GuestReply reply = guest_reply::Audio{*block};
    if (audio.flow && !audio.opus) {
      reply = guest_reply::AudioWindow{
          AudioWindowRecord{audio.flow->stream, audio.flow->epoch, 0, *block, std::nullopt, false}};
    } else if (audio.flow) {
      if (!opus_encodable(*block) || !audio.encoder) {
        // Moving the mark past the block keeps the next read from returning the same one.
        audio.flow->last_sent = block->sequence;  // passed over for Opus; the stream goes on after it
        continue;
      }
      auto window = opus_window(*audio.encoder, *block, audio.flow->stream, audio.flow->epoch);
      if (!window) return Failure(std::move(window.error()));
      reply = std::move(*window);
    }
    auto message = encoded(id, reply);
    if (!message) return Failure(std::move(message.error()));
    if (publisher.connection.uplink) {
      // Without room on the uplink nothing is recorded, so the listener's cursor stays where it
      // was for the next poll.
      if (!publisher.connection.uplink->try_send(std::move(*message))) continue;
    } else if (auto sent = send_on_relay(publisher, *message); !sent) {
      return sent;
    }
    // Recorded after the send, with the sequence later reads continue from: a flow counts the
    // block against its window, a legacy listener waits for this one block.
    if (audio.flow) {
      audio_window_sent(*audio.flow, block->sequence, block->samples.size(), now);
    } else {
      audio.in_flight = AudioChunkInFlight{block->sequence, now};
    }
  }
  if (media != nullptr) media->set_audio_enabled(capture);
  return {};
}

// Sends one frame to all viewers, built on the last frame in the shared history. The widest
// request among unpaused viewers sets the width, so 800 and 1200 give 1200.
base::Result<void, PublisherError> push_frames_fanout(RelayPublisher& publisher, PublicationPort& publication) {
  auto dropped = drop_unpermitted(publisher, sa::Permission::mirror_view, editor_subscribed);
  if (!dropped) return Failure(std::move(dropped.error()));
  const bool dropping = *dropped;
  std::uint32_t width = 0;
  for (const auto& [id, record] : publisher.peers) {
    if (editor_stream_subscribed(record.editor) && !record.editor.paused) width = std::max(width, record.editor.max_width);
  }
  auto& history = publisher.frame_history;
  const auto now = publisher_now(publisher);
  // No unpaused viewer leaves the width at 0, and then the media source is not asked at all.
  if (width == 0 || now - history.last_frame_time < kFramePace) return {};
  auto* media = publication.native_media();
  if (media == nullptr || !media_identity_matches(publisher, *media)) return Failure(relay_request_rejected());
  // A frame of an earlier geometry cannot serve as a base, so 0 asks for a frame that stands
  // alone.
  const std::uint32_t base = history.current.geometry == media->generation() ? history.current.sequence : 0;
  auto frame = media->next_frame(base, width);
  // The generation is compared again, because a frame of a geometry that is already past must not
  // be sent.
  if (!frame || frame->geometry != media->generation()) return {};
  const FrameName name{frame->geometry, frame->sequence};
  // The picture has not changed. Nothing is sent, but the times are renewed, since
  // editor_stream_seen_frame accepts input only for a frame sent within its window; a still
  // picture would otherwise stop accepting input.
  if (name == history.current) {
    frame_history_refresh(history, name, now);
    for (auto& [id, record] : publisher.peers) {
      auto& latest = record.editor.latest;
      if (editor_stream_subscribed(record.editor) && !record.editor.paused && latest.geometry == name.geometry &&
          latest.sequence == name.sequence && latest.sent_at) {
        latest.sent_at = now;
      }
    }
    return {};
  }
  // A delta must build on the frame the viewers were sent last. With the history at 12, base 12 or
  // 0 passes and base 11 ends the poll.
  if (!frame_delta_is_valid(*frame) || (frame->base != 0 && frame->base != history.current.sequence)) {
    return Failure(relay_request_rejected());
  }
  // Viewers may have lost the permission while the frame was made. If this removes the last one
  // watching, the frame is discarded unrecorded.
  dropped = drop_unpermitted(publisher, sa::Permission::mirror_view, editor_subscribed);
  if (!dropped) return Failure(std::move(dropped.error()));
  if (!peers_watching_editor(publisher.peers)) return {};
  // Read before the frame is moved into the message, as the name was above.
  const bool delta = frame->base != 0;
  auto message = encoded(base::Uuid{}, guest_reply::Update{std::move(*frame)});
  if (!message) return Failure(std::move(message.error()));
  // When a viewer was dropped in this pass, the frame follows the DropPeer message over the relay
  // socket instead of the uplink.
  if (dropping || *dropped || !publisher.connection.uplink) {
    if (auto sent = send_on_relay(publisher, *message); !sent) return sent;
  } else if (!publisher.connection.uplink->try_send_frame(std::move(*message))) {
    return {};  // nothing recorded: the frame is offered again
  }
  // Recording makes this frame the base of the next delta, so it must come after a successful
  // send.
  frame_history_record(history, name, delta, now);
  return {};
}

// Sends each viewer its own frames, one at a time: the next waits until the last is no longer in
// flight and 50 ms have passed. Deltas build on the frame the viewer acknowledged, not on the last
// one sent.
base::Result<void, PublisherError> push_frames_per_peer(RelayPublisher& publisher, PublicationPort& publication) {
  for (const auto& id : peer_ids(publisher)) {
    const auto found = publisher.peers.find(id);
    if (found == publisher.peers.end() || !editor_stream_subscribed(found->second.editor)) continue;
    if (!permitted(publisher, found->second, sa::Permission::mirror_view)) {
      if (auto sent = relay_drop_peer(publisher, id); !sent) return sent;
      continue;
    }
    auto& stream = found->second.editor;
    const auto now = publisher_now(publisher);
    if (stream.paused || stream.in_flight_at || now - *stream.last_frame_at < kFramePace) continue;
    auto* media = publication.native_media();
    if (media == nullptr || !media_identity_matches(publisher, *media)) return Failure(relay_request_rejected());
    auto frame = media->next_frame(stream.last_acked, stream.max_width);
    if (!frame || frame->geometry != media->generation()) continue;
    // The viewer already has this picture, so only the time of its latest sample is renewed, which
    // keeps it valid for input. last_frame_at stays, so the source is asked again on the next
    // poll.
    if (frame->sequence == stream.last_acked) {
      stream.latest = AckSample{frame->geometry, frame->sequence, now};
      continue;
    }
    // The base must be the acknowledged frame, or 0 for a frame that needs none; the viewer could
    // not apply any other.
    if (!frame_delta_is_valid(*frame) || (frame->base != 0 && frame->base != stream.last_acked)) {
      return Failure(relay_request_rejected());
    }
    if (!permitted(publisher, found->second, sa::Permission::mirror_view)) {
      if (auto sent = relay_drop_peer(publisher, id); !sent) return sent;
      continue;
    }
    const FrameName name{frame->geometry, frame->sequence};
    auto message = encoded(id, guest_reply::Update{std::move(*frame)});
    if (!message) return Failure(std::move(message.error()));
    if (publisher.connection.uplink) {
      // Nothing is marked as in flight when the uplink declines, so the viewer stays eligible and
      // a fresh frame is requested next time.
      if (!publisher.connection.uplink->try_send_frame(std::move(*message))) continue;
    } else if (auto sent = send_on_relay(publisher, *message); !sent) {
      return sent;
    }
    stream.in_flight = name;
    stream.in_flight_at = now;
    stream.last_frame_at = now;
  }
  return {};
}

}  // namespace

// False means the uplink did not take the message, which is no error; callers leave their cursor
// alone and try later. Over the relay socket the result is either true or a failure.
base::Result<bool, PublisherError> relay_send_media_reply(RelayPublisher& publisher, RelayMessage message,
                                                         bool on_relay) {
  if (publisher.connection.uplink && !on_relay) return publisher.connection.uplink->try_send(std::move(message));
  if (auto sent = send_on_relay(publisher, message); !sent) return Failure(std::move(sent.error()));
  return true;
}

// Works in two halves: first the publication is told which parameters the peers want, then each
// peer gets a snapshot of its own subscription. Values always travel over the relay socket, not
// the uplink.
base::Result<void, PublisherError> relay_push_values(RelayPublisher& publisher, PublicationPort& publication) {
  auto& session = publisher.connection.session;
  std::vector<base::Uuid> interest;
  for (const auto& [id, record] : publisher.peers) {
    // A peer whose member lapsed is served nothing, so it asks the local side for nothing.
    if (!record.values || !sa::session_check_member(session, record.member, publisher_session_now(publisher))) continue;
    interest.insert(interest.end(), record.values->parameters.begin(), record.values->parameters.end());
  }
  // Peers often want the same parameters. Sorting brings duplicates together for unique, and it
  // also decides what the limit cuts: the entries that sort last.
  std::sort(interest.begin(), interest.end());
  interest.erase(std::unique(interest.begin(), interest.end()), interest.end());
  if (interest.size() > kMaxValueInterest) interest.resize(kMaxValueInterest);
  if (auto set = publication.set_interest(interest); !set) return set;

  const auto* catalogue = publication.catalogue();
  if (catalogue == nullptr) return {};
  for (auto& [id, record] : publisher.peers) {
    if (!record.values) continue;
    auto& subscription = *record.values;
    const auto now = publisher_now(publisher);
    if (now - subscription.last_push < kValuePace) continue;
    // Set before the permission check, so a peer that lacks it is also tested once per 50 ms and
    // not on each poll.
    subscription.last_push = now;
    if (!permitted(publisher, record, sa::Permission::parameters_read)) continue;
    const bool may_write = permitted(publisher, record, sa::Permission::parameters_write);
    const bool available = publication.source_available();
    std::vector<ObservedParameter> values;
    if (available) {
      for (const auto& parameter : subscription.parameters) {
        const auto* descriptor = catalogue_find_parameter(*catalogue, parameter);
        // Parameters that are unknown or not readable are left out, as are those without a live
        // state; the rest of the snapshot is still sent.
        if (descriptor == nullptr || !descriptor->flags().readable) continue;
        const auto state = publication.live_source(parameter);
        if (!state) continue;
        if (!catalogue_parameter_readable(*catalogue, *state)) return Failure(relay_request_rejected());
        // Shown as writable only when the peer, the descriptor and the live source all allow it.
        auto observed = ObservedParameter::make(parameter, state->value(),
                                                may_write && descriptor->flags().writable && state->writable());
        if (!observed) return Failure(relay_request_rejected());
        values.push_back(std::move(*observed));
      }
    }
    // Sent even when the source is unavailable, with an empty list, so the peer learns of it.
    const GuestReply reply = guest_reply::SourceUpdate{catalogue->revision(), available, std::move(values)};
    std::string text;
    if (!guest_reply_encode(reply, text)) return Failure(relay_request_rejected());
    // An unchanged snapshot is held back for a second and then repeated. The cast cuts to whole
    // seconds: 950 ms gives 0 and is skipped, 1000 ms gives 1 and is sent. A changed text goes out
    // at the 50 ms pace.
    if (text == subscription.last_text &&
        std::chrono::duration_cast<std::chrono::seconds>(now - subscription.last_text_at) < 1s) {
      continue;
    }
    subscription.last_text = std::move(text);
    subscription.last_text_at = now;
    auto message = encoded(id, reply);
    if (!message) return Failure(std::move(message.error()));
    if (auto sent = send_on_relay(publisher, *message); !sent) return sent;
  }
  return {};
}

base::Result<void, PublisherError> relay_push_audio(RelayPublisher& publisher, PublicationPort& publication) {
  return publisher.connection.grants.media_fanout ? push_audio_fanout(publisher, publication)
                                                  : push_audio_per_peer(publisher, publication);
}

// Gives the earliest time at which a frame could be sent, or nothing if no viewer is waiting for
// one. With fan-out all viewers share one due time; otherwise a viewer with a frame in flight is
// left out, because time alone does not make its next frame due.
std::optional<base::MonotonicInstant> relay_next_frame_due(const RelayPublisher& publisher) {
  std::optional<base::MonotonicInstant> due;
  const auto earlier = [&](base::MonotonicInstant at) { due = due ? std::min(*due, at) : at; };
  for (const auto& [id, record] : publisher.peers) {
    const auto& stream = record.editor;
    if (!editor_stream_subscribed(stream) || stream.paused) continue;
    if (publisher.connection.grants.media_fanout) {
      earlier(publisher.frame_history.last_frame_time + kFramePace);
    } else if (!stream.in_flight_at && stream.last_frame_at) {
      earlier(*stream.last_frame_at + kFramePace);
    }
  }
  return due;
}

base::Result<void, PublisherError> relay_push_frames(RelayPublisher& publisher, PublicationPort& publication) {
  auto pushed = publisher.connection.grants.media_fanout ? push_frames_fanout(publisher, publication)
                                                         : push_frames_per_peer(publisher, publication);
  if (!pushed) return pushed;
  // The pushes may have dropped peers, so the publication is brought up to date before the poll
  // ends.
  return relay_sync_peers(publisher, publication);
}

}  // namespace brindlex::remote_relay
