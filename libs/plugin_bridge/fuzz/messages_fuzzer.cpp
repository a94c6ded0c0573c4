// Arbitrary bytes as every message of the preset and audition services and the owner record:
// decoding and the checks never crash, and normalisation is a fixed point: what a decoded message
// writes decodes again and writes the same bytes. (Comparing the values would be wrong: a 4/4 meter,
// say, is kept on reading and left out on writing.)

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brindlex/plugin_bridge/daemon_owner.hpp"
#include "brindlex/plugin_bridge/rpc_messages.hpp"

namespace {

namespace bridge = brindlex::plugin_bridge;

// `written` is the text of a decoded message (or an encoder refusal, which must then repeat).
template <class Decode, class Encode>
void check_fixed_point(const std::string& written, Decode decode, Encode encode) {
  auto again = decode(written);
  if (!again) std::abort();
  auto rewritten = encode(*again);
  if (!rewritten || *rewritten != written) std::abort();
}

template <class Decode, class Encode, class Check>
void exercise(std::string_view text, Decode decode, Encode encode, Check check) {
  auto decoded = decode(text);
  if (!decoded) return;
  check(*decoded);
  auto written = encode(*decoded);
  // Over the byte limit is a refusal of the writer, not a fault.
  if (!written) return;
  check_fixed_point(*written, decode, encode);
}

template <class Decode, class Encode>
void exercise(std::string_view text, Decode decode, Encode encode) {
  exercise(text, decode, encode, [](const auto&) {});
}

// Provider messages go through the generic value, which the relay reads them into.
void exercise_provider_message(std::string_view text) {
  auto value = bridge::provider_message_from_json(text);
  if (!value) return;
  if (bridge::is_preset_progress(*value)) {
    const auto decode = [](std::string_view message) -> brindlex::base::Result<bridge::PresetProgress, brindlex::json::DecodeError> {
      auto tree = bridge::provider_message_from_json(message);
      if (!tree) return std::unexpected(tree.error());
      return bridge::preset_progress_from_value(*tree);
    };
    auto progress = bridge::preset_progress_from_value(*value);
    if (!progress) return;
    (void)bridge::preset_progress_well_formed(*progress);
    auto written = bridge::preset_progress_to_json(*progress);
    if (written) check_fixed_point(*written, decode, bridge::preset_progress_to_json);
    return;
  }
  const auto decode = [](std::string_view message) -> brindlex::base::Result<bridge::PresetResponse, brindlex::json::DecodeError> {
    auto tree = bridge::provider_message_from_json(message);
    if (!tree) return std::unexpected(tree.error());
    return bridge::preset_response_from_value(*tree);
  };
  auto response = bridge::preset_response_from_value(*value);
  if (!response) return;
  (void)bridge::preset_response_validate_bounds(*response);
  auto written = bridge::preset_response_to_json(*response);
  if (written) check_fixed_point(*written, decode, bridge::preset_response_to_json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  exercise(text, bridge::audition_request_from_json, bridge::audition_request_to_json,
           [](const bridge::AuditionRequest& request) { (void)bridge::audition_request_validate(request); });
  exercise(text, bridge::audition_response_from_json, bridge::audition_response_to_json,
           [](const bridge::AuditionResponse& response) { (void)bridge::audition_response_validate(response); });
  exercise(text, bridge::preset_request_from_json, bridge::preset_request_to_json,
           [](const bridge::PresetRequest& request) { (void)bridge::preset_request_validate(request); });
  exercise_provider_message(text);
  exercise(text, bridge::provider_hello_from_json, [](const bridge::PresetProviderHello& hello) {
    return brindlex::base::Result<std::string, int>(brindlex::json::to_json(hello));
  });
  exercise(text, bridge::midi_pattern_from_json,
           [](const bridge::MidiPattern& pattern) {
             return brindlex::base::Result<std::string, int>(bridge::midi_pattern_to_json(pattern));
           },
           [](const bridge::MidiPattern& pattern) { (void)bridge::midi_pattern_validate(pattern); });
  exercise(text, bridge::owner_metadata_from_json, bridge::owner_metadata_to_json);
  (void)bridge::invitation_link_is_valid(text);
  return 0;
}
