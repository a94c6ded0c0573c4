#pragma once
// Listing the presets of one hosted CLAP plugin: load its binary, open its preset-discovery
// factory, let each provider declare its file types, folders and soundpacks, walk the folders and
// keep what the providers report for the one plugin id asked for. The plugin is not trusted: every
// text it hands over is bounded, every list has a ceiling and the walk has a budget; what a bound or
// a fault of the plugin leaves out marks the catalogue partial instead of failing the run. Only a
// broken entry or factory, and a catalogue that fails its check, fail it.
//
// Everything runs on the calling thread, which is the only one that calls the plugin.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_host/presets/native_catalog.hpp"

namespace brindlex::plugin_host::clap_presets {

inline constexpr std::size_t kProviderLimit = 32;
inline constexpr std::size_t kDeclaredLocationLimit = 64;
inline constexpr std::size_t kDeclaredExtensionLimit = 64;
inline constexpr std::size_t kDeclaredExtensionBytes = 64;
inline constexpr std::size_t kDeclaredSoundpackLimit = 1024;
inline constexpr std::size_t kPresetTagLimit = 8;
// The size measure of a catalogue: each item's JSON-encoded texts and metadata plus 128 bytes.
inline constexpr std::size_t kCatalogMeasureLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kCatalogMeasureReserve = 8192;  // begin_preset refuses with less left

struct DiscoveryError {
  // "invalid discovery request", the bundle's and the loader's texts ("LoadLibraryExW failed: ...",
  // "GetProcAddress failed: ..."), "null CLAP entry", "missing entry init", "CLAP entry init
  // rejected", "missing entry factory", "missing provider count", "missing provider descriptor",
  // "missing provider creation", or the catalogue check's text.
  std::string message;
  [[nodiscard]] const std::string& text() const { return message; }
};

// Whether the plugin's library is unloaded when discovery returns (its entry's deinit has run either
// way), or kept loaded for a program that ends right after: a plugin may leave threads running its
// code, and unloading it under them would crash the program before it reports.
enum class LibraryLifetime : std::uint8_t { unload, keep_until_exit };

// `bundle` must be an absolute path and `native_id` 1 to 4,096 bytes. With a hosted module its
// binary is the library loaded, while the bundle's path is still the one given to the entry's
// init. The catalogue passed native_preset_catalog_check for `native_id` (one without a factory
// is returned as it stands: unsupported, whole, empty).
[[nodiscard]] base::Result<presets::NativePresetCatalog, DiscoveryError> discover_clap_presets(
    std::string_view bundle, std::string_view native_id, const std::optional<std::string>& hosted_module = std::nullopt,
    LibraryLifetime lifetime = LibraryLifetime::unload);

// The size measure of items already in a catalogue, the same one each new item is added to.
[[nodiscard]] std::size_t catalog_byte_total(std::span<const presets::NativePreset> items);
[[nodiscard]] std::size_t catalog_item_measure(std::string_view name, const presets::NativePresetLocation& target,
                                               const presets::PresetMetadata& metadata);

// What a catalogue takes printed as one line, an upper bound that its last item's comma and the
// flags at their longest make safe; an item stays out when its printed form would pass what the
// catalogue's reader accepts (kCatalogWorkerStdoutBytes), and the catalogue is then partial.
[[nodiscard]] std::size_t catalog_printed_bytes(const presets::NativePresetCatalog& catalog);
[[nodiscard]] std::size_t catalog_item_printed_bytes(const presets::NativePreset& item);

// The catalogue's order: by name in full lower case (bytes), ties by id; then of equal ids only the
// first stays.
void sort_and_deduplicate(std::vector<presets::NativePreset>& items);

}  // namespace brindlex::plugin_host::clap_presets
