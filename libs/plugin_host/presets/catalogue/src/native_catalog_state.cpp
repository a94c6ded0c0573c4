/*
 * Keeps the list of presets to browse, with the status, filters and search texts that go with it.
 * native_catalog_refresh moves things on: it takes in a new program table, collects a finished
 * scan or its streamed lists, reloads settings and starts a scan when one is needed.
 * native_catalog_sync_saved brings in the saved sounds. Both call rebuild when something changed,
 * which derives visible_, search_texts_ and filters_ afresh from the sources. A running scan hands
 * over its interim lists through the progress channel, which has its own lock.
 */
#include "brindlex/plugin_host/presets/native_catalog_state.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "brindlex/base/text.hpp"
#include "brindlex/plugin_host/presets/preset_query.hpp"

namespace brindlex::plugin_host::presets {
namespace {

using plugin_bridge::NativeCatalogInfo;
using plugin_bridge::NativeCatalogStatus;

// Measured in bytes, not characters. A longer folder part is left out of the filters, not cut.
constexpr std::size_t kFilterComponentBytes = 48;
constexpr std::size_t kReasonCharacters = 256;


}  // namespace

// Does not wait on a full queue: the new list is dropped and false returned. The scan callback in
// native_catalog_refresh ignores that result, so a slow reader costs interim lists, not scan time.
bool CatalogProgressChannel::try_send(std::vector<NativePreset> entries) {
  const std::scoped_lock hold(lock_);
  if (lists_.size() >= kCatalogProgressLists) return false;
  lists_.push_back(std::move(entries));
  return true;
}

std::optional<std::vector<NativePreset>> CatalogProgressChannel::try_receive() {
  const std::scoped_lock hold(lock_);
  if (lists_.empty()) return std::nullopt;
  auto list = std::move(lists_.front());
  lists_.pop_front();
  return list;
}

NativeCatalogState::NativeCatalogState(std::optional<CatalogWorkerRequest> worker) : worker_(std::move(worker)) {}

// Jobs started by native_catalog_refresh share cancel_, so raising it first asks a running scan to
// stop; the join then waits for its thread before the members go away.
NativeCatalogState::~NativeCatalogState() {
  cancel_->store(true, std::memory_order_release);
  if (supervisor_) (void)supervisor_->join();
}

// Returns whether a rebuild is needed. The shared copy is taken when its generation has moved; the
// settings file is then read on each call and wins where it differs. The first failed read empties
// the settings and marks them unavailable, which makes rebuild show nothing.
bool NativeCatalogState::refresh_settings() {
  bool changed = false;
  {
    KnowledgeShared& shared = *knowledge_->shared();
    const std::scoped_lock hold(shared.lock);
    if (!generation_ || *generation_ != shared.generation) {
      generation_ = shared.generation;
      settings_ = PresetIndexSettings{shared.community, shared.excluded_banks};
      settings_unavailable_ = shared.settings_unavailable;
      tags_ = shared.tags;
      changed = true;
    }
  }
  // The lock is released by now, so reading the file does not hold up other users of the shared
  // knowledge.
  auto read = plugin_settings_load(knowledge_->index_folder());
  if (!read) {
    if (settings_failed_before_) return changed;
    settings_ = {};
    settings_unavailable_ = true;
    settings_failed_before_ = true;
    return true;
  }
  // After a failed read even equal settings must go past this test, because settings_unavailable_
  // still has to be cleared.
  if (!settings_failed_before_ && read->community == settings_.community && read->excluded_banks == settings_.excluded_banks) {
    return changed;
  }
  settings_ = std::move(*read);
  settings_unavailable_ = false;
  settings_failed_before_ = false;
  tags_.clear();  // they come back with the next knowledge generation
  return true;
}

void NativeCatalogState::native_catalog_refresh(bool force) {
  bool catalogue_changed = false;
  if (programs_slot_) {
    auto current = programs_slot_->vst3_program_catalogue();
    if (current && current != programs_) {
      programs_ = std::move(current);
      catalogue_changed = true;
    }
    // The factory scan of VST3 presets needs the class identity: scan once more when it arrives.
    if (!forced_once_ && programs_slot_->class_identity()->vst3_class_identity()) {
      forced_once_ = true;
      force = true;
    }
  }
  if (supervisor_ && supervisor_->finished()) {
    outcome_ = supervisor_->join();
    supervisor_.reset();
    progress_.reset();
    streamed_.clear();
    catalogue_changed = true;
  } else if (!outcome_ && progress_) {
    // Each list replaces the one before, so the newest is left after draining. During a rescan
    // outcome_ is still set and this branch is not taken: the earlier result stays on show until
    // the new scan ends.
    while (auto list = progress_->try_receive()) {
      streamed_ = std::move(*list);
      catalogue_changed = true;
    }
  }
  // Settings are refreshed before the rebuild, so that it sees the new tags and exclusions. The
  // snapshot follows catalogue changes alone, since it is not filtered by settings.
  const bool settings_changed = knowledge_ && refresh_settings();
  if (catalogue_changed && knowledge_) send_snapshot();
  if (catalogue_changed || settings_changed) rebuild();

  if (!supervisor_ && (!outcome_ || force) && (worker_ || factory_)) {
    NativeCatalogScanJob job;
    job.worker = worker_;
    job.cancel = cancel_;
    // Each scan gets a fresh channel. The callback holds its own reference, so a late send still
    // finds a live object after progress_ is reset.
    progress_ = std::make_shared<CatalogProgressChannel>();
    if (factory_) {
      job.factory_scan = factory_source_file_scan(
          *factory_, [channel = progress_](const std::vector<NativePreset>& so_far) { (void)channel->try_send(so_far); });
    }
    auto started = NativeCatalogScan::start(std::move(job));
    if (started) {
      supervisor_.emplace(std::move(*started));
    } else {
      // A failed start is kept as the outcome, so the next refresh without force does not try
      // again.
      outcome_ = std::unexpected(started.error());
      progress_.reset();
    }
  }
}

void NativeCatalogState::native_catalog_sync_saved(const std::vector<ManagedPresetSummary>& saved,
                                                   std::string_view native_identity) {
  // Compares by position, name and load key, where id a1 stands as qx:managed:a1. A new order
  // alone therefore counts as a change, while an unchanged list costs no snapshot or rebuild.
  const auto same = [&] {
    if (saved.size() != saved_.size()) return false;
    for (std::size_t i = 0; i < saved.size(); ++i) {
      const NativePreset& entry = saved_[i];
      if (entry.name != saved[i].name || entry.target.kind != 2 ||
          entry.target.load_key != "qx:managed:" + saved[i].id) {
        return false;
      }
    }
    return true;
  };
  if (same()) return;
  saved_.clear();
  for (const auto& summary : saved) {
    NativePreset entry;
    entry.target = NativePresetLocation{2, std::nullopt, "qx:managed:" + summary.id};
    entry.id = native_preset_id(native_identity, entry.target);
    entry.name = summary.name;
    entry.metadata.folder = std::string(kSavedSoundsFolder);
    saved_.push_back(std::move(entry));
  }
  if (knowledge_) send_snapshot();
  rebuild();
}

// Items go in the order programs, saved sounds, scan result until the limit is reached, so the
// scan result is the first to be cut. Streamed lists are not sent.
void NativeCatalogState::send_snapshot() {
  KnowledgeSnapshot snapshot;
  const auto add = [&](const std::vector<NativePreset>& entries) {
    for (const auto& entry : entries) {
      if (snapshot.items.size() >= kKnowledgeSnapshotLimit) return;
      snapshot.items.push_back({entry.id, entry.metadata.folder, entry.target.location, entry.target.load_key,
                                entry.target.kind});
    }
  };
  add(programs_->entries);
  add(saved_);
  if (outcome_ && *outcome_) add((*outcome_)->items);
  (void)knowledge_->send(std::move(snapshot));
}

// Sources are taken in order of precedence: an id from an earlier one hides the same id in a later
// one. search_texts_ is filled in step with visible_, so the same index belongs to the same preset
// in both.
void NativeCatalogState::rebuild() {
  visible_.clear();
  search_texts_.clear();
  truncated_ = false;
  filters_.clear();
  if (!settings_unavailable_) {
    std::unordered_set<std::string> taken;
    const auto take = [&](const std::vector<NativePreset>& entries) {
      for (const auto& entry : entries) {
        if (truncated_) return;
        if (!settings_bank_allowed(settings_, entry.metadata.folder) || taken.contains(entry.id)) continue;
        // Reached only by an entry that is allowed and new, so a full list counts as truncated
        // only when something is really left out.
        if (visible_.size() == kNativeCatalogItemLimit) {
          truncated_ = true;
          return;
        }
        taken.insert(entry.id);
        NativePreset copy = entry;
        const auto tags = tags_.find(entry.id);
        // The mask from tags_ replaces whatever the entry carried, and an id without one gets 0.
        copy.metadata.sound_tags = tags == tags_.end() ? 0 : tags->second;
        visible_.push_back(std::move(copy));
      }
    };
    take(programs_->entries);
    take(saved_);
    take(streamed_);
    if (outcome_ && *outcome_) take((*outcome_)->items);
  }
  std::uint8_t sound_tags = 0;
  std::set<std::string> components;
  std::set<std::string> tags;
  search_texts_.reserve(visible_.size());
  for (const auto& entry : visible_) {
    const PresetMetadata& metadata = entry.metadata;
    search_texts_.push_back(
        preset_search_text({entry.name, metadata.folder, metadata.creator, metadata.tags, metadata.sound_tags}));
    sound_tags |= metadata.sound_tags;
    std::string_view folder = metadata.folder;
    // For "Bass / Deep" the first pass finds the separator at 4, keeps "Bass" and drops 4 + 3
    // characters; the second finds none, keeps "Deep" and stops.
    while (true) {
      const std::size_t end = folder.find(" / ");
      const std::string_view component = folder.substr(0, end);
      if (!component.empty() && component.size() <= kFilterComponentBytes) components.emplace(component);
      if (end == std::string_view::npos) break;
      folder.remove_prefix(end + 3);
    }
    for (const auto& tag : metadata.tags) {
      if (!tag.empty()) tags.insert(tag);
    }
  }
  const auto add = [&](std::string_view name) {
    if (filters_.size() < kNativeCatalogItemLimit) filters_.emplace_back(name);
  };
  for (std::size_t bit = 0; bit < kSoundTagNames.size(); ++bit) {
    if ((sound_tags & (1U << bit)) != 0) add(kSoundTagNames[bit]);
  }
  for (const auto& component : components) add(component);
  for (const auto& tag : tags) add(tag);
}

// The order of the tests decides. A first scan in progress outranks listed items, so streamed
// sounds appear under the indexing status; a rescan keeps the old outcome and thus the old status.
// After that a visible item gives supported or partial even if the scan failed, and the scan's own
// result decides only for an empty list.
NativeCatalogInfo NativeCatalogState::native_catalog_status_text() const {
  NativeCatalogInfo info;
  info.filters.assign(filters_.begin(), filters_.begin() + static_cast<std::ptrdiff_t>(std::min(filters_.size(), kCatalogFilterPage)));
  const bool bookmarks = saved_sounds_switch_ && !settings_unavailable_ && settings_bank_allowed(settings_, kSavedSoundsFolder);
  if (!bookmarks) info.can_bookmark = false;
  const auto set = [&](NativeCatalogStatus status, std::string reason) {
    info.status = status;
    info.reason = std::move(reason);
    return info;
  };
  const bool failed = outcome_ && !*outcome_;
  const bool partial_outcome = outcome_ && *outcome_ && (*outcome_)->partial;
  if (!outcome_ && supervisor_) return set(NativeCatalogStatus::indexing, "Indexing additional preset sources\u2026");
  if (!visible_.empty()) {
    if (truncated_ || programs_->partial || failed || partial_outcome) {
      return set(NativeCatalogStatus::partial,
                 "Some preset sources or metadata are unavailable; the listed sounds remain usable.");
    }
    return set(NativeCatalogStatus::supported, "Presets from the instrument and its recognized libraries.");
  }
  if (!worker_ && !factory_) {
    return set(NativeCatalogStatus::unsupported,
               "This adapter does not expose safe native preset loading. Saved states remain available.");
  }
  if (!outcome_) return set(NativeCatalogStatus::indexing, "Indexing the plugin's declared preset locations\u2026");
  if (failed) {
    const std::string reason = outcome_->error().text();
    return set(NativeCatalogStatus::failed, std::string(base::first_characters(reason, kReasonCharacters)));
  }
  if ((*outcome_)->supported && (*outcome_)->partial) {
    return set(NativeCatalogStatus::partial,
               "Partial native catalog: some locations or metadata were unavailable, or a scan limit was reached.");
  }
  if ((*outcome_)->supported) {
    return set(NativeCatalogStatus::supported,
               "Plug-in preset catalogue. Last loaded is history; current native selection and modified state are "
               "unverified.");
  }
  return set(NativeCatalogStatus::unsupported,
             "No compatible factory files or host preset list were found. Use the native browser or saved states.");
}

// The offset counts matches, not positions in filters_. With 5 matches and offset 3, matches 3 and
// 4 are returned if the page has room, and total is 5. The loop runs on after the page is full so
// that total covers every match. A blank query matches each name.
CatalogFilterPage NativeCatalogState::native_catalog_filters_page(std::uint64_t offset, std::string_view query) const {
  const std::string lowered = preset_lower_case(base::trim_white_space(query));
  CatalogFilterPage page;
  for (const auto& name : filters_) {
    if (!lowered.empty() && preset_lower_case(name).find(lowered) == std::string::npos) continue;
    if (page.total >= offset && page.names.size() < kCatalogFilterPage) page.names.push_back(name);
    ++page.total;
  }
  return page;
}

// Reads the settings file afresh instead of using settings_, so the answer does not depend on the
// last refresh. A failed read counts as no; without knowledge_ the switch alone decides.
bool NativeCatalogState::native_catalog_saved_sounds_available() const {
  if (!saved_sounds_switch_) return false;
  if (!knowledge_) return true;
  const auto settings = plugin_settings_load(knowledge_->index_folder());
  return settings && settings_bank_allowed(*settings, kSavedSoundsFolder);
}

}  // namespace brindlex::plugin_host::presets
