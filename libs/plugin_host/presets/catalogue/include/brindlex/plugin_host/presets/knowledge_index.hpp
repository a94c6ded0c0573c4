#pragma once
// The preset knowledge index: for every preset of the hosted plugin, its sound tags. One record per
// preset in "<base>/preset-index-v2/records", a shared preset id -> sound tags map for the
// catalogue, and, when the user has switched community sharing on, tags exchanged with other users
// through the index folder's "votes", "requests", "received" and "sent" folders (another program
// carries them). A content identity ("qx-preset-identity-v1") names a preset across machines.
//
// The worker runs on its own thread, "preset-tag-index"; the catalogue sends it snapshots of its
// entries and the provider single observations after an audition analysis. It never reports
// errors: unreadable files are absent, failed writes are dropped and tried again on a later visit.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/json/codec.hpp"
#include "brindlex/plugin_host/presets/preset_identity_record.hpp"
#include "brindlex/plugin_host/presets/preset_settings.hpp"
#include "brindlex/plugin_host/presets/vst3_programs.hpp"

namespace brindlex::plugin_host::presets {

inline constexpr std::size_t kKnowledgeChannelCapacity = 8;
inline constexpr std::size_t kKnowledgeSnapshotLimit = 16384;
inline constexpr std::uint64_t kKnowledgeIdentityFileBytes = 16777216;
inline constexpr std::size_t kKnowledgeHashStepBytes = 32768;
inline constexpr std::uint64_t kKnowledgeExchangeWindowSeconds = 86400;

// A preset excluded by bank is skipped when any segment of its folder, split at " / ", equals an
// excluded name ignoring ASCII case. Every preset is allowed when nothing is excluded.
[[nodiscard]] bool settings_bank_allowed(const PresetIndexSettings& settings, std::string_view folder);

// One catalogue entry as the index sees it.
struct KnowledgeItem {
  std::string preset_id;
  std::string folder;
  std::optional<std::string> location;
  std::optional<std::string> load_key;
  std::uint32_t location_kind = 0;  // 0 file, 1 inside the plugin, 2 saved sound
  friend bool operator==(const KnowledgeItem&, const KnowledgeItem&) = default;
};

// The size and change time of an item's file; (0, 0) without a location. Nothing for a location
// that is a folder or a link, cannot be read, or changed before 1970.
[[nodiscard]] std::optional<PresetIdentityStamp> knowledge_file_stamp(const std::optional<std::string>& location);

// What names the hosted plugin in a content identity.
struct KnowledgeIdentitySource {
  std::string native_plugin_id;
  std::string plugin_version;  // empty when the plugin has none
  std::shared_ptr<const Vst3ClassIdentity> class_identity;  // the VST3 class, once known; may be null
};

// The content identity of an item: 64 lower-case hexadecimal digits of SHA-256 over length-prefixed
// fields, or nothing for items that have none (saved sounds, VST3 programs, files that are links,
// empty, above 16 MiB or unreadable). Files are read in 32 KiB steps; a set stop flag abandons the
// hash.
[[nodiscard]] std::optional<std::string> knowledge_identity(const KnowledgeItem& item,
                                                            const KnowledgeIdentitySource& source,
                                                            const std::atomic<bool>* stop = nullptr);

struct KnowledgeSnapshot {
  std::vector<KnowledgeItem> items;  // at most 16,384
};
struct KnowledgeObservation {
  KnowledgeItem item;
  PresetIdentityStamp stamp;  // of the item's file when the audition was analysed
  std::uint8_t sound_tags = 0;
};
using KnowledgeMessage = std::variant<KnowledgeSnapshot, KnowledgeObservation>;

// What the worker publishes, behind one lock. Readers notice changes by the generation.
struct KnowledgeShared {
  std::mutex lock;
  std::vector<std::string> excluded_banks;
  bool community = false;
  bool settings_unavailable = false;
  std::unordered_map<std::string, std::uint8_t> tags;  // preset id -> sound tags
  std::uint64_t generation = 0;
};

// The worker's time: the wall clock (nanoseconds since 1970) for the age of exchange files, the
// monotonic clock for pacing. Tests give their own.
struct KnowledgeTime {
  std::function<std::uint64_t()> wall_nanoseconds;
  std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock();
  [[nodiscard]] static KnowledgeTime system();
};

// The vote and request documents: {"folder":…,"tags":…}.
struct KnowledgeVote {
  std::string folder;
  std::uint8_t tags = 0;
};
inline auto json_description(json::TypeTag<KnowledgeVote>) {
  return json::record<KnowledgeVote>("KnowledgeVote", json::UnknownKeys::refuse,
                                     json::field("folder", &KnowledgeVote::folder),
                                     json::field("tags", &KnowledgeVote::tags));
}

// The worker's state and its steps, apart from the thread, so that each step can be driven alone.
class KnowledgeWorker {
 public:
  KnowledgeWorker(std::filesystem::path index_folder, KnowledgeIdentitySource source,
                  std::shared_ptr<KnowledgeShared> shared, KnowledgeTime time,
                  const std::atomic<bool>* stop = nullptr);

