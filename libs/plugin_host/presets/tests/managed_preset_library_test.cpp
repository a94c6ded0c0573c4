/*
 * Tests a library that keeps one plugin's presets as files in a folder of their own, guarded by a
 * lock file. Opening works out the folder's path without touching the disk; listing, saving and
 * loading then take the lock, look at the files and return either a result or a failure whose
 * exact text is checked. Most cases arrange a folder by hand, with put_preset or plain files,
 * because the library itself would refuse to produce such contents. The tests share no state:
 * those that need files use a temporary folder.
 */
#include "brindlex/plugin_host/presets/managed_preset_library.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "brindlex/base/hex.hpp"
#include "brindlex/platform/file_lock.hpp"
#include "brindlex/test_support/child_process.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::presets {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBusy =
    "preset library is busy or unavailable: lock acquisition failed because the operation would block";

PluginStateBytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The defaults match the plugin that fixture_library opens, so a state made without arguments
// belongs to that library; the tests of foreign states change the format or the id.
PluginState fixture_state(std::string_view payload = "opaque", PluginFormat format = PluginFormat::Clap,
                          std::string_view id = "org.example.fixture") {
  return plugin_state_new(format, bytes(id), bytes("1.0"), bytes(payload)).value();
}

ManagedPresetLibrary fixture_library(const fs::path& root, PluginFormat format = PluginFormat::Clap) {
  return managed_library_open(root, format, bytes("org.example.fixture")).value();
}

// Gives a well-formed id only for digits 0 to 9 and a to f in lower case; the same digit is what
// list_outcome prints.
std::string hex_id(char digit) { return std::string(64, digit); }

// A preset file put in place by hand, under the id and name given.
void put_preset(const ManagedPresetLibrary& library, const std::string& id, const std::string& name,
                const PluginState& state) {
  // Opening a library does not create its folder, so it has to be made here. Going past
  // managed_library_save lets a test choose the id and skip the save's lock and limits.
  fs::create_directories(library.directory());
  const auto document = plugin_state_encode(state).value();
  ASSERT_TRUE(managed_preset_file_write(library.directory() / (id + ".qxpreset"),
                                        *managed_preset_header_encode(id, name), document));
}

// Puts a whole listing into one string, so order and failure can be compared in a single check.
// Each preset becomes its name, a slash, the first digit of its id and a space; an empty library
// gives an empty string.
std::string list_outcome(const ManagedPresetLibrary& library) {
  auto listed = managed_library_list(library);
  if (!listed) return listed.error().text();
  std::string names;
  for (const auto& preset : *listed) names += preset.name + "/" + preset.id.substr(0, 1) + " ";
  return names;
}

// Resizing sets the length without writing the content, so a file of 256 MiB costs little time,
// and little space where the file system supports holes.
void sparse_file(const fs::path& path, std::uint64_t bytes) {
  test_support::write_file_content(path, "");
  fs::resize_file(path, bytes);
}

TEST(ManagedPresetLibrary, OpensOneFolderPerPluginIdentityAndRefusesWhatNoStateCouldCarry) {
  const fs::path root = "/nowhere/preset-library";
  // Recomputed with sha256sum over "Clap:" / "Vst3:" and the native plugin ID's digest.
  EXPECT_EQ(fixture_library(root).directory(), root / "ac2d0a3aa38890578c0e7ab96464cf7b34926926c1f12bb7cff56dcac743e1e8");
  // The same plugin id under another format leads to another folder, so the two formats never
  // share presets.
  EXPECT_EQ(fixture_library(root, PluginFormat::Vst3).directory(),
            root / "fc9bcd6969a737bacd2cdfc9f53fa8ff75522ba0301091db4c1426162e93dda1");
  EXPECT_EQ(managed_library_open("preset-library", PluginFormat::Clap, bytes("x")).error().text(),
            "preset library requires an absolute root");
  // The expected text is taken from plugin_state_new itself, so the library must refuse an empty
  // id with the same words as the state does.
  EXPECT_EQ(managed_library_open(root, PluginFormat::Clap, {}).error().text(),
            plugin_state_new(PluginFormat::Clap, {}, std::nullopt, {}).error().text());
  EXPECT_FALSE(fs::exists("/nowhere"));
  // The id depends on nothing but the three numbers passed in, so this fixed digest notices any
  // change in how they are combined.
  EXPECT_EQ(managed_preset_id(1234, 1700000000000000000U, 7),
            "dac5f7ecaef1b7a4ecd953da25113f1ac74556957cb2102f7eef77aa7ebcf210");
}

