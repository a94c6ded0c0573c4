#pragma once
// One connection to the daemon, up to the accepted transport: TCP to the loopback endpoint (only
// to a server of our own user), the plain WebSocket handshake, the daemon's fixed hello, the
// transport offers and the accept. The instance's link and the hosted-plugin connector both open
// it; each has its own words for a few refusals.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/net/stop_signal.hpp"
#include "brindlex/net/websocket.hpp"
#include "brindlex/plugin_core/discovery.hpp"
#include "brindlex/protocol/frame.hpp"
#include "brindlex/protocol/transport.hpp"

namespace brindlex::plugin_core {

// The largest frame and message the plugin accepts from the daemon.
inline constexpr std::uint32_t kDaemonLinkCeiling = 8192;

inline constexpr std::string_view kHelloRefused = "daemon did not send the fixed Brindlex WebSocket hello";
inline constexpr std::string_view kHelloLimitsTooLarge = "daemon WebSocket limits exceed the plugin ceiling of 8192 bytes";

// The texts in which the two users of a connection differ.
struct ConnectionTexts {
  std::string_view limits_too_large = kHelloLimitsTooLarge;
  std::string_view non_binary = "daemon sent a non-binary application message";
  std::string_view not_accepted = "daemon did not accept the negotiated transport";
  std::string_view accepted_different = "daemon accepted a different transport";
  std::string_view sequence_exhausted = "plugin message sequence exhausted";
};

// Why a connection to the daemon, or an attempt over it, ended: its kind, for the code that acts
// on it, and the exact text the diagnostics and the tests read.
struct LinkFault {
  enum class Kind : std::uint8_t {
    unreachable,  // no daemon answers: none says where it listens, or nothing listens there
    connection,  // the socket or the WebSocket failed, or the endpoint is not our own user's
    daemon,      // the daemon refused, closed, or answered outside the opening or the registration
    message,     // a message breaks the protocol's rules, on its way in or out
    local,       // this side: a queue full, a count exhausted, the state replaced, an identity conflict
  };
  Kind kind;
  std::string message;
  [[nodiscard]] std::string text() const { return message; }
};

// A step of the link that ends its attempt on a fault; success carries nothing. For a serving loop
// success is its clean end (a stop, the daemon's close or its stream's end).
using LinkStep = base::Result<void, LinkFault>;

[[nodiscard]] inline std::unexpected<LinkFault> link_fault(LinkFault::Kind kind, std::string message) {
  return std::unexpected(LinkFault{kind, std::move(message)});
}

// A port left by a daemon that died can be bound by any local user: a connection to the daemon's
// endpoint is used only when our own user serves it. A refusal is a connection fault.
[[nodiscard]] LinkStep daemon_server_owner_check(const net::TcpStream& stream, bool ipv6, std::uint16_t server_port);

struct LinkTarget {
  std::string endpoint_text;
  LoopbackEndpoint endpoint;
};

// A message id derived ahead of the message that takes it.
struct NumberedMessageId {
  std::uint64_t sequence;
  protocol::Identity id;
};

class DaemonConnection {
 public:
  // Every wait of the opening lasts at most `io_timeout` and ends early when `stop` is raised.
  [[nodiscard]] static base::Result<DaemonConnection, LinkFault> open(const LinkTarget& target, const protocol::Identity& source_id,
                                                          std::shared_ptr<net::StopSignal> stop,
                                                          std::chrono::milliseconds io_timeout,
                                                          const ConnectionTexts& texts);

  [[nodiscard]] const protocol::Identity& session_id() const { return session_id_; }
  [[nodiscard]] const protocol::NegotiatedTransport& transport() const { return negotiated_; }
  [[nodiscard]] net::WebSocketConnection& websocket() { return *websocket_; }

  // One message under the negotiated transport, from the source id, with the next sequence number;
  // its origin is `origin`, or the message itself.
  [[nodiscard]] LinkStep send(protocol::MessageType type, std::vector<std::uint8_t> payload,
                              std::optional<protocol::MessageOrigin> origin = std::nullopt);

  // How reading the next binary message went.
  struct Received {
    enum class Kind : std::uint8_t { binary, close, non_binary };
    Kind kind = Kind::binary;
    net::PayloadBytes payload;               // binary
    std::optional<net::CloseFrame> close;    // close: absent when it carried no code
  };
  // Reads until a binary message, a close or other data arrives; pings are answered on the way.
  [[nodiscard]] base::Result<Received, LinkFault> receive();

  // One serving loop over the connection once it is registered, for each user of it (the link, the
  // hosted connector): every turn takes the wake-up, checks the stop, lets the user send what its
  // side queued, and reads once. The socket's read wake and time-out, set by the user, end the read.
  struct ServeTurn {
    std::function<void()> take_wake;      // before looking, so that what comes meanwhile wakes the read
    std::function<bool()> stop_requested;
    std::function<LinkStep()> look;  // a fault ends the loop
    std::function<LinkStep(std::span<const std::uint8_t>)> on_binary;
    // The daemon's close frame: a fault, or success for a clean end.
    std::function<LinkStep(const std::optional<net::CloseFrame>&)> on_close;
    std::string_view non_binary;  // the text of the fault a text message is
  };
  // A clean end (a stop, the daemon's close or its stream's end) closes and succeeds; a fault is returned.
  [[nodiscard]] LinkStep serve(const ServeTurn& turn);

 private:
  DaemonConnection(std::unique_ptr<net::WebSocketConnection> websocket, protocol::Identity source_id,
                   const ConnectionTexts& texts, protocol::Identity session_id,
                   protocol::NegotiatedTransport negotiated, std::uint64_t sequence)
      : websocket_(std::move(websocket)), source_id_(source_id), texts_(texts), session_id_(session_id),
        negotiated_(negotiated), sequence_(sequence) {}

  std::unique_ptr<net::WebSocketConnection> websocket_;
  protocol::Identity source_id_;
  ConnectionTexts texts_;
  protocol::Identity session_id_;
  protocol::NegotiatedTransport negotiated_;
  std::uint64_t sequence_ = 1;
  std::optional<NumberedMessageId> next_id_;  // the id of the message numbered sequence_
};

// What a failed read means to a connection's loop: nothing arrived yet (a time-out, or a wake-up of
// the stop signal, which the loop checks itself), the daemon's clean close, or a fault.
enum class ReadFailure : std::uint8_t { read_again, closed, fault };
ReadFailure classify_read_failure(const net::WebSocketError& error);

}  // namespace brindlex::plugin_core
