// The poll of the publication loop and the end of the relay side.
#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "brindlex/remote_relay/guest_dispatch.hpp"
#include "brindlex/remote_relay/relay_publisher.hpp"
#include "brindlex/remote_relay/relay_transport.hpp"

namespace brindlex::remote_relay {

namespace {

using Failure = std::unexpected<PublisherError>;

// A reply is queued behind what waits before it, and the poll's replies leave together once its
// batch is handled (or earlier, ahead of any message the poll sends at once): one write instead of
// one per reply, in the same order.
base::Result<void, PublisherError> send_reply(RelayPublisher& publisher, const base::Uuid& peer,
                                             const base::Uuid& serial, GuestReply reply) {
  if (!publisher_reply_write(peer, serial, std::move(reply), publisher.reply_text)) {
    return Failure(relay_request_rejected());
  }
  if (auto failed = relay_socket_queue(publisher.connection.socket, publisher.reply_text)) {
    return Failure(std::move(*failed));
  }
  return {};
}

// Notices that the uplink has moved to a new media lane. The generation is stored before peers are
// dropped, and the first one seen is merely noted: 0 to 1 drops nobody, 1 to 2 drops the viewers.
base::Result<void, PublisherError> lane_change(RelayPublisher& publisher) {
  if (!publisher.connection.uplink) return {};
  const std::uint64_t generation = publisher.connection.uplink->lane_generation();
  if (generation == publisher.media_lane_generation_seen) return {};
  const std::uint64_t previous = std::exchange(publisher.media_lane_generation_seen, generation);
  if (previous == 0) return {};
  // The peers that watched media on the lane that ended start over; controllers stay.
  std::vector<base::Uuid> viewers;
  // Collected first, because dropping a peer erases it from the map.
  for (const auto& [id, record] : publisher.peers) {
    if (!record.control) viewers.push_back(id);
  }
  for (const auto& id : viewers) {
    if (auto dropped = relay_drop_peer(publisher, id); !dropped) return dropped;
  }
  // Viewers on the new lane have none of the earlier frames or audio, so the shared cursors return
  // to 0 and the next frame is built on no base.
  fanout_audio_reset(publisher.fanout_audio);
  frame_history_reset(publisher.frame_history, publisher_now(publisher));
  return {};
}

// Under load a request gets a cheap busy answer if it has one; otherwise the grant is renewed, the
// request dispatched and its reply queued. A nil serial means that no reply is sent, so a denial
// is expressed by dropping the peer.
base::Result<void, PublisherError> serve_request(RelayPublisher& publisher, PublicationPort& publication,
                                                const to_publisher::Request& message, bool pressure,
                                                base::MonotonicInstant batch_start) {
  // Measured from the start of the batch, so time spent on earlier messages counts. A parameter
  // write reached after 200 ms is over its budget, one reached after 199 ms is not.
  const bool over = publisher_now(publisher) - batch_start >= relay_request_budget(message.request);
  const bool nil_serial = message.serial.is_nil();
  if (pressure || over) {
    // Requests without a busy reply fall through. Under mere pressure they are still served.
    if (auto busy = guest_busy_reply(message.request)) {
      if (relay_request_permitted(publisher, message.peer, message.grant, message.request)) {
        const auto& record = publisher.peers.at(message.peer);
        // This input is discarded without reaching the publication, so a cancel goes there in its
        // place, but only if the sender holds the current lease.
        if (std::holds_alternative<guest_request::NativeInput>(message.request) && publisher.owner_lease_seen &&
            record.lease_held && record.lease == *publisher.owner_lease_seen) {
          publication.send_cancel();
        }
        if (!nil_serial) return send_reply(publisher, message.peer, message.serial, std::move(*busy));
        return {};
      }
      if (nil_serial) return relay_drop_peer(publisher, message.peer);
      return send_reply(publisher, message.peer, message.serial, guest_reply::Denied{});
    }
  }
  // Too late and with no busy form: the request is not run, and the peer is dropped.
  if (over) return relay_drop_peer(publisher, message.peer);

  GuestReply reply = guest_reply::Denied{};
  // Renewal comes first so that the dispatch sees a member whose lifetime and permissions match
  // the grant sent with this request.
  if (auto renewed = relay_service_renew(publisher, message.peer, message.grant); !renewed) {
    reply = guest_error_reply(renewed.error());
  } else if (auto served = dispatch_guest_request(publisher, message.peer, message.request, publication)) {
    reply = std::move(*served);
  } else {
    reply = guest_error_reply(served.error());
  }
  if (nil_serial) {
    // Nobody waits for this answer; a refusal costs the peer.
    if (std::holds_alternative<guest_reply::Denied>(reply)) return relay_drop_peer(publisher, message.peer);
    return {};
  }
  if (auto sent = send_reply(publisher, message.peer, message.serial, std::move(reply)); !sent) return sent;
  return relay_sync_peers(publisher, publication);
}

// One pass: write out what is pending, check lane and silence, read a batch, handle departures,
// handle the rest in order, then push. An error at any step returns at once, and
// relay_publisher_poll then shuts the publisher down.
base::Result<void, PublisherError> poll_steps(RelayPublisher& publisher, PublicationPort& publication) {
  auto& socket = publisher.connection.socket;
  if (auto failed = relay_send_outcome(socket.flush())) return Failure(std::move(*failed));
  // A stream that cannot take more now is normal and is tried again on the next poll; other errors
  // end it.
  if (auto flushed = socket.stream().flush(); !flushed && flushed.error().kind != net::IoErrorKind::would_block) {
    return Failure(relay_request_rejected());
  }
  if (auto changed = lane_change(publisher); !changed) return changed;
  // Permissions and leases may have lapsed since the last poll, so this runs even when no message
  // arrives.
  if (auto synced = relay_sync_peers(publisher, publication); !synced) return synced;
  const auto now = publisher_now(publisher);
  // The cast cuts to whole seconds: 4.9 seconds of silence count as 4.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - publisher.last_relay_message) >= kRelaySilenceLimit) {
    return Failure(relay_request_rejected());
  }

