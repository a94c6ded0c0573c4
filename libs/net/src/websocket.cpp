/*
 * Drives a WebSocket codec over a byte stream: a handshake yields a connection, reads turn
 * received bytes into events, and sends frame messages and write them out. The codec holds the
 * protocol state and the queue of unsent bytes; the connection moves bytes between it and the
 * stream and wraps stream failures. Messages are framed outside the queue and written directly
 * when nothing must leave first, otherwise queued and flushed. Whatever the stream does not take
 * returns to the queue, so a later flush resumes mid-frame. The last part parses URLs and builds a
 * client connection through resolving, TCP, optional TLS and the handshake.
 */
#include "brindlex/net/websocket.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace brindlex::net {
namespace {

// A success built from its tag: `{}` would value-initialise the result, and with its defaulted
// constructor that first zeroes the space of the error, which a small message's send feels.
base::Result<void, WebSocketError> done() { return base::Result<void, WebSocketError>(std::in_place); }

}  // namespace

WebSocketConnection::WebSocketConnection(std::unique_ptr<ByteStream> stream, Role role, CodecSettings settings,
                                         std::span<const std::uint8_t> already_received)
    : stream_(std::move(stream)), codec_(role, settings) {
  // A handshake can read past the end of its HTTP head. Those bytes begin the first frames, so the
  // codec must have them before anything newer from the stream.
  if (!already_received.empty()) codec_.receive(already_received);
}

base::Result<WebSocketConnection, HandshakeError> WebSocketConnection::accept(std::unique_ptr<ByteStream> stream,
                                                                              CodecSettings settings,
                                                                              const UpgradeHook& hook,
                                                                              const HttpLimits& limits) {
  // The handshake only borrows the stream; ownership moves into the connection once it has
  // succeeded. On failure the stream is destroyed together with the parameter.
  auto handshake = server_handshake(*stream, hook, limits);
  if (!handshake) return std::unexpected(std::move(handshake.error()));
  WebSocketConnection connection(std::move(stream), Role::server, settings, handshake->rest);
  connection.request_ = std::move(handshake->request);
  connection.response_ = std::move(handshake->response);
  return connection;
}

// For a caller that has read the request head itself: `rest` is what it received beyond that head.
// The request is moved into the connection only after the answer has been made from it.
base::Result<WebSocketConnection, HandshakeError> WebSocketConnection::accept_request(
    std::unique_ptr<ByteStream> stream, HttpRequestHead request, std::span<const std::uint8_t> rest,
    CodecSettings settings, const UpgradeHook& hook) {
  auto response = answer_upgrade(*stream, request, hook);
  if (!response) return std::unexpected(std::move(response.error()));
  WebSocketConnection connection(std::move(stream), Role::server, settings, rest);
  connection.request_ = std::move(request);
  connection.response_ = std::move(*response);
  return connection;
}

base::Result<WebSocketConnection, HandshakeError> WebSocketConnection::connect(std::unique_ptr<ByteStream> stream,
                                                                               const ClientHandshakeOptions& options,
                                                                               CodecSettings settings,
                                                                               const HttpLimits& limits) {
  auto handshake = client_handshake(*stream, options, limits);
  if (!handshake) return std::unexpected(std::move(handshake.error()));
  WebSocketConnection connection(std::move(stream), Role::client, settings, handshake->rest);
  connection.response_ = std::move(handshake->response);
  return connection;
}

// Bytes leave the queue only by the count the stream reports, so after an error or a timeout the
// unsent rest stays queued and the next flush goes on from that byte.
base::Result<void, WebSocketError> WebSocketConnection::flush() {
  for (;;) {
    // Fetched anew each round: consuming may clear the buffer, and a pong held back by a full
    // backlog is encoded here once earlier writes have made room.
    const auto pending = codec_.pending_output();
    if (pending.empty()) break;
    auto written = stream_->write(pending);
    if (!written) return std::unexpected(WebSocketError::from_io(std::move(written.error())));
    // A stream that takes no byte of queued frames will never take them: the peer is as good as gone.
    if (*written == 0) {
      return std::unexpected(WebSocketError::from_io(
          NetError::with_detail(IoErrorKind::connection_reset, {}, "Connection reset while sending")));
    }
    codec_.consume_output(*written);
  }
  // Runs even when the queue was empty: an earlier stream flush may have failed after the codec's
  // bytes were already consumed.
  if (auto flushed = stream_->flush(); !flushed) return std::unexpected(WebSocketError::from_io(flushed.error()));
  return done();
}

