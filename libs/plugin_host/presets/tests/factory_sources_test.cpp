/*
 * Follows factory presets from a plugin's format and id to the loaded bytes. factory_source_select
 * turns them into a chain of sources, factory_source_scan lists the files those sources hold, and
 * factory_preset_load reads back one listed location. Most tests build a real folder tree in a
 * temporary folder, so links, file times and sizes are those of the file system. VST3 preset files
 * depend on shared state: until a class id is offered to the chain's class identity, scans list
 * none of them and loads refuse them. The last two tests cover the metadata read from Vital
 * documents.
 */
#include "brindlex/plugin_host/presets/factory_sources.hpp"

#include <gtest/gtest.h>
#include "brindlex/test_support/fifo.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brindlex/test_support/temporary_folder.hpp"
#include "vst3_preset_fixture.hpp"

namespace brindlex::plugin_host::presets {
namespace {

namespace fs = std::filesystem;
using test_support::write_file_content;

// Must differ from kClassId: it marks a file of another plugin in the scan test and a chain told
// the wrong class in the load test.
constexpr std::string_view kOtherClassId = "0123456789ABCDEF0123456789ABCDEF";
// The last group is the unique id that selects the Valhalla source: with 7E8FE5D6 in its place,
// the selection test expects the vstpreset source alone.
const std::string kSupermassive = "VST3-ValhallaSupermassive-1A2B3C4D-7E8FE5D5";

// Both values are pasted in without JSON escaping, so they must hold no quotes or backslashes.
std::string vital(std::string_view author, std::string_view style) {
  return R"({"author":")" + std::string(author) + R"(","preset_style":")" + std::string(style) +
         R"(","settings":{"osc_1_on":1.0},"synth_version":"1.5.5"})";
}

// The author is written into the Info chunk's XML, which is where the scan gets the creator. A
// longer author also makes a longer file, which the cache test uses to change a file's size.
std::string vst3_preset(std::string_view class_id = kClassId, std::string_view author = "Zam") {
  return preset_file({{"Comp", "state"}, {"Info", info(R"(<Attr id="Author" value=")" + std::string(author) + R"("/>)")}},
                     1, class_id);
}

// Makes the missing parent folders first, so a test can name a deep path in one call; folders that
// already exist are no error.
void put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  write_file_content(path, content);
}

// The folder member has to stay first: members are initialised in order of declaration, and the
// paths below it are built from folder.path(). The paths are only names at this point, and a test
// creates those it needs.
struct Folders {
  test_support::TemporaryFolder folder;
  fs::path documents = folder.path() / "Documents";
  fs::path program_data = folder.path() / "ProgramData";
  fs::path user_roots = folder.path() / "home" / ".vst3" / "presets";
  std::vector<fs::path> shared_data{folder.path() / "local-share", folder.path() / "share"};
  FactoryFolders factory() const { return {documents, program_data, shared_data, {user_roots}}; }
  // With no program data folder, the Valhalla source falls back to the shared data folders. There
  // are no user roots here either.
  FactoryFolders without_program_data() const { return {documents, std::nullopt, shared_data, {}}; }
};

// Flattens each item to folder|name|creator in catalogue order, so one comparison checks both
// content and sorting. An empty part keeps its bar: a file directly in a root gives
// "|Lead|Someone", and one without an author gives "Factory|Hall|".
std::vector<std::string> names_of(const NativePresetCatalog& catalog) {
  std::vector<std::string> names;
  for (const auto& item : catalog.items) names.push_back(item.metadata.folder + "|" + item.name + "|" + item.metadata.creator);
  return names;
}

