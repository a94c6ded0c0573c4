/*
 * Answers paged preset list requests and decides whether two stored preset locations mean the same
 * place. The list answers filter first, so the total counts matches and not the whole catalogue,
 * then cut a page at the clamped offset and lastly drop trailing entries until the page
 * serializes. Native entries come from the catalogue's visible presets, paired by index with their
 * search texts; managed favorites come from a fresh library listing, whose failure is returned to
 * the caller. The location comparison stands apart: it splits path text by Windows rules and never
 * asks the file system.
 */
#include "brindlex/plugin_host/presets/catalog_pages.hpp"

#include <algorithm>
#include <vector>

#include "brindlex/plugin_bridge/rpc_messages.hpp"
#include "brindlex/plugin_host/presets/preset_query.hpp"

namespace brindlex::plugin_host::presets {
namespace {

using plugin_bridge::PresetEntry;
using plugin_bridge::PresetResponse;

PresetEntry entry_of(const NativePreset& preset, bool favorite) {
  return PresetEntry{preset.id, preset.name, preset.metadata, favorite};
}

// The kept entries from `offset` on; the page then fits its byte limit.
template <class Kept>
PresetResponse page_of(std::uint32_t request_id, std::uint64_t offset, const std::vector<Kept>& kept,
                       const auto& make_entry) {
  PresetResponse page;
  page.request_id = request_id;
  page.available = true;
  page.total = kept.size();
  // An offset past the end is clamped, not refused: with 40 matches, a request for offset 100
  // gives offset 40, total 40 and no items.
  page.offset = std::min<std::uint64_t>(offset, page.total);
  for (std::uint64_t index = page.offset; index < page.total && page.items.size() < kPresetPageEntries; ++index) {
    page.items.push_back(make_entry(kept[static_cast<std::size_t>(index)]));
  }
  return page;
}

// Keeps the last applied entry only while a visible preset still has its id. The entry is passed
// on as the caller gave it; its name and favorite flag are not refreshed from the catalogue.
std::optional<PresetEntry> kept_when_listed(const NativeCatalogState& catalogue, std::optional<PresetEntry> last) {
  if (!last) return std::nullopt;
  const bool listed = std::ranges::any_of(catalogue.visible(), [&](const NativePreset& preset) { return preset.id == last->id; });
  return listed ? std::move(last) : std::nullopt;
}

// A Windows path as its prefix, root flag and names.
struct PathParts {
  // Set by a leading "\\?\". Only a backslash then separates names and "." stays a name. It takes
  // part in equality, so a verbatim path never equals a plain one.
  bool verbatim = false;
  std::string prefix;  // "c:" (lowered), "\\server\share", or empty
  bool rooted = false;
  std::vector<std::string> names;
  friend bool operator==(const PathParts&, const PathParts&) = default;
};

// Empty names from doubled or trailing separators vanish, so "C:/Banks//a" and "c:\Banks\.\a" both
// give prefix "c:", rooted, names "Banks" and "a". Names keep their case and ".." is kept as a
// name, so those differences still make paths unequal.
PathParts parts_of(std::string_view path) {
  PathParts parts;
  const auto separator = [&](char c) { return c == '\\' || (!parts.verbatim && c == '/'); };
  if (path.starts_with("\\\\?\\")) {
    parts.verbatim = true;
    parts.prefix = "\\\\?\\";
    path.remove_prefix(4);
  } else if (path.size() >= 2 && path[1] == ':' &&
             ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    parts.prefix = std::string{static_cast<char>(path[0] | 0x20), ':'};
    path.remove_prefix(2);
  } else if (path.size() > 2 && separator(path[0]) && separator(path[1])) {
    // "\\server\share": both compared exactly.
    std::size_t at = 2;
    std::string server_share = "\\\\";
    // Takes at most two pieces: "\\srv\share\x" gives the prefix "\\srv\share" and leaves "x". The
    // separator after the share is consumed here, which is why rooted is set by hand below.
    for (int piece = 0; piece < 2 && at < path.size(); ++piece) {
      const std::size_t end = std::min(path.size(), path.find_first_of(parts.verbatim ? "\\" : "\\/", at));
      if (piece == 1) server_share += '\\';
      server_share += std::string(path.substr(at, end - at));
      at = end + 1;
    }
    parts.prefix = server_share;
    parts.rooted = true;
    // After the last piece `at` can be one past the size, where substr would throw, hence the
    // test.
    path = at < path.size() ? path.substr(at) : std::string_view();
  }
  if (!path.empty() && separator(path[0])) parts.rooted = true;
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !separator(path[end])) ++end;
    const std::string_view name = path.substr(start, end - start);
    // A leading "." counts only in a path with no prefix and no root, so ".\a" differs from "a"
    // while "a\.\b" equals "a\b".
    const bool keep_dot = parts.verbatim || (first && !parts.rooted && parts.prefix.empty());
    if (!name.empty() && (name != "." || keep_dot)) parts.names.emplace_back(name);
    if (!name.empty()) first = false;
    start = end + 1;
  }
  return parts;
}

}  // namespace

