#pragma once
// Two ends of one TCP connection on loopback as bare descriptors (blocking, no-delay), for a
// baseline that drives a library straight over a socket, such as OpenSSL's own socket BIO beside
// our streams.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace brindlex::test_support {

class LoopbackSockets {
 public:
  // Both ends, or -1 for both when the system refused.
  static LoopbackSockets make() {
    LoopbackSockets pair;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return pair;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const auto* generic = reinterpret_cast<sockaddr*>(&address);
    if (::bind(listener, generic, sizeof address) == 0 && ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (client >= 0 && ::connect(client, generic, sizeof address) == 0) {
        const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (server >= 0) {
          const int on = 1;
          ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          pair.client_ = client;
          pair.server_ = server;
        } else {
          ::close(client);
        }
      } else if (client >= 0) {
        ::close(client);
      }
    }
    ::close(listener);
    return pair;
  }

  LoopbackSockets(LoopbackSockets&& other) noexcept
      : client_(std::exchange(other.client_, -1)), server_(std::exchange(other.server_, -1)) {}
  LoopbackSockets& operator=(LoopbackSockets&&) = delete;
  ~LoopbackSockets() {
    if (client_ >= 0) ::close(client_);
    if (server_ >= 0) ::close(server_);
  }

  [[nodiscard]] bool valid() const { return client_ >= 0; }
  [[nodiscard]] int client() const { return client_; }
  [[nodiscard]] int server() const { return server_; }
  // Hands both ends over to owners of their own.
  std::pair<int, int> release() { return {std::exchange(client_, -1), std::exchange(server_, -1)}; }

 private:
  LoopbackSockets() = default;
  int client_ = -1;
  int server_ = -1;
};

}  // namespace brindlex::test_support
