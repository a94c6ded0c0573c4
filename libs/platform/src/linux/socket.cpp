/*
 * Wraps TCP sockets and IP addresses so that failures come back as values and transfers never
 * wait. An IpEndpoint stores the kernel's own address record, and EndpointAccess converts between
 * the two for the calls here. connect_tcp, listen_tcp and accept_tcp hand out non-blocking,
 * close-on-exec descriptors for the receive and send functions; prepare_socket gives a descriptor
 * from elsewhere the same flags. Errors of socket calls pass through system_error, which tells
 * "try again later" from a real failure.
 */
#include "brindlex/platform/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace brindlex::platform {

// The one place that reads and writes an endpoint's native record.
struct EndpointAccess {
  // The length is checked against the family before anything is copied, and only that family's
  // record size is kept. An AF_INET record given with 28 bytes yields a length_ of 16, while an
  // AF_INET6 record given with 16 is refused. Fewer than two bytes leave the family at AF_UNSPEC,
  // which is refused too.
  static std::optional<IpEndpoint> from_native(const void* native, std::size_t length) {
    IpEndpoint endpoint;
    sa_family_t family = AF_UNSPEC;
    if (length >= sizeof family) std::memcpy(&family, native, sizeof family);
    if ((family == AF_INET && length >= sizeof(sockaddr_in)) || (family == AF_INET6 && length >= sizeof(sockaddr_in6))) {
      endpoint.length_ = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      std::memcpy(endpoint.storage_.data(), native, endpoint.length_);
      return endpoint;
    }
    return std::nullopt;
  }
  static const sockaddr* native(const IpEndpoint& endpoint) {
    return reinterpret_cast<const sockaddr*>(endpoint.storage_.data());
  }
  static socklen_t length(const IpEndpoint& endpoint) { return static_cast<socklen_t>(endpoint.length_); }
  // The v4 and v6 casts check nothing, so callers choose between them by is_ipv6().
  static sockaddr_in* v4(IpEndpoint& endpoint) { return reinterpret_cast<sockaddr_in*>(endpoint.storage_.data()); }
  static sockaddr_in6* v6(IpEndpoint& endpoint) { return reinterpret_cast<sockaddr_in6*>(endpoint.storage_.data()); }
  static const sockaddr_in* v4(const IpEndpoint& endpoint) {
    return reinterpret_cast<const sockaddr_in*>(endpoint.storage_.data());
  }
  static const sockaddr_in6* v6(const IpEndpoint& endpoint) {
    return reinterpret_cast<const sockaddr_in6*>(endpoint.storage_.data());
  }
};