void preset_entry_from_native(std::span<const NativePreset* const> presets, std::size_t start, std::size_t count,
                              std::vector<PresetEntry>& destination) {
  // Comparing `index - start` with `count` avoids the sum `start + count`, which could wrap for a
  // large count. A start past the end appends nothing.
  for (std::size_t index = start; index < presets.size() && index - start < count; ++index) {
    destination.push_back(entry_of(*presets[index], false));
  }
}

// Serializes the whole page again after each dropped entry, so callers fill in the status text and
// last applied entry first. Total and offset stay as they were; a next request can start at the
// offset plus the number of items received.
void preset_page_fit(PresetResponse& page) {
  while (!page.items.empty() && !plugin_bridge::preset_response_to_json(page)) page.items.pop_back();
}

PresetResponse preset_provider_answer_native_list(std::uint32_t request_id, const NativeCatalogState& catalogue,
                                                  std::uint64_t offset, std::string_view query,
                                                  std::optional<PresetEntry> last_applied) {
  std::vector<const NativePreset*> kept;
  const auto& texts = catalogue.visible_search_texts();
  for (std::size_t index = 0; index < catalogue.visible().size(); ++index) {
    // Relies on the search texts having the same length and order as the visible presets. The kept
    // pointers reach into the catalogue and are used only within this call.
    if (preset_search_text_matches(texts[index], query)) kept.push_back(&catalogue.visible()[index]);
  }
  PresetResponse page;
  page.request_id = request_id;
  page.available = true;
  page.total = kept.size();
  page.offset = std::min<std::uint64_t>(offset, page.total);
  preset_entry_from_native(kept, static_cast<std::size_t>(page.offset), kPresetPageEntries, page.items);
  page.native = catalogue.native_catalog_status_text();
  page.last_applied = kept_when_listed(catalogue, std::move(last_applied));
  preset_page_fit(page);
  return page;
}

base::Result<PresetResponse, ManagedLibraryError> preset_provider_answer_favorites(
    std::uint32_t request_id, const NativeCatalogState& catalogue, const ManagedPresetLibrary& library,
    const ProjectPresetFavorites& favorites, bool native, std::uint64_t offset, std::string_view query,
    std::optional<PresetEntry> last_applied) {
  if (native) {
    std::vector<const NativePreset*> kept;
    const auto& texts = catalogue.visible_search_texts();
    for (std::size_t index = 0; index < catalogue.visible().size(); ++index) {
      const NativePreset& preset = catalogue.visible()[index];
      if (favorites.preset_favorites_contains(true, preset.id) && preset_search_text_matches(texts[index], query)) {
        kept.push_back(&preset);
      }
    }
    PresetResponse page = page_of(request_id, offset, kept, [](const NativePreset* preset) { return entry_of(*preset, true); });
    page.native = catalogue.native_catalog_status_text();
    page.last_applied = kept_when_listed(catalogue, std::move(last_applied));
    preset_page_fit(page);
    return page;
  }
  auto listed = managed_library_list(library);
  if (!listed) return std::unexpected(listed.error());
  const std::string lowered = preset_lower_case(query);
  std::vector<ManagedPresetSummary> kept;
  for (auto& summary : *listed) {
    // Managed presets are matched by name alone, as a lowered substring, and not through the
    // search texts that the native branch uses.
    if (favorites.preset_favorites_contains(false, summary.id) &&
        preset_lower_case(summary.name).find(lowered) != std::string::npos) {
      kept.push_back(std::move(summary));
    }
  }
  PresetResponse page = page_of(request_id, offset, kept, [](const ManagedPresetSummary& summary) {
    return PresetEntry{summary.id, summary.name, std::nullopt, true};
  });
  page.last_applied = std::move(last_applied);
  preset_page_fit(page);
  return page;
}

bool native_preset_locations_equal(const NativePresetLocation& left, const NativePresetLocation& right) {
  if (left.kind != right.kind || left.load_key != right.load_key) return false;
  // Two absent locations are equal, but an absent one never equals a present one. Past this line
  // both can be dereferenced.
  if (!left.location || !right.location) return !left.location && !right.location;
  if (*left.location == *right.location) return true;
  return parts_of(*left.location) == parts_of(*right.location);
}

}  // namespace brindlex::plugin_host::presets
