/*
 * Carries the results of a preset scan over to the next one, in one JSON file per combination of
 * three texts. Loading fills the handle's loaded map, taking moves an entry out of it when size
 * and time still match, and recording puts entries into the fresh map, which is what saving
 * writes. A caller therefore has to record a reused entry again, or the next rewrite loses it. A
 * file that cannot be read or decoded counts as an empty cache, and failures are not reported.
 */
#include "brindlex/plugin_host/presets/factory_scan_cache.hpp"

#include "brindlex/base/digest.hpp"
#include "brindlex/base/hex.hpp"
#include "brindlex/platform/file_read.hpp"
#include "brindlex/platform/private_files.hpp"

namespace brindlex::plugin_host::presets {

base::Result<FactoryScanCache, json::DecodeError> factory_scan_cache_from_json(std::string_view text) {
  return json::from_json<FactoryScanCache>(text);
}

void preset_metadata_cache_entry_to_json(const FactoryScanRecord& entry, json::Writer& writer) {
  json::write(writer, entry);
}

std::string factory_scan_cache_to_json(const FactoryScanCache& cache) {
  json::Writer writer;
  writer.begin_object();
  for (const auto& [key, entry] : cache) {
    writer.key(key);
    preset_metadata_cache_entry_to_json(entry, writer);
  }
  writer.end_object();
  return writer.take();
}

std::string factory_scan_cache_file_name(std::string_view native_identity, std::string_view source_id,
                                         std::string_view third_text) {
  // The NUL between the parts keeps their borders in the hash: "ab" with "c" and "a" with "bc"
  // give different names. Changing this layout renames every file, so existing caches would no
  // longer be found.
  std::string key;
  key.reserve(4 + native_identity.size() + source_id.size() + third_text.size());
  key.push_back('1');
  key.push_back('\0');
  key.append(native_identity);
  key.push_back('\0');
  key.append(source_id);
  key.push_back('\0');
  key.append(third_text);
  return base::hex_encode(base::sha256(key)) + ".json";
}

FactoryScanCacheHandle factory_scan_cache_load(const std::optional<std::filesystem::path>& cache_folder,
                                               std::string_view native_identity, std::string_view source_id,
                                               std::string_view third_text) {
  FactoryScanCacheHandle handle;
  if (!cache_folder) return handle;
  handle.path = *cache_folder / factory_scan_cache_file_name(native_identity, source_id, third_text);
  // One byte more than the bound tells a file that is too large from one that just fits.
  auto content = platform::read_file_prefix(*handle.path, kFactoryScanCacheBytes + 1, platform::FileKind::regular);
  if (!content || content->size() > kFactoryScanCacheBytes) return handle;
  if (auto cache = factory_scan_cache_from_json(*content)) handle.loaded = std::move(*cache);
  return handle;
}

std::optional<FactoryScanReuse> factory_scan_cache_take(FactoryScanCacheHandle& handle, const std::string& key,
                                                        std::uint64_t bytes, json::UInt128 modified) {
  // The entry leaves the map even when it is refused below, so a second take of the same key
  // misses. The empty test must stay first, because an empty node has no mapped value.
  auto found = handle.loaded.extract(key);
  if (found.empty() || found.mapped().bytes != bytes || found.mapped().modified != modified ||
      (found.mapped().metadata && !plugin_bridge::preset_metadata_within_bounds(*found.mapped().metadata))) {
    handle.changed = true;
    return std::nullopt;
  }
  return FactoryScanReuse{std::move(found.mapped().metadata)};
}

void factory_scan_cache_record(FactoryScanCacheHandle& handle, std::string key, FactoryScanRecord record) {
  handle.fresh.insert_or_assign(std::move(key), std::move(record));
}

void factory_scan_cache_save(const FactoryScanCacheHandle& handle) {
  // Entries still loaded were not taken, so their presets were not asked for. With three loaded
  // and three taken unchanged, nothing is written; with two taken, the rewrite drops the third.
  if (!handle.path || (!handle.changed && handle.loaded.empty())) return;
  const std::string encoded = factory_scan_cache_to_json(handle.fresh);
  // A file above the read bound would be ignored by every later load: keep the old one instead.
  if (encoded.size() > kFactoryScanCacheBytes) return;
  if (!platform::ensure_private_folder(handle.path->parent_path())) return;
  (void)platform::write_file_atomically(*handle.path, encoded);
}

}  // namespace brindlex::plugin_host::presets
