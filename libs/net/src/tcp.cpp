#include "brindlex/net/tcp.hpp"

#include <cerrno>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brindlex::net {
namespace {

using Clock = std::chrono::steady_clock;

// Makes sure the descriptor is non-blocking underneath: every wait goes through poll.
base::Result<void, NetError> ensure_nonblocking(int descriptor, const char* operation) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0) return std::unexpected(NetError::from_errno(operation, errno));
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(NetError::from_errno(operation, errno));
  }
  return {};
}

base::Result<void, NetError> ensure_cloexec(int descriptor, const char* operation) {
  const int flags = ::fcntl(descriptor, F_GETFD);
  if (flags < 0 || ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) < 0) {
    return std::unexpected(NetError::from_errno(operation, errno));
  }
  return {};
}

// Runs `attempt` (a non-blocking system call returning -1 with errno on failure) under the policy:
// in blocking mode it waits for readiness and retries until the time-out or the stop signal.
template <class Attempt>
auto with_policy(int descriptor, short events, const WaitPolicy& policy, Timeout timeout, const char* operation,
                 Attempt attempt) -> base::Result<decltype(attempt()), NetError> {
  const bool limited = timeout.has_value();
  const auto deadline = limited ? Clock::now() + *timeout : Clock::time_point::max();
  for (;;) {
    // The stop ends waits only: what can be done at once still happens, so a last close frame
    // can go out after the stop was requested.
    const auto result = attempt();
    if (result >= 0) return result;
    const int code = errno;
    if (code == EINTR) continue;
    if (code != EAGAIN && code != EWOULDBLOCK) return std::unexpected(NetError::from_errno(operation, code));
    if (policy.non_blocking) return std::unexpected(NetError::of(IoErrorKind::would_block, operation));
    Timeout remaining;
    if (limited) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      remaining = left.count() > 0 ? left : std::chrono::milliseconds(0);
    }
    if (auto ready = wait_for(descriptor, events, remaining, policy.stop.get(), operation); !ready) {
      return std::unexpected(ready.error());
    }
  }
}

base::Result<std::size_t, NetError> as_count(base::Result<ssize_t, NetError> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return static_cast<std::size_t>(*result);
}

}  // namespace

base::Result<void, NetError> wait_for(int descriptor, short events, Timeout timeout, const StopSignal* stop,
                                      const char* operation) {
  const bool limited = timeout.has_value();
  const auto deadline = limited ? Clock::now() + *timeout : Clock::time_point::max();
  for (;;) {
    pollfd entries[2] = {{descriptor, events, 0}, {stop ? stop->descriptor() : -1, POLLIN, 0}};
    int wait_ms = -1;
    if (limited) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = left > 0 ? static_cast<int>(std::min<long long>(left, 1'000'000'000)) : 0;
    }
    const int count = ::poll(entries, stop ? 2 : 1, wait_ms);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(NetError::from_errno(operation, errno));
    }
    // Errors and hang-ups count as ready: the next call reports them.
    if (entries[0].revents != 0) return {};
    if (stop && (entries[1].revents != 0 || stop->stop_requested())) {
      return std::unexpected(NetError::of(IoErrorKind::stopped, operation));
    }
    if (count == 0 && limited) {
      if (Clock::now() >= deadline) return std::unexpected(NetError::of(IoErrorKind::timed_out, operation));
    }
  }
}

// ---- TcpStream -------------------------------------------------------------------------------

base::Result<TcpStream, NetError> TcpStream::connect(const SocketAddress& address, Timeout timeout,
                                                     std::shared_ptr<const StopSignal> stop) {
  const int family = address.is_ipv6() ? AF_INET6 : AF_INET;
  Descriptor descriptor(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!descriptor.valid()) return std::unexpected(NetError::from_errno("socket", errno));
  int status;
  do {
    status = ::connect(descriptor.get(), static_cast<const sockaddr*>(address.native()),
                       static_cast<socklen_t>(address.native_length()));
  } while (status < 0 && errno == EINTR);
  if (status < 0) {
    if (errno != EINPROGRESS) return std::unexpected(NetError::from_errno("connect", errno));
    if (auto ready = wait_for(descriptor.get(), POLLOUT, timeout, stop.get(), "connect"); !ready) {
      return std::unexpected(ready.error());
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(descriptor.get(), SOL_SOCKET, SO_ERROR, &error, &length) < 0) {
      return std::unexpected(NetError::from_errno("connect", errno));
    }
    if (error != 0) return std::unexpected(NetError::from_errno("connect", error));
  }
  TcpStream stream(std::move(descriptor));
  stream.policy_.stop = std::move(stop);
  return stream;
}

