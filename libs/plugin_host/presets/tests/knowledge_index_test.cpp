/*
 * Tests how presets get a content-based identity, how a worker turns observations, stored records
 * and received values into one shared tag map, and how that worker talks to an outside exchange
 * through plain files. The first tests call the identity, settings and stamp functions directly.
 * The middle ones drive a KnowledgeWorker by hand through the Index fixture: receive an
 * observation or snapshot, call visit_next until it returns false, then look at the map and the
 * index folder. The last runs the same path on the real thread, where the map may be read only
 * under its lock.
 */
#include "brindlex/plugin_host/presets/knowledge_index.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/stepping_clock.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::presets {
namespace {

namespace fs = std::filesystem;
using test_support::file_content;
using test_support::write_file_content;

// File times and the wall clock are both in nanoseconds here, so every span in seconds is
// multiplied by this.
constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::string_view kFileContent = "fixture preset bytes";

// The null third field means no VST3 class is known, which suits a CLAP plugin.
KnowledgeIdentitySource clap_source() { return {"org.example.fixture", "1.2.0", nullptr}; }

// Sets a file's time from nanoseconds since the Unix epoch. The file clock may have another epoch,
// hence the conversion through sys_time instead of using the number directly.
void set_modified(const fs::path& path, std::uint64_t nanoseconds) {
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(
                                std::chrono::nanoseconds(nanoseconds))));
}

// Pins the identity to fixed digests, so a change to the hashed fields or their order shows up
// here. Then it goes through the items that must have no identity, and ends with a stop request.
TEST(KnowledgeIdentity, HashesLengthPrefixedFieldsOfFilesAndBuiltInPresets) {
  test_support::TemporaryFolder folder;
  const fs::path file = folder.path() / "Warm.preset";
  write_file_content(file, kFileContent);
  auto vst3_class = std::make_shared<Vst3ClassIdentity>();
  ASSERT_TRUE(vst3_class->vst3_class_identity_offer("0123456789abcdef0123456789abcdef"));
  const KnowledgeIdentitySource vst3{"org.example.fixture", "", vst3_class};
  // The digests were recomputed apart from this code, with sha256sum over the fields.
  EXPECT_EQ(knowledge_identity({"p", "", file.string(), std::nullopt, 0}, clap_source()),
            "e12bbc87ee89ff2672ed1a299212a4abf4209684fe84d2380e6c56d3fc845534");
  EXPECT_EQ(knowledge_identity({"p", "", std::nullopt, "factory/Pad", 1}, clap_source()),
            "02b040449dc5145d213ab6b576d410096396379f8c5cd9e618fd0d138bc1986f");
  // This is the same file as in the first digest, but with a VST3 class in the source and a load
  // key in the item, and the digest differs.
  EXPECT_EQ(knowledge_identity({"p", "", file.string(), "Pads/Warm", 0}, vst3),
            "3707162f09ba21cbdcac7a8978b2f35910bbbb91bd114797d9b6ce82798a8230");

  fs::create_directories(folder.path() / "real");
  write_file_content(folder.path() / "real" / "x.preset", kFileContent);
  fs::create_directory_symlink(folder.path() / "real", folder.path() / "linked");
  fs::create_symlink(file, folder.path() / "link.preset");
  write_file_content(folder.path() / "empty.preset", "");
  // The source is held by reference, so it has to outlive the table; a temporary returned by
  // clap_source() would dangle once the vector had copied the case.
  struct Case {
    const char* what;
    KnowledgeItem item;
    const KnowledgeIdentitySource& source;
  };
  const auto source = clap_source();
  const std::vector<Case> none{
      {"a saved sound", {"p", "", std::nullopt, "qx:managed:" + std::string(64, 'a'), 2}, source},
      {"a saved sound's key on a file", {"p", "", file.string(), "qx:managed:x", 0}, source},
      {"a VST3 program", {"p", "", std::nullopt, "vst3-program:3", 1}, source},
      {"an absolute load key", {"p", "", std::nullopt, "/factory/Pad", 1}, source},
      {"a drive load key", {"p", "", std::nullopt, "C:factory", 1}, source},
      {"a built-in preset of a VST3 plugin", {"p", "", std::nullopt, "factory/Pad", 1}, vst3},
      {"a built-in preset without a key", {"p", "", std::nullopt, "", 1}, source},
      {"a relative location", {"p", "", "Warm.preset", std::nullopt, 0}, source},
      {"a link", {"p", "", (folder.path() / "link.preset").string(), std::nullopt, 0}, source},
      {"a linked folder on the way", {"p", "", (folder.path() / "linked" / "x.preset").string(), std::nullopt, 0}, source},
      {"an empty file", {"p", "", (folder.path() / "empty.preset").string(), std::nullopt, 0}, source},
      {"a missing file", {"p", "", (folder.path() / "missing").string(), std::nullopt, 0}, source},
  };
  for (const auto& c : none) EXPECT_EQ(knowledge_identity(c.item, c.source), std::nullopt) << c.what;
  // The same file reached through its real folder does have an identity, so the linked-folder case
  // above is refused for the link and not for the file's content.
  EXPECT_TRUE(knowledge_identity({"p", "", (folder.path() / "real" / "x.preset").string(), std::nullopt, 0}, source));
  // With the stop flag already set, even a file that has an identity gives none, so callers must
  // not read an empty result as proof that the item can never have one.
  const std::atomic<bool> stop{true};
  EXPECT_EQ(knowledge_identity({"p", "", file.string(), std::nullopt, 0}, source, &stop), std::nullopt);
}

