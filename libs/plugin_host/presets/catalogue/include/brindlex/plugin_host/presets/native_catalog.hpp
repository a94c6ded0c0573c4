#pragma once
// The native preset catalogue: the presets one hosted CLAP plugin reported for one plugin id, as
// the preset indexer prints it and the plugin reads it back. Decoding checks JSON types and widths
// only; native_preset_catalog_check is the separate step both sides run before using a catalogue.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/json/codec.hpp"
#include "brindlex/plugin_bridge/presets.hpp"
#include "brindlex/plugin_host/presets/native_preset_location.hpp"

namespace brindlex::plugin_host::presets {

using plugin_bridge::PresetMetadata;

inline constexpr std::size_t kNativeCatalogItemLimit = 16384;

struct NativePreset {
  std::string id;  // native_preset_id of the plugin id and the target
  std::string name;
  NativePresetLocation target;
  PresetMetadata metadata;
  friend bool operator==(const NativePreset&, const NativePreset&) = default;
};

struct NativePresetCatalog {
  std::string native_id;
  bool supported = false;
  bool partial = false;
  std::vector<NativePreset> items;
  friend bool operator==(const NativePresetCatalog&, const NativePresetCatalog&) = default;
};

inline auto json_description(json::TypeTag<NativePresetLocation>) {
  using json::field;
  return json::record<NativePresetLocation>("NativePresetLocation", json::UnknownKeys::refuse,
                                            field("kind", &NativePresetLocation::kind),
                                            field("location", &NativePresetLocation::location),
                                            field("load_key", &NativePresetLocation::load_key));
}
inline auto json_description(json::TypeTag<NativePreset>) {
  using json::field;
  return json::record<NativePreset>("NativePreset", json::UnknownKeys::refuse, field("id", &NativePreset::id),
                                    field("name", &NativePreset::name), field("target", &NativePreset::target),
                                    field("metadata", &NativePreset::metadata).defaulted());
}
inline auto json_description(json::TypeTag<NativePresetCatalog>) {
  using json::field;
  return json::record<NativePresetCatalog>(
      "NativePresetCatalog", json::UnknownKeys::refuse, field("native_id", &NativePresetCatalog::native_id),
      field("supported", &NativePresetCatalog::supported), field("partial", &NativePresetCatalog::partial),
      field("items", &NativePresetCatalog::items));
}

// The number (0 to 3) of a member name of a catalogue preset ("id", "name", "target", "metadata")
// or of the catalogue ("native_id", "supported", "partial", "items"), compared byte for byte;
// any other name is the decoder's unknown-field error, which fails the whole document.
[[nodiscard]] base::Result<std::size_t, json::DecodeError> native_preset_field_identify(std::string_view name);
[[nodiscard]] base::Result<std::size_t, json::DecodeError> native_preset_catalog_field_identify(std::string_view name);

// Compact, members in declared order, absent texts as null.
[[nodiscard]] std::string native_preset_catalog_to_json(const NativePresetCatalog& catalog);
[[nodiscard]] std::string native_preset_location_to_json(const NativePresetLocation& location);
// Exactly one JSON value with only white space around it.
[[nodiscard]] base::Result<NativePresetCatalog, json::DecodeError> native_preset_catalog_from_json(
    std::string_view text);

// SHA-256, in lower-case hexadecimal, of `[<plugin id as a JSON string>,<target as compact JSON>]`:
// the same file or load key of the same plugin keeps its id whatever its name or metadata.
[[nodiscard]] std::string native_preset_id(std::string_view native_id, const NativePresetLocation& target);

struct NativeCatalogError {
  enum class Kind : std::uint8_t {
    identity_or_bounds,  // "invalid native preset catalog identity or bounds"
    location,            // "invalid native preset location"
    entry,               // "invalid native preset entry"
  };
  Kind kind = Kind::entry;
  [[nodiscard]] std::string text() const;
  friend bool operator==(const NativeCatalogError&, const NativeCatalogError&) = default;
};

// The catalogue is for `requested_id` byte for byte, holds at most 16,384 items (any only when
// supported), and each item has a valid file or plugin target, the id derived from it, an id unlike
// every earlier item's, a display name (not blank, at most 96 bytes, no control character) and
// metadata within the preset bounds. The first failing item decides. A catalogue whose ids the
// caller has just derived with native_preset_id (a scan's own) passes CatalogIds::derived: its ids are
// not derived a second time (a SHA-256 an item), every other rule still holds.
enum class CatalogIds : std::uint8_t { received, derived };
[[nodiscard]] base::Result<void, NativeCatalogError> native_preset_catalog_check(
    const NativePresetCatalog& catalog, std::string_view requested_id, CatalogIds ids = CatalogIds::received);

}  // namespace brindlex::plugin_host::presets
