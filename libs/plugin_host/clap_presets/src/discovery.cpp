/*
 * Runs one CLAP plugin's preset discovery and gathers its reports into a catalogue. Each provider
 * first fills a DiscoveryDeclarations through the indexer callbacks; collect_presets then offers
 * it the declared locations, while the receiver callbacks fill a PresetCollector. A preset is held
 * as pending and enters the catalogue only when the next begin_preset or a successful get_metadata
 * commits it. The callbacks reach their state through the raw data pointer in the structure handed
 * to the plugin, so that state must outlive the calls. Limits and the walk budget run on from
 * provider to provider.
 */
#include "brindlex/plugin_host/clap_presets/discovery.hpp"

#include <clap/entry.h>
#include <clap/factory/preset-discovery.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <map>
#include <utility>

#include "brindlex/base/text.hpp"
#include "brindlex/json/writer.hpp"
#include "brindlex/platform/plugin_files.hpp"
#include "brindlex/platform/shared_library.hpp"
#include "brindlex/plugin_host/clap_presets/preset_labels.hpp"
#include "brindlex/plugin_host/clap_presets/preset_walk.hpp"
#include "brindlex/plugin_host/presets/native_catalog_scan.hpp"
#include "brindlex/plugin_host/presets/preset_query.hpp"