// Follows one preset through its life: list the absent library, save, compare the file byte for
// byte, load it back, then save the same again.
TEST(ManagedPresetLibrary, SavesAWholeFileUnderAFreshIdAndLoadsItBack) {
  test_support::TemporaryFolder folder;
  const auto library = fixture_library(folder.path() / "preset-library");
  EXPECT_EQ(list_outcome(library), "");
  EXPECT_FALSE(fs::exists(library.directory())) << "listing an absent library creates nothing";

  const PluginState state = fixture_state();
  // The name has a space and a no-break space in front and an em space behind; the save removes
  // Unicode white space as well as ASCII.
  auto saved = managed_library_save(library, " \u00a0Warm Pad\u2003", state);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(saved->name, "Warm Pad");
  EXPECT_TRUE(base::is_hex_text(saved->id, 64));
  const auto document = plugin_state_encode(state).value();
  // The file begins with the header's length as four bytes, lowest first: 0x71 is 113, made up of
  // 28 characters before the id, 64 for the id and 21 after it. The explicit 4 is needed because
  // the string would otherwise end at the first zero byte. The state document follows the header
  // directly.
  const std::string golden = std::string("\x71\x00\x00\x00", 4) + R"({"schema":1,"preset":{"id":")" + saved->id +
                             R"(","name":"Warm Pad"}})" + std::string(document.begin(), document.end());
  EXPECT_EQ(test_support::file_content(library.directory() / (saved->id + ".qxpreset")), golden);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(library.directory())) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  // Nothing but the preset and the lock file may remain, so a temporary file from the save would
  // fail this.
  EXPECT_EQ(names, (std::vector<std::string>{saved->id + ".qxpreset", "library.lock"}));

  auto loaded = managed_library_load(library, saved->id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->payload(), state.payload());
  EXPECT_EQ(loaded->plugin_version(), state.plugin_version());

  // Names need not be unique. The same name and state give a second preset under a new id and do
  // not replace the first.
  auto second = managed_library_save(library, "Warm Pad", state);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->id, saved->id);
  EXPECT_EQ(managed_library_list(library)->size(), 2U);
}

TEST(ManagedPresetLibrary, ListsByLowerCaseNameThenById) {
  test_support::TemporaryFolder folder;
  const auto library = fixture_library(folder.path());
  const PluginState state = fixture_state();
  put_preset(library, hex_id('b'), "bass", state);
  put_preset(library, hex_id('a'), "Bass", state);
  put_preset(library, hex_id('c'), "\u00c9clair", state);
  put_preset(library, hex_id('d'), "Zebra", state);
  put_preset(library, hex_id('e'), "alpha", state);
  // Another case of the extension is counted in bytes but is not a preset.
  test_support::write_file_content(library.directory() / (hex_id('f') + ".QXPRESET"), "ignored");
  // "Bass" and "bass" are equal in lower case, so the ids a and b decide their order. The accented
  // name comes after Zebra because its first letter lies beyond z and is not sorted as an e.
  EXPECT_EQ(list_outcome(library), "alpha/e Bass/a bass/b Zebra/d \u00c9clair/c ");
}

// Each case arranges one folder and gives the text that list_outcome must return. Limits are
// tested in pairs, at the limit and one above it, where an empty text means that the listing
// succeeded.
TEST(ManagedPresetLibrary, AnyBadEntryFailsTheWholeList) {
  const PluginState state = fixture_state();
  struct Case {
    const char* what;
    std::function<void(const ManagedPresetLibrary&)> arrange;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"a header naming another id",
       [&](const ManagedPresetLibrary& library) {
         put_preset(library, hex_id('a'), "A", state);
         // The header inside still names the id made of a, while the file name now says b.
         fs::rename(library.directory() / (hex_id('a') + ".qxpreset"), library.directory() / (hex_id('b') + ".qxpreset"));
       },
       "preset metadata identity does not match its filename"},
      {"a header with schema 2",
       [&](const ManagedPresetLibrary& library) {
         fs::create_directories(library.directory());
         // Written by hand, since the encoder writes schema 1.
         const std::string header = R"({"schema":2,"preset":{"id":")" + hex_id('a') + R"(","name":"A"}})";
         ASSERT_TRUE(managed_preset_file_write(library.directory() / (hex_id('a') + ".qxpreset"), header, {}));
       },
       "unsupported preset schema"},
      {"a subfolder",
       [&](const ManagedPresetLibrary& library) { fs::create_directories(library.directory() / "folder"); },
       "unexpected non-file in preset library"},
      {"a link",
       [&](const ManagedPresetLibrary& library) {
         put_preset(library, hex_id('a'), "A", state);
         // The link's target is a good preset, so it is the link itself that is refused.
         fs::create_symlink(library.directory() / (hex_id('a') + ".qxpreset"), library.directory() / (hex_id('b') + ".qxpreset"));
       },
       "unexpected non-file in preset library"},
      {"257 entries with the lock file",
       [&](const ManagedPresetLibrary& library) {
         fs::create_directories(library.directory());
         // The 256 files and the lock file that the listing adds make 257 entries, which is still
         // allowed. Their names lack the preset extension, so the limit on presets plays no part.
         for (int i = 0; i < 256; ++i) test_support::write_file_content(library.directory() / std::to_string(i), "");
       },
       ""},
      {"258 entries with the lock file",
       [&](const ManagedPresetLibrary& library) {
         fs::create_directories(library.directory());
         for (int i = 0; i < 257; ++i) test_support::write_file_content(library.directory() / std::to_string(i), "");
       },
       "preset directory entry limit reached"},
      {"256 MiB of other files",
       [&](const ManagedPresetLibrary& library) {
         fs::create_directories(library.directory());
         // The total may equal the limit exactly, and the lock file adds nothing to it.
         sparse_file(library.directory() / "filler", kManagedLibraryByteLimit);
       },
       ""},
      {"one byte over 256 MiB",
       [&](const ManagedPresetLibrary& library) {
         fs::create_directories(library.directory());
         sparse_file(library.directory() / "filler", kManagedLibraryByteLimit + 1);
       },
       "preset library byte limit reached"},
      {"129 presets",
       [&](const ManagedPresetLibrary& library) {
         fs::create_directories(library.directory());
         // The files are empty and could not be read as presets, yet the failure names the count,
         // so the counting comes before any header is read.
         for (int i = 0; i < 129; ++i) test_support::write_file_content(library.directory() / (std::to_string(i) + ".qxpreset"), "");
       },
       "preset library count limit reached"},
  };
  for (const auto& c : cases) {
    test_support::TemporaryFolder folder;
    const auto library = fixture_library(folder.path());
    c.arrange(library);
    EXPECT_EQ(list_outcome(library), c.expected) << c.what;
  }
}

