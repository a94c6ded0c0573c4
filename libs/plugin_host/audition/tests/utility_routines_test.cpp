// The small routines of the core library that the audition, preset and nested-host rooms share,
// against their exact outputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlex/base/hex.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/json/writer.hpp"
#include "brindlex/platform/process.hpp"
#include "brindlex/plugin_host/nested_clap/bundle_scan.hpp"
#include "brindlex/plugin_host/nested_clap/parameter_model.hpp"
#include "brindlex/plugin_host/nested_clap/ports.hpp"
#include "brindlex/plugin_host/presets/catalog_pages.hpp"
#include "brindlex/plugin_host/presets/factory_scan_cache.hpp"
#include "brindlex/plugin_host/presets/native_catalog.hpp"
#include "brindlex/plugin_host/voice/voice_instrument_server.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host {
namespace {

namespace fs = std::filesystem;

// Every byte becomes two digits with its leading zero kept, so 0x0F gives "0f" and 0x09 gives
// "09". No bytes give an empty string.
TEST(UtilityRoutines, BytesToLowerHex) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{0x00, 0xAB, 0x0F}, "00ab0f"},
      {{0xFF, 0x10, 0x09, 0xA0}, "ff1009a0"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(base::bytes_to_lower_hex(test.bytes), test.text);
  }
}

TEST(UtilityRoutines, PresetMetadataCacheEntryIsThreeMembersWithAnExactTime) {
  presets::FactoryScanRecord bare;
  bare.bytes = 12;
  // Beyond 2^53 nanoseconds: every present-day time, written as an exact integer.
  bare.modified = json::UInt128{1734000000123456789ULL};
  presets::FactoryScanRecord full;
  // The largest 64-bit value, and below it the largest 128-bit one, 2^128 - 1. A writer that went
  // through double would round both, and the exact digits expected below would not come out.
  full.bytes = 18446744073709551615ULL;
  full.modified = ~json::UInt128{0};
  // The last value does not show in the expected JSON, where the metadata holds just tags, creator
  // and folder.
  full.metadata = plugin_bridge::PresetMetadata{{"Bass", "Dark"}, "Ann", "Leads", 0};
  struct Case {
    const presets::FactoryScanRecord* entry;
    std::string json;
  };
  const std::vector<Case> cases = {
      {&bare, R"({"bytes":12,"modified":1734000000123456789,"metadata":null})"},
      {&full, R"({"bytes":18446744073709551615,"modified":340282366920938463463374607431768211455,)"
              R"("metadata":{"tags":["Bass","Dark"],"creator":"Ann","folder":"Leads"}})"},
  };
  for (const Case& test : cases) {
    // A new writer for each entry, so that its text holds that entry alone.
    json::Writer writer;
    presets::preset_metadata_cache_entry_to_json(*test.entry, writer);
    EXPECT_EQ(writer.text(), test.json);
  }
  // The whole cache is its entries under their keys, in byte order, and reads back.
  const presets::FactoryScanCache cache = {{"b", full}, {"a", bare}};
  // The cache is given with "b" first, while the document must start with "a".
  const std::string document = presets::factory_scan_cache_to_json(cache);
  EXPECT_EQ(document, R"({"a":)" + cases[0].json + R"(,"b":)" + cases[1].json + "}");
  auto back = presets::factory_scan_cache_from_json(document);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, cache);
}