TEST(FactorySources, AreSelectedByFormatAndNativeId) {
  Folders folders;
  const FactoryFolders all = folders.factory();
  // The documents folder is still set, which is enough for an ordinary VST3 plugin to get its
  // vstpreset source. Supermassive is expected to get no source at all from the same folders.
  const FactoryFolders no_program_data{folders.documents, std::nullopt, {}, {}};
  const FactoryFolders shared_data_only = folders.without_program_data();
  struct Case {
    const char* what;
    PluginFormat format;
    std::string id;
    // A reference, so the three folder sets above must outlive the table.
    const FactoryFolders& folders;
    std::vector<FactoryFormat> chain;  // empty: no source
  };
  // The Valhalla source needs both the name and the unique id to match, and it comes before the
  // vstpreset source. The id is compared as a number: +00000096350af5 counts the same as 96350AF5.
  // An id with a single number group still gets the vstpreset source. The VST2 row has an id of
  // VST3 shape and gets nothing, so the format counts as well as the id.
  const std::vector<Case> cases{
      {"Vital", PluginFormat::Clap, "audio.vital.synth", all, {FactoryFormat::vital}},
      {"another CLAP plugin", PluginFormat::Clap, "org.example.synth", all, {}},
      {"Supermassive", PluginFormat::Vst3, kSupermassive, all, {FactoryFormat::valhalla, FactoryFormat::vstpreset}},
      {"Space Modulator, digits in any case, a plus and leading zeros", PluginFormat::Vst3,
       "VST3-ValhallaSpaceModulator-0-+00000096350af5", all, {FactoryFormat::valhalla, FactoryFormat::vstpreset}},
      {"Supermassive without a program data folder", PluginFormat::Vst3, kSupermassive, shared_data_only,
       {FactoryFormat::valhalla, FactoryFormat::vstpreset}},
      {"Supermassive with neither kind of folder", PluginFormat::Vst3, kSupermassive, no_program_data, {}},
      {"Supermassive with another unique id", PluginFormat::Vst3, "VST3-ValhallaSupermassive-1A2B3C4D-7E8FE5D6", all,
       {FactoryFormat::vstpreset}},
      {"one number group only", PluginFormat::Vst3, "VST3-ValhallaSupermassive-7E8FE5D5", all, {FactoryFormat::vstpreset}},
      {"a name with a dash", PluginFormat::Vst3, "VST3-Zam-Comp-1-2", no_program_data, {FactoryFormat::vstpreset}},
      {"a VST2 plugin", PluginFormat::Vst2, "VST3-x-1-2", all, {}},
  };
  for (const auto& c : cases) {
    const auto chain = factory_source_select(c.format, c.id, c.folders);
    std::vector<FactoryFormat> formats;
    // A missing chain leaves the list empty, which is what the rows without a source expect.
    if (chain) for (const auto& source : chain->sources) formats.push_back(source.format);
    EXPECT_EQ(formats, c.chain) << c.what;
  }
  // The two number groups are taken from the end, so 1 and 2 come off and the rest keeps its own
  // dash.
  EXPECT_EQ(vst3_native_id_parse("VST3-Zam-Comp-1-2")->name, "Zam-Comp");
  const auto supermassive = factory_source_select(PluginFormat::Vst3, kSupermassive, all);
  // Relative, so that the same tail can be put below the program data folder or below a shared
  // data folder.
  const fs::path valhalla = fs::path("Valhalla DSP, LLC") / "ValhallaSupermassive" / "Presets";
  // The program data folder, when there is one, is the only place Valhalla's banks are looked for.
  EXPECT_EQ(supermassive->sources[0].vendor_folders, std::vector<fs::path>{folders.program_data / valhalla});
  // Without program data, each shared data folder gives one candidate, in the order they were
  // passed. None of these folders was created, so selection builds paths without checking that
  // they exist.
  EXPECT_EQ(factory_source_select(PluginFormat::Vst3, kSupermassive, shared_data_only)->sources[0].vendor_folders,
            (std::vector<fs::path>{folders.shared_data[0] / valhalla, folders.shared_data[1] / valhalla}));
  // Order matters: program data, then documents, then the user roots. "VST3 Presets" is appended
  // to the first two, while a user root is used as it was given.
  EXPECT_EQ(supermassive->sources[1].vst3_roots,
            (std::vector<fs::path>{folders.program_data / "VST3 Presets", folders.documents / "VST3 Presets",
                                   folders.user_roots}));
}

