/*
 * Exercises the draft store against real files in a temporary folder: saving, loading, listing,
 * limits, locking and failed writes. A draft file is a 44-byte head (8 bytes of magic, a 4-byte
 * document length, a 32-byte SHA-256 digest), then the JSON document, then the plugin state. The
 * tests save through the store for normal use, and plant files or take the lock themselves to set
 * up states that a plain save would not produce.
 */
#include "brindlex/plugin_host/audition/draft_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <sstream>

#include "brindlex/base/digest.hpp"
#include "brindlex/base/hex.hpp"
#include "brindlex/platform/directory_entries.hpp"
#include "brindlex/platform/file_lock.hpp"
#include "brindlex/plugin_host/audition/draft_document.hpp"
#include "brindlex/test_support/child_process.hpp"
#include "brindlex/test_support/resource_limits.hpp"
#include "brindlex/test_support/spawned_program.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::audition {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kPluginId[] = "org.example.synth";
constexpr char kBadName[] = "Name must contain 1–96 bytes";

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string,
// not as an error.
std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}
// Replaces any earlier content. The temporary stream closes at the end of the statement, so the
// bytes are in the file before the next line runs.
void write_file(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

const std::vector<std::uint8_t> kState = {1, 2, 3, 4, 5};

using Kind = DraftError::Kind;

// The refusal's kind and the text the page shows for it.
void expect_refusal(const DraftError& error, Kind kind, std::string_view text) {
  EXPECT_EQ(error.kind, kind) << error.text();
  EXPECT_EQ(error.text(), text);
}

// Gives each test its own library folder and a store opened on it for kPluginId. Members are
// destroyed in reverse order, so the store goes before the folder it works in.
class Drafts : public ::testing::Test {
 protected:
  // Opening can fail, and a failed ASSERT in SetUp keeps the test body from running with an empty
  // store.
  void SetUp() override {
    auto opened = draft_store_open(library.path(), kPluginId);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    store.emplace(std::move(*opened));
  }
  // Returns the new draft's id. A function that returns a value cannot use ASSERT, so a failed
  // save is recorded and the test goes on with an empty id.
  std::string save(std::string_view name, std::optional<Phrase> phrase = std::nullopt) {
    auto saved = draft_store_save(*store, name, phrase, kState, std::nullopt);
    EXPECT_TRUE(saved.has_value()) << name << ": " << (saved ? "" : saved.error().text());
    return saved.value_or("");
  }
  fs::path file_of(const std::string& id) const { return store->folder() / (id + ".qxaudition"); }
  test_support::TemporaryFolder library;
  std::optional<DraftStore> store;
};

// On a disk that fills up part-way through a save, the save fails with the system's words and
// every draft already saved, the one it would have replaced included, stays whole.
TEST_F(Drafts, AFullDiskLosesNoDraft) {
  const std::string old = save("Old");
  const std::string before = read_file(file_of(old));
  const std::vector<std::uint8_t> large(8192, 7);
  // Leaves room for the small draft but not for one carrying 8192 bytes of state, so the write
  // runs out of space.
  const auto limit = before.size() + 64;
  const std::string new_draft = test_support::save_on_full_disk(limit, [&] {
    auto saved = draft_store_save(*store, "New", std::nullopt, large, std::nullopt);
    return saved ? std::string() : saved.error().text();
  });
  EXPECT_THAT(new_draft, ::testing::HasSubstr("File too large"));
  const std::string over_old = test_support::save_on_full_disk(limit, [&] {
    // Aims straight at the old draft's path. The old bytes survive only if the target is replaced
    // after the .partial file is whole.
    auto written = draft_container_write(store->folder() / (old + ".partial"), file_of(old), "{}", large);
    return written ? std::string() : written.error().text();
  });
  EXPECT_THAT(over_old, ::testing::HasSubstr("File too large"));
  EXPECT_EQ(read_file(file_of(old)), before);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(store->folder())) left.push_back(entry.path().filename().string());
  EXPECT_THAT(left, ::testing::Each(::testing::AnyOf(old + ".qxaudition", std::string(kDraftLockFile))))
      << "a half-written draft was left behind";
  auto listed = draft_store_list(*store);
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ(draft_store_load(*store, old)->name, "Old");
}