namespace {

// The code is a parameter because it does not always come from errno: connect_tcp also passes one
// from SO_ERROR or from wait_ready.
SocketError system_error(std::string operation, int code) {
  if (code == EAGAIN || code == EWOULDBLOCK) return {SocketError::Kind::would_block, std::move(operation), code};
  return {SocketError::Kind::system, std::move(operation), code};
}

// Runs a system call that returns -1 with errno on failure, retrying interrupted calls.
template <class Call>
auto retrying(Call call) {
  for (;;) {
    // errno means something only after a failed call, so the result is tested first.
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

base::Result<void, SocketError> set_option(const Descriptor& socket, int level, int name, const void* value,
                                           socklen_t length, const char* operation) {
  if (::setsockopt(socket.get(), level, name, value, length) < 0) {
    return std::unexpected(system_error(operation, errno));
  }
  return {};
}

// The length goes in as the room available and comes back as the size of the address, which
// from_native then checks. A socket of another family, such as a Unix socket, ends in
// unsupported_address.
template <class Query>
base::Result<IpEndpoint, SocketError> query_endpoint(const Descriptor& socket, Query query, const char* operation) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (query(socket.get(), reinterpret_cast<sockaddr*>(&storage), &length) < 0) {
    return std::unexpected(system_error(operation, errno));
  }
  auto endpoint = EndpointAccess::from_native(&storage, length);
  if (!endpoint) return std::unexpected(SocketError{SocketError::Kind::unsupported_address, "socket address family", 0});
  return *endpoint;
}

// Setting both flags at creation leaves no gap in which another thread's fork and exec could carry
// the descriptor into a child.
Descriptor open_stream_socket(const IpEndpoint& endpoint) {
  return Descriptor(::socket(endpoint.is_ipv6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

}  // namespace

bool is_ip_literal(std::string_view text) { return IpEndpoint::from_numeric_host(text, 0).has_value(); }

std::optional<IpEndpoint> IpEndpoint::from_numeric_host(std::string_view host, std::uint16_t port) {
  // inet_pton reads a C string: a NUL inside would hide whatever follows it.
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  // A string_view need not end in a NUL, which inet_pton relies on.
  const std::string text(host);
  IpEndpoint endpoint;
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  // inet_pton returns 1 only for a well-formed address of the family asked for, so IPv4 is tried
  // first and then IPv6. No name is looked up: "localhost" fails both, and so does the bracketed
  // "[::1]".
  if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    // The record keeps the port in network byte order: 8080 is 0x1F90 and is stored as the bytes
    // 1F 90.
    v4.sin_port = htons(port);
    std::memcpy(endpoint.storage_.data(), &v4, sizeof v4);
    endpoint.length_ = sizeof v4;
    return endpoint;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(endpoint.storage_.data(), &v6, sizeof v6);
    endpoint.length_ = sizeof v6;
    return endpoint;
  }
  return std::nullopt;
}

bool IpEndpoint::is_ipv6() const { return EndpointAccess::native(*this)->sa_family == AF_INET6; }

std::uint16_t IpEndpoint::port() const {
  if (is_ipv6()) return ntohs(EndpointAccess::v6(*this)->sin6_port);
  return ntohs(EndpointAccess::v4(*this)->sin_port);
}

// Copies the whole record and changes the port alone, so an IPv6 scope id survives; going through
// host_text() would lose it.
IpEndpoint IpEndpoint::with_port(std::uint16_t port) const {
  IpEndpoint copy = *this;
  if (is_ipv6()) {
    EndpointAccess::v6(copy)->sin6_port = htons(port);
  } else {
    EndpointAccess::v4(copy)->sin_port = htons(port);
  }
  return copy;
}

bool IpEndpoint::is_loopback() const {
  // For IPv6 only ::1 counts; an IPv4 address in mapped form does not.
  if (is_ipv6()) return IN6_IS_ADDR_LOOPBACK(&EndpointAccess::v6(*this)->sin6_addr);
  return (ntohl(EndpointAccess::v4(*this)->sin_addr.s_addr) >> 24) == 127;
}

std::string IpEndpoint::host_text() const {
  // INET6_ADDRSTRLEN has room for the longest text of either family with its NUL. The zero fill
  // makes the result empty if the conversion fails.
  char buffer[INET6_ADDRSTRLEN] = {};
  if (is_ipv6()) {
    ::inet_ntop(AF_INET6, &EndpointAccess::v6(*this)->sin6_addr, buffer, sizeof buffer);
  } else {
    ::inet_ntop(AF_INET, &EndpointAccess::v4(*this)->sin_addr, buffer, sizeof buffer);
  }
  return buffer;
}

std::string IpEndpoint::to_string() const {
  const std::string port_text = std::to_string(port());
  return is_ipv6() ? "[" + host_text() + "]:" + port_text : host_text() + ":" + port_text;
}

std::string SocketError::text() const {
  switch (kind) {
    case Kind::system: return operation + ": " + std::strerror(code);
    case Kind::would_block: return operation + " would block";
    case Kind::timed_out: return operation + " timed out";
    case Kind::woken: return operation + " stopped";
    case Kind::unsupported_address: return operation + ": unsupported address family";
  }
  return operation + " failed";
}

std::string ResolveError::text() const { return "resolve \"" + host + "\": " + detail; }

base::Result<std::vector<IpEndpoint>, ResolveError> resolve_host(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // This blocks until the lookup ends. No service is given, so the port is filled in below.
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) return std::unexpected(ResolveError{host, ::gai_strerror(status)});
  std::vector<IpEndpoint> endpoints;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // Keeps the resolver's order and skips what is neither IPv4 nor IPv6, so callers should allow
    // for an empty list.
    if (auto endpoint = EndpointAccess::from_native(entry->ai_addr, entry->ai_addrlen)) {
      endpoints.push_back(endpoint->with_port(port));
    }
  }
  ::freeaddrinfo(found);
  return endpoints;
}

// Starts the connection without blocking, then waits until it is settled, the timeout passes or
// the wake event fires. It tries this one endpoint; going through the list from resolve_host is up
// to the caller.
base::Result<Descriptor, SocketError> connect_tcp(const IpEndpoint& endpoint, Timeout timeout, const WakeEvent* wake) {
  Descriptor socket = open_stream_socket(endpoint);
  if (!socket.valid()) return std::unexpected(system_error("socket", errno));
  const int status = retrying(
      [&] { return ::connect(socket.get(), EndpointAccess::native(endpoint), EndpointAccess::length(endpoint)); });
  if (status == 0) return socket;
  // EINPROGRESS is the usual answer of a non-blocking socket: the handshake goes on in the
  // background.
  if (errno != EINPROGRESS) return std::unexpected(system_error("connect", errno));
  auto outcome = wait_ready(socket, Interest::writable, timeout, wake);
  if (!outcome) return std::unexpected(system_error("connect", outcome.error().code));
  if (*outcome == WaitOutcome::timed_out) return std::unexpected(SocketError{SocketError::Kind::timed_out, "connect", 0});
  if (*outcome == WaitOutcome::woken) return std::unexpected(SocketError{SocketError::Kind::woken, "connect", 0});
  // Writable only means that the attempt is over, not that it worked. SO_ERROR holds the outcome:
  // 0 when connected, or a code such as ECONNREFUSED.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) < 0) {
    return std::unexpected(system_error("connect", errno));
  }
  if (error != 0) return std::unexpected(system_error("connect", error));
  return socket;
}

