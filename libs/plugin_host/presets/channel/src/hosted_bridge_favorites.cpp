// The project's preset favourites of a hosted bridge context, kept in its preset channel's store
// (the one the instance's preset service shares) and saved with the project by the VST3 adapter.
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/c_abi/entry.hpp"
#include "brindlex/c_abi/owned_bytes.hpp"
#include "brindlex/plugin_host/presets/hosted_bridge_presets.h"
#include "hosted_preset_channel_state.hpp"

namespace hb = brindlex::plugin_host::hosted_bridge;
namespace presets = brindlex::plugin_host::presets;

extern "C" {

brindlex_owned_bytes* brindlex_hosted_bridge_save_favorites(const BrindlexHostedBridge* bridge) noexcept {
  return brindlex::c_abi::guarded_entry<brindlex_owned_bytes*>(nullptr, [&]() -> brindlex_owned_bytes* {
    hb::hosted_bridge_check_thread(bridge, "brindlex_hosted_bridge_save_favorites");
    const presets::HostedPresetChannel* channel = presets::channel_of(bridge);
    if (channel == nullptr) return nullptr;
    const std::string written = channel->favorites->preset_favorites_to_json();
    return new brindlex_owned_bytes{std::vector<std::uint8_t>(written.begin(), written.end())};
  });
}

int brindlex_hosted_bridge_restore_favorites(BrindlexHostedBridge* bridge, const uint8_t* bytes, size_t length) noexcept {
  return brindlex::c_abi::guarded_entry<int>(BRINDLEX_STATUS_FAILED, [&]() -> int {
    if (bridge == nullptr || (bytes == nullptr && length != 0)) return BRINDLEX_STATUS_INVALID_ARGUMENT;
    hb::hosted_bridge_check_thread(bridge, "brindlex_hosted_bridge_restore_favorites");
    presets::HostedPresetChannel* channel = presets::channel_of(bridge);
    if (channel == nullptr) return BRINDLEX_STATUS_WRONG_STATE;
    // A project without favourites has none; a document the store refuses is kept as it came and
    // saved back unchanged until a favourite changes.
    const std::string_view document =
        length == 0 ? std::string_view(R"({"native":[],"managed":[]})")
                    : std::string_view(reinterpret_cast<const char*>(bytes), length);
    return channel->favorites->preset_favorites_from_json(document) ? BRINDLEX_STATUS_OK
                                                                    : BRINDLEX_STATUS_INVALID_ARGUMENT;
  });
}

int brindlex_hosted_bridge_take_dirty(BrindlexHostedBridge* bridge) noexcept {
  return brindlex::c_abi::guarded_entry<int>(0, [&]() -> int {
    hb::hosted_bridge_check_thread(bridge, "brindlex_hosted_bridge_take_dirty");
    presets::HostedPresetChannel* channel = presets::channel_of(bridge);
    return channel != nullptr && channel->favorites->take_changed() ? 1 : 0;
  });
}

}  // extern "C"
