#pragma once
// The byte stream that HTTP heads and WebSocket connections run over: plain TCP today, TLS over
// TCP later. Reads and writes follow the underlying socket's mode and time-outs.
//
// A layered stream passes the socket's would_block and timed_out through unchanged, so callers
// poll it like the socket, and names its own failures: invalid_data (a bad record or certificate),
// write_zero (the socket took nothing while records wait), unexpected_end (the socket ended without
// the layer's own goodbye), each with a detail. A write that takes nothing must say would_block
// rather than return 0: callers treat 0 as a peer that no longer takes bytes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "brindlex/base/error.hpp"
#include "brindlex/net/net_error.hpp"

namespace brindlex::net {

class TcpStream;

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // At least one byte, or 0 when the peer ended the stream in order.
  virtual base::Result<std::size_t, NetError> read(std::span<std::uint8_t> into) = 0;
  // Fills `first`, then `second`, as if they were one span: at least one byte, or 0 when the peer
  // ended the stream in order. A stream without a scattering read reads into the first that is not
  // empty.
  virtual base::Result<std::size_t, NetError> read_two(std::span<std::uint8_t> first, std::span<std::uint8_t> second) {
    return first.empty() ? read(second) : read(first);
  }
  // At least one byte of a non-empty span, or an error.
  virtual base::Result<std::size_t, NetError> write(std::span<const std::uint8_t> bytes) = 0;
  // `first` then `second` as if they were one span (a frame's header, then its payload where the
  // caller holds it): at least one byte of them, or an error. A stream without a gathering write
  // writes the first that is not empty.
  virtual base::Result<std::size_t, NetError> write_two(std::span<const std::uint8_t> first,
                                                        std::span<const std::uint8_t> second) {
    return first.empty() ? write(second) : write(first);
  }
  // Pushes out whatever the stream itself still holds (TLS records); plain TCP holds nothing.
  virtual base::Result<void, NetError> flush() = 0;
  // Ends our sending side in order (the peer reads end of stream); reads stay possible.
  virtual base::Result<void, NetError> shutdown_write() = 0;
  // The TCP socket at the bottom, for time-outs, mode and addresses.
  virtual TcpStream& socket() = 0;

  // Writes every byte or fails; a failure may leave a prefix written. A write that takes no byte
  // fails as write_zero.
  base::Result<void, NetError> write_all(std::span<const std::uint8_t> bytes);

 protected:
  ByteStream() = default;
  ByteStream(const ByteStream&) = default;
  ByteStream(ByteStream&&) = default;
  ByteStream& operator=(const ByteStream&) = default;
  ByteStream& operator=(ByteStream&&) = default;
};

}  // namespace brindlex::net
