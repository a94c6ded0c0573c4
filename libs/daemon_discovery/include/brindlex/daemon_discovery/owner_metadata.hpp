#pragma once
// The plugin's own reading of the daemon's owner file: only the three members that finding the
// daemon needs. Every other member is read past, so that the file of a newer daemon, which may add
// or change members, still reads. The plugin never writes this file.

#include <cstdint>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/json/codec.hpp"

namespace brindlex::daemon_discovery {

struct OwnerMetadata {
  std::string contract;
  std::uint16_t version = 0;
  std::string endpoint;
  friend bool operator==(const OwnerMetadata&, const OwnerMetadata&) = default;
};

inline auto json_description(json::TypeTag<OwnerMetadata>) {
  return json::record<OwnerMetadata>("OwnerMetadata", json::UnknownKeys::skip,
                                     json::field("contract", &OwnerMetadata::contract),
                                     json::field("version", &OwnerMetadata::version),
                                     json::field("endpoint", &OwnerMetadata::endpoint));
}

// One JSON value (an object, or the array of the three values in order) with only whitespace
// around it. The values are not checked here: discovery does that.
[[nodiscard]] base::Result<OwnerMetadata, json::DecodeError> owner_metadata_from_json(std::string_view bytes);

}  // namespace brindlex::daemon_discovery
