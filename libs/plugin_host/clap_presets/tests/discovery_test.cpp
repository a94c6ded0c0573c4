/*
 * Runs discover_clap_presets against copies of a fixture plugin whose behaviour is scripted by a
 * JSON scenario. Each test writes a scenario, runs discovery, and compares the catalogue with what
 * the script reported; many also read the log the fixture leaves beside its bundle. The scenario
 * has to be on disk before discover() is called, and the log is worth reading only afterwards. One
 * test uses the bundles installed on the machine instead.
 */
#include "brindlex/plugin_host/clap_presets/discovery.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "brindlex/json/writer.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::clap_presets {
namespace {

namespace fs = std::filesystem;
using test_support::file_content;
using test_support::TemporaryFolder;
using test_support::write_file_content;

constexpr std::string_view kPluginId = "audio.tovik.test-synth";

// A copy of the fixture bundle under its own name, with its scenario beside it.
class FixtureBundle {
 public:
  // Names must differ within one folder, since copy_file throws when the target exists. A name of
  // its own also gives each bundle its own scenario and log.
  FixtureBundle(const TemporaryFolder& folder, const std::string& name, std::string_view scenario)
      : path_(folder.path() / (name + ".clap")) {
    fs::copy_file(BRINDLEX_PRESET_DISCOVERY_FIXTURE, path_);
    write_file_content(path_.string() + ".scenario.json", scenario);
  }
  [[nodiscard]] std::string path() const { return path_.string(); }
  [[nodiscard]] std::string log() const { return file_content(path_.string() + ".log"); }
  // The calls in log order, each as provider id, location kind and location, such as "b 1 (null)".
  // The 13 characters cut off are "get_metadata " with its space.
  [[nodiscard]] std::vector<std::string> metadata_calls() const {
    std::vector<std::string> calls;
    std::string text = log();
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start);
      if (line.starts_with("get_metadata ")) calls.push_back(line.substr(13));
    }
    return calls;
  }
  [[nodiscard]] base::Result<presets::NativePresetCatalog, DiscoveryError> discover() const {
    return discover_clap_presets(path(), kPluginId);
  }

 private:
  fs::path path_;
};

// The arguments go into the JSON unescaped. calls must be a whole array with its brackets, and
// more, when given, has to start with a comma.
std::string plugin_provider(const std::string& id, const std::string& calls, const std::string& more = "") {
  return R"({"id":")" + id + R"(","locations":[{"kind":1,"location":null}],"plugin_calls":)" + calls + more + "}";
}

// Gives two calls without outer brackets, so that several presets can be joined with commas into
// one array. The plugin call names the id under test, which is what makes the preset count.
std::string matched(const std::string& name, const std::string& key) {
  return R"(["begin",")" + name + R"(",")" + key + R"("],["plugin","clap",")" + std::string(kPluginId) + R"("])";
}

std::vector<std::string> names_of(const presets::NativePresetCatalog& catalog) {
  std::vector<std::string> names;
  for (const auto& item : catalog.items) names.push_back(item.name);
  return names;
}

TEST(ClapPresetDiscovery, BundlesWithoutADiscoveryFactoryGiveAnEmptyUnsupportedCatalogue) {
  // Without a display: the indexer never opens a window, and neither may a plugin's entry.
  ::unsetenv("DISPLAY");
  std::size_t bundles = 0;
  for (const auto& file : fs::directory_iterator("/usr/lib/clap")) {
    if (file.path().extension() != ".clap") continue;
    ++bundles;
    const auto catalog = discover_clap_presets(file.path().string(), "urn:zamaudio:test");
    ASSERT_TRUE(catalog) << file.path() << ": " << catalog.error().text();
    EXPECT_EQ(presets::native_preset_catalog_to_json(*catalog),
              R"({"native_id":"urn:zamaudio:test","supported":false,"partial":false,"items":[]})");
  }
  // An exact count keeps the loop from passing on an empty folder. It also ties the test to the
  // set of bundles installed there, so adding or removing one means changing this number.
  EXPECT_EQ(bundles, 17u);
}

