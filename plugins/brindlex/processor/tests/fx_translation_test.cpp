// REAPER effects turned into rack records, against real modules: the loaded CLAP module that
// offers a plugin id, REAPER's VST3 identities of every zam-plugins VST3 bundle, and state chunks.
#include "brindlex/reaper_import/fx_translation.hpp"
#include "brindlex/plugin_kinds/vst3_adapter.hpp"
#include "brindlex/processor/plugin_kinds.hpp"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <clap/entry.h>
#include <clap/factory/plugin-factory.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "brindlex/platform/shared_library.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
#include "brindlex/plugin_kinds/testing/result_text.hpp"
#include "brindlex/plugin_kinds/testing/vst3_class_ids.hpp"

namespace brindlex::processor {
namespace {

// The accepted rows differ in path, in the number before the brace and in the letter case or
// bracing of the id, yet give one hash: only the 32 digits count towards it. The rejected rows pin
// the other side: the angle must come before the brace, after a path, and the path must be
// absolute and end in the bundle extension.
TEST(FxTranslation, Vst3IdentitiesOfEveryShape) {
  // Read as four 32-bit words this is 1, 2, 3, 4. The words differ, so a parser that took them in
  // another order would get another hash. Step by step: 1, then 33, then 1026, then 31810.
  const juce::String id = "00000001000000020000000300000004";
  // ((1 × 31 + 2) × 31 + 3) × 31 + 4
  const uint32_t hash = 31810;
  // The path is compared only where the row parses, so the rejected rows leave it empty.
  struct Case {
    const char* label;
    juce::String ident;
    bool parses;
    juce::String path;
  } cases[] = {
      {"plain", "/usr/lib/vst3/A.vst3<0{" + id + "}", true, "/usr/lib/vst3/A.vst3"},
      {"capital extension, upper hex, extra braces", "/x/B.VST3<56535441{" + id.toUpperCase() + "}}}", true, "/x/B.VST3"},
      {"no closing brace", "/x/C.vst3<1{" + id, true, "/x/C.vst3"},
      {"last brace counts", "/x/{dir}/D.vst3<1{" + id + "}", true, "/x/{dir}/D.vst3"},
      {"no angle", "/x/A.vst3{" + id + "}", false, {}},
      {"angle after the brace", "/x/A.vst3{" + id + "}<", false, {}},
      {"angle first", "<{" + id + "}", false, {}},
      {"31 digits", "/x/A.vst3<0{" + id.dropLastCharacters(1) + "}", false, {}},
      {"a non-hex digit", "/x/A.vst3<0{" + id.replaceSection(5, 1, "g") + "}", false, {}},
      {"a relative path", "x/A.vst3<0{" + id + "}", false, {}},
      {"a Windows path", "C:\\Plugins\\A.vst3<0{" + id + "}", false, {}},
      {"not a bundle", "/x/A.dll<0{" + id + "}", false, {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    const auto parsed = parseVst3Ident(row.ident);
    // An ASSERT ends the whole test, so no later row runs after a wrong verdict. It also guards
    // the two reads below, which need a value.
    ASSERT_EQ(parsed.has_value(), row.parses);
    if (!parsed) continue;
    EXPECT_EQ(parsed->modulePath, row.path);
    EXPECT_EQ(parsed->classHash, hash);
  }
  // The hash wraps at 32 bits.
  EXPECT_EQ(parseVst3Ident("/x/A.vst3<0{ffffffffffffffffffffffffffffffff}")->classHash,
            ((0xffffffffu * 31u + 0xffffffffu) * 31u + 0xffffffffu) * 31u + 0xffffffffu);
}

// Builds the text REAPER would hold for an installed bundle from the bundle's path and its class
// id, then checks that the hash taken from that text is the number JUCE computes by loading the
// module. Only if the two agree can an identity lead to JUCE's description of the plugin.
TEST(FxTranslation, EveryZamVst3IdentityNamesTheClassJuceFinds) {
  // Scanning VST3 modules through JUCE needs its message manager, which lives as long as this
  // object.
  juce::ScopedJuceInitialiser_GUI juce;
  // A VST3 bundle on Linux is a folder, hence the search for directories; it does not descend into
  // them.
  auto bundles = juce::File("/usr/lib/vst3").findChildFiles(juce::File::findDirectories, false, "Za*.vst3");
  // The file system lists folders in no fixed order; sorting keeps the order of the checks the
  // same from run to run.
  bundles.sort();
  // With no bundles installed the loop below would run zero times and the test would pass without
  // checking anything.
  ASSERT_GE(bundles.size(), 10);
  for (const juce::File& bundle : bundles) {
    SCOPED_TRACE(bundle.getFileName().toStdString());
    const auto ids = plugin_kinds::audioClassIdsOf(bundle);
    // One audio class per bundle is what lets the code below pair ids[0] with found[0].
    ASSERT_EQ(ids.size(), 1u);
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, bundle.getFullPathName());
    ASSERT_EQ(found.size(), 1);
    const juce::String ident = bundle.getFullPathName() + "<5653545A{" + ids[0] + "}";
    const auto parsed = parseVst3Ident(ident);
    ASSERT_TRUE(parsed.has_value());
    // JUCE keeps the id as a signed int. The cast compares the same 32 bits as unsigned, so a hash
    // with its top bit set still matches.
    EXPECT_EQ(parsed->classHash, static_cast<uint32_t>(found[0]->uniqueId));
    const auto described = describeVst3Identity(ident);
    ASSERT_TRUE(described.has_value()) << described.error().text();
    EXPECT_EQ(described->format, kNestedFormatVst3);
    // JUCE's identifier string joins the format, the name, a hash of the file and the class
    // number, so this one comparison covers more than the class hash.
    EXPECT_EQ(described->pluginId, found[0]->createIdentifierString());
    EXPECT_EQ(described->bundlePath, found[0]->fileOrIdentifier);
  }
  // Another class id in a real bundle, and a bundle that is not there.
  const auto other = describeVst3Identity("/usr/lib/vst3/ZamComp.vst3<0{00000000000000000000000000000001}");
  // The identity is well formed and its hash is simply 1, so it passes the parser and fails only
  // at the search for a class with that hash.
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text(), "The exact VST3 class could not be resolved.");
  EXPECT_EQ(describeVst3Identity("/nowhere/None.vst3<0{00000000000000000000000000000001}").error().text(),
            "The exact VST3 class could not be resolved.");
  // This text has neither angle nor brace, so it fails in the parser and gets the other message.
  EXPECT_EQ(describeVst3Identity("ZamComp").error().text(), "Unrecognized REAPER VST3 class identity.");
}

// A chunk's bytes as REAPER's standard base-64 text.
juce::String base64(const juce::MemoryBlock& bytes) { return juce::Base64::toBase64(bytes.getData(), bytes.getSize()); }

// Each record is its length and its kind as two little-endian 32-bit integers, followed by the
// bytes: {1, "component"} becomes 9, 1 and nine characters, 17 bytes in all. Nothing here checks
// the kinds or their order, so a test can also build chunks that must be refused.
juce::MemoryBlock records(std::initializer_list<std::pair<uint32_t, juce::MemoryBlock>> parts, const juce::MemoryBlock& tail = {}) {
  juce::MemoryOutputStream out;
  for (const auto& [kind, bytes] : parts) {
    out.writeInt(static_cast<int>(bytes.getSize()));
    out.writeInt(static_cast<int>(kind));
    out.write(bytes.getData(), bytes.getSize());
  }
  // The tail gets no header of its own, which makes it possible to leave stray bytes behind the
  // last record.
  out.write(tail.getData(), tail.getSize());
  return out.getMemoryBlock();
}

// In the CLAP form the decoded bytes are the state. The VST3 form must hold a component record of
// kind 1, then a controller record of kind 0, and end there. Either state may be empty, but its
// record must be present.
TEST(FxTranslation, ChunksAreTakenWholeOrNotAtAll) {
  const juce::MemoryBlock component("component", 9);
  const juce::MemoryBlock controller("ctl", 3);
  struct Case {
    const char* label;
    juce::String text;
    bool vst3;
    bool converts;
  } cases[] = {
      {"empty", "", false, false},
      {"not base-64", "@@@@", false, false},
      {"CLAP bytes", base64(juce::MemoryBlock("clap state", 10)), false, true},
      {"two records", base64(records({{1, component}, {0, controller}})), true, true},
      {"an empty controller state", base64(records({{1, component}, {0, {}}})), true, true},
      {"kinds swapped", base64(records({{0, component}, {1, controller}})), true, false},
      {"one record", base64(records({{1, component}})), true, false},
      {"a byte after the second", base64(records({{1, component}, {0, controller}}, juce::MemoryBlock("x", 1))), true, false},
      {"a third record", base64(records({{1, component}, {0, controller}, {0, controller}})), true, false},
      {"a length past the end", base64(records({{1, component}, {0, controller}})).replaceSection(0, 4, "/wAA"), true, false},
      {"an empty component state", base64(records({{1, {}}, {0, controller}})), true, true},
      // Long texts are decoded in pieces: padding may end only the last one, and a record may
      // span pieces.
      {"padding inside a long text", juce::String::repeatedString("A", 65532) + "AA==" + "AAAA", false, false},
      {"a long component", base64(records({{1, juce::MemoryBlock(100000, true)}, {0, controller}})), true, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    // Only whether a result exists is compared here; the contents are checked after the loop.
    EXPECT_EQ(convertChunk(row.text, row.vst3).has_value(), row.converts);
  }
  const auto clap = convertChunk(base64(juce::MemoryBlock("clap state", 10)), false);
  EXPECT_EQ(*clap, juce::MemoryBlock("clap state", 10));
  // The VST3 form is the document JUCE's hosting restores.
  const auto vst3 = convertChunk(base64(records({{1, component}, {0, controller}})), true);
  ASSERT_TRUE(vst3.has_value());
  // This reads the binary wrapper JUCE puts around XML and gives null for bytes in another form.
  const auto document = juce::AudioProcessor::getXmlFromBinary(vst3->getData(), static_cast<int>(vst3->getSize()));
  ASSERT_NE(document, nullptr);
  EXPECT_TRUE(document->hasTagName("VST3PluginState"));
  juce::MemoryBlock decoded;
  // The text inside the document is in JUCE's own MemoryBlock encoding, which starts with the size
  // and uses another alphabet. It is not the standard base-64 of the chunk, so the two decoders
  // cannot be exchanged.
  ASSERT_TRUE(decoded.fromBase64Encoding(document->getChildByName("IComponent")->getAllSubText()));
  EXPECT_EQ(decoded, component);
  ASSERT_TRUE(decoded.fromBase64Encoding(document->getChildByName("IEditController")->getAllSubText()));
  EXPECT_EQ(decoded, controller);
  // Records that span the decoder's pieces, of lengths that leave one and two bytes over, come
  // out as JUCE itself reads them.
  juce::MemoryBlock longComponent(200001, false);
  juce::MemoryBlock longController(65537, false);
  // The product alone would repeat every 256 bytes. The quotient shifts the pattern as it goes:
  // index 0 gives 0, while index 256 gives 1792 + 1, which is 1 in the low byte. A piece dropped
  // or put in the wrong place therefore shows.
  for (size_t index = 0; index < longComponent.getSize(); ++index) longComponent[index] = static_cast<char>(index * 7 + index / 251);
  for (size_t index = 0; index < longController.getSize(); ++index) longController[index] = static_cast<char>(index * 13);
  const auto spanning = convertChunk(base64(records({{1, longComponent}, {0, longController}})), true);
  ASSERT_TRUE(spanning.has_value());
  const auto spanningDocument = juce::AudioProcessor::getXmlFromBinary(spanning->getData(), static_cast<int>(spanning->getSize()));
  ASSERT_NE(spanningDocument, nullptr);
  ASSERT_TRUE(decoded.fromBase64Encoding(spanningDocument->getChildByName("IComponent")->getAllSubText()));
  EXPECT_EQ(decoded, longComponent);
  ASSERT_TRUE(decoded.fromBase64Encoding(spanningDocument->getChildByName("IEditController")->getAllSubText()));
  EXPECT_EQ(decoded, longController);
  const juce::MemoryBlock clapState = longComponent;
  // The same bytes without records around them: here the long text is decoded and handed over
  // unchanged.
  EXPECT_EQ(*convertChunk(base64(clapState), false), clapState);

  // A state of exactly 8 MiB passes (its text is 11,184,812 characters); one byte more does not.
  juce::MemoryBlock full(kReaperStateByteLimit, true);
  const juce::String fullText = base64(full);
  ASSERT_EQ(fullText.length(), kReaperChunkTextLimit);
  EXPECT_TRUE(convertChunk(fullText, false).has_value());
  // This text is as long as the one before: 8,388,609 bytes are exactly 2,796,203 groups of three,
  // and the full state already needed that many groups with padding in the last. The limit on the
  // text cannot tell them apart, so the count of decoded bytes has to.
  juce::MemoryBlock over(kReaperStateByteLimit + 1, true);
  EXPECT_FALSE(convertChunk(base64(over), false).has_value());
}

// The two states inside JUCE's VST3 state document, as REAPER keeps them: length-prefixed records.
juce::String reaperChunkOf(const juce::MemoryBlock& state) {
  const auto document = juce::AudioProcessor::getXmlFromBinary(state.getData(), static_cast<int>(state.getSize()));
  if (document == nullptr || document->getChildByName("IComponent") == nullptr) return {};
  juce::MemoryBlock component, controller;
  if (!component.fromBase64Encoding(document->getChildByName("IComponent")->getAllSubText())) return {};
  // A missing controller state is no failure: it becomes a record of length zero. Only one that is
  // present but cannot be decoded gives up.
  if (auto* child = document->getChildByName("IEditController"); child != nullptr && !controller.fromBase64Encoding(child->getAllSubText())) {
    return {};
  }
  return base64(records({{1, component}, {0, controller}}));
}

// The state goes from a running plugin to a REAPER chunk, is edited there, passes through
// convertChunk and is loaded into a second instance, whose own state must then give the edited
// chunk again.
TEST(FxTranslation, AZamVst3StateSurvivesTheChunkRoundTrip) {
  juce::ScopedJuceInitialiser_GUI juce;
  NestedPluginSavedState record;
  record.format = kNestedFormatVst3;
  record.bundlePath = "/usr/lib/vst3/ZamCompX2.vst3";
  const juce::String outer = "0123456789abcdef0123456789abcdef";
  juce::String error;
  // As rack inserts: effects without a parameter bridge.
  auto source = made(plugin_kinds::JuceVst3NestedAdapter::create(record, outer, true, {}, true), error);
  ASSERT_NE(source, nullptr) << error;
  NestedPluginSavedState captured;
  source->captureSavedState(captured);
  const juce::String saved = reaperChunkOf(captured.opaqueState);
  // An empty text here would mean that reaperChunkOf failed, and the later comparisons would say
  // nothing.
  ASSERT_TRUE(saved.isNotEmpty());
  // zam-plugins keep their parameters as text pairs in the component's state: REAPER's chunk of
  // the effect with its attack at 55 instead of 10 (same length, so the record keeps its size).
  juce::MemoryOutputStream bytes;
  ASSERT_TRUE(juce::Base64::convertFromBase64(bytes, saved));
  // The size is passed because the bytes contain zeros, at which a plain C string would end.
  const std::string original(static_cast<const char*>(bytes.getData()), bytes.getDataSize());
  // The literal is split because "\010" would be read as one octal character. The length of 7
  // keeps the zeros: three letters, a zero, two digits, a zero.
  const std::string attack("att\0" "10\0", 7);
  const size_t at = original.find(attack);
  ASSERT_NE(at, std::string::npos);
  std::string edited = original;
  edited.replace(at, attack.size(), std::string("att\0" "55\0", 7));
  const juce::String chunk = juce::Base64::toBase64(edited.data(), edited.size());
  const auto converted = convertChunk(chunk, true);
  ASSERT_TRUE(converted.has_value());

  // The copy keeps what identifies the plugin, so only the state differs from the first instance's
  // record.
  NestedPluginSavedState moved = captured.copyWithoutState();
  moved.opaqueState = *converted;
  auto restored = made(plugin_kinds::JuceVst3NestedAdapter::create(moved, outer, true, {}, true), error);
  ASSERT_NE(restored, nullptr) << error;
  // The plugin took the state: what it saves again is what was moved, and differs from what a
  // plugin without that state saves (the comparison can fail).
  NestedPluginSavedState again;
  restored->captureSavedState(again);
  EXPECT_EQ(reaperChunkOf(again.opaqueState), chunk);
  auto plain = made(plugin_kinds::JuceVst3NestedAdapter::create(captured.copyWithoutState(), outer, true, {}, true), error);
  ASSERT_NE(plain, nullptr) << error;
  NestedPluginSavedState plainState;
  plain->captureSavedState(plainState);
  EXPECT_NE(reaperChunkOf(plainState.opaqueState), chunk);
}

using EntryOf = const clap_plugin_entry_t*;

TEST(FxTranslation, ALoadedClapModuleIsFoundOnlyWhenItIsTheOneThatOffersThePlugin) {
  test_support::TemporaryFolder folder;
  const std::filesystem::path first = folder.path() / "first" / "ZamEQ2.clap";
  const std::filesystem::path second = folder.path() / "second" / "ZamEQ2.clap";
  // Two files with one name in separate folders load as two modules that offer the same plugin id.
  for (const auto& copy : {first, second}) {
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file("/usr/lib/clap/ZamEQ2.clap", copy);
  }
  // The library is returned with its entry because the entry points into the module and is valid
  // only while that stays loaded. The checks are EXPECTs since an ASSERT cannot stand in a
  // function that returns a value.
  const auto load = [](const std::filesystem::path& path) {
    auto library = platform::SharedLibrary::open(path);
    EXPECT_TRUE(library.has_value());
    auto* entry = static_cast<EntryOf>(library->symbol("clap_entry").value_or(nullptr));
    EXPECT_NE(entry, nullptr);
    // CLAP requires init to succeed before the entry is asked for a factory.
    EXPECT_TRUE(entry->init(path.c_str()));
    return std::make_pair(std::make_unique<platform::SharedLibrary>(std::move(*library)), entry);
  };
  auto [firstLibrary, firstEntry] = load(first);
  const auto* factory = static_cast<const clap_plugin_factory_t*>(firstEntry->get_factory(CLAP_PLUGIN_FACTORY_ID));
  const juce::String id = factory->get_plugin_descriptor(factory, 0)->id;

  EXPECT_EQ(findLoadedClapModule(id), juce::String(first.c_str()));
  EXPECT_EQ(describeClapIdentity(id)->bundlePath, juce::String(first.c_str()));
  EXPECT_EQ(findLoadedClapModule("org.example.nothing"), "");
  // No module with this id has been loaded by the test, yet the message is not the one for an
  // unresolved module: Brindlex's own id is refused for itself.
  EXPECT_EQ(describeClapIdentity("audio.tovik.brindlex").error().text(), "Recursive Brindlex imports are not supported.");
  {
    auto [secondLibrary, secondEntry] = load(second);
    EXPECT_EQ(findLoadedClapModule(id), "") << "two copies of one bundle";
    EXPECT_EQ(describeClapIdentity(id).error().text(), "Could not uniquely resolve the loaded CLAP module.");
    // The entry must be closed while its module is still mapped; the library goes at the end of
    // this block.
    secondEntry->deinit();
  }
  firstEntry->deinit();
}

}  // namespace
}  // namespace brindlex::processor
