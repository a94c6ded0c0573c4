#pragma once
// TCP sockets over IPv4 and IPv6: numeric endpoints, name resolution, listening, accepting,
// connecting with a time-out, non-blocking transfers and the socket options the system uses.
//
// Every socket is non-blocking and close-on-exec. Transfers never wait: when nothing can be done
// at once they fail with SocketError::Kind::would_block, and the caller waits with poll.hpp.
// Sending never raises a broken-pipe signal.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/platform/descriptor.hpp"
#include "brindlex/platform/poll.hpp"

namespace brindlex::platform {

// Whether `text` is a numeric host: IPv4 as four decimal numbers 0 to 255 without leading zeros,
// or IPv6 in the textual forms of RFC 4291 section 2.2, including a final dotted IPv4 part. No host
// names, brackets, ports, zones, white space or NUL.
bool is_ip_literal(std::string_view text);

// An IPv4 or IPv6 address with its port, in the operating system's own record.
class IpEndpoint {
 public:
  // A numeric host ("127.0.0.1", "::1") and a port; nothing for any other text.
  static std::optional<IpEndpoint> from_numeric_host(std::string_view host, std::uint16_t port);

  [[nodiscard]] bool is_ipv6() const;
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] IpEndpoint with_port(std::uint16_t port) const;
  // 127.0.0.0/8 or ::1.
  [[nodiscard]] bool is_loopback() const;
  // "127.0.0.1" or "::1", without brackets or port.
  [[nodiscard]] std::string host_text() const;
  // "127.0.0.1:8080" or "[::1]:8080".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const IpEndpoint& left, const IpEndpoint& right) {
    return left.to_string() == right.to_string();
  }

 private:
  friend struct EndpointAccess;
  IpEndpoint() = default;
  // Large and aligned enough for any socket address record.
  alignas(8) std::array<std::uint8_t, 128> storage_{};
  std::size_t length_ = 0;
};

struct SocketError {
  enum class Kind : std::uint8_t {
    system,               // the system refused; `code` holds its error number
    would_block,          // nothing could be done without waiting
    timed_out,            // a wait ran out of time
    woken,                // a wait ended by its wake event
    unsupported_address,  // the system reported an address that is neither IPv4 nor IPv6
  };
  Kind kind = Kind::system;
  std::string operation;  // "connect", "read", "bind 127.0.0.1:80", ...
  int code = 0;

  // "<operation>: <system text>" for system failures, else "<operation> <what happened>".
  [[nodiscard]] std::string text() const;
};

struct ResolveError {
  std::string host;
  std::string detail;  // the resolver's own text

  [[nodiscard]] std::string text() const;  // "resolve \"<host>\": <detail>"
};

// Name resolution for stream sockets, in the resolver's order, each with `port`.
base::Result<std::vector<IpEndpoint>, ResolveError> resolve_host(const std::string& host, std::uint16_t port);

// Connects, waiting up to `timeout` (timed_out) and ending early when `wake` is signalled (woken).
base::Result<Descriptor, SocketError> connect_tcp(const IpEndpoint& endpoint, Timeout timeout, const WakeEvent* wake);

// Binds (reusing a lingering address) and listens.
base::Result<Descriptor, SocketError> listen_tcp(const IpEndpoint& endpoint, int backlog);

struct AcceptedSocket {
  Descriptor descriptor;
  IpEndpoint peer;
};
base::Result<AcceptedSocket, SocketError> accept_tcp(const Descriptor& listener);

// Makes a socket made elsewhere (inherited or accepted) non-blocking and close-on-exec.
base::Result<void, SocketError> prepare_socket(const Descriptor& socket, const char* operation);

enum class ReceiveMode : std::uint8_t { consume, peek };
// The byte count; 0 when the peer ended its side in order.
base::Result<std::size_t, SocketError> receive(const Descriptor& socket, std::span<std::uint8_t> into,
                                               ReceiveMode mode = ReceiveMode::consume);
// Fills `first`, then `second`, in one call: the rest of a frame and what follows it land in two
// buffers. The byte count; 0 when the peer ended its side in order.
base::Result<std::size_t, SocketError> receive_two(const Descriptor& socket, std::span<std::uint8_t> first,
                                                   std::span<std::uint8_t> second);
base::Result<std::size_t, SocketError> send(const Descriptor& socket, std::span<const std::uint8_t> bytes);
// `first` then `second` in one call, as if they were one span: a header and a payload that lies
// elsewhere go out without being copied together first.
base::Result<std::size_t, SocketError> send_two(const Descriptor& socket, std::span<const std::uint8_t> first,
                                                std::span<const std::uint8_t> second);

base::Result<void, SocketError> shutdown_write(const Descriptor& socket);
base::Result<void, SocketError> set_no_delay(const Descriptor& socket, bool no_delay);
// Closing then resets the connection instead of ending it in order.
base::Result<void, SocketError> set_reset_on_close(const Descriptor& socket);

base::Result<IpEndpoint, SocketError> local_endpoint(const Descriptor& socket);
base::Result<IpEndpoint, SocketError> peer_endpoint(const Descriptor& socket);

}  // namespace brindlex::platform
