#pragma once
// Failures of sockets and byte streams, sorted into the kinds that callers act on.

#include <cstdint>
#include <string>

namespace brindlex::net {

enum class IoErrorKind : std::uint8_t {
  timed_out,           // the read, write or connect time-out expired
  would_block,         // non-blocking mode: nothing could be done now
  stopped,             // the stop signal was raised while waiting
  closed_cleanly,      // the peer ended its side of the stream in order (end of file)
  connection_reset,    // ECONNRESET
  connection_aborted,  // ECONNABORTED
  broken_pipe,         // EPIPE: the peer no longer reads
  not_connected,       // ENOTCONN
  connection_refused,  // ECONNREFUSED
  address_in_use,      // EADDRINUSE
  address_not_available,
  invalid_input,       // a bad address text or argument
  invalid_data,        // a layered stream found its own data broken (a bad TLS record or certificate)
  write_zero,          // a layered stream accepted no byte of a non-empty write
  unexpected_end,      // a layered stream ended without its own orderly goodbye (TLS without close_notify)
  other,
};

struct NetError {
  IoErrorKind kind = IoErrorKind::other;
  std::string operation;  // "read", "write", "connect", "accept", ...
  int code = 0;           // errno when the operating system reported the failure, else 0
  // A stream's own words for the failure (a TLS library's error, "received plaintext buffer full").
  std::string detail;

  static NetError from_errno(std::string operation, int code);
  static NetError of(IoErrorKind kind, std::string operation) { return {kind, std::move(operation), 0, {}}; }
  static NetError with_detail(IoErrorKind kind, std::string operation, std::string detail) {
    return {kind, std::move(operation), 0, std::move(detail)};
  }

  // A poll tick that found nothing: the caller simply tries again later.
  [[nodiscard]] bool is_timeout() const {
    return kind == IoErrorKind::timed_out || kind == IoErrorKind::would_block;
  }
  // The peer is gone without an orderly goodbye.
  [[nodiscard]] bool is_peer_gone() const;

  // "<operation>: <detail>" (the detail alone without an operation) when there is a detail;
  // "<operation>: <system text> (os error N)" for system failures; else a fixed text per kind,
  // such as "read timed out" or "connection closed by peer".
  [[nodiscard]] std::string text() const;
};

}  // namespace brindlex::net
