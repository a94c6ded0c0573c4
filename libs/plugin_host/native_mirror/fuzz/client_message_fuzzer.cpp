// Arbitrary bytes as one WebSocket text message of a mirror page: no input may crash the decoder or
// the validity check of an input event inside, and what decodes must read the same again from our
// own writing of it, with any nested index tag still accepted.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "brindlex/json/codec.hpp"
#include "brindlex/plugin_host/native_mirror/client_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mirror = brindlex::plugin_host::native_mirror;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto message = mirror::client_message_from_json(text);
  if (!message) return 0;
  if (const auto* input = std::get_if<mirror::InputMessage>(&*message)) {
    (void)mirror::native_input_event_is_valid(input->event);
  }
  const auto again = mirror::client_message_from_json(brindlex::json::to_json(*message));
  if (!again || *again != *message) std::abort();
  return 0;
}
