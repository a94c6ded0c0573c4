#pragma once
// The pages of presets the provider answers with, sixteen at a time: the native catalogue narrowed
// by a search, and the project favourites of the catalogue or of the managed library. A page is a
// whole PresetResponse whose JSON fits the 8,192 bytes of a provider message: entries are taken
// while the encoded page fits, and `offset` and `total` let the client go on from there.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_bridge/presets.hpp"
#include "brindlex/plugin_host/presets/favorites.hpp"
#include "brindlex/plugin_host/presets/managed_preset_library.hpp"
#include "brindlex/plugin_host/presets/native_catalog_state.hpp"

namespace brindlex::plugin_host::presets {

inline constexpr std::size_t kPresetPageEntries = 16;

// Skips `start` presets, then appends at most `count` entries: id, name and a copy of the metadata,
// never a favourite. The target is not carried.
void preset_entry_from_native(std::span<const NativePreset* const> presets, std::size_t start, std::size_t count,
                              std::vector<plugin_bridge::PresetEntry>& destination);

// The visible catalogue presets matching the query (every word, full lower case), 16 from
// `offset` (lowered to the total), the catalogue's status, and `last_applied` kept only when a
// catalogue preset has its id.
[[nodiscard]] plugin_bridge::PresetResponse preset_provider_answer_native_list(
    std::uint32_t request_id, const NativeCatalogState& catalogue, std::uint64_t offset, std::string_view query,
    std::optional<plugin_bridge::PresetEntry> last_applied);

// The favourites among the catalogue's presets (native) or the managed library's (whose names must
// hold the lower-cased query as one run); fails only when the library cannot be listed.
[[nodiscard]] base::Result<plugin_bridge::PresetResponse, ManagedLibraryError> preset_provider_answer_favorites(
    std::uint32_t request_id, const NativeCatalogState& catalogue, const ManagedPresetLibrary& library,
    const ProjectPresetFavorites& favorites, bool native, std::uint64_t offset, std::string_view query,
    std::optional<plugin_bridge::PresetEntry> last_applied);

// Drops entries from the end of `items` until the page encodes within 8,192 bytes (or none is left);
// `total`, `offset` and `last_applied` stay as they are.
void preset_page_fit(plugin_bridge::PresetResponse& page);

// The same preset location: kind, load key, then the location, byte for byte or as Windows paths
// compared component by component (drive letters without case; '\' and '/' both separate; repeated
// and trailing separators and "." left out). A "\\?\" location is compared by the verbatim rules
// and never equals a location without that prefix.
[[nodiscard]] bool native_preset_locations_equal(const NativePresetLocation& left, const NativePresetLocation& right);

}  // namespace brindlex::plugin_host::presets
