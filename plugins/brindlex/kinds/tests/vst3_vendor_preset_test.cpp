// The vendor preset checks: which documents may reach a plugin, and the bounded search of the
// component state for the preset the plugin took.
#include "brindlex/plugin_kinds/vst3_vendor_preset.hpp"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>
#include <juce_audio_processors/format_types/VST3_SDK/pluginterfaces/base/ipluginbase.h>

#include <cstring>
#include <sstream>

#include "brindlex/plugin_host/presets/vst3_preset_file.hpp"

namespace brindlex::plugin_kinds {
namespace {

// Fixes the expected plugin name as "Space", so each case below is judged against the same root
// tag.
std::unique_ptr<juce::XmlElement> parse(const std::string& text) { return parseVendorPreset(text.data(), text.size(), "Space"); }

TEST(VendorPreset, OnlyAFlatDocumentOfThePluginWithBoundedAttributesIsTaken) {
  // Attributes beyond the two named ones must read as numbers; a sign and an exponent, as in
  // "-1e3", are allowed.
  EXPECT_NE(parse(R"(<Space pluginVersion="1.2" presetName="Hall" mix="0.5" decay="-1e3"/>)"), nullptr);
  // Nearly all of these entries break one rule in a document that is otherwise well formed, so the
  // label names the reason for the refusal. "1e999" overflows a double to infinity, while the 49
  // ones are still a finite double and fail on their length.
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

  // The two named attributes and a0 to a125 make 128, the most that is accepted. The extra one is
  // called b, so it is refused for the count and not as a duplicate name.
  std::string many = R"(<Space pluginVersion="1" presetName="Hall")";
  for (int index = 0; index < 126; ++index) many += " a" + std::to_string(index) + "=\"1\"";
  EXPECT_NE(parse(many + "/>"), nullptr) << "128 attributes";
  EXPECT_EQ(parse(many + " b=\"1\"/>"), nullptr) << "129 attributes";
  // The padding alone takes kVendorPresetLimit characters, so the markup around it puts the
  // document over that limit.
  std::string large = R"(<Space pluginVersion="1" presetName="Hall" pad=")" + std::string(kVendorPresetLimit, '1') + R"("/>)";
  EXPECT_EQ(parse(large), nullptr);
}

// JUCE's binary form is a four-byte marker "VC2!", a four-byte little-endian text length, the XML
// text and a closing zero byte. The length field is therefore the block size minus 9, which the
// damaged blocks below rely on.
juce::MemoryBlock binaryXml(const juce::XmlElement& xml) {
  juce::MemoryBlock block;
  juce::AudioProcessor::copyXmlToBinary(xml, block);
  return block;
}

// A plugin state whose component bytes hold the preset document after some other bytes.
juce::MemoryBlock stateHolding(const juce::MemoryBlock& componentTail) {
  // When a document follows directly, its own "VC2!" stands where the length for this stray marker
  // would be. Read as a number that is about 557 million, far past the end, so the scan has to
  // reject this marker and go on to the next one.
  juce::MemoryBlock component("head VC2!", 9);  // a marker without a document in front
  component.append(componentTail.getData(), componentTail.getSize());
  juce::XmlElement outer("VST3PluginState");
  // The preset ends up two layers deep: JUCE's binary XML outside, then base-64 text in the
  // IComponent element, then the component bytes with their own binary XML.
  outer.createNewChildElement("IComponent")->addTextElement(juce::Base64::toBase64(component.getData(), component.getSize()));
  return binaryXml(outer);
}

TEST(VendorPreset, TheComponentStateScanFindsThePresetAndReadsNothingPastTheBytes) {
  juce::XmlElement preset("Space");
  preset.setAttribute("pluginVersion", "1");
  preset.setAttribute("presetName", "Hall");
  const juce::MemoryBlock document = binaryXml(preset);
  const juce::MemoryBlock state = stateHolding(document);
  // The same state is asked about three times, changing one argument at a time: a match needs both
  // the root tag and the preset name.
  EXPECT_TRUE(componentStateHoldsPreset(state.getData(), state.getSize(), "Space", "Hall"));
  EXPECT_FALSE(componentStateHoldsPreset(state.getData(), state.getSize(), "Space", "Room"));
  EXPECT_FALSE(componentStateHoldsPreset(state.getData(), state.getSize(), "Other", "Hall"));

  // A document whose length reaches past the component's end is not read.
  juce::MemoryBlock cut(document);
  // The length field still gives the old text length N, but only N - 3 bytes remain after the
  // eight-byte prefix. stateHolding wraps the cut block afresh, so the outer layers stay valid and
  // only the inner length is wrong.
  cut.setSize(document.getSize() - 4);
  const juce::MemoryBlock cutState = stateHolding(cut);
  EXPECT_FALSE(componentStateHoldsPreset(cutState.getData(), cutState.getSize(), "Space", "Hall"));
  // Nor is an outer state whose own length is too long.
  juce::MemoryBlock lying(state);
  const uint32_t tooLong = static_cast<uint32_t>(lying.getSize());
  // Offset 4 is the length field behind the marker. The whole block size written there claims
  // eight bytes more than the block has, since the text starts at offset 8.
  std::memcpy(static_cast<char*>(lying.getData()) + 4, &tooLong, 4);
  EXPECT_FALSE(componentStateHoldsPreset(lying.getData(), lying.getSize(), "Space", "Hall"));

  // Component bytes beyond 2 MiB are not searched.
  juce::MemoryBlock large(kComponentStateScanLimit, true);
  // The zeros fill the whole scan limit, so the document, intact in itself, starts beyond it.
  large.append(document.getData(), document.getSize());
  const juce::MemoryBlock largeState = stateHolding(large);
  EXPECT_FALSE(componentStateHoldsPreset(largeState.getData(), largeState.getSize(), "Space", "Hall"));
  EXPECT_FALSE(componentStateHoldsPreset(nullptr, 0, "Space", "Hall"));
}

TEST(VendorPreset, ThePresetFileCarriesTheDocumentAsTheComponentsOnlyChunk) {
  // Puts the value together byte by byte, lowest first, so the check depends on neither the byte
  // order nor the alignment of the machine.
  const auto read64 = [](const juce::MemoryBlock& block, size_t at) {
    uint64_t value = 0;
    for (size_t index = 0; index < 8; ++index) value |= uint64_t{static_cast<const uint8_t*>(block.getData())[at + index]} << (8 * index);
    return value;
  };
  juce::MemoryBlock current;
  current.append("VST3", 4);
  current.append("\x01\x00\x00\x00", 4);
  current.append("0123456789ABCDEF0123456789ABCDEF", 32);
  // This text starts at offset 40, where a real file keeps its chunk list offset. The build below
  // still succeeds, so it takes only the first 40 bytes from the model and does not follow the old
  // offset.
  current.append("older chunk list and data", 25);
  juce::XmlElement document("Space");
  document.setAttribute("presetName", "Hall");
  juce::MemoryBlock binary;
  juce::AudioProcessor::copyXmlToBinary(document, binary);

  const juce::MemoryBlock file = buildVendorPresetFile(current, document);
  // After the 48-byte header and the document come "List", a four-byte count, "Comp", and an
  // eight-byte offset and size: 28 bytes more. The check is fatal because the reads below index
  // into the file by this layout.
  ASSERT_EQ(file.getSize(), 48 + binary.getSize() + 4 + 4 + 4 + 8 + 8);
  EXPECT_EQ(std::memcmp(file.getData(), current.getData(), 40), 0) << "the header and class id stay";
  EXPECT_EQ(read64(file, 40), 48 + binary.getSize()) << "the chunk list follows the data";
  EXPECT_EQ(std::memcmp(static_cast<const char*>(file.getData()) + 48, binary.getData(), binary.getSize()), 0);
  const char* list = static_cast<const char*>(file.getData()) + 48 + binary.getSize();
  // The literal is split before "Comp" because a hexadecimal escape takes every hex digit that
  // follows, and C is one.
  EXPECT_EQ(std::memcmp(list, "List\x01\x00\x00\x00" "Comp", 12), 0);
  juce::MemoryBlock tail(list + 12, 16);
  // The entry's offset counts from the start of the file, so the data begins right behind the
  // header.
  EXPECT_EQ(read64(tail, 0), 48U);
  EXPECT_EQ(read64(tail, 8), binary.getSize());

  // Only a VST3 preset longer than its header is a model.
  EXPECT_TRUE(buildVendorPresetFile(juce::MemoryBlock(current.getData(), 47), document).isEmpty());
  // The length is the one that was accepted above; only the first byte of the "VST3" mark differs.
  juce::MemoryBlock other = current;
  static_cast<char*>(other.getData())[0] = 'X';
  EXPECT_TRUE(buildVendorPresetFile(other, document).isEmpty());
}


// The class id the plugin's own factory gives the class JUCE loaded (JUCE reports it as the hash
// of the id's four 32-bit words), in lower-case hexadecimal so the match has to ignore case.
// The factory's classes come from the plugin's own binary, whose type information the sanitizer's
// vptr check cannot see (JUCE's hosting is built without that check for the same reason).
__attribute__((no_sanitize("vptr"))) juce::String factoryClassIdOf(const juce::PluginDescription& description) {
  // The binary sits in a subfolder of Contents, hence the recursive search. With no module, or
  // more than one, the result is an empty string, which the caller's length check turns into a
  // failure.
  const auto modules = juce::File(description.fileOrIdentifier).getChildFile("Contents").findChildFiles(juce::File::findFiles, true, "*.so");
  juce::DynamicLibrary library;
  if (modules.size() != 1 || !library.open(modules[0].getFullPathName())) return {};
  using GetFactory = Steinberg::IPluginFactory* (*)();
  auto getFactory = reinterpret_cast<GetFactory>(library.getFunction("GetPluginFactory"));
  Steinberg::IPluginFactory* factory = getFactory != nullptr ? getFactory() : nullptr;
  if (factory == nullptr) return {};
  juce::String found;
  for (Steinberg::int32 index = 0; index < factory->countClasses(); ++index) {
    Steinberg::PClassInfo info{};
    if (factory->getClassInfo(index, &info) != Steinberg::kResultOk) continue;
    uint32_t hash = 0;
    for (int word = 0; word < 4; ++word) {
      uint32_t value = 0;
      // Each word is read with its highest byte first. The cast to uint8_t keeps a byte of 0x80 or
      // above from being sign-extended over the bits already gathered.
      for (int byte = 0; byte < 4; ++byte) value = (value << 8) | static_cast<uint8_t>(info.cid[word * 4 + byte]);
      // Unsigned arithmetic lets the hash wrap at 32 bits. Words 0, 0, 1, 2 give 1 * 31 + 2 = 33.
      hash = hash * 31 + value;
    }
    if (static_cast<int>(hash) != description.uniqueId) continue;
    // The padding keeps two digits for small bytes, 0x0a becoming "0a", so 16 bytes give 32
    // characters. A second class with the same hash would append its id too, and the caller would
    // then see 64.
    for (const char byte : info.cid) found << juce::String::toHexString(static_cast<uint8_t>(byte)).paddedLeft('0', 2);
  }
  factory->release();
  return found;  // the module stays loaded: JUCE's instance holds it
}

TEST(VendorPreset, APresetFileWrittenThroughJucesVst3HostingCarriesThePluginsClassId) {
  // Declared first so that it is destroyed last, after the format and the plugin instance that
  // need JUCE's message manager.
  juce::ScopedJuceInitialiser_GUI juce;
  juce::VST3PluginFormat format;
  juce::OwnedArray<juce::PluginDescription> found;
  format.findAllTypesForFile(found, "/usr/lib/vst3/ZamCompX2.vst3");
  ASSERT_EQ(found.size(), 1) << "the zam-plugins VST3 bundles are a dependency of the tests";
  juce::String error;
  auto instance = format.createInstanceFromDescription(*found[0], 48000.0, 512, error);
  ASSERT_NE(instance, nullptr) << error;
  const juce::String classId = factoryClassIdOf(*found[0]);
  ASSERT_EQ(classId.length(), 32);
  // Together with the upper-case check further down, this shows that the two spellings differ and
  // the match really has to ignore case.
  ASSERT_EQ(classId, classId.toLowerCase());

  juce::XmlElement document(found[0]->name);
  document.setAttribute("pluginVersion", "1");
  document.setAttribute("presetName", "Gentle");
  // JUCE hands out the VST3 client only through this callback, so the preset is kept in the
  // visitor for use after getExtensions returns.
  struct Visitor final : juce::ExtensionsVisitor {
    void visitVST3Client(const VST3Client& client) override { preset = client.getPreset(); }
    juce::MemoryBlock preset;
  } visitor;
  instance->getExtensions(visitor);
  const juce::MemoryBlock& current = visitor.preset;
  const juce::MemoryBlock written = buildVendorPresetFile(current, document);
  ASSERT_FALSE(written.isEmpty());

  using namespace brindlex::plugin_host::presets;
  // JUCE's own file goes through the same checks as the built one, so a failure in both points to
  // the parser or the class id and not to buildVendorPresetFile.
  for (const juce::MemoryBlock* file : {&current, &written}) {
    SCOPED_TRACE(file == &current ? "JUCE's own preset file" : "the vendor preset file");
    // The explicit size matters: the preset contains zero bytes, at which a plain C string would
    // end.
    const std::string bytes(static_cast<const char*>(file->getData()), file->getSize());
    const auto header = vstpreset_header_parse(bytes);
    ASSERT_TRUE(header.has_value());
    EXPECT_TRUE(vst3_class_id_matches(header->class_id, classId.toStdString())) << header->class_id;
    EXPECT_NE(header->class_id, classId.toStdString()) << "JUCE writes the id in upper case";
    EXPECT_GE(header->chunk_list_offset, kVstPresetHeaderBytes);
    EXPECT_LT(header->chunk_list_offset, file->getSize());
    // Neither file carries an "Info" chunk, so neither gives the preset metadata.
    std::istringstream stream(bytes);
    EXPECT_FALSE(vst3_meta_info_read(stream, *header).has_value());
  }
  // The vendor file's list sits right after the document.
  juce::MemoryBlock binary;
  // Serialised again only to learn the document's length; the same element gives the same bytes as
  // inside the built file.
  juce::AudioProcessor::copyXmlToBinary(document, binary);
  EXPECT_EQ(vstpreset_header_parse(std::string(static_cast<const char*>(written.getData()), written.getSize()))->chunk_list_offset,
            48 + binary.getSize());
}

}  // namespace
}  // namespace brindlex::plugin_kinds
