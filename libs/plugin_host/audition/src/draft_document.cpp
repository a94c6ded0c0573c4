/*
 * Turns a draft header into JSON text and back; a failed decode comes back as an error value.
 */
#include "brindlex/plugin_host/audition/draft_document.hpp"

namespace brindlex::plugin_host::audition {

std::string draft_header_to_json(const DraftHeader& header) { return json::to_json(header); }

base::Result<DraftHeader, json::DecodeError> draft_header_from_json(std::string_view text) {
  return json::from_json<DraftHeader>(text);
}

}  // namespace brindlex::plugin_host::audition