// With port 0 the kernel picks a free port, which local_endpoint can then report.
base::Result<Descriptor, SocketError> listen_tcp(const IpEndpoint& endpoint, int backlog) {
  Descriptor socket = open_stream_socket(endpoint);
  if (!socket.valid()) return std::unexpected(system_error("socket", errno));
  const int on = 1;
  // This has to come before bind. Without it, connections of an earlier run still in TIME_WAIT can
  // make bind fail with EADDRINUSE.
  if (auto set = set_option(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on, "set SO_REUSEADDR"); !set) {
    return std::unexpected(set.error());
  }
  if (::bind(socket.get(), EndpointAccess::native(endpoint), EndpointAccess::length(endpoint)) < 0) {
    return std::unexpected(system_error("bind " + endpoint.to_string(), errno));
  }
  if (::listen(socket.get(), backlog) < 0) return std::unexpected(system_error("listen", errno));
  return socket;
}

// With no connection waiting, a listener from listen_tcp gives would_block here.
base::Result<AcceptedSocket, SocketError> accept_tcp(const Descriptor& listener) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const int accepted = retrying([&] {
    // accept4 overwrites the length, so each retry has to state the room again.
    length = sizeof storage;
    // On Linux an accepted socket does not inherit these flags from its listener, so they are
    // asked for again.
    return ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&storage), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  });
  if (accepted < 0) return std::unexpected(system_error("accept", errno));
  Descriptor socket(accepted);
  auto peer = EndpointAccess::from_native(&storage, length);
  if (!peer) return std::unexpected(SocketError{SocketError::Kind::unsupported_address, "socket address family", 0});
  return AcceptedSocket{std::move(socket), *peer};
}

base::Result<void, SocketError> prepare_socket(const Descriptor& socket, const char* operation) {
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0) return std::unexpected(system_error(operation, errno));
  // F_SETFL replaces the whole set of flags, so the new one is added to those just read.
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(system_error(operation, errno));
  }
  const int descriptor_flags = ::fcntl(socket.get(), F_GETFD);
  if (descriptor_flags < 0 || ::fcntl(socket.get(), F_SETFD, descriptor_flags | FD_CLOEXEC) < 0) {
    return std::unexpected(system_error(operation, errno));
  }
  return {};
}

