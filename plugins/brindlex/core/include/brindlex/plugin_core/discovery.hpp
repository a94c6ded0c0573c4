#pragma once
// Finding the daemon: the owner file it writes into the runtime directory names its loopback
// WebSocket endpoint. Discovery only reads; it keeps nothing between calls.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_core/runtime_dir.hpp"

namespace brindlex::plugin_core {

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
// own words, every other refusal with the checker's one text.
base::Result<LoopbackEndpoint, DiscoveryError> daemon_endpoint_check(std::string_view endpoint);
base::Result<LoopbackEndpoint, DiscoveryError> daemon_link_endpoint_check(std::string_view endpoint);

// The owner file's endpoint text, from at most 16,384 bytes of the file; contract and version must
// be the owner record's.
base::Result<std::string, DiscoveryError> daemon_owner_read_endpoint(const std::filesystem::path& owner_file);

// For callers that hold the runtime directory: it must be an existing absolute directory.
base::Result<std::string, DiscoveryError> daemon_owner_locate(const std::filesystem::path& runtime_directory);

struct DiscoveredDaemon {
  std::filesystem::path runtime_directory;
  std::string endpoint_text;
  LoopbackEndpoint endpoint;
};

// The daemon link's search: the plugin runtime directory, which must be private to this user (a
// folder others can write could hold a planted owner file), its owner file and the endpoint there.
base::Result<DiscoveredDaemon, DiscoveryError> daemon_link_discover(
    const platform::EnvironmentLookup& lookup = platform::read_process_environment,
    const CurrentDirectory& current_directory = process_current_directory);

}  // namespace brindlex::plugin_core
