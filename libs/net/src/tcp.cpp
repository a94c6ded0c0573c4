#include "brindlex/net/tcp.hpp"

#include <array>

#include <algorithm>
#include <type_traits>

#include "brindlex/platform/poll.hpp"
#include "brindlex/platform/socket.hpp"

namespace brindlex::net {
namespace {

using Clock = std::chrono::steady_clock;

NetError net_error_of(const platform::SocketError& error) {
  switch (error.kind) {
    case platform::SocketError::Kind::system: return NetError::from_errno(error.operation, error.code);
    case platform::SocketError::Kind::would_block: return NetError::of(IoErrorKind::would_block, error.operation);
    case platform::SocketError::Kind::timed_out: return NetError::of(IoErrorKind::timed_out, error.operation);
    case platform::SocketError::Kind::woken: return NetError::of(IoErrorKind::stopped, error.operation);
    case platform::SocketError::Kind::unsupported_address:
      return NetError::of(IoErrorKind::invalid_input, error.operation);
  }
  return NetError::of(IoErrorKind::other, error.operation);
}

template <class T>
base::Result<T, NetError> lifted(base::Result<T, platform::SocketError> result) {
  if (!result) return std::unexpected(net_error_of(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

const platform::WakeEvent* wake_of(const StopSignal* stop) { return stop != nullptr ? &stop->wake_event() : nullptr; }

// Waits until the socket is ready, the time-out expires (timed_out) or the stop signal is raised
// (stopped).
base::Result<void, NetError> wait_for(const platform::Descriptor& socket, platform::Interest interest, Timeout timeout,
                                      const StopSignal* stop, const char* operation,
                                      const platform::WakeEvent* read_wake = nullptr) {
  if (read_wake != nullptr && interest == platform::Interest::readable) {
    std::array<platform::PollEntry, 3> entries{
        platform::PollEntry{&socket, platform::Interest::readable, false},
        platform::PollEntry{stop != nullptr ? &stop->wake_event().descriptor() : nullptr, platform::Interest::readable,
                            false},
        platform::PollEntry{&read_wake->descriptor(), platform::Interest::readable, false}};
    auto ready = platform::poll(entries, timeout);
    if (!ready) return std::unexpected(NetError::from_errno(operation, ready.error().code));
    if (entries[0].ready) return {};
    if (entries[1].ready) return std::unexpected(NetError::of(IoErrorKind::stopped, operation));
    return std::unexpected(NetError::of(IoErrorKind::timed_out, operation));
  }
  auto outcome = platform::wait_ready(socket, interest, timeout, wake_of(stop));
  if (!outcome) return std::unexpected(NetError::from_errno(operation, outcome.error().code));
  switch (*outcome) {
    case platform::WaitOutcome::ready: return {};
    case platform::WaitOutcome::timed_out: return std::unexpected(NetError::of(IoErrorKind::timed_out, operation));
    case platform::WaitOutcome::woken: return std::unexpected(NetError::of(IoErrorKind::stopped, operation));
  }
  return {};
}

// Runs `attempt` (a non-blocking platform call) under the policy: in blocking mode it waits for
// readiness and retries until the time-out or the stop signal.
template <class Attempt>
auto with_policy(const platform::Descriptor& socket, platform::Interest interest, const WaitPolicy& policy,
                 Timeout timeout, const char* operation, Attempt attempt)
    -> base::Result<typename decltype(attempt())::value_type, NetError> {
  const bool limited = timeout.has_value() || policy.deadline.has_value();
  // The time-out counts from the first wait: a call that needs none reads no clock.
  std::optional<Clock::time_point> deadline;
  for (;;) {
    // The stop ends waits only: what can be done at once still happens, so a last close frame
    // can go out after the stop was requested.
    auto result = attempt();
    if (result) return std::move(*result);
    if (result.error().kind != platform::SocketError::Kind::would_block) {
      return std::unexpected(net_error_of(result.error()));
    }
    if (policy.non_blocking) return std::unexpected(NetError::of(IoErrorKind::would_block, operation));
    Timeout remaining;
    if (limited) {
      const auto now = Clock::now();
      if (!deadline) {
        deadline = timeout ? now + *timeout : Clock::time_point::max();
        if (policy.deadline) deadline = std::min(*deadline, *policy.deadline);
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
      remaining = left.count() > 0 ? left : std::chrono::milliseconds(0);
    }
    if (auto ready = wait_for(socket, interest, remaining, policy.stop.get(), operation, policy.read_wake); !ready) {
      return std::unexpected(ready.error());
    }
  }
}

}  // namespace

// ---- TcpStream -------------------------------------------------------------------------------

base::Result<TcpStream, NetError> TcpStream::connect(const SocketAddress& address, Timeout timeout,
                                                     std::shared_ptr<const StopSignal> stop) {
  auto socket = lifted(platform::connect_tcp(address.endpoint(), timeout, wake_of(stop.get())));
  if (!socket) return std::unexpected(socket.error());
  TcpStream stream(std::move(*socket));
  stream.policy_.stop = std::move(stop);
  return stream;
}

base::Result<TcpStream, NetError> TcpStream::adopt(platform::Descriptor descriptor) {
  if (auto made = lifted(platform::prepare_socket(descriptor, "adopt")); !made) return std::unexpected(made.error());
  return TcpStream(std::move(descriptor));
}

base::Result<std::size_t, NetError> TcpStream::read(std::span<std::uint8_t> into) {
  if (into.empty()) return 0;
  return with_policy(descriptor_, platform::Interest::readable, policy_, policy_.read_timeout, "read",
                     [&] { return platform::receive(descriptor_, into); });
}

base::Result<std::size_t, NetError> TcpStream::read_two(std::span<std::uint8_t> first, std::span<std::uint8_t> second) {
  if (first.empty() || second.empty()) return read(first.empty() ? second : first);
  return with_policy(descriptor_, platform::Interest::readable, policy_, policy_.read_timeout, "read",
                     [&] { return platform::receive_two(descriptor_, first, second); });
}

base::Result<std::size_t, NetError> TcpStream::peek(std::span<std::uint8_t> into) {
  if (into.empty()) return 0;
  return with_policy(descriptor_, platform::Interest::readable, policy_, policy_.read_timeout, "peek",
                     [&] { return platform::receive(descriptor_, into, platform::ReceiveMode::peek); });
}

base::Result<bool, NetError> TcpStream::wait_readable(std::chrono::milliseconds timeout,
                                                     const platform::WakeEvent* wake) {
  auto ready = wait_for(descriptor_, platform::Interest::readable, timeout, policy_.stop.get(), "wait", wake);
  if (ready) return true;
  if (ready.error().kind == IoErrorKind::timed_out) return false;
  return std::unexpected(std::move(ready.error()));
}

base::Result<std::size_t, NetError> TcpStream::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  return with_policy(descriptor_, platform::Interest::writable, policy_, policy_.write_timeout, "write",
                     [&] { return platform::send(descriptor_, bytes); });
}

base::Result<std::size_t, NetError> TcpStream::write_two(std::span<const std::uint8_t> first,
                                                    std::span<const std::uint8_t> second) {
  if (first.empty() || second.empty()) return write(first.empty() ? second : first);
  return with_policy(descriptor_, platform::Interest::writable, policy_, policy_.write_timeout, "write",
                     [&] { return platform::send_two(descriptor_, first, second); });
}

void TcpStream::set_deadline_after(std::chrono::nanoseconds limit) {
  policy_.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
}

base::Result<void, NetError> TcpStream::set_nonblocking(bool non_blocking) {
  if (auto made = lifted(platform::prepare_socket(descriptor_, "set non-blocking")); !made) return made;
  policy_.non_blocking = non_blocking;
  return {};
}

base::Result<void, NetError> TcpStream::set_no_delay(bool no_delay) {
  return lifted(platform::set_no_delay(descriptor_, no_delay));
}

base::Result<void, NetError> TcpStream::set_reset_on_close() { return lifted(platform::set_reset_on_close(descriptor_)); }

base::Result<void, NetError> TcpStream::shutdown_write() { return lifted(platform::shutdown_write(descriptor_)); }

base::Result<SocketAddress, NetError> TcpStream::peer_address() const {
  auto endpoint = lifted(platform::peer_endpoint(descriptor_));
  if (!endpoint) return std::unexpected(endpoint.error());
  return SocketAddress(std::move(*endpoint));
}

base::Result<SocketAddress, NetError> TcpStream::local_address() const {
  auto endpoint = lifted(platform::local_endpoint(descriptor_));
  if (!endpoint) return std::unexpected(endpoint.error());
  return SocketAddress(std::move(*endpoint));
}

base::Result<void, NetError> ByteStream::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto written = write(bytes);
    if (!written) return std::unexpected(written.error());
    // A stream that takes nothing would keep this loop spinning; it is a failure of its own.
    if (*written == 0) return std::unexpected(NetError::of(IoErrorKind::write_zero, "write"));
    bytes = bytes.subspan(*written);
  }
  return {};
}

// ---- TcpListener -----------------------------------------------------------------------------

base::Result<TcpListener, NetError> TcpListener::bind(const SocketAddress& address, int backlog) {
  auto socket = lifted(platform::listen_tcp(address.endpoint(), backlog));
  if (!socket) return std::unexpected(socket.error());
  return TcpListener(std::move(*socket));
}

base::Result<TcpListener, NetError> TcpListener::adopt(platform::Descriptor descriptor) {
  if (auto made = lifted(platform::prepare_socket(descriptor, "adopt")); !made) return std::unexpected(made.error());
  return TcpListener(std::move(descriptor));
}

base::Result<AcceptedConnection, NetError> TcpListener::accept() {
  auto accepted = with_policy(descriptor_, platform::Interest::readable, policy_, policy_.read_timeout, "accept",
                              [&] { return platform::accept_tcp(descriptor_); });
  if (!accepted) return std::unexpected(accepted.error());
  return AcceptedConnection{TcpStream(std::move(accepted->descriptor)), SocketAddress(std::move(accepted->peer))};
}

base::Result<void, NetError> TcpListener::set_nonblocking(bool non_blocking) {
  if (auto made = lifted(platform::prepare_socket(descriptor_, "set non-blocking")); !made) return made;
  policy_.non_blocking = non_blocking;
  return {};
}

base::Result<SocketAddress, NetError> TcpListener::local_address() const {
  auto endpoint = lifted(platform::local_endpoint(descriptor_));
  if (!endpoint) return std::unexpected(endpoint.error());
  return SocketAddress(std::move(*endpoint));
}

}  // namespace brindlex::net