TEST_F(Drafts, ASavedDraftIsItsHeadDocumentAndState) {
  EXPECT_EQ(store->folder(), library.path() / "audition-drafts" / base::hex_encode(base::sha256(std::string_view(kPluginId))));
  const std::string id = save(" Pad ");
  ASSERT_EQ(id.size(), 32u);
  const std::string bytes = read_file(file_of(id));
  ASSERT_GT(bytes.size(), 44u);
  // The length is given because the literal ends in a NUL, which would otherwise cut the magic to
  // 7 bytes.
  EXPECT_EQ(bytes.substr(0, 8), std::string("QXAUD01\0", 8));
  const std::string document = R"({"schema":1,"name":"Pad","phrase":null})";
  // The document length is four bytes, lowest first: 39 is stored as 27 00 00 00 in hex.
  EXPECT_EQ(bytes.substr(8, 4), std::string({static_cast<char>(document.size()), 0, 0, 0}));
  EXPECT_EQ(bytes.substr(44, document.size()), document);
  // The digest covers everything after the head. tail counts bytes from 1, so +45 starts at offset
  // 44, and sha256sum checks the result independently of the store's own hashing.
  test_support::SpawnedProgram digest({"/bin/sh", "-c", "tail -c +45 '" + file_of(id).string() + "' | sha256sum"});
  ASSERT_TRUE(digest.started());
  // The first 64 characters of the output are the hex digest; the file holds the same value as 32
  // raw bytes at offset 12.
  EXPECT_EQ(digest.read_line(10'000ms).value_or("").substr(0, 64), base::hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 12, 32)));

  auto loaded = draft_store_load(*store, id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->name, "Pad");
  EXPECT_FALSE(loaded->phrase.has_value());
  EXPECT_EQ(loaded->state, kState);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(draft_store_load(*store, upper).has_value()) << "an id in upper case finds its draft";
  for (const std::string& bad : {id.substr(1), id + "0", "g" + id.substr(1)}) {
    SCOPED_TRACE(bad);
    expect_refusal(draft_store_load(*store, bad).error(), Kind::invalid_id, "Invalid draft identifier");
  }

  Phrase phrase;
  phrase.length = 4;
  phrase.events = {{0.0, 3, {0x90, 60, 100}}};
  auto with_phrase = draft_store_load(*store, save("Lead", phrase));
  ASSERT_TRUE(with_phrase.has_value());
  EXPECT_EQ(with_phrase->phrase, phrase);
  // Length is the only change from the phrase accepted above, so going from 4 to 40 is what makes
  // the save refuse it.
  phrase.length = 40;
  expect_refusal(draft_store_save(*store, "Bad", phrase, kState, std::nullopt).error(), Kind::invalid_phrase, kInvalidPhrase);
}

TEST_F(Drafts, ReadsRefuseDamagedFiles) {
  const std::string good = read_file(file_of(save("Pad")));
  struct Case {
    const char* name;
    std::string bytes;
    Kind kind;
    const char* error;  // null: any parser error
  };
  std::string flipped_document = good;
  flipped_document[44] ^= 1;
  std::string flipped_magic = good;
  flipped_magic[0] ^= 1;
  std::string longer_than_file = good;
  // Raises the low length byte from 39 to 255, past the end of the file.
  longer_than_file[8] = static_cast<char>(0xFF);
  // With 44 bytes of head and 2 of document, this state brings the file to one byte over
  // kDraftFileLimit, which is therefore 10,506,348.
  std::string huge = draft_container_bytes("{}", std::vector<std::uint8_t>(kDraftFileLimit + 1 - 44 - 2, 0));
  // The first case has a sound head and digest but an empty document, so the JSON parser refuses
  // it and its wording is left open. The last keeps the good file's state, found after 44 bytes of
  // head and 39 of document, so that only the schema is wrong.
  const Case cases[] = {
      {"44 bytes announcing nothing", draft_container_bytes("", {}), Kind::invalid_header, nullptr},
      {"a changed document byte", flipped_document, Kind::corrupt_document, "Corrupt draft document"},
      {"a changed magic byte", flipped_magic, Kind::invalid_document, "Invalid draft document"},
      {"a document longer than the file", longer_than_file, Kind::corrupt_document, "Corrupt draft document"},
      {"10,506,349 bytes", huge, Kind::invalid_document, "Invalid draft document"},
      {"a schema of 2", draft_container_bytes(R"({"schema":2,"name":"x"})", std::vector<std::uint8_t>(good.begin() + 44 + 39, good.end())),
       Kind::unsupported_schema, "Unsupported draft schema"},
  };
  ASSERT_EQ(huge.size(), 10'506'349u);
  for (const Case& c : cases) {
    // Any 32 hex digits make a valid id, so the damaged bytes go under a made-up one, each case
    // overwriting the last.
    const std::string id(32, 'a');
    write_file(file_of(id), c.bytes);
    auto loaded = draft_store_load(*store, id);
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error().kind, c.kind) << c.name << ": " << loaded.error().text();
    if (c.error != nullptr) {
      EXPECT_EQ(loaded.error().text(), c.error) << c.name;
    } else {
      EXPECT_NE(loaded.error().text(), "Corrupt draft document") << c.name << ": the head and digest pass";
      EXPECT_NE(loaded.error().text(), "Invalid draft document") << c.name;
    }
  }
  // A state saved for another plugin is not this plugin's draft.
  auto other = draft_store_open(library.path(), "org.example.other");
  ASSERT_TRUE(other.has_value());
  // The file itself is intact, so head, digest and document pass; only the plugin ID kept with the
  // state differs.
  write_file(other->folder() / (std::string(32, 'b') + ".qxaudition"), good);
  expect_refusal(draft_store_load(*other, std::string(32, 'b')).error(), Kind::other_plugin,
                 "plugin state belongs to another native plugin ID");
}

TEST_F(Drafts, NamesAndTheListing) {
  // 97 bytes is one over the limit. The others are blank or hold a control character; c2 85 is the
  // UTF-8 form of the C1 control U+0085.
  for (const std::string& bad : {std::string(97, 'x'), std::string(""), std::string("   "), std::string("two\twords"),
                                std::string("bell\x07"), std::string("c1 \xc2\x85")}) {
    SCOPED_TRACE(bad);
    expect_refusal(draft_store_save(*store, bad, std::nullopt, kState, std::nullopt).error(), Kind::bad_name, kBadName);
  }
  save(std::string(96, 'x'));
  const std::string b = save("b");
  const std::string upper = save("A");
  const std::string lower = save("a");
  // Deleting b and saving it again must leave a single b in the listing: A, a, b and the 96-byte
  // name make 4.
  fs::remove(file_of(b));
  const std::string again = save("b");
  auto listed = draft_store_list(*store);
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  ASSERT_EQ(listed->size(), 4u);
  // "A" and "a" are equal in lower case and keep the folder's order; both come before "b".
  std::vector<std::string> enumerated;
  // Folder order depends on the file system, so it is read here to learn which of the two ids must
  // come first.
  auto entries = platform::DirectoryEntries::open(store->folder(), true);
  ASSERT_TRUE(entries.has_value());
  while (auto entry = entries->next()) enumerated.push_back(entry->value_or(""));
  const bool upper_first = std::ranges::find(enumerated, upper + ".qxaudition") < std::ranges::find(enumerated, lower + ".qxaudition");
  EXPECT_EQ((*listed)[0].id, upper_first ? upper : lower);
  EXPECT_EQ((*listed)[1].id, upper_first ? lower : upper);
  EXPECT_EQ((*listed)[2].id, again);
  EXPECT_EQ((*listed)[3].name, std::string(96, 'x'));
  EXPECT_EQ(json::value_to_json(draft_list_to_json({{upper, "A"}})), R"([{"id":")" + upper + R"(","name":"A"}])");

  // A draft whose file name is written in upper-case digits lists under that name and loads by it.
  std::string shouted = again;
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  fs::rename(file_of(again), file_of(shouted));
  auto relisted = draft_store_list(*store);
  ASSERT_TRUE(relisted.has_value()) << relisted.error().text();
  ASSERT_EQ(relisted->size(), 4u);
  EXPECT_EQ((*relisted)[2].id, shouted);
  EXPECT_EQ(draft_store_load(*store, shouted)->name, "b");
}

TEST_F(Drafts, LimitsCountEveryEntryButTheLock) {
  const std::string first = save("one");
  const std::string content = read_file(file_of(first));
  // One saved draft and 126 copies make 127, leaving room for exactly one more. The copies count
  // as separate drafts because the id comes from the file name, not the content.
  for (int i = 1; i < 127; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i);
    write_file(file_of(id), content);
  }
  // A save cut short by a crash left this; it is cleared, not counted.
  write_file(store->folder() / (std::string(32, 'e') + ".partial"), "half");
  const std::string last = save("last");
  EXPECT_FALSE(fs::exists(store->folder() / (std::string(32, 'e') + ".partial")));
  EXPECT_TRUE(draft_store_list(*store).has_value()) << "128 drafts still list";
  expect_refusal(draft_store_save(*store, "more", std::nullopt, kState, std::nullopt).error(), Kind::library_full,
                 "Draft library limit reached (128 drafts / 256 MiB)");
  // A save is already refused at 128, so the 129th file has to be planted directly to make the
  // listing fail.
  write_file(file_of(std::string(32, 'f')), content);
  expect_refusal(draft_store_list(*store).error(), Kind::count_limit, "Draft library count limit reached");
}

