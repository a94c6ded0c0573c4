/*
 * Finds which user and process hold the other end of a loopback TCP connection, by reading the
 * kernel's tables under /proc. The two endpoints are turned into the table's own spelling, the row
 * of the peer's socket gives the user and the socket's inode, and the inode is then looked for
 * among the open descriptors of the running processes. Failure to find the row gives no answer,
 * while failure to find the process still gives the user.
 */
#include "brindlex/platform/peer_process.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "brindlex/base/byte_order.hpp"

namespace brindlex::platform {
namespace {

// The kernel's TCP table writes an address as 32-bit words in host order (little-endian on the
// x86 and Arm machines we build for), each as %08X, then ":"
// and the port as %04X.
std::optional<std::string> table_text(const IpEndpoint& endpoint) {
  const std::string host = endpoint.host_text();
  std::array<std::uint8_t, 16> bytes{};
  const int family = endpoint.is_ipv6() ? AF_INET6 : AF_INET;
  if (::inet_pton(family, host.c_str(), bytes.data()) != 1) return std::nullopt;
  const std::size_t words = endpoint.is_ipv6() ? 4 : 1;
  std::string text;
  char piece[16];
  for (std::size_t word = 0; word < words; ++word) {
    const auto value = base::read_le<std::uint32_t>(bytes, 4 * word);
    std::snprintf(piece, sizeof piece, "%08X", value);
    text += piece;
  }
  std::snprintf(piece, sizeof piece, ":%04X", endpoint.port());
  return text + piece;
}

std::optional<std::uint32_t> process_holding(const std::string& socket_link) {
  std::error_code error;
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = process.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_error;
    // A process whose descriptors may not be listed sets fd_error and gives an empty loop, so the
    // search goes on with the next one.
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fd_error)) {
      std::error_code link_error;
      if (std::filesystem::read_symlink(fd.path(), link_error).string() == socket_link) {
        return static_cast<std::uint32_t>(std::stoul(name));
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<PeerProcess> loopback_peer_process(const IpEndpoint& local, const IpEndpoint& peer) {
  if (!local.is_loopback() || !peer.is_loopback()) return std::nullopt;
  // The two are swapped, since the row wanted is the peer's own socket, whose local address is our
  // remote one.
  const auto wanted_local = table_text(peer);
  const auto wanted_remote = table_text(local);
  if (!wanted_local || !wanted_remote) return std::nullopt;
  std::ifstream table(peer.is_ipv6() ? "/proc/net/tcp6" : "/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (local_address != *wanted_local || remote_address != *wanted_remote) continue;
    PeerProcess found;
    found.user_id = static_cast<std::uint32_t>(std::stoul(uid));
    found.process_id = process_holding("socket:[" + inode + "]");
    return found;
  }
  return std::nullopt;
}

}  // namespace brindlex::platform
