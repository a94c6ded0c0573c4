// The preset files saved on a disk that fills up part-way through the write: each writer fails with
// its failure text (the scan cache, a cache, fails silently), the file it would have replaced is
// left as it was and no half-written file stays behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "brindlex/plugin_host/presets/factory_scan_cache.hpp"
#include "brindlex/plugin_host/presets/managed_preset.hpp"
#include "brindlex/plugin_host/presets/managed_preset_library.hpp"
#include "brindlex/test_support/resource_limits.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::presets {
namespace {

namespace fs = std::filesystem;
using test_support::file_content;

// Far below any file written here, above none: every save meets the full disk part-way.
constexpr std::uint64_t kRoom = 64;

PluginStateBytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

PluginState state_of(std::string_view payload) {
  return plugin_state_new(PluginFormat::Clap, bytes("org.example.fixture"), bytes("1.0"), bytes(payload)).value();
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Writer {
  std::string name;
  // Puts the previous file in place (without a limit) and returns it.
  std::function<fs::path(const fs::path& folder)> previous;
  // The save that meets the full disk; returns its failure text, empty on success.
  std::function<std::string(const fs::path& folder)> save;
  std::string failure;
};

TEST(PresetFilesOnAFullDisk, KeepThePreviousFileWholeAndSaySo) {
  const std::string id(64, 'a');
  const std::string large(4096, 'x');
  const std::vector<Writer> writers = {
      {"a managed preset written over its file",
       [&](const fs::path& folder) {
         const fs::path path = folder / (id + ".qxpreset");
         const auto document = plugin_state_encode(state_of("old")).value();
         EXPECT_TRUE(managed_preset_file_write(path, *managed_preset_header_encode(id, "Old"), document));
         return path;
       },
       [&](const fs::path& folder) -> std::string {
         const auto document = plugin_state_encode(state_of(large)).value();
         auto written = managed_preset_file_write(folder / (id + ".qxpreset"),
                                                  *managed_preset_header_encode(id, "New"), document);
         return written ? std::string() : written.error().text();
       },
       "managed preset I/O failed: File too large"},
      {"a managed preset saved into the library beside another",
       [&](const fs::path& folder) {
         const auto library = managed_library_open(folder, PluginFormat::Clap, bytes("org.example.fixture")).value();
         const auto saved = managed_library_save(library, "Old", state_of("old")).value();
         return library.directory() / (saved.id + ".qxpreset");
       },
       [&](const fs::path& folder) -> std::string {
         const auto library = managed_library_open(folder, PluginFormat::Clap, bytes("org.example.fixture")).value();
         auto saved = managed_library_save(library, "New", state_of(large));
         return saved ? std::string() : saved.error().text();
       },
       "managed preset I/O failed: File too large"},
      {"a factory scan cache",
       [&](const fs::path& folder) {
         auto cache = factory_scan_cache_load(folder, "plugin", "qx:factory:vstpreset:1", "");
         EXPECT_FALSE(factory_scan_cache_take(cache, "old", 1, 10));  // a first scan parses everything
         factory_scan_cache_record(cache, "old", {1, 10, std::nullopt});
         factory_scan_cache_save(cache);
         return *cache.path;
       },
       [&](const fs::path& folder) -> std::string {
         auto cache = factory_scan_cache_load(folder, "plugin", "qx:factory:vstpreset:1", "");
         for (int index = 0; index < 64; ++index) {
           const std::string name = large.substr(0, 100) + std::to_string(index);
           (void)factory_scan_cache_take(cache, name, 1, 10);
           factory_scan_cache_record(cache, name, {1, 10, std::nullopt});
         }
         factory_scan_cache_save(cache);  // a cache that cannot be saved is only rebuilt next time
         return {};
       },
       ""},
  };
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    test_support::TemporaryFolder folder;
    const fs::path previous = writer.previous(folder.path());
    const std::string before = file_content(previous);
    const auto names = names_in(previous.parent_path());
    ASSERT_GT(before.size(), 0U);
    EXPECT_EQ(test_support::save_on_full_disk(kRoom + before.size(), [&] { return writer.save(folder.path()); }),
              writer.failure);
    EXPECT_EQ(file_content(previous), before);
    EXPECT_EQ(names_in(previous.parent_path()), names) << "a half-written file was left behind";
  }
}

}  // namespace
}  // namespace brindlex::plugin_host::presets