TEST_F(Drafts, AFailedWriteLeavesNoPartialFile) {
  const std::string kept = save("kept");
  const std::string before = read_file(file_of(kept));
  // A folder where the draft should go makes the rename fail.
  const std::string id(32, 'c');
  fs::create_directory(file_of(id));
  fs::create_directory(file_of(id) / "inside");
  // The .partial file can be written, so the failure comes at the last step and the call has to
  // remove the file it made.
  auto written = draft_container_write(store->folder() / (id + ".partial"), file_of(id), "{}", kState);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, Kind::write_failed);
  EXPECT_FALSE(fs::exists(store->folder() / (id + ".partial")));
  EXPECT_EQ(read_file(file_of(kept)), before) << "no other draft changed";
  // A partial file already there is never written through.
  write_file(store->folder() / (id + ".partial"), "someone else's");
  // The target is free this time, so the existing .partial alone stops the write. It must stay as
  // found, unlike one the call made itself.
  EXPECT_FALSE(draft_container_write(store->folder() / (id + ".partial"), store->folder() / "x.qxaudition", "{}", kState));
  EXPECT_EQ(read_file(store->folder() / (id + ".partial")), "someone else's");
}

TEST_F(Drafts, ASecondSaverFailsAtOnce) {
  save("first");
  // The holder is this same process, so the lock must also conflict between two opens within one
  // process, which a POSIX record lock would not do.
  auto held = platform::ExclusiveFileLock::try_acquire(store->folder() / "library.lock");
  ASSERT_TRUE(held.has_value());
  auto busy = draft_store_save(*store, "second", std::nullopt, kState, std::nullopt);
  ASSERT_FALSE(busy.has_value());
  // The busy text followed by the locking error alone, no words of ours between.
  const std::string busy_text = "Draft library is busy: " + std::string(std::strerror(EAGAIN));
  expect_refusal(busy.error(), Kind::busy, busy_text);
  // Another process meets the same lock.
  const auto outcome = test_support::run_in_child([&] {
    // The child opens its own store, and its exit status tells the outcomes apart: 0 for the
    // expected busy refusal, 1 for any other result, 2 if the store did not open.
    auto child_store = draft_store_open(library.path(), kPluginId);
    if (!child_store) return 2;
    auto saved = draft_store_save(*child_store, "third", std::nullopt, kState, std::nullopt);
    return !saved && saved.error().kind == Kind::busy && saved.error().text() == busy_text ? 0 : 1;
  });
  EXPECT_EQ(outcome.status, 0) << outcome.standard_error;
  ASSERT_TRUE(held->release().has_value());
  EXPECT_EQ(draft_store_list(*store)->size(), 1u) << "nothing was written while busy";
  save("after");
  // A lock file that cannot be opened is the system's error, not "busy".
  fs::remove(store->folder() / "library.lock");
  // A directory in the lock file's place cannot be opened for writing, which gives EISDIR.
  fs::create_directory(store->folder() / "library.lock");
  expect_refusal(draft_store_save(*store, "blocked", std::nullopt, kState, std::nullopt).error(), Kind::lock_unopenable,
                 std::strerror(EISDIR));
}

}  // namespace
}  // namespace brindlex::plugin_host::audition
