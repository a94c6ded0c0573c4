/*
 * Tests how the provider cuts preset lists into pages, and when two preset locations count as the
 * same. Native pages are drawn from a NativeCatalogState, which is filled either from a saved list
 * or by scanning preset files on disk. Favorite pages combine that state with a managed library
 * and the project's favorites. In both cases the tests check the offset, the query and what
 * becomes of the last applied entry.
 */
#include "brindlex/plugin_host/presets/catalog_pages.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "brindlex/plugin_bridge/rpc_messages.hpp"
#include "brindlex/base/digest.hpp"
#include "brindlex/base/hex.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::presets {
namespace {

namespace fs = std::filesystem;
using plugin_bridge::PresetEntry;



// Entries are named by the prefix and a number counted from 0. Hashing the name gives each a
// distinct id that is the same in every run.
std::vector<ManagedPresetSummary> summaries(int count, const std::string& prefix = "Sound ") {
  std::vector<ManagedPresetSummary> list;
  for (int index = 0; index < count; ++index) {
    list.push_back({base::hex_encode(base::sha256(prefix + std::to_string(index))), prefix + std::to_string(index)});
  }
  return list;
}

std::vector<std::string> names_of(const plugin_bridge::PresetResponse& page) {
  std::vector<std::string> names;
  for (const auto& item : page.items) names.push_back(item.name);
  return names;
}

TEST(CatalogPages, NativePagesAreSixteenMatchingEntriesFromTheOffset) {
  NativeCatalogState state;
  // 40 numbered sounds and one Warm Pad make the total of 41. Sound 16 opening the page at offset
  // 16 shows that the given order is kept: sorted as text, Sound 23 would stand there.
  auto list = summaries(40);
  list.push_back({base::hex_encode(base::sha256("warm")), "Warm Pad"});
  state.native_catalog_sync_saved(list, "org.example.synth");
  const auto page = preset_provider_answer_native_list(7, state, 16, "", std::nullopt);
  EXPECT_EQ(page.request_id, 7U);
  EXPECT_TRUE(page.available);
  EXPECT_EQ(page.total, 41U);
  EXPECT_EQ(page.offset, 16U);
  ASSERT_EQ(page.items.size(), kPresetPageEntries);
  EXPECT_EQ(page.items.front().name, "Sound 16");
  EXPECT_FALSE(page.items.front().favorite);
  ASSERT_TRUE(page.native.has_value());
  EXPECT_EQ(page.native->status, plugin_bridge::NativeCatalogStatus::supported);

  // An offset past the end is brought back to the total, 41, and gives an empty page instead of an
  // error.
  const auto beyond = preset_provider_answer_native_list(8, state, 100, "", std::nullopt);
  EXPECT_EQ(beyond.offset, 41U);
  EXPECT_TRUE(beyond.items.empty());
  // The words are matched one by one, whatever their case and the blanks between them. `saved`
  // does not occur in the name, so it has to match through something else the entry carries.
  const auto warm = preset_provider_answer_native_list(9, state, 0, "PAD  saved", std::nullopt);
  EXPECT_EQ(names_of(warm), std::vector<std::string>{"Warm Pad"});
  // The last applied entry stays only when the catalogue still has its id.
  const PresetEntry listed{state.visible()[3].id, "Sound 3", std::nullopt, false};
  // The query `warm` keeps Sound 3 out of the items, yet it is still reported as last applied: the
  // whole catalogue counts, not the filtered page.
  EXPECT_EQ(preset_provider_answer_native_list(1, state, 0, "warm", listed).last_applied, listed);
  EXPECT_EQ(preset_provider_answer_native_list(1, state, 0, "", PresetEntry{"gone", "Gone", std::nullopt, false}).last_applied,
            std::nullopt);
}

TEST(CatalogPages, APageOfLongEntriesIsFilledByItsEncodedSize) {
  test_support::TemporaryFolder base;
  const fs::path bank = base.path() / "Documents" / "Vital" / "Factory" / "Presets";
  fs::create_directories(bank);
  std::string tags;
  // Eight tags of 48 characters, each 47 times its own letter from a to h and then an x. With the
  // 7 bars between them that is 391 characters per preset.
  for (int tag = 0; tag < 8; ++tag) tags += (tag > 0 ? "|" : "") + std::string(47, static_cast<char>('a' + tag)) + "x";
  for (int index = 0; index < 20; ++index) {
    // Counting from 100000 keeps the number at six digits, so every name has 90 + 6 = 96
    // characters.
    const std::string name = std::string(90, 'N') + std::to_string(100000 + index);
    test_support::write_file_content(bank / (name + ".vital"), R"({"author":")" + std::string(96, 'C') +
                                                                 R"(","preset_style":")" + tags +
                                                                 R"(","settings":{},"synth_version":"1"})");
  }
  auto chain = *factory_source_select(PluginFormat::Clap, "audio.vital.synth", FactoryFolders{base.path() / "Documents", {}, {}, {}});
  NativeCatalogState state;
  state.set_factory_sources(chain);
  (void)test_support::eventually(
      [&] {
        // The refresh is repeated on each try until no scan is under way, so the test does not
        // rely on a single call finishing the work.
        state.native_catalog_refresh(false);
        return !state.scanning();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(2));
  // The result of the wait is dropped above, so this count is what fails if the scan did not
  // finish in time.
  ASSERT_EQ(state.visible().size(), 20U);
  const auto first = preset_provider_answer_native_list(1, state, 0, "", std::nullopt);
  EXPECT_EQ(first.total, 20U);
  // An empty page here would leave a client that continues from the page's end at the same offset
  // for good.
  EXPECT_GT(first.items.size(), 0U);
  EXPECT_LT(first.items.size(), kPresetPageEntries) << "sixteen such entries would not fit";
  const auto encoded = plugin_bridge::preset_response_to_json(first);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_LE(encoded->size(), plugin_bridge::kPresetRpcMaxBytes);
  // The client goes on from where the page ended.
  const auto next = preset_provider_answer_native_list(2, state, first.items.size(), "", std::nullopt);
  // The second page opens with the entry right after the first page's last one, so none is skipped
  // or repeated.
  EXPECT_EQ(next.items.front().id, state.visible()[first.items.size()].id);
}

