#pragma once
// The managed preset file of the preset library: a 4-byte metadata length (1..=512), the metadata
// document {schema, preset} and the preset's state bytes, at most 8,409,668 bytes in all. The
// managed preset library (managed_preset_library.hpp) keeps its presets in these files.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/json/codec.hpp"
#include "brindlex/platform/file_status.hpp"

namespace brindlex::plugin_host::presets {

inline constexpr std::uint64_t kManagedPresetFileBytes = 8409668;
inline constexpr std::uint32_t kManagedPresetMetadataBytes = 512;

// The header ahead of a managed preset's state. The codec checks JSON types and the schema's width
// only; the identity, the name and the schema number are the library's checks.
struct ManagedPresetSummary {
  std::string id;
  std::string name;
  friend bool operator==(const ManagedPresetSummary&, const ManagedPresetSummary&) = default;
};
struct Header {
  std::uint32_t schema = 1;
  ManagedPresetSummary preset;
  friend bool operator==(const Header&, const Header&) = default;
};
inline auto json_description(json::TypeTag<ManagedPresetSummary>) {
  return json::record<ManagedPresetSummary>("ManagedPresetSummary", json::UnknownKeys::refuse,
                                            json::field("id", &ManagedPresetSummary::id),
                                            json::field("name", &ManagedPresetSummary::name));
}
inline auto json_description(json::TypeTag<Header>) {
  return json::record<Header>("Header", json::UnknownKeys::refuse, json::field("schema", &Header::schema),
                              json::field("preset", &Header::preset));
}
// {"schema":1,"preset":{"id":ID,"name":NAME}}, compact.
[[nodiscard]] std::string preset_library_document_to_json(const Header& header);
[[nodiscard]] base::Result<Header, json::DecodeError> preset_library_document_from_json(std::string_view text);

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
    header_too_large,       // "managed preset library byte limit reached"
  };
  Kind kind = Kind::io;
  std::string detail = {};  // io: the system's text; metadata: the parser's
  [[nodiscard]] std::string text() const;
};

// 64 lower-case hexadecimal digits.
[[nodiscard]] base::Result<void, ManagedPresetError> managed_preset_identity_check(std::string_view id);
// At most 96 bytes of UTF-8, not blank after trimming white space, without control characters.
[[nodiscard]] base::Result<void, ManagedPresetError> managed_preset_name_check(std::string_view name);

// The encoded header of schema 1 for a preset, refused above 512 bytes.
[[nodiscard]] base::Result<std::string, ManagedPresetError> managed_preset_header_encode(std::string_view id,
                                                                                       std::string_view name);

// Writes the file whole under a fresh name beside `final_path` and renames it into place.
[[nodiscard]] base::Result<void, ManagedPresetError> managed_preset_file_write(const std::filesystem::path& final_path,
                                                                          std::string_view metadata,
                                                                          std::span<const std::uint8_t> state);

// A preset file opened (no link followed, the opened file checked), its size bounded and its header
// read and checked, positioned at the first byte of its state.
struct ManagedPresetHeaderRead {
  platform::RegularFileReader file;
  Header metadata;
  std::uint64_t state_offset = 0;  // 4 + the header's length
};
[[nodiscard]] base::Result<ManagedPresetHeaderRead, ManagedPresetError> managed_preset_header_read(
    const std::filesystem::path& path);

struct ManagedPresetFile {
  Header metadata;
  std::vector<std::uint8_t> state;
};
// Opens the file without following a link and checks what was opened, then its bounds, metadata,
// identity and name, and that the file is named after the preset's id.
[[nodiscard]] base::Result<ManagedPresetFile, ManagedPresetError> managed_preset_file_open(const std::filesystem::path& path);

}  // namespace brindlex::plugin_host::presets
