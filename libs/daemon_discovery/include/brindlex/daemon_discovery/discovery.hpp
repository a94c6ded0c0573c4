#pragma once
// Finding the daemon: the owner file it writes into the runtime directory names its loopback
// WebSocket endpoint. Discovery only reads; it keeps nothing between calls. Every connection of
// the plugin to the daemon (its link, a hosted bridge, a preset provider) finds it here.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"

namespace brindlex::daemon_discovery {

inline constexpr std::string_view kDaemonOwnerFileName = "brindlex-daemon-owner.json";
inline constexpr std::size_t kDaemonOwnerFileMaxBytes = 16384;

// The only addresses the plugin connects to.
struct LoopbackEndpoint {
  enum class Host : std::uint8_t { ipv4, ipv6 };  // 127.0.0.1 or ::1
  Host host = Host::ipv4;
  std::uint16_t port = 0;
  friend bool operator==(const LoopbackEndpoint&, const LoopbackEndpoint&) = default;
};

// Each failure of discovery is one text for the caller's failed attempt.
struct DiscoveryError {
  std::string message;
  [[nodiscard]] std::string text() const { return message; }
};

// An absolute ws:// URL with an explicit port whose host is byte for byte 127.0.0.1, localhost,
// ::1 or [::1]; its path and query are ignored. A text that is no URL fails with the URL reader's
// own words, every other refusal with `refusal`.
[[nodiscard]] base::Result<LoopbackEndpoint, DiscoveryError> loopback_endpoint_check(std::string_view endpoint,
                                                                                     std::string_view refusal);
// The same, refused with "hosted plugin connector requires an explicit-port loopback ws:// endpoint".
[[nodiscard]] base::Result<LoopbackEndpoint, DiscoveryError> daemon_endpoint_check(std::string_view endpoint);

// The owner file's endpoint text, from at most 16,384 bytes of the file; contract and version must
// be the owner record's.
[[nodiscard]] base::Result<std::string, DiscoveryError> daemon_owner_read_endpoint(
    const std::filesystem::path& owner_file);

// For callers that hold the runtime directory: it must be an existing absolute directory; the
// endpoint must pass daemon_endpoint_check.
[[nodiscard]] base::Result<std::string, DiscoveryError> daemon_owner_locate(
    const std::filesystem::path& runtime_directory);

// daemon_owner_locate for a connection that will carry the user's data: the runtime directory must
// be the user's own with no right for anybody else (0700), and the owner file the user's own that
// nobody else can write, so that another local user cannot plant a daemon of their own.
[[nodiscard]] base::Result<std::string, DiscoveryError> daemon_owner_locate_private(
    const std::filesystem::path& runtime_directory);

}  // namespace brindlex::daemon_discovery
