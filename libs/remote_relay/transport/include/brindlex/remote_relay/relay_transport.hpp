#pragma once
// The byte streams and WebSocket settings under the publisher's relay connection and its media lanes.
//
// A relay URL is "ws://127.0.0.1[:port]/..." (plain TCP, only to a loopback address) or "wss://..."
// (TLS to any host). Connecting takes the first resolved address only, with 2-second connect, read
// and write time-outs and no-delay. TLS uses libs/net's client with its fixed settings (TLS 1.3 and
// 1.2, AES-GCM and ChaCha20-Poly1305 suites, X25519, P-256, P-384, no ALPN, no client certificate),
// verifies the host name and trusts only relay_trust_anchors() (relay_trust.hpp).
//
// Every refusal of this layer is relay_request_rejected(): kind rejected, "relay request rejected";
// the cause is dropped. Socket and TLS failures come back as kind io, the stream's own errors unchanged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "brindlex/base/error.hpp"
#include "brindlex/net/byte_stream.hpp"
#include "brindlex/net/net_error.hpp"
#include "brindlex/net/socket_address.hpp"
#include "brindlex/net/websocket.hpp"
#include "brindlex/remote_relay/guest_reply.hpp"
#include "brindlex/remote_relay/relay_link_error.hpp"
#include "brindlex/remote_relay/to_publisher.hpp"

namespace brindlex::remote_relay {

inline constexpr std::chrono::milliseconds kRelayIoTimeout{2000};
inline constexpr std::size_t kRelayMaxMessageBytes = kMaxBinaryReplyBytes;        // messages and frames
inline constexpr std::size_t kRelayMaxWriteBacklog = 2 * kMaxBinaryReplyBytes;    // unsent output
inline constexpr std::size_t kRelayReadBufferBytes = 32768;                       // room offered to each read


// The settings of every relay WebSocket: 262,240-byte messages and frames, a 524,480-byte backlog,
// and pings reported rather than answered, so that a WebSocket ping is seen by the owner.
[[nodiscard]] net::CodecSettings relay_codec_settings();

// The relay stream: a TcpStream or a TlsStream over one.
using RelayStream = std::unique_ptr<net::ByteStream>;

// Resolves the URL's host, then connect_relay_stream_to the first address (no other is tried).
base::Result<RelayStream, RelayLinkError> connect_relay_stream(std::string_view url);
// Connects to `address` for the URL's scheme and host: "ws" only for the host text "127.0.0.1"
// and a loopback address; "wss" through TLS, the handshake done before this returns. The socket is
// left blocking with its 2-second time-outs.
base::Result<RelayStream, RelayLinkError> connect_relay_stream_to(std::string_view url, const net::SocketAddress& address);

// What a send or flush on a relay WebSocket means for its owner: nothing when it went out or waits
// in the backlog (would-block), else relay_request_rejected() (the backlog full, a closed
// connection, any other failure).
[[nodiscard]] std::optional<RelayLinkError> relay_send_outcome(const base::Result<void, net::WebSocketError>& result);
// Queues the message, flushes the WebSocket and the stream, and gives relay_send_outcome.
[[nodiscard]] std::optional<RelayLinkError> relay_socket_send(net::WebSocketConnection& socket, const RelayMessage& message);
// Queues the message behind what already waits, writing nothing yet: several messages then leave
// in one write with relay_socket_flush (or with the next relay_socket_send, which keeps their
// order). Refuses what relay_socket_send refuses when it queues (a full backlog).
[[nodiscard]] std::optional<RelayLinkError> relay_socket_queue(net::WebSocketConnection& socket, const RelayMessage& message);
// Flushes the WebSocket and the stream, with relay_send_outcome.
[[nodiscard]] std::optional<RelayLinkError> relay_socket_flush(net::WebSocketConnection& socket);

// A text message of at most kMaxRelayMessageBytes that reads as a ToPublisher; anything else
// (binary, ping, pong, close, longer text, not the JSON) is relay_request_rejected().
base::Result<ToPublisher, RelayLinkError> decode_relay_text(const net::WebSocketEvent& event);
// {"token":"<secret>"} as a text message, refused past kMaxRelayMessageBytes.
base::Result<RelayMessage, RelayLinkError> encode_relay_token(std::string_view secret);
// A FromPublisher as a text message, refused past kMaxRelayMessageBytes.
base::Result<RelayMessage, RelayLinkError> encode_relay_text(const FromPublisher& message);

// Whether the upgrade answer grants a feature: the header's value exactly "1", nothing around it.
[[nodiscard]] bool relay_header_granted(const net::HttpResponseHead& answer, std::string_view name);

// The greeting on a freshly upgraded, still blocking relay WebSocket: the token, then one message
// read within the read time-out that must be a "ping", answered with a "pong". Any failure is
// relay_request_rejected().
base::Result<void, RelayLinkError> relay_greet(net::WebSocketConnection& socket, std::string_view secret);

}  // namespace brindlex::remote_relay
