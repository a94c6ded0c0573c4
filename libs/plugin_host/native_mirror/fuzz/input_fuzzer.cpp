// Arbitrary bytes as the JSON text of one editor input event, as the C interfaces receive it: no
// input may crash the decoder or the validity check, and what decodes must read the same again from
// our own writing of it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brindlex/json/codec.hpp"
#include "brindlex/plugin_host/native_mirror/input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mirror = brindlex::plugin_host::native_mirror;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto event = mirror::input_from_json(text);
  if (!event) return 0;
  (void)mirror::native_input_event_is_valid(*event);
  const auto again = mirror::input_from_json(brindlex::json::to_json(*event));
  if (!again || *again != *event) std::abort();
  return 0;
}
