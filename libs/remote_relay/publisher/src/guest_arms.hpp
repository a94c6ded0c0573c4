#pragma once
// The request families' arms of the guest dispatcher, shared by its source files: the peer's
// context, the permission check and the two steps of input admission.

#include <utility>

#include "brindlex/remote_relay/guest_dispatch.hpp"
#include "brindlex/remote_relay/relay_transport.hpp"

namespace brindlex::remote_relay::arms {

namespace sa = session_access;

using ArmResult = base::Result<GuestReply, PublisherError>;

struct ArmContext {
  RelayPublisher& publisher;
  const base::Uuid& peer;
  RelayPeer& record;
  PublicationPort& publication;
  sa::Instant now;  // the dispatcher's reading at entry
};

inline std::unexpected<PublisherError> refused() { return std::unexpected<PublisherError>(relay_request_rejected()); }

// session_check_permission with a fresh reading: a session never sees time run backwards.
inline bool permitted(ArmContext& context, sa::Permission permission) {
  auto& session = context.publisher.connection.session;
  return sa::session_check_permission(session, context.record.member, session.identity(), permission,
                                      publisher_session_now(context.publisher))
      .has_value();
}

// The second step of an input, once the arm's own checks passed: the session commits the sequence.
inline base::Result<void, PublisherError> commit_input(ArmContext& context, const sa::InputPermit& permit) {
  if (auto committed = sa::session_commit_input(context.publisher.connection.session, permit, publisher_session_now(context.publisher));
      !committed) {
    return std::unexpected(session_refusal(committed.error()));
  }
  return {};
}

ArmResult parameter_state(ArmContext& context);
ArmResult set_parameter(ArmContext& context, const guest_request::SetParameter& request);
ArmResult subscribe_values(ArmContext& context, const guest_request::SubscribeValues& request);
ArmResult unsubscribe_values(ArmContext& context);
ArmResult source_catalogue(ArmContext& context, const guest_request::SourceCatalogue& request);
ArmResult source_values(ArmContext& context, const guest_request::SourceValues& request);
ArmResult set_source_parameter(ArmContext& context, const guest_request::SetSourceParameter& request);

ArmResult view(ArmContext& context);
ArmResult describe(ArmContext& context);
ArmResult editor_frame(ArmContext& context, const guest_request::EditorFrame& request);
ArmResult subscribe(ArmContext& context, const guest_request::Subscribe& request);
ArmResult pause_editor(ArmContext& context, const guest_request::PauseEditor& request);
ArmResult frame_ack(ArmContext& context, const guest_request::FrameAck& request);
ArmResult input(ArmContext& context, const guest_request::Input& request);
ArmResult native_input(ArmContext& context, const guest_request::NativeInput& request);

ArmResult listen(ArmContext& context);
ArmResult subscribe_audio(ArmContext& context);
ArmResult subscribe_audio_window(ArmContext& context, const base::Uuid& stream, bool opus);
ArmResult unsubscribe_audio(ArmContext& context);
ArmResult audio_ack(ArmContext& context, const guest_request::AudioAck& request);
ArmResult audio_window_ack(ArmContext& context, const guest_request::AudioWindowAck& request);

}  // namespace brindlex::remote_relay::arms
