/*
 * Exercises the native preset catalogue from identity to validation. An entry's id is a digest
 * over the plugin's id and the preset's target, the catalogue travels as JSON, and a separate
 * check judges it against a given plugin id. Digests, JSON bytes and error texts are written out
 * literally, so changing them breaks a test. Absolute-path rules are covered by themselves at the
 * end.
 */
#include "brindlex/plugin_host/presets/native_catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlex::plugin_host::presets {
namespace {

// The id is computed from the same target that is stored, so the entry agrees with itself and a
// test can break one rule at a time. The name plays no part in the id.
NativePreset plugin_preset(std::string_view native_id, std::string name, std::string load_key) {
  NativePresetLocation target{1, std::nullopt, std::move(load_key)};
  return {native_preset_id(native_id, target), std::move(name), target, {}};
}

// Vectors cross-checked with sha256sum over the identity text shown beside each.
TEST(NativePresetId, MatchesTheDigestOfTheIdentityText) {
  // ["my.synth",{"kind":1,"location":null,"load_key":"factory/Pad"}]
  EXPECT_EQ(native_preset_id("my.synth", {1, std::nullopt, "factory/Pad"}),
            "89b7d314f493afde57a32a016cfd07cf4b01588a8a8fb7aafe921d6e1afe6125");
  // ["com.ué\"x",{"kind":0,"location":"/presets/Warm \"Pad\".fxp","load_key":"k\\1\u0001"}]
  EXPECT_EQ(native_preset_id("com.u\xc3\xa9\"x", {0, "/presets/Warm \"Pad\".fxp", "k\\1\x01"}),
            "26785c80f302724b671c5d135dea629af9efaf7cdf6be11042841cd1cf09a14d");
}

TEST(NativePresetCatalogJson, WritesTheExactBytesAndReadsThemBack) {
  NativePresetCatalog catalog{"my.synth", true, false, {}};
  // sound_tags is 0 here and 5 in the next item; the expected text has the field only for the 5.
  // The round trip then also requires that a missing field reads back as 0.
  catalog.items.push_back({std::string(64, 'a'), "Pad", {0, "/p/Pad.fxp", std::nullopt}, {{"warm"}, "A, B", "c", 0}});
  catalog.items.push_back({std::string(64, 'b'), "Lead", {1, std::nullopt, "k"}, {{}, "", "", 5}});
  const std::string text = native_preset_catalog_to_json(catalog);
  EXPECT_EQ(text,
            R"({"native_id":"my.synth","supported":true,"partial":false,"items":[)"
            R"({"id":")" + std::string(64, 'a') +
                R"(","name":"Pad","target":{"kind":0,"location":"/p/Pad.fxp","load_key":null},)"
                R"("metadata":{"tags":["warm"],"creator":"A, B","folder":"c"}},)"
                R"({"id":")" +
                std::string(64, 'b') +
                R"(","name":"Lead","target":{"kind":1,"location":null,"load_key":"k"},)"
                R"("metadata":{"tags":[],"creator":"","folder":"","sound_tags":5}}]})");
  EXPECT_EQ(native_preset_catalog_from_json(text), catalog);
}