// Decodes what is already buffered before touching the stream, so several frames from one read
// come out in successive calls. After a codec error each later call returns that same error, since
// the codec remembers it.
base::Result<WebSocketEvent, WebSocketError> WebSocketConnection::read() {
  if (finished_) return std::unexpected(WebSocketError::of(WebSocketError::Kind::already_closed));
  for (;;) {
    auto event = codec_.next_event();
    if (!event) return std::unexpected(std::move(event.error()));
    // An event is returned before its reply is written: the pong for a ping, or the answer to a
    // close, leaves with a later call. After a close event the caller must therefore call read()
    // again to complete the closing.
    if (*event) return std::move(**event);

    // After a close, failing to flush is always an error. In the other branch a write timeout is
    // tolerated: the bytes stay queued, and reading may be what frees the peer to take them.
    if (codec_.close_received()) {
      // The close handshake is complete once our answer is out. The server then ends the
      // connection; the client waits for the server to end the stream.
      if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
      // A client falls through and reads until the stream ends; next_event() reports nothing after
      // a close, so late frames do not surface.
      if (codec_.role() == Role::server) return finish(WebSocketError::Kind::connection_closed);
    } else if (codec_.has_pending_output()) {
      // Pongs and other queued frames leave before we wait, so two peers never wait on each other.
      if (auto flushed = flush(); !flushed && !flushed.error().is_timeout()) return std::unexpected(flushed.error());
    }

    // Read straight into the codec's input: no copy on the way in.
    const auto room = codec_.receive_buffers(std::max<std::size_t>(codec_.settings().read_buffer_bytes, 1));
    // `after` has room only when `rest` stops exactly at the end of a large frame. The start of
    // the next frame then lands in a separate block, and the large frame's block can become its
    // payload.
    auto count = room.after.empty() ? stream_->read(room.rest) : stream_->read_two(room.rest, room.after);
    // Comes before the error check so that a failed read also gives back the room handed out. A
    // partly received frame thus survives a timeout, and read() can be called again.
    codec_.received(count ? *count : 0);
    if (!count) return std::unexpected(WebSocketError::from_io(std::move(count.error())));
    // A count of zero is the end of the stream: expected after the peer's close frame, a reset at
    // any other point, even between two frames.
    if (*count == 0) {
      return finish(codec_.close_received() ? WebSocketError::Kind::connection_closed
                                            : WebSocketError::Kind::reset_without_close_handshake);
    }
  }
}

// Always returns an error, so read() can pass it straight on; later reads then report
// already_closed. A failed shutdown is ignored because the connection is over either way.
base::Result<WebSocketEvent, WebSocketError> WebSocketConnection::finish(WebSocketError::Kind kind) {
  // Ending our side tells the peer that the connection is over without waiting for our owner to
  // drop it; the server ends the TCP connection first, as the standard asks.
  finished_ = true;
  (void)stream_->shutdown_write();
  return std::unexpected(WebSocketError::of(kind));
}

// A refusal by the codec is returned with nothing flushed. An error from the flush is different:
// the frame, or its unsent rest, is still queued, so sending the message again could deliver it
// twice.
base::Result<void, WebSocketError> WebSocketConnection::queued(base::Result<void, WebSocketError> result) {
  if (!result) return result;
  return flush();
}

// The caller calls this directly (send_text and send_binary are inline), and a small message is
// written from here: once the write's system call returns, the processor has lost its predictions
// of return addresses, and every level of calls left between the write and the caller costs a
// mispredicted return.
base::Result<void, WebSocketError> WebSocketConnection::send_in_place(MessageKind kind,
                                                                      std::span<const std::uint8_t> payload) {
  if (payload.size() >= WebSocketCodec::kSmallPayloadLimit) return send_large(kind, payload);
  // A small frame is built on the stack and written from there: the queue's bookkeeping would cost
  // a small message's sender more than building the frame does.
  std::array<std::uint8_t, WebSocketCodec::kSmallFrameBytes> frame;
  const auto length = codec_.frame_small(kind, payload, frame);
  // No length means either that the message must be refused or that something has to leave before
  // it. send_message() repeats the checks and gives the precise error or queues the frame in
  // order.
  if (!length) return queued(codec_.send_message(kind, payload));
  // The array is uninitialised beyond the frame. A 5-byte payload fills 7 bytes for a server and
  // 11 for a client, whose frame also carries a 4-byte mask key.
  const std::span<const std::uint8_t> bytes(frame.data(), *length);
  auto written = stream_->write(bytes);
  // Failure, zero and short writes all go to write_rest(), which copies unsent bytes into the
  // codec's queue before this stack frame disappears.
  if (!written || *written != bytes.size()) [[unlikely]] {
    return write_rest(std::move(written), bytes, {});
  }
  if (auto flushed = stream_->flush(); !flushed) return std::unexpected(WebSocketError::from_io(flushed.error()));
  return done();
}