base::Result<TcpStream, NetError> TcpStream::adopt(Descriptor descriptor) {
  if (auto made = ensure_nonblocking(descriptor.get(), "adopt"); !made) return std::unexpected(made.error());
  if (auto made = ensure_cloexec(descriptor.get(), "adopt"); !made) return std::unexpected(made.error());
  return TcpStream(std::move(descriptor));
}

base::Result<std::size_t, NetError> TcpStream::read(std::span<std::uint8_t> into) {
  if (into.empty()) return 0;
  return as_count(with_policy(descriptor_.get(), POLLIN, policy_, policy_.read_timeout, "read", [&] {
    return ::recv(descriptor_.get(), into.data(), into.size(), MSG_DONTWAIT);
  }));
}

base::Result<std::size_t, NetError> TcpStream::peek(std::span<std::uint8_t> into) {
  if (into.empty()) return 0;
  return as_count(with_policy(descriptor_.get(), POLLIN, policy_, policy_.read_timeout, "peek", [&] {
    return ::recv(descriptor_.get(), into.data(), into.size(), MSG_DONTWAIT | MSG_PEEK);
  }));
}

base::Result<std::size_t, NetError> TcpStream::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  return as_count(with_policy(descriptor_.get(), POLLOUT, policy_, policy_.write_timeout, "write", [&] {
    return ::send(descriptor_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }));
}

base::Result<void, NetError> TcpStream::set_nonblocking(bool non_blocking) {
  if (auto made = ensure_nonblocking(descriptor_.get(), "set non-blocking"); !made) return made;
  policy_.non_blocking = non_blocking;
  return {};
}

base::Result<void, NetError> TcpStream::set_no_delay(bool no_delay) {
  const int value = no_delay ? 1 : 0;
  if (::setsockopt(descriptor_.get(), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) < 0) {
    return std::unexpected(NetError::from_errno("set TCP_NODELAY", errno));
  }
  return {};
}

base::Result<void, NetError> TcpStream::shutdown_write() {
  if (::shutdown(descriptor_.get(), SHUT_WR) < 0) return std::unexpected(NetError::from_errno("shutdown", errno));
  return {};
}

namespace {

template <class Query>
base::Result<SocketAddress, NetError> query_address(int descriptor, Query query, const char* operation) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (query(descriptor, reinterpret_cast<sockaddr*>(&storage), &length) < 0) {
    return std::unexpected(NetError::from_errno(operation, errno));
  }
  return SocketAddress::from_native(&storage, length);
}

}  // namespace

base::Result<SocketAddress, NetError> TcpStream::peer_address() const {
  return query_address(descriptor_.get(), ::getpeername, "getpeername");
}
base::Result<SocketAddress, NetError> TcpStream::local_address() const {
  return query_address(descriptor_.get(), ::getsockname, "getsockname");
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
  const int family = address.is_ipv6() ? AF_INET6 : AF_INET;
  Descriptor descriptor(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!descriptor.valid()) return std::unexpected(NetError::from_errno("socket", errno));
  const int on = 1;
  if (::setsockopt(descriptor.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
    return std::unexpected(NetError::from_errno("set SO_REUSEADDR", errno));
  }
  if (::bind(descriptor.get(), static_cast<const sockaddr*>(address.native()),
             static_cast<socklen_t>(address.native_length())) < 0) {
    return std::unexpected(NetError::from_errno("bind " + address.to_string(), errno));
  }
  if (::listen(descriptor.get(), backlog) < 0) return std::unexpected(NetError::from_errno("listen", errno));
  return TcpListener(std::move(descriptor));
}

base::Result<TcpListener, NetError> TcpListener::adopt(Descriptor descriptor) {
  if (auto made = ensure_nonblocking(descriptor.get(), "adopt"); !made) return std::unexpected(made.error());
  if (auto made = ensure_cloexec(descriptor.get(), "adopt"); !made) return std::unexpected(made.error());
  return TcpListener(std::move(descriptor));
}

base::Result<AcceptedConnection, NetError> TcpListener::accept() {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto accepted = with_policy(descriptor_.get(), POLLIN, policy_, policy_.read_timeout, "accept", [&] {
    length = sizeof storage;
    return ::accept4(descriptor_.get(), reinterpret_cast<sockaddr*>(&storage), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  });
  if (!accepted) return std::unexpected(accepted.error());
  Descriptor descriptor(*accepted);
  auto peer = SocketAddress::from_native(&storage, length);
  if (!peer) return std::unexpected(peer.error());
  return AcceptedConnection{TcpStream(std::move(descriptor)), *peer};
}

base::Result<void, NetError> TcpListener::set_nonblocking(bool non_blocking) {
  if (auto made = ensure_nonblocking(descriptor_.get(), "set non-blocking"); !made) return made;
  policy_.non_blocking = non_blocking;
  return {};
}

base::Result<SocketAddress, NetError> TcpListener::local_address() const {
  return query_address(descriptor_.get(), ::getsockname, "getsockname");
}

}  // namespace brindlex::net