TEST(CatalogPages, FavouritePagesComeFromTheCatalogueOrTheLibrary) {
  test_support::TemporaryFolder folder;
  const auto library = managed_library_open(folder.path(), PluginFormat::Clap,
                                            std::vector<std::uint8_t>{'o', 'r', 'g', '.', 'x'}).value();
  // Builds a state with the same format and plugin id as the library above; only the payload
  // differs from preset to preset.
  const auto state_of = [](std::string_view payload) {
    return plugin_state_new(PluginFormat::Clap, {'o', 'r', 'g', '.', 'x'}, std::nullopt,
                            PluginStateBytes(payload.begin(), payload.end()))
        .value();
  };
  const auto soft = managed_library_save(library, "My Soft Pad", state_of("1")).value();
  const auto warm = managed_library_save(library, "Soft Warm Pad", state_of("2")).value();
  (void)managed_library_save(library, "Not a favourite", state_of("3")).value();
  ProjectPresetFavorites favorites;
  ASSERT_TRUE(favorites.preset_favorites_set(false, soft.id, true));
  ASSERT_TRUE(favorites.preset_favorites_set(false, warm.id, true));
  NativeCatalogState state;
  state.native_catalog_sync_saved(summaries(5), "org.x");
  // The native pick is the third visible entry, which the native answer below lists as Sound 2.
  ASSERT_TRUE(favorites.preset_favorites_set(true, state.visible()[2].id, true));

  const PresetEntry last{"anything", "Kept as it is", std::nullopt, false};
  // Both favorites contain the words soft and pad, but only My Soft Pad has them side by side.
  auto managed = preset_provider_answer_favorites(3, state, library, favorites, false, 0, "soft pad", last);
  ASSERT_TRUE(managed.has_value()) << managed.error().text();
  EXPECT_EQ(names_of(*managed), std::vector<std::string>{"My Soft Pad"}) << "the query is one run, not words";
  EXPECT_TRUE(managed->items.front().favorite);
  EXPECT_FALSE(managed->items.front().metadata.has_value());
  EXPECT_FALSE(managed->native.has_value());
  // The id `anything` belongs to no preset, and the managed answer hands the entry back unchecked.
  // The native answer below drops the same entry because the catalogue does not have its id.
  EXPECT_EQ(managed->last_applied, last);
  EXPECT_EQ(names_of(*preset_provider_answer_favorites(3, state, library, favorites, false, 0, "", std::nullopt)),
            (std::vector<std::string>{"My Soft Pad", "Soft Warm Pad"}));

  auto native = preset_provider_answer_favorites(4, state, library, favorites, true, 0, "", last);
  ASSERT_TRUE(native.has_value());
  EXPECT_EQ(names_of(*native), std::vector<std::string>{"Sound 2"});
  EXPECT_TRUE(native->native.has_value());
  EXPECT_EQ(native->last_applied, std::nullopt);

  // A folder among the preset files fails the whole managed listing and is not skipped. This comes
  // last because it spoils the library for further listings.
  fs::create_directories(library.directory() / "not a preset");
  EXPECT_EQ(preset_provider_answer_favorites(5, state, library, favorites, false, 0, "", std::nullopt).error().text(),
            "unexpected non-file in preset library");
}