// frame_in_place() gives an error, a header, or nothing. Nothing means the queue must be used: the
// client role has to mask a copy, the payload is under 4096 bytes, or other bytes are still
// waiting.
base::Result<void, WebSocketError> WebSocketConnection::send_large(MessageKind kind,
                                                                   std::span<const std::uint8_t> payload) {
  auto head = codec_.frame_in_place(kind, payload);
  if (!head) return std::unexpected(std::move(head.error()));
  if (!*head) return queued(codec_.send_message(kind, payload));
  // The header and the caller's payload go out in one gathered write, without being copied into
  // the codec.
  const std::span<const std::uint8_t> header = (*head)->view();
  return write_rest(stream_->write_two(header, payload), header, payload);
}

// Finishes a frame whose first write was already made; `written` is its result and the spans are
// what it was offered. Part of the frame may be with the peer, so the remainder must go out before
// any other frame. Appending it to the queue keeps that order because both callers get here only
// when nothing was queued.
base::Result<void, WebSocketError> WebSocketConnection::write_rest(base::Result<std::size_t, NetError> written,
                                                                   std::span<const std::uint8_t> header,
                                                                   std::span<const std::uint8_t> rest) {
  // What the stream does not take joins the codec's queue, as a queued frame's rest would.
  for (;;) {
    if (!written || *written == 0) {
      codec_.queue_unwritten(header, rest);
      if (!written) return std::unexpected(WebSocketError::from_io(std::move(written.error())));
      return std::unexpected(WebSocketError::from_io(
          NetError::with_detail(IoErrorKind::connection_reset, {}, "Connection reset while sending")));
    }
    const std::size_t count = *written;
    // The count covers the header first. With a 4-byte header and 5000 bytes of payload, a count
    // of 3 leaves one header byte and the whole payload; a count of 104 leaves 4900 payload bytes.
    const std::size_t from_header = std::min(count, header.size());
    header = header.subspan(from_header);
    // Clamped because subspan() beyond the end is undefined behaviour.
    rest = rest.subspan(std::min(count - from_header, rest.size()));
    if (header.empty() && rest.empty()) break;
    written = rest.empty() ? stream_->write(header) : stream_->write_two(header, rest);
  }
  if (auto flushed = stream_->flush(); !flushed) return std::unexpected(WebSocketError::from_io(flushed.error()));
  return done();
}

// The first fragment's `kind` sets the opcode; later ones go out as continuations whatever `kind`
// says, until `final`. Whole messages are refused in between, but control frames may be sent.
base::Result<void, WebSocketError> WebSocketConnection::send_fragment(MessageKind kind,
                                                                      std::span<const std::uint8_t> payload, bool final) {
  return queued(codec_.send_fragment(kind, payload, final));
}
// The codec refuses ping and pong payloads above 125 bytes before queueing anything.
base::Result<void, WebSocketError> WebSocketConnection::send_ping(std::span<const std::uint8_t> payload) {
  return queued(codec_.send_ping(payload));
}
base::Result<void, WebSocketError> WebSocketConnection::send_pong(std::span<const std::uint8_t> payload) {
  return queued(codec_.send_pong(payload));
}
// Later sends fail with send_after_close, but reading goes on: the caller keeps calling read()
// until the peer's close and the end of the connection are reported. The codec cuts a long reason
// to 123 bytes, leaving two for the code.
base::Result<void, WebSocketError> WebSocketConnection::close(const std::optional<CloseFrame>& close) {
  return queued(codec_.send_close(close));
}

// ---- URL and client connection -----------------------------------------------------------------