TEST(NativePresetCatalogJson, ReadsOtherOrdersDefaultsAndArraysButRefusesStrayShapes) {
  // The first item lists its keys in reverse and leaves out location and metadata. The second is
  // an array read by position as id, name and target, with the target again an array of kind,
  // location and load_key.
  const auto read = native_preset_catalog_from_json(
      R"( {"items":[{"target":{"kind":1,"load_key":"k"},"name":"N","id":"x"},["y","M",[0,"/a",null]]],)"
      R"("partial":true,"supported":true,"native_id":"p"} )");
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->items.size(), 2u);
  EXPECT_EQ(read->items[0].target, (NativePresetLocation{1, std::nullopt, "k"}));
  EXPECT_EQ(read->items[0].metadata, PresetMetadata{});
  EXPECT_EQ(read->items[1].target, (NativePresetLocation{0, "/a", std::nullopt}));

  struct Case {
    const char* text;
    const char* error;
  };
  // Metadata that is left out gets the default, but an explicit null is refused. For kind,
  // 4294967296 is 2^32, one more than a u32 can hold.
  const Case cases[] = {
      {R"({"native_id":"p","supported":true,"partial":false,"items":[{"id":"x","name":"N","target":{"kind":1},"metadata":null}]})",
       "invalid type: null, expected struct PresetMetadata"},
      {R"({"native_id":"p","supported":true,"partial":false,"items":[{"id":"x","name":"N","target":{"kind":1},"favorite":true}]})",
       "unknown field `favorite`, expected one of `id`, `name`, `target`, `metadata`"},
      {R"({"native_id":"p","supported":true,"partial":false,"items":[{"id":"x","name":"N","target":{"kind":-1}}]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"native_id":"p","supported":true,"partial":false,"items":[{"id":"x","name":"N","target":{"kind":4294967296}}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"native_id":"p","supported":true,"partial":false,"partial":true,"items":[]})", "duplicate field `partial`"},
      {R"({"native_id":"p","supported":true,"items":[]})", "missing field `partial`"},
      {R"({"native_id":"p","supported":true,"partial":false,"items":[]} x)", "trailing characters"},
  };
  for (const Case& test : cases) {
    const auto decoded = native_preset_catalog_from_json(test.text);
    ASSERT_FALSE(decoded) << test.text;
    EXPECT_TRUE(decoded.error().message.starts_with(test.error)) << decoded.error().text();
  }
}

TEST(NativePresetCatalogCheck, GivesTheFirstFailingRule) {
  using Kind = NativeCatalogError::Kind;
  const std::string id = "my.synth";
  const NativePreset good = plugin_preset(id, "Pad", "k1");
  // Each call builds its own catalogue around the one good entry, so no change carries over to the
  // next expectation.
  const auto with = [&](auto change) {
    NativePresetCatalog catalog{id, true, false, {good}};
    change(catalog);
    return native_preset_catalog_check(catalog, id);
  };
  const auto fails_with = [](const base::Result<void, NativeCatalogError>& result, Kind kind) {
    return !result && result.error().kind == kind;
  };
  // The prefix has 11 characters and the digits 64, which makes the 75 asserted below. The
  // location rule is tested at exactly this length and one above it.
  const std::string managed_key = "qx:managed:" + std::string(64, 'A');
  ASSERT_EQ(managed_key.size(), 75u);

  EXPECT_TRUE(with([](auto&) {}));
  // An unsupported plugin may have an empty catalogue; with an item still in it, the same flag is
  // an identity_or_bounds failure.
  EXPECT_TRUE(with([](auto& c) { c.items.clear(), c.supported = false; }));
  EXPECT_TRUE(with([](auto& c) { c.items[0].name = std::string(96, 'n'); }));
  EXPECT_TRUE(fails_with(native_preset_catalog_check({id, true, false, {}}, "My.Synth"), Kind::identity_or_bounds));
  EXPECT_TRUE(fails_with(with([](auto& c) { c.supported = false; }), Kind::identity_or_bounds));
  // In these three cases the item keeps the id of its old target, yet the expected kind is
  // location, so a bad location has to be reported ahead of any entry fault.
  EXPECT_TRUE(fails_with(with([&](auto& c) { c.items[0].target = {0, "relative/a.fxp", std::nullopt}; }), Kind::location));
  EXPECT_TRUE(fails_with(with([&](auto& c) { c.items[0].target = {1, std::nullopt, ""}; }), Kind::location));
  EXPECT_TRUE(fails_with(with([&](auto& c) { c.items[0].target.load_key = std::string(4097, 'k'); }), Kind::location));
  // A managed key passes the location rule but never belongs in a catalogue.
  EXPECT_TRUE(native_preset_location_check({2, std::nullopt, managed_key}));
  EXPECT_FALSE(native_preset_location_check({2, std::nullopt, managed_key + "0"}));
  // The id is recomputed for the managed target; a stale one could cause the same entry error and
  // hide whether the managed kind itself is refused.
  EXPECT_TRUE(fails_with(with([&](auto& c) {
                           c.items[0].target = {2, std::nullopt, managed_key};
                           c.items[0].id = native_preset_id(id, c.items[0].target);
                         }),
                         Kind::entry));
  EXPECT_TRUE(fails_with(with([](auto& c) {
                           for (char& digit : c.items[0].id) digit = static_cast<char>(std::toupper(digit));
                         }),
                         Kind::entry));
  // The new item differs only in name, so its id equals that of the first and it counts as a
  // duplicate.
  EXPECT_TRUE(fails_with(with([&](auto& c) { c.items.push_back(plugin_preset(id, "Other", "k1")); }), Kind::entry));
  EXPECT_TRUE(fails_with(with([](auto& c) { c.items[0].name = std::string(97, 'n'); }), Kind::entry));
  EXPECT_TRUE(fails_with(with([](auto& c) { c.items[0].name = "   "; }), Kind::entry));
  EXPECT_TRUE(fails_with(with([](auto& c) { c.items[0].name = "a\x7f"; }), Kind::entry));
  EXPECT_TRUE(fails_with(with([](auto& c) { c.items[0].metadata.tags.assign(9, "t"); }), Kind::entry));
  EXPECT_TRUE(fails_with(with([](auto& c) { c.items[0].metadata.tags = {std::string(49, 't')}; }), Kind::entry));
  EXPECT_TRUE(fails_with(with([](auto& c) { c.items[0].metadata.sound_tags = 3; }), Kind::entry));

  EXPECT_EQ(NativeCatalogError{Kind::identity_or_bounds}.text(), "invalid native preset catalog identity or bounds");
  EXPECT_EQ(NativeCatalogError{Kind::location}.text(), "invalid native preset location");
  EXPECT_EQ(NativeCatalogError{Kind::entry}.text(), "invalid native preset entry");
}