TEST(FactorySources, VitalBanksAreRootsFactoryFirst) {
  Folders folders;
  auto chain = factory_source_select(PluginFormat::Clap, "audio.vital.synth", folders.factory());
  const fs::path vital_folder = folders.documents / "Vital";
  // A bank is a folder below Vital with a Presets folder inside. They are created out of order so
  // that the sorting shows.
  for (const char* bank : {"Zeta", "Factory", "Alpha", "a:b"}) fs::create_directories(vital_folder / bank / "Presets");
  fs::create_directories(vital_folder / "No presets folder");
  fs::create_directories(folders.folder.path() / "outside" / "Presets");
  // The link's target does have a Presets folder, so if Linked stays out of the list, it is
  // because it is a link.
  fs::create_directory_symlink(folders.folder.path() / "outside", vital_folder / "Linked");
  std::vector<std::string> labels;
  for (const auto& root : factory_source_roots(chain->sources[0])) labels.push_back(root.label);
  // Three of the six entries remain: "a:b" drops out for its name, one folder has no Presets
  // inside, and one is a link. Factory comes first and the others follow by name.
  EXPECT_EQ(labels, (std::vector<std::string>{"Factory", "Alpha", "Zeta"}));
}

TEST(FactorySources, ValhallaBanksOfEverySharedDataFolderAreScannedAndLoaded) {
  Folders folders;
  auto chain = *factory_source_select(PluginFormat::Vst3, kSupermassive, folders.without_program_data());
  const fs::path valhalla = fs::path("Valhalla DSP, LLC") / "ValhallaSupermassive" / "Presets";
  const fs::path local_hall = folders.shared_data[0] / valhalla / "Mine" / "Hall.vpreset";
  const fs::path system_room = folders.shared_data[1] / valhalla / "Factory" / "Room.vpreset";
  put(local_hall, "<Preset name=\"Hall\"/>");
  put(system_room, "<Preset name=\"Room\"/>");
  // Lies in a program data folder that was not passed to the selection, so it must not turn up in
  // the scan.
  put(folders.program_data / valhalla / "Factory" / "Unset.vpreset", "<Preset/>");
  factory_source_attach(chain, folders.folder.path());
  const std::atomic<bool> cancel{false};
  const auto scanned = factory_source_scan(chain, cancel);
  ASSERT_TRUE(scanned.has_value()) << scanned.error().text();
  // Items are sorted across folders: Factory comes before Mine although its shared data folder is
  // the second one.
  EXPECT_EQ(names_of(*scanned), (std::vector<std::string>{"Factory|Room|", "Mine|Hall|"}));
  for (const auto& [file, text] : {std::pair{local_hall, "<Preset name=\"Hall\"/>"}, std::pair{system_room, "<Preset name=\"Room\"/>"}}) {
    // The location names no bank folder, only the file and the key of its format, so a load has to
    // accept a file from either shared data folder.
    const auto loaded = factory_preset_load(chain, {0, file.string(), "qx:factory:valhalla-xml:1"});
    ASSERT_TRUE(std::holds_alternative<VendorPresetText>(loaded)) << file;
    EXPECT_EQ(std::get<VendorPresetText>(loaded).text, text);
  }
}

