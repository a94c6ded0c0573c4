/*
 * Loads a preset index's settings from its folder. A missing file counts as default settings,
 * while an unreadable, malformed or over-limit one gives nothing, so callers can tell "nothing
 * configured" from "can't be used".
 */
#include "brindlex/plugin_host/presets/preset_settings.hpp"

#include <algorithm>

#include "brindlex/platform/file_read.hpp"

namespace brindlex::plugin_host::presets {

base::Result<PresetIndexSettings, json::DecodeError> preset_index_settings_from_json(std::string_view text) {
  return json::from_json<PresetIndexSettings>(text);
}

std::optional<PresetIndexSettings> plugin_settings_load(const std::filesystem::path& preset_index_folder) {
  // Opened without following a link and checked through the handle, so a link swapped in cannot
  // redirect the read.
  const auto content = platform::read_regular_file(preset_index_folder / "settings.json", kPresetSettingsFileBytes);
  if (!content) {
    const auto& error = content.error();
    // The kind is tested first because the system code is consulted only for I/O errors.
    if (error.kind == platform::RegularFileError::Kind::io && error.system.code == platform::kNoSuchFileCode) {
      return PresetIndexSettings{};
    }
    return std::nullopt;
  }
  auto settings = preset_index_settings_from_json(*content);
  // The decode result must be tested first, since the other conditions look inside it. Counts and
  // lengths exactly at their limits are accepted.
  if (!settings || settings->excluded_banks.size() > kExcludedBankLimit ||
      std::any_of(settings->excluded_banks.begin(), settings->excluded_banks.end(),
                  [](const std::string& bank) { return bank.size() > kExcludedBankNameBytes; })) {
    return std::nullopt;
  }
  return std::move(*settings);
}

}  // namespace brindlex::plugin_host::presets
