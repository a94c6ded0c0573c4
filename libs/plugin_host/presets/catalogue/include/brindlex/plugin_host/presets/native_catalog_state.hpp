#pragma once
// The native sounds one preset provider can offer, gathered from the hosted VST3 plugin's program
// list, the saved sounds of the managed library, the entries streamed while a scan runs and the
// last supervised scan, filtered by the user's settings, and turned into the visible list, the
// filter names and the status block. It lives on the provider thread; a scan runs on its own
// "preset-index-supervisor" thread and is never cancelled by a refresh.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/plugin_bridge/presets.hpp"
#include "brindlex/plugin_host/presets/factory_sources.hpp"
#include "brindlex/plugin_host/presets/knowledge_index.hpp"
#include "brindlex/plugin_host/presets/managed_preset.hpp"
#include "brindlex/plugin_host/presets/native_catalog_scan.hpp"
#include "brindlex/plugin_host/presets/vst3_programs.hpp"

namespace brindlex::plugin_host::presets {

inline constexpr std::size_t kCatalogFilterPage = 32;
inline constexpr std::size_t kCatalogProgressLists = 4;
inline constexpr std::string_view kSavedSoundsFolder = "Saved sounds";

// The lists a running scan streams: room for four; a fifth waits for none and is dropped.
class CatalogProgressChannel {
 public:
  bool try_send(std::vector<NativePreset> entries);
  [[nodiscard]] std::optional<std::vector<NativePreset>> try_receive();

 private:
  std::mutex lock_;
  std::deque<std::vector<NativePreset>> lists_;
};

struct CatalogFilterPage {
  std::uint64_t total = 0;
  std::vector<std::string> names;
  friend bool operator==(const CatalogFilterPage&, const CatalogFilterPage&) = default;
};

class NativeCatalogState {
 public:
  explicit NativeCatalogState(std::optional<CatalogWorkerRequest> worker = std::nullopt);
  NativeCatalogState(const NativeCatalogState&) = delete;
  NativeCatalogState& operator=(const NativeCatalogState&) = delete;
  // Sets the cancel flag and waits for a running scan, whose result is dropped.
  ~NativeCatalogState();

  void set_factory_sources(std::optional<FactorySourceChain> chain) { factory_ = std::move(chain); }
  [[nodiscard]] const std::optional<FactorySourceChain>& factory_sources() const { return factory_; }
  void set_knowledge(std::shared_ptr<KnowledgeIndex> knowledge) { knowledge_ = std::move(knowledge); }
  void set_saved_sounds(bool on) { saved_sounds_switch_ = on; }
  void native_catalog_attach_programs(std::shared_ptr<Vst3ProgramSlot> slot) { programs_slot_ = std::move(slot); }

  // Brings the state up to date and starts a scan when one is due (none yet, or forced).
  void native_catalog_refresh(bool force);
  // The managed library's saved sounds, as (id, name) summaries in the library's order.
  void native_catalog_sync_saved(const std::vector<ManagedPresetSummary>& saved, std::string_view native_identity);

  [[nodiscard]] plugin_bridge::NativeCatalogInfo native_catalog_status_text() const;
  // The filter names whose lower-case form holds the trimmed, lower-cased query, 32 from `offset`.
  [[nodiscard]] CatalogFilterPage native_catalog_filters_page(std::uint64_t offset, std::string_view query) const;
  [[nodiscard]] bool native_catalog_saved_sounds_available() const;

  [[nodiscard]] const std::vector<NativePreset>& visible() const { return visible_; }
  // Each visible entry's search text, lower-cased once per rebuild.
  [[nodiscard]] const std::vector<std::string>& visible_search_texts() const { return search_texts_; }
  [[nodiscard]] bool truncated() const { return truncated_; }
  [[nodiscard]] const std::vector<std::string>& filter_names() const { return filters_; }
  [[nodiscard]] bool scanning() const { return supervisor_.has_value(); }
  [[nodiscard]] const std::optional<CatalogOutcome>& outcome() const { return outcome_; }

 private:
  void send_snapshot();
  void rebuild();
  bool refresh_settings();

  std::optional<CatalogWorkerRequest> worker_;
  std::optional<FactorySourceChain> factory_;
  std::shared_ptr<KnowledgeIndex> knowledge_;
  std::shared_ptr<Vst3ProgramSlot> programs_slot_;
  std::shared_ptr<const Vst3ProgramCatalogue> programs_ = std::make_shared<const Vst3ProgramCatalogue>();
  std::vector<NativePreset> saved_;
  std::vector<NativePreset> streamed_;
  std::optional<CatalogOutcome> outcome_;
  std::shared_ptr<CatalogProgressChannel> progress_;
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<NativeCatalogScan> supervisor_;
  bool saved_sounds_switch_ = true;
  bool forced_once_ = false;
  // The settings and tags held, and the knowledge generation they came from.
  PresetIndexSettings settings_;
  bool settings_unavailable_ = false;
  bool settings_failed_before_ = false;
  std::unordered_map<std::string, std::uint8_t> tags_;
  std::optional<std::uint64_t> generation_;
  std::vector<NativePreset> visible_;
  std::vector<std::string> search_texts_;
  bool truncated_ = false;
  std::vector<std::string> filters_;
};

}  // namespace brindlex::plugin_host::presets
