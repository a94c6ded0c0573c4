// The factory presets of a hosted VST3 plug-in: preset files written with the class ids that the
// zam-plugins bundles' own factories give are listed for their plug-in only, from the program data,
// documents and user preset folders, and load back through the bridge's file check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlex/plugin_host/presets/factory_sources.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
#include "brindlex/plugin_kinds/testing/vst3_class_ids.hpp"

namespace brindlex::plugin_kinds {
namespace {

namespace fs = std::filesystem;
namespace presets = plugin_host::presets;

void append_le(std::string& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t index = 0; index < bytes; ++index) out.push_back(static_cast<char>((value >> (8 * index)) & 0xff));
}

// A ".vstpreset" as a VST3 host writes it: the header, one component state chunk, its list.
std::string preset_file(const juce::String& class_id) {
  std::string file = "VST3";
  append_le(file, 1, 4);
  file += class_id.toStdString();
  append_le(file, 48 + 5, 8);
  file += "state";
  file += "List";
  append_le(file, 1, 4);
  file += "Comp";
  append_le(file, 48, 8);
  append_le(file, 5, 8);
  return file;
}

void put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  test_support::write_file_content(path, content);
}

TEST(Vst3FactoryPresets, AreListedForTheirOwnPlugInOnly) {
  const auto comp = audioClassIdsOf(juce::File("/usr/lib/vst3/ZamComp.vst3"));
  const auto eq = audioClassIdsOf(juce::File("/usr/lib/vst3/ZamEQ2.vst3"));
  ASSERT_EQ(comp.size(), 1U);
  ASSERT_EQ(eq.size(), 1U);
  test_support::TemporaryFolder folder;
  const presets::FactoryFolders folders{folder.path() / "Documents", folder.path() / "ProgramData", {},
                                        {folder.path() / "home" / ".vst3" / "presets"}};
  put(folder.path() / "ProgramData" / "VST3 Presets" / "Zam" / "ZamComp" / "Gentle.vstpreset", preset_file(comp[0]));
  put(folder.path() / "Documents" / "VST3 Presets" / "Zam" / "ZamComp" / "Mine.vstpreset", preset_file(comp[0]));
  put(folder.path() / "home" / ".vst3" / "presets" / "Drums.vstpreset", preset_file(comp[0]));
  put(folder.path() / "Documents" / "VST3 Presets" / "Zam" / "ZamEQ2" / "Bright.vstpreset", preset_file(eq[0]));
  auto chain = presets::factory_source_select(presets::PluginFormat::Vst3, "VST3-ZamComp-1-2", folders);
  ASSERT_TRUE(chain.has_value());
  const auto holder = std::make_shared<presets::Vst3ClassIdentity>();
  presets::factory_source_attach(*chain, folder.path(), holder);
  ASSERT_TRUE(holder->vst3_class_identity_offer(comp[0].toStdString()));
  const std::atomic<bool> cancel{false};
  const auto scanned = presets::factory_source_scan(*chain, cancel);
  ASSERT_TRUE(scanned.has_value()) << scanned.error().text();
  std::vector<std::string> listed;
  for (const auto& item : scanned->items) listed.push_back(item.metadata.folder + "|" + item.name);
  EXPECT_EQ(listed, (std::vector<std::string>{"|Drums", "Zam / ZamComp|Gentle", "Zam / ZamComp|Mine"}));
  EXPECT_FALSE(scanned->partial);
  const auto loaded = presets::factory_preset_load(*chain, scanned->items.back().target);
  ASSERT_TRUE(std::holds_alternative<presets::Vst3PresetBytes>(loaded));
  EXPECT_EQ(std::get<presets::Vst3PresetBytes>(loaded).bytes.size(), preset_file(comp[0]).size());
}

}  // namespace
}  // namespace brindlex::plugin_kinds
