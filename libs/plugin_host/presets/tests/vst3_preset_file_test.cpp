/*
 * Checks the reading of VST3 preset files against byte strings built in memory. The fixture's
 * preset_file lays out header, chunks and chunk list, and info wraps attribute records in a
 * MetaInfo document. read_metadata then runs both reading steps in order, since the second needs
 * the parsed header to find the list. Files that must be refused are mostly valid ones with a
 * single thing changed, so a failure points at one rule.
 */
#include "brindlex/plugin_host/presets/vst3_preset_file.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "vst3_preset_fixture.hpp"

namespace brindlex::plugin_host::presets {
namespace {

// A refused header and a refused Info chunk both come back as nullopt, so a test expecting a
// refusal here does not show which step gave it.
std::optional<plugin_bridge::PresetMetadata> read_metadata(const std::string& file) {
  const auto header = vstpreset_header_parse(file);
  if (!header) return std::nullopt;
  std::istringstream stream(file);
  return vst3_meta_info_read(stream, *header);
}


TEST(VstPresetHeader, ReadsOnlyVersionOneFilesWithAHexadecimalClassId) {
  const std::string good = preset_file({{"Comp", "state"}});
  const auto header = vstpreset_header_parse(good);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->class_id, kClassId);
  // 4 bytes of magic, 4 of version, 32 of class id and 8 of list offset make 48; the 5 bytes of
  // "state" put the list at 53.
  EXPECT_EQ(header->chunk_list_offset, 53u);
  // One byte short of the 48-byte header.
  EXPECT_FALSE(vstpreset_header_parse(good.substr(0, 47)));
  EXPECT_FALSE(vstpreset_header_parse(preset_file({}, 2)));
  std::string lower_magic = good;
  lower_magic[0] = 'v';
  EXPECT_FALSE(vstpreset_header_parse(lower_magic));
  EXPECT_FALSE(vstpreset_header_parse(preset_file({}, 1, "5653545A616D436F6D7000000000000G")));

  // Lower-case digits are valid in a file, and ids are compared without regard to case.
  const auto lower = vstpreset_header_parse(preset_file({}, 1, "5653545a616d436f6d70000000000000"));
  ASSERT_TRUE(lower);
  EXPECT_TRUE(vst3_class_id_matches(lower->class_id, kClassId));
  EXPECT_FALSE(vst3_class_id_matches(lower->class_id, "5653545A616D436F6D70000000000001"));
}

TEST(VstPresetInfo, GivesCreatorAndTagsFromTheAttributeRecords) {
  const std::string document = info(
      R"(<Attr id="Author" value="C:\Presets\Ann" type="string"/>)"
      R"(<Attr id="MusicalCharacter" value="Bass|Dark"/><Other id="MusicalInstrument" value="bass|Pluck"/>)"
      R"(<Attr id="Musician" value=" Bob &amp; Co "/><Attr id="Comment" value="ignored"/><Attr id="MusicalStyle"/>)");
  // The empty second Info chunk must not displace what the first one gave.
  const auto metadata = read_metadata(preset_file({{"Comp", "state"}, {"Info", document}, {"Info", info("")}}));
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->creator, "Bob & Co");
  // Records count by their id, not their element name. "bass" repeats "Bass" in another case and
  // is dropped, and the first spelling stays.
  EXPECT_EQ(metadata->tags, (std::vector<std::string>{"Bass", "Dark", "Pluck"}));
  EXPECT_TRUE(metadata->folder.empty());
  EXPECT_EQ(read_metadata(preset_file({{"Info", info(R"(<a id="Author" value="/x/"/>)")}}))->creator, "");
}

TEST(VstPresetInfo, LeavesMalformedListsAndChunksWithoutMetadata) {
  const std::string records = info(R"(<Attr id="Author" value="Ann"/>)");
  std::string exact = info(R"(<Attr id="Author" value="Ann"/>)");
  // The spaces go in before the closing tag, so the document stays well formed and its length
  // alone is tested.
  exact.insert(exact.size() - std::string_view("</MetaInfo>").size(), std::string(kVstPresetInfoChunkLimit - exact.size(), ' '));
  ASSERT_EQ(exact.size(), kVstPresetInfoChunkLimit);
  EXPECT_EQ(read_metadata(preset_file({{"Info", exact}}))->creator, "Ann");
  EXPECT_FALSE(read_metadata(preset_file({{"Info", exact + " "}})));

  // 256 list entries are accepted and 257 are not, though the Info chunk comes first both times.
  std::vector<Chunk> many(257, Chunk{"Comp", ""});
  many[0] = {"Info", records};
  EXPECT_FALSE(read_metadata(preset_file(many)));
  many.resize(256);
  EXPECT_TRUE(read_metadata(preset_file(many)));

  EXPECT_FALSE(read_metadata(preset_file({{"Comp", "state"}})));
  // 40 points back into the header. Adding the list's own 8 bytes to the second value wraps a
  // 64-bit sum to 0, so a bounds check that adds first would let it through.
  for (const std::uint64_t list : {std::uint64_t{40}, std::uint64_t{0xfffffffffffffff8u}}) {
    std::string moved = preset_file({{"Info", records}});
    for (std::size_t index = 0; index < 8; ++index) moved[40 + index] = static_cast<char>((list >> (8 * index)) & 0xff);
    EXPECT_FALSE(read_metadata(moved)) << list;
  }
  std::string tail = preset_file({{"Info", records}});
  tail.resize(tail.size() - 1);  // the list's one entry is cut short
  EXPECT_FALSE(read_metadata(tail));
  EXPECT_FALSE(read_metadata(preset_file({{"Info", "<!DOCTYPE m [<!ENTITY e \"x\">]>" + records}})));
  EXPECT_FALSE(read_metadata(preset_file({{"Info", records.substr(0, 20)}})));
  EXPECT_FALSE(read_metadata(preset_file({{"Info", info("<a id=\"Author\" value=\"\xff\"/>")}})));

  std::string outside = preset_file({{"Info", records}});
  // The last 8 bytes of the file are the entry's size, lowest byte first. The chunk starts at 48
  // and holds 90 bytes in a file of 166; a size of 127 would end at 175.
  outside[outside.size() - 8] = static_cast<char>(0x7f);  // the chunk's size now reaches past the file
  EXPECT_FALSE(read_metadata(outside));
}

}  // namespace
}  // namespace brindlex::plugin_host::presets