// Each case prepares a folder and then makes one save. Whatever the outcome, no ".partial" file
// may be left afterwards.
TEST(ManagedPresetLibrary, SaveChecksItsNameAndTheLimitsBeforeWriting) {
  const PluginState state = fixture_state();
  struct Case {
    const char* what;
    std::function<void(const ManagedPresetLibrary&)> arrange;
    std::string name;
    std::string expected;  // empty: the save succeeds
  };
  const std::string bad_name = "preset name must contain 1\u201396 UTF-8 bytes and no control characters";
  // Returns an arrange step that puts the given number of presets in place. The count is captured
  // by value because the step runs after this call has returned; the ids are hashes of the index,
  // which makes them well-formed and distinct.
  const auto presets = [&](int count) {
    return [&state, count](const ManagedPresetLibrary& library) {
      for (int i = 0; i < count; ++i) put_preset(library, base::hex_encode(base::sha256(std::to_string(i))), "P", state);
    };
  };
  const auto nothing = [](const ManagedPresetLibrary&) {};
  // The name's limit counts bytes after trimming, so white space alone leaves nothing and is
  // refused. U+0085 stands between two letters, where trimming cannot remove it. With 127 presets
  // the save makes the 128th and passes; with 128 the save's own limit refuses; with 129 the check
  // of the existing folder fails first, with a different text.
  const std::vector<Case> cases{
      {"96 bytes", nothing, std::string(96, 'n'), ""},
      {"97 bytes", nothing, std::string(97, 'n'), bad_name},
      {"white space only", nothing, " \t\u3000", bad_name},
      {"a control character", nothing, "A\u0085B", bad_name},
      {"127 presets present", presets(127), "Last", ""},
      {"128 presets present", presets(128), "One more", "managed preset count limit reached"},
      {"129 presets present", presets(129), "One more", "preset library count limit reached"},
      {"no room for the new file",
       [](const ManagedPresetLibrary& library) {
         fs::create_directories(library.directory());
         // The folder itself is within its limit, with 200 bytes to spare. The length and the
         // header for "Full" take 4 + 109 = 113 of them, and the state document does not fit in
         // the remaining 87, so the size of the new file has to be counted too.
         sparse_file(library.directory() / "filler", kManagedLibraryByteLimit - 200);
       },
       "Full", "managed preset library byte limit reached"},
      {"a save left behind by a crash",
       [](const ManagedPresetLibrary& library) {
         fs::create_directories(library.directory());
         // The leftover alone fills the whole byte limit, so the save can succeed only if it is
         // removed before the sizes are added up.
         sparse_file(library.directory() / (hex_id('a') + ".partial"), kManagedLibraryByteLimit);
       },
       "After the crash", ""},
  };
  for (const auto& c : cases) {
    test_support::TemporaryFolder folder;
    const auto library = fixture_library(folder.path());
    c.arrange(library);
    auto saved = managed_library_save(library, c.name, state);
    EXPECT_EQ(saved ? "" : saved.error().text(), c.expected) << c.what;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      if (!entry.is_directory()) continue;
      for (const auto& file : fs::directory_iterator(entry.path())) {
        EXPECT_NE(file.path().extension(), ".partial") << c.what;
      }
    }
  }
}

