/*
 * Checks the state object that holds a plugin's visible preset list. Factory files are laid out in
 * a temporary folder, a scan is started and taken in by repeated native_catalog_refresh calls, and
 * saved sounds and exclusion settings are then applied on top. The tests read the result through
 * the visible names, the filter names and the status text. Later ones cover a failed scan, an
 * empty one, the entry limit and paged filter search.
 */
#include "brindlex/plugin_host/presets/native_catalog_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "brindlex/base/digest.hpp"
#include "brindlex/base/hex.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::presets {
namespace {

namespace fs = std::filesystem;
using plugin_bridge::NativeCatalogStatus;
using test_support::write_file_content;

constexpr std::string_view kPlugin = "audio.vital.synth";

void put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  write_file_content(path, content);
}

// A bar in the style separates several tags: "Pad|Soft" ends up as the two filter names Pad and
// Soft.
std::string vital(std::string_view style) {
  return R"({"author":"V","preset_style":")" + std::string(style) + R"(","settings":{},"synth_version":"1"})";
}

// Refreshes until the running scan has been taken in; the scan's end is the event, the time-out a net.
void settle(NativeCatalogState& state) {
  (void)test_support::eventually(
      [&] {
        // Refreshing has to be part of the polled condition, as it both starts the first scan and
        // takes in a finished one. Tests may therefore call settle right after setting the
        // sources.
        state.native_catalog_refresh(false);
        return !state.scanning();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(2));
}

std::vector<std::string> visible_names(const NativeCatalogState& state) {
  std::vector<std::string> names;
  for (const auto& entry : state.visible()) names.push_back(entry.metadata.folder + "|" + entry.name);
  return names;
}

// The digit is repeated 64 times to make an id, so equal digits give equal ids.
std::vector<ManagedPresetSummary> saved(std::vector<std::pair<char, std::string>> pairs) {
  std::vector<ManagedPresetSummary> summaries;
  for (auto& [digit, name] : pairs) summaries.push_back({std::string(64, digit), std::move(name)});
  return summaries;
}

struct Fixture {
  test_support::TemporaryFolder base;
  fs::path documents = base.path() / "Documents";
  FactorySourceChain chain() const {
    auto made = *factory_source_select(PluginFormat::Clap, kPlugin, FactoryFolders{documents, {}, {}, {}});
    factory_source_attach(made, base.path());
    return made;
  }
  void settings(std::string_view text) { put(base.path() / "preset-index-v2" / "settings.json", text); }
};

TEST(NativeCatalogState, MergesItsSourcesFiltersThemAndSaysWhatItHas) {
  Fixture fixture;
  // The bank is the folder under Vital and the subfolders of Presets follow it, so this file is
  // listed in "Factory / Pads" and Bass.vital directly in "Factory".
  put(fixture.documents / "Vital" / "Factory" / "Presets" / "Pads" / "Warm.vital", vital("Pad|Soft"));
  put(fixture.documents / "Vital" / "Factory" / "Presets" / "Bass.vital", vital("Bass"));
  put(fixture.documents / "Vital" / "Mine" / "Presets" / "Lead.vital", vital("Lead"));
  put(fixture.documents / "Vital" / "Mine" / "Presets" / "Empty.vital", "");
  auto knowledge = std::shared_ptr<KnowledgeIndex>(
      KnowledgeIndex::knowledge_index_start(fixture.base.path(), {std::string(kPlugin), "", nullptr}));
  NativeCatalogState state;
  EXPECT_EQ(state.native_catalog_status_text().reason,
            "This adapter does not expose safe native preset loading. Saved states remain available.");
  state.set_factory_sources(fixture.chain());
  state.set_knowledge(knowledge);
  state.native_catalog_refresh(false);
  // The scan may already be done at this point, so its text is checked only while it runs.
  if (state.scanning()) {
    EXPECT_EQ(state.native_catalog_status_text().reason, "Indexing additional preset sources\u2026");
  }
  settle(state);
  ASSERT_TRUE(state.outcome().has_value());
  auto status = state.native_catalog_status_text();
  EXPECT_EQ(status.status, NativeCatalogStatus::partial) << "the empty file made the scan partial";
  EXPECT_EQ(status.reason, "Some preset sources or metadata are unavailable; the listed sounds remain usable.");
  EXPECT_EQ(status.can_bookmark, std::nullopt);
  EXPECT_EQ(visible_names(state), (std::vector<std::string>{"Factory|Bass", "Factory / Pads|Warm", "Mine|Lead"}));
  // Folder components come first and style tags after them, each group in alphabetical order. Pads
  // is a folder here and Pad a tag, so both appear.
  EXPECT_EQ(state.filter_names(), (std::vector<std::string>{"Factory", "Mine", "Pads", "Bass", "Lead", "Pad", "Soft"}));

  // Saved sounds come before the scan's entries; an id met twice is taken once.
  state.native_catalog_sync_saved(saved({{'a', "Mine too"}, {'a', "Mine too"}, {'b', "Other"}}), kPlugin);
  EXPECT_EQ(visible_names(state), (std::vector<std::string>{"Saved sounds|Mine too", "Saved sounds|Other", "Factory|Bass",
                                                            "Factory / Pads|Warm", "Mine|Lead"}));
  EXPECT_EQ(state.visible().front().target, (NativePresetLocation{2, std::nullopt, "qx:managed:" + std::string(64, 'a')}));

  // Excluding banks hides whole folder components only, and "Saved sounds" stops bookmarks.
  fixture.settings(R"({"excludedBanks":["factory","Saved sounds","Min"]})");
  // The new settings take effect on this refresh, with no settle needed. "factory" matches Factory
  // regardless of case and also hides "Factory / Pads", whereas "Min" does not hide Mine.
  state.native_catalog_refresh(false);
  EXPECT_EQ(visible_names(state), (std::vector<std::string>{"Mine|Lead"}));
  EXPECT_EQ(state.native_catalog_status_text().can_bookmark, false);
  EXPECT_FALSE(state.native_catalog_saved_sounds_available());
  // Settings that cannot be read hide everything.
  fixture.settings(R"({"excludedBanks":[],"unknown":1})");
  state.native_catalog_refresh(false);
  EXPECT_TRUE(state.visible().empty());
  EXPECT_FALSE(state.native_catalog_saved_sounds_available());
  // An empty object is valid and excludes nothing, so 2 saved and 3 scanned entries return.
  fixture.settings(R"({})");
  state.native_catalog_refresh(false);
  EXPECT_EQ(state.visible().size(), 5U);
  EXPECT_TRUE(state.native_catalog_saved_sounds_available());

  // A forced refresh while nothing runs scans again; a forced one while a scan runs starts nothing.
  put(fixture.documents / "Vital" / "Mine" / "Presets" / "Keys.vital", vital("Keys"));
  // Keys.vital is written before this call, so the scan it starts finds the file: 2 saved and 4
  // scanned entries.
  state.native_catalog_refresh(true);
  state.native_catalog_refresh(true);
  settle(state);
  EXPECT_EQ(state.visible().size(), 6U);
}

TEST(NativeCatalogState, FailuresAndCutsShowInTheStatus) {
  NativeCatalogState failing;
  failing.set_factory_sources(FactorySourceChain{});  // a chain with nothing to scan fails
  settle(failing);
  auto status = failing.native_catalog_status_text();
  EXPECT_EQ(status.status, NativeCatalogStatus::failed);
  EXPECT_EQ(status.reason, "No usable preset source.");
  failing.native_catalog_sync_saved(saved({{'c', "Kept"}}), kPlugin);
  status = failing.native_catalog_status_text();
  EXPECT_EQ(status.status, NativeCatalogStatus::partial) << "saved sounds stay usable beside a failed scan";

  Fixture fixture;
  NativeCatalogState empty;
  // No factory files were put in place, so the scan ends without an error but with nothing to
  // list, which has its own text.
  empty.set_factory_sources(fixture.chain());
  settle(empty);
  EXPECT_EQ(empty.native_catalog_status_text().reason,
            "No compatible factory files or host preset list were found. Use the native browser or saved states.");

  // 16,385 saved sounds: the list stops at 16,384 and says it was cut.
  std::vector<ManagedPresetSummary> many;
  // The loop includes 16384 and so makes one more sound than fits. Hashing the number gives each a
  // distinct id of 64 hex digits; equal ids would be taken once and the list would not overflow.
  for (int i = 0; i <= 16384; ++i) {
    many.push_back({base::hex_encode(base::sha256(std::to_string(i))), "Sound " + std::to_string(i)});
  }
  empty.native_catalog_sync_saved(many, kPlugin);
  EXPECT_EQ(empty.visible().size(), kNativeCatalogItemLimit);
  EXPECT_TRUE(empty.truncated());
  EXPECT_EQ(empty.native_catalog_status_text().status, NativeCatalogStatus::partial);
  EXPECT_EQ(empty.visible_search_texts().size(), kNativeCatalogItemLimit);
  // The search text starts with the lower-cased name and folder, and the three trailing spaces
  // belong to the expected value.
  EXPECT_EQ(empty.visible_search_texts()[1], "sound 1 saved sounds   ");
}

TEST(NativeCatalogState, FilterPagesMatchFullLowerCase) {
  Fixture fixture;
  put(fixture.documents / "Vital" / "İstanbul" / "Presets" / "ΟΔΟΣ" / "Night.vital", vital("Calm"));
  // Five files with eight tags each give the 40 names Tag 100 to Tag 139. With three digits
  // throughout, alphabetical order equals numeric order.
  for (int i = 0; i < 5; ++i) {
    put(fixture.documents / "Vital" / "Bank" / "Presets" / ("P" + std::to_string(i) + ".vital"),
        vital("Tag " + std::to_string(100 + 8 * i) + "|Tag " + std::to_string(101 + 8 * i) + "|Tag " +
              std::to_string(102 + 8 * i) + "|Tag " + std::to_string(103 + 8 * i) + "|Tag " + std::to_string(104 + 8 * i) +
              "|Tag " + std::to_string(105 + 8 * i) + "|Tag " + std::to_string(106 + 8 * i) + "|Tag " +
              std::to_string(107 + 8 * i)));
  }
  NativeCatalogState state;
  state.set_factory_sources(fixture.chain());
  settle(state);
  struct Case {
    std::string query;
    std::uint64_t offset;
    std::uint64_t total;
    std::vector<std::string> first;
  };
  // The first query also shows that outer spaces are ignored. Mapping letter by letter would turn
  // the last Σ into σ, but at the end of a word it becomes ς, which the second query holds. Offset
  // 32 skips Tag 100 to Tag 131 and starts at Tag 132, while the total stays 40.
  const std::vector<Case> cases{
      {"  i\u0307stanbul ", 0, 1, {"İstanbul"}},  // "İ" lower-cases to i and a combining dot
      {"οδος", 0, 1, {"ΟΔΟΣ"}},                  // the final sigma
      {"tag", 32, 40, {"Tag 132"}},
      {"tag", 40, 40, {}},
      {"nothing like it", 0, 0, {}},
  };
  for (const auto& c : cases) {
    const auto page = state.native_catalog_filters_page(c.offset, c.query);
    EXPECT_EQ(page.total, c.total) << c.query;
    const std::vector<std::string> first(page.names.begin(), page.names.begin() + std::min<std::size_t>(page.names.size(), c.first.size()));
    EXPECT_EQ(first, c.first) << c.query;
  }
  EXPECT_EQ(state.native_catalog_filters_page(0, "tag").names.size(), kCatalogFilterPage);
  // An empty query matches every filter name, so the total equals the full list.
  EXPECT_EQ(state.native_catalog_filters_page(0, "").total, state.filter_names().size());
}

}  // namespace
}  // namespace brindlex::plugin_host::presets