TEST(CatalogPages, LocationsAreEqualByKindKeyAndPath) {
  // Builds a kind 0 location whose key defaults to `k`, so that most rows differ in their path
  // alone.
  const auto file = [](std::optional<std::string> location, std::optional<std::string> key = "k") {
    return NativePresetLocation{0, std::move(location), std::move(key)};
  };
  struct Case {
    NativePresetLocation left;
    NativePresetLocation right;
    bool equal;
  };
  // For drive and share paths the slash direction does not matter, nor do doubled or trailing
  // separators, an inner `.` or the case of the drive letter. The case of the other names and of
  // the server does matter. A `..` is not resolved, a leading `./` is not dropped, and a path
  // starting with `\\?\` is taken literally, so even its inner `.` counts.
  const std::vector<Case> cases{
      {file("/a/b"), file("/a/b"), true},
      {file("/a/b"), NativePresetLocation{1, "/a/b", "k"}, false},
      {file("/a/b"), file("/a/b", std::nullopt), false},
      {file(std::nullopt), file(std::nullopt), true},
      {file(std::nullopt), file("/a"), false},
      {file("C:\\Presets\\Pad.fxp"), file("c:/Presets//Pad.fxp\\"), true},
      {file("C:\\Presets\\.\\Pad.fxp"), file("C:\\Presets\\Pad.fxp"), true},
      {file("C:\\Presets\\pad.fxp"), file("C:\\Presets\\Pad.fxp"), false},
      {file("C:\\a\\..\\b"), file("C:\\b"), false},
      {file("\\\\Server\\Share\\x"), file("//Server/Share/x"), true},
      {file("\\\\server\\Share\\x"), file("\\\\Server\\Share\\x"), false},
      {file("/a//b/"), file("/a/b"), true},
      {file("./a"), file("a"), false},
      {file("\\\\?\\C:\\a"), file("C:\\a"), false},
      {file("\\\\?\\C:\\a\\.\\b"), file("\\\\?\\C:\\a\\b"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(native_preset_locations_equal(c.left, c.right), c.equal)
        << c.left.location.value_or("(none)") << " / " << c.right.location.value_or("(none)");
  }
}

}  // namespace
}  // namespace brindlex::plugin_host::presets