TEST(ManagedPresetLibrary, LoadChecksTheIdBeforeAnyFileAndTheStateItFinds) {
  test_support::TemporaryFolder folder;
  const auto library = fixture_library(folder.path() / "preset-library");
  // The id has the right length, but its digits are in upper case. The refusal comes before the
  // disk is touched, as the absent folder shows next.
  EXPECT_EQ(managed_library_load(library, std::string(64, 'A')).error().text(), "invalid managed preset identity");
  EXPECT_FALSE(fs::exists(folder.path() / "preset-library"));

  // Both files lie in this plugin's own folder with valid headers, so only the check of the state
  // inside can turn them away.
  put_preset(library, hex_id('1'), "Other plugin", fixture_state("x", PluginFormat::Clap, "org.example.other"));
  put_preset(library, hex_id('2'), "Other format", fixture_state("x", PluginFormat::Vst3));
  // The largest state a plugin state document can be, then one byte more.
  const auto largest = plugin_state_new(PluginFormat::Clap, bytes("org.example.fixture"),
                                        PluginStateBytes(kMaximumPluginVersionBytes, 'v'),
                                        PluginStateBytes(kMaximumPluginStatePayloadBytes, 'p'))
                           .value();
  auto largest_document = plugin_state_encode(largest).value();
  // Brings the document to exactly the largest size a load accepts. The added zeros make it
  // undecodable, which is intended: the decoder's failure text then serves as the sign that the
  // load got that far.
  largest_document.resize(kManagedPresetStateBytes, 0);
  const auto header_of = [](char digit) { return *managed_preset_header_encode(hex_id(digit), "Big"); };
  ASSERT_TRUE(managed_preset_file_write(library.directory() / (hex_id('3') + ".qxpreset"), header_of('3'), largest_document));
  const std::string decoded_whole = plugin_state_decode(largest_document).error().text();
  // One byte more must be refused for its size, before the decoder has a say.
  largest_document.push_back(0);
  ASSERT_TRUE(managed_preset_file_write(library.directory() / (hex_id('4') + ".qxpreset"), header_of('4'), largest_document));

  const auto outcome = [&](char digit) {
    auto loaded = managed_library_load(library, hex_id(digit));
    return loaded ? std::string("ok") : loaded.error().text();
  };
  EXPECT_EQ(outcome('1'), "plugin state belongs to another native plugin ID");
  EXPECT_EQ(outcome('2'), "plugin state belongs to another plugin format");
  EXPECT_EQ(outcome('4'), "preset state exceeds its byte limit");
  EXPECT_EQ(outcome('5'), "managed preset I/O failed: No such file or directory");
  EXPECT_EQ(outcome('3'), decoded_whole)
      << "a state of the largest size is read whole and handed to the document's own checks";
}

// Uses two library objects on one folder, as two plugin windows would, while the lock is held
// separately. The first save is needed because it creates the folder in which the lock file lies.
TEST(ManagedPresetLibrary, AHeldLockFailsAtOnceInThisProcessAndInAnother) {
  test_support::TemporaryFolder folder;
  const auto library = fixture_library(folder.path());
  const auto other = fixture_library(folder.path());
  ASSERT_TRUE(managed_library_save(library, "First", fixture_state()));
  auto held = platform::ExclusiveFileLock::try_acquire(library.directory() / "library.lock");
  ASSERT_TRUE(held.has_value());
  const auto saved_busy = managed_library_save(other, "Second", fixture_state());
  ASSERT_FALSE(saved_busy);
  EXPECT_EQ(saved_busy.error().kind, ManagedLibraryError::Kind::busy);
  EXPECT_EQ(saved_busy.error().text(), kBusy);
  EXPECT_EQ(managed_library_list(other).error().text(), kBusy);
  // No preset has this id, yet the answer is busy and not a missing file, so the lock is taken
  // before the file is looked for.
  EXPECT_EQ(managed_library_load(other, hex_id('a')).error().text(), kBusy);

  // The child reports through its exit status, 0 for the expected refusal, because a failed
  // expectation in another process would not reach this one.
  const auto child = test_support::run_in_child([&] {
    auto saved = managed_library_save(other, "From another process", fixture_state());
    return !saved && saved.error().kind == ManagedLibraryError::Kind::busy ? 0 : 1;
  });
  EXPECT_EQ(child.status, 0);
  ASSERT_TRUE(held->release());
  EXPECT_TRUE(managed_library_save(other, "Second", fixture_state()));
  // Two presets, "First" and "Second": the saves refused while the lock was held have added
  // nothing.
  EXPECT_EQ(managed_library_list(library)->size(), 2U);
}

}  // namespace
}  // namespace brindlex::plugin_host::presets
