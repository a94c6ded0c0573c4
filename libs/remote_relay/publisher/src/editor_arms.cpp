// The editor and input arms: the image stream's subscription, acknowledgements and pause, the
// editor's identity, and guest input (a point, or an event for the editor itself).
#include <cmath>

#include "brindlex/remote_relay/native_event.hpp"
#include "guest_arms.hpp"

namespace brindlex::remote_relay::arms {

namespace {

// Both ends are allowed: 320 and 1600 pass, 319 and 1601 do not.
bool width_allowed(std::uint32_t width) {
  return width >= EditorStream::kMinWidth && width <= EditorStream::kMaxWidth;
}

// 0.0 and 1.0 both pass; NaN and the infinities fail.
bool unit(double value) { return std::isfinite(value) && value >= 0.0 && value <= 1.0; }

}  // namespace

ArmResult view(ArmContext& context) {
  if (!permitted(context, sa::Permission::mirror_view)) return refused();
  return GuestReply{guest_reply::Media{false, {}}};
}

// mirror_view is required, whereas mirror_input is only reported in the reply, so a guest that may
// look but not act still gets the identity.
ArmResult describe(ArmContext& context) {
  if (!permitted(context, sa::Permission::mirror_view)) return refused();
  auto* media = context.publication.native_media();
  auto identity = media != nullptr ? media->identity() : std::nullopt;  // the gate has seen it present
  if (!identity) return refused();
  return GuestReply{guest_reply::Identity{std::move(*identity), permitted(context, sa::Permission::mirror_input)}};
}

// Checks the width and permission only; it changes no stream state and sends no frame itself.
ArmResult editor_frame(ArmContext& context, const guest_request::EditorFrame& request) {
  if (!width_allowed(request.max_width) || !permitted(context, sa::Permission::mirror_view)) return refused();
  return GuestReply{guest_reply::Ok{}};
}

// A second subscription is refused while one is running; a running stream changes its width
// through frame_ack instead.
ArmResult subscribe(ArmContext& context, const guest_request::Subscribe& request) {
  auto& stream = context.record.editor;
  if (!width_allowed(request.max_width) || editor_stream_subscribed(stream)) return refused();
  if (!permitted(context, sa::Permission::mirror_view)) return refused();
  // One second back is well past the 50 ms frame pace, so the first frame is due at once.
  stream.last_frame_at = publisher_now(context.publisher) - std::chrono::seconds(1);
  stream.in_flight_at.reset();
  stream.last_acked = 0;
  stream.max_width = request.max_width;
  stream.paused = false;
  return GuestReply{guest_reply::Ok{}};
}

ArmResult pause_editor(ArmContext& context, const guest_request::PauseEditor& request) {
  if (!permitted(context, sa::Permission::mirror_view)) return refused();
  auto& stream = context.record.editor;
  if (!editor_stream_subscribed(stream)) return refused();
  stream.paused = request.paused;
  // Blanked on resuming as well as on pausing. native_input needs a send time on the latest
  // sample, so it is refused until the guest acknowledges another frame after resuming.
  editor_stream_blank_samples(stream);
  return GuestReply{guest_reply::Ok{}};
}

ArmResult frame_ack(ArmContext& context, const guest_request::FrameAck& request) {
  auto& stream = context.record.editor;
  if (!permitted(context, sa::Permission::mirror_view) || !width_allowed(request.max_width) ||
      !editor_stream_subscribed(stream)) {
    return refused();
  }
  const FrameName acknowledged{request.geometry, request.sequence};
  // The pair (0, 0) names no frame but resets the stream: the in-flight slot is freed, so per-peer
  // mode need not wait for an old acknowledgement, and the earlier samples no longer support
  // input. The new width still applies.
  if (request.sequence == 0 && request.geometry == 0) {
    stream.last_acked = 0;
    stream.in_flight_at.reset();
    editor_stream_blank_samples(stream);
  } else if (context.publisher.connection.grants.media_fanout) {
    // A frame the shared history does not know is no error: only the width changes.
    if (const auto sent = frame_history_first_sent(context.publisher.frame_history, acknowledged)) {
      stream.last_acked = request.sequence;
      // While paused the acknowledgement still advances last_acked, but the sample gets no send
      // time and so cannot back any input.
      stream.latest = AckSample{request.geometry, request.sequence, stream.paused ? std::nullopt : sent};
      editor_stream_append_sample(stream, stream.latest);
    }
  } else {
    // Per-peer mode accepts exactly the frame in flight. A repeated acknowledgement is refused,
    // because the first one emptied the slot.
    if (!stream.in_flight_at || !(stream.in_flight == acknowledged)) return refused();
    stream.last_acked = request.sequence;
    // The send time is copied from in_flight_at, so this must come before the reset below.
    stream.latest =
        AckSample{request.geometry, request.sequence, stream.paused ? std::nullopt : stream.in_flight_at};
    stream.in_flight_at.reset();
    editor_stream_append_sample(stream, stream.latest);
  }
  stream.max_width = request.max_width;
  return GuestReply{guest_reply::Ok{}};
}

// The point is checked before a permit is asked for, and the permit is committed last, so a bad
// coordinate never reaches the session.
ArmResult input(ArmContext& context, const guest_request::Input& request) {
  if (!unit(request.x) || !unit(request.y)) return refused();
  auto permit = relay_admit_input(context.publisher, context.record, request.sequence, sa::Permission::mirror_input,
                                  publisher_session_now(context.publisher));
  // The session's own error is passed on instead of a plain refusal, so that guest_error_reply can
  // answer control_busy for a stale lease and denied for other refusals.
  if (!permit) return std::unexpected(std::move(permit.error()));
  if (auto committed = commit_input(context, *permit); !committed) return std::unexpected(std::move(committed.error()));
  return GuestReply{guest_reply::Ok{}};
}

// Input for the editor itself must be tied to an image the guest has recently seen. The order is
// permit, event check, image check, commit, forward; a failure in the last two image-related
// outcomes, a stale image or a failed forward, costs the guest its lease.
ArmResult native_input(ArmContext& context, const guest_request::NativeInput& request) {
  auto& stream = context.record.editor;
  if (!stream.latest.sent_at) return refused();
  auto permit = relay_admit_input(context.publisher, context.record, request.sequence, sa::Permission::mirror_input,
                                  publisher_session_now(context.publisher));
  if (!permit) return std::unexpected(std::move(permit.error()));
  // Refused before the commit and with the lease kept, since a malformed event says nothing about
  // which image the guest sees.
  if (!native_event_acceptable(request.event)) return refused();
  auto* media = context.publication.native_media();  // present: the media gate let the request through
  auto& session = context.publisher.connection.session;
  const bool seen = editor_stream_seen_frame(stream, request.geometry, request.frame, publisher_now(context.publisher));
  // Two separate tests: the guest acknowledged this frame within its 750 ms window, and the editor
  // still has that geometry. If the guest names geometry 3 and the generation is now 4, the input
  // is rejected even when the frame was sent 100 ms ago.
  if (media == nullptr || !seen || request.geometry != media->generation()) {
    // The guest acted on an image it has not seen: its input stops until it takes the lease again.
    context.publication.send_cancel();
    // The session gives up the lease first and the peer's flag follows, so lease_held is not
    // cleared when the session refuses the release.
    if (!sa::session_release_lease(session, context.record.member, publisher_session_now(context.publisher))) return refused();
    context.record.lease_held = false;
    return GuestReply{guest_reply::InputUnavailable{"image_changed"}};
  }
  if (auto committed = commit_input(context, *permit); !committed) return std::unexpected(std::move(committed.error()));
  // The input is already committed at this point, so a failed forward is not undone. Pending local
  // input is cancelled and the lease dropped, and the guest has to acquire it again before sending
  // more.
  if (auto forwarded = media->forward_input(request.event, request.geometry); !forwarded) {
    context.publication.send_cancel();
    (void)sa::session_release_lease(session, context.record.member, publisher_session_now(context.publisher));
    // Cleared whatever the release returned, unlike in the image_changed case, because the guest
    // is told that input has stopped either way.
    context.record.lease_held = false;
    return GuestReply{guest_reply::InputUnavailable{"native_unavailable"}};
  }
  return GuestReply{guest_reply::Ok{}};
}

}  // namespace brindlex::remote_relay::arms
