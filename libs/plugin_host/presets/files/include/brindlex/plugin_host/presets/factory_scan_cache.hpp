#pragma once
// The factory scan cache: one file per hosted plugin and factory preset source, in the preset index
// folder, so that a scan parses again only the preset files that changed since the last completed
// scan. Each member maps a preset's key (the scan chooses it: its identity or its path) to the size,
// modification time and metadata the file had when it was last parsed.
//
// Reading and writing report nothing: a cache that cannot be read is an empty one, and a save that
// fails keeps the previous file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "brindlex/base/error.hpp"
#include "brindlex/json/codec.hpp"
#include "brindlex/plugin_bridge/presets.hpp"

namespace brindlex::plugin_host::presets {

// A cache file is read only up to this size; a save whose encoding is larger is skipped, since it
// could never be read back.
inline constexpr std::size_t kFactoryScanCacheBytes = 16777216;

// "modified" takes a plain JSON integer from 0 to 2^128 - 1 and nothing else: a sign, a leading
// zero, a fraction or an exponent fails the cache.
struct ModifiedTimeCodec {
  template <class Source>
  static bool decode(Source& source, json::UInt128& out);
  static void encode(json::Writer& writer, json::UInt128 value) { writer.integer(value); }
};

struct FactoryScanRecord {
  std::uint64_t bytes = 0;
  json::UInt128 modified = 0;  // nanoseconds since 1970-01-01 00:00:00 UTC
  std::optional<plugin_bridge::PresetMetadata> metadata;
  friend bool operator==(const FactoryScanRecord&, const FactoryScanRecord&) = default;
};
inline auto json_description(json::TypeTag<FactoryScanRecord>) {
  return json::record<FactoryScanRecord>(
      "Record", json::UnknownKeys::skip, json::field("bytes", &FactoryScanRecord::bytes),
      json::field("modified", &FactoryScanRecord::modified).with_codec<ModifiedTimeCodec>(),
      json::field("metadata", &FactoryScanRecord::metadata));
}

// One record as the value the writer is at: {"bytes":..,"modified":..,"metadata":..}, compact,
// the time as a plain decimal integer of up to 39 digits and the metadata null when the file gave
// none. The writer builds the text in memory, so there is no write error to report.
void preset_metadata_cache_entry_to_json(const FactoryScanRecord& entry, json::Writer& writer);

// Member names in byte order; a name given twice keeps its later record.
using FactoryScanCache = std::map<std::string, FactoryScanRecord>;

[[nodiscard]] base::Result<FactoryScanCache, json::DecodeError> factory_scan_cache_from_json(std::string_view text);
// Compact, members in ascending byte order of their names.
[[nodiscard]] std::string factory_scan_cache_to_json(const FactoryScanCache& cache);

// "<SHA-256 of the key text, 64 lower-case hexadecimal digits>.json", where the key text is "1", NUL,
// the hosted plugin's native identity, NUL, the factory source id, NUL and the source's third text.
[[nodiscard]] std::string factory_scan_cache_file_name(std::string_view native_identity, std::string_view source_id,
                                                       std::string_view third_text);

// One scan of one source: what the last completed scan left, and what this scan met.
struct FactoryScanCacheHandle {
  std::optional<std::filesystem::path> path;  // none without a cache folder
  FactoryScanCache loaded;  // the scan takes out each member it meets
  FactoryScanCache fresh;   // what this scan met, saved when it completes
  bool changed = false;     // a preset file was parsed again
};

// The cache of the source: empty when there is no cache folder, or when the file is missing, not a
// regular file, larger than 16 MiB or does not decode.
[[nodiscard]] FactoryScanCacheHandle factory_scan_cache_load(const std::optional<std::filesystem::path>& cache_folder,
                                                             std::string_view native_identity,
                                                             std::string_view source_id, std::string_view third_text);

// The scan meets a preset file of this size and time: its member is taken out of the loaded map,
// and its metadata (none when the file gave none) comes back when the size and time are those
// recorded and the metadata is within the preset metadata bounds. Nothing comes back otherwise,
// and the cache counts as changed: the caller parses the file again. Either way the caller then
// records the file with factory_scan_cache_record.
struct FactoryScanReuse {
  std::optional<plugin_bridge::PresetMetadata> metadata;
};
[[nodiscard]] std::optional<FactoryScanReuse> factory_scan_cache_take(FactoryScanCacheHandle& handle,
                                                                      const std::string& key, std::uint64_t bytes,
                                                                      json::UInt128 modified);
void factory_scan_cache_record(FactoryScanCacheHandle& handle, std::string key, FactoryScanRecord record);

// For a completed scan: writes the fresh map in place of the cache file, unless nothing changed
// (no file parsed again and every loaded member met). The folder is created when missing. A stopped
// scan drops its handle instead.
void factory_scan_cache_save(const FactoryScanCacheHandle& handle);

// ---- the "modified" codec -----------------------------------------------------------------------

template <class Source>
bool ModifiedTimeCodec::decode(Source& source, json::UInt128& out) {
  if constexpr (std::is_same_v<Source, json::detail::TextReader>) {
    json::detail::Token token{};
    if (!source.peek(token)) return false;
    const std::string_view input = source.input();
    std::size_t at = source.position();
    const auto is_digit = [&](std::size_t index) { return index < input.size() && input[index] >= '0' && input[index] <= '9'; };
    if (input[at] == '-') {
      source.skip_to(at + 1);
      return source.fail(json::DecodeError::Kind::syntax, "number out of range");
    }
    if (!is_digit(at)) return source.fail(json::DecodeError::Kind::syntax, "invalid number");
    if (input[at] == '0' && is_digit(at + 1)) {
      source.skip_to(at + 1);
      return source.fail(json::DecodeError::Kind::syntax, "invalid number");
    }
    json::UInt128 value = 0;
    const json::UInt128 max = ~json::UInt128{0};
    for (; is_digit(at); ++at) {
      const auto digit = static_cast<json::UInt128>(input[at] - '0');
      if (value > (max - digit) / 10) {
        source.skip_to(at + 1);
        return source.fail(json::DecodeError::Kind::syntax, "number out of range");
      }
      value = value * 10 + digit;
    }
    // What follows the digits (a fraction, an exponent) is left to the enclosing record, whose
    // reading then fails on it.
    source.skip_to(at);
    out = value;
    return true;
  } else {
    // A buffered value no longer shows how its number was written: the range alone is checked.
    return json::Codec<json::UInt128>::decode(source, out);
  }
}

}  // namespace brindlex::plugin_host::presets