// Segments are separated by " / " with its spaces. "Mine / FACTORY" contains the segment Factory
// and is excluded, while "Factory/Pads" is one single segment that equals nothing in the list and
// stays allowed.
TEST(KnowledgeIndex, BanksAreExcludedByWholeSegmentsIgnoringCase) {
  const PresetIndexSettings nothing_excluded{};
  const PresetIndexSettings factory{false, {"Factory"}};
  EXPECT_TRUE(settings_bank_allowed(nothing_excluded, "Factory / Pads"));
  EXPECT_FALSE(settings_bank_allowed(factory, "factory / Pads"));
  EXPECT_FALSE(settings_bank_allowed(factory, "Mine / FACTORY"));
  EXPECT_TRUE(settings_bank_allowed(factory, "MyFactory"));
  EXPECT_TRUE(settings_bank_allowed(factory, "Factory/Pads"));
}

// The extra 5 nanoseconds show that the time is kept below the second. An item without a location
// has the stamp {0, 0}, whereas a link, a folder or a missing file has no stamp at all.
TEST(KnowledgeIndex, StampsAreTheFilesSizeAndTimeWithoutFollowingLinks) {
  test_support::TemporaryFolder folder;
  const fs::path file = folder.path() / "a";
  write_file_content(file, "12345");
  set_modified(file, 1'700'000'000 * kSecond + 5);
  fs::create_symlink(file, folder.path() / "link");
  EXPECT_EQ(knowledge_file_stamp(std::nullopt), (PresetIdentityStamp{0, 0}));
  EXPECT_EQ(knowledge_file_stamp(file.string()), (PresetIdentityStamp{5, 1'700'000'000 * kSecond + 5}));
  EXPECT_EQ(knowledge_file_stamp((folder.path() / "link").string()), std::nullopt);
  EXPECT_EQ(knowledge_file_stamp(folder.path().string()), std::nullopt);
  EXPECT_EQ(knowledge_file_stamp((folder.path() / "missing").string()), std::nullopt);
}

// A worker on a temporary index folder, under a wall clock the test sets and a steady clock that
// moves a second at every look, so that every refresh reads the settings.
struct Index {
  // The folder and the settings file are in place before the worker is made, which is why the
  // worker is an optional filled in the body and not in the initialisers.
  explicit Index(std::string_view settings = {}) {
    fs::create_directories(index);
    if (!settings.empty()) write_file_content(index / "settings.json", settings);
    worker.emplace(index, clap_source(), shared, clock());
  }
  // The wall clock callback reads the member through this, so a test can move time by changing
  // wall. It also means that an Index must stay where it is for as long as its worker lives.
  KnowledgeTime clock() {
    return {[this] { return wall; }, std::make_shared<test_support::SteppingClock>(std::chrono::seconds(1))};
  }
  // The name is appended to the content, so presets with different names have different bytes and
  // therefore different identities. Each call writes the file again and may change its time, so
  // tests build an item once and reuse it.
  fs::path preset(const std::string& name) {
    const fs::path path = folder.path() / "presets" / name;
    fs::create_directories(path.parent_path());
    write_file_content(path, std::string(kFileContent) + name);
    return path;
  }
  KnowledgeItem item(const std::string& id, const std::string& name, std::string bank = "Factory / Pads") {
    return {id, std::move(bank), preset(name).string(), std::nullopt, 0};
  }
  // Takes the stamp at the moment of the call, so the observation matches the file as it is now.
  // The location must have a stamp, since the result is dereferenced unchecked.
  void observe(const KnowledgeItem& item, std::uint8_t tags) {
    worker->receive(KnowledgeObservation{item, *knowledge_file_stamp(item.location), tags});
  }
  // Replaces the worker's snapshot and then walks it to the end on the calling thread, so the
  // results can be checked as soon as this returns.
  void visit_all(std::vector<KnowledgeItem> items) {
    worker->receive(KnowledgeSnapshot{std::move(items)});
    while (worker->visit_next()) {
    }
  }
  // Keeps two answers apart: nullopt means that the map has no entry for the preset, 0 that it has
  // an entry without tags.
  std::optional<std::uint8_t> published(const std::string& id) {
    const std::scoped_lock hold(shared->lock);
    const auto found = shared->tags.find(id);
    return found == shared->tags.end() ? std::nullopt : std::optional(found->second);
  }
  std::uint64_t generation() {
    const std::scoped_lock hold(shared->lock);
    return shared->generation;
  }
  // The order of the members matters. The index path is built from the folder, and the worker
  // comes last so that it is destroyed first, while the folder and the wall time its clock reads
  // still exist.
  test_support::TemporaryFolder folder;
  fs::path index = folder.path() / "preset-index-v2";
  std::shared_ptr<KnowledgeShared> shared = std::make_shared<KnowledgeShared>();
  std::uint64_t wall = 1'800'000'000 * kSecond;
  std::optional<KnowledgeWorker> worker;
};

TEST(KnowledgeIndex, WithoutCommunitySharingOnlyRecordsAreWritten) {
  Index index;
  const KnowledgeItem warm = index.item("p1", "warm");
  index.observe(warm, kSoundTagSustained | kSoundTagNoisy);
  const auto record = preset_identity_record_read(index.index, "p1");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->local, kSoundTagSustained | kSoundTagNoisy);
  EXPECT_EQ(record->key, std::nullopt) << "no identity is computed";
  EXPECT_LE(file_content(index.index / "records" / "p1").size(), kPresetIdentityFileBytes);
  EXPECT_EQ(index.published("p1"), kSoundTagSustained | kSoundTagNoisy);
  EXPECT_FALSE(fs::exists(index.index / "votes"));
  EXPECT_FALSE(fs::exists(index.index / "requests"));

  // A fresh worker fills its map from the record; a file changed since makes the record stale.
  Index again;
  // The second fixture starts on a folder of its own; its worker is replaced by one on the first
  // fixture's folder. The map stays its own and empty, so what it publishes can come only from the
  // record on disk.
  again.index = index.index;
  again.worker.emplace(index.index, clap_source(), again.shared, again.clock());
  again.visit_all({warm});
  EXPECT_EQ(again.published("p1"), kSoundTagSustained | kSoundTagNoisy);
  // The file shrinks from 24 bytes to 7, so its stamp differs even if the file system gives both
  // writes the same time.
  write_file_content(*warm.location, "changed");
  again.visit_all({warm});
  EXPECT_EQ(again.published("p1"), 0);
  // An observation whose stamp is not the file's is dropped.
  const KnowledgeItem cold = index.item("p2", "cold");
  index.worker->receive(KnowledgeObservation{cold, PresetIdentityStamp{1, 2}, kSoundTagPlucky});
  EXPECT_FALSE(fs::exists(index.index / "records" / "p2"));
}

TEST(KnowledgeIndex, VotesAndRequestsFollowTheExchangeWindows) {
  Index index(R"({"community":true})");
  const KnowledgeItem warm = index.item("p1", "warm");
  // The exchange files are named by the identity, so the test computes it in the same way to know
  // where to look.
  const std::string key = *knowledge_identity(warm, clap_source());
  const fs::path vote = index.index / "votes" / key;
  const fs::path request = index.index / "requests" / key;

  // Tags of its own: a vote, the record with its key.
  index.observe(warm, kSoundTagPlucky);
  EXPECT_EQ(file_content(vote), R"({"folder":"Factory / Pads","tags":1})");
  EXPECT_EQ(preset_identity_record_read(index.index, "p1")->key, key);
  EXPECT_FALSE(fs::exists(request));
  // Not again while "sent" holds the same value.
  fs::remove(vote);
  fs::create_directories(index.index / "sent");
  // The vote was removed first, so if the worker wrote it again it would be seen. The "1" is the
  // same tag value as in the vote above.
  write_file_content(index.index / "sent" / key, "1");
  index.observe(warm, kSoundTagPlucky);
  EXPECT_FALSE(fs::exists(vote));

  // Without tags: a request, unless something was received within a day.
  const KnowledgeItem cold = index.item("p2", "cold");
  const std::string cold_key = *knowledge_identity(cold, clap_source());
  const fs::path cold_request = index.index / "requests" / cold_key;
  fs::create_directories(index.index / "received");
  const fs::path received = index.index / "received" / cold_key;
  write_file_content(received, "3");  // both bits of a pair: not a value
  // The age is measured against the fixture's wall time, not the real one. The value is unusable,
  // yet its recent arrival is enough to hold back a request.
  set_modified(received, index.wall - 3600 * kSecond);
  index.visit_all({cold});
  EXPECT_FALSE(fs::exists(cold_request)) << "received an hour ago";
  EXPECT_EQ(index.published("p2"), std::nullopt);
  // A day later the received file is 86400 + 3600 = 90000 seconds old, past the window of one day,
  // so the request is now due.
  index.wall += 86400 * kSecond;
  index.visit_all({cold});
  EXPECT_EQ(file_content(cold_request), R"({"folder":"Factory / Pads","tags":0})");
  // Not rewritten while it exists; written again once it is gone.
  write_file_content(cold_request, "kept");
  index.visit_all({cold});
  EXPECT_EQ(file_content(cold_request), "kept");
  fs::remove(cold_request);
  index.visit_all({cold});
  EXPECT_TRUE(fs::exists(cold_request));
  // A valid received value is what the map publishes for a preset without tags of its own.
  write_file_content(received, "34");
  // 34 is 32 + 2, the two flags expected below, and holds no two bits of the same pair.
  index.visit_all({cold});
  EXPECT_EQ(index.published("p2"), kSoundTagSustained | kSoundTagTonal);

  // A saved sound has no identity: a record with its tags, no key, no vote.
  const KnowledgeItem saved{"p3", "Saved sounds", std::nullopt, "qx:managed:" + std::string(64, 'a'), 2};
  // The stamp {0, 0} is the one that an item without a location has, so the observation is
  // accepted although there is no file.
  index.worker->receive(KnowledgeObservation{saved, PresetIdentityStamp{0, 0}, kSoundTagDark});
  const auto record = preset_identity_record_read(index.index, "p3");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->local, kSoundTagDark);
  EXPECT_EQ(record->key, std::nullopt);
}

TEST(KnowledgeIndex, SettingsChangesRestartTheVisitAndEmptyTheMap) {
  Index index(R"({"excludedBanks":["Factory"]})");
  const KnowledgeItem factory = index.item("p1", "a", "Factory / Pads");
  const KnowledgeItem mine = index.item("p2", "b", "MyFactory");
  // The records are written directly, so the visit has tags to publish without any observation
  // having been received.
  preset_identity_record_write(index.index / "records" / "p1",
                               {*knowledge_file_stamp(factory.location), std::nullopt, kSoundTagBright});
  preset_identity_record_write(index.index / "records" / "p2",
                               {*knowledge_file_stamp(mine.location), std::nullopt, kSoundTagDark});
  index.visit_all({factory, mine});
  EXPECT_EQ(index.published("p1"), std::nullopt) << "an excluded bank is skipped";
  EXPECT_EQ(index.published("p2"), kSoundTagDark);

  // Nothing excluded any more: the map is emptied and the visit starts over.
  const auto before = index.generation();
  write_file_content(index.index / "settings.json", R"({"excludedBanks":[]})");
  index.worker->refresh();
  EXPECT_GT(index.generation(), before);
  // Checked before the walk below, since afterwards the entry is back and the emptying could no
  // longer be seen.
  EXPECT_EQ(index.published("p2"), std::nullopt);
  // No new snapshot is sent: the worker goes over the one it already holds.
  while (index.worker->visit_next()) {
  }
  EXPECT_EQ(index.published("p1"), kSoundTagBright);
  EXPECT_EQ(index.published("p2"), kSoundTagDark);

  // A settings file with an extra key stops all processing until it goes.
  write_file_content(index.index / "settings.json", R"({"community":false,"extra":1})");
  index.worker->refresh();
  EXPECT_FALSE(index.worker->settings_available());
  index.visit_all({factory, mine});
  EXPECT_EQ(index.published("p1"), std::nullopt);
  // No settings file means the defaults, which exclude no bank, so p1 appears although the first
  // settings in this test left it out.
  fs::remove(index.index / "settings.json");
  index.worker->refresh();
  EXPECT_TRUE(index.worker->settings_available());
  index.visit_all({factory, mine});
  EXPECT_EQ(index.published("p1"), kSoundTagBright);

  // With community sharing on, touching "received-revision" walks the snapshot again.
  write_file_content(index.index / "settings.json", R"({"community":true})");
  index.worker->refresh();
  while (index.worker->visit_next()) {
  }
  // The file is empty, so its appearance alone has to count as a new revision.
  write_file_content(index.index / "received-revision", "");
  index.worker->refresh();
  EXPECT_TRUE(index.worker->has_pending());
  while (index.worker->visit_next()) {
  }
  index.worker->refresh();
  EXPECT_FALSE(index.worker->has_pending()) << "an unchanged revision restarts nothing";
}

TEST(KnowledgeIndex, TheWorkerThreadFillsTheMapFromASnapshot) {
  test_support::TemporaryFolder base;
  const fs::path preset = base.path() / "warm.preset";
  write_file_content(preset, kFileContent);
  const KnowledgeItem warm{"p1", "Pads", preset.string(), std::nullopt, 0};
  // The record goes into the "preset-index-v2" folder below the base, because the index is started
  // with the base path and not with the index folder itself.
  preset_identity_record_write(base.path() / "preset-index-v2" / "records" / "p1",
                               {*knowledge_file_stamp(warm.location), std::nullopt, kSoundTagTonal});
  auto index = KnowledgeIndex::knowledge_index_start(base.path(), clap_source());
  ASSERT_TRUE(index->running());
  ASSERT_TRUE(index->send(KnowledgeSnapshot{{warm}}));
  // The worker's publication is the event; the time-out is only a net.
  std::optional<std::uint8_t> published;
  (void)test_support::eventually([&] {
    // The lock is taken anew at each look and let go in between, so the worker can get in to
    // publish.
    const std::scoped_lock hold(index->shared()->lock);
    if (const auto found = index->shared()->tags.find("p1"); found != index->shared()->tags.end()) {
      published = found->second;
    }
    return published.has_value();
  });
  // This also covers a time-out: the tags would then still be nullopt and the comparison would
  // fail.
  EXPECT_EQ(published, kSoundTagTonal);
  index->stop();
  EXPECT_FALSE(index->send(KnowledgeSnapshot{})) << "a stopped index takes nothing";
}

}  // namespace
}  // namespace brindlex::plugin_host::presets
