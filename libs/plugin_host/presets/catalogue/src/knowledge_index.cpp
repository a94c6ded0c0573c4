/*
 * Works out, on a background thread, a sound-tag byte per preset and publishes it in a map shared
 * with other threads. KnowledgeIndex owns the thread and a bounded message queue; KnowledgeWorker
 * does the work, taking a snapshot of items to visit one by one or a single observation to handle
 * at once. Both end in process(), which checks the file's stamp, finds the preset's identity,
 * updates its record on disk and calls publish(). With the community setting on it also reads
 * received values and leaves vote and request files named by identity. Shared fields change under
 * shared_->lock, the queue under channel_lock_.
 */
#include "brindlex/plugin_host/presets/knowledge_index.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "brindlex/base/byte_order.hpp"
#include "brindlex/base/digest.hpp"
#include "brindlex/base/hex.hpp"
#include "brindlex/platform/file_status.hpp"
#include "brindlex/platform/private_files.hpp"
#include "brindlex/platform/thread_name.hpp"
#include "brindlex/plugin_bridge/presets.hpp"

namespace brindlex::plugin_host::presets {
namespace {

namespace fs = std::filesystem;

// Shortest time between two settings reads in refresh(), which may be called about once a
// millisecond while items are pending.
constexpr auto kSettingsPace = std::chrono::milliseconds(750);
// The pause between two visited items is a wait on the queue, so a new message gets in ahead of
// the backlog.
constexpr auto kBusyWait = std::chrono::milliseconds(1);
constexpr auto kIdleWait = std::chrono::milliseconds(200);

// Folds A to Z and nothing else, so other bytes, such as those of accented UTF-8 letters, must
// match exactly. The size test comes first because std::equal takes its length from left alone.
bool equal_ignoring_ascii_case(std::string_view left, std::string_view right) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return left.size() == right.size() &&
         std::equal(left.begin(), left.end(), right.begin(), [&](char a, char b) { return lower(a) == lower(b); });
}

// A null flag means the work cannot be stopped early.
bool stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(std::memory_order_acquire); }

// SHA-256 over fields, each its length (u64, little-endian) and its bytes, unless written bare.
class IdentityHash {
 public:
  // The length in front keeps neighbouring fields apart: "ab" then "c" gives other input than "a"
  // then "bc". field("clap") appends 12 bytes, eight for the number 4 and four for the text.
  void field(std::string_view bytes) {
    number(bytes.size());
    bare(bytes);
  }
  void number(std::uint64_t value) {
    std::array<std::uint8_t, 8> bytes{};
    base::write_le(bytes, 0, value);
    bare(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // Adds no length, so a caller with bytes of varying size must write number() first, as
  // knowledge_identity does for file content.
  void bare(std::string_view bytes) { data_.append(bytes); }
  [[nodiscard]] std::string hex() const { return base::hex_encode(base::sha256(data_)); }

 private:
  // The whole input is held: files are at most 16 MiB, and one is hashed at a time.
  std::string data_;
};

// Looks at each prefix in turn without following it: /a/b/c is checked as /a, /a/b and /a/b/c, the
// root being passed over. A part whose status cannot be read counts as a link, so the path is
// refused.
bool has_link_on_the_way(const fs::path& path) {
  fs::path walked;
  for (const auto& part : path) {
    walked /= part;
    if (walked == walked.root_path()) continue;
    auto status = platform::file_status(walked, false);
    if (!status || status->kind == platform::PathKind::link) return true;
  }
  return false;
}

// The file's bytes, read through a handle opened without following a link, in 32 KiB steps that
// each look at the stop flag. Nothing when the file changed size meanwhile.
std::optional<std::string> identity_file_bytes(const fs::path& path, const std::atomic<bool>* stop) {
  auto file = platform::RegularFileReader::open(path);
  if (!file) return std::nullopt;
  const std::uint64_t size = file->status().bytes;
  // An empty file has no content to tell it from other empty files, so it gets no identity.
  if (size == 0 || size > kKnowledgeIdentityFileBytes) return std::nullopt;
  // For a file of 40000 bytes the buffer holds 40001. The first step reads 32768, the second asks
  // for 7233 and gets 7232, which ends the loop with done equal to size.
  std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (stopped(stop)) return std::nullopt;
    const std::size_t step = std::min(kKnowledgeHashStepBytes, bytes.size() - done);
    auto got = file->read(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()) + done, step));
    if (!got) return std::nullopt;
    done += *got;
    // A short read is taken as the end of the file; the size comparison below then decides whether
    // the bytes are usable.
    if (*got < step) break;
  }
  // One byte more was asked for: a file that grew is as unfit as one that shrank.
  if (done != size) return std::nullopt;
  bytes.resize(done);
  return bytes;
}