  const auto batch_start = publisher_now(publisher);
  std::vector<ToPublisher> batch;
  batch.reserve(kRelayBatch);  // one allocation for the batch, not one per doubling
  // The whole batch is decoded before anything is acted on, so a message that fails to decode
  // stops the poll before its neighbours take effect.
  while (batch.size() < kRelayBatch) {
    auto event = socket.read();
    if (!event) {
      if (event.error().kind == net::WebSocketError::Kind::io && event.error().io.kind == net::IoErrorKind::would_block) {
        break;
      }
      return Failure(relay_request_rejected());
    }
    auto message = decode_relay_text(*event);
    if (!message) return Failure(std::move(message.error()));
    batch.push_back(std::move(*message));
  }
  // A full batch suggests that more is waiting. Pressure covers that poll and the next one: after
  // a full batch, a half-full one is still handled under pressure, and the one after that is not.
  const bool pressure = publisher.backlog || batch.size() == kRelayBatch;
  publisher.backlog = batch.size() == kRelayBatch;
  if (!batch.empty()) publisher.last_relay_message = batch_start;

  std::vector<base::Uuid> departed;
  // Departures are applied ahead of everything else, so no work is done for a peer whose Gone
  // message lies further back in the same batch.
  for (const auto& message : batch) {
    if (const auto* gone = std::get_if<to_publisher::Gone>(&message)) {
      departed.push_back(gone->peer);
      relay_forget_peer(publisher, gone->peer);
    }
  }
  if (auto synced = relay_sync_peers(publisher, publication); !synced) return synced;
  auto has_departed = [&](const base::Uuid& peer) {
    return std::find(departed.begin(), departed.end(), peer) != departed.end();
  };

