/*
 * Turns a plugin's own preset catalog into JSON and back, derives preset IDs and checks a catalog
 * before use. Decoding looks only at the JSON form; native_preset_catalog_check is the separate
 * step that compares the catalog with the requested plugin and tests each item, recomputing
 * received IDs with native_preset_id.
 */
#include "brindlex/plugin_host/presets/native_catalog.hpp"

#include <unordered_set>

#include "brindlex/base/digest.hpp"
#include "brindlex/base/hex.hpp"
#include "brindlex/base/text.hpp"
#include "brindlex/json/field_identify.hpp"

namespace brindlex::plugin_host::presets {
namespace {

// Counted in bytes, not characters: 50 letters of two bytes each make 100 and are refused.
constexpr std::size_t kDisplayNameBytes = 96;

std::unexpected<NativeCatalogError> refuse(NativeCatalogError::Kind kind) {
  return std::unexpected(NativeCatalogError{kind});
}

bool is_display_name(std::string_view name) {
  return name.size() <= kDisplayNameBytes && !base::is_blank(name) && !base::contains_control(name);
}

}  // namespace

base::Result<std::size_t, json::DecodeError> native_preset_field_identify(std::string_view name) {
  return json::record_field_identify<NativePreset>(name);
}

base::Result<std::size_t, json::DecodeError> native_preset_catalog_field_identify(std::string_view name) {
  return json::record_field_identify<NativePresetCatalog>(name);
}

std::string native_preset_catalog_to_json(const NativePresetCatalog& catalog) { return json::to_json(catalog); }

std::string native_preset_location_to_json(const NativePresetLocation& location) { return json::to_json(location); }

base::Result<NativePresetCatalog, json::DecodeError> native_preset_catalog_from_json(std::string_view text) {
  return json::from_json<NativePresetCatalog>(text);
}

// Hashes a JSON array of the plugin ID and the location. Escaping by append_string keeps a quote
// or comma in the ID from passing for the end of it. A change in how locations are written as JSON
// would change the IDs.
std::string native_preset_id(std::string_view native_id, const NativePresetLocation& target) {
  std::string identity = "[";
  json::append_string(identity, native_id);
  identity.push_back(',');
  identity.append(native_preset_location_to_json(target));
  identity.push_back(']');
  const base::Sha256Digest digest = base::sha256(identity);
  return base::hex_encode(digest);
}

std::string NativeCatalogError::text() const {
  switch (kind) {
    case Kind::identity_or_bounds:
      return "invalid native preset catalog identity or bounds";
    case Kind::location:
      return "invalid native preset location";
    case Kind::entry:
      return "invalid native preset entry";
  }
  return "invalid native preset entry";
}

// Stops at the first fault, so the error names the first problem met and not the whole list.
base::Result<void, NativeCatalogError> native_preset_catalog_check(const NativePresetCatalog& catalog,
                                                                   std::string_view requested_id, CatalogIds ids) {
  using Kind = NativeCatalogError::Kind;
  // An unsupported catalog may pass if it is empty; items together with supported == false
  // contradict each other.
  if (catalog.native_id != requested_id || catalog.items.size() > kNativeCatalogItemLimit ||
      (!catalog.items.empty() && !catalog.supported)) {
    return refuse(Kind::identity_or_bounds);
  }
  // Holds views of the IDs inside catalog, which outlives the set, so nothing is copied.
  std::unordered_set<std::string_view> seen;
  seen.reserve(catalog.items.size());
  for (const NativePreset& item : catalog.items) {
    if (!native_preset_location_check(item.target)) return refuse(Kind::location);
    // A managed preset is never the plugin's own.
    if (item.target.kind > 1) return refuse(Kind::entry);
    // A received ID must equal the one computed from its own target, so it cannot point at another
    // preset. In other modes the ID is tested for repeats alone.
    if (ids == CatalogIds::received && item.id != native_preset_id(catalog.native_id, item.target)) {
      return refuse(Kind::entry);
    }
    // insert() reports false for an ID already seen, so the second of two equal items is refused.
    if (!seen.insert(item.id).second) return refuse(Kind::entry);
    if (!is_display_name(item.name)) return refuse(Kind::entry);
    if (!plugin_bridge::preset_metadata_within_bounds(item.metadata)) return refuse(Kind::entry);
  }
  return {};
}

}  // namespace brindlex::plugin_host::presets