TEST(NativePresetCatalogCheck, HoldsTheItemAndTextBounds) {
  const std::string id = "my.synth";
  NativePresetCatalog catalog{id, true, false, {}};
  // The index serves as load key to give every item its own id, since a repeated id is an entry
  // fault and would spoil the test of the count.
  for (std::size_t index = 0; index < kNativeCatalogItemLimit; ++index) {
    catalog.items.push_back(plugin_preset(id, "P", std::to_string(index)));
  }
  EXPECT_TRUE(native_preset_catalog_check(catalog, id));
  catalog.items.push_back(plugin_preset(id, "P", "last"));
  const auto over = native_preset_catalog_check(catalog, id);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, NativeCatalogError::Kind::identity_or_bounds);

  EXPECT_TRUE(native_preset_location_check({1, std::nullopt, std::string(4096, 'k')}));
  EXPECT_FALSE(native_preset_location_check({1, std::nullopt, std::string(4097, 'k')}));
  // The slash counts: 1 + 4095 is the full 4096, and one more character goes over.
  EXPECT_TRUE(native_preset_location_check({0, "/" + std::string(4095, 'p'), std::nullopt}));
  EXPECT_FALSE(native_preset_location_check({0, "/" + std::string(4096, 'p'), std::nullopt}));
  // The explicit length 4 keeps the NUL inside the string. Built from the literal alone it would
  // end at /a, a plain absolute path.
  EXPECT_FALSE(native_preset_location_check({0, std::string("/a\0b", 4), std::nullopt}));
}

TEST(WindowsPathRule, TellsAbsolutePathsFromTheRest) {
  struct Case {
    const char* path;
    bool absolute;
  };
  const Case cases[] = {
      {"C:\\Presets", true},  {"c:/Presets", true},      {"C:", false},           {"C:Presets", false},
      {"\\Presets", false},   {"/Presets", false},       {"Presets", false},      {"\\\\server\\share", true},
      {"//server/share/x", true}, {"\\\\server", false}, {"\\\\server\\", false}, {"\\\\.\\COM1", true},
      {"\\\\?\\C:\\Presets", true}, {"", false},         {"1:\\x", false},
  };
  for (const Case& test : cases) EXPECT_EQ(windows_path_is_absolute(test.path), test.absolute) << test.path;
  // Here /Presets is absolute, although the Windows rule above refuses it, so the two functions
  // are not interchangeable.
  EXPECT_TRUE(path_text_is_absolute("/Presets"));
  EXPECT_FALSE(path_text_is_absolute("Presets/a"));
}

}  // namespace
}  // namespace brindlex::plugin_host::presets