TEST(ClapPresetDiscovery, RefusesBadRequestsAndBrokenEntries) {
  const TemporaryFolder folder;
  EXPECT_EQ(discover_clap_presets("relative.clap", kPluginId).error().text(), "invalid discovery request");
  EXPECT_EQ(discover_clap_presets("/usr/lib/clap/ZamComp.clap", "").error().text(), "invalid discovery request");
  // The length of an id is checked as part of the request, so this gets the same error as a
  // relative path or an empty id.
  EXPECT_EQ(discover_clap_presets("/usr/lib/clap/ZamComp.clap", std::string(4097, 'i')).error().text(),
            "invalid discovery request");
  write_file_content(folder.path() / "broken.clap", "not a library");
  // Only the start of the message is compared, so the test does not depend on the loader's own
  // wording after it.
  EXPECT_TRUE(discover_clap_presets((folder.path() / "broken.clap").string(), kPluginId).error().text().starts_with(
      "LoadLibraryExW failed: "));

  const FixtureBundle refused(folder, "refused", R"({"init":false})");
  EXPECT_EQ(refused.discover().error().text(), "CLAP entry init rejected");
  // After init has returned false, deinit must not be called. The next bundle shows the other
  // side: once init has succeeded, deinit has to run even though discovery ends in an error.
  EXPECT_EQ(refused.log().find("deinit"), std::string::npos);

  const FixtureBundle no_factory(folder, "no-factory", R"({"get_factory":false})");
  EXPECT_EQ(no_factory.discover().error().text(), "missing entry factory");
  EXPECT_NE(no_factory.log().find("\ndeinit\n"), std::string::npos);
}

TEST(ClapPresetDiscovery, FindsTheFactoryUnderEitherId) {
  const TemporaryFolder folder;
  const std::string providers = R"("providers":[)" + plugin_provider("p", "[" + matched("Pad", "k") + "]") + "]";
  struct Case {
    const char* factory;
    bool supported;
    std::size_t items;
  };
  // "none" is a bundle that answers but has no discovery factory. That is a successful, empty,
  // unsupported catalogue, unlike the missing get_factory above, which is an error.
  for (const Case& test : {Case{"v2", true, 1}, Case{"draft", true, 1}, Case{"none", false, 0}}) {
    const FixtureBundle bundle(folder, test.factory, R"({"factory":")" + std::string(test.factory) + R"(",)" + providers + "}");
    const auto catalog = bundle.discover();
    ASSERT_TRUE(catalog) << catalog.error().text();
    EXPECT_EQ(catalog->supported, test.supported) << test.factory;
    EXPECT_EQ(catalog->items.size(), test.items) << test.factory;
    EXPECT_FALSE(catalog->partial);
    EXPECT_NE(bundle.log().find("\ndeinit\n"), std::string::npos);
  }
}

TEST(ClapPresetDiscovery, AsksTheFirstThirtyTwoProvidersAndSkipsThoseThatFail) {
  const TemporaryFolder folder;
  // The fixture fills in "{provider}" for each of the 40 providers. With one name and key for all
  // of them, the items would merge into one, as "Same" does further down.
  const FixtureBundle many(folder, "forty",
                           R"({"count":40,"providers":[)" + plugin_provider("p", "[" + matched("{provider}", "{provider}") + "]") + "]}");
  const auto forty = many.discover();
  ASSERT_TRUE(forty) << forty.error().text();
  EXPECT_EQ(many.metadata_calls().size(), 32u);
  EXPECT_EQ(forty->items.size(), 32u);
  // The eight providers that were not asked may have had presets, so the catalogue must not claim
  // to be complete.
  EXPECT_TRUE(forty->partial);

  const FixtureBundle mixed(folder, "mixed",
                            R"({"providers":[{"id":"off","init":false},{"id":"mute","get_metadata":false},)" +
                                plugin_provider("a", "[" + matched("Same", "shared") + "]") + "," +
                                plugin_provider("b", "[" + matched("Same", "shared") + "," + matched("Own", "b") + "]") +
                                "]}");
  const auto catalog = mixed.discover();
  ASSERT_TRUE(catalog) << catalog.error().text();
  EXPECT_TRUE(catalog->partial);
  // Three presets are reported and two kept: "Same" with the key "shared" comes from both
  // providers and is listed once. "Own" is reported last but expected first, so the catalogue does
  // not follow the order of the reports.
  EXPECT_EQ(names_of(*catalog), (std::vector<std::string>{"Own", "Same"}));
  // "off" and "mute" fail before any metadata is asked of them, and their failure does not stop
  // "a" and "b".
  EXPECT_EQ(mixed.metadata_calls(), (std::vector<std::string>{"a 1 (null)", "b 1 (null)"}));
}