namespace brindlex::plugin_host::clap_presets {

// The preset-discovery structures as the plugin lays them out; a header that drifted would hand
// the plugin misplaced callbacks.
#if defined(__x86_64__) || defined(__aarch64__)
static_assert(sizeof(clap_universal_plugin_id_t) == 16 && offsetof(clap_universal_plugin_id_t, id) == 8);
// Eleven pointers of 8 bytes make the 88. collect_presets fills this structure by position, so the
// offsets below also pin the order its initialiser list relies on.
static_assert(sizeof(clap_preset_discovery_metadata_receiver_t) == 88);
static_assert(offsetof(clap_preset_discovery_metadata_receiver_t, on_error) == 8);
static_assert(offsetof(clap_preset_discovery_metadata_receiver_t, begin_preset) == 16);
static_assert(offsetof(clap_preset_discovery_metadata_receiver_t, add_plugin_id) == 24);
static_assert(offsetof(clap_preset_discovery_metadata_receiver_t, set_soundpack_id) == 32);
static_assert(offsetof(clap_preset_discovery_metadata_receiver_t, set_flags) == 40);
static_assert(offsetof(clap_preset_discovery_metadata_receiver_t, add_creator) == 48);
static_assert(offsetof(clap_preset_discovery_metadata_receiver_t, set_description) == 56);
static_assert(offsetof(clap_preset_discovery_metadata_receiver_t, set_timestamps) == 64);
static_assert(offsetof(clap_preset_discovery_metadata_receiver_t, add_feature) == 72);
static_assert(offsetof(clap_preset_discovery_metadata_receiver_t, add_extra_info) == 80);
static_assert(sizeof(clap_preset_discovery_filetype_t) == 24 &&
              offsetof(clap_preset_discovery_filetype_t, file_extension) == 16);
static_assert(sizeof(clap_preset_discovery_location_t) == 32 && offsetof(clap_preset_discovery_location_t, name) == 8 &&
              offsetof(clap_preset_discovery_location_t, kind) == 16 &&
              offsetof(clap_preset_discovery_location_t, location) == 24);
static_assert(sizeof(clap_preset_discovery_soundpack_t) == 64 && offsetof(clap_preset_discovery_soundpack_t, id) == 8 &&
              offsetof(clap_preset_discovery_soundpack_t, name) == 16 &&
              offsetof(clap_preset_discovery_soundpack_t, release_timestamp) == 56);
static_assert(sizeof(clap_preset_discovery_provider_descriptor_t) == 40 &&
              offsetof(clap_preset_discovery_provider_descriptor_t, id) == 16);
static_assert(sizeof(clap_preset_discovery_provider_t) == 48 &&
              offsetof(clap_preset_discovery_provider_t, provider_data) == 8 &&
              offsetof(clap_preset_discovery_provider_t, init) == 16 &&
              offsetof(clap_preset_discovery_provider_t, destroy) == 24 &&
              offsetof(clap_preset_discovery_provider_t, get_metadata) == 32 &&
              offsetof(clap_preset_discovery_provider_t, get_extension) == 40);
// clap_version_t takes 12 bytes, and the pointer after it is aligned to 8, so name starts at 16
// rather than 12; the provider descriptor and the entry have the same gap.
static_assert(sizeof(clap_preset_discovery_indexer_t) == 88 && offsetof(clap_preset_discovery_indexer_t, name) == 16 &&
              offsetof(clap_preset_discovery_indexer_t, url) == 32 &&
              offsetof(clap_preset_discovery_indexer_t, indexer_data) == 48 &&
              offsetof(clap_preset_discovery_indexer_t, declare_filetype) == 56 &&
              offsetof(clap_preset_discovery_indexer_t, declare_soundpack) == 72 &&
              offsetof(clap_preset_discovery_indexer_t, get_extension) == 80);
static_assert(sizeof(clap_preset_discovery_factory_t) == 24 &&
              offsetof(clap_preset_discovery_factory_t, get_descriptor) == 8 &&
              offsetof(clap_preset_discovery_factory_t, create) == 16);
static_assert(sizeof(clap_plugin_entry_t) == 40 && offsetof(clap_plugin_entry_t, init) == 16 &&
              offsetof(clap_plugin_entry_t, get_factory) == 32);
#endif

namespace {

using presets::NativePreset;
using presets::NativePresetCatalog;
using presets::NativePresetLocation;
using presets::PresetMetadata;

constexpr std::size_t kNativeIdBytes = 4096;
// Charged to an item even when its texts are empty, so the 8 MiB measure by itself holds at most
// 8,388,608 / 128 = 65,536 items.
constexpr std::size_t kItemOverhead = 128;

std::unexpected<DiscoveryError> fail(std::string text) { return std::unexpected(DiscoveryError{std::move(text)}); }

std::size_t raw_length(const std::optional<std::string>& text) { return text ? text->size() : 0; }

// ---- what a provider declares ---------------------------------------------------------------------

struct DeclaredLocation {
  std::uint32_t kind = CLAP_PRESET_DISCOVERY_LOCATION_FILE;
  std::optional<std::string> location;
};

struct DiscoveryDeclarations {
  std::vector<DeclaredLocation> locations;
  std::vector<std::string> extensions;
  std::map<std::string, std::string> soundpacks;
  bool partial = false;
};

DiscoveryDeclarations& declarations_of(const clap_preset_discovery_indexer_t* indexer) {
  return *static_cast<DiscoveryDeclarations*>(indexer->indexer_data);
}

// Like the other callbacks, noexcept: plugin code is the caller, and an exception (a failed
// allocation, say) ends the process here instead of unwinding through foreign frames.
bool declare_filetype(const clap_preset_discovery_indexer_t* indexer, const clap_preset_discovery_filetype_t* filetype) noexcept {
  DiscoveryDeclarations& declared = declarations_of(indexer);
  if (filetype == nullptr || declared.extensions.size() >= kDeclaredExtensionLimit) {
    declared.partial = true;
    return false;
  }
  const PluginText extension = read_plugin_text(filetype->file_extension);
  // An absent extension passes with an empty text and is stored as an empty one, which matches
  // every file. "wav" is accepted, while ".wav" and "tar.gz" are refused for their dot, since
  // matching uses just the text after the last one.
  if (extension.state == PluginText::State::unreadable || extension.text.size() > kDeclaredExtensionBytes ||
      extension.text.find_first_of("./\\") != std::string_view::npos) {
    declared.partial = true;
    return false;
  }
  declared.extensions.push_back(presets::preset_lower_case(extension.text));
  return true;
}

bool declare_location(const clap_preset_discovery_indexer_t* indexer, const clap_preset_discovery_location_t* location) noexcept {
  DiscoveryDeclarations& declared = declarations_of(indexer);
  if (location == nullptr || declared.locations.size() >= kDeclaredLocationLimit) {
    declared.partial = true;
    return false;
  }
  const PluginText text = read_plugin_text(location->location);
  // A plugin location stands for presets inside the plugin and must come without a readable text.
  // With one, even an empty one, it falls through both cases and is refused as partial.
  if (location->kind == CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN && !text.readable()) {
    declared.locations.push_back({CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, std::nullopt});
    return true;
  }
  if (location->kind == CLAP_PRESET_DISCOVERY_LOCATION_FILE && text.readable() && presets::path_text_is_absolute(text.text)) {
    declared.locations.push_back({CLAP_PRESET_DISCOVERY_LOCATION_FILE, std::string(text.text)});
    return true;
  }
  declared.partial = true;
  return false;
}

bool declare_soundpack(const clap_preset_discovery_indexer_t* indexer, const clap_preset_discovery_soundpack_t* soundpack) noexcept {
  if (soundpack == nullptr) return false;
  DiscoveryDeclarations& declared = declarations_of(indexer);
  const PluginText id = read_plugin_text(soundpack->id);
  const PluginText name = read_plugin_text(soundpack->name);
  if (!id.readable() || !name.readable()) return false;
  if (declared.soundpacks.size() >= kDeclaredSoundpackLimit || id.text.empty() || name.text.empty()) {
    declared.partial = true;
    return false;
  }
  // Declaring an id again replaces its name. At 1,024 packs even that is refused, as the limit is
  // tested before the id is looked up.
  declared.soundpacks[std::string(id.text)] = clean_label(name.text);
  return true;
}

const void* indexer_extension(const clap_preset_discovery_indexer_t* /*indexer*/, const char* /*id*/) noexcept {
  return nullptr;
}

// ---- what a provider reports ----------------------------------------------------------------------

struct PendingPreset {
  std::string name;
  std::optional<std::string> load_key;
  bool matched = false;
};

// State of one provider's reports, handed to the receiver callbacks. kind, location and
// folder_base are set before each get_metadata call; metadata and pending belong to the preset
// being reported; the totals and partial run on through all its locations.
struct PresetCollector {
  std::string_view native_id;
  std::vector<NativePreset>* items = nullptr;
  PresetMetadata metadata;
  std::string folder_base;
  std::uint32_t kind = CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN;
  std::optional<std::string> location;
  std::optional<PendingPreset> pending;
  const std::map<std::string, std::string>* soundpacks = nullptr;
  std::size_t byte_total = 0;
  // What the catalogue takes printed, which its reader caps: escaping makes a text up to six times
  // its raw length, so the raw measure alone does not keep the document under the cap.
  std::size_t printed_total = 0;
  bool partial = false;
};

PresetCollector& collector_of(const clap_preset_discovery_metadata_receiver_t* receiver) {
  return *static_cast<PresetCollector*>(receiver->receiver_data);
}

// Turns the pending preset into a catalogue item, or drops it. The pending slot is emptied before
// any check, so a refused preset cannot be committed a second time, and with nothing pending the
// call does nothing.
void commit_pending_preset(PresetCollector& collector) {
  if (!collector.pending) return;
  PendingPreset pending = std::move(*collector.pending);
  collector.pending.reset();
  if (!pending.matched) return;
  NativePresetLocation target{collector.kind, collector.location, std::move(pending.load_key)};
  if (!presets::native_preset_location_check(target) || collector.items->size() >= presets::kNativeCatalogItemLimit) {
    collector.partial = true;
    return;
  }
  // Both totals are worked out first and stored only once the item has passed both limits, so a
  // refused item takes no room from a smaller one after it.
  const std::size_t size = collector.byte_total + catalog_item_measure(pending.name, target, collector.metadata);
  if (size > kCatalogMeasureLimit) {
    collector.partial = true;
    return;
  }
  std::string id = presets::native_preset_id(collector.native_id, target);
  NativePreset item{std::move(id), std::move(pending.name), std::move(target), std::move(collector.metadata)};
  // The move above leaves metadata in an unspecified state; this gives it a known blank value
  // whether or not the item passes the printed limit below.
  collector.metadata = PresetMetadata{};
  const std::size_t printed = collector.printed_total + catalog_item_printed_bytes(item);
  if (printed > presets::kCatalogWorkerStdoutBytes) {
    collector.partial = true;
    return;
  }
  collector.byte_total = size;
  collector.printed_total = printed;
  collector.items->push_back(std::move(item));
}

void on_error(const clap_preset_discovery_metadata_receiver_t* receiver, std::int32_t /*os_error*/,
              const char* /*message*/) noexcept {
  collector_of(receiver).partial = true;
}

// The fallback name of a preset reported without one: "/packs/Warm Pad.preset" gives "Warm Pad".
// Presets inside the plugin have no location and so no fallback.
std::optional<std::string> location_stem(const std::optional<std::string>& location) {
  if (!location) return std::nullopt;
  const std::filesystem::path path(*location);
  if (!path.has_stem()) return std::nullopt;
  std::string stem = path.stem().string();
  if (!base::is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

bool begin_preset(const clap_preset_discovery_metadata_receiver_t* receiver, const char* name, const char* load_key) noexcept {
  PresetCollector& collector = collector_of(receiver);
  // A new begin_preset is what ends the preset before it, so that one is committed first, while
  // its metadata is still in place and so that the limits below count it.
  commit_pending_preset(collector);
  collector.metadata = PresetMetadata{{}, {}, collector.folder_base, 0};
  // With a limit of 8,388,608 and a reserve of 8,192, a total of 8,380,415 is still accepted and
  // 8,380,416 is refused. This is an early stop; commit_pending_preset still measures the finished
  // item.
  if (collector.items->size() >= presets::kNativeCatalogItemLimit ||
      collector.byte_total > kCatalogMeasureLimit - kCatalogMeasureReserve - 1) {
    collector.partial = true;
    return false;
  }
  const PluginText name_text = read_plugin_text(name);
  const PluginText key_text = read_plugin_text(load_key);
  if ((name != nullptr && !name_text.readable()) || (load_key != nullptr && !key_text.readable())) {
    collector.partial = true;
    return false;
  }
  std::string raw_name;
  if (name != nullptr) {
    raw_name = name_text.text;
  } else if (auto stem = location_stem(collector.location)) {
    raw_name = std::move(*stem);
  } else {
    collector.partial = true;
    return false;
  }
  std::string cleaned = clean_label(raw_name);  // at most 96 bytes already
  if (base::is_blank(cleaned)) {
    collector.partial = true;
    return false;
  }
  // An absent load key stays absent rather than becoming an empty text, so the two remain distinct
  // in the location that the id is derived from.
  collector.pending = PendingPreset{std::move(cleaned),
                                    load_key != nullptr ? std::optional<std::string>(key_text.text) : std::nullopt, false};
  return true;
}

// One matching id is enough, and later ids cannot take it back. Ids of another plugin format, or
// ones arriving with no preset pending, are ignored.
void add_plugin_id(const clap_preset_discovery_metadata_receiver_t* receiver, const clap_universal_plugin_id_t* plugin_id) noexcept {
  PresetCollector& collector = collector_of(receiver);
  if (plugin_id == nullptr) return;
  const PluginText abi = read_plugin_text(plugin_id->abi);
  if (!abi.readable() || abi.text != "clap") return;
  const PluginText id = read_plugin_text(plugin_id->id);
  if (id.readable() && id.text == collector.native_id && collector.pending) collector.pending->matched = true;
}

void set_soundpack_id(const clap_preset_discovery_metadata_receiver_t* receiver, const char* soundpack_id) noexcept {
  PresetCollector& collector = collector_of(receiver);
  const PluginText id = read_plugin_text(soundpack_id);
  if (!id.readable()) return;
  const auto pack = collector.soundpacks->find(std::string(id.text));
  if (pack == collector.soundpacks->end()) return;
  // Built from folder_base, not from the current folder, so a second soundpack id replaces the
  // first instead of stacking on it.
  collector.metadata.folder = soundpack_folder_label(pack->second, collector.folder_base);
}

void add_creator(const clap_preset_discovery_metadata_receiver_t* receiver, const char* creator) noexcept {
  PresetCollector& collector = collector_of(receiver);
  const PluginText text = read_plugin_text(creator);
  if (!text.readable()) return;
  collector.metadata.creator = add_creator_text(collector.metadata.creator, text.text);
}

void add_feature(const clap_preset_discovery_metadata_receiver_t* receiver, const char* feature) noexcept {
  PresetCollector& collector = collector_of(receiver);
  const PluginText text = read_plugin_text(feature);
  if (!text.readable()) return;
  std::string tag = strip_controls_truncate(clean_label(text.text), kTagBytes);
  std::vector<std::string>& tags = collector.metadata.tags;
  // Compared after the cut, so two features alike in their first 48 bytes count as one tag. Extra
  // or repeated tags are dropped without marking the catalogue partial.
  if (tag.empty() || tags.size() >= kPresetTagLimit || std::find(tags.begin(), tags.end(), tag) != tags.end()) return;
  tags.push_back(std::move(tag));
}

// These four reports are not kept, but the receiver still carries callbacks for them, so a plugin
// may call them without meeting a null pointer.
void set_flags(const clap_preset_discovery_metadata_receiver_t* /*receiver*/, std::uint32_t /*flags*/) noexcept {}
void set_description(const clap_preset_discovery_metadata_receiver_t* /*receiver*/, const char* /*text*/) noexcept {}
void set_timestamps(const clap_preset_discovery_metadata_receiver_t* /*receiver*/, clap_timestamp /*created*/,
                    clap_timestamp /*modified*/) noexcept {}
void add_extra_info(const clap_preset_discovery_metadata_receiver_t* /*receiver*/, const char* /*key*/,
                    const char* /*value*/) noexcept {}

// One provider's turn: every declared location in order, each file or plugin entry offered to
// get_metadata, and what a refused call added taken back out.
void collect_presets(const clap_preset_discovery_provider_t& provider, const DiscoveryDeclarations& declared,
                     NativePresetCatalog& catalog, std::uint32_t& budget, bool& partial) {
  PresetCollector collector;
  collector.native_id = catalog.native_id;
  collector.items = &catalog.items;
  collector.soundpacks = &declared.soundpacks;
  // Both totals start from what earlier providers left in the catalogue, so the limits hold for
  // the whole of it and not for each provider anew.
  collector.byte_total = catalog_byte_total(catalog.items);
  collector.printed_total = catalog_printed_bytes(catalog);
  collector.partial = declared.partial;
  const clap_preset_discovery_metadata_receiver_t receiver{
      &collector,  on_error,       begin_preset,   add_plugin_id, set_soundpack_id, set_flags,
      add_creator, set_description, set_timestamps, add_feature,   add_extra_info};

  // A provider may declare more from inside get_metadata; the walk goes over what stood before it.
  const std::vector<DeclaredLocation> locations = declared.locations;
  for (const DeclaredLocation& location : locations) {
    std::vector<std::optional<std::string>> entries;
    if (location.kind == CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN) {
      entries.emplace_back(std::nullopt);
    } else {
      // Read afresh for each location, so extensions declared during an earlier get_metadata call
      // apply to the locations still to come.
      const std::vector<std::string> extensions = declared.extensions;
      for (std::string& path : walk_preset_location(*location.location, extensions, budget, collector.partial)) {
        if (base::is_valid_utf8(path)) {
          entries.emplace_back(std::move(path));
        } else {
          // Keeps a place for a path that cannot be passed on as UTF-8; the loop below meets it as
          // a file without an entry, marks the catalogue partial and goes on.
          entries.emplace_back(std::nullopt);
        }
      }
    }
    for (const std::optional<std::string>& entry : entries) {
      if (catalog.items.size() >= presets::kNativeCatalogItemLimit) {
        collector.partial = true;
        break;
      }
      const bool file = location.kind == CLAP_PRESET_DISCOVERY_LOCATION_FILE;
      if (file && !entry) {
        collector.partial = true;
        continue;
      }
      collector.kind = location.kind;
      collector.location = file ? entry : std::nullopt;
      collector.folder_base = file ? relative_folder_label(*location.location, *entry) : std::string();
      // Commits only append, so the old length and totals are enough to take back whatever this
      // call adds, including presets committed by begin_preset part way through.
      const std::size_t items_before = catalog.items.size();
      const std::size_t total_before = collector.byte_total;
      const std::size_t printed_before = collector.printed_total;
      const bool reported = provider.get_metadata(&provider, location.kind, file ? entry->c_str() : nullptr, &receiver);
      if (reported) {
        // No further begin_preset comes to commit the last preset of this entry, so it is done
        // here; for a file with a single preset this is the only commit.
        commit_pending_preset(collector);
      } else {
        collector.partial = true;
        // A call that reports three matching presets and then returns false has had two committed
        // by begin_preset; both go, and the third is cleared so that it cannot leak into the next
        // entry.
        catalog.items.resize(items_before);
        collector.byte_total = total_before;
        collector.printed_total = printed_before;
        collector.pending.reset();
      }
    }
  }
  partial = partial || collector.partial;
}

// init succeeded: deinit runs on every way out, before the library is released.
struct EntryScope {
  const clap_plugin_entry_t* entry;
  explicit EntryScope(const clap_plugin_entry_t* initialised) : entry(initialised) {}
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;
  ~EntryScope() {
    if (entry->deinit != nullptr) entry->deinit();
  }
};

}  // namespace

// For a name of 4 bytes, no location and a load key of 2, the measure is the metadata's JSON
// length plus 4 + 0 + 2 + 128 = 134.
std::size_t catalog_item_measure(std::string_view name, const NativePresetLocation& target, const PresetMetadata& metadata) {
  // Texts by their raw bytes and a fixed allowance for the rest of the item; what is printed is
  // bounded by the reader's own cap.
  return json::to_json(metadata).size() + name.size() + raw_length(target.location) + raw_length(target.load_key) +
         kItemOverhead;
}

std::size_t catalog_item_printed_bytes(const NativePreset& item) {
  return json::to_json(item).size() + 1;  // and the comma before the next
}

std::size_t catalog_printed_bytes(const NativePresetCatalog& catalog) {
  // The flags at their longest, "false", and the closing line feed.
  std::size_t total = presets::native_preset_catalog_to_json({catalog.native_id, false, false, {}}).size() + 1;
  for (const NativePreset& item : catalog.items) total += catalog_item_printed_bytes(item);
  return total;
}

std::size_t catalog_byte_total(std::span<const NativePreset> items) {
  std::size_t total = 0;
  for (const NativePreset& item : items) total += catalog_item_measure(item.name, item.target, item.metadata);
  return total;
}

void sort_and_deduplicate(std::vector<NativePreset>& items) {
  std::vector<std::pair<std::string, NativePreset>> keyed;
  keyed.reserve(items.size());
  for (NativePreset& item : items) {
    std::string key = presets::preset_lower_case(item.name);
    keyed.emplace_back(std::move(key), std::move(item));
  }
  // Case is folded in the key alone: "Zed" and "apple" compare as "zed" and "apple", so "apple"
  // comes first, where raw bytes would put "Zed" first. The id breaks ties so that equal names
  // keep one order whatever order the providers reported them in.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& left, const auto& right) {
    if (left.first != right.first) return left.first < right.first;
    return left.second.id < right.second.id;
  });
  items.clear();
  std::map<std::string_view, bool> seen;
  for (auto& [key, item] : keyed) {
    if (!seen.emplace(item.id, true).second) continue;
    items.push_back(std::move(item));
  }
}

base::Result<NativePresetCatalog, DiscoveryError> discover_clap_presets(std::string_view bundle, std::string_view native_id,
                                                                       const std::optional<std::string>& hosted_module,
                                                                       LibraryLifetime lifetime) {
  if (native_id.empty() || native_id.size() > kNativeIdBytes || !presets::path_text_is_absolute(bundle)) {
    return fail("invalid discovery request");
  }
  auto binary = platform::plugin_library_binary(std::filesystem::path(bundle));
  if (!binary) return fail(binary.error().text());
  std::filesystem::path library = *binary;
  if (hosted_module) {
    auto hosted = platform::plugin_library_binary(std::filesystem::path(*hosted_module));
    if (!hosted) return fail(hosted.error().text());
    library = *hosted;
  }

  auto loaded = platform::SharedLibrary::open(library);
  if (!loaded) return fail("LoadLibraryExW failed: " + loaded.error().loader_text);
  auto symbol = loaded->symbol("clap_entry");
  if (!symbol) return fail("GetProcAddress failed: " + symbol.error().loader_text);
  const auto* entry = static_cast<const clap_plugin_entry_t*>(*symbol);
  // Done before the entry is checked or run, so failures further down leave the library loaded
  // too.
  if (lifetime == LibraryLifetime::keep_until_exit) loaded->keep_loaded();
  if (entry == nullptr) return fail("null CLAP entry");
  if (entry->init == nullptr) return fail("missing entry init");
  // The bundle's path as it was given, not the binary's.
  const std::string bundle_text(bundle);
  if (!entry->init(bundle_text.c_str())) return fail("CLAP entry init rejected");
  // Being declared after `loaded` is what makes its destructor run first, so the two must keep
  // this order; a rejected init has returned above and gets no deinit.
  const EntryScope scope(entry);
  if (entry->get_factory == nullptr) return fail("missing entry factory");

  const auto* factory = static_cast<const clap_preset_discovery_factory_t*>(entry->get_factory(CLAP_PRESET_DISCOVERY_FACTORY_ID));
  // The compatibility id is asked for only when the current one yields nothing; both results are
  // read through the same structure.
  if (factory == nullptr) {
    factory = static_cast<const clap_preset_discovery_factory_t*>(entry->get_factory(CLAP_PRESET_DISCOVERY_FACTORY_ID_COMPAT));
  }
  NativePresetCatalog catalog{std::string(native_id), factory != nullptr, false, {}};
  if (factory == nullptr) return catalog;
  if (factory->count == nullptr) return fail("missing provider count");

  const std::uint32_t count = factory->count(factory);
  if (count > kProviderLimit) catalog.partial = true;
  // One budget for all providers: it is passed by reference down to each walk, so a provider with
  // huge folders leaves less for those after it.
  std::uint32_t budget = kWalkVisitBudget;
  const clap_version_t version{1, 2, 2};
  for (std::uint32_t index = 0; index < std::min<std::uint32_t>(count, kProviderLimit); ++index) {
    // Tested inside the loop, so a factory that counts no providers needs neither this callback
    // nor create and gives an empty catalogue.
    if (factory->get_descriptor == nullptr) return fail("missing provider descriptor");
    const clap_preset_discovery_provider_descriptor_t* descriptor = factory->get_descriptor(factory, index);
    if (descriptor == nullptr) {
      catalog.partial = true;
      continue;
    }
    const PluginText id = read_plugin_text(descriptor->id);
    if (!id.readable()) {
      catalog.partial = true;
      continue;
    }
    const std::string provider_id(id.text);
    // The indexer points at this object and the provider may call it until destroyed, so both live
    // to the end of the iteration, past destroy.
    DiscoveryDeclarations declared;
    const clap_preset_discovery_indexer_t indexer{version,           "Brindlex",        "Brindlex",        "",
                                                  "1",               &declared,         declare_filetype, declare_location,
                                                  declare_soundpack, indexer_extension};
    if (factory->create == nullptr) return fail("missing provider creation");
    const clap_preset_discovery_provider_t* provider = factory->create(factory, &indexer, provider_id.c_str());
    if (provider == nullptr) {
      catalog.partial = true;
      continue;
    }
    // The order matters: init runs before get_metadata is looked at, and a provider that fails
    // either test is still destroyed below.
    if (provider->init == nullptr || !provider->init(provider) || provider->get_metadata == nullptr) {
      catalog.partial = true;
    } else {
      bool provider_partial = false;
      collect_presets(*provider, declared, catalog, budget, provider_partial);
      catalog.partial = catalog.partial || provider_partial;
    }
    if (provider->destroy != nullptr) provider->destroy(provider);
  }

  sort_and_deduplicate(catalog.items);
  // Last, since it judges the finished list; a failure here discards all of it instead of marking
  // it partial.
  if (auto checked = presets::native_preset_catalog_check(catalog, native_id); !checked) {
    return fail(checked.error().text());
  }
  return catalog;
}

}  // namespace brindlex::plugin_host::clap_presets