TEST(FactorySources, ScanListsTheChainsFilesWithTheirFoldersAndMetadata) {
  Folders folders;
  auto chain = *factory_source_select(PluginFormat::Vst3, kSupermassive, folders.factory());
  const fs::path banks = chain.sources[0].vendor_folders.at(0);
  put(banks / "Factory" / "Hall.vpreset", "<Preset/>");
  // Checks two rules at once: the extension matches in any case, and nested folders are joined as
  // "Mine / Deep".
  put(banks / "Mine" / "Deep" / "Room.VPRESET", "<Preset/>");
  put(banks / "Mine" / "notes.txt", "not a preset");
  const fs::path documents_root = folders.documents / "VST3 Presets";
  put(documents_root / "Vendor" / "Synth" / "Pads" / "Soft.vstpreset", vst3_preset());
  // A well-formed file that the scan must leave out for its class id alone.
  put(documents_root / "Vendor" / "Other plugin.vstpreset", vst3_preset(kOtherClassId));
  put(folders.user_roots / "Lead.vstpreset", vst3_preset(kClassId, "Someone"));
  // An unreadable file does not fail the scan. It is left out, and the catalogue is marked
  // partial.
  put(folders.user_roots / "Empty.vstpreset", "");
  // One holder for the whole chain, as the hosting side fills it.
  const auto holder = std::make_shared<Vst3ClassIdentity>();
  // Attached while the holder is still empty. The class offered through it later reaches the chain
  // without a second attach.
  factory_source_attach(chain, folders.folder.path(), holder);
  const std::atomic<bool> cancel{false};

  // Before the plugin's class id is known, the VST3 roots give nothing.
  auto scanned = factory_source_scan(chain, cancel);
  ASSERT_TRUE(scanned.has_value()) << scanned.error().text();
  // The vendor files need no class id, so they are listed already.
  EXPECT_EQ(names_of(*scanned), (std::vector<std::string>{"Factory|Hall|", "Mine / Deep|Room|"}));
  ASSERT_TRUE(holder->vst3_class_identity_offer(kClassId));
  std::vector<std::size_t> progress;
  scanned = factory_source_scan(chain, cancel, [&](const std::vector<NativePreset>& so_far) { progress.push_back(so_far.size()); });
  ASSERT_TRUE(scanned.has_value()) << scanned.error().text();
  // Sorted by folder, then name: the files of both sources, the other plugin's file left out.
  EXPECT_EQ(names_of(*scanned), (std::vector<std::string>{"|Lead|Someone", "Factory|Hall|", "Mine / Deep|Room|",
                                                          "Vendor / Synth / Pads|Soft|Zam"}));
  EXPECT_TRUE(scanned->partial) << "the empty file makes the scan partial";
  EXPECT_TRUE(scanned->supported);
  // Progress is not reported for each item: of the four listed here, only the first brings a call.
  // The cache test sees calls at 1, 7 and 32 of 40.
  EXPECT_EQ(progress, std::vector<std::size_t>{1});
  // The last item in sort order, because "Vendor / Synth / Pads" comes after the other folders.
  const NativePreset& soft = scanned->items.back();
  EXPECT_EQ(soft.target, (NativePresetLocation{0, (documents_root / "Vendor" / "Synth" / "Pads" / "Soft.vstpreset").string(),
                                                "qx:factory:vstpreset:1"}));
  // The id is computed from the plugin's native id together with the location.
  EXPECT_EQ(soft.id, native_preset_id(kSupermassive, soft.target));

  // Set before the call, so the scan has to answer with an error and not with a short catalogue.
  std::atomic<bool> stopped{true};
  const auto stopped_scan = factory_source_scan(chain, stopped);
  ASSERT_FALSE(stopped_scan.has_value());
  EXPECT_EQ(stopped_scan.error().kind, CatalogError::Kind::scan_stopped);
  EXPECT_EQ(stopped_scan.error().text(), "Preset scan stopped.");
}

TEST(FactorySources, TheCacheSparesUnchangedFilesAndRereadsChangedOnes) {
  Folders folders;
  auto chain = *factory_source_select(PluginFormat::Vst3, "VST3-ZamComp-1-2", folders.factory());
  factory_source_attach(chain, folders.folder.path());
  // No holder was passed to the attach, so the source's own is used. Source 0 is the vstpreset
  // source, as this plugin has no vendor banks.
  ASSERT_TRUE(chain.sources[0].class_identity->vst3_class_identity_offer(kClassId));
  const fs::path root = folders.documents / "VST3 Presets";
  // Spreads the files over three banks by i % 3, which puts P0, P1 and P2 in banks 0, 1 and 2. The
  // changes below rely on those places.
  for (int i = 0; i < 40; ++i) put(root / ("Bank " + std::to_string(i % 3)) / ("P" + std::to_string(i) + ".vstpreset"), vst3_preset());
  const std::atomic<bool> cancel{false};
  // Starts with fresh counters on each call, so the result is the number of files opened by that
  // scan alone. Items and progress must be the same whether the metadata comes from the files or
  // from the cache.
  const auto scan = [&] {
    FactoryScanCounters counters;
    std::vector<std::size_t> progress;
    auto scanned = factory_source_scan(chain, cancel, [&](const auto& so_far) { progress.push_back(so_far.size()); }, &counters);
    EXPECT_TRUE(scanned.has_value());
    EXPECT_EQ(progress, (std::vector<std::size_t>{1, 7, 32}));
    EXPECT_EQ(scanned->items.size(), 40U);
    return counters.metadata_reads;
  };
  EXPECT_EQ(scan(), 40U);
  EXPECT_EQ(scan(), 0U) << "an unchanged tree opens no preset file";
  const fs::path touched = root / "Bank 0" / "P0.vstpreset";
  // The content and size stay the same, so the time alone causes the read. Five seconds is a step
  // that coarse file times can still show.
  fs::last_write_time(touched, fs::last_write_time(touched) + std::chrono::seconds(5));
  EXPECT_EQ(scan(), 1U) << "a new time";
  // The longer author changes the size, so the file counts as changed even if its new time equals
  // the old one.
  put(root / "Bank 1" / "P1.vstpreset", vst3_preset(kClassId, "Longer author name"));
  EXPECT_EQ(scan(), 1U) << "a new size";
  // A rename keeps time and size, so it is the path that no longer matches a cached entry.
  fs::rename(root / "Bank 2" / "P2.vstpreset", root / "Bank 2" / "Renamed.vstpreset");
  EXPECT_EQ(scan(), 1U) << "a new path";
}

