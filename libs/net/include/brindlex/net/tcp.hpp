#pragma once
// TCP sockets with time-outs, a non-blocking mode and stop-able waits.
//
// Every socket is non-blocking underneath and close-on-exec. In blocking mode (the default) a read,
// write or accept waits for the socket and the optional stop signal, up to the time-out (none: no
// limit); in non-blocking mode it returns would_block at once. Writes never raise a broken-pipe signal.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "brindlex/base/error.hpp"
#include "brindlex/net/byte_stream.hpp"
#include "brindlex/net/net_error.hpp"
#include "brindlex/net/socket_address.hpp"
#include "brindlex/net/stop_signal.hpp"
#include "brindlex/platform/descriptor.hpp"

namespace brindlex::net {

using Timeout = std::optional<std::chrono::milliseconds>;  // nullopt: wait without limit

// What blocking-mode waits need: mode, time-outs and the stop signal.
struct WaitPolicy {
  bool non_blocking = false;
  Timeout read_timeout;
  Timeout write_timeout;
  // A limit on every wait together, as for a whole handshake: no wait outlasts it, however the
  // peer spreads its bytes.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<const StopSignal> stop;
  // Also ends read waits, as if their time ran out: the owner's "something is queued for you".
  const platform::WakeEvent* read_wake = nullptr;
};

class TcpStream final : public ByteStream {
 public:
  // Connects within `timeout`; the stop signal, when given, also ends the wait (and is kept).
  static base::Result<TcpStream, NetError> connect(const SocketAddress& address, Timeout timeout,
                                                   std::shared_ptr<const StopSignal> stop = nullptr);
  // Takes over a connected descriptor (inherited or accepted elsewhere).
  static base::Result<TcpStream, NetError> adopt(platform::Descriptor descriptor);

  TcpStream(TcpStream&&) noexcept = default;
  TcpStream& operator=(TcpStream&&) noexcept = default;

  base::Result<std::size_t, NetError> read(std::span<std::uint8_t> into) override;
  base::Result<std::size_t, NetError> read_two(std::span<std::uint8_t> first, std::span<std::uint8_t> second) override;
  base::Result<std::size_t, NetError> write(std::span<const std::uint8_t> bytes) override;
  base::Result<std::size_t, NetError> write_two(std::span<const std::uint8_t> first,
                                                std::span<const std::uint8_t> second) override;
  base::Result<void, NetError> flush() override { return {}; }
  TcpStream& socket() override { return *this; }

  // Like read, but leaves the bytes in the socket.
  base::Result<std::size_t, NetError> peek(std::span<std::uint8_t> into);
  // Waits, whatever the mode, until the socket has something for a read (bytes, the peer's end or
  // a failure) or `timeout` passes: true when it has. The stop signal ends the wait as stopped. For
  // a loop that pauses between polls but must not sleep through its peer's message. A signalled
  // `wake` ends the wait early as well, with false (the caller clears it).
  base::Result<bool, NetError> wait_readable(std::chrono::milliseconds timeout,
                                             const platform::WakeEvent* wake = nullptr);

  void set_read_timeout(Timeout timeout) { policy_.read_timeout = timeout; }
  // A wake event that ends read waits early (they fail as timed out); the caller keeps it alive
  // while it is set and clears it itself. nullptr removes it.
  void set_read_wake(const platform::WakeEvent* wake) { policy_.read_wake = wake; }
  void set_write_timeout(Timeout timeout) { policy_.write_timeout = timeout; }
  [[nodiscard]] Timeout read_timeout() const { return policy_.read_timeout; }
  [[nodiscard]] Timeout write_timeout() const { return policy_.write_timeout; }
  base::Result<void, NetError> set_nonblocking(bool non_blocking);
  [[nodiscard]] bool is_nonblocking() const { return policy_.non_blocking; }
  base::Result<void, NetError> set_no_delay(bool no_delay);
  // Closing then resets the connection (the peer sees connection_reset) instead of ending it in order.
  base::Result<void, NetError> set_reset_on_close();
  void set_stop_signal(std::shared_ptr<const StopSignal> stop) { policy_.stop = std::move(stop); }
  // Every wait from now on ends at `deadline` at the latest (timed_out); nullopt lifts it.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { policy_.deadline = deadline; }
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> deadline() const { return policy_.deadline; }
  // The same, `limit` from now on the time the waits run on: for a caller bounding a stage of its
  // own (a handshake) without reading that time itself.
  void set_deadline_after(std::chrono::nanoseconds limit);

  base::Result<void, NetError> shutdown_write() override;
  base::Result<SocketAddress, NetError> peer_address() const;
  base::Result<SocketAddress, NetError> local_address() const;
  // For poll sets that wait on many streams at once; the stream keeps owning it.
  [[nodiscard]] const platform::Descriptor& descriptor() const noexcept { return descriptor_; }

 private:
  friend class TcpListener;
  explicit TcpStream(platform::Descriptor descriptor) : descriptor_(std::move(descriptor)) {}
  platform::Descriptor descriptor_;
  WaitPolicy policy_;
};

struct AcceptedConnection {
  TcpStream stream;  // in blocking mode, without time-outs
  SocketAddress peer;
};

class TcpListener {
 public:
  // Binds with SO_REUSEADDR and listens.
  static base::Result<TcpListener, NetError> bind(const SocketAddress& address, int backlog = 128);
  // Takes over a listening descriptor.
  static base::Result<TcpListener, NetError> adopt(platform::Descriptor descriptor);

  TcpListener(TcpListener&&) noexcept = default;
  TcpListener& operator=(TcpListener&&) noexcept = default;

  // Blocking mode: waits up to the accept time-out (timed_out) or the stop signal (stopped).
  base::Result<AcceptedConnection, NetError> accept();

  base::Result<void, NetError> set_nonblocking(bool non_blocking);
  [[nodiscard]] bool is_nonblocking() const { return policy_.non_blocking; }
  void set_accept_timeout(Timeout timeout) { policy_.read_timeout = timeout; }
  void set_stop_signal(std::shared_ptr<const StopSignal> stop) { policy_.stop = std::move(stop); }
  base::Result<SocketAddress, NetError> local_address() const;
  // For poll sets that wait on the listener beside other descriptors; the listener keeps owning it.
  [[nodiscard]] const platform::Descriptor& descriptor() const noexcept { return descriptor_; }

 private:
  explicit TcpListener(platform::Descriptor descriptor) : descriptor_(std::move(descriptor)) {}
  platform::Descriptor descriptor_;
  WaitPolicy policy_;
};

}  // namespace brindlex::net