TEST(ClapPresetDiscovery, DescribesFilesFromTheirFoldersAndTheProvidersCalls) {
  const TemporaryFolder folder;
  const fs::path presets = folder.path() / "Presets";
  // One name per rule: "a.FXP" for matching without regard to case, "notes.txt" for an undeclared
  // extension, "c/Warm Pad.fxp" for a subfolder, and a byte that is not valid UTF-8.
  for (const char* name : {"b.fxp", "a.FXP", "notes.txt", "c/Warm Pad.fxp", "\xff.fxp"}) {
    fs::create_directories((presets / name).parent_path());
    write_file_content(presets / name, "");
  }
  const std::string root = presets.string();
  // Both plugin calls carry the right id, but the first is for "vst3"; the "clap" one is what
  // matches the preset. The begin call has neither name nor key, so the name has to come from the
  // file.
  const std::string scenario = R"({"providers":[{"id":"files","filetypes":["FXP"],"soundpacks":[{"id":"fac","name":" Factory "}],)"
                               R"("locations":[{"kind":0,"location":")" + root + R"("},{"kind":0,"location":"Presets"},)"
                               R"({"kind":1,"location":"/not/for/plugin"}],)"
                               R"("file_calls":[["creator","ignored before begin"],["begin",null,null],)"
                               R"(["plugin","vst3",")" + std::string(kPluginId) + R"("],["plugin","clap",")" +
                               std::string(kPluginId) + R"("],["creator","A"],["creator","B"],["creator","A"],)"
                               R"(["feature","f1"],["feature","f1"],["feature",")" + std::string(60, 'w') + R"("],)"
                               R"(["feature","f3"],["feature","f4"],["feature","f5"],["feature","f6"],["feature","f7"],)"
                               R"(["feature","f8"],["feature","f9"],["soundpack","fac"]]}]})";
  const FixtureBundle bundle(folder, "files", scenario);
  const auto catalog = bundle.discover();
  ASSERT_TRUE(catalog) << catalog.error().text();
  EXPECT_EQ(bundle.metadata_calls(), (std::vector<std::string>{"files 0 " + root + "/a.FXP", "files 0 " + root + "/b.fxp",
                                                               "files 0 " + root + "/c/Warm Pad.fxp"}));
  // The relative location and the plugin location with a path were refused; the name that is not
  // UTF-8 was never offered.
  EXPECT_TRUE(catalog->partial);
  // Names are the file names without extension. Plain byte order would put "Warm Pad" first, as
  // "W" sorts before "a".
  ASSERT_EQ(names_of(*catalog), (std::vector<std::string>{"a", "b", "Warm Pad"}));
  const presets::NativePreset& warm = catalog->items[2];
  EXPECT_EQ(warm.target, (presets::NativePresetLocation{0, root + "/c/Warm Pad.fxp", std::nullopt}));
  EXPECT_EQ(warm.id, presets::native_preset_id(kPluginId, warm.target));
  // The second "A" is already in the list and adds nothing; the creator sent before begin belongs
  // to no preset.
  EXPECT_EQ(warm.metadata.creator, "A, B");
  // "c" is the folder below the declared root, and the pack name " Factory " is trimmed before it
  // goes in front.
  EXPECT_EQ(warm.metadata.folder, "Factory / c");
  // The repeated "f1" is dropped, the tag of 60 letters is cut to 48, and "f9" would be the ninth
  // tag, so it is left out.
  EXPECT_EQ(warm.metadata.tags,
            (std::vector<std::string>{"f1", std::string(48, 'w'), "f3", "f4", "f5", "f6", "f7", "f8"}));
  // This file lies directly in the root, so there is no relative folder and the pack name stands
  // alone.
  EXPECT_EQ(catalog->items[0].metadata.folder, "Factory");
}

TEST(ClapPresetDiscovery, DropsUnmatchedPresetsAndWhatARefusedCallReported) {
  const TemporaryFolder folder;
  // The first provider reports two good presets and then returns false, which discards both. In
  // the second, "Theirs" is for another plugin, "Nobody" names no plugin, and the name of three
  // spaces is blank once trimmed.
  const std::string scenario =
      R"({"providers":[)" +
      plugin_provider("refuses", "[" + matched("One", "1") + "," + matched("Two", "2") + "]", R"(,"result":false)") +
      R"(,{"id":"other","locations":[{"kind":1}],"plugin_calls":[["begin","Theirs","t"],["plugin","clap","some.other"],)"
      R"(["begin","Nobody","n"],)" + matched("   ", "blank") + "," + matched("Mine", "m") + R"(]}]})";
  const FixtureBundle bundle(folder, "refusing", scenario);
  const auto catalog = bundle.discover();
  ASSERT_TRUE(catalog) << catalog.error().text();
  EXPECT_EQ(names_of(*catalog), std::vector<std::string>{"Mine"});
  EXPECT_TRUE(catalog->partial);

  const FixtureBundle unmatched(folder, "unmatched",
                                R"({"providers":[)" +
                                    plugin_provider("p", R"([["begin","Theirs","t"],["plugin","clap","some.other"]])") +
                                    "]}");
  const auto quiet = unmatched.discover();
  ASSERT_TRUE(quiet) << quiet.error().text();
  EXPECT_TRUE(quiet->items.empty());
  // Leaving out a preset made for another plugin loses nothing, so it alone does not make the
  // catalogue partial.
  EXPECT_FALSE(quiet->partial);
}