TEST(UtilityRoutines, CatalogueMemberNamesAreIdentifiedExactly) {
  struct Case {
    bool catalogue;
    std::string name;
    std::optional<std::size_t> field;  // none: the unknown-field error
  };
  // The number is the name's position in its own list. The unknown names are near misses: another
  // case, a trailing space, or a name that belongs to the other list, such as "native_id" for a
  // preset and "id" for a catalogue.
  const std::vector<Case> cases = {
      {false, "id", 0},         {false, "name", 1},      {false, "target", 2},     {false, "metadata", 3},
      {false, "Name", {}},      {false, "native_id", {}}, {false, "", {}},         {false, "id ", {}},
      {true, "native_id", 0},   {true, "supported", 1},  {true, "partial", 2},     {true, "items", 3},
      {true, "Items", {}},      {true, "id", {}},
  };
  for (const Case& test : cases) {
    const auto found = test.catalogue ? presets::native_preset_catalog_field_identify(test.name)
                                      : presets::native_preset_field_identify(test.name);
    if (test.field) {
      ASSERT_TRUE(found.has_value()) << test.name << ": " << found.error().text();
      EXPECT_EQ(*found, *test.field) << test.name;
      // The checks after this read the error, which exists only for unknown names.
      continue;
    }
    ASSERT_FALSE(found.has_value()) << test.name;
    EXPECT_EQ(found.error().kind, json::DecodeError::Kind::unknown_field);
    // The whole message is compared, including the order of the expected names, which is the same
    // order as the positions in the table above.
    EXPECT_EQ(found.error().message,
              "unknown field `" + test.name + "`, expected one of " +
                  (test.catalogue ? "`native_id`, `supported`, `partial`, `items`" : "`id`, `name`, `target`, `metadata`"))
        << test.name;
  }

  // The decoder holds the same names: any order, nothing more, nothing in another case.
  const std::string metadata = R"("metadata":{"tags":[],"creator":"","folder":""})";
  const std::string target = R"("target":{"kind":1,"location":null,"load_key":"k"})";
  // Puts one item into an otherwise valid catalogue, so that the item alone decides whether the
  // document decodes.
  const auto catalogue_with = [](const std::string& item) {
    return R"({"native_id":"p","supported":true,"partial":false,"items":[)" + item + "]}";
  };
  struct Document {
    std::string item;
    bool decodes;
  };
  // The first item has its members in reverse order and must decode. The second is complete but
  // has one member too many, and the third spells "name" with a capital letter.
  const std::vector<Document> documents = {
      {"{" + metadata + "," + target + R"(,"name":"N","id":"i"})", true},
      {R"({"id":"i","name":"N",)" + target + "," + metadata + R"(,"extra":1})", false},
      {R"({"id":"i","Name":"N",)" + target + "," + metadata + "}", false},
  };
  for (const Document& document : documents) {
    const auto decoded = presets::native_preset_catalog_from_json(catalogue_with(document.item));
    EXPECT_EQ(decoded.has_value(), document.decodes) << document.item;
    if (decoded) {
      ASSERT_EQ(decoded->items.size(), 1U);
      EXPECT_EQ(decoded->items[0].id, "i");
      EXPECT_EQ(decoded->items[0].name, "N");
    }
  }
}

TEST(UtilityRoutines, PresetEntriesFromNativeSkipThenTake) {
  std::vector<presets::NativePreset> catalogue;
  for (int number = 1; number <= 20; ++number) {
    catalogue.push_back({"id" + std::to_string(number), "Preset " + std::to_string(number),
                         presets::NativePresetLocation{1, std::nullopt, "k" + std::to_string(number)},
                         plugin_bridge::PresetMetadata{{"t" + std::to_string(number)}, "c", "f", 1}});
  }
  // The pointers are collected after the catalogue is complete. Taking them while it was still
  // growing would leave them dangling whenever the vector moved its elements.
  std::vector<const presets::NativePreset*> references;
  for (const auto& preset : catalogue) references.push_back(&preset);

  struct Case {
    std::size_t start;
    std::size_t count;
    int first;  // the number of the first preset listed
    std::size_t listed;
  };
  // With 20 presets, skipping 10 leaves 10, so a count of 16 lists just numbers 11 to 20. Skipping
  // 19 leaves number 20 alone, and skipping 30 goes past the end and lists nothing, without an
  // error. A count of 0 lists nothing either.
  const std::vector<Case> cases = {{10, 16, 11, 10}, {30, 16, 0, 0}, {0, 16, 1, 16}, {19, 16, 20, 1}, {5, 0, 0, 0}};
  for (const Case& test : cases) {
    // The output starts with one entry, so the listed presets begin at index 1 and the expected
    // size is one more than the number listed.
    std::vector<plugin_bridge::PresetEntry> entries{{"kept", "Kept", std::nullopt, true}};
    presets::preset_entry_from_native(references, test.start, test.count, entries);
    ASSERT_EQ(entries.size(), test.listed + 1) << test.start;
    EXPECT_EQ(entries[0].id, "kept");  // appended, never replaced
    for (std::size_t at = 0; at < test.listed; ++at) {
      // Preset numbers start at 1 and indexes at 0, so number 11 is at index 10. The rows that
      // list nothing have 0 as their first number, but they do not enter this loop.
      const auto& source = catalogue[static_cast<std::size_t>(test.first - 1) + at];
      const plugin_bridge::PresetEntry expected{source.id, source.name, source.metadata, false};
      EXPECT_EQ(entries[at + 1], expected) << test.start << " at " << at;
    }
  }
}

