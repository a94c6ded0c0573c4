/*
 * Carries the relay protocol's lowest layer: it connects the TCP or TLS stream, sends and flushes
 * messages on a WebSocket, and runs the opening exchange of token, ping and pong. Connecting goes
 * from a URL to one address, then through the plain-or-TLS decision. Sending treats a full socket
 * as success, because the bytes stay queued for a later write or flush. Most other failures,
 * whatever their cause, become the same plain rejection, while connection and socket setup errors
 * keep their own detail.
 */
#include "brindlex/remote_relay/relay_transport.hpp"

#include <utility>

#include "brindlex/json/writer.hpp"
#include "brindlex/net/tcp.hpp"
#include "brindlex/net/tls.hpp"
#include "brindlex/remote_relay/relay_trust.hpp"

namespace brindlex::remote_relay {

namespace {

// A view of the same memory, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// A rejection reads the same whatever caused it; only the io and system kinds add detail.
std::string RelayLinkError::text() const {
  switch (kind) {
    case Kind::rejected: return RelayError{}.text();
    case Kind::io: return io.text();
    case Kind::system: return net::NetError::from_errno(system.operation, system.code).text();
  }
  // Reached only if kind holds none of the listed values.
  return RelayError{}.text();
}

RelayLinkError relay_request_rejected() { return {}; }

net::CodecSettings relay_codec_settings() {
  net::CodecSettings settings;
  // One frame may be as large as a whole message, so a message of the full size need not be split.
  settings.max_frame_bytes = kRelayMaxMessageBytes;
  settings.max_message_bytes = kRelayMaxMessageBytes;
  settings.max_write_backlog = kRelayMaxWriteBacklog;
  settings.read_buffer_bytes = kRelayReadBufferBytes;
  settings.answer_pings = false;
  return settings;
}

base::Result<RelayStream, RelayLinkError> connect_relay_stream(std::string_view url) {
  auto parsed = net::WebSocketUrl::parse(url);
  if (!parsed) return std::unexpected(relay_request_rejected());
  // A numeric host skips name resolution.
  if (auto numeric = net::SocketAddress::from_host(parsed->host, parsed->port)) {
    return connect_relay_stream_to(url, *numeric);
  }
  auto resolved = net::SocketAddress::resolve(parsed->host, parsed->port);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (resolved->empty()) return std::unexpected(relay_request_rejected());
  // Only the first resolved address is tried; if it fails, the others are not used as a fallback.
  return connect_relay_stream_to(url, resolved->front());
}

base::Result<RelayStream, RelayLinkError> connect_relay_stream_to(std::string_view url, const net::SocketAddress& address) {
  auto parsed = net::WebSocketUrl::parse(url);
  if (!parsed) return std::unexpected(relay_request_rejected());
  // Plain TCP carries the token in the clear: only to this machine, named by its address.
  if (!parsed->secure && (parsed->host != "127.0.0.1" || !address.is_loopback())) {
    return std::unexpected(relay_request_rejected());
  }
  auto socket = net::TcpStream::connect(address, kRelayIoTimeout);
  if (!socket) return std::unexpected(std::move(socket.error()));
  // These limits are set before the TLS handshake and the greeting, so a silent relay cannot hold
  // either up for good.
  socket->set_read_timeout(kRelayIoTimeout);
  socket->set_write_timeout(kRelayIoTimeout);
  if (auto set = socket->set_no_delay(true); !set) return std::unexpected(std::move(set.error()));
  if (!parsed->secure) return std::make_unique<net::TcpStream>(std::move(*socket));

  auto roots = relay_trust_anchors();
  if (!roots) return std::unexpected(relay_request_rejected());
  // The name goes into the TLS options as server_name, so a host that cannot serve as one is
  // refused before the handshake starts.
  if (!net::is_tls_server_name(parsed->host)) return std::unexpected(relay_request_rejected());
  net::TlsConnectOptions options;
  options.server_name = parsed->host;
  options.config = std::move(*roots);
  auto secured = net::TlsStream::connect(std::move(*socket), options);
  if (!secured) return std::unexpected(std::move(secured.error().net));
  return std::make_unique<net::TlsStream>(std::move(*secured));
}

// An empty result means no failure, which covers both "written" and "still waiting"; callers
// cannot tell the two apart.
std::optional<RelayLinkError> relay_send_outcome(const base::Result<void, net::WebSocketError>& result) {
  if (result) return std::nullopt;
  const auto& error = result.error();
  if (error.kind == net::WebSocketError::Kind::io && error.io.kind == net::IoErrorKind::would_block) {
    return std::nullopt;  // it waits in the backlog and leaves with a later write or flush
  }
  return relay_request_rejected();
}

std::optional<RelayLinkError> relay_socket_send(net::WebSocketConnection& socket, const RelayMessage& message) {
  auto queued = message.kind == MessageKind::text ? socket.send_text(message.payload)
                                                  : socket.send_binary(bytes_of(message.payload));
  // When the send would block, this returns empty without flushing, and the message needs a later
  // relay_socket_flush to leave.
  if (!queued) return relay_send_outcome(queued);
  return relay_socket_flush(socket);
}

// Hands the message to the codec alone and writes nothing to the stream, so it needs a later
// flush. Unlike relay_socket_send, every error here counts as a failure.
std::optional<RelayLinkError> relay_socket_queue(net::WebSocketConnection& socket, const RelayMessage& message) {
  auto queued = message.kind == MessageKind::text
                    ? socket.codec().send_text(message.payload)
                    : socket.codec().send_binary(bytes_of(message.payload));
  if (!queued) return relay_request_rejected();
  return std::nullopt;
}

std::optional<RelayLinkError> relay_socket_flush(net::WebSocketConnection& socket) {
  if (auto outcome = relay_send_outcome(socket.flush())) return outcome;
  // The WebSocket's backlog is emptied into the stream first, then the stream's own buffer is
  // flushed; the other order would leave the newest bytes behind.
  auto flushed = socket.stream().flush();
  if (flushed || flushed.error().kind == net::IoErrorKind::would_block) return std::nullopt;
  return relay_request_rejected();
}

base::Result<ToPublisher, RelayLinkError> decode_relay_text(const net::WebSocketEvent& event) {
  if (event.kind != net::WebSocketEvent::Kind::text) return std::unexpected(relay_request_rejected());
  auto message = to_publisher_decode(MessageKind::text, event.text());
  if (!message) return std::unexpected(relay_request_rejected());
  return std::move(*message);
}

base::Result<RelayMessage, RelayLinkError> encode_relay_token(std::string_view secret) {
  RelayMessage message;
  message.payload = "{\"token\":";
  // Writes the secret as a quoted, escaped JSON string, so a quote inside it cannot end the value
  // early.
  json::append_string(message.payload, secret);
  message.payload += '}';
  // Measured after escaping, so the braces, the key and any escapes count towards the limit as
  // well as the secret.
  if (message.payload.size() > kMaxRelayMessageBytes) return std::unexpected(relay_request_rejected());
  return message;
}

base::Result<RelayMessage, RelayLinkError> encode_relay_text(const FromPublisher& message) {
  auto text = from_publisher_encode(message);
  if (!text) return std::unexpected(relay_request_rejected());
  return RelayMessage{MessageKind::text, std::move(*text)};
}

}  // namespace brindlex::remote_relay

namespace brindlex::remote_relay {

// Only the exact value "1" grants a feature; an absent header, "true" or "1" with a space beside
// it does not.
bool relay_header_granted(const net::HttpResponseHead& answer, std::string_view name) {
  const std::string* value = answer.headers.find_untrimmed(name);
  return value != nullptr && *value == "1";
}

// The socket must still be blocking. The order is fixed: token out, one message in, pong out. That
// one message must be the ping; anything else ends the greeting, since nothing is skipped or read
// again.
base::Result<void, RelayLinkError> relay_greet(net::WebSocketConnection& socket, std::string_view secret) {
  auto token = encode_relay_token(secret);
  if (!token) return std::unexpected(std::move(token.error()));
  if (auto failed = relay_socket_send(socket, *token)) return std::unexpected(std::move(*failed));
  auto event = socket.read();
  if (!event) return std::unexpected(relay_request_rejected());
  auto message = decode_relay_text(*event);
  if (!message || !std::holds_alternative<to_publisher::Ping>(*message)) {
    return std::unexpected(relay_request_rejected());
  }
  auto pong = encode_relay_text(from_publisher::Pong{});
  if (!pong) return std::unexpected(std::move(pong.error()));
  if (auto failed = relay_socket_send(socket, *pong)) return std::unexpected(std::move(*failed));
  return {};
}

}  // namespace brindlex::remote_relay