  for (const auto& message : batch) {
    base::Result<void, PublisherError> step;
    if (const auto* join = std::get_if<to_publisher::ServiceJoin>(&message)) {
      if (has_departed(join->peer)) continue;
      // A refused join is answered with Denied and does not end the poll, since one bad grant must
      // not cost the other peers their publisher.
      const bool admitted = relay_service_join(publisher, join->peer, join->grant, join->control).has_value();
      const GuestReply reply = admitted ? GuestReply{guest_reply::Ok{}} : GuestReply{guest_reply::Denied{}};
      step = send_reply(publisher, join->peer, join->serial, reply);
    } else if (const auto* renew = std::get_if<to_publisher::ServiceRenew>(&message)) {
      if (has_departed(renew->peer)) continue;
      // A renewal carries no reply here, so a refused one is made known by dropping the peer.
      if (!relay_service_renew(publisher, renew->peer, renew->grant)) step = relay_drop_peer(publisher, renew->peer);
    } else if (const auto* request = std::get_if<to_publisher::Request>(&message)) {
      if (has_departed(request->peer)) continue;
      step = serve_request(publisher, publication, *request, pressure, batch_start);
      if (!step) return step;
      continue;  // a served request synchronises itself after its reply
    } else if (const auto* demand = std::get_if<to_publisher::MediaDemand>(&message)) {
      // Demand flags have meaning only with the fan-out grant; without it the message ends the
      // connection.
      if (!publisher.connection.grants.media_fanout) return Failure(relay_request_rejected());
      publisher.fanout_audio.audio_opus = demand->audio_opus;
      publisher.fanout_audio.audio_pcm = demand->audio_pcm;
      publisher.fanout_audio.audio_legacy = demand->audio_legacy;
    } else if (std::holds_alternative<to_publisher::Ping>(message)) {
      auto pong = encode_relay_text(from_publisher::Pong{});
      if (!pong) return Failure(std::move(pong.error()));
      if (auto failed = relay_socket_queue(socket, *pong)) return Failure(std::move(*failed));
    }
    if (!step) return step;
    if (auto synced = relay_sync_peers(publisher, publication); !synced) return synced;
  }
  // The queued replies leave before the pushes, which send on the same socket.
  if (auto failed = relay_socket_flush(socket)) return Failure(std::move(*failed));
  if (auto pushed = relay_push_values(publisher, publication); !pushed) return pushed;
  if (auto pushed = relay_push_audio(publisher, publication); !pushed) return pushed;
  return relay_push_frames(publisher, publication);
}

}  // namespace

// A failed poll is final: the shutdown sets stopped, and later calls are refused without touching
// the socket.
base::Result<void, PublisherError> relay_publisher_poll(RelayPublisher& publisher, PublicationPort& publication) {
  if (publisher.stopped) return Failure(relay_request_rejected());
  auto polled = poll_steps(publisher, publication);
  if (!polled) publisher_shutdown(publisher, publication);
  return polled;
}

// Stops the session before the peers are cleared, then cancels input, turns capture off and closes
// both transports. Peers get no individual DropPeer, because the connection that would carry it is
// closing.
void publisher_shutdown(RelayPublisher& publisher, PublicationPort& publication) {
  publication.drop_midi_peers({});
  publication.cancel_midi_bank_requests({});
  publisher.stopped = true;
  auto& connection = publisher.connection;
  (void)session_access::session_stop(connection.session, connection.owner_secret);
  publisher.peers.clear();
  publisher.owner_lease_seen.reset();
  publication.send_cancel();
  if (auto* media = publication.native_media()) {
    media->set_audio_enabled(false);
    media->set_image_enabled(false);
  }
  (void)connection.socket.close(std::nullopt);
  // Moved out first, so the connection no longer refers to the uplink while it stops.
  if (auto uplink = std::move(connection.uplink)) uplink->stop();
}

}  // namespace brindlex::remote_relay
