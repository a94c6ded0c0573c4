/*
 * Decodes owner metadata from JSON text, returning the decoder's error on failure.
 */
#include "brindlex/plugin_core/owner_metadata.hpp"

namespace brindlex::plugin_core {

base::Result<OwnerMetadata, json::DecodeError> owner_metadata_from_json(std::string_view bytes) {
  return json::from_json<OwnerMetadata>(bytes);
}

}  // namespace brindlex::plugin_core
