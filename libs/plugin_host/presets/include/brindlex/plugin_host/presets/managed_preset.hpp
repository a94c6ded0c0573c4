#pragma once
// The managed preset file of the preset library: a 4-byte metadata length (1..=512), the metadata
// document {schema, preset} and the preset's state bytes, at most 8,409,668 bytes in all. No caller
// outside its tests yet: the preset library's save and load of managed presets will use it.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/json/value.hpp"

namespace brindlex::plugin_host::presets {

inline constexpr std::uint64_t kManagedPresetFileBytes = 8409668;
inline constexpr std::uint32_t kManagedPresetMetadataBytes = 512;

struct ManagedPresetError {
  enum class Kind : std::uint8_t {
    invalid_identity,       // "invalid managed preset identity"
    invalid_name,           // "preset name must contain 1–96 UTF-8 bytes and no control characters"
    not_regular,            // "preset must be a regular local file"
    too_large,              // "preset file exceeds its byte limit"
    io,                     // "managed preset I/O failed: <the system's text>"
    truncated,              // "managed preset I/O failed: unexpected end of file"
    invalid_metadata_size,  // "invalid preset metadata size"
    metadata,               // the JSON parser's own text
    unsupported_schema,     // "unsupported preset schema"
    identity_mismatch,      // "preset metadata identity does not match its filename"
  };
  Kind kind = Kind::io;
  std::string detail = {};  // io: the system's text; metadata: the parser's
  [[nodiscard]] std::string text() const;
};

// 64 lower-case hexadecimal digits.
[[nodiscard]] base::Result<void, ManagedPresetError> managed_preset_identity_check(std::string_view id);
// 1..=96 bytes of UTF-8 without control characters.
[[nodiscard]] base::Result<void, ManagedPresetError> managed_preset_name_check(std::string_view name);

// Writes the file whole under a fresh name beside `final_path` and renames it into place.
[[nodiscard]] base::Result<void, ManagedPresetError> managed_preset_file_write(const std::filesystem::path& final_path,
                                                                          std::string_view metadata,
                                                                          std::span<const std::uint8_t> state);

struct ManagedPresetFile {
  json::Value metadata;
  std::vector<std::uint8_t> state;
};
// Opens the file without following a link and checks what was opened, then its bounds, metadata,
// identity and name, and that the file is named after the preset's id.
[[nodiscard]] base::Result<ManagedPresetFile, ManagedPresetError> managed_preset_file_open(const std::filesystem::path& path);

}  // namespace brindlex::plugin_host::presets
