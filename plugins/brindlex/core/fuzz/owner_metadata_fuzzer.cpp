// Arbitrary bytes as the daemon's owner file, which discovery reads from the runtime folder: no input
// may crash the plugin's reader, and an object that the daemon's own full reader accepts, the
// plugin's three-member reader accepts with the same three values. (The array forms differ by
// design: the daemon's has all its values, the plugin's only three.)

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brindlex/plugin_bridge/daemon_owner.hpp"
#include "brindlex/plugin_core/owner_metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto ours = brindlex::plugin_core::owner_metadata_from_json(bytes);
  if (!ours && ours.error().text().empty()) __builtin_trap();
  const auto full = brindlex::plugin_bridge::owner_metadata_from_json(bytes);
  const auto first = bytes.find_first_not_of(" \t\n\r");
  const bool object = first != std::string_view::npos && bytes[first] == '{';
  if (full && object && (!ours || ours->contract != full->contract || ours->version != full->version ||
               ours->endpoint != full->endpoint)) {
    __builtin_trap();
  }
  return 0;
}
