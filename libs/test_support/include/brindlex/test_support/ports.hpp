#pragma once
// A free loopback port for a program under test to bind. Plain sockets, so that the tests of every
// library can use it.
//
// The port is picked outside the system's range for outgoing connections (below it, or above it
// where the system leaves no room below; from it only where it leaves none): a port from that range,
// freed again for the program to bind, can be taken by any process's next outgoing connection in
// between (seen as "Address already in use" when the suite runs many tests at once). Each port
// handed out is also held under a lock file for the life of the test process, so that two tests
// running side by side never get the same one.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace brindlex::test_support {

namespace ports_detail {

inline bool can_bind_loopback(std::uint16_t port) {
  const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) {
    return false;
  }
  // As a listener binds it: a port whose last connection is still in TIME_WAIT counts as free.
  const int on = 1;
  (void)setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool bound = bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(descriptor);
  return bound;
}

struct PortRange {
  std::uint32_t low = 0;
  std::uint32_t high = 0;  // inclusive
};

// The system's range for outgoing connections (Linux's own default when it cannot be read).
inline PortRange outgoing_range() {
  std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
  PortRange range;
  if (file >> range.low >> range.high && range.low > 0 && range.low <= range.high && range.high <= 65535) {
    return range;
  }
  return PortRange{32768, 60999};
}

// Where test ports are picked: below the outgoing range, or above it when the system leaves too
// little room below. Empty (low > high) when it leaves too little room on either side.
inline PortRange test_range(PortRange outgoing = outgoing_range()) {
  constexpr std::uint32_t lowest = 10000;
  constexpr std::uint32_t room = 1000;
  if (outgoing.low >= lowest + room) {
    return PortRange{lowest, outgoing.low - 1};
  }
  if (outgoing.high + room <= 65535) {
    return PortRange{outgoing.high + 1, 65535};
  }
  return PortRange{1, 0};
}

// A port the system hands out, for a machine that leaves no room outside its outgoing range.
inline std::uint16_t system_port() {
  const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) {
    return 0;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(descriptor);
  return port;
}

// The descriptor holding the lock of `port`, or -1 when another test (of this process or another)
// holds it. One file for every port, a byte each: a lock on an open file, so that it is dropped
// when the descriptor is closed or the process ends, however it ends.
inline int claim(std::uint16_t port) {
  const char* temporary = std::getenv("TMPDIR");
  // A file of each user's own, which nobody else can hold open or lock.
  const std::string file = (std::filesystem::path(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") /
                            ("brindlex-test-ports-" + std::to_string(getuid())))
                               .string();
  const int descriptor = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    return -1;
  }
  struct flock byte{};
  byte.l_type = F_WRLCK;
  byte.l_whence = SEEK_SET;
  byte.l_start = port;
  byte.l_len = 1;
  if (fcntl(descriptor, F_OFD_SETLK, &byte) != 0) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

}  // namespace ports_detail

// 0 when no port is free.
inline std::uint16_t free_loopback_port() {
  const ports_detail::PortRange range = ports_detail::test_range();
  std::mt19937 generator(std::random_device{}());
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(
        range.low <= range.high ? std::uniform_int_distribution<std::uint32_t>(range.low, range.high)(generator)
                                : ports_detail::system_port());
    if (port == 0) {
      return 0;
    }
    const int lock = ports_detail::claim(port);
    if (lock < 0) {
      continue;
    }
    if (ports_detail::can_bind_loopback(port)) {
      return port;  // the lock stays held until the process ends
    }
    close(lock);
  }
  return 0;
}

}  // namespace brindlex::test_support
