// The vendor preset checks: which documents may reach a plugin, and the bounded search of the
// component state for the preset the plugin took.
#include "brindlex/processor/vst3_vendor_preset.hpp"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <cstring>

namespace brindlex::processor {
namespace {

// The tests run the three preset functions on documents built in memory, with no plugin loaded.
// The parser is always told to expect a root named "Space". For the scan, states are built from
// the inside out: a preset becomes JUCE's binary XML, is placed behind other component bytes, is
// encoded as base-64 inside an outer document, and that document becomes binary XML again. The
// file builder's output is then checked field by field at its byte offsets.
std::unique_ptr<juce::XmlElement> parse(const std::string& text) { return parseVendorPreset(text.data(), text.size(), "Space"); }

TEST(VendorPreset, OnlyAFlatDocumentOfThePluginWithBoundedAttributesIsTaken) {
  EXPECT_NE(parse(R"(<Space pluginVersion="1.2" presetName="Hall" mix="0.5" decay="-1e3"/>)"), nullptr);
  // Apart from the empty text, each entry spoils an otherwise acceptable document in one way, so
  // no other check can explain its refusal. For example, 1e999 is a well-formed number that
  // overflows a double, while 49 digits are a finite one, refused for length. The UTF-8 entry is
  // an ordinary literal because a raw string would keep \xff as four characters.
  const std::pair<const char*, std::string> refused[] = {
      {"doctype", R"(<!DOCTYPE x [<!ENTITY e "a">]><Space pluginVersion="1" presetName="Hall"/>)"},
      {"comment", R"(<Space pluginVersion="1" presetName="Hall"/><!-- -->)"},
      {"another plugin", R"(<Other pluginVersion="1" presetName="Hall"/>)"},
      {"a child", R"(<Space pluginVersion="1" presetName="Hall"><x/></Space>)"},
      {"no version", R"(<Space presetName="Hall"/>)"},
      {"empty name", R"(<Space pluginVersion="1" presetName=""/>)"},
      {"a slash in the name", R"(<Space pluginVersion="1" presetName="a/b"/>)"},
      {"a backslash in the name", R"(<Space pluginVersion="1" presetName="a\b"/>)"},
      {"a long name", R"(<Space pluginVersion="1" presetName=")" + std::string(161, 'n') + R"("/>)"},
      {"a long version", R"(<Space pluginVersion=")" + std::string(33, '1') + R"(" presetName="Hall"/>)"},
      {"a value that is not a number", R"(<Space pluginVersion="1" presetName="Hall" mix="half"/>)"},
      {"an infinite value", R"(<Space pluginVersion="1" presetName="Hall" mix="1e999"/>)"},
      {"a long value", R"(<Space pluginVersion="1" presetName="Hall" mix=")" + std::string(49, '1') + R"("/>)"},
      {"invalid UTF-8", "<Space pluginVersion=\"1\" presetName=\"\xff\xfe\"/>"},
      {"empty", ""},
  };
  for (const auto& [what, text] : refused) EXPECT_EQ(parse(text), nullptr) << what;

  std::string many = R"(<Space pluginVersion="1" presetName="Hall")";
  // The version and the name are already two attributes, so 126 more make 128. The text is left
  // without its closing so that it can be ended as it is or after one more attribute.
  for (int index = 0; index < 126; ++index) many += " a" + std::to_string(index) + "=\"1\"";
  EXPECT_NE(parse(many + "/>"), nullptr) << "128 attributes";
  EXPECT_EQ(parse(many + " b=\"1\"/>"), nullptr) << "129 attributes";
  std::string large = R"(<Space pluginVersion="1" presetName="Hall" pad=")" + std::string(kVendorPresetLimit, '1') + R"("/>)";
  EXPECT_EQ(parse(large), nullptr);
}

// JUCE's binary form is a four-byte marker, a four-byte little-endian text length, the text and a
// zero byte. The tests below alter blocks by relying on this layout.
juce::MemoryBlock binaryXml(const juce::XmlElement& xml) {
  juce::MemoryBlock block;
  juce::AudioProcessor::copyXmlToBinary(xml, block);
  return block;
}

// A plugin state whose component bytes hold the preset document after some other bytes.
juce::MemoryBlock stateHolding(const juce::MemoryBlock& componentTail) {
  juce::MemoryBlock component("head VC2!", 9);  // a marker without a document in front
  // The document starts with the same marker, so after the false one its bytes "VC2!" are read as
  // a length: 0x21324356, or 556942166, far beyond the component. The scan has to drop that
  // candidate and go on to the real one.
  component.append(componentTail.getData(), componentTail.getSize());
  juce::XmlElement outer("VST3PluginState");
  outer.createNewChildElement("IComponent")->addTextElement(juce::Base64::toBase64(component.getData(), component.getSize()));
  return binaryXml(outer);
}

TEST(VendorPreset, TheComponentStateScanFindsThePresetAndReadsNothingPastTheBytes) {
  juce::XmlElement preset("Space");
  preset.setAttribute("pluginVersion", "1");
  preset.setAttribute("presetName", "Hall");
  const juce::MemoryBlock document = binaryXml(preset);
  const juce::MemoryBlock state = stateHolding(document);
  EXPECT_TRUE(componentStateHoldsPreset(state.getData(), state.getSize(), "Space", "Hall"));
  // Both the preset name and the root name have to match; one alone is not enough.
  EXPECT_FALSE(componentStateHoldsPreset(state.getData(), state.getSize(), "Space", "Room"));
  EXPECT_FALSE(componentStateHoldsPreset(state.getData(), state.getSize(), "Other", "Hall"));

  // A document whose length reaches past the component's end is not read.
  juce::MemoryBlock cut(document);
  // The stored length is the block's size minus 9 and the text starts at byte 8, so the text ends
  // at size minus 1. With four bytes cut off, it claims three more than are there.
  cut.setSize(document.getSize() - 4);
  const juce::MemoryBlock cutState = stateHolding(cut);
  EXPECT_FALSE(componentStateHoldsPreset(cutState.getData(), cutState.getSize(), "Space", "Hall"));
  // Nor is an outer state whose own length is too long.
  juce::MemoryBlock lying(state);
  const uint32_t tooLong = static_cast<uint32_t>(lying.getSize());
  // Overwrites the length at byte 4 with the size of the whole block. Counted from byte 8, the
  // text would then end eight bytes past the block.
  std::memcpy(static_cast<char*>(lying.getData()) + 4, &tooLong, 4);
  EXPECT_FALSE(componentStateHoldsPreset(lying.getData(), lying.getSize(), "Space", "Hall"));

  // Component bytes beyond 2 MiB are not searched.
  juce::MemoryBlock large(kComponentStateScanLimit, true);
  large.append(document.getData(), document.getSize());
  const juce::MemoryBlock largeState = stateHolding(large);
  EXPECT_FALSE(componentStateHoldsPreset(largeState.getData(), largeState.getSize(), "Space", "Hall"));
  EXPECT_FALSE(componentStateHoldsPreset(nullptr, 0, "Space", "Hall"));
}

TEST(VendorPreset, ThePresetFileCarriesTheDocumentAsTheComponentsOnlyChunk) {
  // Puts the bytes together lowest first, so the result is the same whatever the byte order of the
  // machine.
  const auto read64 = [](const juce::MemoryBlock& block, size_t at) {
    uint64_t value = 0;
    for (size_t index = 0; index < 8; ++index) value |= uint64_t{static_cast<const uint8_t*>(block.getData())[at + index]} << (8 * index);
    return value;
  };
  // The model is 4 + 4 + 32 = 40 header bytes, then text where the list offset and the data would
  // be. The builder has to keep the 40 and replace the rest.
  juce::MemoryBlock current;
  current.append("VST3", 4);
  current.append("\x01\x00\x00\x00", 4);
  current.append("0123456789ABCDEF0123456789ABCDEF", 32);
  current.append("older chunk list and data", 25);
  // It has no pluginVersion, which the parser would refuse; the builder writes the document it is
  // given without that check.
  juce::XmlElement document("Space");
  document.setAttribute("presetName", "Hall");
  juce::MemoryBlock binary;
  juce::AudioProcessor::copyXmlToBinary(document, binary);

  const juce::MemoryBlock file = buildVendorPresetFile(current, document);
  // 48 header bytes and the data, then 28 bytes of list: "List", a count, "Comp", an 8-byte offset
  // and an 8-byte size.
  ASSERT_EQ(file.getSize(), 48 + binary.getSize() + 4 + 4 + 4 + 8 + 8);
  EXPECT_EQ(std::memcmp(file.getData(), current.getData(), 40), 0) << "the header and class id stay";
  EXPECT_EQ(read64(file, 40), 48 + binary.getSize()) << "the chunk list follows the data";
  EXPECT_EQ(std::memcmp(static_cast<const char*>(file.getData()) + 48, binary.getData(), binary.getSize()), 0);
  const char* list = static_cast<const char*>(file.getData()) + 48 + binary.getSize();
  // The literal is split because a hex escape takes in every hex digit after it, and the C of
  // "Comp" is one.
  EXPECT_EQ(std::memcmp(list, "List\x01\x00\x00\x00" "Comp", 12), 0);
  juce::MemoryBlock tail(list + 12, 16);
  EXPECT_EQ(read64(tail, 0), 48U);
  EXPECT_EQ(read64(tail, 8), binary.getSize());

  // Only a VST3 preset longer than its header is a model.
  EXPECT_TRUE(buildVendorPresetFile(juce::MemoryBlock(current.getData(), 47), document).isEmpty());
  juce::MemoryBlock other = current;
  // The copy keeps its full 65 bytes, so only the changed marker can be the cause of the refusal.
  static_cast<char*>(other.getData())[0] = 'X';
  EXPECT_TRUE(buildVendorPresetFile(other, document).isEmpty());
}

}  // namespace
}  // namespace brindlex::processor