TEST(FactorySources, LoadsOnlyWhatStaysInsideItsRoot) {
  Folders folders;
  auto chain = *factory_source_select(PluginFormat::Clap, "audio.vital.synth", folders.factory());
  const fs::path presets = folders.documents / "Vital" / "Factory" / "Presets";
  // The keys are out of order, the stored name differs from the file name and the numbers have odd
  // spellings, so the expected bytes below show each change that loading makes.
  put(presets / "Pads" / "Warm.vital",
      R"({"synth_version":"1.5.5","preset_name":"old","settings":{"b":2.50,"a":[1,1e2]},"author":"V"})");
  put(presets / "Pads" / "Array.vital", R"({"synth_version":"1","settings":[]})");
  // The brackets balance, so it is the depth that is refused. This comes out as an invalid
  // document and not as "not a Vital preset", the answer for Array.vital, whose settings are an
  // array too.
  put(presets / "Pads" / "Deep.vital", R"({"synth_version":"1","settings":)" + std::string(200, '[') + std::string(200, ']') + "}");
  put(presets / "Pads" / "Empty.vital", "");
  put(presets / "Pads" / "Huge.vital", "");
  // One byte over the limit, reached by growing the file without writing content.
  fs::resize_file(presets / "Pads" / "Huge.vital", kFactoryPresetBytes + 1);
  // Opening a pipe for reading normally waits for a writer, so the load must recognise it before
  // reading or this test would hang.
  ASSERT_TRUE(test_support::make_fifo(presets / "Pads" / "Pipe.vital"));
  put(folders.folder.path() / "elsewhere" / "Secret.vital", vital("someone", "else"));
  fs::create_directory_symlink(folders.folder.path() / "elsewhere", presets / "Linked");
  const auto load = [&](const fs::path& file, std::string key = "qx:factory:vital-json:1") {
    return factory_preset_load(chain, NativePresetLocation{0, file.string(), std::move(key)});
  };
  // Gives nothing when the load ended in anything other than a failure, which the callers check
  // before they look at the kind.
  const auto failure = [&](const fs::path& file) {
    auto loaded = load(file);
    auto* failed = std::get_if<FactoryLoadFailure>(&loaded);
    return failed != nullptr ? std::optional(*failed) : std::nullopt;
  };
  auto warm = load(presets / "Pads" / "Warm.vital");
  ASSERT_TRUE(std::holds_alternative<VitalState>(warm));
  const auto& bytes = std::get<VitalState>(warm).bytes;
  // The document is rewritten: keys are sorted at both levels, preset_name becomes the file's
  // stem, 2.50 becomes 2.5 and 1e2 becomes 100.0, while the integer 1 stays as it is. One zero
  // byte ends the state.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            std::string(R"({"author":"V","preset_name":"Warm","settings":{"a":[1,100.0],"b":2.5},"synth_version":"1.5.5"})") +
                std::string(1, '\0'));
  using Kind = FactoryLoadFailure::Kind;
  // Kind and text are both compared because different kinds can share a text: a pipe reads like an
  // empty file.
  struct Case {
    fs::path file;
    Kind kind;
    std::string expected;
  };
  // The last rows separate two answers. A path below the root that is missing, runs through a link
  // or contains ".." is a changed location, even where it would lead to a valid file. A path
  // outside the roots is a changed library.
  const std::vector<Case> cases{
      {presets / "Pads" / "Array.vital", Kind::not_vital, "This file is not a Vital preset."},
      {presets / "Pads" / "Deep.vital", Kind::invalid_vital_document, "Invalid Vital preset document."},
      {presets / "Pads" / "Empty.vital", Kind::empty_or_oversized, "Preset is empty or exceeds the supported size."},
      {presets / "Pads" / "Huge.vital", Kind::empty_or_oversized, "Preset is empty or exceeds the supported size."},
      {presets / "Pads" / "Pipe.vital", Kind::not_a_file, "Preset is empty or exceeds the supported size."},
      {presets / "Pads" / "Missing.vital", Kind::location_changed, "Preset location changed."},
      {presets / "Linked" / "Secret.vital", Kind::location_changed, "Preset location changed."},
      {presets / ".." / "Presets" / "Pads" / "Warm.vital", Kind::location_changed, "Preset location changed."},
      {folders.folder.path() / "elsewhere" / "Secret.vital", Kind::library_changed, "Preset library changed."},
  };
  for (const auto& c : cases) {
    const auto failed = failure(c.file);
    ASSERT_TRUE(failed.has_value()) << c.file;
    EXPECT_EQ(failed->kind, c.kind) << c.file;
    EXPECT_EQ(failed->text(), c.expected) << c.file;
  }
  // The folder of a listed preset swapped for a link to another folder after the scan.
  fs::rename(presets / "Pads", presets / "Pads moved");
  fs::create_directory_symlink(presets / "Pads moved", presets / "Pads");
  // Warm.vital can still be reached by its old path and still lies inside the root, so the link
  // alone is the reason for the refusal.
  const auto swapped = failure(presets / "Pads" / "Warm.vital");
  ASSERT_TRUE(swapped.has_value());
  EXPECT_EQ(swapped->kind, Kind::location_changed);
  EXPECT_EQ(swapped->text(), "Preset location changed.");
  // The file exists and is valid, but the key is not a factory key. That is not a failure:
  // NotFactoryPreset says that the location belongs to something else.
  EXPECT_TRUE(std::holds_alternative<NotFactoryPreset>(load(presets / "Pads moved" / "Warm.vital", "qx:managed:x")));
  EXPECT_TRUE(std::holds_alternative<NotFactoryPreset>(
      factory_preset_load(chain, NativePresetLocation{1, std::nullopt, "qx:factory:vital-json:1"})));
  // The same location with 0 in front does belong to the factory presets, so here the missing path
  // is a failure.
  const auto missing =
      std::get<FactoryLoadFailure>(factory_preset_load(chain, NativePresetLocation{0, std::nullopt, "qx:factory:vital-json:1"}));
  EXPECT_EQ(missing.kind, Kind::missing_location);
  EXPECT_EQ(missing.text(), "Missing preset file.");
}

