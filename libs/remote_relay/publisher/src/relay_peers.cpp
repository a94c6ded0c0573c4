// Service peers, departures, the busy-path permission check, input admission and the
// synchronisation of peers with the share session.
#include <algorithm>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "brindlex/remote_relay/relay_publisher.hpp"
#include "brindlex/remote_relay/relay_transport.hpp"

namespace brindlex::remote_relay {

namespace sa = session_access;

namespace {

// Without a relay session the first field is a default Uuid. Callers that compare grants run
// relay_grant_acceptable first, which refuses in that case before the value is used.
PublishedService published(const RelayPublisher& publisher) {
  const auto& identity = publisher.connection.session.identity();
  return {publisher.connection.relay_session.value_or(base::Uuid{}), identity.source, identity.instance,
          identity.runtime};
}

sa::Duration grant_lifetime(const ServiceGrant& grant) { return sa::Duration::from_milliseconds(grant.lifetime_ms); }

bool same_member(const sa::MemberRef& left, const sa::MemberRef& right) { return left == right; }

// Tells the relay only. The local record has to be removed separately, which is why callers pair
// this with relay_forget_peer.
base::Result<void, PublisherError> send_drop_peer(RelayPublisher& publisher, const base::Uuid& peer) {
  auto message = encode_relay_text(from_publisher::DropPeer{peer});
  if (!message) return std::unexpected(std::move(message.error()));
  if (auto failed = relay_socket_send(publisher.connection.socket, *message)) return std::unexpected(std::move(*failed));
  return {};
}

}  // namespace

bool relay_grant_acceptable(const RelayPublisher& publisher, const ServiceGrant& grant) {
  return publisher.connection.relay_session.has_value() && service_grant_join_test(grant, published(publisher));
}

// Admits a peer in a fixed order: check the grant, evict the older connection of the same member
// and role, check the room left, find or admit the session member, then store the record. The peer
// enters the map last, so a refused join leaves no record of it.
base::Result<void, PublisherError> relay_service_join(RelayPublisher& publisher, const base::Uuid& peer,
                                                    const ServiceGrant& grant, bool control) {
  if (!relay_grant_acceptable(publisher, grant) || publisher.peers.contains(peer)) {
    return std::unexpected(relay_request_rejected());
  }
  // One connection per member and role: the newer one wins.
  std::vector<base::Uuid> evicted;
  // The ids are collected first because relay_forget_peer erases from the map this loop walks.
  for (const auto& [id, record] : publisher.peers) {
    if (record.service && record.service->member == grant.member && record.control == control) evicted.push_back(id);
  }
  for (const auto& id : evicted) {
    relay_forget_peer(publisher, id);
    if (auto sent = send_drop_peer(publisher, id); !sent) return sent;
  }
  // Counted after the eviction, so a member that replaces its own connection still fits when the
  // map is full: at kMaxServicePeers entries, one eviction leaves room for this one.
  if (publisher.peers.size() >= kMaxServicePeers) return std::unexpected(relay_request_rejected());
  const auto permissions = sa::PermissionSet::from_bits(grant.permissions);
  if (!permissions) return std::unexpected(relay_request_rejected());

  auto& connection = publisher.connection;
  const auto now = publisher_session_now(publisher);
  std::optional<sa::MemberRef> member;
  // Connections whose grants share a lease also share one session member, for instance a control
  // connection and a viewing one. The member is taken from the first matching peer, and a member
  // the session no longer accepts refuses the join instead of being admitted a second time.
  for (const auto& [id, record] : publisher.peers) {
    if (record.service && service_grants_share_lease(*record.service, grant)) {
      if (!sa::session_check_member(connection.session, record.member, now)) {
        return std::unexpected(relay_request_rejected());
      }
      member = record.member;
      break;
    }
  }
  if (!member) {
    auto admitted = sa::session_admit_service(connection.session, connection.owner_secret, connection.session.identity(),
                                              *permissions, grant_lifetime(grant), now);
    if (!admitted) return std::unexpected(relay_request_rejected());
    member = *admitted;
  }
  RelayPeer record;
  record.service = grant;
  record.member = *member;
  record.control = control;
  publisher.peers.emplace(peer, std::move(record));
  return {};
}

// Runs for explicit renewals and before each request that is dispatched. A service peer must
// present a grant, while a peer without a service record must not. Success extends the member in
// the session but leaves the stored grant as it was at the join, so later grants are still
// compared with that first one.
base::Result<void, PublisherError> relay_service_renew(RelayPublisher& publisher, const base::Uuid& peer,
                                                     const std::optional<ServiceGrant>& grant) {
  const auto found = publisher.peers.find(peer);
  if (found == publisher.peers.end() || !found->second.service) {
    if (grant) return std::unexpected(relay_request_rejected());
    return {};
  }
  if (!grant || !relay_grant_acceptable(publisher, *grant) ||
      !service_grant_renewal_test(*found->second.service, *grant, published(publisher))) {
    return std::unexpected(relay_request_rejected());
  }
  const auto permissions = sa::PermissionSet::from_bits(grant->permissions);
  auto& connection = publisher.connection;
  if (!permissions || !sa::session_renew_service(connection.session, connection.owner_secret, found->second.member,
                                                 *permissions, grant_lifetime(*grant), publisher_session_now(publisher))) {
    return std::unexpected(relay_request_rejected());
  }
  return {};
}

// Removes a peer locally without telling the relay, so it also suits peers the relay itself
// reported gone. An unknown id is ignored, which makes a repeated call harmless.
void relay_forget_peer(RelayPublisher& publisher, const base::Uuid& peer) {
  const auto found = publisher.peers.find(peer);
  if (found == publisher.peers.end()) return;
  // Moved out before the erase because the member and lease are still needed below.
  const RelayPeer record = std::move(found->second);
  publisher.peers.erase(found);
  auto& session = publisher.connection.session;
  const auto now = publisher_session_now(publisher);
  // The lease is released only if the session's current one is the lease this peer held; a lease
  // that has since passed to someone else stays untouched.
  if (record.lease_held && sa::session_check_member(session, record.member, now)) {
    auto lease = sa::session_owner_lease(session, now);
    if (lease && *lease && **lease == record.lease) (void)sa::session_release_lease(session, record.member, now);
  }
  // The record has left the map by now, so a match here is a different peer.
  for (const auto& [id, other] : publisher.peers) {
    if (same_member(other.member, record.member)) return;  // the member stays with its other peer
  }
  (void)sa::session_member_gone(session, record.member, now);
}

base::Result<void, PublisherError> relay_drop_peer(RelayPublisher& publisher, const base::Uuid& peer) {
  relay_forget_peer(publisher, peer);
  return send_drop_peer(publisher, peer);
}

// Decides whether a request would be allowed without running it or renewing the grant.
// serve_request uses it to choose between a busy answer and a denial.
bool relay_request_permitted(RelayPublisher& publisher, const base::Uuid& peer,
                             const std::optional<ServiceGrant>& grant, const GuestRequest& request) {
  const auto found = publisher.peers.find(peer);
  if (found == publisher.peers.end()) return false;
  const RelayPeer& record = found->second;
  const bool midi = std::holds_alternative<guest_request::MidiPattern>(request) ||
                    std::holds_alternative<guest_request::MidiBank>(request);
  if (!record.control && midi) return false;
  if (record.service) {
    if (!grant || !service_grants_share_lease(*record.service, *grant) || !publisher.connection.relay_session) {
      return false;
    }
    // The terms fixed at the join are checked, with just the lifetime taken from the grant that
    // came with the request.
    ServiceGrant presented = *record.service;
    presented.lifetime_ms = grant->lifetime_ms;
    if (!service_grant_check(presented, *publisher.connection.relay_session)) return false;
  } else if (grant) {
    return false;
  }
  auto& session = publisher.connection.session;
  const auto now = publisher_session_now(publisher);
  auto holds = [&](sa::Permission permission) {
    return sa::session_check_permission(session, record.member, session.identity(), permission, now).has_value();
  };
  // The lease serves both kinds of input, so either write permission may ask for it.
  if (std::holds_alternative<guest_request::Acquire>(request)) {
    return holds(sa::Permission::mirror_input) || holds(sa::Permission::parameters_write);
  }
  // Whatever is neither an Acquire nor one of the two mirror inputs is judged by the parameter
  // write permission.
  const bool mirror = std::holds_alternative<guest_request::Input>(request) ||
                      std::holds_alternative<guest_request::NativeInput>(request);
  return holds(mirror ? sa::Permission::mirror_input : sa::Permission::parameters_write);
}

// Turns a peer's input into a session permit. Service peers count their own sequences, but the
// session sees one counter for all of them. With the counter at 7, a peer that last sent 2 and now
// sends 3 is authorised as 8; afterwards its own mark is 3 and the counter 8. Other peers' numbers
// go to the session unchanged.
base::Result<sa::InputPermit, PublisherError> relay_admit_input(RelayPublisher& publisher, RelayPeer& peer,
                                                               std::uint64_t relay_sequence, sa::Permission kind,
                                                               sa::Instant now) {
  if (!peer.lease_held) return std::unexpected(relay_request_rejected());
  std::uint64_t sequence = relay_sequence;
  if (peer.service) {
    // A repeated or older number is refused. So is a counter at its maximum, since adding one
    // would wrap it to 0.
    if (relay_sequence <= peer.last_relay_sequence ||
        publisher.relay_input_counter == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(relay_request_rejected());
    }
    sequence = publisher.relay_input_counter + 1;
  }
  auto& session = publisher.connection.session;
  base::Result<sa::InputPermit, sa::SessionAccessError> permit = std::unexpected(sa::SessionAccessError::permission_denied);
  if (kind == sa::Permission::parameters_write) {
    permit = sa::session_authorize_parameter_write(session, peer.member, peer.lease, sequence, now);
  } else if (kind == sa::Permission::mirror_input) {
    permit = sa::session_authorize_mirror_input(session, peer.member, peer.lease, sequence, now);
  } else {
    return std::unexpected(relay_request_rejected());
  }
  if (!permit) return std::unexpected(session_refusal(permit.error()));
  // Both marks move only after the permit is granted, so a refused input uses up no number.
  if (peer.service) {
    peer.last_relay_sequence = relay_sequence;
    publisher.relay_input_counter = sequence;
  }
  return *permit;
}

// Brings the publication in line with what the peers may do now. It runs after steps that can
// change peers, permissions or the lease, and a second call with nothing changed finds the same
// lists and sends no cancel.
base::Result<void, PublisherError> relay_sync_peers(RelayPublisher& publisher, PublicationPort& publication) {
  auto& session = publisher.connection.session;
  const auto now = publisher_session_now(publisher);
  auto& may_write = publisher.sync_may_write;
  auto& may_read = publisher.sync_may_read;
  may_write.clear();
  may_read.clear();
  // With the source unavailable both lists stay empty, as if no peer held a permission.
  if (publication.source_available()) {
    auto permitted = [&](const RelayPeer& record, sa::Permission permission) {
      return sa::session_check_permission(session, record.member, session.identity(), permission, now).has_value();
    };
    for (const auto& [id, record] : publisher.peers) {
      if (record.control && permitted(record, sa::Permission::parameters_write)) may_write.push_back(id);
    }
    for (const auto& [id, record] : publisher.peers) {
      if (record.control && permitted(record, sa::Permission::parameters_read)) {
        // The flag tells whether the peer may also write, which is why may_write is filled first.
        may_read.push_back({id, std::find(may_write.begin(), may_write.end(), id) != may_write.end()});
      }
    }
  }
  publication.drop_midi_peers(may_write);
  publication.cancel_midi_bank_requests(may_read);
  if (auto* media = publication.native_media()) {
    media->set_image_enabled(peers_watching_editor(publisher.peers));
  }
  auto lease = sa::session_owner_lease(session, now);
  if (!lease) return std::unexpected(relay_request_rejected());
  // Compares optionals, so gaining, losing and swapping the lease all count as a change. The lease
  // is remembered afterwards, giving one cancel per change rather than one per call.
  if (*lease != publisher.owner_lease_seen) {
    publication.send_cancel();
    publisher.owner_lease_seen = *lease;
  }
  return {};
}

}  // namespace brindlex::remote_relay
