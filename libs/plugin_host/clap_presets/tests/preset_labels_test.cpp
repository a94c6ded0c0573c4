/*
 * Pins the rules that preset names, folders and tags are cleaned by, the order and duplicate
 * handling of a preset list, and the byte measure of a catalog item. The tests call free functions
 * on literal input and compare plain values, so they need no plugin and share no state. Text
 * outside ASCII is mostly written as escaped UTF-8 bytes, because the limits count bytes and not
 * characters.
 */
#include "brindlex/plugin_host/clap_presets/preset_labels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlex/plugin_host/clap_presets/discovery.hpp"

namespace brindlex::plugin_host::clap_presets {
namespace {

// A null pointer is absent, which is a different answer from unreadable. The lengths 4096 and 4097
// sit on either side of the limit and show that overlong text is refused whole, not cut to fit.
TEST(PluginText, BoundsTheReadAndRequiresUtf8) {
  EXPECT_EQ(read_plugin_text(nullptr).state, PluginText::State::absent);
  const std::string longest(4096, 'a');
  EXPECT_EQ(read_plugin_text(longest.c_str()).text, longest);
  const std::string too_long(4097, 'a');
  EXPECT_EQ(read_plugin_text(too_long.c_str()).state, PluginText::State::unreadable);
  EXPECT_EQ(read_plugin_text("a\xff").state, PluginText::State::unreadable);
  EXPECT_EQ(read_plugin_text("").state, PluginText::State::readable);
}

TEST(PresetLabels, CleanNamesFoldersAndTags) {
  struct Case {
    std::string got;
    std::string expected;
  };
  const std::string euro = "\xe2\x82\xac";  // three bytes
  // Cuts fall between whole characters: 95 bytes plus the three-byte euro sign would be 98, over
  // the limit of 96, so the sign goes and 95 remain. Controls are removed before the cut: "a", a
  // control and 47 "b" still give the full 48 bytes of a tag.
  const Case cases[] = {
      {clean_label("  /Factory/Leads/Saw  "), "Saw"},
      {clean_label("C:\\Presets\\Bass"), "Bass"},
      {clean_label("Lead/Saw"), "Lead/Saw"},
      {clean_label("/Factory/"), ""},
      {clean_label(" Warm\tPad\x01 "), "WarmPad"},
      {clean_label("a\xc2\x85" "b"), "ab"},  // U+0085 is a control character
      {clean_label(std::string(200, 'x')), std::string(96, 'x')},
      {clean_text(std::string(95, 'x') + euro), std::string(95, 'x')},
      {clean_text("\xe3\x80\x80 Pad \xe3\x80\x80"), "Pad"},  // ideographic spaces trimmed
      {strip_controls_truncate(std::string(60, 't'), kTagBytes), std::string(48, 't')},
      {strip_controls_truncate("a\x01" + std::string(47, 'b') + euro, kTagBytes), "a" + std::string(47, 'b')},
      {add_creator_text("", "A"), "A"},
      {add_creator_text("A", "B"), "A, B"},
      {add_creator_text("A, B", " A "), "A, B"},
      {add_creator_text("A, B", "  "), "A, B"},
      {add_creator_text(std::string(94, 'c'), "Dee"), std::string(94, 'c') + ", "},
      {soundpack_folder_label("Factory", "Leads"), "Factory / Leads"},
      {soundpack_folder_label("Factory", "Factory / Leads"), "Factory / Leads"},
      {soundpack_folder_label("Factory", ""), "Factory"},
      {soundpack_folder_label("", "Leads"), "Leads"},
      {relative_folder_label("/p", "/p/c/Warm Pad.fxp"), "c"},
      {relative_folder_label("/p/", "/p/c/d/x.fxp"), "c / d"},
      {relative_folder_label("/p", "/p/x.fxp"), ""},
      {relative_folder_label("/p", "/q/c/x.fxp"), ""},
      {relative_folder_label("/p", "/p/c/\xff/d/x.fxp"), "c / d"},
      {relative_folder_label("/p", "/p"), ""},
  };
  for (const Case& test : cases) EXPECT_EQ(test.got, test.expected);
}

TEST(PresetOrder, SortsByFullLowerCaseThenIdAndKeepsTheFirstOfEachId) {
  // Ids are one digit repeated 64 times and the location is the same for all, so only name and id
  // can decide the order.
  const auto item = [](std::string name, char id) {
    return presets::NativePreset{std::string(64, id), std::move(name), {1, std::nullopt, "k"}, {}};
  };
  // "İ" lower-cases to "i" and a combining dot, after "ia" and before "j"; "ΟΔΟΣ" ends in a final
  // sigma, which sorts before the "σ" of "οδοσ" even though its id is the larger.
  std::vector<presets::NativePreset> items{item("j", '1'),      item("\xc4\xb0x", '2'), item("IA", '3'),
                                           item("\xce\x9f\xce\x94\xce\x9f\xce\xa3", '9'),
                                           item("\xce\xbf\xce\xb4\xce\xbf\xcf\x83", '8'), item("b", '5'),
                                           item("B", '4'),      item("a", '5')};
  // "B" and "b" are equal in lower case, so the smaller id 4 goes first. "a" and "b" share id 5
  // with "B" between them, so a duplicate need not be a neighbour; "a" sorts first and stays.
  sort_and_deduplicate(items);
  std::vector<std::string> names;
  for (const auto& preset : items) names.push_back(preset.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "B", "IA", "\xc4\xb0x", "j", "\xce\x9f\xce\x94\xce\x9f\xce\xa3",
                                             "\xce\xbf\xce\xb4\xce\xbf\xcf\x83"}));
}

TEST(CatalogMeasure, CountsTextsByTheirRawBytes) {
  const presets::NativePresetLocation target{1, std::nullopt, std::string(10, '\x01')};
  const presets::PresetMetadata metadata{};
  // {"tags":[],"creator":"","folder":""} is 36 bytes, the metadata's compact JSON; the texts count
  // as they are, however they would print.
  EXPECT_EQ(catalog_item_measure("N\"", target, metadata), 36u + 2u + 10u + 128u);
  const presets::NativePresetLocation file{0, "/p/\"x\".fxp", "k"};
  EXPECT_EQ(catalog_item_measure("N", file, metadata), 36u + 1u + 10u + 1u + 128u);
  const presets::NativePreset preset{"x", "N\"", target, metadata};
  // The total is a plain sum: an equal item counts again, and the one-byte id adds nothing of its
  // own.
  EXPECT_EQ(catalog_byte_total(std::vector<presets::NativePreset>{preset, preset}), 2 * (36u + 2u + 10u + 128u));
}

}  // namespace
}  // namespace brindlex::plugin_host::clap_presets
