// Arbitrary bytes as the audition and preset messages: decoding and the checks never crash, and a
// decoded message written again reads back as the same message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brindlex/plugin_bridge/audition.hpp"
#include "brindlex/plugin_bridge/presets.hpp"

namespace {

namespace json = brindlex::json;

template <class T, class Check>
void exercise(std::string_view text, Check check) {
  auto decoded = json::from_json<T>(text);
  if (!decoded) return;
  check(*decoded);
  auto again = json::from_json<T>(json::to_json(*decoded));
  if (!again || !(*again == *decoded)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindlex::plugin_bridge;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  exercise<AuditionRequest>(text, [](const AuditionRequest& request) { (void)audition_request_validate(request); });
  exercise<AuditionResponse>(text, [](const AuditionResponse& response) { (void)audition_response_validate(response); });
  exercise<PresetRequest>(text, [](const PresetRequest& request) { (void)preset_request_validate(request); });
  exercise<PresetResponse>(text, [](const PresetResponse& response) { (void)preset_response_validate_bounds(response); });
  exercise<MidiPattern>(text, [](const MidiPattern& pattern) { (void)midi_pattern_validate(pattern); });
  (void)invitation_link_is_valid(text);
  return 0;
}