TEST(FactorySources, VendorAndVst3LoadsCheckTheirBytes) {
  Folders folders;
  auto chain = *factory_source_select(PluginFormat::Vst3, kSupermassive, folders.factory());
  const fs::path hall = chain.sources[0].vendor_folders.at(0) / "Factory" / "Hall.vpreset";
  const fs::path broken = chain.sources[0].vendor_folders.at(0) / "Factory" / "Broken.vpreset";
  const fs::path soft = folders.documents / "VST3 Presets" / "Soft.vstpreset";
  put(hall, "<Preset name=\"Hall\"/>");
  // These two bytes occur in no UTF-8 text, so the file passes the size check and is refused as a
  // document.
  put(broken, "\xff\xfe");
  put(soft, vst3_preset());
  auto text = factory_preset_load(chain, {0, hall.string(), "qx:factory:valhalla-xml:1"});
  ASSERT_TRUE(std::holds_alternative<VendorPresetText>(text));
  EXPECT_EQ(std::get<VendorPresetText>(text).text, "<Preset name=\"Hall\"/>");
  using Kind = FactoryLoadFailure::Kind;
  // std::get throws if the load succeeded, so an unexpected success fails the test as well.
  const auto refused = [&](const fs::path& file, const char* key, Kind kind, std::string_view expected) {
    const auto failed = std::get<FactoryLoadFailure>(factory_preset_load(chain, {0, file.string(), key}));
    EXPECT_EQ(failed.kind, kind) << file;
    EXPECT_EQ(failed.text(), expected) << file;
  };
  refused(broken, "qx:factory:valhalla-xml:1", Kind::invalid_vendor_document, "Invalid vendor preset document.");
  // Without the class id there are no VST3 roots at all.
  refused(soft, "qx:factory:vstpreset:1", Kind::library_changed, "Preset library changed.");
  // Now the root exists, so the same file gets past the library check and is refused for its
  // class.
  ASSERT_TRUE(chain.sources[1].class_identity->vst3_class_identity_offer(kOtherClassId));
  refused(soft, "qx:factory:vstpreset:1", Kind::class_mismatch, "The preset class no longer matches this plug-in.");
  // A new chain with its own class identity, since the first one already holds the other class.
  auto other = *factory_source_select(PluginFormat::Vst3, kSupermassive, folders.factory());
  ASSERT_TRUE(other.sources[1].class_identity->vst3_class_identity_offer(kClassId));
  auto loaded = factory_preset_load(other, {0, soft.string(), "qx:factory:vstpreset:1"});
  ASSERT_TRUE(std::holds_alternative<Vst3PresetBytes>(loaded));
  // The size is that of the whole file, not of its state chunk alone.
  EXPECT_EQ(std::get<Vst3PresetBytes>(loaded).bytes.size(), vst3_preset().size());
}

