#pragma once
// The owner file record: where the running daemon listens and who it is, and the daemon's capability
// list. The daemon writes the record; the plugin's daemon link and a refused second daemon read it,
// so both sides take its one declaration from here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/json/error.hpp"
#include "brindlex/json/value.hpp"

namespace brindlex::plugin_bridge {

inline constexpr std::string_view kOwnerContract = "brindlex.daemon.owner";
inline constexpr std::uint16_t kOwnerVersion = 1;
inline constexpr std::size_t kOwnerMetadataMaxBytes = 16384;
inline constexpr std::string_view kOwnerFileName = "brindlex-daemon-owner.json";

// Published as they are; the daemon attaches no behaviour of its own to them.
inline constexpr std::array<std::string_view, 10> daemon_capabilities = {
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
  std::vector<std::string> capabilities;  // an older daemon's record may leave it out

  friend bool operator==(const OwnerMetadata&, const OwnerMetadata&) = default;
};

struct OwnerMetadataError {
  enum class Kind : std::uint8_t {
    too_large,  // "metadata exceeds the 16384-byte bound"
  };
  Kind kind = Kind::too_large;
  std::size_t size = 0;  // of the refused document
  [[nodiscard]] std::string text() const;
};

// Indented by two spaces a level, one line feed at the end; refused above 16384 bytes.
base::Result<std::string, OwnerMetadataError> owner_metadata_to_json(const OwnerMetadata& metadata);
// An object (unknown keys skipped, "capabilities" optional) or an array of the values in field order
// (eleven or twelve). The error names the fault and where reading stopped.
base::Result<OwnerMetadata, json::DecodeError> owner_metadata_from_json(std::string_view bytes);

// One JSON string per name, in the list's order.
json::Value capability_list_to_json(std::span<const std::string_view> capabilities);
// What --capabilities prints: {"capabilities":[...],"schema_version":1}, compact, no line feed.
std::string capability_document();

}  // namespace brindlex::plugin_bridge
