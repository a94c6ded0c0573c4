/*
 * Keeps the small JSON files of a preset index: identity records under "records" and sound tag
 * values under "received" or "sent". Both reads take a plain file name, load the file under a byte
 * limit and decode it, and any failure gives nothing, so a missing file looks the same as a
 * damaged one. A record that could be read may still be out of date, so it has to pass
 * preset_identity_record_trusted with the current stamp before its contents are relied on.
 */
#include "brindlex/plugin_host/presets/preset_identity_record.hpp"

#include <algorithm>

#include "brindlex/base/hex.hpp"
#include "brindlex/platform/file_read.hpp"
#include "brindlex/platform/private_files.hpp"
#include "brindlex/plugin_bridge/presets.hpp"

namespace brindlex::plugin_host::presets {
namespace {

// Names come from the worker's own derivations; one that could lead out of its folder is refused all
// the same rather than joined to a path.
bool is_plain_file_name(std::string_view name) {
  // Backslashes are refused on every platform, and a NUL because it would end the name early in a
  // system call.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Opened without following a link and checked through the handle: a link swapped in after a
// check of the path could otherwise redirect the read.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  auto content = platform::read_regular_file(path, kPresetIdentityFileBytes);
  if (!content) return std::nullopt;
  return std::move(*content);
}

}  // namespace

base::Result<PresetIdentityRecord, json::DecodeError> preset_identity_record_from_json(std::string_view text) {
  return json::from_json<PresetIdentityRecord>(text);
}

std::string preset_identity_record_to_json(const PresetIdentityRecord& record) { return json::to_json(record); }

base::Result<std::uint8_t, json::DecodeError> sound_tags_value_from_json(std::string_view text) {
  return json::from_json<std::uint8_t>(text);
}

std::optional<PresetIdentityRecord> preset_identity_record_read(const std::filesystem::path& index_folder,
                                                                std::string_view record_name) {
  if (!is_plain_file_name(record_name)) return std::nullopt;
  const auto content = read_small_file(index_folder / "records" / std::string(record_name));
  if (!content) return std::nullopt;
  auto record = preset_identity_record_from_json(*content);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// Failures are dropped without a word to the caller: a later read then finds no record, or the
// earlier one.
void preset_identity_record_write(const std::filesystem::path& path, const PresetIdentityRecord& record) {
  const auto folder = path.parent_path();
  // A bare file name has an empty parent, so nothing is written for it.
  if (folder.empty() || !platform::ensure_private_folder(folder)) return;
  (void)platform::write_file_atomically(path, preset_identity_record_to_json(record));
}

// Takes the record by value because its key may be rewritten before it is handed back. A stamp
// that differs in any way from the current one discards the whole record.
std::optional<PresetIdentityRecord> preset_identity_record_trusted(PresetIdentityRecord record,
                                                                   const PresetIdentityStamp& current) {
  if (record.stamp != current || !plugin_bridge::sound_tags_are_valid(record.local)) return std::nullopt;
  // A record without a key is still accepted.
  if (record.key) {
    if (!base::is_hex_text(*record.key, 64, base::HexCase::either)) return std::nullopt;
    // Brings the key to lower case, so "AB12" and "ab12" end up as the same bytes and can be
    // compared directly. Digits stay as they are.
    std::transform(record.key->begin(), record.key->end(), record.key->begin(),
                   [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; });
  }
  return record;
}

std::optional<std::uint8_t> sound_tags_value_read(const std::filesystem::path& index_folder, SoundTagsFolder folder,
                                                  std::string_view content_identity) {
  // The identity becomes a file name below, so it must pass the same test as a record name.
  if (!is_plain_file_name(content_identity)) return std::nullopt;
  const auto content = read_small_file(index_folder / (folder == SoundTagsFolder::received ? "received" : "sent") /
                                       std::string(content_identity));
  if (!content) return std::nullopt;
  auto value = sound_tags_value_from_json(*content);
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace brindlex::plugin_host::presets
