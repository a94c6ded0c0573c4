/*
 * Opens a publisher's link to a relay and turns it into a ready RelayConnection. The endpoint is
 * checked first, then a stream is connected, upgraded to a WebSocket and greeted with the secret
 * while it still blocks. After that the headers of the relay's answer decide whether a media
 * uplink starts, and a publisher session is opened at the clock's current instant. A failed step
 * ends the attempt with a RelayLinkError, and whatever was already opened is released on return.
 */
#include "brindlex/remote_relay/relay_connection.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "brindlex/remote_relay/relay_transport.hpp"
#include "brindlex/remote_relay/session_path.hpp"

namespace brindlex::remote_relay {

namespace {

// The publisher's feature versions, sent on every connection in this order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kFeatureHeaders{{
    {"x-brindlex-control", "1"},
    {"x-brindlex-source-updates", "1"},
    {"x-brindlex-midi-patterns", "3"},
    {"x-brindlex-musical-feedback", "1"},
    {"x-brindlex-daw-transport", "1"},
    {"x-brindlex-midi-window", "1"},
    {"x-brindlex-bank-collab", "1"},
    {"x-brindlex-audio-window", "1"},
    {"x-brindlex-audio-opus", "1"},
    {"x-brindlex-media-fanout", "1"},
}};

bool local_until_stopped(std::string_view endpoint) {
  const char* value = std::getenv("BRINDLEX_LOCAL_UNTIL_STOPPED");
  return value != nullptr && std::string_view(value) == "1" && endpoint.starts_with("ws://127.0.0.1:");
}

}  // namespace

// Whole seconds are cut off first and the rest becomes nanoseconds: 12.5 s gives 12 and 500000000.
// For an instant at or after the clock's epoch the rest stays below one second, so make() has a
// value to dereference.
session_access::Instant relay_session_instant(base::MonotonicInstant at) {
  const auto since = at.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return *session_access::Instant::make(static_cast<std::uint64_t>(seconds.count()),
                                        static_cast<std::uint32_t>(nanoseconds.count()));
}

// There are three outcomes: the session's id for a session path with the publisher role, an empty
// optional for the plain publisher path, and an error for everything else. Callers must tell the
// last two apart.
base::Result<std::optional<base::Uuid>, RelayLinkError> relay_endpoint_session(std::string_view endpoint) {
  auto url = net::WebSocketUrl::parse(endpoint);
  if (!url) return std::unexpected(relay_request_rejected());
  std::string_view target = url->target;
  // A query, even an empty one, and a fragment are no part of a publisher endpoint.
  if (target.find('?') != std::string_view::npos || endpoint.find('#') != std::string_view::npos) {
    return std::unexpected(relay_request_rejected());
  }
  // The prefix is optional and nine characters long, so "/brindlex/publisher" and "/publisher"
  // both compare as "/publisher".
  if (target.starts_with("/brindlex")) target.remove_prefix(9);
  if (target == "/publisher") return std::optional<base::Uuid>();
  auto session = relay_session_path_parse(target);
  if (!session || session->role != RelaySessionRole::publisher) return std::unexpected(relay_request_rejected());
  return std::optional<base::Uuid>(session->session);
}

base::Result<RelayConnection, RelayLinkError> connect_relay(std::string_view endpoint, std::string_view secret,
                                                           const session_access::SourceIdentity& identity,
                                                           std::shared_ptr<const base::MonotonicClock> clock) {
  auto relay_session = relay_endpoint_session(endpoint);
  if (!relay_session) return std::unexpected(std::move(relay_session.error()));
  auto url = net::WebSocketUrl::parse(endpoint);
  if (!url) return std::unexpected(relay_request_rejected());

  auto stream = connect_relay_stream(endpoint);
  if (!stream) return std::unexpected(std::move(stream.error()));

  net::ClientHandshakeOptions options;
  options.host = url->authority;
  options.target = url->target;
  for (const auto& [name, value] : kFeatureHeaders) options.extra_headers.set(name, std::string(value));
  std::optional<base::Uuid> media_owner;
  // Only a session endpoint gets a media owner, drawn afresh for each connection, so media_owner
  // is set exactly when *relay_session holds an id.
  if (*relay_session) {
    auto owner = base::Uuid::random_v4();
    if (!owner) return std::unexpected(relay_request_rejected());
    media_owner = *owner;
    options.extra_headers.set("x-brindlex-media-owner", owner->to_string());
  }
  auto socket = net::WebSocketConnection::connect(std::move(*stream), options, relay_codec_settings());
  if (!socket || !socket->handshake_response()) return std::unexpected(relay_request_rejected());
  if (auto greeted = relay_greet(*socket, secret); !greeted) return std::unexpected(std::move(greeted.error()));
  // relay_greet waits for the relay's ping with a single read, so the socket may turn non-blocking
  // only after it.
  if (auto set = socket->socket().set_nonblocking(true); !set) return std::unexpected(std::move(set.error()));

  // This refers into the socket, so every header must be read before the socket is moved into the
  // result.
  const net::HttpResponseHead& answer = *socket->handshake_response();
  std::unique_ptr<MediaUplink> uplink;
  if (relay_header_granted(answer, "x-brindlex-media-lane")) {
    // A lane granted on a plain endpoint is refused here, which also keeps *media_owner below from
    // being dereferenced while empty.
    if (!*relay_session) return std::unexpected(relay_request_rejected());
    auto relay = socket->socket().peer_address();
    if (!relay) return std::unexpected(std::move(relay.error()));
    auto spawned = MediaUplink::spawn(MediaLaneTarget{std::string(endpoint), std::string(secret), *media_owner, *relay});
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    uplink = std::move(*spawned);
  }

  // Returning early from here on destroys the uplink, which stops and joins its thread.
  const auto now = relay_session_instant(clock->now());
  auto opened = (*relay_session || local_until_stopped(endpoint))
                    ? session_access::session_open_until_stopped(identity, now)
                    : session_access::session_open(identity, now, kPublisherSessionLifetime);
  if (!opened) return std::unexpected(relay_request_rejected());

  RelayGrants grants{relay_header_granted(answer, "x-brindlex-audio-window"),
                     relay_header_granted(answer, "x-brindlex-audio-opus"),
                     relay_header_granted(answer, "x-brindlex-media-fanout")};
  return RelayConnection{std::move(*socket), std::move(uplink),  std::move(opened->session), std::move(opened->token),
                         *relay_session,     media_owner,        grants, std::move(clock)};
}

}  // namespace brindlex::remote_relay