TEST(ClapPresetDiscovery, CutsTheCatalogueAtItsMeasure) {
  const TemporaryFolder folder;
  const std::string id(kPluginId);
  // One preset file whose path is exactly 4,000 bytes; every preset found in it carries that path.
  constexpr std::size_t kPath = 4000;
  fs::path path = folder.path();
  while (path.string().size() + 210 < kPath) path /= std::string(200, 'd');
  // Brings the path to its exact length: 1 is the separator before this folder and 6 is "/f.fxp".
  // The loop stops at 3,790 to 3,990 bytes, so this name has 3 to 203 letters, within the usual
  // limit of 255 for one component.
  path /= std::string(kPath - path.string().size() - 1 - 6, 'e');
  fs::create_directories(path);
  path /= "f.fxp";
  ASSERT_EQ(path.string().size(), kPath);
  write_file_content(path, "");
  // Each item counts the metadata's compact JSON (36 bytes here), its raw name, location and load
  // key, and 128. A first preset "pad" with a load key of `pad` bytes, then "p 0", "p 1", ... with
  // keys "<n>:" and 4,052 more bytes: a key of 3,348 makes the 1,020 items measure exactly 8 MiB;
  // one byte more leaves the last of them out, and the catalogue is partial.
  struct Case {
    std::size_t pad;
    std::size_t items;
    std::size_t measure;
    bool partial;
  };
  // The 1,020th item (the last, "p 1018") measures 36 + 6 + 4,057 + 4,000 + 128 = 8,227 bytes.
  for (const Case& cut : {Case{3348, 1020, kCatalogMeasureLimit, false},
                          Case{3349, 1019, kCatalogMeasureLimit + 1 - 8227, true}}) {
    const FixtureBundle bundle(
        folder, "measure-" + std::to_string(cut.pad),
        R"({"providers":[{"id":"p","filetypes":["fxp"],"locations":[{"kind":0,"location":")" + path.string() +
            R"("}],"file_calls":[["begin","pad",")" + std::string(cut.pad, 'x') + R"("],["plugin","clap",")" + id +
            R"("],["many","1019","x","4052",")" + id + R"("]]}]})");
    const auto catalog = bundle.discover();
    ASSERT_TRUE(catalog) << catalog.error().text();
    EXPECT_EQ(catalog->items.size(), cut.items) << cut.pad;
    // Added up again from the finished catalogue with the same formula, so a change to what an
    // item counts must be made here too. Both optionals hold a value because each preset comes
    // from a file and has a load key.
    std::size_t measure = 0;
    for (const auto& item : catalog->items) {
      measure += json::to_json(item.metadata).size() + item.name.size() + item.target.location->size() +
                 item.target.load_key->size() + 128;
    }
    EXPECT_EQ(measure, cut.measure) << cut.pad;
    EXPECT_EQ(catalog->partial, cut.partial) << cut.pad;
  }

  // A refused call gives back its share of the measure: the file after it still fits.
  write_file_content(folder.path() / "after.fxp", "");
  // The load keys of the 2,100 presets alone need 8,400,000 bytes, more than the limit of
  // 8,388,608. The plugin location comes first, so its refused call has used the measure before
  // the file is asked.
  const FixtureBundle refused(
      folder, "refused-measure",
      R"({"providers":[{"id":"p","result":false,"filetypes":["fxp"],)"
      R"("locations":[{"kind":1},{"kind":0,"location":")" + folder.path().string() + R"(/after.fxp"}],)"
      R"("plugin_calls":[["many","2100","x","4000",")" + id + R"("]],"file_calls":[["begin",null,null],["plugin","clap",")" + id +
          R"("]]}]})");
  const auto after = refused.discover();
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(names_of(*after), std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace brindlex::plugin_host::clap_presets
