/*
 * Decodes the owner record from JSON bytes, leaving its values for callers to judge.
 */
#include "brindlex/daemon_discovery/owner_metadata.hpp"

namespace brindlex::daemon_discovery {

base::Result<OwnerMetadata, json::DecodeError> owner_metadata_from_json(std::string_view bytes) {
  return json::from_json<OwnerMetadata>(bytes);
}

}  // namespace brindlex::daemon_discovery
