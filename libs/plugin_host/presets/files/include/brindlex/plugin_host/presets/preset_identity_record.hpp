#pragma once
// The preset knowledge worker's small files in the preset index folder: one identity record per
// tracked preset in "records" (the content identity with the size and time of the file it was
// computed from, and the preset's local sound-tags value), and the sound-tag numbers of a content
// identity in "received" and "sent", which something outside the plugin writes. Hashing a preset
// file is costly; the record lets an unchanged file keep its identity.
//
// Reading and writing report nothing: an unreadable, oversized or malformed file is absent, and a
// write that fails keeps the previous file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/json/codec.hpp"

namespace brindlex::plugin_host::presets {

// Record and number files above this size are absent.
inline constexpr std::size_t kPresetIdentityFileBytes = 2048;

// The size in bytes of the file the identity was computed from, then its modification time in
// nanoseconds since 1970 (wrapping in 64 bits); both 0 for a preset without a file. Written as an
// array of exactly two integers.
struct PresetIdentityStamp {
  std::uint64_t bytes = 0;
  std::uint64_t modified = 0;
  friend bool operator==(const PresetIdentityStamp&, const PresetIdentityStamp&) = default;
};
struct PresetIdentityStampCodec {
  static constexpr std::string_view kExpecting = "a tuple of size 2";
  template <class Source>
  static bool decode(Source& source, PresetIdentityStamp& out);
  static void encode(json::Writer& writer, const PresetIdentityStamp& value) {
    writer.begin_array();
    writer.integer(value.bytes);
    writer.integer(value.modified);
    writer.end_array();
  }
};

struct PresetIdentityRecord {
  PresetIdentityStamp stamp;
  std::optional<std::string> key;  // the content identity; the decoder checks neither length nor digits
  std::uint8_t local = 0;          // the local sound-tags value
  friend bool operator==(const PresetIdentityRecord&, const PresetIdentityRecord&) = default;
};
inline auto json_description(json::TypeTag<PresetIdentityRecord>) {
  return json::record<PresetIdentityRecord>(
      "Record", json::UnknownKeys::skip,
      json::field("stamp", &PresetIdentityRecord::stamp).with_codec<PresetIdentityStampCodec>(),
      json::field("key", &PresetIdentityRecord::key), json::field("local", &PresetIdentityRecord::local));
}

[[nodiscard]] base::Result<PresetIdentityRecord, json::DecodeError> preset_identity_record_from_json(std::string_view text);
// {"stamp":[SIZE,TIME],"key":KEY or null,"local":N}
[[nodiscard]] std::string preset_identity_record_to_json(const PresetIdentityRecord& record);

// A sound-tag number document: one JSON integer from 0 to 255, whitespace around it allowed.
[[nodiscard]] base::Result<std::uint8_t, json::DecodeError> sound_tags_value_from_json(std::string_view text);

// The record named `record_name` in the folder "records" of the preset index folder; none when the
// name is not a plain file name, or the file is missing, not a regular file, above 2048 bytes or
// does not decode.
[[nodiscard]] std::optional<PresetIdentityRecord> preset_identity_record_read(const std::filesystem::path& index_folder,
                                                                              std::string_view record_name);

// Replaces the file at `path` with the record, creating its folder when missing.
void preset_identity_record_write(const std::filesystem::path& path, const PresetIdentityRecord& record);

// The record when the worker may use it for a preset file of this size and time: the stamp is
// the file's, "local" is a valid sound-tags value and "key" is null or 64 hexadecimal digits of
// either case. The key comes back in lower case: the number files are named by lower-case
// identities, and a file system that tells case apart would not find them under an upper-case one.
[[nodiscard]] std::optional<PresetIdentityRecord> preset_identity_record_trusted(PresetIdentityRecord record,
                                                                                 const PresetIdentityStamp& current);

enum class SoundTagsFolder : std::uint8_t { received, sent };

// The number in "received" or "sent" of the preset index folder for a content identity; none when
// the identity is not a plain file name, or the file is missing, not a regular file, above 2048
// bytes or does not decode. Whether the number is a valid sound-tags value is the caller's check.
[[nodiscard]] std::optional<std::uint8_t> sound_tags_value_read(const std::filesystem::path& index_folder,
                                                                SoundTagsFolder folder,
                                                                std::string_view content_identity);

// ---- the "stamp" codec --------------------------------------------------------------------------

template <class Source>
bool PresetIdentityStampCodec::decode(Source& source, PresetIdentityStamp& out) {
  json::detail::Token token{};
  if (!source.peek(token)) return false;
  if (token != json::detail::Token::array) return source.invalid_type(kExpecting);
  if (!source.begin_array()) return false;
  std::array<std::uint64_t*, 2> elements{&out.bytes, &out.modified};
  for (std::size_t index = 0; index < elements.size(); ++index) {
    bool has = false;
    if (!source.next_element(has)) return false;
    if (!has) {
      return source.fail(json::DecodeError::Kind::invalid_length,
                         "invalid length " + std::to_string(index) + ", expected " + std::string(kExpecting));
    }
    if (!json::Codec<std::uint64_t>::decode(source, *elements[index])) return false;
  }
  return source.finish_sequence(elements.size());
}

}  // namespace brindlex::plugin_host::presets
