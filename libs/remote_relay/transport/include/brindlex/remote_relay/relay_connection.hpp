#pragma once
// The publisher's one connection to the relay, opened once at start-up: the endpoint's rules, the
// upgrade with the publisher's feature headers, the token greeting, the relay's grants, the media
// uplink when the relay grants a lane, and the share session of the publication.
//
// Accepted endpoints: "ws://127.0.0.1[:port]" or "wss://host[:port]", then the path "/publisher" or
// "/sessions/<id>/publisher" (the id lower-case hyphenated, not nil), either alone or behind
// "/brindlex"; no query, no user information. A relay session path announces a new media owner id,
// may be granted a media lane and opens a session that lasts until stopped; "/publisher" opens one
// of 1,800 s (until stopped only for "ws://127.0.0.1:" when BRINDLEX_LOCAL_UNTIL_STOPPED is "1").

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/net/websocket.hpp"
#include "brindlex/remote_relay/media_uplink.hpp"
#include "brindlex/session_access/instant.hpp"
#include "brindlex/session_access/session.hpp"

namespace brindlex::remote_relay {

inline constexpr session_access::Duration kPublisherSessionLifetime = session_access::Duration::from_seconds(1800);

// What the relay granted in its upgrade answer (each header exactly "1").
struct RelayGrants {
  bool audio_window = false;  // "x-brindlex-audio-window"
  bool audio_opus = false;    // "x-brindlex-audio-opus"
  bool media_fanout = false;  // "x-brindlex-media-fanout"
  friend bool operator==(const RelayGrants&, const RelayGrants&) = default;
};

// The connection part of the relay publisher. The socket is upgraded, greeted and non-blocking.
struct RelayConnection {
  net::WebSocketConnection socket;
  std::unique_ptr<MediaUplink> uplink;      // only when the relay granted a media lane
  session_access::SessionAccess session;
  std::string owner_secret;                 // the session's owner token: never logged or sent
  std::optional<base::Uuid> relay_session;  // only for a relay session path
  std::optional<base::Uuid> media_owner;    // announced for a relay session path
  RelayGrants grants;
  // The clock of the publication's pacing and of its share session; tests give a manual one.
  std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock();
};

// An instant of the monotonic clock as the share session counts time.
[[nodiscard]] session_access::Instant relay_session_instant(base::MonotonicInstant at);

// What the endpoint's path names: nothing for "/publisher", the id for a relay session path;
// relay_request_rejected() for every endpoint that is not accepted (see above).
base::Result<std::optional<base::Uuid>, RelayLinkError> relay_endpoint_session(std::string_view endpoint);

// Connects, upgrades, greets with `secret`, starts the media uplink when granted and opens the
// share session for `identity`. The first failure ends it and releases what was made (the socket
// closed, an uplink stopped and joined). Stream, mode, peer-address and uplink-start errors come back
// unchanged; every other refusal is relay_request_rejected().
base::Result<RelayConnection, RelayLinkError> connect_relay(
    std::string_view endpoint, std::string_view secret, const session_access::SourceIdentity& identity,
    std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock());

}  // namespace brindlex::remote_relay