TEST(UtilityRoutines, DirectoryListingYieldsFilesAndLinksToFiles) {
  test_support::TemporaryFolder folder("brindlex-listing");
  ASSERT_FALSE(folder.path().empty());
  const fs::path root = folder.path();
  fs::create_directory(root / "sub");
  { std::ofstream(root / "plain") << "x"; }
  fs::create_symlink(root / "plain", root / "to_file");
  // The target is not created, so this link leads nowhere and must be left out of the listing.
  fs::create_symlink(root / "missing", root / "to_missing");
  fs::create_directory_symlink(root / "sub", root / "to_folder");

  auto listing = nested_clap::directory_listing_open(root);
  ASSERT_TRUE(listing.has_value()) << listing.error().message();
  std::vector<fs::path> found;
  while (auto file = nested_clap::directory_next_file(*listing)) found.push_back(*file);
  // A directory is read in no fixed order, so the paths are sorted before they are compared.
  std::ranges::sort(found);
  // A link to a file is returned under its own path and not that of its target. The subfolder and
  // the link to it are both left out.
  EXPECT_EQ(found, (std::vector<fs::path>{root / "plain", root / "to_file"}));
  EXPECT_FALSE(nested_clap::directory_next_file(*listing).has_value());  // stays at the end

  // A missing folder fails when it is opened, and is not treated as an empty listing.
  EXPECT_FALSE(nested_clap::directory_listing_open(root / "absent").has_value());
}

// The choice goes in steps: input ports that support the wanted dialect, then those that also
// prefer it, then the lowest index, then the first in order. The cases set these rules against
// each other.
TEST(UtilityRoutines, NoteInputPortPreference) {
  using nested_clap::NestedNotePort;
  using nested_clap::NoteDialect;
  using nested_clap::PortDirection;
  // Ports are inputs unless a case says otherwise, so the one row about direction stands out.
  const auto port = [](std::string name, std::uint32_t index, std::vector<NoteDialect> supported,
                       std::optional<NoteDialect> preferred, PortDirection direction = PortDirection::input) {
    NestedNotePort made;
    made.name = std::move(name);
    made.index = index;
    made.supported_dialects = std::move(supported);
    made.preferred_dialect = preferred;
    made.direction = direction;
    return made;
  };
  struct Case {
    const char* what;
    std::vector<NestedNotePort> ports;
    NoteDialect wanted;
    std::optional<std::string> chosen;
  };
  // Preference outranks the index: in the third row "b" at index 3 wins over "a" at index 0, which
  // states no preference. Support comes before both, so a port that prefers MIDI without
  // supporting it is not chosen.
  const std::vector<Case> cases = {
      {"the one preferring MIDI",
       {port("a", 0, {NoteDialect::clap, NoteDialect::midi}, NoteDialect::clap), port("b", 1, {NoteDialect::midi}, NoteDialect::midi)},
       NoteDialect::midi, "b"},
      {"neither prefers: the lower index",
       {port("b", 1, {NoteDialect::midi}, NoteDialect::clap), port("a", 0, {NoteDialect::midi}, NoteDialect::clap)},
       NoteDialect::midi, "a"},
      {"no preference counts as another one",
       {port("a", 0, {NoteDialect::midi}, std::nullopt), port("b", 3, {NoteDialect::midi}, NoteDialect::midi)},
       NoteDialect::midi, "b"},
      {"equal keys: the first in order",
       {port("first", 2, {NoteDialect::midi}, std::nullopt), port("second", 2, {NoteDialect::midi}, std::nullopt)},
       NoteDialect::midi, "first"},
      {"an output port never",
       {port("out", 0, {NoteDialect::midi}, NoteDialect::midi, PortDirection::output), port("in", 1, {NoteDialect::clap}, std::nullopt)},
       NoteDialect::midi, std::nullopt},
      {"not supported, only preferred", {port("a", 0, {NoteDialect::clap}, NoteDialect::midi)}, NoteDialect::midi, std::nullopt},
      {"no ports", {}, NoteDialect::clap, std::nullopt},
  };
  for (const Case& test : cases) {
    const NestedNotePort* chosen = nested_clap::note_input_port_prefer(test.ports, test.wanted);
    // A null pointer stands for no suitable port. This check is fatal, so that the name below is
    // read only when both the result and the expected name exist.
    ASSERT_EQ(chosen != nullptr, test.chosen.has_value()) << test.what;
    if (chosen != nullptr) {
      EXPECT_EQ(chosen->name, *test.chosen) << test.what;
    }
  }
}