// A count of 0 means that the peer has finished sending, or that the span is empty; having no data
// yet is would_block instead. Peeked bytes stay queued, and the next call returns them again.
base::Result<std::size_t, SocketError> receive(const Descriptor& socket, std::span<std::uint8_t> into,
                                               ReceiveMode mode) {
  // MSG_DONTWAIT keeps this one call from blocking even if the socket lacks O_NONBLOCK.
  const int flags = MSG_DONTWAIT | (mode == ReceiveMode::peek ? MSG_PEEK : 0);
  const auto count = retrying([&] { return ::recv(socket.get(), into.data(), into.size(), flags); });
  if (count < 0) return std::unexpected(system_error(mode == ReceiveMode::peek ? "peek" : "read", errno));
  return static_cast<std::size_t>(count);
}

// Fills first completely before touching second, in a single call. With room for 100 and 50 bytes
// and 120 waiting, first gets 100 and second 20.
base::Result<std::size_t, SocketError> receive_two(const Descriptor& socket, std::span<std::uint8_t> first,
                                                   std::span<std::uint8_t> second) {
  iovec parts[2] = {{first.data(), first.size()}, {second.data(), second.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  const auto count = retrying([&] { return ::recvmsg(socket.get(), &message, MSG_DONTWAIT); });
  if (count < 0) return std::unexpected(system_error("read", errno));
  return static_cast<std::size_t>(count);
}

// The kernel may take fewer bytes than offered, so the caller goes on from the returned count.
// MSG_NOSIGNAL makes a broken connection an EPIPE error instead of a SIGPIPE.
base::Result<std::size_t, SocketError> send(const Descriptor& socket, std::span<const std::uint8_t> bytes) {
  const auto count =
      retrying([&] { return ::send(socket.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL); });
  if (count < 0) return std::unexpected(system_error("write", errno));
  return static_cast<std::size_t>(count);
}

// The count runs across both parts: with 10 and 20 bytes offered, a result of 15 means all of
// first and 5 bytes of second.
base::Result<std::size_t, SocketError> send_two(const Descriptor& socket, std::span<const std::uint8_t> first,
                                                std::span<const std::uint8_t> second) {
  // iovec has no const form, and sendmsg only reads through these pointers.
  iovec parts[2] = {{const_cast<std::uint8_t*>(first.data()), first.size()},
                    {const_cast<std::uint8_t*>(second.data()), second.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  const auto count = retrying([&] { return ::sendmsg(socket.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL); });
  if (count < 0) return std::unexpected(system_error("write", errno));
  return static_cast<std::size_t>(count);
}

// The peer sees the end of the stream after the data already queued, while this side can still
// read.
base::Result<void, SocketError> shutdown_write(const Descriptor& socket) {
  if (::shutdown(socket.get(), SHUT_WR) < 0) return std::unexpected(system_error("shutdown", errno));
  return {};
}

base::Result<void, SocketError> set_no_delay(const Descriptor& socket, bool no_delay) {
  // A value of 1 turns off Nagle's algorithm, so small writes are not held back to be joined with
  // later ones.
  const int value = no_delay ? 1 : 0;
  return set_option(socket, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value, "set TCP_NODELAY");
}

base::Result<void, SocketError> set_reset_on_close(const Descriptor& socket) {
  // Lingering for zero seconds makes close drop unsent data and send a reset instead of the normal
  // ending.
  const linger abort_on_close{1, 0};
  return set_option(socket, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close, "set SO_LINGER");
}

base::Result<IpEndpoint, SocketError> local_endpoint(const Descriptor& socket) {
  return query_endpoint(socket, ::getsockname, "getsockname");
}

// Fails with ENOTCONN while the socket has no peer.
base::Result<IpEndpoint, SocketError> peer_endpoint(const Descriptor& socket) {
  return query_endpoint(socket, ::getpeername, "getpeername");
}

}  // namespace brindlex::platform
