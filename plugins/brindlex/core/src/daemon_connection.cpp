/*
 * Opens a loopback WebSocket to the daemon, agrees on a transport with it, then carries enveloped
 * messages until one side ends. open() connects, checks which user serves the port, reads the
 * daemon's hello and offer, answers with its own offer and returns a connection only once the
 * daemon accepts the same result. After that send() numbers and writes messages, receive() fetches
 * a single one, and serve() loops over the caller's ServeTurn callbacks. The session id, transport
 * and sequence counter settled during opening carry over into the later calls.
 */
#include "brindlex/plugin_core/daemon_connection.hpp"

#include <cstring>
#include <limits>

#include "brindlex/base/byte_order.hpp"
#include "brindlex/platform/socket_owner.hpp"

namespace brindlex::plugin_core {
namespace {

using namespace protocol;

// Compared twice in check_hello: with the real size of the message and with the length the hello
// states in its byte 7.
constexpr std::size_t kHelloBytes = 28;
// Marks a used-up counter and is never sent as a number itself; the last number a message can
// carry is one less.
constexpr std::uint64_t kExhausted = std::numeric_limits<std::uint64_t>::max();
constexpr ProtocolVersion kOfferVersion{1, 0};

template <class T>
using Step = base::Result<T, LinkFault>;
using Kind = LinkFault::Kind;

// The read loops in this file send no pong themselves. They rely on answer_pings here and only
// flush after a ping.
net::CodecSettings client_settings() {
  net::CodecSettings settings;
  settings.max_frame_bytes = kDaemonLinkCeiling;
  settings.max_message_bytes = kDaemonLinkCeiling;
  settings.max_write_backlog = 2 * kDaemonLinkCeiling;
  settings.answer_pings = true;
  return settings;
}

// Reads the daemon's frame and message limits out of its hello. Both must stay within this
// client's own ceiling before the general transport rules are applied to the pair.
Step<TransportLimits> check_hello(const std::vector<std::uint8_t>& hello, const ConnectionTexts& texts) {
  // The size comparison has to stay first: the memcmp and the indexed bytes after it rely on all
  // 28 bytes being there.
  if (hello.size() != kHelloBytes || std::memcmp(hello.data(), "QXWS", 4) != 0 || hello[4] != 1 || hello[5] != 0 ||
      hello[6] != 0 || hello[7] != kHelloBytes) {
    return link_fault(Kind::daemon, std::string(kHelloRefused));
  }
  // Both limits are big-endian 32-bit numbers, the frame limit in bytes 8 to 11 and the message
  // limit in bytes 12 to 15.
  const std::uint32_t frame = base::read_be<std::uint32_t>(hello, 8);
  const std::uint32_t message = base::read_be<std::uint32_t>(hello, 12);
  if (frame > kDaemonLinkCeiling || message > kDaemonLinkCeiling) {
    return link_fault(Kind::daemon, std::string(texts.limits_too_large));
  }
  auto limits = check_transport_limits(frame, message);
  if (!limits) return link_fault(Kind::daemon, limits.error().text());
  return *limits;
}

// Sends one message of the opening or after it, advancing `sequence`.
LinkStep send_envelope(net::WebSocketConnection& websocket, const ConnectionTexts& texts, std::uint64_t& sequence,
                       const Identity& session_id, const Identity& source_id, MessageType type,
                       std::vector<std::uint8_t> payload, std::optional<MessageOrigin> origin, ProtocolVersion version,
                       const NegotiatedTransport& transport, const std::optional<NumberedMessageId>& derived = std::nullopt) {
  if (sequence == kExhausted) return link_fault(Kind::local, std::string(texts.sequence_exhausted));
  // The number is spent before the checks below, so a message that fails to encode or send leaves
  // a gap and its number is not used again.
  const std::uint64_t number = sequence++;
  // An id derived in advance counts only for its own number. If one was prepared for 5 and that
  // send failed, the next message takes 6, finds no match and derives its id here.
  const Identity message_id = derived && derived->sequence == number
                                  ? derived->id
                                  : protocol_derive_message_id(session_id, source_id, number);
  if (auto admitted = protocol_check_message_version(type, version); !admitted) {
    return link_fault(Kind::message, admitted.error().text());
  }
  // A message without a given origin names itself as the origin, with its own source and message
  // id. An answer to a command passes the command's origin instead.
  const MessageEnvelope envelope{version,   type, session_id, source_id, message_id, number,
                                 origin.value_or(MessageOrigin{source_id, message_id}), 0, std::move(payload)};
  auto frame = protocol_encode_frame(envelope, transport);
  if (!frame) return link_fault(Kind::message, frame.error().text());
  // Sending and flushing are separate steps, and a failure in either is a connection fault.
  // Success means the flush went through, not that the daemon has read the message.
  if (auto sent = websocket.send_binary(*frame); !sent) return link_fault(Kind::connection, sent.error().text());
  if (auto flushed = websocket.flush(); !flushed) return link_fault(Kind::connection, flushed.error().text());
  return {};
}

// The next binary message of the opening; pings answered, a close or other data refused.
Step<std::vector<std::uint8_t>> receive_opening(net::WebSocketConnection& websocket, const ConnectionTexts& texts) {
  for (;;) {
    auto event = websocket.read();
    // A read timeout is a fault here, unlike in serve(), so a daemon that stays silent during the
    // opening ends the attempt instead of holding it up.
    if (!event) return link_fault(Kind::connection, event.error().text());
    switch (event->kind) {
      case net::WebSocketEvent::Kind::ping:
      case net::WebSocketEvent::Kind::pong:
        if (auto flushed = websocket.flush(); !flushed) return link_fault(Kind::connection, flushed.error().text());
        continue;
      case net::WebSocketEvent::Kind::close:
        return link_fault(Kind::daemon, "daemon closed the WebSocket: " + net::describe_close(event->close));
      case net::WebSocketEvent::Kind::text: return link_fault(Kind::daemon, std::string(texts.non_binary));
      case net::WebSocketEvent::Kind::binary: return event->payload.to_vector();
    }
  }
}

}  // namespace

// Finds the user who owns the server end of this one connection, which is identified by the server
// port together with the port this side was given. open() calls it before the WebSocket handshake,
// so a process of another user is turned away before any handshake is sent to it.
LinkStep daemon_server_owner_check(const net::TcpStream& stream, bool ipv6, std::uint16_t server_port) {
  auto local = stream.local_address();
  if (!local) return link_fault(Kind::connection, local.error().text());
  auto owner = platform::loopback_server_owner(ipv6, server_port, local->port());
  if (!owner) return link_fault(Kind::connection, owner.error().text());
  // The result is optional: an owner that could not be found is refused just like a different
  // user.
  if (!*owner || **owner != platform::current_user_id()) {
    return link_fault(Kind::connection, "daemon endpoint is not served by this user");
  }
  return {};
}

// Runs the opening in a fixed order: connect, owner check, WebSocket handshake, hello, daemon
// offer, own offer, accept. Each step needs what the one before it produced, and the first failure
// returns and drops the socket with everything read so far.
base::Result<DaemonConnection, LinkFault> DaemonConnection::open(const LinkTarget& target, const Identity& source_id,
                                                                 std::shared_ptr<net::StopSignal> stop,
                                                                 std::chrono::milliseconds io_timeout,
                                                                 const ConnectionTexts& texts) {
  const auto fail = [](Kind kind, std::string text) { return link_fault(kind, std::move(text)); };
  auto url = net::WebSocketUrl::parse(target.endpoint_text);
  if (!url) return fail(Kind::connection, url.error().text());
  const bool ipv6 = target.endpoint.host == LoopbackEndpoint::Host::ipv6;
  // The address is one of two literal loopback addresses, so no name lookup takes part. The
  // endpoint text is used only for the handshake's host and target.
  auto address = net::SocketAddress::from_host(ipv6 ? "::1" : "127.0.0.1", target.endpoint.port);
  if (!address) return fail(Kind::connection, address.error().text());
  auto stream = net::TcpStream::connect(*address, io_timeout, std::move(stop));
  if (!stream) {
    // Refused: the port the owner file names is closed, so the daemon that wrote it is gone.
    const bool refused = stream.error().kind == net::IoErrorKind::connection_refused;
    return fail(refused ? Kind::unreachable : Kind::connection, stream.error().text());
  }
  if (auto set = stream->set_no_delay(true); !set) return fail(Kind::connection, set.error().text());
  // These timeouts also bound the waits of the opening below and stay on the socket until a caller
  // sets others.
  stream->set_read_timeout(io_timeout);
  stream->set_write_timeout(io_timeout);
  if (auto owned = daemon_server_owner_check(*stream, ipv6, target.endpoint.port); !owned) {
    return std::unexpected(std::move(owned.error()));
  }

  net::ClientHandshakeOptions handshake;
  handshake.host = url->authority;
  handshake.target = url->target;
  auto connected = net::WebSocketConnection::connect(std::make_unique<net::TcpStream>(std::move(*stream)), handshake,
                                                     client_settings());
  if (!connected) return fail(Kind::connection, connected.error().text());
  auto websocket = std::make_unique<net::WebSocketConnection>(std::move(*connected));

  auto hello = receive_opening(*websocket, texts);
  if (!hello) return std::unexpected(std::move(hello.error()));
  auto limits = check_hello(*hello, texts);
  if (!limits) return std::unexpected(std::move(limits.error()));
  // Until both offers are known, frames are encoded and decoded with a provisional transport built
  // from the hello's limits alone.
  const NegotiatedTransport provisional = provisional_transport(*limits);

  auto offer_message = receive_opening(*websocket, texts);
  if (!offer_message) return std::unexpected(std::move(offer_message.error()));
  auto offer_envelope = protocol_decode_frame(*offer_message, provisional);
  if (!offer_envelope) return fail(Kind::message, offer_envelope.error().text());
  if (offer_envelope->message_type != MessageType::TransportOffer) {
    return fail(Kind::daemon, "daemon did not send transport.offer after its hello");
  }
  // The daemon chooses the session id. It goes into each message sent from here on and into the
  // derivation of the message ids.
  const Identity session_id = offer_envelope->session_id;
  auto daemon_offer = protocol_decode_transport_offer(offer_envelope->payload);
  if (!daemon_offer) return fail(Kind::message, daemon_offer.error().text());
  // Offers exactly one version, one codec and no compression, so negotiation either arrives at
  // that combination or fails.
  auto own_offer = transport_offer_new({kNewestProtocolVersion}, {WireCodec::Protobuf}, {Compression::None}, *limits);
  if (!own_offer) return fail(Kind::message, own_offer.error().text());
  // Both sides work out the result from the same two offers. This side's own result is kept and
  // later compared with the one the daemon states in its accept message.
  auto negotiated = negotiate_transport(*own_offer, *daemon_offer);
  if (!negotiated) return fail(Kind::daemon, negotiated.error().text());

  // The own offer takes number 1, so the connection is handed a counter at 2 for the first message
  // sent through send().
  std::uint64_t sequence = 1;
  if (auto sent = send_envelope(*websocket, texts, sequence, session_id, source_id, MessageType::TransportOffer,
                                protocol_encode_transport_offer(*own_offer), std::nullopt, kOfferVersion, provisional);
      !sent) {
    return std::unexpected(std::move(sent.error()));
  }

  auto accept_message = receive_opening(*websocket, texts);
  if (!accept_message) return std::unexpected(std::move(accept_message.error()));
  // The accept message is already decoded under the negotiated transport, while the own offer
  // before it still went out under the provisional one.
  auto accept_envelope = protocol_decode_frame(*accept_message, *negotiated);
  if (!accept_envelope) return fail(Kind::message, accept_envelope.error().text());
  if (accept_envelope->message_type != MessageType::TransportAccept) {
    return fail(Kind::daemon, std::string(texts.not_accepted));
  }
  auto accepted = protocol_decode_transport_accept(accept_envelope->payload);
  if (!accepted) return fail(Kind::message, accepted.error().text());
  // A daemon that reached another result would frame later messages differently, so any difference
  // ends the opening.
  if (!(*accepted == *negotiated)) return fail(Kind::daemon, std::string(texts.accepted_different));
  return DaemonConnection(std::move(websocket), source_id, texts, session_id, *negotiated, sequence);
}

LinkStep DaemonConnection::send(MessageType type, std::vector<std::uint8_t> payload,
                              std::optional<MessageOrigin> origin) {
  // The counter is passed by reference and moves forward inside. next_id_ is the id prepared by
  // the previous successful send, if there was one.
  auto sent = send_envelope(*websocket_, texts_, sequence_, session_id_, source_id_, type, std::move(payload),
                            std::move(origin), negotiated_.version(), negotiated_, next_id_);
  // The next message's id is derived now, while the daemon reads this one, rather than when that
  // message (a command's echo) is on its way.
  if (sent && sequence_ != kExhausted) {
    // Skipped once the counter is used up, since the next send is then refused before it needs an
    // id.
    next_id_ = NumberedMessageId{sequence_, protocol_derive_message_id(session_id_, source_id_, sequence_)};
  }
  return sent;
}

// Returns one message outside the serve loop. A close or a text message is a normal result here,
// so the caller decides what it means and how to word it; a failed read, a timeout included, is a
// fault.
base::Result<DaemonConnection::Received, LinkFault> DaemonConnection::receive() {
  for (;;) {
    auto event = websocket_->read();
    if (!event) return link_fault(Kind::connection, event.error().text());
    switch (event->kind) {
      case net::WebSocketEvent::Kind::ping:
      case net::WebSocketEvent::Kind::pong:
        if (auto flushed = websocket_->flush(); !flushed) return link_fault(Kind::connection, flushed.error().text());
        continue;
      case net::WebSocketEvent::Kind::close: return Received{Received::Kind::close, {}, event->close};
      case net::WebSocketEvent::Kind::text: return Received{Received::Kind::non_binary, {}, std::nullopt};
      case net::WebSocketEvent::Kind::binary:
        return Received{Received::Kind::binary, std::move(event->payload), std::nullopt};
    }
  }
}

LinkStep DaemonConnection::serve(const ServeTurn& turn) {
  auto& websocket = *websocket_;
  const auto close_cleanly = [&]() -> LinkStep {
    // A clean end: the daemon may already be gone, so neither the close nor its flush can fail it.
    (void)websocket.close(std::nullopt);
    (void)websocket.flush();
    return {};
  };
  for (;;) {
    // The wake is taken before the look. Work that arrives afterwards raises a new wake and cuts
    // the next read short; taken after the look, a wake for work the look had just missed could be
    // lost.
    turn.take_wake();
    // Checked on each turn before anything is sent, so a stop ends the loop cleanly even when work
    // is still waiting.
    if (turn.stop_requested()) return close_cleanly();
    // A fault from look() returns at once, without a closing handshake.
    if (auto looked = turn.look(); !looked) return looked;
    auto event = websocket.read();
    if (!event) {
      switch (classify_read_failure(event.error())) {
        case ReadFailure::read_again:
          continue;
        case ReadFailure::closed:
          return close_cleanly();
        case ReadFailure::fault:
          // This break leaves only the inner switch, and the return below reports the error.
          break;
      }
      return link_fault(Kind::connection, event.error().text());
    }
    switch (event->kind) {
      case net::WebSocketEvent::Kind::ping:
      case net::WebSocketEvent::Kind::pong:
        if (auto flushed = websocket.flush(); !flushed) return link_fault(Kind::connection, flushed.error().text());
        break;
      case net::WebSocketEvent::Kind::text: return link_fault(Kind::daemon, std::string(turn.non_binary));
      case net::WebSocketEvent::Kind::close:
        // The callback can turn the daemon's close into a fault. If it accepts the close, the loop
        // ends as a success.
        if (auto closed = turn.on_close(event->close); !closed) return closed;
        return close_cleanly();
      case net::WebSocketEvent::Kind::binary:
        if (auto handled = turn.on_binary(event->payload); !handled) return handled;
        break;
    }
  }
}

// Sorts a failed read for serve(). A timeout and a raised stop signal both mean another turn: the
// loop then checks stop_requested() itself, so a stop is handled there in one place and not as an
// error.
ReadFailure classify_read_failure(const net::WebSocketError& error) {
  if (error.is_timeout()) return ReadFailure::read_again;
  // The io part is consulted only after the kind says that the error is an io error.
  if (error.kind == net::WebSocketError::Kind::io && error.io.kind == net::IoErrorKind::stopped) {
    return ReadFailure::read_again;
  }
  if (error.kind == net::WebSocketError::Kind::connection_closed ||
      error.kind == net::WebSocketError::Kind::already_closed) {
    return ReadFailure::closed;
  }
  return ReadFailure::fault;
}

}  // namespace brindlex::plugin_core
