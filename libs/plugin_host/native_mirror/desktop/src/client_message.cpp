/*
 * Decodes a client's JSON text into a ClientMessage; whatever the codec reports on failure is
 * replaced by one plain ClientMessageRejected, and the mirror_ variant gives the same result.
 */
#include "brindlex/plugin_host/native_mirror/client_message.hpp"

#include "brindlex/json/codec.hpp"

namespace brindlex::plugin_host::native_mirror {

base::Result<ClientMessage, ClientMessageRejected> client_message_from_json(std::string_view text) {
  auto message = json::from_json<ClientMessage>(text);
  if (!message) return std::unexpected(ClientMessageRejected{});
  return std::move(*message);
}

base::Result<ClientMessage, ClientMessageRejected> mirror_client_message_from_json(std::string_view text) {
  return client_message_from_json(text);
}

}  // namespace brindlex::plugin_host::native_mirror
