#pragma once
// One guest request carried out for its peer: the entry steps (service_resume refused, join and
// resume create a peer, the acquire lease scan, the peer lookup, the media gate), the session arms
// (heartbeat, acquire, release), the MIDI admission steps and the mapping of errors to replies.

#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/remote_relay/guest_reply.hpp"
#include "brindlex/remote_relay/guest_request.hpp"
#include "brindlex/remote_relay/publication_port.hpp"
#include "brindlex/remote_relay/relay_publisher.hpp"

namespace brindlex::remote_relay {

// Whether the request may reach its arm as far as native media goes: the requests that need it
// (audio subscriptions and acknowledgements, describe, editor_frame, subscribe, frame_ack,
// native_input) need native media whose identity is valid and names the session's source.
[[nodiscard]] bool guest_media_gate(const RelayPublisher& publisher, const GuestRequest& request,
                                    PublicationPort& publication);

base::Result<GuestReply, PublisherError> dispatch_guest_request(RelayPublisher& publisher, const base::Uuid& peer,
                                                               const GuestRequest& request,
                                                               PublicationPort& publication);

// control_busy for the session's owner_active, busy and stale_lease; source_unavailable when the
// source is not ready, did not reply in time or changed its catalogue, or the link's socket was not
// connected, would block or timed out; denied for every other error.
[[nodiscard]] GuestReply guest_error_reply(const PublisherError& error);

}  // namespace brindlex::remote_relay