// Nothing stands for a missing file, a non-regular one or one without a time. refresh() compares
// this result as it is, so a file that appears or vanishes counts as a change.
std::optional<std::uint64_t> modified_of(const fs::path& path) {
  auto status = platform::file_status(path, false);
  if (!status || status->kind != platform::PathKind::regular_file) return std::nullopt;
  return status->modified_nanoseconds;
}

void write_document(const fs::path& folder, const std::string& name, std::string_view content) {
  // Every write goes through "<random UUID>.writing" and a rename; a failure leaves nothing behind.
  if (!platform::ensure_private_folder(folder)) return;
  (void)platform::write_file_atomically(folder / name, content);
}

}  // namespace

// Splits the folder at " / " and compares whole segments: "Factory / Bass" is refused by an
// exclusion "bass", while "Factory / Bassline" is not. One excluded segment at any depth is
// enough.
bool settings_bank_allowed(const PresetIndexSettings& settings, std::string_view folder) {
  if (settings.excluded_banks.empty()) return true;
  constexpr std::string_view kSeparator = " / ";
  std::size_t start = 0;
  while (true) {
    const std::size_t end = folder.find(kSeparator, start);
    // With no separator left, npos as the length takes the rest. In "Factory / Bass" the first
    // segment is 7 bytes long and the next starts at 10.
    const std::string_view segment = folder.substr(start, end == std::string_view::npos ? end : end - start);
    for (const auto& excluded : settings.excluded_banks) {
      if (equal_ignoring_ascii_case(segment, excluded)) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + kSeparator.size();
  }
}

// The stamp is size and modification time, a cheap way to see that a file changed without hashing
// it. An item without a location gets the constant {0, 0}, so its stamp never differs between
// visits.
std::optional<PresetIdentityStamp> knowledge_file_stamp(const std::optional<std::string>& location) {
  if (!location) return PresetIdentityStamp{0, 0};
  auto status = platform::file_status(*location, false);
  if (!status || status->kind == platform::PathKind::directory || status->kind == platform::PathKind::link ||
      !status->modified_nanoseconds) {
    return std::nullopt;
  }
  return PresetIdentityStamp{status->bytes, *status->modified_nanoseconds};
}

std::optional<std::string> knowledge_identity(const KnowledgeItem& item, const KnowledgeIdentitySource& source,
                                              const std::atomic<bool>* stop) {
  // Keys that are paths, or begin like a drive letter, depend on where things lie on this computer
  // and give no identity. The test for ':' in second place also catches "C:..." on systems where
  // is_absolute() does not.
  if (item.load_key) {
    const std::string_view key = *item.load_key;
    if (key.starts_with("vst3-program:") || key.starts_with("qx:managed:") || fs::path(key).is_absolute() ||
        (key.size() >= 2 && key[1] == ':')) {
      return std::nullopt;
    }
  }
  const std::optional<std::string> class_id =
      source.class_identity ? source.class_identity->vst3_class_identity() : std::nullopt;
  IdentityHash hash;
  // This label and the order of the fields below are part of the digest. Changing either gives
  // presets new names, and existing records, votes and received files no longer match them.
  hash.field("qx-preset-identity-v1");
  hash.field(class_id ? "vst3" : "clap");
  hash.field(class_id ? *class_id : source.native_plugin_id);
  // Kind 0 is identified by its content. The path itself is not hashed, so equal files in
  // different folders share an identity if the plugin and load key agree.
  if (item.location_kind == 0) {
    if (!item.location || !fs::path(*item.location).is_absolute() || has_link_on_the_way(*item.location)) {
      return std::nullopt;
    }
    auto bytes = identity_file_bytes(*item.location, stop);
    if (!bytes) return std::nullopt;
    hash.field("file");
    // A missing load key and an empty one hash alike.
    hash.field(item.load_key.value_or(""));
    hash.number(bytes->size());
    hash.bare(*bytes);
    return hash.hex();
  }
  // There is no content to hash here, so the load key and the plugin version stand in for it; a
  // new version gives a new identity. Without a key, or with a class identity, there is none.
  if (item.location_kind == 1 && !class_id && item.load_key && !item.load_key->empty()) {
    hash.field("builtin");
    hash.field(source.plugin_version);
    hash.field(*item.load_key);
    return hash.hex();
  }
  return std::nullopt;
}

// Wall time is compared with file times, steady time paces the settings reads. A clock before 1970
// gives 0 rather than wrapping to a huge unsigned number.
KnowledgeTime KnowledgeTime::system() {
  return {[] {
            const auto since = std::chrono::system_clock::now().time_since_epoch();
            const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
            return count < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(count);
          },
          base::steady_clock()};
}

// ---- the worker's steps --------------------------------------------------------------------------

KnowledgeWorker::KnowledgeWorker(fs::path index_folder, KnowledgeIdentitySource source,
                                 std::shared_ptr<KnowledgeShared> shared, KnowledgeTime time,
                                 const std::atomic<bool>* stop)
    : folder_(std::move(index_folder)),
      source_(std::move(source)),
      shared_(std::move(shared)),
      time_(std::move(time)),
      stop_(stop) {
  // Runs on the thread that calls knowledge_index_start, before the worker's thread exists, so the
  // shared settings are filled in by the time that function returns.
  settings_ = plugin_settings_load(folder_);
  settings_read_at_ = time_.clock->now();
  const std::scoped_lock hold(shared_->lock);
  shared_->settings_unavailable = !settings_;
  shared_->community = settings_ && settings_->community;
  shared_->excluded_banks = settings_ ? settings_->excluded_banks : std::vector<std::string>{};
}

// A snapshot replaces the old list even if that was not finished, and items beyond the limit are
// dropped. An observation is handled at once and leaves the position in the list alone.
void KnowledgeWorker::receive(KnowledgeMessage message) {
  if (auto* snapshot = std::get_if<KnowledgeSnapshot>(&message)) {
    pending_ = std::move(snapshot->items);
    if (pending_.size() > kKnowledgeSnapshotLimit) pending_.resize(kKnowledgeSnapshotLimit);
    next_ = 0;
    return;
  }
  auto& observation = std::get<KnowledgeObservation>(message);
  process(observation.item, Kind::observation, observation.stamp, observation.sound_tags);
}

void KnowledgeWorker::store_settings(std::optional<PresetIndexSettings> settings) {
  settings_ = std::move(settings);
  {
    const std::scoped_lock hold(shared_->lock);
    shared_->settings_unavailable = !settings_;
    shared_->community = settings_ && settings_->community;
    shared_->excluded_banks = settings_ ? settings_->excluded_banks : std::vector<std::string>{};
    // Published tags may rest on a bank or community setting that no longer holds, so they go, and
    // resetting next_ has the pending items visited again under the new settings.
    shared_->tags.clear();
    ++shared_->generation;
  }
  next_ = 0;
}

void KnowledgeWorker::refresh() {
  const auto now = time_.clock->now();
  if (settings_read_at_ && now - *settings_read_at_ < kSettingsPace) return;
  // Set before loading, so a failed load is also not tried again until the pace has passed.
  settings_read_at_ = now;
  auto settings = plugin_settings_load(folder_);
  const bool changed = settings.has_value() != settings_.has_value() ||
                       (settings && (settings->community != settings_->community ||
                                     settings->excluded_banks != settings_->excluded_banks));
  if (changed) store_settings(std::move(settings));
  if (settings_ && settings_->community) {
    // revision_seen_ holds an optional inside an optional: outer empty means never looked, inner
    // empty means the file was absent. The first look thus restarts the list, and later ones do so
    // when the time differs, which lets process() pick up new received values.
    const std::optional<std::uint64_t> revision = modified_of(folder_ / "received-revision");
    if (!revision_seen_ || *revision_seen_ != revision) {
      revision_seen_ = revision;
      next_ = 0;
    }
  }
}

bool KnowledgeWorker::visit_next() {
  if (next_ >= pending_.size()) return false;
  // The position moves on before the work, so an item that process() gives up on is not retried
  // until something resets next_.
  const KnowledgeItem item = pending_[next_++];
  process(item, Kind::pending, {}, 0);
  return true;
}

void KnowledgeWorker::publish(const std::string& preset_id, std::uint8_t value) {
  const std::scoped_lock hold(shared_->lock);
  const auto found = shared_->tags.find(preset_id);
  // A preset not in the map counts as 0: publishing 0 for it changes nothing, while going from 3
  // to 0 is stored. The generation rises just when a value differs.
  if (found != shared_->tags.end() ? found->second != value : value != 0) {
    shared_->tags[preset_id] = value;
    ++shared_->generation;
  }
}

// Handles one item from stamp to published value. An early return leaves both the record and the
// published tag as they were.
void KnowledgeWorker::process(const KnowledgeItem& item, Kind kind, PresetIdentityStamp observed,
                              std::uint8_t observed_tags) {
  if (!settings_ || !settings_bank_allowed(*settings_, item.folder)) return;
  const std::optional<PresetIdentityStamp> stamp = knowledge_file_stamp(item.location);
  if (!stamp) return;  // a file that cannot be stamped cannot be recorded either
  std::optional<PresetIdentityRecord> record;
  if (auto read = preset_identity_record_read(folder_, item.preset_id)) {
    // A record counts only if it is accepted against the present stamp; otherwise the item is
    // handled as if it had none.
    record = preset_identity_record_trusted(std::move(*read), *stamp);
  }
  std::uint8_t local = 0;
  if (kind == Kind::observation) {
    if (observed != *stamp) return;  // the file changed after the audition
    local = observed_tags;
  } else if (record) {
    local = record->local;
  }
  std::optional<std::string> key = record ? record->key : std::nullopt;
  const bool community = settings_->community;
  // Hashing a file is the costly step, so a pending item with a recorded key skips it. An
  // observation computes the key afresh, and with community off none is computed.
  if (community && (kind == Kind::observation || !key)) {
    std::optional<std::string> computed = knowledge_identity(item, source_, stop_);
    // A stop also makes knowledge_identity return nothing. Without this test that would be taken
    // for a preset with no identity.
    if (stopped(stop_)) return;
    if (knowledge_file_stamp(item.location) != stamp) return;  // changed while it was read: later
    // The stamp agrees with the record but the identity does not, so the observed tags are dropped
    // instead of being stored under the new key.
    if (kind == Kind::observation && key && computed != key) local = 0;
    key = std::move(computed);
  }
  const PresetIdentityRecord updated{*stamp, key, local};
  // Unchanged records are not rewritten, and one with neither tags nor key is not written.
  if ((!record || *record != updated) && (local != 0 || key)) {
    write_document(folder_ / "records", item.preset_id, preset_identity_record_to_json(updated));
  }
  std::uint8_t value = local;
  if (community && key) {
    std::uint8_t received = 0;
    if (auto number = sound_tags_value_read(folder_, SoundTagsFolder::received, *key);
        number && plugin_bridge::sound_tags_are_valid(*number)) {
      received = *number;
    }
    const std::optional<std::uint64_t> received_at = modified_of(folder_ / "received" / *key);
    const std::uint64_t now = time_.wall_nanoseconds();
    // The test now >= *received_at keeps the unsigned subtraction from wrapping when the file's
    // time lies ahead of the clock; such a file does not count as recent.
    const bool received_recently =
        received_at && now >= *received_at && now - *received_at < kKnowledgeExchangeWindowSeconds * 1'000'000'000U;
    // Local tags become a vote unless the sent folder already holds the same value. With none, a
    // request is left, unless a value arrived within the window or a request is already there.
    if (local != 0) {
      if (sound_tags_value_read(folder_, SoundTagsFolder::sent, *key) != local) {
        write_document(folder_ / "votes", *key, json::to_json(KnowledgeVote{item.folder, local}));
      }
    } else if (!received_recently && !platform::file_status(folder_ / "requests" / *key, false)) {
      write_document(folder_ / "requests", *key, json::to_json(KnowledgeVote{item.folder, 0}));
    }
    // Local tags win; a received value only fills the gap.
    if (local == 0) value = received;
  }
  publish(item.preset_id, value);
}

// ---- the thread ------------------------------------------------------------------------------------

std::unique_ptr<KnowledgeIndex> KnowledgeIndex::knowledge_index_start(const fs::path& base_folder,
                                                                      KnowledgeIdentitySource source,
                                                                      KnowledgeTime time) {
  std::unique_ptr<KnowledgeIndex> index(new KnowledgeIndex());
  index->folder_ = base_folder / "preset-index-v2";
  index->shared_ = std::make_shared<KnowledgeShared>();
  auto worker = std::make_shared<KnowledgeWorker>(index->folder_, std::move(source), index->shared_, std::move(time),
                                                  &index->stop_);
  // The thread uses this raw pointer and the address of stop_. Both stay valid because the
  // destructor joins before the members go.
  KnowledgeIndex* self = index.get();
  // If the thread cannot start, the index is still returned: thread_ stays unjoinable and send()
  // answers false.
  if (auto thread = platform::start_named_thread("preset-tag-index", [self, worker] { self->run(*worker); })) {
    index->thread_ = std::move(*thread);
  }
  return index;
}

// Waits for the item in hand. Hashing looks at the stop flag between read steps, which keeps a
// large file from holding this up to its end.
KnowledgeIndex::~KnowledgeIndex() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void KnowledgeIndex::stop() {
  {
    // Setting the flag under the lock closes the gap between the thread's test of it and its
    // sleep; otherwise the notification could be missed and the wait run its full time.
    const std::scoped_lock hold(channel_lock_);
    stop_.store(true, std::memory_order_release);
  }
  channel_ready_.notify_all();
}

// Never waits for room: with a full queue, a stop under way or no thread, the message is dropped
// and false returned.
bool KnowledgeIndex::send(KnowledgeMessage message) {
  if (!thread_.joinable()) return false;
  {
    const std::scoped_lock hold(channel_lock_);
    if (stop_.load(std::memory_order_acquire) || channel_.size() >= kKnowledgeChannelCapacity) return false;
    channel_.push_back(std::move(message));
  }
  channel_ready_.notify_one();
  return true;
}

void KnowledgeIndex::run(KnowledgeWorker& worker) {
  while (!stop_.load(std::memory_order_acquire)) {
    // Without settings process() does nothing, so pending items then do not justify the short
    // wait.
    const auto wait = worker.settings_available() && worker.has_pending() ? kBusyWait : kIdleWait;
    std::optional<KnowledgeMessage> message;
    {
      // The lock is held just to take one message. The work happens after it is released, so
      // send() is not held up by file reads.
      std::unique_lock hold(channel_lock_);
      channel_ready_.wait_for(hold, wait, [this] { return stop_.load(std::memory_order_acquire) || !channel_.empty(); });
      if (stop_.load(std::memory_order_acquire)) return;
      if (!channel_.empty()) {
        message = std::move(channel_.front());
        channel_.pop_front();
      }
    }
    if (message) {
      worker.receive(std::move(*message));
      worker.refresh();
    } else if (worker.has_pending()) {
      // Refreshing first means the next item is judged by current settings, and a reset position
      // takes effect at once.
      worker.refresh();
      worker.visit_next();
    }
  }
}

}  // namespace brindlex::plugin_host::presets
