/*
 * Decodes one page command from JSON text; text that does not decode gives the decoder's error.
 */
#include "brindlex/plugin_host/audition/command.hpp"

namespace brindlex::plugin_host::audition {

base::Result<AuditionCommand, json::DecodeError> audition_command_from_json(std::string_view text) {
  return json::from_json<AuditionCommand>(text);
}

}  // namespace brindlex::plugin_host::audition
