#pragma once
// The owner file record: where the running daemon listens and who it is. The daemon writes it;
// the plugin's daemon discovery and a refused second daemon read it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/json/error.hpp"

namespace brindlex::daemon {

inline constexpr std::string_view kOwnerContract = "brindlex.daemon.owner";
inline constexpr std::uint16_t kOwnerVersion = 1;
inline constexpr std::size_t kOwnerMetadataMaxBytes = 16384;
inline constexpr std::string_view kLockFileName = "brindlex-daemon.lock";
inline constexpr std::string_view kOwnerFileName = "brindlex-daemon-owner.json";

// Published as they are; the daemon attaches no behaviour of its own to them.
inline constexpr std::array<std::string_view, 10> kDaemonCapabilities = {
    "correlated_preset_jobs_v1", "live_topology_v1", "midi_patterns_v1", "midi_multibar_v1", "midi_fine_v2",
    "musical_feedback_v1",       "daw_transport_v1", "midi_window_v1",   "midi_clock_v1",    "preset_index_v2",
};

struct OwnerMetadata {
  std::string contract;
  std::uint16_t version = 0;
  std::string instance_id;
  std::uint32_t pid = 0;
  std::string ownership_scope;
  std::string profile;
  std::string bind_address;
  std::uint16_t port = 0;
  std::string endpoint;
  std::string config_source;
  std::uint64_t started_unix_ms = 0;
  std::vector<std::string> capabilities;

  friend bool operator==(const OwnerMetadata&, const OwnerMetadata&) = default;
};

// Pretty-printed JSON (two-space indent) followed by one line feed.
std::string serialize_owner_metadata(const OwnerMetadata& metadata);
// The record from an object with all twelve keys (unknown keys ignored; a missing or repeated key
// or a wrong type fails) or from an array of the twelve values in field order. The error is the
// decoder's text with its line and column.
base::Result<OwnerMetadata, json::DecodeError> parse_owner_metadata(std::string_view bytes);

// The capability document of --capabilities, compact, without a line feed.
std::string capability_document();

}  // namespace brindlex::daemon
