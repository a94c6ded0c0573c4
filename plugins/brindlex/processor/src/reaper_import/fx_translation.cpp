#include "brindlex/processor/reaper_import/fx_translation.hpp"

#include "brindlex/platform/loaded_modules.hpp"
#include "brindlex/platform/path_text.hpp"

#include <clap/entry.h>
#include <clap/factory/plugin-factory.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <cstring>

namespace brindlex::processor {

namespace {

// The class identity of Brindlex's own VST3 build: never imported into itself.
constexpr const char* kBrindlexVst3ClassId = "{ABCDEF019182FAEB566172715A716D74}";

bool isHexDigit(juce::juce_wchar character) {
  return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f') || (character >= 'A' && character <= 'F');
}

uint32_t readLittleEndian32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

}  // namespace

juce::String findLoadedClapModule(const juce::String& pluginId) {
  const auto modules = platform::loaded_module_paths();
  if (modules.size() > kLoadedModuleLimit) return {};
  const std::string wanted = pluginId.toStdString();
  juce::String found;
  for (const auto& module : modules) {
    const auto* entry = static_cast<const clap_plugin_entry_t*>(platform::loaded_module_symbol(module, "clap_entry"));
    if (entry == nullptr || entry->clap_version.major != 1 || entry->get_factory == nullptr) continue;
    const auto* factory = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    if (factory == nullptr || factory->get_plugin_count == nullptr || factory->get_plugin_descriptor == nullptr) continue;
    const uint32_t count = factory->get_plugin_count(factory);
    if (count > kClapFactoryDescriptorLimit) return {};
    for (uint32_t index = 0; index < count; ++index) {
      const clap_plugin_descriptor_t* descriptor = factory->get_plugin_descriptor(factory, index);
      if (descriptor == nullptr || descriptor->id == nullptr || wanted != descriptor->id) continue;
      const std::string path = platform::path_text(module);
      // A second match anywhere (two copies of one bundle), or a path longer than the room the
      // Windows form has for it: nothing can be pinned down.
      if (found.isNotEmpty() || path.empty() || path.size() >= 32767) return {};
      found = juce::String::fromUTF8(path.c_str());
    }
  }
  return found;
}

std::optional<Vst3Ident> parseVst3Ident(const juce::String& ident) {
  const int brace = ident.lastIndexOfChar('{');
  const int angle = ident.lastIndexOfChar('<');
  if (brace < 1 || angle < 1 || angle >= brace) return std::nullopt;
  juce::String classId = ident.substring(brace + 1);
  while (classId.endsWithChar('}')) classId = classId.dropLastCharacters(1);
  if (classId.length() != 32) return std::nullopt;
  for (int position = 0; position < 32; ++position) {
    if (!isHexDigit(classId[position])) return std::nullopt;
  }
  Vst3Ident parsed;
  for (int word = 0; word < 4; ++word) {
    const auto value = static_cast<uint32_t>(classId.substring(word * 8, word * 8 + 8).getHexValue64());
    parsed.classHash = parsed.classHash * 31u + value;
  }
  parsed.modulePath = ident.substring(0, angle);
  // On Linux an absolute path starts at the root; the Windows rule (a leading "\" or a drive
  // letter's ":") would refuse every path here.
  if (!parsed.modulePath.startsWithChar('/') || !parsed.modulePath.endsWithIgnoreCase(".vst3")) return std::nullopt;
  return parsed;
}

std::optional<juce::MemoryBlock> convertChunk(const juce::String& text, bool isVst3) {
  if (text.isEmpty() || text.length() > kReaperChunkTextLimit) return std::nullopt;
  juce::MemoryOutputStream decoded;
  if (!juce::Base64::convertFromBase64(decoded, text) || decoded.getDataSize() > kReaperStateByteLimit) return std::nullopt;
  if (!isVst3) {
    if (decoded.getDataSize() == 0) return std::nullopt;
    return decoded.getMemoryBlock();
  }
  // Two records, each a 32-bit length and a 32-bit kind (1 the component's state, 0 the
  // controller's), then that many bytes; nothing after the second.
  const auto* bytes = static_cast<const uint8_t*>(decoded.getData());
  const size_t size = decoded.getDataSize();
  size_t offset = 0;
  juce::MemoryBlock states[2];
  const uint32_t kinds[2] = {1, 0};
  for (int record = 0; record < 2; ++record) {
    if (size - offset < 8) return std::nullopt;
    const uint32_t length = readLittleEndian32(bytes + offset);
    const uint32_t kind = readLittleEndian32(bytes + offset + 4);
    offset += 8;
    if (kind != kinds[record] || length > size - offset) return std::nullopt;
    states[record] = juce::MemoryBlock(bytes + offset, length);
    offset += length;
  }
  if (offset != size) return std::nullopt;
  juce::XmlElement document("VST3PluginState");
  document.createNewChildElement("IComponent")->addTextElement(states[0].toBase64Encoding());
  document.createNewChildElement("IEditController")->addTextElement(states[1].toBase64Encoding());
  juce::MemoryBlock state;
  juce::AudioProcessor::copyXmlToBinary(document, state);
  return state;
}

ProcessorResult<NestedPluginSavedState> describeClapIdentity(const juce::String& ident) {
  if (ident == "audio.tovik.brindlex") return processorFailure("Recursive Brindlex imports are not supported.");
  NestedPluginSavedState record;
  record.format = kNestedFormatClap;
  record.pluginId = ident;
  record.bundlePath = findLoadedClapModule(ident);
  if (record.bundlePath.isEmpty()) return processorFailure("Could not uniquely resolve the loaded CLAP module.");
  return record;
}

ProcessorResult<NestedPluginSavedState> describeVst3Identity(const juce::String& ident) {
  const auto parsed = parseVst3Ident(ident);
  if (!parsed) return processorFailure("Unrecognized REAPER VST3 class identity.");
  NestedPluginSavedState record;
  record.format = kNestedFormatVst3;
  bool matched = false;
  {
    // JUCE 7 has no headless format: the scan of the one file serves.
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, parsed->modulePath);
    for (const juce::PluginDescription* description : found) {
      if (static_cast<uint32_t>(description->uniqueId) != parsed->classHash) continue;
      if (ident.endsWithIgnoreCase(kBrindlexVst3ClassId) ||
          (description->name == "Brindlex" && description->manufacturerName == "Brindlex")) {
        return processorFailure("An outer Brindlex wrapper cannot be imported recursively.");
      }
      if (matched) return processorFailure("Ambiguous VST3 class identity.");
      matched = true;
      record.pluginId = description->createIdentifierString();
      record.bundlePath = description->fileOrIdentifier;
    }
  }
  if (!matched) return processorFailure("The exact VST3 class could not be resolved.");
  return record;
}

}  // namespace brindlex::processor
