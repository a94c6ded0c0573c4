#pragma once
// A free loopback port for a program under test to bind. Plain sockets, so that the tests of every
// library can use it.
//
// The port is picked below the system's range for outgoing connections: a port from that range,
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

// The lowest port of the system's range for outgoing connections (Linux's own default when it
// cannot be read).
inline std::uint32_t outgoing_range_start() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  std::uint32_t low = 0;
  if (range >> low && low > 0) {
    return low;
  }
  return 32768;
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
  constexpr std::uint32_t lowest = 10000;
  const std::uint32_t end = ports_detail::outgoing_range_start();
  if (end <= lowest + 1000) {
    return 0;
  }
  std::mt19937 generator(std::random_device{}());
  std::uniform_int_distribution<std::uint32_t> pick(lowest, end - 1);
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(generator));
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