TEST(VitalMetadata, ReadsItsTwoKeysAndKeepsWhatCameBeforeAFault) {
  struct Case {
    std::string document;
    std::string creator;
    std::vector<std::string> tags;
  };
  // Values are trimmed, and styles are split at the bars with repeats dropped in any case, so
  // "Pad|Lead| pad " gives Pad and Lead. A brace inside a string does not end the skipped
  // settings, and a style that is a number gives no tags. The document without its closing brace
  // keeps both values, while the deep one stops at the settings and loses the style behind them.
  const std::vector<Case> cases{
      {vital("  Matt  ", "Pad|Lead| pad "), "Matt", {"Pad", "Lead"}},
      {R"({"settings":{"x":[1,{"y":"}"}]},"author":"A","preset_style":7})", "A", {}},
      {R"({"author":"A","preset_style":"Bass")", "A", {"Bass"}},
      {R"({"author":"A","settings":)" + std::string(200, '[') + std::string(200, ']') + R"(,"preset_style":"Keys"})", "A", {}},
      {R"(["author","A"])", "", {}},
  };
  for (const auto& c : cases) {
    const PresetMetadata metadata = vital_metadata_parse(c.document);
    // Cut to 60 characters because the nested document would flood the message.
    EXPECT_EQ(metadata.creator, c.creator) << c.document.substr(0, 60);
    EXPECT_EQ(metadata.tags, c.tags) << c.document.substr(0, 60);
  }
}

TEST(VitalMetadata, AnAuthorAfterTheFirstEightKibibytesIsFoundOnASecondRead) {
  Folders folders;
  auto chain = *factory_source_select(PluginFormat::Clap, "audio.vital.synth", folders.factory());
  // Longer than 8192 bytes, so the style and the author both lie beyond a first read of eight
  // kibibytes.
  const std::string padding(10000, 'x');
  put(folders.documents / "Vital" / "Factory" / "Presets" / "Late.vital",
      R"({"settings":{"wave":")" + padding + R"("},"synth_version":"1","preset_style":"Pad","author":"Late"})");
  const std::atomic<bool> cancel{false};
  // The chain was not attached to a folder first; a scan works without that step.
  auto scanned = factory_source_scan(chain, cancel);
  ASSERT_TRUE(scanned.has_value()) << scanned.error().text();
  EXPECT_EQ(names_of(*scanned), (std::vector<std::string>{"Factory|Late|Late"}));
}

}  // namespace
}  // namespace brindlex::plugin_host::presets
