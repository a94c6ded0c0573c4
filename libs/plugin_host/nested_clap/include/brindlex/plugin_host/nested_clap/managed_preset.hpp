#pragma once
// The managed preset file of the preset library: a 4-byte metadata length (1..=512), the metadata
// document {schema, preset} and the preset's state bytes, at most 8,409,668 bytes in all.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/plugin_host/nested_clap/nested_plugin.hpp"

namespace brindlex::plugin_host::nested_clap {

inline constexpr std::uint64_t kManagedPresetFileBytes = 8409668;
inline constexpr std::uint32_t kManagedPresetMetadataBytes = 512;

// 64 lower-case hexadecimal digits.
[[nodiscard]] base::Result<void, NestedClapError> managed_preset_identity_check(std::string_view id);
// 1..=96 bytes of UTF-8 without control characters.
[[nodiscard]] base::Result<void, NestedClapError> managed_preset_name_check(std::string_view name);

// Writes the file whole under a fresh name beside `final_path` and renames it into place.
[[nodiscard]] base::Result<void, NestedClapError> managed_preset_file_write(const std::filesystem::path& final_path,
                                                                          std::string_view metadata,
                                                                          std::span<const std::uint8_t> state);

struct ManagedPresetFile {
  json::Value metadata;
  std::vector<std::uint8_t> state;
};
// Opens the file without following a link and checks what was opened, then its bounds, metadata,
// identity and name, and that the file is named after the preset's id.
[[nodiscard]] base::Result<ManagedPresetFile, NestedClapError> managed_preset_file_open(const std::filesystem::path& path);

}  // namespace brindlex::plugin_host::nested_clap
