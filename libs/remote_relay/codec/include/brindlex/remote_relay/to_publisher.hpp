#pragma once
// What the relay sends the publisher: joins, renewals and requests of guests' connections (peers),
// departures, media demands and pings. Only read; the relay is the only writer.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/json/codec.hpp"
#include "brindlex/remote_relay/guest_request.hpp"
#include "brindlex/remote_relay/relay_error.hpp"
#include "brindlex/remote_relay/service_grant.hpp"

namespace brindlex::remote_relay {

namespace to_publisher {

struct ServiceJoin {
  base::Uuid peer;
  base::Uuid serial;
  ServiceGrant grant;
  bool control = false;  // may be left out; null is refused
  friend bool operator==(const ServiceJoin&, const ServiceJoin&) = default;
};
struct ServiceRenew {
  base::Uuid peer;
  ServiceGrant grant;
  friend bool operator==(const ServiceRenew&, const ServiceRenew&) = default;
};
struct Request {
  base::Uuid peer;
  base::Uuid serial;
  GuestRequest request;
  std::optional<ServiceGrant> grant;  // may be left out
  friend bool operator==(const Request&, const Request&) = default;
};
struct Gone {
  base::Uuid peer;
  friend bool operator==(const Gone&, const Gone&) = default;
};
struct MediaDemand {
  bool audio_opus = false;
  bool audio_pcm = false;
  bool audio_legacy = false;
  friend bool operator==(const MediaDemand&, const MediaDemand&) = default;
};
struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};

}  // namespace to_publisher

using ToPublisher = std::variant<to_publisher::ServiceJoin, to_publisher::ServiceRenew, to_publisher::Request,
                                 to_publisher::Gone, to_publisher::MediaDemand, to_publisher::Ping>;

// One message of the relay connection or the media lane: only a text of at most
// kMaxRelayMessageBytes is read at all, by the top-level rules.
base::Result<ToPublisher, RelayError> to_publisher_decode(MessageKind kind, std::string_view payload);

// What one unreadable guest request costs. By default it refuses its whole message, which ends the
// relay connection for every guest; with `drop_peer`, a "request" whose envelope reads (its type,
// `peer` and `serial`) around a request that does not is answered by dropping only that peer.
enum class UnreadableGuestRequest : std::uint8_t { refuse_message, drop_peer };

// A peer to drop because its request could not be read.
struct UnreadableRequest {
  base::Uuid peer;
  base::Uuid serial;
  friend bool operator==(const UnreadableRequest&, const UnreadableRequest&) = default;
};

base::Result<std::variant<ToPublisher, UnreadableRequest>, RelayError> to_publisher_decode(
    MessageKind kind, std::string_view payload, UnreadableGuestRequest policy);

// ---- JSON form: the variants with fields refuse unknown members; "ping" skips them --------------

namespace to_publisher {

inline auto json_description(json::TypeTag<ServiceJoin>) {
  using json::field;
  return json::record<ServiceJoin>("ServiceJoin", json::UnknownKeys::refuse, field("peer", &ServiceJoin::peer),
                                   field("serial", &ServiceJoin::serial), field("grant", &ServiceJoin::grant),
                                   field("control", &ServiceJoin::control).defaulted(false));
}
inline auto json_description(json::TypeTag<ServiceRenew>) {
  using json::field;
  return json::record<ServiceRenew>("ServiceRenew", json::UnknownKeys::refuse, field("peer", &ServiceRenew::peer),
                                    field("grant", &ServiceRenew::grant));
}
inline auto json_description(json::TypeTag<Request>) {
  using json::field;
  return json::record<Request>("Request", json::UnknownKeys::refuse, field("peer", &Request::peer),
                               field("serial", &Request::serial), field("request", &Request::request),
                               field("grant", &Request::grant).defaulted());
}
inline auto json_description(json::TypeTag<Gone>) {
  return json::record<Gone>("Gone", json::UnknownKeys::refuse, json::field("peer", &Gone::peer));
}
inline auto json_description(json::TypeTag<MediaDemand>) {
  using json::field;
  return json::record<MediaDemand>("MediaDemand", json::UnknownKeys::refuse,
                                   field("audio_opus", &MediaDemand::audio_opus),
                                   field("audio_pcm", &MediaDemand::audio_pcm),
                                   field("audio_legacy", &MediaDemand::audio_legacy));
}
inline auto json_description(json::TypeTag<ToPublisher>) {
  return json::tagged<ToPublisher>("ToPublisher", "type", json::variant<ServiceJoin>("service_join"),
                                   json::variant<ServiceRenew>("service_renew"), json::variant<Request>("request"),
                                   json::variant<Gone>("gone"), json::variant<MediaDemand>("media_demand"),
                                   json::unit_variant<Ping>("ping"));
}

}  // namespace to_publisher

}  // namespace brindlex::remote_relay

// Compiled once, in src/json_codecs/.
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::to_publisher::ServiceJoin);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::to_publisher::ServiceRenew);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::to_publisher::Request);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::to_publisher::Gone);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::to_publisher::MediaDemand);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::ToPublisher);