TEST(UtilityRoutines, ParameterProxiesNarrowAndNumberFromTheStart) {
  nested_clap::NestedClapParameter source;
  source.name = "Cutoff";
  source.module_path = {"Filter", "One"};
  source.minimum = 20.0;
  source.maximum = 20000.0;
  // Normalized values are doubles here and floats in the proxy, so the comparison below uses 0.3F
  // and 0.1F.
  source.normalized_default = 0.3;
  source.normalized_current = 0.1;
  source.native_id = 77;
  source.value_kind = nested_clap::ParameterValueKind::stepped;
  source.step_count = 12;
  source.automatable = true;
  auto entry = nested_clap::nested_parameter_list_entry(source);
  ASSERT_TRUE(entry.has_value());
  // The parts of the module path are joined with a slash.
  EXPECT_EQ(entry->module, "Filter/One");
  // This entry has no module, and its proxy must have none either, rather than an empty name.
  nested_clap::NestedParameterEntry plain{"Level", -1.0, 1.0, 1.0, 0.5, 9, 0, std::nullopt};

  struct Case {
    std::uint32_t start;
    std::vector<std::uint16_t> indices;
  };
  // The last row ends on 65,535, the largest index that 16 bits can hold. The start itself is a
  // 32-bit number.
  for (const Case& test : std::vector<Case>{{0, {0, 1}}, {7, {7, 8}}, {65534, {65534, 65535}}}) {
    // The list already holds one proxy. It must stay in place, and it does not affect the
    // numbering: with a start of 0 the first new proxy gets index 0 although it is second in the
    // list.
    std::vector<nested_clap::NestedParameterProxy> proxies(1);
    proxies[0].name = "kept";
    nested_clap::nested_parameter_proxy_collect(std::vector{*entry, plain}, test.start, proxies);
    ASSERT_EQ(proxies.size(), 3U);
    EXPECT_EQ(proxies[0].name, "kept");
    EXPECT_EQ(proxies[1], (nested_clap::NestedParameterProxy{"Cutoff", "Filter/One", 77, 12, 0.3F, 0.1F, test.indices[0]}));
    EXPECT_EQ(proxies[2], (nested_clap::NestedParameterProxy{"Level", std::nullopt, 9, 0, 1.0F, 0.5F, test.indices[1]}));
  }
}

TEST(UtilityRoutines, VoiceInstrumentServerStopRemovesItsFileOnce) {
  // Both rounds must end the same way, so stopping has to cope with a discovery file that somebody
  // else has already removed.
  for (const bool file_gone_before : {false, true}) {
    test_support::TemporaryFolder runtime("brindlex-voice-stop");
    ASSERT_FALSE(runtime.path().empty());
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto started = voice::voice_instrument_server_start(runtime.path(), *base::Uuid::random_v4(),
                                                        *base::Uuid::random_v4(), platform::current_process_id(), release);
    ASSERT_TRUE(started.has_value()) << started.error().text();
    // The path is copied, as it is needed after the stop to check the file and to put another one
    // in its place.
    const fs::path discovery = started->discovery_file();
    ASSERT_TRUE(fs::exists(discovery));
    if (file_gone_before) fs::remove(discovery);
    voice::voice_instrument_server_stop(*started);
    EXPECT_FALSE(fs::exists(discovery)) << file_gone_before;
    // A stopped server hands out no more requests.
    EXPECT_FALSE(started->take_request().has_value());
    { std::ofstream(discovery) << "a later server's file"; }
    voice::voice_instrument_server_stop(*started);  // a second stop touches nothing
    // The new file has the same path as the removed one, so a second stop that deleted by path
    // again would take it away.
    EXPECT_TRUE(fs::exists(discovery)) << file_gone_before;
  }
}

}  // namespace
}  // namespace brindlex::plugin_host
