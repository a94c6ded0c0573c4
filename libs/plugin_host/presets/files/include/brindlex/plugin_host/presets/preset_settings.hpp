#pragma once
// The preset index's settings, "settings.json" in the preset index folder: whether the index's
// community features are on and which banks are excluded. Only read here; something outside the
// plugin writes it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/json/codec.hpp"

namespace brindlex::plugin_host::presets {

inline constexpr std::size_t kPresetSettingsFileBytes = 16384;
inline constexpr std::size_t kExcludedBankLimit = 128;
inline constexpr std::size_t kExcludedBankNameBytes = 96;

struct PresetIndexSettings {
  bool community = false;
  std::vector<std::string> excluded_banks;  // in the file's order, repeats kept
  friend bool operator==(const PresetIndexSettings&, const PresetIndexSettings&) = default;
};
inline auto json_description(json::TypeTag<PresetIndexSettings>) {
  return json::record<PresetIndexSettings>(
      "PresetIndexSettings", json::UnknownKeys::refuse,
      json::field("community", &PresetIndexSettings::community).defaulted(false),
      json::field("excludedBanks", &PresetIndexSettings::excluded_banks).defaulted());
}

[[nodiscard]] base::Result<PresetIndexSettings, json::DecodeError> preset_index_settings_from_json(std::string_view text);

// The settings in `preset_index_folder`: the defaults when there is no "settings.json"; nothing when
// it cannot be read, is larger than 16,384 bytes, does not decode, or names more than 128 banks or a
// bank name longer than 96 bytes.
[[nodiscard]] std::optional<PresetIndexSettings> plugin_settings_load(const std::filesystem::path& preset_index_folder);

}  // namespace brindlex::plugin_host::presets