base::Result<WebSocketUrl, NetError> WebSocketUrl::parse(std::string_view url) {
  const auto bad = [&] { return std::unexpected(NetError::of(IoErrorKind::invalid_input, "WebSocket URL")); };
  WebSocketUrl parsed;
  if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else if (url.starts_with("wss://")) {
    parsed.secure = true;
    parsed.port = 443;
    url.remove_prefix(6);
  } else {
    return bad();
  }
  // The authority may be followed directly by a query or fragment. From host:8080/chat?x=1#top
  // come port 8080 and the target /chat?x=1.
  const auto path_start = url.find_first_of("/?#");
  const std::string_view authority = url.substr(0, path_start);
  std::string_view rest = path_start == std::string_view::npos ? std::string_view() : url.substr(path_start);
  // The fragment is never sent. Without a '#', find() gives npos and substr() keeps everything.
  rest = rest.substr(0, rest.find('#'));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return bad();
  std::string_view host = authority;
  std::string_view port_text;
  // An IPv6 literal contains colons itself, so a port is looked for only after the bracket. The
  // host loses the brackets, while the authority keeps them.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return bad();
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return bad();
      port_text = after.substr(1);
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    // Splitting at the first colon makes a second one part of the port text, which the number
    // check then rejects.
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return bad();
  // The ends_with test brings in an authority with a colon but no digits, so that it is refused
  // instead of getting the default port.
  if (!port_text.empty() || authority.ends_with(':')) {
    unsigned port = 0;
    // from_chars() skips no spaces and accepts no sign here, and it reports overflow; comparing
    // `end` rejects trailing characters, as in 80x.
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || error != std::errc{} || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535) {
      return bad();
    }
    parsed.port = static_cast<std::uint16_t>(port);
  }
  parsed.host = std::string(host);
  parsed.authority = std::string(authority);
  // A request target must start with a slash, so ?x=1 becomes /?x=1.
  parsed.target = rest.empty() ? "/" : rest.starts_with('?') ? "/" + std::string(rest) : std::string(rest);
  return parsed;
}

std::string ConnectError::text() const {
  switch (kind) {
    case Kind::url: return "invalid WebSocket URL";
    case Kind::connect: return net.text();
    case Kind::tls: return tls.text();
    case Kind::handshake: return handshake.text();
  }
  return "WebSocket connect failed";
}

base::Result<WebSocketConnection, ConnectError> connect_websocket(std::string_view url, const ConnectOptions& options,
                                                                  CodecSettings settings) {
  // Failures to resolve, connect or set no-delay fill only `net` and leave `kind` as constructed;
  // the URL, TLS and handshake steps set their own kind.
  ConnectError error;
  auto parsed = WebSocketUrl::parse(url);
  if (!parsed) {
    error.kind = ConnectError::Kind::url;
    if (!parsed) error.net = parsed.error();
    return std::unexpected(std::move(error));
  }
  auto address = SocketAddress::from_host(parsed->host, parsed->port);
  if (!address) {
    auto resolved = SocketAddress::resolve(parsed->host, parsed->port);
    if (!resolved || resolved->empty()) {
      // A lookup that succeeds with no addresses has no error to copy, so one is made.
      error.net = resolved ? NetError::of(IoErrorKind::address_not_available, "resolve") : resolved.error();
      return std::unexpected(std::move(error));
    }
    // Only the first resolved address is tried; if it cannot be reached, the connect fails.
    address = resolved->front();
  }
  auto stream = TcpStream::connect(*address, options.connect_timeout, options.stop);
  if (!stream) {
    error.net = stream.error();
    return std::unexpected(std::move(error));
  }
  if (options.no_delay) {
    if (auto set = stream->set_no_delay(true); !set) {
      error.net = set.error();
      return std::unexpected(std::move(error));
    }
  }
  // Set before the stream is moved into the transport and before any handshake byte is exchanged.
  stream->set_read_timeout(options.io_timeout);
  stream->set_write_timeout(options.io_timeout);
  std::unique_ptr<ByteStream> transport;
  if (parsed->secure) {
    TlsConnectOptions tls;
    tls.server_name = parsed->host;
    tls.config = options.tls;
    // The same timeout is given to the TCP connect and again to the TLS handshake, so the two
    // together may take twice as long.
    tls.handshake_timeout = options.connect_timeout;
    auto secured = TlsStream::connect(std::move(*stream), tls);
    if (!secured) {
      error.kind = ConnectError::Kind::tls;
      error.tls = std::move(secured.error());
      return std::unexpected(std::move(error));
    }
    transport = std::make_unique<TlsStream>(std::move(*secured));
  } else {
    transport = std::make_unique<TcpStream>(std::move(*stream));
  }
  ClientHandshakeOptions handshake;
  // The authority keeps an explicit port and IPv6 brackets, which HTTP's Host field needs; TLS
  // above gets the bare host.
  handshake.host = parsed->authority;
  handshake.target = parsed->target;
  handshake.subprotocols = options.subprotocols;
  handshake.extra_headers = options.extra_headers;
  auto connection = WebSocketConnection::connect(std::move(transport), handshake, settings);
  if (!connection) {
    error.kind = ConnectError::Kind::handshake;
    error.handshake = std::move(connection.error());
    return std::unexpected(std::move(error));
  }
  // The value is taken out because the two results differ in error type, and moved because the
  // connection owns its stream through a unique_ptr.
  return std::move(*connection);
}

}  // namespace brindlex::net
