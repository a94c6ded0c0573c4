#pragma once
// A WebSocket connection over a byte stream: the codec driven by blocking or non-blocking I/O.
//
// Waits follow the stream's socket: its mode, read and write time-outs and stop signal. A read that
// times out returns an io error whose is_timeout() is true and loses nothing; the next read resumes
// where the bytes stopped, even in the middle of a frame. Sends queue the frame and write out as
// much as the socket takes; with a time-out or in non-blocking mode the rest stays queued (the
// error says would-block or timed out) and goes out with the next flush or send.
//
// Pings are reported by read(); when the settings answer pings, the pong is queued and leaves with
// the next flush, send or read. A close from the peer is reported by read() and answered at once
// in the queue; flush() sends the answer. After the close handshake read() ends our sending side
// and reports connection_closed once (a client first waits for the server to end the stream), then
// already_closed.
//
// A server worker, in short:
//   stream->set_read_timeout(2s); stream->set_write_timeout(2s);
//   auto ws = WebSocketConnection::accept(std::move(stream), settings, hook);   // 101 or the hook's answer
//   ws->socket().set_read_timeout(50ms);                                        // the poll tick
//   for (;;) { auto event = ws->read(); if (!event && event.error().is_timeout()) continue; ... }
// A client: connect_websocket("ws://127.0.0.1:port/", options, settings), then the same reads.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/net/byte_stream.hpp"
#include "brindlex/net/tcp.hpp"
#include "brindlex/net/tls.hpp"
#include "brindlex/net/websocket_codec.hpp"
#include "brindlex/net/websocket_handshake.hpp"

namespace brindlex::net {

class WebSocketConnection {
 public:
  // Wraps a stream whose handshake is done; `already_received` holds bytes read past the head.
  WebSocketConnection(std::unique_ptr<ByteStream> stream, Role role, CodecSettings settings,
                      std::span<const std::uint8_t> already_received = {});

  // Server: runs the upgrade handshake (under the stream's current time-outs) with the hook.
  static base::Result<WebSocketConnection, HandshakeError> accept(std::unique_ptr<ByteStream> stream,
                                                                  CodecSettings settings,
                                                                  const UpgradeHook& hook = {},
                                                                  const HttpLimits& limits = {});
  // Server, for a request the caller already read: `rest` holds the bytes that followed its head.
  static base::Result<WebSocketConnection, HandshakeError> accept_request(std::unique_ptr<ByteStream> stream,
                                                                          HttpRequestHead request,
                                                                          std::span<const std::uint8_t> rest,
                                                                          CodecSettings settings,
                                                                          const UpgradeHook& hook = {});
  // Client: runs the upgrade handshake for these options.
  static base::Result<WebSocketConnection, HandshakeError> connect(std::unique_ptr<ByteStream> stream,
                                                                   const ClientHandshakeOptions& options,
                                                                   CodecSettings settings,
                                                                   const HttpLimits& limits = {});

  // The next whole message or control frame.
  base::Result<WebSocketEvent, WebSocketError> read();

  // Inline, so that the caller calls the sending function itself (see send_in_place).
  base::Result<void, WebSocketError> send_text(std::string_view text) {
    return send_in_place(MessageKind::text, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  base::Result<void, WebSocketError> send_binary(std::span<const std::uint8_t> payload) {
    return send_in_place(MessageKind::binary, payload);
  }
  base::Result<void, WebSocketError> send_fragment(MessageKind kind, std::span<const std::uint8_t> payload, bool final);
  base::Result<void, WebSocketError> send_ping(std::span<const std::uint8_t> payload);
  base::Result<void, WebSocketError> send_pong(std::span<const std::uint8_t> payload);
  // Queues our close frame (no code when empty) and flushes.
  base::Result<void, WebSocketError> close(const std::optional<CloseFrame>& close = std::nullopt);
  // Writes every queued byte the socket takes. A stream that takes none of them (a write of 0
  // bytes) fails as connection_reset, "Connection reset while sending".
  base::Result<void, WebSocketError> flush();

  [[nodiscard]] WebSocketCodec& codec() { return codec_; }
  [[nodiscard]] ByteStream& stream() { return *stream_; }
  [[nodiscard]] TcpStream& socket() { return stream_->socket(); }
  // The request (server) or answer (client) of the handshake, when this side ran it.
  [[nodiscard]] const std::optional<HttpRequestHead>& handshake_request() const { return request_; }
  [[nodiscard]] const std::optional<HttpResponseHead>& handshake_response() const { return response_; }

 private:
  base::Result<void, WebSocketError> queued(base::Result<void, WebSocketError> result);
  base::Result<void, WebSocketError> send_in_place(MessageKind kind, std::span<const std::uint8_t> payload);
  base::Result<void, WebSocketError> send_large(MessageKind kind, std::span<const std::uint8_t> payload);
  // Goes on writing a frame that is not queued, `header` then `rest`, after a write that came back
  // `written`; what the stream does not take is queued.
  base::Result<void, WebSocketError> write_rest(base::Result<std::size_t, NetError> written,
                                                std::span<const std::uint8_t> header,
                                                std::span<const std::uint8_t> rest);
  base::Result<WebSocketEvent, WebSocketError> finish(WebSocketError::Kind kind);

  std::unique_ptr<ByteStream> stream_;
  WebSocketCodec codec_;
  bool finished_ = false;  // connection_closed or a terminal failure was reported
  std::optional<HttpRequestHead> request_;
  std::optional<HttpResponseHead> response_;
};

// "ws://host:port/path?query" (or "wss://"): the parts a client needs.
struct WebSocketUrl {
  bool secure = false;
  std::string host;       // without brackets
  std::uint16_t port = 80;
  std::string authority;  // the Host header value: host and port as written
  std::string target;     // "/" when the URL has no path

  static base::Result<WebSocketUrl, NetError> parse(std::string_view url);
};

struct ConnectOptions {
  Timeout connect_timeout = std::chrono::milliseconds(2000);
  Timeout io_timeout = std::chrono::milliseconds(2000);  // read and write time-outs, handshake included
  bool no_delay = true;
  std::vector<std::string> subprotocols;
  HttpHeaders extra_headers;
  std::shared_ptr<const StopSignal> stop;
  // For "wss": the roots to trust; nullptr: the built-in public web roots. The TLS handshake runs
  // under io_timeout, within connect_timeout as a whole.
  std::shared_ptr<const TlsClientConfig> tls;
};

struct ConnectError {
  enum class Kind : std::uint8_t { url, connect, tls, handshake };
  Kind kind = Kind::connect;
  NetError net;
  TlsError tls;
  HandshakeError handshake;
  [[nodiscard]] std::string text() const;
};

// "ws" and "wss" URLs with a numeric or resolvable host: connects to the first address, sets the
// socket up, runs the TLS handshake for "wss" (verifying the URL's host) and the client handshake.
base::Result<WebSocketConnection, ConnectError> connect_websocket(std::string_view url, const ConnectOptions& options,
                                                                  CodecSettings settings);

}  // namespace brindlex::net