  // A snapshot replaces the pending items and restarts the visit; an observation is processed now.
  void receive(KnowledgeMessage message);
  // Reads the settings again unless that was done less than 750 ms ago; a change empties the map.
  // Then, with community sharing on, a new "received-revision" restarts the visit.
  void refresh();
  // Processes the next pending item; false when none is left.
  bool visit_next();
  [[nodiscard]] bool has_pending() const { return next_ < pending_.size(); }
  [[nodiscard]] bool settings_available() const { return settings_.has_value(); }

 private:
  enum class Kind : std::uint8_t { pending, observation };
  void process(const KnowledgeItem& item, Kind kind, PresetIdentityStamp observed, std::uint8_t observed_tags);
  void publish(const std::string& preset_id, std::uint8_t value);
  void store_settings(std::optional<PresetIndexSettings> settings);

  std::filesystem::path folder_;
  KnowledgeIdentitySource source_;
  std::shared_ptr<KnowledgeShared> shared_;
  KnowledgeTime time_;
  const std::atomic<bool>* stop_;
  std::optional<PresetIndexSettings> settings_;
  std::optional<base::MonotonicInstant> settings_read_at_;
  std::optional<std::optional<std::uint64_t>> revision_seen_;  // "received-revision"'s time, once read
  std::vector<KnowledgeItem> pending_;
  std::size_t next_ = 0;
};

// The provider's handle: the channel to the worker thread, the shared state and the stop flag.
class KnowledgeIndex {
 public:
  // Reads the settings, creates the shared state (empty map, generation 0) and starts the thread
  // "preset-tag-index" on "<base>/preset-index-v2". Without a thread, messages are never processed.
  [[nodiscard]] static std::unique_ptr<KnowledgeIndex> knowledge_index_start(
      const std::filesystem::path& base_folder, KnowledgeIdentitySource source,
      KnowledgeTime time = KnowledgeTime::system());
  KnowledgeIndex(const KnowledgeIndex&) = delete;
  KnowledgeIndex& operator=(const KnowledgeIndex&) = delete;
  ~KnowledgeIndex();  // stops the worker and waits for its turn to end

  // Queues a message without waiting; false when eight are already queued or there is no worker.
  [[nodiscard]] bool send(KnowledgeMessage message);
  [[nodiscard]] const std::shared_ptr<KnowledgeShared>& shared() const { return shared_; }
  [[nodiscard]] const std::filesystem::path& index_folder() const { return folder_; }
  [[nodiscard]] bool running() const { return thread_.joinable(); }
  void stop();

 private:
  KnowledgeIndex() = default;
  void run(KnowledgeWorker& worker);

  std::filesystem::path folder_;
  std::shared_ptr<KnowledgeShared> shared_;
  std::atomic<bool> stop_{false};
  std::mutex channel_lock_;
  std::condition_variable channel_ready_;
  std::deque<KnowledgeMessage> channel_;
  std::jthread thread_;
};

}  // namespace brindlex::plugin_host::presets
